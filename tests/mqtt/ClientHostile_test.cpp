// MQTT::Client under bursts and hostile input, against a private mosquitto: floods from an
// outside paho client, JSON nested beyond the value model's bound, request topics whose
// replies no broker would take, and the root of a tree under an empty base.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Client.h"
#include "LambdaTree.h"
#include "support/LogCapture.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"

using namespace std::chrono_literals;
using MQTT::Client;
using nlohmann::json;
using test::Mosquitto;
using testsync::msSince;
using testsync::waitUntil;

namespace {

// The broker settings the README names for bursts: mosquitto's defaults hold 20 messages in
// flight per client and drop what exceeds a queue of 1000.
Mosquitto::Options burstBroker()
{
    Mosquitto::Options o;
    o.tcpNoDelay = true;
    o.extraConfig = "max_inflight_messages 1000\nmax_queued_messages 10000";
    return o;
}

// The topics a client's broker connection has acknowledged.
struct Subscribed {
    explicit Subscribed(Client& c)
    {
        c.subscribed.connect([this](std::string topic) {
            std::lock_guard<std::mutex> g(mutex);
            topics.insert(topic);
        });
    }
    bool waitFor(const std::string& topic)
    {
        return waitUntil([&] {
            std::lock_guard<std::mutex> g(mutex);
            return topics.count(topic) > 0;
        }, 10s);
    }
    std::mutex mutex;
    std::set<std::string> topics;
};

void startAndWait(Client& c, Mosquitto& broker)
{
    std::atomic<int> ready{0};
    const int slot = c.ready.connect([&] { ++ready; });
    MQTT::Config cfg = c.getConfig();
    cfg.setUrl(broker.address());
    cfg.setClientId(c.getLogName() + "-" + std::to_string(getpid()));
    c.setConfig(cfg);
    c.start();
    ASSERT_TRUE(waitUntil([&] { return ready.load() > 0; }, 10s));
    c.ready.disconnect(slot);
}

// A node "n" whose setter counts its calls and stores what it gets, with a change signal.
// The client's copy of the tree is bound to the signal: a Node outlives the client.
struct Node {
    std::mutex mutex;
    json value = 0;
    std::atomic<int> sets{0};
    Signal<> changed;

    LambdaTree tree()
    {
        LambdaTree t;
        t["n"] = LambdaTree(
            [this]() -> std::pair<bool, json> {
                std::lock_guard<std::mutex> g(mutex);
                return {true, value};
            },
            [this](const json& v) -> std::pair<bool, json> {
                ++sets;
                std::lock_guard<std::mutex> g(mutex);
                value = v;
                return {true, nullptr};
            },
            changed);
        return t;
    }
};

std::string nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

size_t countPrefix(const LogCapture& cap, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& m : cap.messages())
        n += m.rfind(prefix, 0) == 0;
    return n;
}

} // namespace

TEST(MQTTClientHostile, FloodsOfRequestsAndBadRequestsAreAllAnswered)
{
    Mosquitto broker(burstBroker());
    LogCapture cap;
    Node node;
    Client server("a/b", "S");
    Subscribed subscribed(server);
    server.subscribeRpc("echo", [](const std::string&, const std::string&, const std::string&) {
        return Client::makeRpcCompleted(nullptr);
    });
    server.subscribeLambdaTree(node.tree(), "");
    startAndWait(server, broker);
    server.updateLambdaTreeSubscriptions("", false);
    ASSERT_TRUE(subscribed.waitFor("a/b/n/set"));
    ASSERT_TRUE(subscribed.waitFor("a/b/echo/request/+"));

    // 10,000 requests and 10,000 malformed sets, as fast as an outside client sends them.
    constexpr int n = 10000;
    std::string out;
    const int rc = test::runCommand({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/support/mqtt_flood.py", "--port",
                                     std::to_string(broker.port()), "--expect", "a/b/echo/response/+",
                                     std::to_string(n), "--expect", "a/b/error", std::to_string(n), "--send",
                                     "a/b/echo/request/{i}", "{}", std::to_string(n), "--send", "a/b/n/set", "{",
                                     std::to_string(n), "--timeout", "240"},
                                    &out);
    ASSERT_EQ(rc, 0) << out;
    std::map<std::string, int> received;
    std::istringstream lines(out);
    for (std::string filter; lines >> filter;) {
        int count = 0;
        if (filter == "sent")
            break;
        lines >> count;
        received[filter] = count;
    }
    // Every answer arrived, or the log counts each one that did not go out.
    const size_t lostReplies = countPrefix(cap, "[MQTTClient] Message to 'a/b/echo/response/");
    const size_t lostErrors = countPrefix(cap, "[MQTTClient] Message to 'a/b/error'");
    EXPECT_EQ(received["a/b/echo/response/+"] + lostReplies, static_cast<size_t>(n)) << out;
    EXPECT_EQ(received["a/b/error"] + lostErrors, static_cast<size_t>(n)) << out;
    EXPECT_EQ(node.sets.load(), 0);
    EXPECT_FALSE(cap.contains("[S::Client] Disconnected from broker."));
    server.stop();
}

