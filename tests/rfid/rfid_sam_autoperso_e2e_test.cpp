// End to end: the card manager on the TWN4 simulator (a pty, as the daemon sees the reader)
// holding a SAM as delivered, and a key server (pyftpdlib) with the site's personalisation
// file. The manager's start personalises the SAM from the server and unlocks it with the
// unlock key of the file. One case per program: the first SAM manager of the process reads
// the status file of the working directory.
#include "rfid/KST.h"
#include "rfid/Manager.h"
#include "support/FtpServer.h"
#include "support/ManagerTesting.h"
#include "support/SamTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <filesystem>

using nlohmann::json;
namespace fs = std::filesystem;

TEST(RfidSamAutoPersoE2E, DeliveredSamIsPersonalisedFromTheKeyServerAndUnlocked)
{
    SamTesting::WorkDir dir;
    test::TempDir server("keyserver");
    const std::string keys = server.file("home/keys");
    fs::create_directories(keys);
    fs::copy_file(VORN_SOURCE_DIR "/tests/rfid/personalize/site.json", keys + "/site.json");
    ASSERT_EQ(KST::create(keys + "/site.json", ""), 0);
    fs::remove(keys + "/site.json");
    test::FtpServer ftp(server.file("home"), server.file("commands.log"));

    ManagerTesting::Twn4 twn4;
    ASSERT_FALSE(twn4.link().empty());
    twn4.control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", SamTesting::factoryImage("04A1B2C3D4E5F6")}});

    json hsm = RFID::Config().toJson().at("hsm");
    hsm.update({{"host", "127.0.0.1:" + std::to_string(ftp.port())},
                {"user", "user"},
                {"pass", "secret"},
                {"path", "keys"},
                {"template", "site-t1"}});
    const json section = twn4.section(
        {{"samEnabled", true},
         {"hsm", hsm},
         {"samKeyStorePath", "keystore"},
         {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
    RFID::Manager manager{RFID::Config(section), std::make_shared<NFC::Reader>()};
    manager.runAsync();

    ASSERT_TRUE(testsync::waitUntil([&] {
        const auto sams = manager.status().sams;
        return sams.size() == 1 && sams[0]->info().unlocked;
    }));
    const RFID::SAM::Info info = manager.status().sams[0]->info();
    EXPECT_EQ(info.slot, 0);
    EXPECT_EQ(info.mode, "AV2");
    EXPECT_EQ(info.templateName, "site-t1");
    EXPECT_TRUE(info.enabled);
    EXPECT_FALSE(fs::exists("keystore/site-t1.dat")) << "removed after the personalisation";
    manager.stop();
}
