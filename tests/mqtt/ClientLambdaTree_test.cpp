// LambdaTree over MQTT: a client with base 'x' publishes its tree against a private
// mosquitto broker. Process-wide state is in play (the refresh at the first connection, the
// monitor clocks per request form): under ctest every case runs in a process of its own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Client.h"
#include "LambdaTree.h"
#include "support/LogCapture.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

using namespace std::chrono_literals;
using MQTT::Client;
using nlohmann::json;
using test::Mosquitto;
using testsync::waitUntil;

namespace {

struct Fixture {
    Fixture()
    {
        Log::setLevel(Log::Debug);
        c.ready.connect([this] { ++ready; });
    }
    ~Fixture()
    {
        c.stop();
        Log::setLevel(Log::Info);
    }
    void start()
    {
        MQTT::Config cfg = c.getConfig();
        cfg.setUrl(broker.address());
        cfg.setClientId("lt-" + std::to_string(getpid()));
        cfg.setLogSubscriptions(true);
        c.setConfig(cfg);
        const int before = ready.load();
        c.start();
        ASSERT_TRUE(waitUntil([&] { return ready.load() > before; }, 30s));
    }
    // The lines that a fresh mosquitto_sub on `filter` receives within the wait.
    std::vector<std::string> lines(const test::Process& sub) const
    {
        std::vector<std::string> out;
        for (const auto& l : sub.lines())
            if (l.rfind("Client ", 0) != 0 && l.rfind("Subscribed ", 0) != 0)
                out.push_back(l);
        return out;
    }
    bool waitLines(const test::Process& sub, size_t n, testsync::Ms timeout = 30s) const
    {
        return waitUntil([&] { return lines(sub).size() >= n; }, timeout);
    }

    Mosquitto broker;
    LogCapture cap;
    Client c{"x", "T"};
    std::atomic<int> ready{0};
};

// A getter node whose value and failure the test sets.
struct Temp {
    std::mutex mutex;
    json value = 21;
    bool fail = false;
    std::atomic<int> calls{0};

    LambdaTree node()
    {
        return LambdaTree([this]() -> std::pair<bool, json> {
            ++calls;
            std::lock_guard<std::mutex> g(mutex);
            if (fail)
                return {false, "offline"};
            return {true, value};
        });
    }
};

} // namespace

// First in this file: the refresh of the first connection runs once per process.
TEST(LambdaTreeOverMqtt, GraftedBeforeTheFirstConnectionIsRegisteredThereOnce)
{
    Fixture f;
    Temp temp;
    LambdaTree tree;
    tree["temp"] = temp.node();
    EXPECT_TRUE(f.c.subscribeLambdaTree(tree, ""));   // not running: only stored
    f.start();
    EXPECT_EQ(f.cap.count("[T::Client] Calling update on ''..."), 1u);
    auto sub = f.broker.subscribe("x/#");
    ASSERT_TRUE(f.broker.publish("x/temp/get", ""));
    EXPECT_TRUE(sub->waitFor("x/temp 21", 30000));
    ASSERT_TRUE(f.broker.publish("x/get", ""));       // the root's own get
    EXPECT_TRUE(sub->waitFor(R"(x {"temp":21})", 30000));

    // A reconnect subscribes the registered handlers again without a second refresh.
    f.broker.kill();
    f.broker.start();
    ASSERT_TRUE(waitUntil([&] { return f.ready.load() == 2; }, 30s));
    EXPECT_EQ(f.cap.count("[T::Client] Calling update on ''..."), 1u);
    auto again = f.broker.subscribe("x/temp");
    ASSERT_TRUE(f.broker.publish("x/temp/get", ""));
    EXPECT_TRUE(again->waitFor("x/temp 21", 30000));
}

