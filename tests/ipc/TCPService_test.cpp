#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "Log.h"
#include "String.h"
#include "nfc/NFCReader.h"
#include "nfc/NFCTag.h"
#include "ipc/tcp/TCPService.h"
#include "rfid/CardReader.h"
#include "rfid/CardReaderFactory.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"

using namespace ManagerTesting;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string Uid = "04A1B2C3D4E580";

// The client's own frame builder: the checksum is 0 for a byte sum of 0 mod 256, else
// 0xFF00 plus the byte that brings the sum to 0.
Bytes frame(uint8_t opcode, const Bytes& data = {}, uint8_t source = 0x00)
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

const Bytes Ack = frame(0xD0, {}, 0x04);

Bytes errorFrame(uint8_t code, const Bytes& uid = Bytes(7, 0))
{
    Bytes d{code};
    d.insert(d.end(), uid.begin(), uid.end());
    return frame(0xC0, d, 0x04);
}

Bytes date(int d, int m, int y) { return {uint8_t(d), uint8_t(m), uint8_t(y >> 8), uint8_t(y)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes debit(uint8_t tickets, uint32_t value)
{
    return frame(0xE2, cat({date(15, 6, 2025), {14, 30, 5, tickets}, be32(value), {'T', '0', '0', '0', '1'}, be32(0x12)}));
}

Bytes credit(uint32_t amount)
{
    return frame(0xE5, cat({date(1, 7, 2025), {8, 0, 0}, date(31, 12, 2026), be32(amount), {'T', '9', 0, 0, 0}}));
}

int freePort()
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

// The stored-value card's memory behind the test reader, and every map written to it.
struct CardMemory {
    std::mutex mutex;
    VariantMap state;
    std::vector<VariantMap> writes;
    bool failWrites = false;
    bool failCreate = false;
    int creates = 0;
};

VariantMap freshCard()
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
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return card(); }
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

class TCPServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Debug);
        memory->state = freshCard();
        using F = RFID::CardReaderFactory;
        auto mem = memory;
        F::registerReader("VornDESv1", F::SamMaker([mem](F::Tag t, F::Sam) {
                              return std::make_shared<StoredValueReader>(t, mem);
                          }));
        port = freePort();
        config.setListenPort(port);
    }
    void TearDown() override { RFID::CardReaderFactory::restore(saved); }

    json section()
    {
        return twn4.section({{"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"A9C002", "VornDESv1"}}}}}});
    }

    std::shared_ptr<const RFID::CardReaderFactory::Registry> saved = RFID::CardReaderFactory::registry();
    std::shared_ptr<CardMemory> memory = std::make_shared<CardMemory>();
    IPC::TCP::Config config;
    int port = 0;
    Twn4 twn4;
};

// Sends a command and checks the ACK and what follows it; a command answered by the ACK alone
// is followed by a Get version, whose answer must come next.
void exchange(Client& c, const Bytes& command, const Bytes& answer)
{
    c.send(command);
    EXPECT_EQ(c.readFrame(), Ack);
    if (answer.empty()) {
        c.send(frame(0xEA));
        EXPECT_EQ(c.readFrame(), Ack);
        EXPECT_EQ(c.readFrame()[1], 0xC8) << "nothing between the ACK and the next command's answer";
    } else {
        EXPECT_EQ(c.readFrame(), answer);
    }
}

} // namespace

TEST_F(TCPServiceTest, CommandsWithoutACardAndTheCommandTable)
{
    LogCapture log;
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    manager.runAsync();
    IPC::TCP::Service service(config, manager);
    service.run(false);
    ASSERT_TRUE(log.waitFor("[TCP] Listening on 127.0.0.1:" + std::to_string(port) + "."));
    ASSERT_TRUE(log.waitFor("[TCP] Waiting for clients to connect."));

    Client c(port);
    ASSERT_TRUE(c.connected());
    Bytes version = frame(0xC8, {'1', '.', '5', '.', '5'}, 0x04);
    version = cat({{0x2C, 0xC8, 0x04, '1', '.', '5', '.', '5'}, Bytes(36, 0), {0xFF, 0x11}});
    const std::vector<std::pair<Bytes, Bytes>> table = {
        {frame(0xEA), version},
        {frame(0xE7, {0x00, 0x01}), {}},
        {frame(0xE3), errorFrame(22)},
        {frame(0xE4), errorFrame(22)},
        {frame(0xEB), errorFrame(22)},
        {frame(0xEE), errorFrame(22)},
        {frame(0xFF), errorFrame(22)},
        {frame(0xD0), errorFrame(22)},
        {frame(0xD1), errorFrame(22)},
        {frame(0xEC), errorFrame(23)},
        {frame(0xE6), errorFrame(1)},
        // No card is checked before the size.
        {frame(0xE2, {0x01}), errorFrame(1)},
        {frame(0xE5), errorFrame(1)},
        {frame(0xE8), errorFrame(1)},
        {frame(0xE9), errorFrame(1)},
        {frame(0xED), errorFrame(1)},
        {frame(0xEC, {0x00}), {}},
        {frame(0xEC, {0x01}), {}},
    };
    for (const auto& [command, answer] : table) {
        SCOPED_TRACE(::testing::PrintToString(command));
        exchange(c, command, answer);
    }
    EXPECT_TRUE(log.contains("[Kestrion] ERROR: (0001) Card not found."));
    EXPECT_TRUE(log.contains("[Kestrion] ERROR: (0016) Command is not supported."));
    EXPECT_TRUE(log.contains("[TCP] Received command 'Beep Buzzer'."));

    // A refused frame gets the NACK and no handler.
    c.send({0x03, 0xE0, 0x00, 0x00, 0x1D});
    EXPECT_EQ(c.readFrame(), frame(0xD1, {}, 0x04));

    // Reset and Search switch the manager's polling.
    Recorder events(manager);
    exchange(c, frame(0xE1), {});
    EXPECT_TRUE(events.waitFor("state:2"));
    exchange(c, frame(0xE0), {});
    EXPECT_TRUE(events.waitFor("state:1"));

    service.stop();
    service.waitStop();
    manager.stop();
}

TEST_F(TCPServiceTest, ASecondClientReplacesTheFirst)
{
    LogCapture log;
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    IPC::TCP::Service service(config, manager);
    service.run(false);
    ASSERT_TRUE(log.waitFor("[TCP] Waiting for clients to connect."));
    Client first(port);
    exchange(first, frame(0xEA), cat({{0x2C, 0xC8, 0x04, '1', '.', '5', '.', '5'}, Bytes(36, 0), {0xFF, 0x11}}));
    log.clear();
    Client second(port);
    EXPECT_TRUE(first.closedByPeer());
    exchange(second, frame(0xE7, {0, 0}), {});
    const auto msgs = log.messages();
    EXPECT_TRUE(inOrder(msgs, {"[TCP] Client disconnected.", "[TCP] Client connected from 127.0.0.1:"}) ||
                log.count("[TCP] Client disconnected.") == 1);
    bool connectedLine = false;
    for (const auto& m : msgs) connectedLine |= m.rfind("[TCP] Client connected from 127.0.0.1:", 0) == 0;
    EXPECT_TRUE(connectedLine);
    service.stop();
    service.waitStop();
}

TEST_F(TCPServiceTest, TheStoredValueCardOverTheWire)
{
    LogCapture log;
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    Recorder events(manager);
    manager.runAsync();
    IPC::TCP::Service service(config, manager);
    service.run(false);
    ASSERT_TRUE(log.waitFor("[TCP] Waiting for clients to connect."));
    Client c(port);
    exchange(c, frame(0xE1), {});
    ASSERT_TRUE(events.waitFor("state:2"));

    twn4.place(desfireImage(Uid));
    const Bytes uid = String::fromHex(Uid);
    Bytes found = c.readFrame();
    ASSERT_EQ(found.size(), 73u);
    EXPECT_EQ(found[1], 0xC1);
    EXPECT_EQ(Bytes(found.begin() + 3, found.begin() + 10), uid);
    EXPECT_EQ(Bytes(found.begin() + 11, found.begin() + 15), be32(1000));
    EXPECT_EQ(found[15], 0x00) << "the tag type's low byte";
    EXPECT_EQ(Bytes(found.begin() + 16, found.begin() + 20), date(31, 12, 2026));
    EXPECT_EQ(std::string(found.begin() + 21, found.begin() + 24), "Ada");
    EXPECT_TRUE(log.contains("[TCP] Card Read!"));

    c.send(frame(0xE6));
    EXPECT_EQ(c.readFrame(), Ack);
    Bytes info = c.readFrame();
    ASSERT_EQ(info.size(), 111u);
    EXPECT_EQ(Bytes(found.begin() + 3, found.begin() + 71), Bytes(info.begin() + 3, info.begin() + 71));
    EXPECT_EQ(Bytes(info.begin() + 71, info.begin() + 79), cat({{0, 115, 0, 4}, date(2, 1, 2025)}));
    EXPECT_TRUE(log.contains("[TCP] Credit            : 1000"));
    EXPECT_TRUE(log.contains("[TCP] Passenger Type    : Student"));
    EXPECT_TRUE(log.contains("[TCP] Expire Date       : 2026-12-31 00:00:00"));

    auto lastWrite = [&] {
        std::lock_guard<std::mutex> lock(memory->mutex);
        return memory->writes.empty() ? VariantMap() : memory->writes.back();
    };
    auto writes = [&] {
        std::lock_guard<std::mutex> lock(memory->mutex);
        return memory->writes.size();
    };

    // Debit 2 x 150: the map handed to the write.
    const auto before = DateTime::currentDateTime();
    exchange(c, debit(2, 150), frame(0xC2, {}, 0x04));
    VariantMap w = lastWrite();
    EXPECT_EQ(w.get("balance").toUInt(), 700u);
    EXPECT_EQ(w.get("lastLog/amount").toInt(), -300);
    EXPECT_EQ(w.get("lastLog/terminalID").toString(), "T0001");
    const DateTime at = DateTime::fromString(w.get("lastLog/timestamp").toString(), "%Y%m%d%H%M%S");
    EXPECT_LE(std::abs(DateTime::diff(at, before)), 60.0) << "the daemon's own time, not the command's";
    EXPECT_EQ(w.get("cardInfo/passengerName").toString(), "Ada");

    // Refused before any write: more than the balance, and a credit past 32 bits.
    const size_t n = writes();
    exchange(c, debit(5, 150), errorFrame(14, uid));
    exchange(c, credit(0xFFFFFFFFu), errorFrame(16, uid));
    EXPECT_EQ(writes(), n);
    EXPECT_TRUE(log.contains("[Kestrion] ERROR: (000e) Card has INSUFFICIENT balance."));

    exchange(c, credit(50), frame(0xC3, {}, 0x04));
    EXPECT_EQ(lastWrite().get("balance").toUInt(), 750u);
    EXPECT_EQ(lastWrite().get("lastLog/amount").toInt(), 50);
    EXPECT_EQ(lastWrite().get("lastLog/terminalID").toString(), "T9");

    Bytes pers = cat({{1}, Bytes{'B', 'o', 'b'}, Bytes(27, 0), Bytes{'S', 'N', '7'}, Bytes(17, 0), date(1, 1, 2030)});
    exchange(c, frame(0xE8, pers), frame(0xC6, {}, 0x04));
    EXPECT_EQ(lastWrite().get("cardInfo/passengerName").toString(), "Bob");
    EXPECT_EQ(lastWrite().get("cardInfo/studentSN").toString(), "SN7");
    EXPECT_EQ(lastWrite().get("cardInfo/expiryDate").toString(), "2030-01-01");
    EXPECT_EQ(lastWrite().get("balance").toUInt(), 750u);

    exchange(c, frame(0xE9, cat({date(3, 4, 2025), {7}})), frame(0xC7, {}, 0x04));
    EXPECT_TRUE(lastWrite().get("blockInfo/blocked").toBool());
    EXPECT_EQ(lastWrite().get("blockInfo/date").toString(), "2025-04-03");

    // Failed writes answer their codes and leave the current card as it was.
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        memory->failWrites = true;
    }
    exchange(c, debit(1, 100), errorFrame(10, uid));
    exchange(c, credit(1), errorFrame(10, uid));
    exchange(c, frame(0xE8, pers), errorFrame(11, uid));
    exchange(c, frame(0xE9, cat({date(3, 4, 2025), {0}})), errorFrame(13, uid));
    c.send(frame(0xE6));
    EXPECT_EQ(c.readFrame(), Ack);
    info = c.readFrame();
    ASSERT_EQ(info.size(), 111u);
    EXPECT_EQ(Bytes(info.begin() + 11, info.begin() + 15), be32(750));
    EXPECT_EQ(info[20], 0x01);

    // Format: the manager creates a fresh card, which becomes current.
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        memory->failCreate = true;
    }
    exchange(c, frame(0xED), errorFrame(28, uid));
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        memory->failCreate = false;
    }
    exchange(c, frame(0xED), frame(0xC9, {}, 0x04));
    c.send(frame(0xE6));
    EXPECT_EQ(c.readFrame(), Ack);
    info = c.readFrame();
    ASSERT_EQ(info.size(), 111u);
    EXPECT_EQ(Bytes(info.begin() + 11, info.begin() + 15), be32(0));

    // Removal drops the current card.
    twn4.remove();
    ASSERT_TRUE(log.waitFor("[TCP] Card removed!"));
    exchange(c, frame(0xE6), errorFrame(1));

    service.stop();
    service.waitStop();
    manager.stop();
}

