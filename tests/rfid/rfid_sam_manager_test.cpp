// The SAM manager as this build has it (no SAM management: no SAM is ever found) and the SAM
// description's JSON form, which other daemons read back.
#include "rfid/SAMManager.h"

#include "nfc/NFCReader.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <syslog.h>

using nlohmann::json;

TEST(RfidSamManager, StandInFindsNoSamAndSaysSoOnce)
{
    // Must stay the first construction in the process (ctest runs each case on its own).
    LogCapture capture;
    const auto core = std::make_shared<Sim::ReaderCore>();
    NFC::Reader::DriverFactory drivers;
    drivers.cVend = [core] { return std::make_shared<Sim::CoreDriver>(core); };
    NFC::Reader::setDriverFactory(drivers);
    const auto reader = std::make_shared<NFC::Reader>();
    ASSERT_TRUE(reader->open("sim", 0));
    NFC::Reader::setDriverFactory({});
    capture.clear();

    RFID::Config config;
    RFID::SAMManager first(reader, config);
    RFID::SAMManager second(reader, config);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority & LOG_PRIMASK, LOG_WARNING);
    EXPECT_EQ(LogCapture::stripPrefix(lines[0].text),
              "[SAMManager] SAM management is not part of this build: no SAM will be used");

    int emitted = 0;
    for (auto* signal : {&first.added, &first.removed, &first.changed})
        signal->connect([&](std::shared_ptr<RFID::SAM>) { ++emitted; });
    const auto exchangesBefore = core->counters().samExchanges;
    first.probe();
    EXPECT_EQ(core->counters().samExchanges, exchangesBefore);
    EXPECT_TRUE(first.sams().empty());
    EXPECT_EQ(first.slots(), std::vector<bool>(Sim::ReaderCore::Slots, false));
    EXPECT_EQ(first.sam(0), nullptr);

    json output = json::object();
    for (const RFID::Error& e : {first.enableSam(0), first.disableSam(1),
                                 first.executeSamCommand(0, 0, "unlock", json{{"key", json::object()}}, output)}) {
        EXPECT_EQ(e.code(), 301);
        EXPECT_EQ(e.what(), "SAM in requested slot, is not initialized");
    }
    EXPECT_EQ(output, json::object());
    EXPECT_EQ(emitted, 0);

    // Without an open reader there are no slots to report.
    RFID::SAMManager closed(std::make_shared<NFC::Reader>(), config);
    EXPECT_TRUE(closed.slots().empty());
}

TEST(RfidSamInfo, JsonFormHasAllThirteenMembersInKeyOrder)
{
    const RFID::SAM::Info blank;
    EXPECT_EQ(blank.toJson().dump(),
              R"({"atr":"","batch":"","enabled":true,"mode":"","name":"","production":"1970-01-01","slot":0,)"
              R"("template":"","type":0,"uid":"","unlocked":false,"vendor":"","version":""})");

    RFID::SAM::Info info;
    info.slot = 1;
    info.type = 4;
    info.unlocked = true;
    info.templateName = "Vorn-KS1";
    info.uid = "04A1B2C3D4E5F6";
    info.atr = "3B7218000000AADD";
    info.vendor = "ZQ";
    info.name = "ZQ_URBI_SAM";
    info.version = "v1.2";
    info.production = Date(2023, 11, 5);
    info.batch = "7";
    info.mode = "1";
    info.enabled = false;
    EXPECT_EQ(info.toJson(), json::parse(R"({"atr":"3B7218000000AADD","batch":"7","enabled":false,"mode":"1",
        "name":"ZQ_URBI_SAM","production":"2023-11-05","slot":1,"template":"Vorn-KS1","type":4,
        "uid":"04A1B2C3D4E5F6","unlocked":true,"vendor":"ZQ","version":"v1.2"})"));
}