TEST(MQTTClientHostile, JsonNestedBeyondTheBoundIsRefusedWithAnAnswer)
{
    Mosquitto broker;
    LogCapture cap;
    Node node;
    Client server("a/b", "S");
    Client caller("c", "C");
    Subscribed subscribed(server);
    server.subscribeLambdaTree(node.tree(), "");
    startAndWait(server, broker);
    server.updateLambdaTreeSubscriptions("", false);
    ASSERT_TRUE(subscribed.waitFor("a/b/n/monitor/request/+/+"));
    ASSERT_TRUE(subscribed.waitFor("a/b/n/monitor"));
    startAndWait(caller, broker);

    const std::string tooDeep = "JSON nested deeper than 64 levels";
    for (size_t depth : {65, 20000, 100000}) {
        SCOPED_TRACE(depth);
        const std::string payload = nested(depth);
        // The RPC forms answer with a failure envelope.
        for (const char* kind : {"set", "monitor"}) {
            auto r = caller.rpc(std::string("a/b/n/") + kind, payload, 10000);
            ASSERT_TRUE(r.first) << kind;
            EXPECT_EQ(r.second, json({{"completed", false}, {"error", {{"description", tooDeep}}}}).dump()) << kind;
        }
        // The plain forms answer on the error topic.
        for (const char* kind : {"set", "monitor"}) {
            auto r = caller.command(std::string("a/b/n/") + kind, "a/b/error", payload, 10000);
            ASSERT_TRUE(r.first) << kind;
            EXPECT_EQ(r.second, json({{"command", std::string("n/") + kind}, {"error", tooDeep}}).dump()) << kind;
        }
    }
    EXPECT_EQ(node.sets.load(), 0);

    // Up to the bound a value goes through, and the process is still there to answer.
    auto ok = caller.rpc("a/b/n/set", nested(64), 10000);
    ASSERT_TRUE(ok.first);
    EXPECT_EQ(ok.second, json({{"completed", true}, {"data", json::parse(nested(64))}}).dump());
    EXPECT_EQ(node.sets.load(), 1);
    EXPECT_FALSE(cap.contains("[S::Client] Disconnected from broker."));
    server.stop();
    caller.stop();
}

TEST(MQTTClientHostile, RequestsWhoseReplyTopicNoBrokerTakesAreAnsweredOnTheErrorTopic)
{
    Mosquitto broker;
    LogCapture cap;
    Client server("a/b", "S");
    std::atomic<int> calls{0};
    server.subscribeRpc("echo", [&](const std::string&, const std::string&, const std::string&) {
        ++calls;
        return Client::makeRpcCompleted(nullptr);
    });
    startAndWait(server, broker);
    auto errors = broker.subscribe("a/b/error");
    auto replies = broker.subscribe("a/b/echo/response/#");

    // The longest topic MQTT allows: its reply topic would be one byte longer.
    const std::string prefix = "a/b/echo/request/";
    const std::string longest = prefix + std::string(65535 - prefix.size(), '7');
    ASSERT_TRUE(broker.publish(longest, "{}", 1));
    const json expected = {{"command", longest.substr(0, 256) + "...(cut, 65535 bytes)"},
                           {"error", "Reply topic not allowed: topic longer than 65535 bytes"}};
    EXPECT_TRUE(errors->waitFor("a/b/error " + expected.dump(), 10000));

    // A wildcard in the issuer or id would make the reply topic a filter.
    for (const char* topic : {"a/b/echo/request/s+1/5", "a/b/echo/request/#"}) {
        server.onMessageReceived(topic, "{}", 0, false);
        const json wildcard = {{"command", topic}, {"error", "Reply topic not allowed: wildcard in topic"}};
        EXPECT_TRUE(errors->waitFor("a/b/error " + wildcard.dump(), 5000)) << topic;
    }
    EXPECT_EQ(calls.load(), 0);

    // The connection stayed up: the next request is served at once.
    ASSERT_TRUE(broker.publish("a/b/echo/request/42", "{}", 1));
    EXPECT_TRUE(replies->waitFor(R"(a/b/echo/response/42 {"completed":true})", 5000));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(cap.contains("[S::Client] Disconnected from broker."));
    server.stop();
}

