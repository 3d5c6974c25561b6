// Firmware through the T2151 command layer: the file goes by ZMODEM to lrzsz's rz behind the
// Python terminal (no command frame before it), then the terminal's result frame is read.
// A transfer takes over the process's standard input and output, so the layer runs in a
// child process for each case.
#include "Log.h"
#include "SerialPort.h"
#include "support/Process.h"
#include "support/T2151Firmware.h"
#include "support/T2151Testing.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"
#include "zmodem/Harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace terminaltest;
using nlohmann::json;

namespace {

using Outcome = terminaltest::FirmwareOutcome;

struct Case {
    const char* name;
    size_t size;             // of the firmware file
    json zmodem;             // the terminal's transfer step (dir filled in)
    json after;              // steps after the transfer
    int resultTimeout;       // 0: the layer's own 30000 ms
    bool rebootBefore;
    int result;
    bool reboot;
    bool arrives;
};

TEST(T2151Firmware, TransferThenResultFrame)
{
    const std::vector<Case> cases{
        {"result asks for a reboot", 40000, json::object(), json::array({json{{"send", "0200010011000101"}}}), 0, false, 0,
         true, true},
        {"result without the reboot flag clears it", 3000, json::object(), json::array({json{{"send", "02000100"}}}), 0,
         true, 0, false, true},
        {"terminal refuses: flag untouched", 3000, json::object(), json::array({json{{"send", "0200010911000101"}}}), 0,
         true, 9, true, true},
        {"broken result frame", 3000, json::object(), json::array({json{{"send", "020001"}}}), 0, true, T2151::BrokenReply,
         true, true},
        {"no result frame", 3000, json::object(), json::array(), 500, false, T2151::NoReply, false, true},
        {"empty file", 0, json::object(), json::array({json{{"send", "02000100"}}}), 0, false, 0, false, true},
        {"transfer broken off by the terminal", 40000, json{{"abort", 8000}}, json::array(), 0, true,
         T2151::TransferFailed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store("t2151-store");
        test::TempDir work("t2151-fw");
        const std::string file = work.file("yarus.bin");
        test::writeFile(file, zmtest::randomBytes(c.size, static_cast<unsigned>(c.size + 7)));
        json step = c.zmodem;
        step["zmodem"] = store.path();
        json script = json::array({step});
        for (const auto& s : c.after)
            script.push_back(s);
        Peer peer(LinkKind::Serial, script);

        const Outcome o = terminaltest::runFirmwareUpdate({peer.path(), 115200, file, 10, c.resultTimeout, c.rebootBefore, work.file("child.err")});
        ASSERT_EQ(o.exitStatus, 0) << test::readFile(work.file("child.err"));
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.reboot, c.reboot);
        // No command frame before the transfer: the line starts with the sender's "rz\r".
        EXPECT_EQ(peer.next("ZSTART "), "727A0D");
        if (c.arrives) {
            EXPECT_EQ(peer.next("RZ "), "0");
            EXPECT_EQ(test::readFile(store.file("yarus.bin")), test::readFile(file));
        }
        std::string calls;
        for (const auto& p : o.progress)
            calls += std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + " ";
        SCOPED_TRACE("progress: " + calls + " after " + std::to_string(o.ms) + " ms");
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(o.progress.back(), (std::array<int, 3>{100, 0, 0}));
        // Percentages within bounds; a busy machine can make the receiver ask for data again
        // from an earlier position, and then the sender's count goes back with it.
        for (const auto& p : o.progress)
            EXPECT_TRUE(p[0] >= 0 && p[0] <= 100) << p[0];
        if (c.result == T2151::TransferFailed) {
            // No wait for a result after a failed transfer.
            EXPECT_LT(o.ms, 30000.0);
        }
    }
}

}  // namespace
