// The MQTT service's section is replaced on the service thread ("config/set") while client
// callback threads (removeBase of every received topic, read-only requests answered there
// when nothing is queued) and event slots (publish under the base) read it: run under
// ThreadSanitizer.
#include "ipc/mqtt/MQTTService.h"

#include "Log.h"
#include "MQTTClient.h"
#include "Utils.h"
#include "support/MQTTRecorder.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"

#include "nfc/NFCReader.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using nlohmann::json;

// The Paho libraries are not instrumented: their atomic reference counts look like races, and
// their client lock against their global lock like a cycle that cannot close (see
// tests/mqtt/MQTTClient_mt_test.cpp).
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpaho-mqttpp3.so\nrace:libpaho-mqtt3as.so\n"
           "deadlock:libpaho-mqtt3as.so\ndeadlock:libpaho-mqttpp3.so\n";
}

TEST(MQTTServiceConcurrency, ConfigSetAgainstCallbackAndEventReads)
{
    Log::setLevel(Log::Warning);
    test::Mosquitto broker;
    const std::string base = "mt/" + Utils::getProcessId() + "/rfid";
    const std::string firmware = ManagerTesting::tempDir();
    RFID::Manager manager(RFID::Config(ManagerTesting::scriptedSection(firmware)), std::make_shared<NFC::Reader>());
    IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", base}}), manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(20000));

    test::MQTTRecorder rec;
    MQTTClient peer(&rec);
    peer.setUrl(broker.address());
    peer.setClientId("mtpeer_" + Utils::getProcessId());
    peer.connect();
    ASSERT_TRUE(rec.waitFor("connected"));
    peer.subscribe(base + "/#", 0);
    ASSERT_TRUE(rec.waitFor("subscribed " + base + "/#"));

    std::atomic<bool> done{false};
    std::thread events([&] {
        while (!done.load())
            manager.onError.emit(RFID::Error(100, "lost", json()));
    });
    const std::string section = json{{"url", broker.address()}, {"base", base}}.dump();
    for (int i = 0; i < 100; ++i) {
        peer.publish(base + "/config/set", section, 0, false);
        peer.publish(base + "/nope", "", 0, false);
        // Answered on the delivery thread or in the queue, whichever is free.
        peer.publish(base + "/config/get/request/" + std::to_string(i), "", 0, false);
        peer.publish(base + "/status/get", "", 0, false);
    }
    peer.publish(base + "/status/get/request/end", "", 0, false);
    EXPECT_TRUE(rec.waitForTopic(base + "/status/get/response/end", std::chrono::seconds(60)));
    done = true;
    events.join();
    peer.disconnect(0);
    Log::setLevel(Log::Debug);
}
