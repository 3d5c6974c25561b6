/*
 * Starts a scripted peer process, learns from its output where it can be reached, and connects a
 * serial or TCP transport to it. A test builds a Peer first, then hands it to connect() with the
 * same LinkKind and drives the returned Link with raw payload bytes. What the peer saw comes back
 * by a second path, as text lines read through request(), next() and done(). The Link keeps no
 * hold on the Peer, so the test has to keep the Peer alive while it exchanges messages.
 */
#pragma once
// The independent Python terminal (t2151_peer.py) on a pty or a TCP connection, and the
// two transports behind one face, so that a table of cases runs over both links.

#include "SerialPort.h"
#include "TCPClient.h"
#include "support/Process.h"
#include "terminals/T2151/Transport.h"
#include "terminals/cvend/Transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace terminaltest {

using Bytes = std::vector<uint8_t>;

enum class LinkKind { Serial, Tcp };

inline const char* linkName(LinkKind k) { return k == LinkKind::Serial ? "serial" : "tcp"; }

inline std::string hex(const Bytes& b)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Reads two digits at a time and drops an odd last one: "ABC" gives the single byte 0xAB.
// std::stoi throws on a pair such as "ZZ".
inline Bytes unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// The peer process with its script; address() is the pty path or "127.0.0.1:port".
class Peer {
public:
    Peer(LinkKind kind, const nlohmann::json& script)
        : m_proc({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/terminals/t2151_peer.py",
                  kind == LinkKind::Serial ? "pty" : "tcp", script.dump()},
                 test::Process::Options{true, true, "", {}})
    {
        const int i = m_proc.waitLine([](const std::string& l) { return l.rfind("PTY ", 0) == 0 || l.rfind("PORT ", 0) == 0; },
                                      30000);
        // m_proc is already built here, so its destructor still runs when the constructor throws.
        if (i < 0)
            throw std::runtime_error("the terminal peer did not start");
        const std::string l = m_proc.lines()[static_cast<size_t>(i)];
        // "PTY /dev/pts/3" leaves "/dev/pts/3" in m_path, "PORT 5000" leaves 5000 in m_port; the
        // other field keeps its default.
        if (l.rfind("PTY ", 0) == 0)
            m_path = l.substr(4);
        else
            m_port = std::stoi(l.substr(5));
    }

    const std::string& path() const { return m_path; }
    int port() const { return m_port; }

    // The next line with the prefix, prefix cut off; "" after the time-out.
    std::string next(const std::string& prefix, int timeoutMs = 30000)
    {
        const int i = m_proc.waitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeoutMs, m_from);
        if (i < 0)
            return "";
        // Lines skipped on the way to the match are consumed too, so prefixes must be asked for in
        // output order. A time-out leaves m_from where it was.
        m_from = static_cast<size_t>(i) + 1;
        return m_proc.lines()[static_cast<size_t>(i)].substr(prefix.size());
    }
    // The frame of the next request, with "CRC OK" checked.
    std::string request()
    {
        const std::string l = next("REQ ");
        // "REQ 0210 CRC OK" arrives as "0210 CRC OK" and yields "0210". A time-out arrives as "",
        // has no space and so gives the error text.
        const auto space = l.find(' ');
        if (space == std::string::npos || l.substr(space + 1) != "CRC OK")
            return "bad request line: " + l;
        return l.substr(0, space);
    }
    // Leaves m_from alone, so waiting here takes no lines away from next().
    bool done(int timeoutMs = 30000) { return m_proc.waitLine([](const std::string& l) { return l == "DONE"; }, timeoutMs) >= 0; }
    std::vector<std::string> lines() const { return m_proc.lines(); }

private:
    test::Process m_proc;
    std::string m_path;
    int m_port = 0;
    size_t m_from = 0;
};

// What came back from receive, kept apart from the message class.
struct Received
{
    bool valid = false;
    Bytes payload;
    std::vector<int> tags;
};

class Link {
public:
    virtual ~Link() = default;
    virtual bool transmit(const Bytes& payload) = 0;
    virtual std::optional<Received> receive(int timeout) = 0;
    virtual std::optional<Received> transceive(const Bytes& payload, int timeout) = 0;
    virtual const char* prefix() const = 0;

    template <typename Ptr>
    static std::optional<Received> take(const Ptr& m)
    {
        // An empty optional means no message came back; a message that fails its own check still
        // returns, with valid false.
        if (!m)
            return std::nullopt;
        return Received{m->valid(), m->serialize(), m->tags()};
    }
};

class SerialLink : public Link {
public:
    explicit SerialLink(const std::string& path) : transport(port)
    {
        if (!port.open(path, 115200, 1000, 8, 1, 0))
            throw std::runtime_error("cannot open " + path);
    }
    bool transmit(const Bytes& p) override { return transport.transmit(T2151::Message::make(p)); }
    std::optional<Received> receive(int t) override { return take(transport.receive(t)); }
    std::optional<Received> transceive(const Bytes& p, int t) override
    {
        return take(transport.transceive(T2151::Message::make(p), t));
    }
    const char* prefix() const override { return "[T2151] "; }

    // Declared before transport, which is constructed on it and must be destroyed first.
    SerialPort port;
    T2151::Transport transport;
};

class TcpLink : public Link {
public:
    explicit TcpLink(int tcpPort) : transport(client) { client.connect("127.0.0.1", static_cast<uint16_t>(tcpPort)); }
    // The body runs before the members are destroyed, so transport still exists when the client
    // closes.
    ~TcpLink() override { client.close(); }
    bool transmit(const Bytes& p) override { return transport.transmit(cvend::Message::make(p)); }
    std::optional<Received> receive(int t) override { return take(transport.receive(t)); }
    std::optional<Received> transceive(const Bytes& p, int t) override
    {
        return take(transport.transceive(cvend::Message::make(p), t));
    }
    const char* prefix() const override { return "[cvend] "; }

    TCPClient client;
    cvend::Transport transport;
};

inline std::unique_ptr<Link> connect(LinkKind kind, Peer& peer)
{
    // kind must be the one the peer was built with: a TCP peer has an empty path, a pty peer has
    // port 0.
    if (kind == LinkKind::Serial)
        return std::make_unique<SerialLink>(peer.path());
    return std::make_unique<TcpLink>(peer.port());
}

}  // namespace terminaltest
