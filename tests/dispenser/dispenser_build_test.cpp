// The dispenser program's build of the foundation library: array indexes of settings keys,
// the settings' JSON form, the status timer as the poll uses it, and MQTTClient::connect and
// connectAfresh against mosquitto.
#include "MQTTClient.h"
#include "SettingStore.h"
#include "String.h"
#include "Timer.h"
#include "VariantMap.h"
#include "support/LogCapture.h"
#include "support/MQTTRecorder.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

// Only the form of the text counts, not whether it fits an integer type: twenty nines exceed the
// largest 64-bit value and still pass, and leading zeros are allowed. A sign, a leading space or a
// hex prefix makes the text an ordinary key.
TEST(DispenserBuild, NumericMeansDecimalDigitsOnly)
{
    const std::vector<std::pair<const char*, bool>> cases {
        { "0", true }, { "12", true }, { "007", true }, { "99999999999999999999", true },
        { "", false }, { "-1", false }, { "+2", false }, { "1a", false }, { " 1", false }, { "0x10", false },
    };
    for (const auto& [text, numeric] : cases)
        EXPECT_EQ(String::isNumeric(text), numeric) << text;
}

// Runs the same entries through SettingStore and VariantMap, since both must turn slash-separated
// keys into the same JSON.
TEST(DispenserBuild, SettingsAndValueMapsPlaceDigitsOnlyPartsAsIndexes)
{
    struct Case {
        std::vector<std::pair<std::string, Variant>> entries;
        const char* expected;
    };
    // A digits-only part is an array position, and the gap before it is filled with null. "a/010"
    // is read as decimal ten, not octal eight, so ten nulls come before the value. "-1" and "+2"
    // stay object keys, and the empty part in "a//b" is dropped. "a/_size" neither shows up in the
    // output nor pads it: a size of 2 with only "a/0" set gives one element.
    const std::vector<Case> cases {
        { {}, "{}" },
        { { { "a/-1", Variant("v") } }, R"({"a": {"-1": "v"}})" },
        { { { "a/+2", Variant("v") } }, R"({"a": {"+2": "v"}})" },
        { { { "a/1", Variant("v") } }, R"({"a": [null, "v"]})" },
        { { { "a/010", Variant("v") } }, R"({"a": [null, null, null, null, null, null, null, null, null, null, "v"]})" },
        { { { "a//b", Variant("v") } }, R"({"a": {"b": "v"}})" },
        { { { "a/_size", Variant(static_cast<uint64_t>(2)) }, { "a/0", Variant("x") } }, R"({"a": ["x"]})" },
        { { { "a/_size/b", Variant("v") } }, R"({"a": null})" }, // the walk made "a", nothing under it
        { { { "n", Variant(static_cast<int64_t>(-3)) }, { "u", Variant(static_cast<uint64_t>(3)) },
              { "t", Variant(true) } },
            R"({"n": -3, "u": 3, "t": true})" },
    };
    for (const Case& c : cases) {
        SettingStore store;
        VariantMap map;
        for (const auto& [key, value] : c.entries) {
            store.set(key, value);
            map.set(key, value);
        }
        const json expected = json::parse(c.expected);
        EXPECT_EQ(store.toJson(), expected) << c.expected;
        // With no entries only the store is held to an empty object; the map's form for that case
        // is not checked.
        if (!c.entries.empty())
            EXPECT_EQ(map.toJson(), expected) << c.expected;
    }
}

