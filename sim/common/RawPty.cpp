/*
 * Creates a raw pseudo-terminal pair with an optional link to its device side, and writes to the
 * non-blocking master. Both descriptors return to -1 in close(), which also cleans up after a
 * failed open().
 */
#include "sim/common/RawPty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Sim {

bool RawPty::open(const std::string& link, std::string& error)
{
    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        // The empty name keeps close() from unlinking a path this call has not made. The error
        // text is built before it, as closing may change errno.
        close(std::string());
        return false;
    };
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return fail("posix_openpt");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return fail("grantpt");
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0)
        return fail("ptsname");
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return fail("open pty");
    termios t {};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // symlink() refuses an existing name, so whatever link an earlier run left goes first.
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) != 0)
            return fail("symlink");
    }
    devicePath = name;
    return true;
}

void RawPty::close(const std::string& link)
{
    // Once both sides are closed, a further call leaves the path alone.
    if (!link.empty() && (master >= 0 || slave >= 0))
        ::unlink(link.c_str());
    if (master >= 0)
        ::close(master);
    if (slave >= 0)
        ::close(slave);
    master = slave = -1;
}

void RawPty::writeAll(int master, const uint8_t* data, size_t size, const std::atomic<bool>* stop)
{
    size_t done = 0;
    while (done < size && master >= 0) {
        const ssize_t w = ::write(master, data + done, size - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            // The line is full until the host reads. Room is awaited for up to 100 ms, then stop
            // is looked at; without a stop flag the waiting goes on.
            pollfd p{master, POLLOUT, 0};
            ::poll(&p, 1, 100);
            if (stop && *stop)
                return;
        } else if (w < 0 && errno != EINTR) {
            return;
        }
    }
}

} // namespace Sim
