// The T2151 command layer against the simulated Yarus terminal on a pty: the request each
// operation puts on the line (as the terminal's exchange log holds it), what comes back from
// its cards and SAMs, the layer's results under the terminal's faults, and firmware through
// lrzsz in the simulator.
#include "SerialPort.h"
#include "sim/t2151/YarusSimulator.h"
#include "sim/twn4/ModelFactory.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/T2151Firmware.h"
#include "support/T2151Testing.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"
#include "zmodem/Harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using terminaltest::hex;
using terminaltest::unhex;
using Bytes = std::vector<uint8_t>;
using Fault = Sim::T2151Terminal::Fault;

namespace {

class T2151ReaderOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start()) << sim.error();
        // The terminal's own speed.
        ASSERT_TRUE(port.open(sim.path(), 9600, 1000, 8, 1, 0));
    }
    void TearDown() override
    {
        port.close();
        sim.stop();
    }

    void place(const std::string& json)
    {
        std::string error;
        auto card = Sim::ModelFactory::card(json, error);
        ASSERT_TRUE(card) << error;
        sim.core()->placeCard(card);
    }

    Bytes lastRequest() const
    {
        auto log = sim.terminalPtr()->log();
        return log.empty() ? Bytes{} : log.back().request;
    }

    Sim::YarusSimulator sim;
    SerialPort port;
    T2151::Transport transport{port};
    T2151::Reader reader{transport};
};

TEST_F(T2151ReaderOnSim, RequestBytesAndAnswersOfTheOperations)
{
    place(R"({"kind":"simple","uid":"04112233445566","atqa":"0344","sak":"20","ats":"0675778102"})");
    std::string error;
    auto sam = Sim::ModelFactory::sam(R"({"kind":"simple","atr":"3B7218000000AADD"})", error);
    ASSERT_TRUE(sam) << error;
    ASSERT_TRUE(sim.core()->insertSam(1, sam));

    T2151::Info info;
    EXPECT_EQ(reader.getInfo(info), 0);
    EXPECT_EQ(hex(lastRequest()), "01000101");  // framed 1A 00 04 01 00 01 01 E9 59
    EXPECT_EQ(info.manufacturer, "T21xx");
    EXPECT_EQ(info.model, "Yarus");
    EXPECT_EQ(info.firmware, "1.2.3");
    EXPECT_EQ(info.count, 4);
    EXPECT_EQ(info.ledCount, 4);

    int type = 0;
    Bytes uid, ats;
    EXPECT_EQ(reader.searchTag(1000, type, uid, ats), 0);
    EXPECT_EQ(hex(lastRequest()), "01000113100004000003E8");
    EXPECT_EQ(type, 256);  // DESFire by its SAK and ATQA
    EXPECT_EQ(hex(uid), "04112233445566");
    EXPECT_EQ(hex(ats), "0675778102");

    EXPECT_EQ(reader.setConfig({9600, 0}), 0);
    EXPECT_EQ(hex(lastRequest()), "010001040C000400002580" "0D000100");  // framed ... 18 61

    bool present = false;
    EXPECT_EQ(reader.getSlotStatus(1, present), 0);
    EXPECT_TRUE(present);
    Bytes atr;
    EXPECT_EQ(reader.powerOn(1, atr), 0);
    EXPECT_EQ(hex(atr), "3B7218000000AADD");

    int sw = 0;
    Bytes response;
    EXPECT_EQ(reader.exchangeTPDU(1, {0x80, 0x0A, 0x01, 0x02, 0x00}, {}, sw, response), 0);
    EXPECT_EQ(hex(lastRequest()), "0100013517000101190001801A00010A1B0001011C0001021D000100150000");
    T2151::APDUHeader apdu;
    apdu.cla = 0x90, apdu.ins = 0x60, apdu.lc = 0, apdu.le = 0x100;
    reader.exchangeAPDU(1, apdu, {}, sw, response);
    EXPECT_EQ(hex(lastRequest()), "0100013617000101190001901A0001601B0001001C0001001E00020000150000");
    apdu.lePresent = true;
    reader.exchangeAPDU(1, apdu, {}, sw, response);
    EXPECT_EQ(hex(lastRequest()), "0100013617000101190001901A0001601B0001001C0001001E000200001F00020100150000");
}

struct FaultCase {
    const char* name;
    std::vector<Fault> faults;
    std::function<int(T2151::Reader&)> op;
    int result;
};

