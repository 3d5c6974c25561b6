// MQTT::Client under concurrency: destruction while a subscriptions thread runs, and many
// rpc calls waiting at once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Client.h"
#include "LambdaTree.h"
#include "support/Mosquitto.h"
#include "support/Sync.h"

using namespace std::chrono_literals;
using MQTT::Client;
using test::Mosquitto;
using testsync::waitUntil;

// The Paho libraries are not instrumented: ThreadSanitizer cannot see their atomic reference
// counts nor judge the order of their own locks (see MQTTClient_mt_test.cpp).
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpaho-mqttpp3.so\n"
           "race:libpaho-mqtt3as.so\n"
           "deadlock:libpaho-mqtt3as.so\n"
           "deadlock:libpaho-mqttpp3.so\n";
}

namespace {

void configure(Client& c, const Mosquitto& broker, const std::string& clientId)
{
    MQTT::Config cfg = c.getConfig();
    cfg.setUrl(broker.address());
    cfg.setClientId(clientId + "-" + std::to_string(getpid()));
    c.setConfig(cfg);
}

} // namespace

TEST(MQTTClientMt, DestructionWaitsForTheSubscriptionsThread)
{
    Mosquitto broker;
    std::atomic<int> entered{0}, left{0};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        {
            Client c("a/b", "T");
            // Enough topics that the thread is still subscribing when the connect is counted.
            for (int i = 0; i < 200; ++i)
                c.subscribeCommand("t/" + std::to_string(i), [](const MQTT::Message&) {}, true);
            c.ready.connect([&] {
                ++entered;
                std::this_thread::sleep_for(50ms);
                ++left;
            });
            configure(c, broker, "d" + std::to_string(round));
            c.start();
            ASSERT_TRUE(c.waitConnected(30000));
        }
        // Whatever the thread had started has ended before the destructor returned.
        EXPECT_EQ(entered.load(), left.load());
    }
}

TEST(MQTTClientMt, ManyCallsWaitingAtOnceEachGetTheirOwnReply)
{
    Mosquitto broker;
    Client server("srv", "S");
    Client caller("", "C");
    server.subscribeRpc("echo", [](const std::string&, const std::string& payload, const std::string& id) {
        return Client::makeRpcCompleted(nlohmann::json{{"p", payload}, {"id", id}});
    });
    std::atomic<int> ready{0};
    server.ready.connect([&] { ++ready; });
    caller.ready.connect([&] { ++ready; });
    configure(server, broker, "S");
    configure(caller, broker, "C");
    server.start();
    caller.start();
    ASSERT_TRUE(waitUntil([&] { return ready.load() == 2; }, 30s));

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::string payload = std::to_string(t) + ":" + std::to_string(i);
                auto r = caller.rpc("srv/echo", payload, 30000);
                if (!r.first)
                    continue;
                auto j = nlohmann::json::parse(r.second);
                if (j["data"]["p"] == payload)
                    ++good;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 6 * 15);
    server.stop();
    caller.stop();
}

// Requests on the tree from several threads while the monitored node's signal fires: one
// lock serialises the tree, and a change callback never waits inside the signal's lock.
TEST(MQTTClientMt, TreeRequestsAndSignalEmissionsTogether)
{
    Signal<> changed;   // outlives the client, whose tree is bound to it
    std::atomic<int> value{0};
    std::atomic<int> sets{0};
    Client c("x", "T");   // never started: publications go nowhere
    LambdaTree tree;
    tree["lamp"] = LambdaTree([&]() -> std::pair<bool, nlohmann::json> { return {true, {{"v", value.load()}}}; },
                              [&](const nlohmann::json& v) -> std::pair<bool, nlohmann::json> {
                                  ++sets;
                                  if (v.contains("v"))
                                      value = v["v"].get<int>();
                                  return {true, nullptr};
                              },
                              changed);
    ASSERT_TRUE(c.subscribeLambdaTree(tree, ""));
    ASSERT_EQ(c.handleLambdaTreeRpcMonitor("lamp", "lamp/monitor", "", "1"),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 3000; ++i)
            changed.emit();
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            c.handleLambdaTreeGet("lamp", {"lamp/get", "", MQTT::NoRetain, MQTT::AtMostOnce});
            EXPECT_NE(c.handleLambdaTreeRpcGet("lamp", "lamp/get", "", "1").find("\"completed\":true"),
                      std::string::npos);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
            c.handleLambdaTreeSet("lamp", {"lamp/set", "{\"v\":" + std::to_string(i) + "}", MQTT::NoRetain,
                                           MQTT::AtMostOnce});
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            c.handleLambdaTreeRpcMonitor("lamp", "", i % 2 ? R"({"active":true})" : R"({"active":false})", "1");
            c.handleLambdaTreeMonitor("lamp", {"lamp/monitor", "", MQTT::NoRetain, MQTT::AtMostOnce});
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sets.load(), 200);
    EXPECT_TRUE(c.publishLambdaTreeNode("lamp", MQTT::NoRetain, MQTT::AtMostOnce) == false);   // nowhere to go
}
