#pragma once
// The TCP service's tests: a client with its own frame builder and checksum, and a stand-in
// for the stored-value card's format reader over a card memory that records every write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VariantMap.h"
#include "rfid/CardReader.h"
#include "rfid/Card.h"
#include "rfid/CardReaderFactory.h"

namespace TCPTesting {

using Bytes = std::vector<uint8_t>;


inline const std::string Uid = "04A1B2C3D4E580";

// The client's own frame builder: the checksum is 0 for a byte sum of 0 mod 256, else
// 0xFF00 plus the byte that brings the sum to 0.
inline Bytes frame(uint8_t opcode, const Bytes& data = {}, uint8_t source = 0x00)
{
    Bytes f{static_cast<uint8_t>(data.size() + 3), opcode, source};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    sum &= 0xFF;
    f.push_back(sum ? 0xFF : 0x00);
    f.push_back(static_cast<uint8_t>(sum ? 0x100 - sum : 0));
    return f;
}

inline const Bytes Ack = frame(0xD0, {}, 0x04);

inline Bytes errorFrame(uint8_t code, const Bytes& uid = Bytes(7, 0))
{
    Bytes d{code};
    d.insert(d.end(), uid.begin(), uid.end());
    return frame(0xC0, d, 0x04);
}

inline Bytes date(int d, int m, int y) { return {uint8_t(d), uint8_t(m), uint8_t(y >> 8), uint8_t(y)}; }
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes debit(uint8_t tickets, uint32_t value)
{
    return frame(0xE2, cat({date(15, 6, 2025), {14, 30, 5, tickets}, be32(value), {'T', '0', '0', '0', '1'}, be32(0x12)}));
}

inline Bytes credit(uint32_t amount)
{
    return frame(0xE5, cat({date(1, 7, 2025), {8, 0, 0}, date(31, 12, 2026), be32(amount), {'T', '9', 0, 0, 0}}));
}

inline int freePort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A plain blocking client socket with a frame reader.
class Client {
public:
    explicit Client(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    void send(const Bytes& b) { ASSERT_EQ(::write(m_fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Exactly n bytes, or fewer when the deadline passed or the peer closed.
    Bytes read(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            uint8_t buf[512];
            ssize_t r = ::read(m_fd, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    Bytes readFrame(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        Bytes l = read(1, limit);
        if (l.empty())
            return l;
        Bytes rest = read(size_t(l[0]) + 1u);
        l.insert(l.end(), rest.begin(), rest.end());
        return l;
    }
    // True when the peer closed the connection within the limit.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                uint8_t b;
                if (::read(m_fd, &b, 1) <= 0)
                    return true;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The service's end of a client's connection: a descriptor of this process whose peer is the
// client's socket (the service runs in the test process); -1 when there is none.
inline int serviceSide(const Client& client)
{
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof mine;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0)
        return -1;
    len = sizeof theirs;
    if (::getpeername(client.fd(), reinterpret_cast<sockaddr*>(&theirs), &len) != 0)
        return -1;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t l1 = sizeof local, l2 = sizeof peer;
        if (fd == client.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0 || local.sin_family != AF_INET)
            continue;
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr
            && local.sin_port == theirs.sin_port)
            return fd;
    }
    return -1;
}

// Fills the connection from the service's side until nothing more fits: the state of a client
// that stopped reading long ago. Both buffers are made small and fixed first (the kernel would
// otherwise grow them as the queue moves), and the filling goes on until a round after a pause
// adds nothing. Returns the bytes queued.
inline size_t fillTowardsClient(int serviceFd, int clientFd)
{
    const int small = 4096;
    ::setsockopt(serviceFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(clientFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    static const std::vector<uint8_t> junk(4096, 0x55);
    size_t total = 0;
    for (int round = 0; round < 200; ++round) {
        size_t added = 0;
        ssize_t n;
        while ((n = ::send(serviceFd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
            added += static_cast<size_t>(n);
        total += added;
        if (added == 0 && total > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return total;
}

// The stored-value card's memory behind the test reader, and every map written to it.
struct CardMemory {
    std::mutex mutex;
    VariantMap state;
    std::vector<VariantMap> writes;
    std::vector<std::pair<unsigned int, unsigned int>> reads;  // usage and top-up log counts
    bool failWrites = false;
    bool failCreate = false;
    int creates = 0;
};

inline VariantMap freshCard()
{
    VariantMap m;
    m.set("balance", Variant(1000u));
    m.set("cardInfo/passengerName", Variant("Ada"));
    m.set("cardInfo/studentSN", Variant("S-42"));
    m.set("cardInfo/expiryDate", Variant("2026-12-31"));
    m.set("blockInfo/blocked", Variant(false));
    m.set("blockInfo/date", Variant("2025-01-02"));
    m.set("logInfo/capacity", Variant(115));
    m.set("logInfo/size", Variant(4));
    m.set("lastLog/amount", Variant(0));
    m.set("lastLog/terminalID", Variant(""));
    m.set("lastLog/timestamp", Variant(""));
    return m;
}

// Stands in for the stored-value card's format reader: hands out plain cards named
// "VornDESv1" over the memory above and records every write.
class StoredValueReader : public RFID::CardReader {
public:
    StoredValueReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<CardMemory> memory)
        : CardReader("VornDESv1", std::move(tag), nullptr), m_memory(std::move(memory))
    {
    }
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override
    {
        {
            std::lock_guard<std::mutex> lock(m_memory->mutex);
            m_memory->reads.emplace_back(usageLogs, topupLogs);
        }
        return card();
    }
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override
    {
        {
            std::lock_guard<std::mutex> lock(m_memory->mutex);
            m_memory->writes.push_back(data);
            if (m_memory->failWrites) {
                setError("write", "scripted failure");
                return nullptr;
            }
            m_memory->state = data;
        }
        return card();
    }
    std::shared_ptr<RFID::Card> create(bool) override
    {
        {
            std::lock_guard<std::mutex> lock(m_memory->mutex);
            ++m_memory->creates;
            if (m_memory->failCreate) {
                setError("create", "scripted failure");
                return nullptr;
            }
            m_memory->state = freshCard();
            m_memory->state.set("balance", Variant(0u));
        }
        return card();
    }

private:
    std::shared_ptr<RFID::Card> card()
    {
        auto c = RFID::Card::make(m_tag, name());
        std::lock_guard<std::mutex> lock(m_memory->mutex);
        c->data() = m_memory->state;
        return c;
    }
    std::shared_ptr<CardMemory> m_memory;
};

// Registers the stand-in under "VornDESv1" through the factory (the caller restores the
// registry afterwards).
inline void registerStoredValueReader(std::shared_ptr<CardMemory> memory)
{
    using F = RFID::CardReaderFactory;
    F::registerReader("VornDESv1", F::SamMaker([memory](F::Tag t, F::Sam) {
                          return std::make_shared<StoredValueReader>(t, memory);
                      }));
}

} // namespace TCPTesting
