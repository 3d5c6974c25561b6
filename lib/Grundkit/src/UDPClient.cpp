/*
 * Keeps one datagram socket tied to a peer: connect() reuses or opens it, and send() writes one
 * datagram through it, so connect() must succeed first.
 */
#include "UDPClient.h"

#include <sys/socket.h>

#include <cerrno>

bool UDPClient::connect(const std::string& host, uint16_t port)
{
    if (m_socket >= 0 && address() == host && this->port() == port)
        return true;
    return open(host, port, false);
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
