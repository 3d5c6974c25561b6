/*
 * Runs one TCP connection over a blocking socket held in m_socket, where -1 means there is none.
 * connect() resolves the host, opens a socket for the first address found, applies the stored
 * options and then connects within the connect time-out. The option setters store their value for
 * the next connect() and also apply it to an open socket. Text and line functions go through the
 * raw read() and write(), which close the socket on end of stream or on errors other than a
 * time-out or a signal, so connected() turns false.
 */
#include "TCPClient.h"

#include "Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Takes the error number as a value, because a close() before the throw may overwrite errno.
std::runtime_error systemError(int e)
{
    return std::runtime_error(std::strerror(e));
}

}  // namespace

TCPClient::TCPClient() = default;

// Stores a descriptor that is already open; none of the option members are applied to it here.
TCPClient::TCPClient(int socket) : m_socket(socket) {}

void TCPClient::connect(const std::string& host, uint16_t port)
{
    if (m_socket >= 0) {
        // Already there: only the dotted form of the current peer can match, so a host
        // given by name always makes a new connection.
        if (address() == host && this->port() == port)
            return;
        close();
    }

    Socket::AddressList list(nullptr, ::freeaddrinfo);
    if (int rc = Socket::resolve(host, port, SOCK_STREAM, false, list); rc != 0)
        throw std::runtime_error(Socket::resolveError(rc));
    addrinfo* found = list.get();

    int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0)
        throw systemError(errno);
    // Closes the new descriptor on the way out. The caller passes errno by value, so the message
    // still names the original error.
    auto fail = [fd](int e) {
        ::close(fd);
        return systemError(e);
    };

    int keepAlive = m_keepAlive ? 1 : 0;
    int noDelay = m_noDelay ? 1 : 0;
    // The chain stops at the first call that fails, so errno belongs to that call. The options are
    // set before connecting and hold from the first byte.
    if (Socket::setTimeout(fd, SO_RCVTIMEO, m_readTimeout) != 0 ||
        Socket::setTimeout(fd, SO_SNDTIMEO, m_writeTimeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &m_keepAliveTime, sizeof m_keepAliveTime) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &m_keepAliveInterval, sizeof m_keepAliveInterval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &m_keepAliveProbes, sizeof m_keepAliveProbes) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
        throw fail(errno);

    // The connect overload below works on m_socket, so it has to be set first; a failure resets it
    // to -1 before the throw.
    m_socket = fd;
    int r = connect(found, m_connectTimeout);
    if (r > 0)
        return;
    int e = errno;
    m_socket = -1;
    // A time-out has no errno of its own, hence the separate message.
    if (r == 0) {
        ::close(fd);
        throw std::runtime_error("Connect timeout");
    }
    throw fail(e);
}

// Returns 1 when connected, 0 on time-out and a negative value with errno set on failure. An ms of
// 0 uses a blocking connect, a positive one limits the wait, and a negative one waits without
// limit in Socket::wait.
int TCPClient::connect(addrinfo* ai, int ms)
{
    if (ms == 0) {
        if (::connect(m_socket, ai->ai_addr, ai->ai_addrlen) == 0)
            return 1;
        if (errno != EINTR)
            return -1;
        // An interrupted connect goes on in the background; wait for its outcome.
        if (Socket::wait(m_socket, POLLOUT, -1) < 0)
            return -1;
    } else {
        int flags = ::fcntl(m_socket, F_GETFL);
        if (flags < 0)
            return flags;
        // A blocking connect cannot be given up after ms, so the socket is non-blocking for this
        // step only.
        if (::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) < 0)
            return -1;
        int r = ::connect(m_socket, ai->ai_addr, ai->ai_addrlen);
        int ready = 1;
        int e = 0;
        if (r != 0) {
            if (errno == EINPROGRESS || errno == EINTR) {
                ready = Socket::wait(m_socket, POLLOUT, ms);
                // Kept aside because the fcntl below can change errno before it is reported.
                e = errno;
            } else {
                ready = -1;
                e = errno;
            }
        }
        // The old flags return before any outcome is handled. Reads and writes rely on a blocking
        // socket, with SO_RCVTIMEO and SO_SNDTIMEO bounding them.
        if (::fcntl(m_socket, F_SETFL, flags) < 0)
            return -1;
        if (r == 0)
            return 1;
        if (ready <= 0) {
            errno = e;
            return ready;
        }
    }
    // Becoming writable only means that the attempt has ended; a refused connection wakes poll()
    // as well. SO_ERROR holds the real outcome, 0 for success.
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &soError, &len) < 0)
        return -1;
    if (soError != 0) {
        errno = soError;
        return -1;
    }
    return 1;
}

int TCPClient::close()
{
    if (m_socket < 0)
        return -1;
    int r = ::close(m_socket);
    // Forgotten even when ::close reports an error, so a second call cannot hit a descriptor
    // number the system has since given to something else.
    m_socket = -1;
    return r;
}

bool TCPClient::connected() const
{
    // Tells only whether a descriptor is held. A peer that has gone away shows up at the next read
    // or write.
    return m_socket != -1;
}

std::string TCPClient::address() const
{
    sockaddr_storage sa;
    // Without a connection the system call fails and the result is empty; port() gives 0 in the
    // same case.
    return Socket::name(m_socket, true, sa) ? Socket::host(sa) : std::string();
}

uint16_t TCPClient::port() const
{
    sockaddr_storage sa;
    return Socket::name(m_socket, true, sa) ? Socket::port(sa) : 0;
}

