/*
 * Binds a datagram socket to a local port through the base class's open(), then sends each
 * datagram to a destination looked up anew per call, so listen() must succeed before send().
 */
#include "UDPServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const std::string UDPServer::ANY_ADDRESS = "0.0.0.0";

bool UDPServer::listen(uint16_t port, const std::string& address)
{
    return open(address, port, true);
}

bool UDPServer::send(const std::vector<uint8_t>& data, const std::string& host, uint16_t port)
{
    // The reentrant lookup: several threads send at once.
    hostent entry{};
    hostent* result = nullptr;
    int herr = 0;
    std::vector<char> scratch(1024);
    int rc;
    // ERANGE means the host entry did not fit in scratch, so the buffer doubles, 1024 to 2048 and
    // on, until it does.
    while ((rc = ::gethostbyname_r(host.c_str(), &entry, scratch.data(), scratch.size(), &result, &herr)) == ERANGE)
        scratch.resize(scratch.size() * 2);
    // The lookup can return 0 and still find nothing, which leaves result null; hence both are
    // tested.
    if (rc != 0 || !result || entry.h_addrtype != AF_INET || !entry.h_addr_list[0]) {
        if (herr == 0)
            herr = HOST_NOT_FOUND;
        setError(herr, ::hstrerror(herr));
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, entry.h_addr_list[0], sizeof to.sin_addr);

    ssize_t r;
    do
        r = ::sendto(m_socket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        setSystemError(errno);
        return false;
    }
    return true;
}
