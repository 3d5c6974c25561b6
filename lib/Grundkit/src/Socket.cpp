/*
 * Wraps the system calls for name resolution, waiting, socket addresses and time-outs, and keeps
 * no state between calls. A caller resolves a host into an address list it owns, opens a socket
 * itself, then waits on the descriptor or asks for its local or peer address, which host() and
 * port() turn into readable values. Failures of the system calls come back as return values.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Socket {

int resolve(const std::string& host, uint16_t port, int type, bool passive, AddressList& found)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    // A failed lookup leaves found null; a unique_ptr does not run its deleter on null.
    found = AddressList(rc == 0 ? list : nullptr, ::freeaddrinfo);
    return rc;
}

const char* resolveError(int code)
{
    // For EAI_SYSTEM the cause is in errno, so call this before another system call changes it.
    return code == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(code);
}

int wait(int fd, short events, int ms)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    int left = ms;
    while (true) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left);
        if (r >= 0 || errno != EINTR)
            return r;
        // Interrupted 300 ms into a 1000 ms wait, poll() runs again with 700. A negative ms leaves
        // left negative, so the wait stays unlimited.
        if (ms >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
    }
}

std::string host(const sockaddr_storage& sa)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            return text;
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
            return text;
    }
    return {};
}

uint16_t port(const sockaddr_storage& sa)
{
    if (sa.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
    return 0;
}

bool name(int fd, bool peer, sockaddr_storage& sa)
{
    sa = {};
    socklen_t len = sizeof sa;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return r == 0;
}

int setTimeout(int fd, int option, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // 2500 ms gives 2 s and 500 * 1000 = 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace Socket
