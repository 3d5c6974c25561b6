#pragma once
// A listening TCP socket that hands out accepted connections as TCPClient values.
// Failures throw std::runtime_error. The destructor leaves the socket open: call close().

#include "TCPClient.h"

#include <cstdint>
#include <string>

class TCPServer {
public:
    static const std::string ANY_ADDRESS;

    TCPServer();

    void listen(uint16_t port, const std::string& address);
    // The next connection, or a closed client when the accept time-out passed. A failed
    // wait or accept closes the listening socket before it throws.
    TCPClient accept();
    // Accept time-out in ms: negative waits without limit, 0 only looks.
    void setTimeout(int ms);
    int close();
    bool listening() const;
    std::string address() const;
    uint16_t port() const;

private:
    int m_socket = -1;
    int m_timeout = -1;
};