TEST(DispenserBuild, FromJsonMergesAndTheIndexBoundAllocatesNothing)
{
    struct Case {
        const char* json;
        std::vector<std::string> keys;
    };
    // Array elements become keys by position, at the top level as well as below it. A top-level
    // null leaves no key, while the null member "n" keeps its own; the empty object "e" leaves
    // nothing. The keys are compared in order.
    const std::vector<Case> cases {
        { "[10, 20]", { "0", "1" } },
        { "\"text\"", { "" } },
        { "null", {} },
        { R"({"list": [1, 2], "e": {}, "n": null})", { "list/0", "list/1", "n" } },
    };
    for (const Case& c : cases) {
        SettingStore store;
        store.fromJson(json::parse(c.json));
        EXPECT_EQ(store.keys(), c.keys) << c.json;
    }

    SettingStore store;
    store.fromJson(json::parse(R"({"mqtt": {"url": "tcp://a:1883", "base": "disp"}})"));
    // The second load replaces only the keys it names, so "base" survives from the first.
    store.fromJson(json::parse(R"({"mqtt": {"url": "tcp://b:1883"}})"));
    EXPECT_EQ(store.toJson(), json::parse(R"({"mqtt": {"url": "tcp://b:1883", "base": "disp"}})"));

    // Above the bound: a clear error before any padding is made.
    SettingStore big;
    // Setting such a key succeeds; the index is judged only when toJson() builds the array.
    big.set("a/99999999999", Variant("v"));
    EXPECT_THROW(big.toJson(), std::out_of_range);
    SettingStore clash;
    // The children "0" and "b" need "a" to be an array and an object at once. Loading accepts
    // both, as with the index above, and the conflict surfaces in toJson().
    clash.fromJson(json::parse(R"({"a": {"0": 1, "b": 2}})"));
    EXPECT_THROW(clash.toJson(), json::type_error);
}

// The poll's timer: the first callback a period after start, each next one a period after the
// previous returned; stop then start(500) gives one callback about 500 ms later, never two.
TEST(DispenserBuild, StatusTimerCountsEachPeriodFromTheLastCallback)
{
    using Clock = std::chrono::steady_clock;
    // Shared by the timer's callback and the test body; the mutex guards both the time stamps and
    // the busy time once the timer runs.
    struct Ticks {
        std::mutex mutex;
        std::vector<Clock::time_point> at;
        std::chrono::milliseconds busy { 0 };
    } ticks;
    // Captures nothing and reaches its state through the pointer given to the Timer. It copies the
    // busy time under the lock and sleeps after releasing it, so count() is not held up by a slow
    // callback.
    auto callback = [](void* p) {
        auto* t = static_cast<Ticks*>(p);
        std::chrono::milliseconds busy;
        {
            std::lock_guard<std::mutex> g(t->mutex);
            t->at.push_back(Clock::now());
            busy = t->busy;
        }
        std::this_thread::sleep_for(busy); // a poll that takes its time
    };
    auto count = [&] {
        std::lock_guard<std::mutex> g(ticks.mutex);
        return ticks.at.size();
    };
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

    Timer timer(Timer::Periodic, callback, &ticks);
    // Set without the lock because the timer has not been started yet.
    ticks.busy = 100ms;
    const auto start = Clock::now();
    timer.start(300);
    ASSERT_TRUE(testsync::waitUntil([&] { return count() >= 3; }, 20s));
    {
        std::lock_guard<std::mutex> g(ticks.mutex);
        // The bounds here lie one millisecond under the nominal time: 300 ms to the first
        // callback, then 100 ms of work plus 300 ms of period, hence 399.
        EXPECT_GE(ms(ticks.at[0] - start), 299);
        // One period after the previous callback returned (100 ms in it).
        EXPECT_GE(ms(ticks.at[1] - ticks.at[0]), 399);
        EXPECT_GE(ms(ticks.at[2] - ticks.at[1]), 399);
        ticks.busy = 0ms;
    }

    timer.stop();
    const auto restart = Clock::now();
    timer.start(500);
    size_t before = 0;
    {
        std::lock_guard<std::mutex> g(ticks.mutex);
        before = ticks.at.size();
    }
    ASSERT_TRUE(testsync::waitUntil([&] { return count() >= before + 3; }, 20s));
    timer.stop();
    std::lock_guard<std::mutex> g(ticks.mutex);
    std::vector<Clock::time_point> after;
    // Keeps only the callbacks of the second start. One left over from the 300 ms schedule would
    // come less than 499 ms after the restart and fail the next check, and a doubled one would
    // show as a short gap in the loop.
    for (const auto& t : ticks.at)
        if (t > restart)
            after.push_back(t);
    ASSERT_GE(after.size(), 3u);
    EXPECT_GE(ms(after[0] - restart), 499);
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_GE(ms(after[i] - after[i - 1]), 499) << i;
}

namespace {

// The count is the total the recorder has to reach, earlier connects included, so waiting for a
// reconnect asks for 2.
bool connectedTo(test::MQTTRecorder& r, size_t times = 1)
{
    return r.waitFor("connected", 10s, times);
}

} // namespace

TEST(DispenserBuildMqtt, ConnectIssuesTheRequestAndReportsThroughTheListener)
{
    test::Mosquitto broker;
    test::MQTTRecorder r;
    MQTTClient c(&r);
    c.setUrl(broker.address());
    EXPECT_TRUE(c.connect());
    // The library client exists on return: a request right away goes to the library.
    LogCapture log;
    // Without logging enabled, the missing line checked below would prove nothing.
    c.setLogEnabled(true);
    c.subscribe("x", 0);
    EXPECT_FALSE(log.contains("[MQTTClient] Client not connected."));
    ASSERT_TRUE(connectedTo(r));

    // After a broker restart the same library client connects again.
    broker.kill();
    // The loss must have been reported before the broker returns, so that the second "connected"
    // belongs to the new connect().
    ASSERT_TRUE(r.waitFor("disconnected", 30s));
    broker.start();
    EXPECT_TRUE(c.connect());
    EXPECT_TRUE(connectedTo(r, 2));
}

TEST(DispenserBuildMqtt, RefusedRequestIsLoggedAndFalse)
{
    test::Mosquitto broker;
    test::MQTTRecorder r;
    MQTTClient c(&r);
    c.setUrl(broker.address());
    c.setLogEnabled(true);
    c.setWill("will/topic", "gone", 5, false); // a QoS the library refuses
    LogCapture log;
    EXPECT_FALSE(c.connect());
    // Any one message that starts with the error prefix is enough; the library's own wording is
    // left open.
    bool found = false;
    for (const auto& m : log.messages())
        found |= m.rfind("[MQTTClient] [ERROR] ", 0) == 0;
    EXPECT_TRUE(found);
    // Gives a stray callback time to arrive. The prefix "connect" covers both "connected" and
    // "connectFailed": a refused request is told by the return value alone.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.countPrefix("connect"), 0u);
}

// Both brokers know the same account, so either would accept the second attempt; only the URL in
// use decides which one sees the client.
TEST(DispenserBuildMqtt, LaterUrlIsNotUsedButCredentialsAre)
{
    test::Mosquitto::Options o;
    o.mode = test::Mosquitto::Mode::Password;
    o.users = { { "alice", "secret" } };
    test::Mosquitto first(o), second(o);
    test::MQTTRecorder r;
    MQTTClient c(&r);
    c.setClientId("disp-client");
    c.setUsername("alice");
    c.setPassword("wrong");
    c.setUrl(first.address());
    EXPECT_TRUE(c.connect());
    EXPECT_EQ(r.waitForPrefix("connectFailed"), "connectFailed Not authorized");

    c.setUrl(second.address());
    c.setPassword("secret");
    EXPECT_TRUE(c.connect());
    ASSERT_TRUE(connectedTo(r));
    // Looks in the broker's own log for the client id, which shows where the connection really
    // went.
    const auto seen = [](test::Mosquitto& b) { return b.logText().find(" as disp-client ") != std::string::npos; };
    EXPECT_TRUE(seen(first));
    EXPECT_FALSE(seen(second));
}

TEST(DispenserBuildMqtt, FreshClientReplacesAConnectWithoutAnswer)
{
    // The broker never answers: the first connect is still pending when the fresh client's
    // goes out.
    test::FakeBroker silent(test::FakeBroker::Mode::Silent);
    test::MQTTRecorder r;
    {
        // Lives in its own scope so that it is gone before the next client reports to the same
        // recorder.
        MQTTClient c(&r);
        c.setUrl(silent.address());
        EXPECT_TRUE(c.connect());
        ASSERT_TRUE(testsync::waitUntil([&] { return silent.connects() >= 1; }, 10s));
        // Taken once the first connect has reached the broker, so a higher count shows that
        // another one went out.
        const size_t first = silent.connects();
        EXPECT_TRUE(c.connectAfresh());
        EXPECT_TRUE(testsync::waitUntil([&] { return silent.connects() > first; }, 10s));
    }

    // A fresh client keeps the URL and client id of the first connect, and connects after a
    // broker restart.
    test::Mosquitto first, second;
    MQTTClient c(&r);
    c.setClientId("disp-client");
    c.setUrl(first.address());
    EXPECT_TRUE(c.connect());
    ASSERT_TRUE(connectedTo(r));
    // Set after the first connect, so not even the fresh client may use it; the log checks at the
    // end hold it to that.
    c.setUrl(second.address());
    first.kill();
    ASSERT_TRUE(r.waitFor("disconnected", 30s));
    first.start();
    EXPECT_TRUE(c.connectAfresh());
    ASSERT_TRUE(connectedTo(r, 2));
    EXPECT_NE(first.logText().find(" as disp-client "), std::string::npos);
    EXPECT_EQ(second.logText().find(" as disp-client "), std::string::npos);
}
