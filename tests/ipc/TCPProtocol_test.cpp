/*
 * Drives the daemon's side of a framed byte protocol over a socket pair and compares results,
 * replies and log lines with literal values; error texts and JSON settings are checked at the end.
 * A frame is a length byte L, an opcode, a source byte (0x00 from the client, 0x04 from the
 * daemon), L - 3 data bytes and a checksum of two bytes, high byte first, which L does not count.
 * Protocol::receive checks a frame and answers ACK or NACK itself; a command reader then decodes
 * the packet's data, so an acknowledged frame can still be refused by its reader. The send
 * functions go the other way, and their bytes are read back at the raw end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>

#include "Log.h"
#include "ipc/tcp/TCPConfig.h"
#include "ipc/tcp/TCPError.h"
#include "ipc/tcp/TCPProtocol.h"
#include "support/LogCapture.h"

using namespace IPC::TCP;
using Bytes = std::vector<uint8_t>;

namespace {

// The daemon's end of a connected socket pair as a TCPClient, the client's end as a raw
// descriptor: what the test writes there is what receive() reads, and everything the codec
// sends can be read back whole once the call returned.
struct Pair {
    TCPClient daemon;
    int peer = -1;
    Pair()
    {
        int sv[2];
        // A constructor cannot use the ASSERT macros, which return from the function they stand
        // in, so a failure here is recorded and the test runs on.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        daemon = TCPClient(sv[0]);
        peer = sv[1];
        // drain() reads until read() stops giving bytes. The daemon's end is still open then, so a
        // blocking descriptor would hang there instead of reporting that nothing is left.
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    ~Pair()
    {
        daemon.close();
        ::close(peer);
    }
    // The ASSERT leaves only this helper: after a short write the calling test still continues.
    void send(const Bytes& b) { ASSERT_EQ(::write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Takes what is waiting and removes it, so a second call returns only bytes sent since the
    // first. An empty result means the daemon sent nothing.
    Bytes drain()
    {
        Bytes out;
        uint8_t buf[512];
        ssize_t n;
        while ((n = ::read(peer, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
};

// Both have the daemon's source byte 0x04. The opcodes differ by one, so the checksums do too:
// 0x03 + 0xD0 + 0x04 = 0xD7 gives 0xFF29, and 0xD8 gives 0xFF28.
const Bytes ACK{0x03, 0xD0, 0x04, 0xFF, 0x29};
const Bytes NACK{0x03, 0xD1, 0x04, 0xFF, 0x28};

// Sets the log level to Debug when constructed and leaves it there when the object goes away.
struct Quiet {
    Quiet() { Log::setLevel(Log::Debug); }
};

} // namespace

// The sum is cut to eight bits before it is negated in sixteen. The high byte is therefore 0xFF,
// except when the low byte of the sum is zero: 0x100 is cut to 0x00 and gives 0x0000, not 0xFF00.
TEST(TCPProtocol, ChecksumIsTheTwosComplementOfTheByteSumInSixteenBits)
{
    const Bytes ack{0x03, 0xD0, 0x04};
    EXPECT_EQ(Protocol::checksum(ack.data(), ack.size()), 0xFF29);
    const Bytes zero{0x04, 0xEC, 0x00, 0x10};  // sums to 0x100
    EXPECT_EQ(Protocol::checksum(zero.data(), zero.size()), 0x0000);
    const Bytes one{0x01};
    EXPECT_EQ(Protocol::checksum(one.data(), one.size()), 0xFFFF);
}

TEST(TCPProtocol, ReceiveValidatesAcknowledgesOrRefusesEachFrame)
{
    Quiet q;
    // L = 255 plus the two checksum bytes makes 257 bytes in all.
    Bytes big(257, 0x00);
    big[0] = 0xFF;
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
        Bytes reply;
        std::vector<std::string> lines;  // each must be logged
        // Opcode and data are compared for accepted frames only, so refused cases leave these
        // defaults.
        uint32_t opcode = 0;
        Bytes data = {};
    };
    // Most refused frames break one rule and carry a matching checksum, so that rule alone must
    // stop them: 0x03 + 0xC0 = 0xC3 gives 0xFF3D for the response opcode. An opcode such as 0xFF
    // passes, because receive() does not hold it against a list of known commands. The short frame
    // announces L = 5, so 4 more bytes and 2 of checksum are expected (6), but 2 arrive. A
    // client's own ACK or NACK is acknowledged like a command.
    const std::vector<Case> cases = {
        {"reset", {0x03, 0xE0, 0x00, 0xFF, 0x1D}, true, ACK,
         {"[Protocol] Packet Received!", "[Protocol] Length   = 3", "[Protocol] Opcode   = 0xe0",
          "[Protocol] Source   = 0x00", "[Protocol] Data     = (0) ", "[Protocol] Checksum = 0xff1d"},
         0xE0},
        {"buzzer with zero checksum", {0x04, 0xEC, 0x00, 0x10, 0x00, 0x00}, true, ACK,
         {"[Protocol] Data     = (1) 10 ", "[Protocol] Checksum = 0x0000"}, 0xEC, {0x10}},
        {"client ack", {0x03, 0xD0, 0x00, 0xFF, 0x2D}, true, ACK, {"[Protocol] ACK received."}, 0xD0},
        {"client nack", {0x03, 0xD1, 0x00, 0xFF, 0x2C}, true, ACK, {"[Protocol] NACK received."}, 0xD1},
        {"unknown command opcode passes", {0x03, 0xFF, 0x00, 0xFF, 0xFE}, true, ACK, {}, 0xFF},
        {"checksum high byte zero", {0x03, 0xE0, 0x00, 0x00, 0x1D}, false, NACK,
         {"[Protocol] Wrong checksum (recv=0x001d, exp=0xff1d).", "[Protocol] Packet validation failed."}},
        {"L 0", {0x00, 0x00}, false, NACK, {"[Protocol] Packet validation failed."}},
        {"L 1", {0x01, 0xFF, 0xFF}, false, NACK, {"[Protocol] Packet validation failed."}},
        {"L 2", {0x02, 0xE0, 0xFF, 0x1E}, false, NACK, {"[Protocol] Packet validation failed."}},
        {"response opcode from client", {0x03, 0xC0, 0x00, 0xFF, 0x3D}, false, NACK,
         {"[Protocol] Opcode not supported (0xc0).", "[Protocol] Packet validation failed."}},
        {"source 04", {0x03, 0xE0, 0x04, 0xFF, 0x19}, false, NACK,
         {"[Protocol] Packet received with wrong direction.", "[Protocol] Packet validation failed."}},
        {"L 255 read whole then refused", big, false, NACK,
         {"[Protocol] Packet too large (cur=255, max=255).", "[Protocol] Packet validation failed."}},
        {"short frame", {0x05, 0xE0, 0x00}, false, NACK,
         {"[Protocol] Incomplete packet received (exp=6, rcv=2)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair and a new capture per case keep leftover bytes and log lines of one case out
        // of the next.
        Pair p;
        LogCapture log;
        p.send(c.in);
        Protocol::Packet pk;
        EXPECT_EQ(Protocol::receive(p.daemon, pk), c.ok);
        // The whole output is compared, so a second reply or a stray byte fails as well.
        EXPECT_EQ(p.drain(), c.reply);
        for (const auto& l : c.lines) EXPECT_TRUE(log.contains(l)) << l;
        if (c.ok) {
            EXPECT_EQ(pk.opcode, c.opcode);
            EXPECT_EQ(pk.data, c.data);
            EXPECT_EQ(pk.source, 0u);
        }
        // Every refusal is an error line; a clean frame logs no error.
        bool anyError = false;
        for (const auto& l : log.lines()) anyError |= l.priority == LOG_ERR;
        EXPECT_EQ(anyError, !c.ok);
    }
}

TEST(TCPProtocol, NoFirstByteIsSilentAndTheByteAfterARefusedFrameStartsTheNext)
{
    Quiet q;
    Pair p;
    LogCapture log;
    Protocol::Packet pk;
    // With nothing to read there is no frame to refuse: the result is false, but no NACK goes out
    // and nothing is logged.
    EXPECT_FALSE(Protocol::receive(p.daemon, pk));
    EXPECT_TRUE(p.drain().empty());
    EXPECT_TRUE(log.lines().empty());

    // A too-large frame is consumed whole (257 bytes); the Reset behind it is read next.
    Bytes stream(257, 0x00);
    stream[0] = 0xFF;
    stream.insert(stream.end(), {0x03, 0xE0, 0x00, 0xFF, 0x1D});
    // Both frames go out in one write, so receive() must stop exactly at the end of the first;
    // reading further would swallow the start of the Reset.
    p.send(stream);
    EXPECT_FALSE(Protocol::receive(p.daemon, pk));
    EXPECT_TRUE(Protocol::receive(p.daemon, pk));
    EXPECT_EQ(pk.opcode, 0xE0u);
    // One reply per frame, in the order the frames came.
    Bytes both = NACK;
    both.insert(both.end(), ACK.begin(), ACK.end());
    EXPECT_EQ(p.drain(), both);
}

TEST(TCPProtocol, DebitOfFifteenJuneDecodesToItsFields)
{
    Quiet q;
    Pair p;
    // L = 0x18 = 24 leaves 21 data bytes: day 15, month 6, year 0x07E9 = 2025, time 14:30:05, 2
    // tickets, a four-byte value 0x96 = 150, five bytes of terminal ID and a four-byte route.
    // Numbers are sent high byte first.
    p.send({0x18, 0xE2, 0x00, 0x0F, 0x06, 0x07, 0xE9, 0x0E, 0x1E, 0x05, 0x02, 0x00, 0x00, 0x00,
            0x96, 0x54, 0x30, 0x30, 0x30, 0x31, 0x00, 0x00, 0x00, 0x12, 0xFF, 0x11});
    Protocol::Packet pk;
    ASSERT_TRUE(Protocol::receive(p.daemon, pk));
    DateTime ts;
    uint8_t tickets = 0;
    uint32_t value = 0, route = 0;
    std::string terminal;
    ASSERT_TRUE(Protocol::readDebitCmd(pk, ts, tickets, value, terminal, route));
    EXPECT_EQ(ts.toString("%F %T"), "2025-06-15 14:30:05");
    EXPECT_EQ(tickets, 2);
    EXPECT_EQ(value, 150u);
    EXPECT_EQ(terminal, "T0001");
    EXPECT_EQ(route, 0x12u);

    // Twenty data bytes still pass the receiver (and are acknowledged) but not the reader.
    Bytes frame{0x17, 0xE2, 0x00};
    frame.insert(frame.end(), 20, 0x01);
    uint16_t s = Protocol::checksum(frame.data(), frame.size());
    frame.push_back(s >> 8);
    frame.push_back(s & 0xFF);
    // Discards the ACK of the first frame, so that the next comparison sees the second reply
    // alone.
    p.drain();
    p.send(frame);
    ASSERT_TRUE(Protocol::receive(p.daemon, pk));
    EXPECT_EQ(p.drain(), ACK);
    // A value the frame does not contain: it must survive, which shows that a refused read leaves
    // its outputs as they were.
    tickets = 77;
    EXPECT_FALSE(Protocol::readDebitCmd(pk, ts, tickets, value, terminal, route));
    EXPECT_EQ(tickets, 77);
    EXPECT_EQ(terminal, "T0001");
}

TEST(TCPProtocol, CommandReadersRefuseShortDataAndDecodeTheirFields)
{
    Protocol::Packet pk;
    DateTime ts;
    Date date;
    uint8_t u8 = 0;
    uint32_t u32a = 0, u32b = 0;
    std::string s1, s2;
    int i1 = 0, i2 = 0, i3 = 0;
    unsigned long ul = 0;
    Bytes rest;
    // Each reader is paired with the smallest data size it accepts. Personalize, for example,
    // needs 1 + 30 + 20 + 4 = 55 bytes. The lambdas hold pk by reference, so they see the data
    // assigned just before the call.
    const std::vector<std::pair<size_t, std::function<bool()>>> readers = {
        {21, [&] { return Protocol::readDebitCmd(pk, ts, u8, u32a, s1, u32b); }},
        {20, [&] { return Protocol::readCreditCmd(pk, ts, date, u32a, s1); }},
        {2, [&] { return Protocol::readLogEntryCmd(pk, ul); }},
        {55, [&] { return Protocol::readPersonalizeCmd(pk, i1, s1, s2, date); }},
        {5, [&] { return Protocol::readBlockCmd(pk, date, i1); }},
        {1, [&] { return Protocol::readBuzzerCmd(pk, i1); }},
        {19, [&] { return Protocol::readUnlockSAMCmd(pk, i1, i2, i3, rest); }},
    };
    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(i);
        // One byte below the minimum must be refused and the exact minimum accepted. The filler
        // 0x01 also gives a day and month that exist.
        pk.data.assign(readers[i].first - 1, 0x01);
        EXPECT_FALSE(readers[i].second());
        pk.data.assign(readers[i].first, 0x01);
        EXPECT_TRUE(readers[i].second());
    }
    // Commands without parameters accept empty data; for Reset, a single extra byte is already too
    // much.
    pk.data.clear();
    EXPECT_TRUE(Protocol::readResetCmd(pk) && Protocol::readSearchCmd(pk) && Protocol::readGetInfoCmd(pk) &&
                Protocol::readGetVersionCmd(pk) && Protocol::readFormatCmd(pk));
    pk.data = {0x00};
    EXPECT_FALSE(Protocol::readResetCmd(pk));

    // Credit: a day and month of 0 count as 1; the terminal ID keeps all five bytes.
    pk.data = {0x01, 0x02, 0x07, 0xE9, 0x17, 0x3B, 0x3B, 0x00, 0x00, 0x07, 0xEA,
               0x00, 0x01, 0x00, 0x00, 'T', '1', 0x00, 0x00, 0x00};
    // The data are seven bytes of date and time, four of expiry date, four of value (0x00010000 =
    // 65536) and five of terminal ID.
    ASSERT_TRUE(Protocol::readCreditCmd(pk, ts, date, u32a, s1));
    EXPECT_EQ(ts.toString("%F %T"), "2025-02-01 23:59:59");
    EXPECT_EQ(date.toString("%F"), "2026-01-01");
    EXPECT_EQ(u32a, 65536u);
    // The length is given because the literal holds zero bytes, at which the plain constructor
    // would stop.
    EXPECT_EQ(s1, std::string("T1\0\0\0", 5));

    // Personalize: a name without a zero byte is all 30 bytes; the serial stops at its zero.
    pk.data.assign(55, 0x00);
    pk.data[0] = 0x01;
    // Fills bytes 1 to 30, right up to the serial at byte 31. A reader that looked for a zero byte
    // without a limit would run on into the "S7".
    for (int i = 0; i < 30; ++i) pk.data[1 + i] = 'A' + (i % 26);
    pk.data[31] = 'S';
    pk.data[32] = '7';
    pk.data[51] = 32;  // 32 January rolls over into February
    pk.data[52] = 1;
    pk.data[53] = 0x07;
    pk.data[54] = 0xE9;
    ASSERT_TRUE(Protocol::readPersonalizeCmd(pk, i1, s1, s2, date));
    EXPECT_EQ(i1, 1);
    EXPECT_EQ(s1.size(), 30u);
    EXPECT_EQ(s2, "S7");
    EXPECT_EQ(date.toString("%F"), "2025-02-01");

    // Five bytes are enough, and the sixth, 0xAA, is ignored: this reader sets a minimum size, not
    // an exact one.
    pk.data = {0x05, 0x03, 0x07, 0xE9, 0x02, 0xAA};
    ASSERT_TRUE(Protocol::readBlockCmd(pk, date, i1));
    EXPECT_EQ(date.toString("%F"), "2025-03-05");
    EXPECT_EQ(i1, 2);

    pk.data = {0x12, 0x34};
    ASSERT_TRUE(Protocol::readLogEntryCmd(pk, ul));
    EXPECT_EQ(ul, 0x1234u);

    pk.data.assign(19, 0x09);
    pk.data[0] = 1;
    pk.data[1] = 2;
    pk.data[2] = 3;
    // The first three bytes become the three numbers and the remaining 16 are handed over as they
    // are.
    ASSERT_TRUE(Protocol::readUnlockSAMCmd(pk, i1, i2, i3, rest));
    EXPECT_EQ((std::vector<int>{i1, i2, i3}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rest, Bytes(16, 0x09));
}

TEST(TCPProtocol, ResponsesByteForByte)
{
    // Several fields are deliberately too long, too short or too wide for their place in the
    // frame, to pin down how each is cut or padded.
    Protocol::CardInfo info;
    info.uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};  // cut to 7
    info.type = 0x100;                                            // low byte only
    info.passengerName = std::string(35, 'N');                    // cut to 30
    info.studentSN = "12345";                                     // padded to 20
    info.expiryDate = Date(2026, 12, 31);
    info.balance = 0x01020304;
    info.blocked = true;
    info.blockDate = Date(2025, 6, 15);
    info.logSize = 3;
    info.logCapacity = 10;

    // After the seven uid bytes, the balance shows as 01 02 03 04 and the expiry date as 1F 0C 07
    // EA, which is 31, 12 and 2026. The name fills 30 bytes, and the serial is five digits and 15
    // zeros.
    Bytes record{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x03, 0x01, 0x02, 0x03, 0x04, 0x00,
                 0x1F, 0x0C, 0x07, 0xEA, 0x01};
    record.insert(record.end(), 30, 'N');
    record.insert(record.end(), {'1', '2', '3', '4', '5'});
    record.insert(record.end(), 15, 0x00);
    // Builds the expected frame around the data. It uses Protocol::checksum itself, so frames made
    // here test the layout, while the checksum values rest on the literal frames and the checksum
    // test.
    auto framed = [](uint8_t op, Bytes data) {
        Bytes f{static_cast<uint8_t>(data.size() + 3), op, 0x04};
        f.insert(f.end(), data.begin(), data.end());
        uint16_t s = Protocol::checksum(f.data(), f.size());
        f.push_back(s >> 8);
        f.push_back(s & 0xFF);
        return f;
    };
    Bytes infoData = record;
    // The full card info repeats the record and adds the log capacity (10) before the log size
    // (3), the block date and 30 zero bytes.
    infoData.insert(infoData.end(), {0x00, 0x0A, 0x00, 0x03, 0x0F, 0x06, 0x07, 0xE9});
    infoData.insert(infoData.end(), 30, 0x00);

    // L = 0x2C = 44 leaves 41 data bytes: the five characters of "1.5.5" and 36 zeros of padding.
    Bytes version{0x2C, 0xC8, 0x04, 0x31, 0x2E, 0x35, 0x2E, 0x35};
    version.insert(version.end(), 36, 0x00);
    version.insert(version.end(), {0xFF, 0x11});

    // The amount is sent as a signed 32-bit number, so -300 becomes FF FF FE D4. In the same
    // response the terminal ID is cut to "TERM1" and the index 0x10005 to its low 16 bits, 00 05.
    Protocol::CardLogEntry entry{-300, "TERM123", DateTime(Date(2025, 6, 15), Time(14, 30, 5))};

    // An error response has eight data bytes: the low byte of the code (0x117 becomes 0x17), then
    // the extra bytes, padded with zeros to seven.
    const std::vector<std::pair<std::function<void(TCPClient&)>, Bytes>> cases = {
        {[](TCPClient& c) { Protocol::sendErrorResp(c, 1); },
         {0x0B, 0xC0, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x30}},
        {[](TCPClient& c) { Protocol::sendErrorResp(c, 0x117, {0xAB, 0xCD}); },
         framed(0xC0, {0x17, 0xAB, 0xCD, 0, 0, 0, 0, 0})},
        {[](TCPClient& c) { Protocol::sendVersionResp(c, "1.5.5"); }, version},
        {[](TCPClient& c) { Protocol::sendDebitOKResp(c); }, {0x03, 0xC2, 0x04, 0xFF, 0x37}},
        {[](TCPClient& c) { Protocol::sendCreditOKResp(c); }, {0x03, 0xC3, 0x04, 0xFF, 0x36}},
        {[](TCPClient& c) { Protocol::sendPersonalizeOKResp(c); }, {0x03, 0xC6, 0x04, 0xFF, 0x33}},
        {[](TCPClient& c) { Protocol::sendBlockOKResp(c); }, {0x03, 0xC7, 0x04, 0xFF, 0x32}},
        {[](TCPClient& c) { Protocol::sendFormatOKResp(c); }, {0x03, 0xC9, 0x04, 0xFF, 0x30}},
        {[](TCPClient& c) { Protocol::sendUnlockSAMOKResp(c); }, {0x03, 0xCA, 0x04, 0xFF, 0x2F}},
        {[](TCPClient& c) { Protocol::sendNACK(c); }, NACK},
        {[&](TCPClient& c) { Protocol::sendCardFoundResp(c, info); }, framed(0xC1, record)},
        {[&](TCPClient& c) { Protocol::sendCardInfoResp(c, info); }, framed(0xC4, infoData)},
        {[&](TCPClient& c) { Protocol::sendLogEntryResp(c, entry, 0x10005); },
         framed(0xC5, {0x00, 0x05, 'T', 'E', 'R', 'M', '1', 0x0F, 0x06, 0x07, 0xE9, 14, 30, 5, 0xFF, 0xFF,
                       0xFE, 0xD4})},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Pair p;
        cases[i].first(p.daemon);
        EXPECT_EQ(p.drain(), cases[i].second);
    }
    // 68 data bytes, three of header and two of checksum make 73. The info frame has 68 + 8 + 30 =
    // 106 data bytes, so its L is 109 = 0x6D.
    EXPECT_EQ(framed(0xC1, record).size(), 73u);
    EXPECT_EQ(framed(0xC4, infoData)[0], 0x6D);
}

// A peer that stopped reading: once nothing more fits, a frame that cannot go out whole within
// the send time-out closes the connection, since the stream would be out of step for good. The
// ACK of a received frame takes the same way.
TEST(TCPProtocol, AFrameNotSentWholeClosesTheClient)
{
    Quiet q;
    for (bool viaReceive : {false, true}) {
        SCOPED_TRACE(viaReceive ? "ACK" : "response");
        Pair p;
        const int fd = *p.daemon.getNative();
        // The descriptor is non-blocking only while the buffer is being filled, so that the loop
        // ends with a failed write instead of hanging. The old flags return before the frame is
        // sent, leaving the time-out to end that attempt.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const Bytes junk(4096, 0x55);
        while (::write(fd, junk.data(), junk.size()) > 0) { }
        ::fcntl(fd, F_SETFL, flags);
        p.daemon.setWriteTimeout(50);
        if (viaReceive) {
            // This direction has its own buffer, still empty, so the command gets through although
            // the reply cannot.
            p.send({0x03, 0xE0, 0x00, 0xFF, 0x1D});
            Protocol::Packet packet;
            // The result is not checked here: what counts is that the failed ACK closes the
            // connection.
            Protocol::receive(p.daemon, packet);
        } else {
            EXPECT_FALSE(Protocol::sendVersionResp(p.daemon, "1.5.5"));
        }
        EXPECT_FALSE(p.daemon.connected());
    }
}

TEST(TCPError, CodesGiveTheirExactTexts)
{
    // Codes outside the table, above it or negative, share the text "Unknown." but keep their
    // number when converted back to int.
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "No error."},
        {1, "Card not found."},
        {2, "Card removed too quickly."},
        {3, "Invalid Application ID."},
        {4, "Authentication with Master Key failed."},
        {5, "Authentication failed."},
        {6, "Could not read Value file."},
        {7, "Could not read Data file #1."},
        {8, "Could not read Data file #2."},
        {9, "Could not read Data file #3."},
        {10, "Could not write Value file."},
        {11, "Could not write Data file #1."},
        {12, "Could not write Data file #2."},
        {13, "Could not write Data file #3."},
        {14, "Card has INSUFFICIENT balance."},
        {15, "Lower Debit Limit exceeded."},
        {16, "Upper Credit Limit exceeded."},
        {17, "Transaction not committed."},
        {18, "Wrong amount committed."},
        {19, "Card is EXPIRED."},
        {20, "Card is BLOCKED."},
        {21, "Card is already debited."},
        {22, "Command is not supported."},
        {23, "Command has wrong size."},
        {24, "SAM configuration failed."},
        {25, "SAM lock/unlock failed."},
        {26, "SAM is not inserted."},
        {27, "Failed to format Card."},
        {28, "Could not create application."},
        {29, "Could not create file."},
        {30, "Unknown."},
        {-1, "Unknown."},
    };
    for (const auto& [code, text] : texts) {
        Error e(static_cast<Error::Code>(code));
        EXPECT_EQ(e.str(), text) << code;
        EXPECT_EQ(static_cast<int>(e), code);
        // Compares addresses, not texts: str() must return a reference to storage outside the
        // Error object, since the second object is a temporary that ends with this statement.
        EXPECT_EQ(&e.str(), &Error(static_cast<Error::Code>(code)).str()) << "one stored text per code";
    }
    Error w(Error::CommandWrongSize);
    EXPECT_TRUE(w == Error::CommandWrongSize);
    EXPECT_TRUE(w != Error::CommandNotSupported);
    EXPECT_EQ(w.code(), Error::CommandWrongSize);
}

TEST(TCPConfig, DefaultsMergeAndTypedReads)
{
    Config d;
    EXPECT_EQ(d.toJson(), nlohmann::json::parse(R"({"enabled":false,"listen_port":1415,"localonly":true})"));
    EXPECT_FALSE(d.enabled());
    EXPECT_EQ(d.listenPort(), 1415);
    EXPECT_TRUE(d.localonly());

    // Given keys replace the defaults, absent ones keep them, and a key the class has no getter
    // for stays in the JSON.
    Config c(nlohmann::json::parse(R"({"listen_port":2000,"extra":[1]})"));
    EXPECT_EQ(c.listenPort(), 2000);
    EXPECT_FALSE(c.enabled());
    EXPECT_TRUE(c.localonly());
    EXPECT_EQ(c.toJson()["extra"], nlohmann::json::parse("[1]"));
    c.setLocalonly(false);
    c.setListenPort(9000);
    EXPECT_FALSE(c.localonly());
    EXPECT_EQ(c.listenPort(), 9000);
    EXPECT_TRUE(c.toJson()["listen_port"].is_number_integer());
    c.fromJson(nlohmann::json::parse(R"({"enabled":true})"));
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.listenPort(), 9000) << "fromJson keeps the running values";

    // Numeric reads convert: 1415.9 loses its fraction and true counts as 1. Boolean reads do not,
    // so the number 1 is refused for localonly further down.
    EXPECT_EQ(Config(nlohmann::json::parse(R"({"listen_port":1415.9})")).listenPort(), 1415);
    EXPECT_EQ(Config(nlohmann::json::parse(R"({"listen_port":true})")).listenPort(), 1);

    // Returns the message of the type error, or an empty string if nothing was thrown, so a read
    // that wrongly succeeds fails the comparison.
    auto typeError = [](const Config& cfg, auto read) -> std::string {
        try {
            read(cfg);
        } catch (const nlohmann::json::type_error& e) {
            return e.what();
        }
        return "";
    };
    // Values of the wrong type are accepted on construction and only raise an error when their
    // getter is called. A document that is not an object, such as an array, already fails in the
    // constructor.
    Config bad(nlohmann::json::parse(R"({"enabled":"true","listen_port":"1415","localonly":1})"));
    EXPECT_EQ(typeError(bad, [](const Config& x) { x.enabled(); }),
              "[json.exception.type_error.302] type must be boolean, but is string");
    EXPECT_EQ(typeError(bad, [](const Config& x) { x.listenPort(); }),
              "[json.exception.type_error.302] type must be number, but is string");
    EXPECT_EQ(typeError(bad, [](const Config& x) { x.localonly(); }),
              "[json.exception.type_error.302] type must be boolean, but is number");
    EXPECT_THROW(Config(nlohmann::json::array()), nlohmann::json::type_error);
}
