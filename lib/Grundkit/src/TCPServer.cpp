/*
 * Resolves an address, binds and listens on the first result, then hands out accepted connections
 * as TCPClient values. listen() has to succeed before accept() can deliver anything. The
 * descriptor is the only state that tells open from closed: -1 means closed, and both close() and
 * a failed wait or accept bring it back to that.
 */
#include "TCPServer.h"

#include "Socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

const std::string TCPServer::ANY_ADDRESS = "0.0.0.0";

TCPServer::TCPServer() = default;

void TCPServer::listen(uint16_t port, const std::string& address)
{
    // Listening again drops the old socket first, so if a later step throws, the server is left
    // closed.
    if (m_socket >= 0)
        close();

    Socket::AddressList list(nullptr, ::freeaddrinfo);
    if (int rc = Socket::resolve(address, port, SOCK_STREAM, true, list); rc != 0)
        throw std::runtime_error(Socket::resolveError(rc));
    addrinfo* found = list.get();

    int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0)
        throw std::runtime_error(std::strerror(errno));
    int one = 1;
    // One connection waits at most: the service takes one client at a time.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
        // Saved because ::close may overwrite errno before the message is built.
        int e = errno;
        ::close(fd);
        throw std::runtime_error(std::strerror(e));
    }
    m_socket = fd;
}

TCPClient TCPServer::accept()
{
    // A negative time-out skips the wait and blocks in ::accept itself.
    if (m_timeout >= 0) {
        int r = Socket::wait(m_socket, POLLIN, m_timeout);
        if (r < 0) {
            int e = errno;
            close();
            throw std::runtime_error(std::strerror(e));
        }
        if (r == 0)
            return TCPClient();
    }
    while (true) {
        int fd = ::accept(m_socket, nullptr, nullptr);
        if (fd >= 0)
            return TCPClient(fd);
        // A signal interrupted the call, not the socket, so try again.
        if (errno == EINTR)
            continue;
        int e = errno;
        close();
        throw std::runtime_error(std::strerror(e));
    }
}

void TCPServer::setTimeout(int ms)
{
    m_timeout = ms;
}

int TCPServer::close()
{
    if (m_socket < 0)
        return -1;
    int r = ::close(m_socket);
    // Reset even if ::close failed, so a reused descriptor number is not closed by a second call.
    m_socket = -1;
    return r;
}

bool TCPServer::listening() const
{
    return m_socket >= 0;
}

std::string TCPServer::address() const
{
    sockaddr_storage sa;
    return Socket::name(m_socket, false, sa) ? Socket::host(sa) : std::string();
}

uint16_t TCPServer::port() const
{
    sockaddr_storage sa;
    return Socket::name(m_socket, false, sa) ? Socket::port(sa) : 0;
}
