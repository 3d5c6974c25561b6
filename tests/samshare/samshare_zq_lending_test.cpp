// Lending a ZQ SAM in one process: a lender (card manager on the simulated TWN4 with the ZQ SAM
// model in slot 0, its MQTT service on a private mosquitto) and a borrower's SAM manager that
// borrows it. A DESFire card on the borrower's own simulated reader, which has no SAM, is
// reloaded through the borrowed SAM: the card model and the lender's SAM model must agree on
// every byte the adapter and the command server carry.
#include "rfid/SAMManager.h"

#include "String.h"
#include "cards/Cards.h"
#include "ipc/mqtt/MQTTService.h"
#include "nfc/DESFire.h"
#include "nfc/ZQsam.h"
#include "rfid/Manager.h"
#include "samshare/SamShare.h"
#include "samshare/SamShareTesting.h"
#include "sim/twn4/CoreDriver.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"
#include "support/SamTesting.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>

using nlohmann::json;
using NFC::Bytes;
using NFC::DESFire;
using SamTesting::inChild;

namespace {

const std::string LenderBase = "vorn/lender/rfid";
using SamShareTesting::ZQDivinput;
using SamShareTesting::ZQPurse;
using SamShareTesting::ZQReloadAid;

size_t samExchanges(const Sim::ReaderCore& core)
{
    size_t n = 0;
    for (const auto& e : core.log()) n += e.medium == Sim::ReaderCore::Medium::Sam;
    return n;
}

uint32_t valueBalance(const Sim::ReaderCore& core) { return json::parse(core.dumpSam(0)).at("balances").at("value"); }

} // namespace

TEST(SamshareZQLending, ABorrowedZQSamReloadsACardOnTheBorrowersReader)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SamShare::registerProvider();
        Cards::registerReaders();
        test::Mosquitto broker;
        LogCapture capture;
        auto statuses = broker.subscribe(LenderBase + "/status");

        // The lender, its ZQ SAM in slot 0.
        ManagerTesting::Twn4 twn4;
        twn4.core->insertSam(0, SamShareTesting::zqReloadSam());
        const json lenderServer = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
        RFID::Manager lender(RFID::Config(twn4.section({{"samEnabled", true}, {"samServer", lenderServer}})),
                             std::make_shared<NFC::Reader>());
        ManagerTesting::Recorder events;
        events.attach(lender);
        IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", LenderBase}}), lender);
        service.run(false);
        ASSERT_TRUE(service.waitConnected(15000));
        lender.runAsync();
        ASSERT_TRUE(events.waitFor("state:1"));

        // The borrower.
        RFID::Config borrowerConfig(json{{"samServer",
                                          {{"broker", broker.url()}, {"username", ""}, {"password", ""},
                                           {"topics", {LenderBase}}}}});
        RFID::SAMManager borrower(nullptr, borrowerConfig);
        borrower.probe();
        ASSERT_TRUE(testsync::waitUntil([&] { return borrower.sam(0) != nullptr; }, std::chrono::seconds(30)))
            << test::joined(capture.messages());
        const auto remote = std::dynamic_pointer_cast<NFC::ZQsam>(borrower.sam(0)->nfcSam());
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->type(), NFC::SAM::ZQRemote);

        // Listed as a ZQ SAM over MQTT, with the lender's identity of it.
        const int at = statuses->waitLine([](const std::string& l) { return l.find("5A51000000000042") != std::string::npos; },
                                          20000);
        ASSERT_GE(at, 0) << test::joined(statuses->lines());
        const std::string line = statuses->lines()[static_cast<size_t>(at)];
        const json lent = json::parse(line.substr(line.find(' ') + 1))["device"]["sams"][0];
        const json borrowed = borrower.sam(0)->info().toJson();
        EXPECT_EQ(lent.value("type", 0), 4);
        EXPECT_EQ(borrowed.value("type", 0), 5);
        for (const char* key : {"uid", "batch", "mode", "version", "production", "slot"})
            EXPECT_EQ(borrowed.at(key), lent.at(key)) << key;
        EXPECT_EQ(borrowed.value("uid", ""), "5A51000000000042");
        EXPECT_EQ(borrowed.value("batch", ""), "7");
        EXPECT_EQ(borrowed.value("mode", ""), "2");
        EXPECT_EQ(borrowed.value("version", ""), "v3.2");

        // The balance as the lender's SAM holds it.
        NFC::ZQsam::SAMbalanceData balance;
        ASSERT_EQ(remote->getSAMbalance(balance), 0);
        EXPECT_EQ(balance.valueBal, 5000u);
        EXPECT_EQ(balance.countBal, 3u);
        EXPECT_EQ(balance.samTransSN, 10u);

        // The card on the borrower's reader, which has no SAM.
        auto borrowerCore = std::make_shared<Sim::ReaderCore>();
        auto card = SamShareTesting::zqReloadCard();
        borrowerCore->placeCard(card);
        auto driver = std::make_shared<Sim::CoreDriver>(borrowerCore);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));
        DESFire d(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        ASSERT_EQ(d.selectApplication(ZQReloadAid), DESFire::None);
        d.assignZQsam(remote);

        // The reload: authentication with 1A, initSAMforCardReload and debitSAMforCardReload at the
        // lender, then the credit the reload names with its MAC, the counter and the commit.
        const uint32_t before = valueBalance(*twn4.core);
        Bytes out;
        ASSERT_EQ(d.authForReload(1, 4, 3, ZQDivinput, 9, String::fromHex("00000001"), String::fromHex("000003E8"),
                                  String::fromHex("0C03E8030000"), out),
                  DESFire::None)
            << d.errorstr(DESFire::SAMError);
        ASSERT_EQ(out.size(), 52u);
        ASSERT_EQ(d.credit(ZQPurse, 1000, false, true, false, Bytes(out.begin() + 43, out.begin() + 51)), DESFire::None)
            << d.errorstr(DESFire::SAMError);
        ASSERT_EQ(d.increaseZQcardCounter(), DESFire::None) << d.errorstr(DESFire::SAMError);
        ASSERT_EQ(d.commitTransaction(), DESFire::None);
        EXPECT_EQ(card->application(ZQReloadAid)->files[ZQPurse].value, 1050);
        EXPECT_EQ(valueBalance(*twn4.core), before - 1000);
        EXPECT_EQ(samExchanges(*borrowerCore), 0u) << "the SAM work happened at the lender";
        ASSERT_EQ(remote->getSAMbalance(balance), 0);
        EXPECT_EQ(balance.valueBal, before - 1000);

        // An administration command on the borrowed SAM has no remote form: the SAM's "no answer",
        // and no SAM anywhere exchanges a byte.
        twn4.core->clearLog();
        for (const char* command : {"initAddIssuerKey", "initUnloadSAMbalance", "initOnlineAuth"}) {
            json result;
            const RFID::Error error = borrower.executeSamCommand(0, 0, command, json{{"loadType", 1}}, result);
            EXPECT_EQ(error.code(), 65281) << command;
            EXPECT_TRUE(result.is_null()) << command;
        }
        EXPECT_EQ(samExchanges(*twn4.core), 0u);
        EXPECT_EQ(samExchanges(*borrowerCore), 0u);

        lender.stop();
    });
}
