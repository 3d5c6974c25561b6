// Lending in one process: a lender (card manager on the simulated TWN4 with a MIFARE SAM in
// slot 0, its MQTT service on a private mosquitto) and a borrower's SAM manager that borrows
// that SAM. The borrowed SAM's operations run on the lender's SAM through the command server:
// on the borrower's logical channel, within the lender's "serveCommands", refused with 103
// while the lender handles a card of its own.
#include "rfid/SAMManager.h"

#include "cards/Cards.h"
#include "ipc/mqtt/MQTTService.h"
#include "nfc/MifareSAM.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Manager.h"
#include "samshare/SamShare.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"
#include "support/SamTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using nlohmann::json;
using SamTesting::inChild;

namespace {

const std::string LenderBase = "vorn/lender/rfid";
const std::string RfcKey = "2B7E151628AED2A6ABF7158809CF4F3C";
const std::string RfcMessage = "6BC1BEE22E409F96E93D7E117393172A";
const std::string RfcCmac = "070A16B46B4D4144F79BDD9DD04A287C";

// The lender's SAM: the unlock key in entry 2, the RFC 4493 example key as an offline key in
// entry 10, template "ABC".
json lenderSam()
{
    json image = SamTesting::av2Image("04010203040506", "ABC");
    image["entries"].push_back({{"no", 10}, {"keyA", RfcKey}, {"set", SamTesting::AES128}});
    return image;
}

} // namespace

TEST(SamshareLending, ABorrowedSamRunsOnTheLendersSam)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SamTesting::writeFile("tagsrvd-keys.json",
                              json{{"unlockKeys", json::array({{{"name", "site"}, {"entry", SamTesting::UnlockEntry},
                                                                {"version", 0}, {"key", SamTesting::UnlockKeyHex}}})}}
                                  .dump());
        ::chmod("tagsrvd-keys.json", 0600);
        SamShare::registerProvider();
        Cards::registerReaders();
        test::Mosquitto broker;
        LogCapture capture;

        // The lender: every command but changeKUCEntry served.
        ManagerTesting::Twn4 twn4;
        twn4.control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", lenderSam()}});
        json served = RFID::Config::defaultServeCommands();
        served.erase(std::find(served.begin(), served.end(), "changeKUCEntry"));
        const json lenderServer = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()},
                                   {"serveCommands", served}};
        RFID::Manager lender(RFID::Config(twn4.section({{"samEnabled", true}, {"samServer", lenderServer}})),
                             std::make_shared<NFC::Reader>());
        ManagerTesting::Recorder events;
        events.attach(lender);
        IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", LenderBase}}), lender);
        service.run(false);
        ASSERT_TRUE(service.waitConnected(15000));
        lender.runAsync();
        ASSERT_TRUE(capture.waitFor("[SAMManager] SAM unlocked. Adding key to cache for slot #0"));
        ASSERT_TRUE(events.waitFor("state:1"));

        // The borrower.
        RFID::Config borrowerConfig(json{{"samServer",
                                          {{"broker", broker.url()}, {"username", ""}, {"password", ""},
                                           {"topics", {LenderBase}}}}});
        RFID::SAMManager borrower(nullptr, borrowerConfig);
        borrower.probe();
        ASSERT_TRUE(testsync::waitUntil([&] { return borrower.sam(0) != nullptr; }, std::chrono::seconds(30)));
        const auto remote = std::dynamic_pointer_cast<NFC::MifareSAM>(borrower.sam(0)->nfcSam());
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->type(), NFC::SAM::MifareRemote);
        EXPECT_EQ(borrower.sam(0)->info().templateName, "ABC");

        NFC::MifareSAM::KUCEntry kuc;
        EXPECT_EQ(remote->getKUCEntry(12, kuc), 0);
        EXPECT_EQ(kuc.limit, 0x00434241u);

        // Offline keys stay on the channel they were activated on, at the lender too.
        remote->setLogicalChannel(2);
        ASSERT_EQ(remote->activateOfflineKey(10, 0, {}), 0);
        NFC::Bytes mac;
        ASSERT_EQ(remote->generateMAC(String::fromHex(RfcMessage), mac, 16), 0);
        EXPECT_EQ(String::toHex(mac), RfcCmac);
        remote->setLogicalChannel(1);
        NFC::Bytes other;
        EXPECT_EQ(remote->generateMAC(String::fromHex(RfcMessage), other, 16), 304) << "no offline key on channel 1";
        EXPECT_TRUE(other.empty());
        remote->setLogicalChannel(0);

        // A command the lender does not serve.
        EXPECT_EQ(remote->changeKUCEntry(12, String::fromHex("00112233")), 305);
        EXPECT_TRUE(capture.contains("[SAMManager] WARN: SAM command not served : changeKUCEntry"));

        // A card of the lender's own: SAM commands wait for another time.
        ASSERT_TRUE(events.waitFor("state:1"));
        ASSERT_TRUE(lender.enableRF(false, 1, 0));
        ASSERT_TRUE(events.waitFor("state:2"));
        twn4.place(ManagerTesting::desfireImage("04A1B2C3D4E5F6"));
        ASSERT_TRUE(events.waitFor("state:3"));
        EXPECT_EQ(remote->getKUCEntry(12, kuc), 103);
        twn4.remove();
        ASSERT_TRUE(events.waitFor("state:2", 2));
        EXPECT_EQ(remote->getKUCEntry(13, kuc), 0);

        lender.stop();
    });
}
