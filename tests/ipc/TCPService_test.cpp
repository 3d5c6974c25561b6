/*
 * Drives the TCP service over loopback sockets, with a manager on a simulated reader and card
 * contents in a CardMemory that tests can inspect or make fail. The fixture prepares the reader
 * registry, a free port and the configuration; start() adds a running manager and the service,
 * while tests that need no card build their own service on a manager that is not run. A command
 * goes from Client to the service and on to the card, and comes back as an ACK, often followed by
 * an answer frame. Results are checked as bytes on the wire, as log lines, as manager states and
 * as recorded card writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "sim/common/LineServer.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TCPTesting.h"

using namespace ManagerTesting;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

using namespace TCPTesting;

namespace {

class TCPServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Debug);
        memory->state = freshCard();
        registerStoredValueReader(memory);
        port = freePort();
        config.setListenPort(port);
    }
    void TearDown() override
    {
        // Takes down what start() built: first the service, which was given the manager by
        // reference, then the manager, and last the recorder listening to it. Both pointers are
        // null in tests that build their own objects.
        if (service) {
            service->stop();
            service->waitStop();
            service.reset();
        }
        if (manager)
            manager->stop();
        manager.reset();
        events.reset();
        RFID::CardReaderFactory::restore(saved);
    }

    // The manager running on the simulator with its reader open (a Search before that would be
    // refused) and the service listening on it; both are stopped in TearDown.
    void start(LogCapture& log)
    {
        // The recorder is attached before runAsync() so that state:1 cannot be missed, and the
        // caller's log capture must already exist or the waiting line would be lost. The function
        // returns void because ASSERT macros require it.
        manager = std::make_unique<RFID::Manager>(RFID::Config(section()), std::make_shared<NFC::Reader>());
        events = std::make_unique<Recorder>(*manager);
        manager->runAsync();
        ASSERT_TRUE(events->waitFor("state:1"));
        service = std::make_unique<IPC::TCP::Service>(config, *manager);
        service->run(false);
        ASSERT_TRUE(log.waitFor("[TCP] Waiting for clients to connect."));
    }

    json section()
    {
        return twn4.section({{"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"A9C002", "VornDESv1"}}}}}});
    }

    // Taken when the fixture is constructed, before SetUp registers the test reader, so TearDown
    // can put the earlier registry back.
    std::shared_ptr<const RFID::CardReaderFactory::Registry> saved = RFID::CardReaderFactory::registry();
    // Shared with the registered reader. Once the manager runs, tests take its mutex before
    // touching it, since card operations happen on other threads.
    std::shared_ptr<CardMemory> memory = std::make_shared<CardMemory>();
    IPC::TCP::Config config;
    int port = 0;
    Twn4 twn4;
    std::unique_ptr<Recorder> events;
    std::unique_ptr<RFID::Manager> manager;
    std::unique_ptr<IPC::TCP::Service> service;
};

// Sends a command and checks the ACK and what follows it; a command answered by the ACK alone
// is followed by a Get version, whose answer must come next.
void exchange(Client& c, const Bytes& command, const Bytes& answer)
{
    c.send(command);
    EXPECT_EQ(c.readFrame(), Ack);
    // Silence cannot be read from a socket, so a version command serves as a marker: a stray
    // second answer would arrive before the marker's ACK and fail that comparison.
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
    start(log);
    EXPECT_TRUE(log.contains("[TCP] Listening on 127.0.0.1:" + std::to_string(port) + "."));

    Client c(port);
    ASSERT_TRUE(c.connected());
    Bytes version = frame(0xC8, {'1', '.', '5', '.', '5'}, 0x04);
    // Spelled out byte by byte so that length and checksum are compared with fixed values: 3
    // header bytes, 5 characters and 36 zeros make 44, the leading 0x2C, and two checksum bytes
    // bring the frame to 46.
    version = cat({{0x2C, 0xC8, 0x04, '1', '.', '5', '.', '5'}, Bytes(36, 0), {0xFF, 0x11}});
    // An empty answer means the ACK is all that comes back. Unsupported codes, among them the
    // service's own 0xD0 and 0xD1, are still acknowledged first and get their error in a second
    // frame.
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
        // Names the command in failures reported from inside exchange().
        SCOPED_TRACE(::testing::PrintToString(command));
        exchange(c, command, answer);
    }
    EXPECT_TRUE(log.contains("[Kestrion] ERROR: (0001) Card not found."));
    // The log prints error codes in hexadecimal: 0016 is the 22 of the table.
    EXPECT_TRUE(log.contains("[Kestrion] ERROR: (0016) Command is not supported."));
    EXPECT_TRUE(log.contains("[TCP] Received command 'Beep Buzzer'."));

    // A refused frame gets the NACK and no handler.
    c.send({0x03, 0xE0, 0x00, 0x00, 0x1D});
    // Read directly because no ACK comes before the 0xD1 frame. Code 0xE0 is accepted a few lines
    // further down, so the refusal concerns this frame and not the command.
    EXPECT_EQ(c.readFrame(), frame(0xD1, {}, 0x04));

    // Reset and Search switch the manager's polling.
    exchange(c, frame(0xE1), {});
    EXPECT_TRUE(events->waitFor("state:2"));
    // state:1 was already seen at start-up, so the wait must ask for one more than the current
    // count; otherwise the old event would satisfy it.
    const size_t idle = events->count("state:1");
    exchange(c, frame(0xE0), {});
    EXPECT_TRUE(events->waitFor("state:1", idle + 1));
}

TEST_F(TCPServiceTest, ASecondClientReplacesTheFirst)
{
    LogCapture log;
    // Not run, because 0xEA and 0xE7 need neither an open reader nor a card. The service is local
    // too, so this test stops it itself before the manager goes out of scope.
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    IPC::TCP::Service service(config, manager);
    service.run(false);
    ASSERT_TRUE(log.waitFor("[TCP] Waiting for clients to connect."));
    Client first(port);
    exchange(first, frame(0xEA), cat({{0x2C, 0xC8, 0x04, '1', '.', '5', '.', '5'}, Bytes(36, 0), {0xFF, 0x11}}));
    // Drops the first client's own connection line, which would otherwise be in the messages
    // searched below.
    log.clear();
    Client second(port);
    EXPECT_TRUE(first.closedByPeer());
    exchange(second, frame(0xE7, {0, 0}), {});
    // The old connection's end is logged before the newcomer.
    const auto msgs = log.messages();
    auto gone = std::find(msgs.begin(), msgs.end(), "[TCP] Client disconnected.");
    ASSERT_NE(gone, msgs.end());
    // The search starts at the disconnect line, so a match proves the order. Only the start of the
    // line is compared, since the newcomer's port number varies.
    EXPECT_TRUE(std::any_of(gone, msgs.end(), [](const std::string& m) {
        return m.rfind("[TCP] Client connected from 127.0.0.1:", 0) == 0;
    }));
    service.stop();
    service.waitStop();
}

// The steps build on one another: the balance starts at 1000, is 700 after the debit, 750 after
// the credit and 0 after the format. Moving a step changes the numbers expected later.
TEST_F(TCPServiceTest, TheStoredValueCardOverTheWire)
{
    LogCapture log;
    start(log);
    Client c(port);
    exchange(c, frame(0xE1), {});
    ASSERT_TRUE(events->waitFor("state:2"));

    twn4.place(desfireImage(Uid));
    const Bytes uid = String::fromHex(Uid);
    // The frame is pushed by the tap without a command, so no ACK comes before it.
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
    // Both frames carry the same 68 data bytes. The range ends at 71, where the 73-byte found
    // frame has its checksum and the 111-byte info frame continues with log capacity, log size and
    // block date.
    EXPECT_EQ(Bytes(found.begin() + 3, found.begin() + 71), Bytes(info.begin() + 3, info.begin() + 71));
    EXPECT_EQ(Bytes(info.begin() + 71, info.begin() + 79), cat({{0, 115, 0, 4}, date(2, 1, 2025)}));
    // The tag type (not 0 for a DESFire card) is what the log line reads as a passenger type.
    const auto msgs = log.messages();
    EXPECT_TRUE(inOrder(msgs, {"[TCP] Received command 'Get Info'.", "[TCP] Tag ID            : " + Uid,
                                         "[TCP] Credit            : 1000", "[TCP] Passenger Type    : Student",
                                         "[TCP] Passenger Name    : Ada", "[TCP] Student S/N       : S-42",
                                         "[TCP] Expire Date       : 2026-12-31 00:00:00",
                                         "[TCP] Block Reason      : 0",
                                         "[TCP] Block Date        : 2025-01-02 00:00:00",
                                         "[TCP] Log size          : 4", "[TCP] Log capacity      : 115"}));
    auto capacity = std::find(msgs.begin(), msgs.end(), "[TCP] Log capacity      : 115");
    // Makes sure there is a line after the capacity line before capacity[1] reads it.
    ASSERT_TRUE(capacity != msgs.end() && capacity + 1 != msgs.end());
    EXPECT_THAT(capacity[1], ::testing::MatchesRegex("\\[TCP\\] Operation completed in [0-9]+\\.[0-9][0-9] msec"));

    // Returns a copy made under the lock, so the caller can read it while the reader goes on. With
    // no writes yet it gives an empty map, as back() on an empty vector is undefined.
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
    // 1000 - 2 x 150 = 700. The log entry keeps the sign of the change, so a debit stores -300 and
    // the credit further down stores 50.
    EXPECT_EQ(w.get("balance").toUInt(), 700u);
    EXPECT_EQ(w.get("lastLog/amount").toInt(), -300);
    EXPECT_EQ(w.get("lastLog/terminalID").toString(), "T0001");
    const DateTime at = DateTime::fromString(w.get("lastLog/timestamp").toString(), "%Y%m%d%H%M%S");
    EXPECT_LE(std::abs(DateTime::diff(at, before)), 60.0) << "the daemon's own time, not the command's";
    // The write carries the whole card, so fields the debit does not touch must come along
    // unchanged.
    EXPECT_EQ(w.get("cardInfo/passengerName").toString(), "Ada");

    // Refused before any write: more than the balance, and a credit past 32 bits.
    const size_t n = writes();
    exchange(c, debit(5, 150), errorFrame(14, uid));
    exchange(c, credit(0xFFFFFFFFu), errorFrame(16, uid));
    EXPECT_EQ(writes(), n);
    EXPECT_TRUE(log.contains("[Kestrion] ERROR: (000e) Card has INSUFFICIENT balance."));

    exchange(c, credit(50), frame(0xC3, {}, 0x04));
    // 700 + 50, which also shows that the two refused commands left the balance alone.
    EXPECT_EQ(lastWrite().get("balance").toUInt(), 750u);
    EXPECT_EQ(lastWrite().get("lastLog/amount").toInt(), 50);
    EXPECT_EQ(lastWrite().get("lastLog/terminalID").toString(), "T9");

    // Fixed-width fields padded with zeros: one type byte, 30 bytes of name, 20 of student number
    // and 4 of date. The padding must not show up in the stored strings.
    Bytes pers = cat({{1}, Bytes{'B', 'o', 'b'}, Bytes(27, 0), Bytes{'S', 'N', '7'}, Bytes(17, 0), date(1, 1, 2030)});
    exchange(c, frame(0xE8, pers), frame(0xC6, {}, 0x04));
    EXPECT_EQ(lastWrite().get("cardInfo/passengerName").toString(), "Bob");
    EXPECT_EQ(lastWrite().get("cardInfo/studentSN").toString(), "SN7");
    EXPECT_EQ(lastWrite().get("cardInfo/expiryDate").toString(), "2030-01-01");
    EXPECT_EQ(lastWrite().get("balance").toUInt(), 750u);

    exchange(c, frame(0xE9, cat({date(3, 4, 2025), {7}})), frame(0xC7, {}, 0x04));
    // The reason byte 7 is what marks the card as blocked; the date goes in as day, month, year
    // and is stored year first.
    EXPECT_TRUE(lastWrite().get("blockInfo/blocked").toBool());
    EXPECT_EQ(lastWrite().get("blockInfo/date").toString(), "2025-04-03");

    // Failed writes answer their codes and leave the current card as it was.
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        memory->failWrites = true;
    }
    // The code depends on the command: 10 for debit and credit alike, 11 for 0xE8 and 13 for 0xE9.
    exchange(c, debit(1, 100), errorFrame(10, uid));
    exchange(c, credit(1), errorFrame(10, uid));
    exchange(c, frame(0xE8, pers), errorFrame(11, uid));
    exchange(c, frame(0xE9, cat({date(3, 4, 2025), {0}})), errorFrame(13, uid));
    c.send(frame(0xE6));
    EXPECT_EQ(c.readFrame(), Ack);
    info = c.readFrame();
    ASSERT_EQ(info.size(), 111u);
    // Had the current card been changed before its write succeeded, the balance would no longer be
    // 750. The 1 at offset 20 is the type byte that the successful 0xE8 stored.
    EXPECT_EQ(Bytes(info.begin() + 11, info.begin() + 15), be32(750));
    EXPECT_EQ(info[20], 0x01);

    // Format: the manager creates a fresh card, which becomes current.
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        // failWrites stays set to the end of the test, so the outcome of the format depends on
        // failCreate alone.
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
    // The fresh card's zero balance is visible without a new tap.
    EXPECT_EQ(Bytes(info.begin() + 11, info.begin() + 15), be32(0));

    // Another card, or none, leaves the current card in place and sends nothing.
    auto other = std::make_shared<RFID::Card>();
    // Calls the service's callback directly from the test thread, without the simulator: once with
    // no card at all and once with a default-constructed one. Each call must log its own line.
    service->onRFIDCardAutoRead(nullptr, nullptr);
    service->onRFIDCardAutoRead(other, nullptr);
    EXPECT_EQ(log.count("[TCP] Not an VornDESv1 card."), 2u);
    c.send(frame(0xE6));
    EXPECT_EQ(c.readFrame(), Ack);
    // Code 0xC4, and not an error frame, also shows that the current card survived both calls.
    EXPECT_EQ(c.readFrame()[1], 0xC4) << "no Card found frame came first";

    // Removal drops the current card.
    twn4.remove();
    // The removal is noticed on the manager's thread, so asking for the card before this line
    // could still find it.
    ASSERT_TRUE(log.waitFor("[TCP] Card removed!"));
    exchange(c, frame(0xE6), errorFrame(1));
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
        // Polls for up to 300 x 50 ms = 15 s. Only the start of the line is compared because a
        // varying reason follows it.
        for (int i = 0; i < 300 && !failed; ++i) {
            for (const auto& m : log.messages())
                failed |= m.rfind("[TCP] Could not listen on 127.0.0.1:" + std::to_string(port) + ": ", 0) == 0;
            if (!failed)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(failed);
        const auto seen = std::chrono::steady_clock::now();
        EXPECT_TRUE(service.isRunning());
        ::close(holder);
        // The next try comes 5 s after the failed one.
        EXPECT_TRUE(log.waitFor("[TCP] Listening on 127.0.0.1:" + std::to_string(port) + "."));
        // The failure is noticed some time after it happened, at least up to one 50 ms pause, so
        // the measured wait can be shorter than 5 s; the bound leaves half a second for that.
        EXPECT_GE(std::chrono::steady_clock::now() - seen, std::chrono::milliseconds(4500));
        Client c(port);
        EXPECT_TRUE(c.connected());
        service.stop();
        service.waitStop();
    }

    // Not a port: no listening socket at all, not one on the number cut to 16 bits.
    for (int bad : {0, 65536 + port, -1}) {
        // Without this the waiting line of an earlier service would spoil the zero count at the
        // end of the loop.
        log.clear();
        IPC::TCP::Config cfg;
        cfg.setListenPort(bad);
        IPC::TCP::Service service(cfg, manager);
        service.run(false);
        EXPECT_TRUE(log.waitFor("[TCP] Invalid listen port " + std::to_string(bad) + ": the service does not listen."));
        EXPECT_FALSE(test::waitForPort(port, 300));
        EXPECT_TRUE(service.isRunning());
        service.stop();
        service.waitStop();
        // Counted after waitStop(), when the service can no longer add a late line.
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

TEST_F(TCPServiceTest, ConnectionOptionsAndClientsThatStopReading)
{
    LogCapture log;
    start(log);
    auto first = std::make_unique<Client>(port);
    exchange(*first, frame(0xE1), {});
    ASSERT_TRUE(events->waitFor("state:2"));

    // Keep-alive and the send time-out, read back from the service's end of the connection.
    const int fd = serviceSide(*first);
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these three values a silent peer is probed after 60 s without traffic and dropped 30 s
    // later if that single probe gets no reply, about 90 s in all.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    timeval sendTimeout{};
    socklen_t len = sizeof sendTimeout;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &len), 0);
    EXPECT_EQ(sendTimeout.tv_sec * 1000 + sendTimeout.tv_usec / 1000, 2000);

    // The client stopped reading and nothing more fits: the Card found push on the manager
    // thread gives up after the send time-out and closes the client.
    ASSERT_GT(fillTowardsClient(fd, first->fd()), 0u);
    const auto tapped = std::chrono::steady_clock::now();
    twn4.place(desfireImage(Uid));
    ASSERT_TRUE(log.waitFor("[TCP] Client disconnected.")) << ::testing::PrintToString(log.messages());
    // The send time-out is 2000 ms, with 100 ms of slack. A much earlier close would have had
    // another cause.
    EXPECT_GE(std::chrono::steady_clock::now() - tapped, std::chrono::milliseconds(1900));
    first.reset();

    // Card polling goes on, and the next client is served.
    twn4.remove();
    // The first state:2 came from the 0xE1 command; the second shows that the manager went back to
    // searching after the blocked push.
    ASSERT_TRUE(events->waitFor("state:2", 2));
    twn4.place(desfireImage(Uid));
    // The tap that could not be delivered was logged as well, so this one brings the count to two,
    // although no client is connected.
    EXPECT_TRUE(testsync::waitUntil([&] { return log.count("[TCP] Card Read!") == 2; }));
    // Connects only after the card was read and still gets its data: the current card belongs to
    // the service, not to a connection.
    Client second(port);
    second.send(frame(0xE6));
    EXPECT_EQ(second.readFrame(), Ack);
    EXPECT_EQ(second.readFrame()[1], 0xC4);

    // A command whose ACK cannot go out whole: the client is closed and the command not run.
    ASSERT_GT(fillTowardsClient(serviceSide(second), second.fd()), 0u);
    const size_t writes = [&] {
        std::lock_guard<std::mutex> lock(memory->mutex);
        return memory->writes.size();
    }();
    const auto sent = std::chrono::steady_clock::now();
    second.send(debit(1, 10));
    // Two, because the first client's disconnection is still in the log.
    EXPECT_TRUE(testsync::waitUntil([&] { return log.count("[TCP] Client disconnected.") == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1900));
    // The handler runs only after the ACK has been sent, so a client that cannot receive the ACK
    // causes no debit. The unchanged write count confirms it on the card's side.
    EXPECT_FALSE(log.contains("[TCP] Received command 'Debit'."));
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        EXPECT_EQ(memory->writes.size(), writes);
    }
    Client third(port);
    exchange(third, frame(0xEA), cat({{0x2C, 0xC8, 0x04, '1', '.', '5', '.', '5'}, Bytes(36, 0), {0xFF, 0x11}}));
}

// The independent Python client runs its table of frames, taps and beeps against the service.
TEST_F(TCPServiceTest, AnIndependentPythonClientRunsItsTable)
{
    LogCapture log;
    start(log);
    test::TempDir dir("tcpclient");
    // Passes each line written to the control endpoint to the simulated reader, so that the Python
    // process can place and remove cards by itself.
    Sim::LineServer control([this](const std::string& line) { return twn4.controller.handle(line); },
                            dir.file("twn4.ctl"));
    ASSERT_TRUE(control.start()) << control.error();

    std::string output;
    const int rc = test::runCommand({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/ipc/tcp_client.py", "--port",
                                     std::to_string(port), "--control", dir.file("twn4.ctl")},
                                    &output);
    // The script reports failure through its exit code; its output is shown only then.
    EXPECT_EQ(rc, 0) << output;

    // Search asked for automatic reading with one usage log and no top-up log.
    EXPECT_TRUE(log.contains("[Kestrion] Enabling RF (autoread=1, usageLogs=1, topupLogs=0)."));
    {
        std::lock_guard<std::mutex> lock(memory->mutex);
        // Without this check the loop would pass even if no card had been read. Each pair holds
        // the usage and top-up log counts asked for.
        ASSERT_FALSE(memory->reads.empty());
        for (const auto& read : memory->reads)
            EXPECT_EQ(read, std::make_pair(1u, 0u));
    }
    EXPECT_TRUE(log.waitFor("[TCP] Not an VornDESv1 card."));
    control.stop();
}
