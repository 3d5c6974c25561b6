#pragma once
// updateFirmware of the T2151 command layer in a child process: a ZMODEM transfer takes over
// the process's standard input and output, so it never runs in the test process itself. The
// child hands back its result, the reboot flag and every progress call through a pipe.

#include "Log.h"
#include "SerialPort.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"
#include "zmodem/Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace terminaltest {

struct FirmwareOutcome
{
    int exitStatus = -1;
    int result = -1;
    bool reboot = false;
    std::vector<std::array<int, 3>> progress;
    double ms = 0;
};

struct FirmwareRun
{
    std::string device;
    int baud = 9600;
    std::string file;
    int transferTimeout = 10;
    int resultTimeout = 0; // 0: the layer's own wait
    bool rebootBefore = false;
    std::string errPath;   // when set, the child's standard error and debug log go there
};

inline FirmwareOutcome runFirmwareUpdate(const FirmwareRun& run)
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
        if (!run.errPath.empty()) {
            const int err = ::open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0)
                ::dup2(err, 2);
            Log::open("t2151-firmware", true, false);
            Log::setLevel(Log::Debug);
        }
        SerialPort port;
        if (!port.open(run.device, run.baud, 1000, 8, 1, 0))
            ::_exit(3);
        T2151::Transport transport(port);
        T2151::Reader reader(transport);
        if (run.resultTimeout > 0)
            reader.setFirmwareResultTimeout(run.resultTimeout);
        bool reboot = run.rebootBefore;
        std::string calls;
        const int result =
            reader.updateFirmware(run.file, run.transferTimeout, reboot, [&](int percent, int minutes, int seconds) {
                calls += std::to_string(percent) + " " + std::to_string(minutes) + " " + std::to_string(seconds) + "\n";
            });
        const std::string out = std::to_string(result) + " " + (reboot ? "1" : "0") + "\n" + calls;
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t w = ::write(p[1], out.data() + done, out.size() - done);
            if (w <= 0)
                ::_exit(4);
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
    FirmwareOutcome o;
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

} // namespace terminaltest
