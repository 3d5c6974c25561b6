// End to end: the card manager on the TWN4 simulator (a pty, as the daemon sees the reader)
// with a MIFARE SAM whose unlock key is cached in "ks.dat" and a ZQ SAM, served over a real
// mosquitto broker by the MQTT service; a client disables a SAM through "sam/disable".
// One case per program: the first SAM manager of the process reads the status file of the
// working directory.
#include "ipc/mqtt/MQTTService.h"
#include "rfid/Key.h"
#include "rfid/KeyStore.h"
#include "rfid/Manager.h"
#include "support/ManagerTesting.h"
#include "support/MQTTRecorder.h"
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/SamTesting.h"
#include "support/Sync.h"

#include "Utils.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// The last status published, parsed; null before the first.
json lastStatus(const test::MQTTWatcher& watcher)
{
    const auto messages = watcher.on("status");
    return messages.empty() ? json() : json::parse(messages.back().payload);
}

} // namespace

TEST(RfidSamTwn4, ManagerUnlocksFromTheCacheAndSamDisableReachesTheRetainedStatus)
{
    SamTesting::WorkDir dir;
    RFID::KeyStore seed;
    seed.add("0", std::make_shared<RFID::Key>(SamTesting::UnlockEntry, 0, String::fromHex(SamTesting::UnlockKeyHex)));
    ASSERT_TRUE(seed.save("ks.dat"));

    test::Mosquitto broker;
    ManagerTesting::Twn4 twn4;
    ASSERT_FALSE(twn4.link().empty());
    twn4.control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", SamTesting::av2Image("04010203040506", "")}});
    twn4.control({{"cmd", "insertSam"}, {"slot", 1}, {"sam", SamTesting::zqImage("1122334455667788")}});

    const json section = twn4.section(
        {{"samEnabled", true},
         {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
    RFID::Manager manager{RFID::Config(section), std::make_shared<NFC::Reader>()};
    const std::string base = "test/" + Utils::getProcessId() + "/sam/rfid";
    IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", base}}), manager);
    service.run(false);
    ASSERT_TRUE(service.waitConnected(15000));
    test::MQTTWatcher watcher(broker.address(), base);
    manager.runAsync();

    ASSERT_TRUE(testsync::waitUntil([&] { return manager.status().sams.size() == 2; }));
    const auto status = manager.status();
    EXPECT_EQ(status.slots, (std::vector<bool>{true, true}));
    const RFID::SAM::Info mifare = status.sams[0]->info();
    EXPECT_EQ(mifare.slot, 0);
    EXPECT_EQ(mifare.type, 1);
    EXPECT_EQ(mifare.uid, "04010203040506");
    EXPECT_TRUE(mifare.unlocked);
    const RFID::SAM::Info zq = status.sams[1]->info();
    EXPECT_EQ(zq.slot, 1);
    EXPECT_EQ(zq.type, 4);
    EXPECT_TRUE(zq.unlocked);
    EXPECT_EQ(SamTesting::readFile("SAMstatuses"), "1111111111");

    ASSERT_TRUE(testsync::waitUntil([&] {
        const json s = lastStatus(watcher);
        return s.is_object() && s["device"]["sams"].size() == 2;
    }));

    watcher.client.publish(base + "/sam/disable", R"({"slot":1})", 0, false);
    ASSERT_TRUE(testsync::waitUntil([&] {
        const json s = lastStatus(watcher);
        return s.is_object() && s["device"]["sams"].size() == 2 && s["device"]["sams"][1]["enabled"] == false;
    }));
    EXPECT_EQ(SamTesting::readFile("SAMstatuses"), "1011111111");

    // A client arriving later gets the retained status with the SAM disabled.
    test::MQTTRecorder recorder;
    MQTTClient late(&recorder);
    late.setUrl(broker.address());
    late.setClientId("late-" + Utils::getProcessId());
    late.connect();
    ASSERT_TRUE(recorder.waitFor("connected"));
    late.subscribe(base + "/status", 0);
    ASSERT_TRUE(recorder.waitForTopic(base + "/status"));
    const auto first = recorder.received().front();
    EXPECT_TRUE(first.retained);
    const json retained = json::parse(first.payload);
    EXPECT_EQ(retained["device"]["sams"][0]["enabled"], true);
    EXPECT_EQ(retained["device"]["sams"][0]["unlocked"], true);
    EXPECT_EQ(retained["device"]["sams"][1]["enabled"], false);
    recorder.stopReconnecting();
    late.disconnect(0);
    manager.stop();
}