TEST(MQTTClientHostile, TheRootUnderAnEmptyBasePublishesNothingOnTheEmptyTopic)
{
    Mosquitto broker;
    LogCapture cap;
    Node node;
    Client server("", "E");
    Subscribed subscribed(server);
    server.subscribeLambdaTree(node.tree(), "");
    startAndWait(server, broker);
    // The root's own topics: get, set and monitor with no base in front.
    server.updateLambdaTreeSubscriptions("", false);
    for (const char* t : {"get", "set", "monitor", "get/request/+", "set/request/+", "monitor/request/+", "n/get"})
        ASSERT_TRUE(subscribed.waitFor(t)) << t;
    auto errors = broker.subscribe("error");
    auto all = broker.subscribe("#");

    for (const char* topic : {"get", "set", "monitor"}) {
        SCOPED_TRACE(topic);
        ASSERT_TRUE(broker.publish(topic, "{}", 1));
        const json expected = {{"command", topic}, {"error", "The root has no value topic under an empty base"}};
        EXPECT_TRUE(errors->waitFor("error " + expected.dump(), 5000));
    }
    // The RPC forms have reply topics of their own; a monitor would publish on the empty
    // topic and is refused.
    ASSERT_TRUE(broker.publish("get/request/1", "", 1));
    EXPECT_TRUE(all->waitFor(R"(get/response/1 {"completed":true,"data":{"n":0}})", 5000));
    ASSERT_TRUE(broker.publish("monitor/request/2", "", 1));
    EXPECT_TRUE(all->waitFor(
        R"(monitor/response/2 {"completed":false,"error":{"description":"The root has no value topic under an empty base"}})",
        5000));
    ASSERT_TRUE(broker.publish("set/request/3", R"({"n":5})", 1));
    EXPECT_TRUE(all->waitFor(R"(set/response/3 {"completed":true,"data":{"n":5}})", 5000));

    // The connection stayed up, and a node with a topic of its own still publishes.
    ASSERT_TRUE(broker.publish("n/get", "", 1));
    EXPECT_TRUE(all->waitFor("n 5", 5000));
    EXPECT_FALSE(cap.contains("[E::Client] Disconnected from broker."));
    EXPECT_EQ(countPrefix(cap, "[MQTTClient] Message to ''"), 0u);
    server.stop();
}

TEST(MQTTClientHostile, CallsWhoseRequestCannotGoOutFailAtOnce)
{
    Mosquitto broker;
    LogCapture cap;
    Client caller("c", "C");
    // Not started: there is no connection to take the request.
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form);
        const auto t0 = testsync::SteadyClock::now();
        auto r = form == 0 ? caller.rpc("srv/x", "{}", 20000) : caller.command("srv/x", "srv/y", "{}", 20000);
        EXPECT_FALSE(r.first);
        EXPECT_EQ(r.second, "");
        EXPECT_LT(msSince(t0), 10000.0);
    }
    // Running, but the request topic is one no broker takes.
    startAndWait(caller, broker);
    const auto t0 = testsync::SteadyClock::now();
    auto r = caller.rpc("srv/+", "{}", 20000);
    EXPECT_FALSE(r.first);
    EXPECT_LT(msSince(t0), 10000.0);
    EXPECT_EQ(countPrefix(cap, "[MQTTClient] Message to 'srv/+/request/"), 1u);
    caller.stop();
}
