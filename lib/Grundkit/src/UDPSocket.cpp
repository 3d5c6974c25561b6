/*
 * Looks after one socket descriptor: open() resolves the host and binds or connects a new socket,
 * available() and receive() read from it, and close() gives it up. A negative m_socket means
 * closed, and failure texts reach m_error through setError().
 */
#include "UDPSocket.h"

#include "Socket.h"
#include "String.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

UDPSocket::~UDPSocket()
{
    close();
}

bool UDPSocket::available(int ms)
{
    if (m_socket < 0)
        return false;
    return Socket::wait(m_socket, POLLIN, ms) > 0;
}

bool UDPSocket::receive(std::vector<uint8_t>& data, std::string& address, uint16_t& port, size_t maxLength)
{
    data.assign(maxLength, 0);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t r;
    do
        r = ::recvfrom(m_socket, data.data(), maxLength, 0, reinterpret_cast<sockaddr*>(&from), &len);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        setSystemError(errno);
        return false;
    }
    // Cuts the buffer to the datagram's size: with maxLength 1500 and 200 bytes received, data
    // holds 200. An empty datagram leaves data empty and still counts as success.
    data.resize(static_cast<size_t>(r));
    address = Socket::host(from);
    port = Socket::port(from);
    return true;
}

int UDPSocket::close()
{
    if (m_socket < 0)
        return -1;
    int r = ::close(m_socket);
    // Without the reset, a second close(), such as the destructor's, could close a descriptor
    // number that has since been reused.
    m_socket = -1;
    return r;
}

void UDPSocket::setError(int number, const char* text)
{
    m_error = String::format("(%d) %s", number, text);
}

void UDPSocket::setSystemError(int e)
{
    setError(e, std::strerror(e));
}

bool UDPSocket::open(const std::string& host, uint16_t port, bool passive)
{
    close();
    Socket::AddressList list(nullptr, ::freeaddrinfo);
    if (int rc = Socket::resolve(host, port, SOCK_DGRAM, passive, list); rc != 0) {
        // EAI_SYSTEM leaves the cause in errno; the other resolver codes have texts of their own.
        if (rc == EAI_SYSTEM)
            setSystemError(errno);
        else
            setError(rc, ::gai_strerror(rc));
        return false;
    }
    const addrinfo* found = list.get();
    int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) {
        setSystemError(errno);
        return false;
    }
    int one = 1;
    bool ok = passive ? ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0
                      : ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    if (!ok) {
        // Recorded before ::close(), which may change errno.
        setSystemError(errno);
        ::close(fd);
        return false;
    }
    m_socket = fd;
    return true;
}

std::string UDPSocket::name(bool peer) const
{
    sockaddr_storage sa;
    return Socket::name(m_socket, peer, sa) ? Socket::host(sa) : std::string();
}

uint16_t UDPSocket::namePort(bool peer) const
{
    sockaddr_storage sa;
    return Socket::name(m_socket, peer, sa) ? Socket::port(sa) : 0;
}
