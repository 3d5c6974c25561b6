// The borrowing side under load: lenders' statuses, removals and wills arrive on the client's
// thread while the manager thread probes, and the manager goes while they still come. The
// slot map stays consistent, a local SAM is never displaced, and every "removed" follows an
// "added" of the same SAM. (Each lender lends into slots of its own: two lenders' SAMs with
// one number replace each other without a word, which would blur the count.)
#include "rfid/SAMManager.h"

#include "samshare/SamShare.h"
#include "samshare/SamShareTesting.h"
#include "support/SamTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using nlohmann::json;
using SamTesting::inChild;
using SamTesting::SimReader;

namespace {

json element(const std::string& uid, int slot)
{
    return {{"slot", slot},   {"type", 1},        {"template", "Depot"}, {"unlocked", true},
            {"uid", uid},     {"name", "MIFARE"}, {"production", "2021-03-15"},
            {"batch", "01"},  {"mode", "AV2"},    {"vendor", "NXP"},    {"version", "v1.2"},
            {"atr", "3B"},    {"enabled", true}};
}

} // namespace

TEST(SamShareBorrowMt, LenderMessagesWhileProbingAndWhileTheManagerGoes)
{
    inChild([] {
        SamTesting::WorkDir dir;
        test::Mosquitto broker;
        SamShare::registerProvider();
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04000000001100", ""));
        RFID::Config config(json{{"samServer",
                                  {{"broker", broker.url()}, {"username", ""}, {"password", ""},
                                   {"topics", json::array({"vorn/+/rfid"})}}}});
        auto publisher = SamShareTesting::connectedClient(broker.url());

        std::mutex mutex;
        std::map<std::string, int> held; // added minus removed, per UID
        bool unpaired = false;
        auto manager = std::make_unique<RFID::SAMManager>(sim.reader, config);
        manager->added.connect([&](std::shared_ptr<RFID::SAM> s) {
            std::lock_guard<std::mutex> lock(mutex);
            if (++held[s->info().uid] > 1) unpaired = true;
        });
        manager->removed.connect([&](std::shared_ptr<RFID::SAM> s) {
            std::lock_guard<std::mutex> lock(mutex);
            if (--held[s->info().uid] < 0) unpaired = true;
        });
        manager->probe();
        ASSERT_TRUE(manager->remoteClient()->waitConnected(20000));

        std::atomic<bool> stop{false};
        std::thread flood([&] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string lender = "vorn/dev" + std::to_string(i % 3) + "/rfid";
                std::string topic = lender + "/status", payload;
                switch (i % 4) {
                case 0: // slot 0 holds this reader's SAM: never taken
                    payload = json{{"device", {{"sams", json::array({element("0400000000A" + std::to_string(i % 3) + "01", 1 + i % 3),
                                                                    element("0400000000B00" + std::to_string(i % 3), 0)})}}}}
                                  .dump();
                    break;
                case 1:
                    payload = json{{"device", {{"sams", json::array({element("0400000000C" + std::to_string(i % 3) + "05", 5 + i % 3)})}}}}.dump();
                    break;
                case 2:
                    topic = lender + "/sam/removed";
                    payload = element("0400000000A" + std::to_string(i % 3) + "01", 1 + i % 3).dump();
                    break;
                default:
                    payload = R"({ "service": false })";
                    break;
                }
                publisher->publish(MQTT::Message{topic, payload, MQTT::NoRetain, MQTT::AtMostOnce}, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int i = 0; i < 100; ++i) {
            manager->probe();
            ASSERT_NE(manager->findSAM(0), nullptr);
            EXPECT_EQ(manager->findSAM(0)->info().uid, "04000000001100");
            for (const auto& sam : manager->sams()) EXPECT_EQ(manager->findSAM(sam->info().slot), sam);
        }
        manager.reset(); // while the flood goes on
        stop = true;
        flood.join();
        publisher->stop();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(unpaired) << "a SAM removed without being added, or added twice";
    });
}
