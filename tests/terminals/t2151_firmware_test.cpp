// Firmware through the T2151 command layer: the file goes by ZMODEM to lrzsz's rz behind the
// Python terminal (no command frame before it), then the terminal's result frame is read.
// A transfer takes over the process's standard input and output, so the layer runs in a
// child process for each case.
#include "Log.h"
#include "SerialPort.h"
#include "support/Process.h"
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

struct Outcome
{
    int exitStatus = -1;
    int result = -1;
    bool reboot = false;
    std::vector<std::array<int, 3>> progress;
    double ms = 0;
};

Outcome runUpdate(const std::string& device, const std::string& file, int transferTimeout, int resultTimeout,
                  bool rebootBefore, const std::string& errPath)
{
    int p[2];
    if (::pipe(p) != 0)
        return {};
    std::fflush(stdout);
    std::fflush(stderr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        // Its log goes to the error file, shown when a case fails.
        Log::open("t2151-firmware", true, false);
        Log::setLevel(Log::Debug);
        SerialPort port;
        if (!port.open(device, 115200, 1000, 8, 1, 0))
            ::_exit(3);
        T2151::Transport transport(port);
        T2151::Reader reader(transport);
        if (resultTimeout > 0)
            reader.setFirmwareResultTimeout(resultTimeout);
        bool reboot = rebootBefore;
        std::string calls;
        const int result = reader.updateFirmware(file, transferTimeout, reboot, [&](int percent, int minutes, int seconds) {
            calls += std::to_string(percent) + " " + std::to_string(minutes) + " " + std::to_string(seconds) + "\n";
        });
        const std::string out = std::to_string(result) + " " + (reboot ? "1" : "0") + "\n" + calls;
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t w = ::write(p[1], out.data() + done, out.size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        ::_exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    Outcome o;
    o.exitStatus = zmtest::waitExit(pid, 120000);
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::istringstream in(text);
    int reboot = 0;
    in >> o.result >> reboot;
    o.reboot = reboot != 0;
    std::array<int, 3> call;
    while (in >> call[0] >> call[1] >> call[2])
        o.progress.push_back(call);
    return o;
}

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

        const Outcome o = runUpdate(peer.path(), file, 10, c.resultTimeout, c.rebootBefore, work.file("child.err"));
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
