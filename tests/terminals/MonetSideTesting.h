#pragma once
// The host side of the Monet side channel (client, transport, reader) connected to a
// scripted terminal: a TCP peer on 127.0.0.1 that reads request frames and writes the bytes
// a test gives it, exactly, from its own thread.

#include "MonetTesting.h"

#include "terminals/Monet/SideChannelReader.h"
#include "terminals/Monet/SideChannelTransport.h"

#include "Log.h"
#include "String.h"
#include "TCPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Bytes one after the other.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

namespace test {

using Bytes = std::vector<uint8_t>;

// Hex text with optional blanks to bytes.
inline Bytes hex(std::string text)
{
    std::string packed;
    for (char c : text)
        if (c != ' ')
            packed += c;
    return String::fromHex(packed);
}

// A body with its two length bytes in front.
inline Bytes frame(const Bytes& body)
{
    Bytes out = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size() & 0xFF)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
inline Bytes frame(const std::string& body) { return frame(hex(body)); }

// The terminal's end of the connection.
class ScriptedTerminal {
public:
    ScriptedTerminal()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 1) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        m_port = ntohs(a.sin_port);
    }
    ~ScriptedTerminal()
    {
        join();
        if (m_fd >= 0)
            ::close(m_fd);
        ::close(m_listen);
    }

    uint16_t port() const { return m_port; }
    void accept()
    {
        m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("accept failed");
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void closeConnection()
    {
        join();
        ::close(m_fd);
        m_fd = -1;
    }

    void send(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // One whole request frame (length bytes included); empty when none came in time.
    Bytes readFrame(int timeoutMs = 5000)
    {
        Bytes head = readExactly(2, timeoutMs);
        if (head.size() < 2)
            return {};
        const size_t length = static_cast<size_t>(head[0]) << 8 | head[1];
        Bytes body = readExactly(length, timeoutMs);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }

    // Runs the script on the terminal's thread.
    void run(std::function<void(ScriptedTerminal&)> script)
    {
        join();
        m_thread = std::thread([this, script = std::move(script)] { script(*this); });
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Serves requests: reads one per entry and writes that entry's bytes (none: silence).
    // Every request read is kept.
    void serve(std::vector<Bytes> answers)
    {
        run([this, answers = std::move(answers)](ScriptedTerminal& t) {
            for (const auto& answer : answers) {
                Bytes request = t.readFrame();
                if (request.empty())
                    return;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(request);
                }
                t.send(answer);
            }
        });
    }
    std::vector<Bytes> requests()
    {
        join();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void clearRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
    Bytes readExactly(size_t n, int timeoutMs)
    {
        Bytes out(n);
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            timeval tv{0, 50000};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
            if (r == 0)
                break;
            if (r > 0)
                got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    int m_listen = -1;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Bytes> m_requests;
};

// Client, transport and reader connected to a scripted terminal, with short waits.
struct SideLink
{
    ScriptedTerminal terminal;
    TCPClient client;
    MonetReader::SideChannelTransport transport{client};
    MonetReader::SideChannelReader reader{transport};

    explicit SideLink(bool shortWaits = true)
    {
        client.setWriteTimeout(10000);
        client.connect("127.0.0.1", terminal.port());
        terminal.accept();
        if (shortWaits) {
            auto& t = reader.timing();
            t.replyMs = 300;
            t.echoReadMs = 300;
            t.presenceMs = 300;
            t.secondMs = 100;
        }
    }
    ~SideLink()
    {
        terminal.join();
        client.close();
    }
};

inline std::string toHex(const Bytes& b) { return String::toHex(b); }

// A TCP port free on the address (bound once and released).
inline uint16_t freeTcpPort(const char* address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free TCP port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// The terminal simulator on 127.0.0.2 at free ports, with the host's side channel connected
// to it; short waits.
struct SimSideLink
{
    Sim::MonetSimulator::Config config;
    std::unique_ptr<Sim::MonetSimulator> sim;
    TCPClient client;
    MonetReader::SideChannelTransport transport{client};
    MonetReader::SideChannelReader reader{transport};

    SimSideLink()
    {
        config.bPort = freeUdpPort();
        config.nPort = freeUdpPort();
        sim = std::make_unique<Sim::MonetSimulator>(config);
        if (!sim->start())
            throw std::runtime_error("simulator: " + sim->error());
        client.setWriteTimeout(10000);
        client.connect(config.address, sim->sidePort());
        if (!sim->waitConnected(5000))
            throw std::runtime_error("the simulator took no connection");
        auto& t = reader.timing();
        t.replyMs = 1000;
        t.echoReadMs = 1000;
        t.presenceMs = 1000;
        t.secondMs = 100;
    }
    ~SimSideLink()
    {
        client.close();
        sim->stop();
    }
};

} // namespace test
