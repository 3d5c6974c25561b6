// What a lender serves: the SAM manager's command path with the program's provider. The
// "serveCommands" list is checked before any SAM is touched (the manager's own four commands
// included); a MIFARE SAM, local or borrowed, gets the MIFARE command server; a SAM of another
// kind has none; "dataDir" reaches the server.
#include "rfid/SAMManager.h"

#include "Client.h"
#include "samshare/MqttAdapter.h"
#include "samshare/SamShare.h"
#include "support/LogCapture.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using nlohmann::json;
using SamTesting::inChild;
using SamTesting::SimReader;

namespace {

RFID::Config lenderConfig(const json& lender)
{
    json server = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
    server.update(lender);
    return RFID::Config(json{{"samServer", server}});
}

} // namespace

TEST(SamshareServeCommands, OnlyListedCommandsReachASam)
{
    inChild([] {
        SamTesting::WorkDir dir;
        SamShare::registerProvider();
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", "ABC"));
        RFID::Config config = lenderConfig({{"serveCommands", {"getKUCEntry"}}});
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();
        ASSERT_NE(manager.sam(0), nullptr);

        LogCapture capture;
        for (const char* name : {"unlock", "personalize", "enable", "disable", "generateMac", "getRandom", "verifymac"}) {
            for (int slot : {0, 1}) {
                SCOPED_TRACE(std::string(name) + " slot " + std::to_string(slot));
                sim.core->clearLog();
                capture.clear();
                json out;
                const RFID::Error e =
                    manager.executeSamCommand(slot, 0, name, {{"key", {{"position", 2}, {"version", 0}}}}, out);
                EXPECT_EQ(e.code(), 305);
                EXPECT_EQ(e.what(), "SAM Command is not supported");
                EXPECT_TRUE(out.is_null());
                EXPECT_TRUE(sim.apdus(0).empty()) << "no SAM touched";
                EXPECT_EQ(capture.messages(), std::vector<std::string>{std::string("[SAMManager] WARN: SAM command not served : ") + name});
            }
        }
        // A listed command runs on the slot's SAM through the MIFARE command server.
        json out;
        RFID::Error e = manager.executeSamCommand(0, 0, "getKUCEntry", {{"refNoKUC", 12}}, out);
        ASSERT_FALSE(e) << e.what();
        EXPECT_EQ(out["limit"], 0x00434241);
        EXPECT_EQ(manager.executeSamCommand(1, 0, "getKUCEntry", {{"refNoKUC", 12}}, out).code(), 301);
    });
}

TEST(SamshareServeCommands, EachKindOfSamGetsItsServer)
{
    inChild([] {
        SamTesting::WorkDir dir;
        ASSERT_EQ(::mkdir("files", 0700), 0);
        SamShare::registerProvider();
        SimReader sim;
        sim.insert(0, SamTesting::av2Image("04010203040506", "ABC"));
        RFID::Config config = lenderConfig({{"dataDir", "files"}});
        RFID::SAMManager manager(sim.reader, config);
        manager.probe();

        // A SAM of no kind the servers know.
        RFID::SAM::Info generic;
        generic.slot = 3;
        manager.addSAM(std::make_shared<RFID::SAM>(NFC::SAM::make(nullptr, {0x3B, 0x00}, 0), generic));
        // A MIFARE SAM this daemon borrowed itself, its client never connected: the command goes
        // on to its owner and finds no answer.
        auto client = std::make_shared<MQTT::Client>("", "MQTT");
        const json element = {{"slot", 5}, {"type", 1}, {"uid", "04AA"}, {"unlocked", true}, {"atr", "3B"}};
        RFID::SAM::Info borrowed;
        borrowed.slot = 5;
        borrowed.type = 3;
        manager.addSAM(std::make_shared<RFID::SAM>(std::make_shared<RFID::MqttAdapter>(client, "vorn/other/rfid", element),
                                                   borrowed));

        LogCapture capture;
        json out;
        RFID::Error e = manager.executeSamCommand(3, 0, "getKUCEntry", {{"keyNo", 12}}, out);
        EXPECT_EQ(e.code(), 305);
        EXPECT_EQ(capture.count("[SAMManager] WARN: SAM command not supported : getKUCEntry"), 1u);

        e = manager.executeSamCommand(5, 0, "getKUCEntry", {{"keyNo", 12}}, out);
        EXPECT_EQ(e.code(), 304);
        EXPECT_EQ(e.what(), NFC::MifareSAM::errorToStr(0x6F00));
        EXPECT_TRUE(out.is_null());

        // The data directory of the settings: a file name inside it is read (not there here, so
        // "data" counts and the locked SAM refuses the MAC), one outside is refused at once.
        e = manager.executeSamCommand(0, 0, "generateMac", {{"filename", "x.bin"}, {"data", "01"}}, out);
        EXPECT_EQ(e.code(), 304);
        EXPECT_EQ(e.what(), NFC::MifareSAM::errorToStr(0x6985));
        e = manager.executeSamCommand(0, 0, "generateMac", {{"filename", "../x.bin"}, {"data", "01"}}, out);
        EXPECT_EQ(e.code(), 306);
    });
}
