// The dispenser's MQTT service under load from every side at once: status polls every 5 ms
// publishing from the timer's thread, card commands and gets from the library's threads, a
// restart for new "mqtt" settings, and stop and destruction while all of it runs.
#include "dispenser/API/MQTT/Service.h"
#include "dispenser/Quillomat.h"
#include "support/FakeDispenser.h"
#include "support/LogCapture.h"
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using vorn::Quillomat::Quillomat;
using vorn::Quillomat::API::MQTT::Service;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The Paho libraries are not instrumented: their atomic reference counts look like races, and
// their client lock against their global lock like a cycle that cannot close (see
// tests/mqtt/MQTTClient_mt_test.cpp).
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpaho-mqttpp3.so\nrace:libpaho-mqtt3as.so\n"
           "deadlock:libpaho-mqtt3as.so\ndeadlock:libpaho-mqttpp3.so\n";
}

namespace {

const std::string Base = "vorn/tvm/cardticket/dispenser";

} // namespace

TEST(DispenserMqttMt, RestartStopAndDestructionWhileEverythingRuns)
{
    LogCapture logs;
    test::Mosquitto broker;
    test::TempDir dir("dispsrvd-mt");
    const std::string config = dir.file("dispsrvd.json");
    std::ofstream(config) << json{ { "mqtt", { { "url", broker.address() } } }, { "statusPeriod", 5 } }.dump();
    test::MQTTWatcher watch(broker.address(), Base);

    auto manager = std::make_shared<Quillomat>("/dev/fake", config,
                                               [](const std::string&) {
                                                   auto d = std::make_unique<test::FakeDispenser>();
                                                   d->flipping = true;
                                                   return d;
                                               });
    auto service = std::make_shared<Service>(manager);
    manager->activate();
    manager->start();
    service->start();
    ASSERT_TRUE(watch.waitOn("info", 1, 20s));

    for (int i = 0; i < 20; ++i)
        watch.client.publish(Base + "/eject/request/" + std::to_string(i), "", 0, false);
    watch.client.publish(Base + "/config/set", R"({"mqtt":{"username":"other"}})", 0, false);
    for (int i = 0; i < 20; ++i)
        watch.client.publish(Base + "/status/get", "", 0, false);
    ASSERT_TRUE(logs.waitFor("[MQTT::Service] Restarted!", 20s));
    ASSERT_TRUE(watch.waitOn("info", 2, 20s));

    // A restart under way when the shutdown comes: one waits for the other.
    watch.client.publish(Base + "/config/set", R"({"mqtt":{"username":"third"}})", 0, false);
    ASSERT_TRUE(testsync::waitUntil([&] { return logs.count("[MQTT::Service] Publishing last will...") == 2; }, 20s));
    service->stop();
    manager->stop();
    // Released as the program does: the manager's pointer first, then the service.
    manager.reset();
    service.reset();
    ASSERT_TRUE(testsync::waitUntil([&] {
        auto s = watch.on("status");
        return !s.empty() && json::parse(s.back().payload)["service"] == false;
    }, 10s));
}