TEST_F(T2151ReaderOnSim, ResultsUnderTheTerminalsFaults)
{
    Bytes data;
    T2151::Status status{T2151::HardwareStatus::Busy, true, 0x77};
    T2151::Info info{9, 9, "old", "old", "old"};
    const std::vector<FaultCase> cases{
        {"silence", {Fault(Fault::Kind::Silence, 1)}, [&](auto& r) { return r.getInfo(info); }, T2151::NoReply},
        {"bad CRC", {Fault(Fault::Kind::BadCrc, 17)}, [&](auto& r) { return r.enableRF(); }, T2151::NoReply},
        {"reply cut short", {Fault(Fault::Kind::Cut, 5, {}, 3)}, [&](auto& r) { return r.beep(1000, 10); }, T2151::NoReply},
        {"truncated setLEDs reply", {Fault(Fault::Kind::Reply, 6, unhex("020001000A00"))},
         [&](auto& r) { return r.setLEDs(3); }, T2151::BrokenReply},
        {"truncated transceive reply is read", {Fault(Fault::Kind::Reply, 52, unhex("0200010015000290001600"))},
         [&](auto& r) { return r.transceive(0, {0x00}, data); }, 0},
        {"terminal code", {Fault(Fault::Kind::Reply, 2, unhex("020001040800010009000100"))},
         [&](auto& r) { return r.getStatus(status); }, 4},
        // No card in the field: the terminal's own failure code comes through the noise.
        {"noise before the reply", {Fault(Fault::Kind::Noise, 32, unhex("55AA"))}, [&](auto& r) { return r.checkPresence(); }, 1},
        {"ping refused", {Fault(Fault::Kind::Reply, 9, unhex("0100010902000103"))},
         [&](auto& r) { return r.ping({0xDE, 0xAD, 0xBE, 0xEF}, 50); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.terminal().clearFaults();
        for (const auto& f : c.faults)
            sim.terminal().injectFault(f);
        EXPECT_EQ(c.op(reader), c.result);
    }
    EXPECT_EQ(hex(data), "9000");
    EXPECT_EQ(status.hardwareStatus, T2151::HardwareStatus::Busy);
    EXPECT_EQ(status.statusByte, 0x77);
    EXPECT_EQ(info.model, "old");

    // 'r' 'z' ahead of the reply ends the pending operation with empty outputs.
    sim.terminal().injectFault(Fault(Fault::Kind::Noise, 1, unhex("727A")));
    EXPECT_EQ(reader.getInfo(info), 0);
    EXPECT_EQ(info.model, "");
    EXPECT_EQ(info.count, 0);

    // setTagTypes sends nothing.
    const auto before = sim.commands();
    EXPECT_EQ(reader.setTagTypes(0xFF), T2151::NotSupported);
    EXPECT_EQ(reader.checkPresence(), 1);  // no card: the terminal's own failure code
    EXPECT_EQ(sim.commands(), before + 1);
}

using Outcome = terminaltest::FirmwareOutcome;

struct FirmwareCase {
    const char* name;
    std::function<void(Sim::YarusSimulator&)> arrange;
    int resultTimeout;
    bool rebootBefore;
    int result;
    bool reboot;
    bool arrives;
};

TEST_F(T2151ReaderOnSim, FirmwareThroughLrzszInTheSimulator)
{
    port.close();  // the child opens the line itself
    const std::vector<FirmwareCase> cases{
        {"reboot asked", [](auto& s) { s.terminal().setFirmwareResult(0, 1); }, 0, false, 0, true, true},
        {"no reboot flag clears it", [](auto& s) { s.terminal().setFirmwareResult(0, -1); }, 0, true, 0, false, true},
        {"no result frame", [](auto& s) { s.terminal().injectFault(Fault(Fault::Kind::Silence, 7)); }, 1500, false,
         T2151::NoReply, false, true},
        {"broken transfer", [](auto& s) { s.breakTransfer(); }, 0, true, T2151::TransferFailed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store("yarus-store");
        test::TempDir work("yarus-fw");
        sim.setStore(store.path());
        sim.terminal().clearFaults();
        sim.terminal().clearLog();
        c.arrange(sim);
        const std::string file = work.file("firmware.bin");
        test::writeFile(file, zmtest::randomBytes(20000, 11));
        const auto commands = sim.commands();
        const Outcome o = terminaltest::runFirmwareUpdate({sim.path(), 9600, file, 10, c.resultTimeout, c.rebootBefore, {}});
        ASSERT_EQ(o.exitStatus, 0);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.reboot, c.reboot);
        // The transfer is the whole request: no command frame went before it.
        EXPECT_EQ(sim.commands(), commands);
        if (c.arrives)
            EXPECT_EQ(test::readFile(store.file("firmware.bin")), test::readFile(file));
        else
            EXPECT_LT(o.ms, 30000.0);  // no wait for a result after a failed transfer
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(o.progress.back(), (std::array<int, 3>{100, 0, 0}));
        // Percentages within bounds; a busy machine can make the receiver ask for data again
        // from an earlier position, and then the sender's count goes back with it.
        for (const auto& p : o.progress)
            EXPECT_TRUE(p[0] >= 0 && p[0] <= 100) << p[0];
        testsync::waitUntil([&] { return !sim.transferring(); });
    }
}

}  // namespace
