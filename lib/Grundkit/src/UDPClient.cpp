#include "UDPClient.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

bool UDPClient::connect(const std::string& host, uint16_t port)
{
    if (m_socket >= 0) {
        if (address() == host && this->port() == port)
            return true;
        close();
    }
    addrinfo* found = nullptr;
    if (!resolve(host, port, false, &found))
        return false;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

    int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) {
        setSystemError(errno);
        return false;
    }
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        setSystemError(errno);
        ::close(fd);
        return false;
    }
    m_socket = fd;
    return true;
}

bool UDPClient::send(const std::vector<uint8_t>& data)
{
    ssize_t r;
    do
        r = ::send(m_socket, data.data(), data.size(), 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        setSystemError(errno);
        return false;
    }
    return true;
}
