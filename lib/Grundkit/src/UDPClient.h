#pragma once
// A datagram socket connected to one peer. Failures give false and leave their text in
// error(); nothing throws or logs.

#include "UDPSocket.h"

class UDPClient : public UDPSocket {
public:
    UDPClient() = default;

    bool connect(const std::string& host, uint16_t port);
    bool send(const std::vector<uint8_t>& data);
    bool connected() const { return m_socket >= 0; }
    std::string address() const { return name(true); }
    uint16_t port() const { return namePort(true); }
};