TEST_F(TCPServiceTest, ListenFailuresAreLoggedAndRetriedAndABadPortListensNowhere)
{
    // A port held by another socket: an error line, then the service listens once it is free.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    LogCapture log;
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    {
        IPC::TCP::Service service(config, manager);
        service.run(false);
        bool failed = false;
        for (int i = 0; i < 300 && !failed; ++i) {
            for (const auto& m : log.messages())
                failed |= m.rfind("[TCP] Could not listen on 127.0.0.1:" + std::to_string(port) + ": ", 0) == 0;
            if (!failed)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(failed);
        ::close(holder);
        EXPECT_TRUE(log.waitFor("[TCP] Listening on 127.0.0.1:" + std::to_string(port) + "."));
        Client c(port);
        EXPECT_TRUE(c.connected());
        service.stop();
        service.waitStop();
    }

    for (int bad : {0, 70000, -1}) {
        log.clear();
        IPC::TCP::Config cfg;
        cfg.setListenPort(bad);
        IPC::TCP::Service service(cfg, manager);
        service.run(false);
        EXPECT_TRUE(log.waitFor("[TCP] Invalid listen port " + std::to_string(bad) + ": the service does not listen."));
        service.stop();
        service.waitStop();
        EXPECT_EQ(log.count("[TCP] Waiting for clients to connect."), 0u);
    }
}

TEST_F(TCPServiceTest, AllAddressesWarnThatThereIsNoAuthentication)
{
    LogCapture log;
    config.setLocalonly(false);
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    IPC::TCP::Service service(config, manager);
    service.run(false);
    EXPECT_TRUE(log.waitFor("[TCP] Listening on 0.0.0.0:" + std::to_string(port) + "."));
    EXPECT_TRUE(log.waitFor("[TCP] WARNING: listening on all addresses; the TCP protocol has no authentication."));
    service.stop();
    service.waitStop();
}
