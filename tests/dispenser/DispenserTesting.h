#pragma once
// Shared by the dispenser's tests: the device's documented frames, short times for the
// driver, and counts of the process's threads and descriptors.

#include "dispenser/ELS10091Driver.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace DispenserTesting {

using Bytes = std::vector<uint8_t>;

// The device documentation's own examples: the status command '?' to the default address
// and to address 0x41, and the two poll forms. Both the link's tests and the simulator's
// self-test hold their bytes against these, so the two cannot agree on a wrong LRC.
inline const Bytes StatusFrame { 0x12, 0x02, 0x42, 0x3F, 0x03, 0x36, 0x3E, 0x04 };
inline const Bytes StatusFrameAt41 { 0x12, 0x02, 0x41, 0x3F, 0x03, 0x36, 0x3D, 0x04 };
inline const Bytes Poll { 0x12, 0x05 };
inline const Bytes PollAt41 { 0x12, 0x05, 0x41 };
// The documented reply 02 42 3F "000" "101" 03 c1 c2 04 without its check characters, which
// the host never checks.
inline const Bytes StatusReplyHead { 0x02, 0x42, 0x3F, '0', '0', '0', '1', '0', '1', 0x03 };

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using ELSDriver = vorn::Quillomat::Dispensers::EltraSistemi::ELS10091::Driver;

// Times for tests that are not about the times themselves.
inline ELSDriver::Timing fastTiming()
{
    using std::chrono::milliseconds;
    ELSDriver::Timing t;
    t.ackTimeout = milliseconds(1000);
    t.replyTimeout = milliseconds(1500);
    // The link tries ten byte waits for an ACK: a silent line ends them well after the ACK
    // deadline, so that the caller, however late it wakes, has given up first.
    t.byteTimeout = milliseconds(250);
    t.drainQuiet = milliseconds(20);
    t.pollSleep = milliseconds(20);
    t.settleQuiet = milliseconds(20);
    return t;
}

inline size_t countEntries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

// One line to a simulator's control socket, its answer line back ("" when nobody listens).
inline std::string ask(const std::string& socketPath, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    const std::string out = line + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd, out.data(), out.size());
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        answer.push_back(c);
    ::close(fd);
    return answer;
}

// Threads of this process.
inline size_t threadCount() { return countEntries("/proc/self/task"); }
// Open descriptors of this process (the listing's own descriptor included).
inline size_t fdCount() { return countEntries("/proc/self/fd"); }

} // namespace DispenserTesting
