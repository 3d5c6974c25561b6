/*
 * Turns the byte stream of one TCP client into validated packets, and results back into frames.
 * The length byte at the head of a frame counts itself, the opcode, the source and the data but
 * not the two checksum bytes, so a frame without data carries 3 and occupies 5 bytes. receive()
 * answers a frame with an ACK or NACK before it returns; a command reader then picks the fields
 * out of packet.data at fixed offsets. Responses collect their data with the put helpers and leave
 * through sendFrame. Only receive() can take a lock itself, so a caller that shares the client
 * between threads must hold its own around every other send.
 */
#include "ipc/tcp/TCPProtocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <sys/socket.h>

#include "Log.h"
#include "Time.h"

namespace IPC::TCP::Protocol {

namespace {

// Serves twice: as the client's read time-out while waiting for a first byte, and as the longest
// gap readRest accepts between two pieces of a frame.
constexpr int ReceiveTimeoutMs = 200;
// The longest a frame may take from its first byte to its last.
constexpr int FrameTimeoutMs = 2000;
// Of the values a length byte can take, only 255 is above this. receive() still reads such a frame
// to its end before refusing it.
constexpr size_t MaxLength = 254;

using Bytes = std::vector<uint8_t>;

// Neither this nor be32 checks bounds, so callers test the data size first. The bytes 12 34 give
// 0x1234.
uint32_t be16(const Bytes& d, size_t at) { return (uint32_t(d[at]) << 8) | d[at + 1]; }
// Each byte is widened to unsigned 32 bits before its shift; left as an int, a first byte of 0x80
// or more would be shifted into the sign bit.
uint32_t be32(const Bytes& d, size_t at)
{
    return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
}

// Day, month, year (big-endian 16 bits); a day or month of 0 counts as 1, and values past the
// end of a month or year roll over through the date's own normalisation.
Date readDate(const Bytes& d, size_t at)
{
    // The explicit int is needed because the byte and the literal 1 have different types, from
    // which std::max could not deduce one.
    int day = std::max<int>(d[at], 1);
    int month = std::max<int>(d[at + 1], 1);
    // The constructor takes year, month, day, the reverse of the wire order: 1F 0C 07 E8 becomes
    // Date(2024, 12, 31).
    return Date(static_cast<int>(be16(d, at + 2)), month, day);
}

// Takes seven bytes: the four of readDate, then three handed to Time in wire order without a range
// check here.
DateTime readTimestamp(const Bytes& d, size_t at)
{
    return DateTime(readDate(d, at), Time(d[at + 4], d[at + 5], d[at + 6]));
}

// Up to the first zero byte, or the whole field when it has none.
std::string readText(const Bytes& d, size_t at, size_t size)
{
    auto begin = d.begin() + static_cast<long>(at);
    auto end = begin + static_cast<long>(size);
    return std::string(begin, std::find(begin, end, uint8_t(0)));
}

// The casts drop whatever lies above 16 bits: 0x12345 goes out as 23 45.
void putBE16(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void putBE32(Bytes& out, uint32_t v)
{
    putBE16(out, v >> 16);
    putBE16(out, v & 0xFFFF);
}

// Writes the same four-byte layout that readDate reads.
void putDate(Bytes& out, const Date& date)
{
    out.push_back(static_cast<uint8_t>(date.day()));
    out.push_back(static_cast<uint8_t>(date.month()));
    putBE16(out, static_cast<uint32_t>(date.year()));
}

// The bytes cut to size or padded to it with zeros.
template <typename Seq> void putFixed(Bytes& out, const Seq& bytes, size_t size)
{
    // Works for strings and byte vectors alike. With a size of 10, 3 bytes get 7 zeros after them
    // and 12 bytes lose their last 2. A field that is filled completely has no terminating zero,
    // which readText accepts as well.
    size_t n = std::min(bytes.size(), size);
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    out.insert(out.end(), size - n, 0);
}

// One whole frame in a single write, so a partial frame only happens when the socket fails or
// its send time-out passes. A frame cut short cannot be taken back and leaves the stream out of
// step for good, so the connection ends there (an ACK or NACK included).
bool sendFrame(TCPClient& client, uint8_t opcode, const Bytes& data)
{
    Bytes frame;
    frame.reserve(data.size() + 5);
    // The sum must fit in one byte, so data may hold at most 252 bytes. The longest response built
    // here, the card info, has 106.
    frame.push_back(static_cast<uint8_t>(data.size() + 3));
    frame.push_back(opcode);
    frame.push_back(SourceDaemon);
    frame.insert(frame.end(), data.begin(), data.end());
    // Summed before the checksum bytes are appended, since they are not part of what it covers.
    uint16_t sum = checksum(frame.data(), frame.size());
    putBE16(frame, sum);
    if (client.write(frame) == static_cast<int>(frame.size()))
        return true;
    client.close();
    return false;
}

// Goes out as 03 D0 04 FF 29. The result is dropped here; a failed write shows afterwards as a
// closed client, which the caller of receive() can test.
void sendACK(TCPClient& client) { sendFrame(client, 0xD0, {}); }

// Builds the 68 bytes that both card responses start with: 7 + 1 + 4 + 1 + 4 + 1 + 30 + 20. The
// fixed widths keep every field at the same offset whatever the length of the uid or the texts.
Bytes cardRecord(const CardInfo& info)
{
    Bytes out;
    putFixed(out, info.uid, 7);
    out.push_back(0x03);
    putBE32(out, info.balance);
    out.push_back(static_cast<uint8_t>(info.type & 0xFF));
    putDate(out, info.expiryDate);
    out.push_back(info.blocked ? 1 : 0);
    putFixed(out, info.passengerName, 30);
    putFixed(out, info.studentSN, 20);
    return out;
}

// Runs the call with or without a mutex. The guard shares a block with the call so that it is held
// until the call returns or throws.
template <typename F> void locked(std::mutex* lock, F f)
{
    if (lock) {
        std::lock_guard<std::mutex> guard(*lock);
        f();
    } else {
        f();
    }
}

// Always returns false, so receive() can return its result directly. It is called only after the
// announced bytes have all been read, so the next receive() starts behind the refused frame.
bool refuse(TCPClient& client, std::mutex* writeLock)
{
    Log::error("[Protocol] Packet validation failed.");
    locked(writeLock, [&] { sendNACK(client); });
    return false;
}

} // namespace

namespace {

// Reads up to `count` bytes: each within ReceiveTimeoutMs of the one before (a silence ends the
// frame short, as the read time-out does), all of them within FrameTimeoutMs. The count read,
// or -1 when the connection is gone; `overdue` when the frame time ran out.
int readRest(TCPClient& client, Bytes& rest, size_t count, bool& overdue)
{
    // The clock starts once the first byte is already in. A steady clock keeps a change of the
    // system time from stretching or cutting the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FrameTimeoutMs);
    rest.resize(count);
    size_t got = 0;
    try {
        while (got < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                overdue = true;
                break;
            }
            // Waits for the shorter of the two limits. With 1500 ms left it waits 200, and silence
            // then means a short frame that receive() answers with a NACK. With 150 ms left it
            // waits 150, and running out means the frame time itself has passed, so the client is
            // dropped.
            if (!client.available(static_cast<int>(std::min<long long>(left, ReceiveTimeoutMs)))) {
                if (left <= ReceiveTimeoutMs)
                    overdue = true;
                break;
            }
            // One receive of what has arrived: TCPClient::read would wait for the rest.
            const ssize_t n = ::recv(*client.getNative(), rest.data() + got, count - got, MSG_DONTWAIT);
            if (n > 0) {
                // A return of 0 means the peer has closed. An interrupted or empty receive simply
                // goes round again, still bounded by the deadline.
                got += static_cast<size_t>(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                client.close();
                rest.clear();
                return -1;
            }
        }
    } catch (const std::exception&) {
        // available() closed the connection.
        rest.clear();
        return -1;
    }
    // Cuts the buffer, sized for the whole request, down to the bytes that arrived.
    rest.resize(got);
    return static_cast<int>(got);
}

} // namespace

uint16_t checksum(const uint8_t* bytes, size_t count)
{
    uint8_t s = 0;
    for (size_t i = 0; i < count; ++i) s = static_cast<uint8_t>(s + bytes[i]);
    // A sum of 0xD7 gives 0xFF29. The mask matters for a sum of 0, where the difference 0x10000
    // has to become 0.
    return static_cast<uint16_t>((0x10000 - s) & 0xFFFF);
}

// Takes no lock; a caller sharing the client with another thread must hold the mutex already.
void sendNACK(TCPClient& client) { sendFrame(client, 0xD1, {}); }

// False covers a quiet client, a refused frame and a lost connection alike, so the caller has to
// look at connected() to tell whether to go on.
bool receive(TCPClient& client, Packet& packet, std::mutex* writeLock)
{
    client.setReadTimeout(ReceiveTimeoutMs);
    uint8_t first = 0;
    if (client.read(&first, 1) != 1)
        return false;

    const size_t length = first;
    Bytes rest;
    bool overdue = false;
    // The length counts the byte already read but not the checksum, so what remains is length - 1
    // + 2. A length of 3 leaves 4 bytes to read.
    int got = readRest(client, rest, length + 1, overdue);
    if (overdue) {
        // A client that trickles its frame would hold the only client slot for as long as
        // it likes: a frame must be complete within FrameTimeoutMs of its first byte.
        Log::error("[Protocol] Packet not complete within %d ms (exp=%d, rcv=%d): client dropped.", FrameTimeoutMs,
                   static_cast<int>(length + 1), got);
        locked(writeLock, [&] { client.close(); });
        return false;
    }
    if (got != static_cast<int>(length + 1)) {
        Log::error("[Protocol] Incomplete packet received (exp=%d, rcv=%d).", static_cast<int>(length + 1), got);
        locked(writeLock, [&] { sendNACK(client); });
        return false;
    }
    Bytes frame;
    frame.reserve(length + 2);
    frame.push_back(first);
    frame.insert(frame.end(), rest.begin(), rest.end());

    packet.length = length;
    if (length > MaxLength) {
        Log::debug("[Protocol] Packet too large (cur=%d, max=%d).", static_cast<int>(length), 255);
        return refuse(client, writeLock);
    }
    // The checksum starts at index length. Even a length of 0 is readable here, because frame
    // always holds length + 2 bytes.
    packet.checksum = static_cast<uint16_t>(be16(frame, length));
    uint16_t expected = checksum(frame.data(), length);
    if (packet.checksum != expected) {
        Log::debug("[Protocol] Wrong checksum (recv=0x%04x, exp=0x%04x).", packet.checksum, expected);
        return refuse(client, writeLock);
    }
    // Only from here on are the opcode and source bytes known to belong to the frame.
    if (length < 3)
        return refuse(client, writeLock);

    packet.opcode = frame[1];
    // An ACK or NACK from the client goes through the remaining checks and reaches the caller as a
    // packet, like opcodes from 0xE0 up. Other values are refused.
    if (packet.opcode == 0xD0) {
        Log::debug("[Protocol] ACK received.");
    } else if (packet.opcode == 0xD1) {
        Log::debug("[Protocol] NACK received.");
    } else if (packet.opcode < 0xE0) {
        Log::debug("[Protocol] Opcode not supported (0x%02x).", packet.opcode);
        return refuse(client, writeLock);
    }
    packet.source = frame[2];
    if (packet.source != SourceClient) {
        Log::debug("[Protocol] Packet received with wrong direction.");
        return refuse(client, writeLock);
    }
    packet.data.assign(frame.begin() + 3, frame.begin() + static_cast<long>(length));
    // Confirms only that the frame arrived intact. The command has not run yet; its outcome
    // travels in a separate response.
    locked(writeLock, [&] { sendACK(client); });

    Log::debug("[Protocol] Packet Received!");
    Log::debug("[Protocol] Length   = %d", static_cast<int>(packet.length));
    Log::debug("[Protocol] Opcode   = 0x%02x", packet.opcode);
    Log::debug("[Protocol] Source   = 0x%02x", packet.source);
    std::string line = "[Protocol] Data     = (" + std::to_string(packet.data.size()) + ") ";
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : packet.data) {
        line += digits[b >> 4];
        line += digits[b & 0x0F];
        line += ' ';
    }
    Log::print(Log::Debug, line);
    Log::debug("[Protocol] Checksum = 0x%04x", packet.checksum);
    return true;
}

// These five commands carry no fields and demand exactly zero data bytes, whereas the readers
// below accept surplus bytes and ignore them or, for the last one, pass them on.
bool readResetCmd(const Packet& packet) { return packet.data.empty(); }
bool readSearchCmd(const Packet& packet) { return packet.data.empty(); }
bool readGetInfoCmd(const Packet& packet) { return packet.data.empty(); }
bool readGetVersionCmd(const Packet& packet) { return packet.data.empty(); }
bool readFormatCmd(const Packet& packet) { return packet.data.empty(); }

// Offsets: timestamp 0 to 6, tickets 7, value 8 to 11, terminal 12 to 16, route 17 to 20, hence
// the minimum of 21. The terminal text keeps any zero padding, which the caller has to trim.
bool readDebitCmd(const Packet& packet, DateTime& timestamp, uint8_t& tickets, uint32_t& valuePerTicket,
                  std::string& terminalID, uint32_t& routeID)
{
    const Bytes& d = packet.data;
    if (d.size() < 21)
        return false;
    timestamp = readTimestamp(d, 0);
    tickets = d[7];
    valuePerTicket = be32(d, 8);
    terminalID.assign(d.begin() + 12, d.begin() + 17);
    routeID = be32(d, 17);
    return true;
}

// Offsets: timestamp 0 to 6, expiry date 7 to 10, amount 11 to 14, terminal 15 to 19, hence the
// minimum of 20.
bool readCreditCmd(const Packet& packet, DateTime& timestamp, Date& expiryDate, uint32_t& amount,
                   std::string& terminalID)
{
    const Bytes& d = packet.data;
    if (d.size() < 20)
        return false;
    timestamp = readTimestamp(d, 0);
    expiryDate = readDate(d, 7);
    amount = be32(d, 11);
    terminalID.assign(d.begin() + 15, d.begin() + 20);
    return true;
}

bool readLogEntryCmd(const Packet& packet, unsigned long& index)
{
    if (packet.data.size() < 2)
        return false;
    index = be16(packet.data, 0);
    return true;
}

// One type byte, 30 of name, 20 of serial and 4 of date make the 55. Both texts end at their first
// zero.
bool readPersonalizeCmd(const Packet& packet, int& cardType, std::string& passengerName, std::string& studentSN,
                        Date& expiryDate)
{
    const Bytes& d = packet.data;
    if (d.size() < 55)
        return false;
    cardType = d[0];
    passengerName = readText(d, 1, 30);
    studentSN = readText(d, 31, 20);
    expiryDate = readDate(d, 51);
    return true;
}

bool readBlockCmd(const Packet& packet, Date& blockDate, int& blockReason)
{
    if (packet.data.size() < 5)
        return false;
    blockDate = readDate(packet.data, 0);
    blockReason = packet.data[4];
    return true;
}

bool readBuzzerCmd(const Packet& packet, int& kind)
{
    if (packet.data.empty())
        return false;
    kind = packet.data[0];
    return true;
}

// The three leading bytes are split off and everything behind them, at least 16 bytes, goes to
// rest.
bool readUnlockSAMCmd(const Packet& packet, int& a, int& b, int& c, std::vector<uint8_t>& rest)
{
    const Bytes& d = packet.data;
    if (d.size() < 19)
        return false;
    a = d[0];
    b = d[1];
    c = d[2];
    rest.assign(d.begin() + 3, d.end());
    return true;
}

// The uid field is always seven bytes, so the overload without a uid sends seven zeros in its
// place.
bool sendErrorResp(TCPClient& client, int code, const std::vector<uint8_t>& uid)
{
    Bytes data{static_cast<uint8_t>(code & 0xFF)};
    putFixed(data, uid, 7);
    return sendFrame(client, 0xC0, data);
}

bool sendErrorResp(TCPClient& client, int code) { return sendErrorResp(client, code, {}); }

bool sendCardFoundResp(TCPClient& client, const CardInfo& info) { return sendFrame(client, 0xC1, cardRecord(info)); }

// Appends 38 bytes to the shared record: capacity before size, the block date, and 30 zero bytes.
bool sendCardInfoResp(TCPClient& client, const CardInfo& info)
{
    Bytes data = cardRecord(info);
    putBE16(data, info.logCapacity);
    putBE16(data, info.logSize);
    putDate(data, info.blockDate);
    data.insert(data.end(), 30, 0);
    return sendFrame(client, 0xC4, data);
}

// The index wraps at 16 bits, so 65536 is sent as 0. A negative amount travels as two's
// complement: -250 becomes FF FF FF 06.
bool sendLogEntryResp(TCPClient& client, const CardLogEntry& entry, unsigned long index)
{
    Bytes data;
    putBE16(data, static_cast<uint32_t>(index & 0xFFFF));
    putFixed(data, entry.terminalID, 5);
    putDate(data, entry.timestamp.date());
    Time t = entry.timestamp.time();
    data.push_back(static_cast<uint8_t>(t.hour()));
    data.push_back(static_cast<uint8_t>(t.minute()));
    data.push_back(static_cast<uint8_t>(t.second()));
    putBE32(data, static_cast<uint32_t>(entry.amount));
    return sendFrame(client, 0xC5, data);
}

// Fixed at 41 data bytes; a version longer than 10 characters is cut.
bool sendVersionResp(TCPClient& client, const std::string& version)
{
    Bytes data;
    putFixed(data, version, 10);
    data.insert(data.end(), 31, 0);
    return sendFrame(client, 0xC8, data);
}

// The opcode alone carries these results.
bool sendDebitOKResp(TCPClient& client) { return sendFrame(client, 0xC2, {}); }
bool sendCreditOKResp(TCPClient& client) { return sendFrame(client, 0xC3, {}); }
bool sendPersonalizeOKResp(TCPClient& client) { return sendFrame(client, 0xC6, {}); }
bool sendBlockOKResp(TCPClient& client) { return sendFrame(client, 0xC7, {}); }
bool sendFormatOKResp(TCPClient& client) { return sendFrame(client, 0xC9, {}); }
bool sendUnlockSAMOKResp(TCPClient& client) { return sendFrame(client, 0xCA, {}); }

} // namespace IPC::TCP::Protocol
