#pragma once
// A blocking TCP connection with read, write and connect time-outs and keep-alive.
// Failures to connect throw std::runtime_error; reads and writes report by their count:
// a partial count (connection kept) means the time-out passed, -1 that the connection is
// gone. A plain value: copies share the descriptor, and nothing closes it but close().

#include <cstdint>
#include <string>
#include <vector>

struct addrinfo;

class TCPClient {
public:
    TCPClient();
    // Wraps a connected descriptor (as accept gives it); no option is applied to it.
    explicit TCPClient(int socket);

    void connect(const std::string& host, uint16_t port);
    int close();
    // The descriptor is open; says nothing about the peer.
    bool connected() const;
    std::string address() const;
    uint16_t port() const;

    // Time-outs in ms, 0 for none. A connect time-out of 0 is a plain blocking connect.
    void setConnectTimeout(int ms);
    void setReadTimeout(int ms);
    void setWriteTimeout(int ms);
    void setKeepAlive(bool on);
    void setKeepAliveTime(int seconds);
    void setKeepAliveInterval(int seconds);
    void setKeepAliveProbes(int count);
    // Small writes go out at once instead of waiting for the peer's ACK of earlier data.
    void setNoDelay(bool on);

    // Waits up to ms (not negative) for incoming data.
    bool available(int ms);

    int read();
    int read(uint8_t* buffer, size_t count);
    int read(std::vector<uint8_t>& buffer, size_t count);
    int write(uint8_t byte);
    int write(const uint8_t* data, size_t count);
    int write(const std::vector<uint8_t>& data);
    int print(const std::string& text);
    int println(const std::string& text);
    // At most 255 formatted characters are sent; longer output is cut.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends bytes up to a line feed, dropping every carriage return.
    bool getline(std::string& line);

    int* getNative();

    static void init();
    static void cleanup();

private:
    int connect(addrinfo* ai, int ms);

    int m_socket = -1;
    int m_connectTimeout = 0;
    int m_readTimeout = 0;
    int m_writeTimeout = 0;
    bool m_keepAlive = false;
    int m_keepAliveTime = 7200;
    int m_keepAliveInterval = 75;
    int m_keepAliveProbes = 9;
    bool m_noDelay = false;
};
