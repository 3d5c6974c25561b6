#pragma once
// What UDPClient and UDPServer share: one datagram socket, closed by the destructor, and
// the text of the last failure ("(number) text"), which a success leaves in place.

#include <cstdint>
#include <string>
#include <vector>

class UDPSocket {
public:
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Waits up to ms for a datagram; false at once on a closed socket. Leaves the error
    // text alone.
    bool available(int ms);
    // Takes one datagram of at most maxLength bytes (the rest of a longer one is lost)
    // with the sender's address and port. Blocks until one comes: wait with available().
    bool receive(std::vector<uint8_t>& data, std::string& address, uint16_t& port, size_t maxLength);
    int close();
    const char* error() const { return m_error.c_str(); }

protected:
    UDPSocket() = default;
    ~UDPSocket();

    void setError(int number, const char* text);
    void setSystemError(int e);
    // Closes an open socket, then makes a new one connected to host and port, or (passive)
    // bound to them; false with the error recorded and the socket closed.
    bool open(const std::string& host, uint16_t port, bool passive);
    std::string name(bool peer) const;
    uint16_t namePort(bool peer) const;

    int m_socket = -1;
    std::string m_error;
};