TEST(LambdaTreeOverMqtt, GetSetAndTheirErrors)
{
    // Signals outlive the client, whose tree is bound to them.
    Signal<> lampChanged;
    Fixture f;
    f.start();
    Temp temp;
    std::vector<json> setterCalls;
    std::mutex setterMutex;
    json lampValue = json{{"on", false}};
    LambdaTree tree;
    tree["temp"] = temp.node();
    tree["lamp"] = LambdaTree(
        [&]() -> std::pair<bool, json> {
            std::lock_guard<std::mutex> g(setterMutex);
            return {true, lampValue};
        },
        [&](const json& v) -> std::pair<bool, json> {
            std::lock_guard<std::mutex> g(setterMutex);
            setterCalls.push_back(v);
            if (v.is_object() && v.contains("on"))
                lampValue["on"] = v["on"];
            return {true, nullptr};
        },
        lampChanged);

    f.cap.clear();
    ASSERT_TRUE(f.c.subscribeLambdaTree(tree, ""));
    // temp can only be read: get topics only.
    for (const char* topic : {"x/temp/get", "x/temp/get/request/+", "x/temp/get/request/+/+"})
        EXPECT_TRUE(f.cap.waitFor(std::string("[T::Client] Subscribed to topic '") + topic + "'.")) << topic;
    for (const auto& m : f.cap.messages())
        EXPECT_EQ(m.find("x/temp/set"), std::string::npos) << m;
    EXPECT_TRUE(f.cap.waitFor("[T::Client] Subscribed to topic 'x/lamp/monitor/request/+/+'."));
    EXPECT_TRUE(f.cap.waitFor("[T::Client] Subscribed to topic 'x/lamp/on/set'."));

    auto sub = f.broker.subscribe("x/#", {"-q", "2"});
    struct Case {
        const char* topic;
        const char* payload;
        std::vector<std::string> expected;   // what follows on x/#, after the request itself
    } cases[] = {
        {"x/temp/get", "", {"x/temp 21"}},
        {"x/temp/get/request/12345", "", {R"(x/temp/get/response/12345 {"completed":true,"data":21})"}},
        {"x/lamp/set", "{", {R"(x/error {"command":"lamp/set","error":"Malformed json"})"}},
        {"x/lamp/set/request/1", "{",
         {R"(x/lamp/set/response/1 {"completed":false,"error":{"description":"Malformed json"}})"}},
        {"x/lamp/set", "", {R"(x/lamp {"on":false})"}},
        {"x/lamp/on/set", "true", {R"(x/lamp/on true)"}},
        {"x/lamp/set/request/2", R"({"on":false})",
         {R"(x/lamp {"on":false})", R"(x/lamp/set/response/2 {"completed":true,"data":{"on":false}})"}},
    };
    size_t seen = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.topic);
        ASSERT_TRUE(f.broker.publish(k.topic, k.payload));
        seen += 1 + k.expected.size();
        ASSERT_TRUE(f.waitLines(*sub, seen));
        auto l = f.lines(*sub);
        ASSERT_EQ(l.size(), seen);
        std::vector<std::string> got(l.end() - static_cast<long>(k.expected.size()), l.end());
        EXPECT_EQ(got, k.expected);
    }
    {
        std::lock_guard<std::mutex> g(setterMutex);
        // Neither malformed payload nor the empty ones reached the setter.
        EXPECT_EQ(setterCalls, (std::vector<json>{json{{"on", true}}, json{{"on", false}}}));
    }

    // A failing getter: the errors first, then the value that is left (null).
    {
        std::lock_guard<std::mutex> g(temp.mutex);
        temp.fail = true;
    }
    ASSERT_TRUE(f.broker.publish("x/temp/get", ""));
    ASSERT_TRUE(f.broker.publish("x/temp/get/request/777", ""));
    seen += 5;
    ASSERT_TRUE(f.waitLines(*sub, seen));
    auto l = f.lines(*sub);
    std::vector<std::string> last(l.end() - 5, l.end());
    auto at = [&](const std::string& line) { return std::find(last.begin(), last.end(), line) - last.begin(); };
    const auto error = at(R"(x/error {"command":"temp/get","error":{"temp":"offline"}})");
    const auto null = at("x/temp null");
    EXPECT_LT(error, null);   // the errors first, then the value that is left
    EXPECT_LT(null, 5);
    EXPECT_LT(at(R"(x/temp/get/response/777 {"completed":false,"error":{"temp":"offline"}})"), 5);

    // Pruned: nothing of temp stays registered or subscribed.
    EXPECT_TRUE(f.c.unsubscribeLambdaTree("temp"));
    EXPECT_FALSE(f.c.unsubscribeLambdaTree(""));
    EXPECT_FALSE(f.c.unsubscribeLambdaTree("nope"));
    EXPECT_FALSE(f.c.handleReceivedCommandInternal({"x/temp/get", "", MQTT::NoRetain, MQTT::AtMostOnce}));
    EXPECT_FALSE(f.c.handleReceivedRpcRequest({"x/temp/get/request/1", "", MQTT::NoRetain, MQTT::AtMostOnce}));
    auto errors = f.broker.subscribe("x/error");
    for (const char* topic : {"x/temp/get", "x/temp/get/request/5", "x/temp/get/request/s/5"})
        ASSERT_TRUE(f.broker.publish(topic, ""));
    // A marker: its answer comes after anything the client published for the three above,
    // and x/# sees both.
    ASSERT_TRUE(f.broker.publish("x/lamp/get", ""));
    ASSERT_TRUE(waitUntil([&] {
        auto l = f.lines(*sub);
        return l.size() >= seen + 5 && l.back() == R"(x/lamp {"on":false})";
    }));
    EXPECT_EQ(f.lines(*sub).size(), seen + 5);   // the four requests and the marker's answer
    EXPECT_TRUE(f.lines(*errors).empty());
}

