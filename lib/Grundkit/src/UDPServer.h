#pragma once
// A datagram socket bound to a local address and port: receives from anyone and sends to
// any host. Failures give false and leave their text in error(); nothing throws or logs.

#include "UDPSocket.h"

class UDPServer : public UDPSocket {
public:
    static const std::string ANY_ADDRESS;

    UDPServer() = default;

    bool listen(uint16_t port, const std::string& address);
    // host: an IPv4 address or a name.
    bool send(const std::vector<uint8_t>& data, const std::string& host, uint16_t port);
    bool listening() const { return m_socket >= 0; }
    std::string address() const { return name(false); }
    uint16_t port() const { return namePort(false); }
};