// Takes effect at the next connect().
void TCPClient::setConnectTimeout(int ms)
{
    m_connectTimeout = ms;
}

void TCPClient::setReadTimeout(int ms)
{
    // An unchanged value costs no system call; 0 means no time-out.
    if (ms == m_readTimeout)
        return;
    m_readTimeout = ms;
    if (m_socket >= 0)
        Socket::setTimeout(m_socket, SO_RCVTIMEO, ms);
}

void TCPClient::setWriteTimeout(int ms)
{
    if (ms == m_writeTimeout)
        return;
    m_writeTimeout = ms;
    if (m_socket >= 0)
        Socket::setTimeout(m_socket, SO_SNDTIMEO, ms);
}

void TCPClient::setKeepAlive(bool on)
{
    if (on == m_keepAlive)
        return;
    m_keepAlive = on;
    if (m_socket >= 0) {
        int v = on ? 1 : 0;
        ::setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
    }
}

void TCPClient::setKeepAliveTime(int seconds)
{
    if (seconds == m_keepAliveTime)
        return;
    m_keepAliveTime = seconds;
    if (m_socket >= 0)
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
}

void TCPClient::setKeepAliveInterval(int seconds)
{
    if (seconds == m_keepAliveInterval)
        return;
    m_keepAliveInterval = seconds;
    if (m_socket >= 0)
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// The three keep-alive values work together: with a time of 60 s, an interval of 10 s and 5
// probes, a silent peer is given up after about 60 + 5 * 10 = 110 s.
void TCPClient::setKeepAliveProbes(int count)
{
    if (count == m_keepAliveProbes)
        return;
    m_keepAliveProbes = count;
    if (m_socket >= 0)
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// On sends small writes at once instead of collecting them while earlier data is unacknowledged.
void TCPClient::setNoDelay(bool on)
{
    if (on == m_noDelay)
        return;
    m_noDelay = on;
    if (m_socket >= 0) {
        int v = on ? 1 : 0;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    }
}

// An ms of 0 only looks, a negative one waits without limit. End of stream also counts as
// available: the read that follows then returns -1 and closes the socket.
bool TCPClient::available(int ms)
{
    if (m_socket < 0)
        return false;
    int r = Socket::wait(m_socket, POLLIN, ms);
    if (r < 0) {
        // Saved first, since close() may change errno.
        int e = errno;
        close();
        throw systemError(e);
    }
    return r > 0;
}

int TCPClient::read()
{
    // A read time-out (0 bytes) keeps the connection; either way there is no byte.
    uint8_t b;
    // The byte is unsigned, so 0xFF returns 255 and stays distinct from -1.
    return read(&b, 1) == 1 ? b : -1;
}

// Keeps receiving until count bytes are there. A time-out returns what has arrived, 4 of 10 for
// instance, and keeps the connection; end of stream or another error closes it and returns -1,
// even after some bytes were received.
int TCPClient::read(uint8_t* buffer, size_t count)
{
    if (count == 0)
        return 0;
    if (m_socket < 0)
        return -1;
    size_t got = 0;
    while (got < count) {
        ssize_t r = ::recv(m_socket, buffer + got, count - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return static_cast<int>(got);
        close();
        return -1;
    }
    return static_cast<int>(got);
}

int TCPClient::read(std::vector<uint8_t>& buffer, size_t count)
{
    // Received straight behind what the buffer holds; the room not filled is given back.
    const size_t held = buffer.size();
    buffer.resize(held + count);
    // data() is taken after the resize, which may have moved the storage.
    int r = read(buffer.data() + held, count);
    buffer.resize(held + (r > 0 ? static_cast<size_t>(r) : 0));
    return r;
}

int TCPClient::write(uint8_t byte)
{
    return write(&byte, 1);
}

int TCPClient::write(const uint8_t* data, size_t count)
{
    // Tested before the count, so an empty write on a closed socket gives -1, whereas an empty
    // read gives 0.
    if (m_socket < 0)
        return -1;
    if (count == 0)
        return 0;
    size_t sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL: a vanished peer is an error here, not a SIGPIPE for the process.
        ssize_t r = ::send(m_socket, data + sent, count - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // The send time-out ran out: the caller gets the number of bytes accepted so far and has
        // to send the rest itself.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return static_cast<int>(sent);
        close();
        return -1;
    }
    return static_cast<int>(sent);
}

int TCPClient::write(const std::vector<uint8_t>& data)
{
    return write(data.data(), data.size());
}

int TCPClient::print(const std::string& text)
{
    return write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int TCPClient::println(const std::string& text)
{
    return print(text + "\r\n");
}

int TCPClient::printf(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length the text would need, so 300 is capped to the 255 characters in
    // the buffer. A formatting error sends nothing.
    size_t len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1);
    return write(reinterpret_cast<const uint8_t*>(buffer), len);
}

// Appends to line without clearing it, so after a time-out a further call with the same string
// goes on where it stopped. Every CR is dropped, and nothing behind the LF is consumed, which
// leaves it for the next read().
bool TCPClient::getline(std::string& line)
{
    while (true) {
        int c = read();
        if (c < 0)
            return false;
        if (c == '\n')
            return true;
        if (c != '\r')
            line.push_back(static_cast<char>(c));
    }
}

int* TCPClient::getNative()
{
    // Points at the member itself: a value written through it replaces the descriptor this object
    // uses and closes.
    return &m_socket;
}

void TCPClient::init() {}

void TCPClient::cleanup() {}