TEST(LambdaTreeOverMqtt, MonitorRequestsAndSkipTimes)
{
    Signal<> changed;   // outlives the client, whose tree is bound to it
    json value = 1;
    std::mutex valueMutex;
    Fixture f;
    f.start();
    LambdaTree tree;
    tree["lamp"] = LambdaTree(
        [&]() -> std::pair<bool, json> {
            std::lock_guard<std::mutex> g(valueMutex);
            return {true, value};
        },
        changed);
    ASSERT_TRUE(f.c.subscribeLambdaTree(tree, ""));
    EXPECT_TRUE(f.cap.waitFor("[T::Client] Subscribed to topic 'x/lamp/monitor/request/+/+'."));

    struct Rpc {
        const char* payload;
        const char* reply;
    } rpcs[] = {
        {R"({"active":"yes"})", R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"5", R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"{", R"({"completed":false,"error":{"description":"Malformed json"}})"},
        {R"({"active":false})", R"({"completed":true,"data":{"active":false}})"},
        {R"({"active":true,"skipChangesForMs":-5})", R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {R"({"active":true,"skipChangesForMs":2.5})", R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        // Too large for a signed number: saturates instead of turning negative.
        {R"({"active":true,"skipChangesForMs":18446744073709551615})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":9223372036854775807}})"},
        {R"({"active":true})", R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
    };
    auto replies = f.broker.subscribe("x/lamp/monitor/response/+");
    int id = 100;
    for (const auto& k : rpcs) {
        SCOPED_TRACE(k.payload);
        const std::string n = std::to_string(++id);
        ASSERT_TRUE(f.broker.publish("x/lamp/monitor/request/" + n, k.payload));
        EXPECT_TRUE(replies->waitFor("x/lamp/monitor/response/" + n + " " + k.reply, 30000));
    }
    // The four enables left one monitor: one change publishes once.
    EXPECT_EQ(f.cap.count("[T::Client] Monitor 'lamp' already enabled. Disabling"), 3u);
    auto values = f.broker.subscribe("x/lamp");
    auto set = [&](int v) {
        std::lock_guard<std::mutex> g(valueMutex);
        value = v;
    };
    auto emit = [&](int v) {
        set(v);
        changed.emit();
    };
    // What the client published on x/lamp up to now, closed by a marker: the value is set
    // without a change and asked for with a get, whose answer the client publishes after
    // everything it published before.
    size_t seen = 0;
    auto publishedUpTo = [&](int markerValue) {
        set(markerValue);
        const std::string marker = "x/lamp " + std::to_string(markerValue);
        EXPECT_TRUE(f.broker.publish("x/lamp/get", ""));
        EXPECT_TRUE(waitUntil([&] {
            auto l = f.lines(*values);
            return l.size() > seen && l.back() == marker;
        }));
        auto l = f.lines(*values);
        std::vector<std::string> fresh(l.begin() + static_cast<long>(std::min(seen, l.size())), l.end());
        seen = l.size();
        return fresh;
    };
    emit(2);
    EXPECT_EQ(publishedUpTo(1000), (std::vector<std::string>{"x/lamp 2", "x/lamp 1000"}));

    // The plain form: its own clock. With 1000 ms to skip, the first change of the form only
    // starts the clock; changes within the window publish nothing.
    ASSERT_TRUE(f.broker.publish("x/lamp/monitor", R"({"active":false})"));   // the RPC monitor goes
    ASSERT_TRUE(f.broker.publish("x/lamp/monitor", R"({"active":"no"})"));
    auto errors = f.broker.subscribe("x/error");
    ASSERT_TRUE(f.broker.publish("x/lamp/monitor", R"({"active":"no"})"));
    EXPECT_TRUE(errors->waitFor(R"(x/error {"command":"lamp/monitor","error":"'active' must be boolean"})", 30000));
    ASSERT_TRUE(f.broker.publish("x/lamp/monitor", R"({"active":true,"skipChangesForMs":1000})"));
    // The enable answers with the cached value.
    ASSERT_TRUE(waitUntil([&] { return f.lines(*values).size() == seen + 1; }));
    EXPECT_EQ(f.lines(*values).back(), "x/lamp 1000");
    ++seen;
    // Whether two changes fall within one window is the scheduler's to say: only when the
    // calls took less than the window must the later one publish nothing.
    using Steady = testsync::SteadyClock;
    const auto window = std::chrono::milliseconds(1000);
    auto before = Steady::now();
    emit(3);   // the first change of the form
    emit(4);   // inside the window
    auto after = Steady::now();
    auto fresh = publishedUpTo(40);
    if (after - before < window) {
        EXPECT_EQ(fresh, (std::vector<std::string>{"x/lamp 40"}));
    }
    std::this_thread::sleep_until(after + window + std::chrono::milliseconds(50));   // lets the window pass
    before = Steady::now();
    emit(5);   // past the window: published, and a new window begins
    emit(6);
    after = Steady::now();
    fresh = publishedUpTo(60);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.front(), "x/lamp 5");
    if (after - before < window) {
        EXPECT_EQ(fresh, (std::vector<std::string>{"x/lamp 5", "x/lamp 60"}));
    }
}
