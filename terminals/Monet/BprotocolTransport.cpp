/*
 * Frames messages as UDP datagrams and unpacks the replies. Sending serializes the body, puts a
 * header with its length before it and encloses both in STX and ETX; receiving waits for one
 * datagram, compares its sender with the terminal's address and parses what lies between header
 * and ETX. The terminal id links the two directions: it starts as spaces, is taken from each
 * unpacked datagram and goes into the headers sent afterwards.
 */
#include "terminals/Monet/BprotocolTransport.h"

#include "DateTime.h"
#include "Log.h"
#include "String.h"
#include "UDPClient.h"
#include "UDPServer.h"

namespace MonetReader {

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
// STX, header and ETX: a datagram of this size carries an empty body.
constexpr size_t Framing = 1 + BprotocolTransport::HeaderSize + 1;

} // namespace

BprotocolTransport::BprotocolTransport(UDPClient& client, UDPServer& server, const std::string& terminalAddress)
    : m_client(client)
    , m_server(server)
    , m_terminalAddress(terminalAddress)
    , m_terminalId(TerminalIdSize, ' ')
{
}

// The parts must add up to HeaderSize, since fromDatagram finds the body by that size.
std::string BprotocolTransport::prepareHeader(const BprotocolMsg& msg, size_t bodyLength) const
{
    std::string header;
    header.reserve(HeaderSize);
    header += msg.isNprotocol() ? 'N' : 'B';
    // One character, so the type must lie between 0 and 9.
    header += static_cast<char>('0' + msg.messageType());
    header += "01";
    header += m_terminalId;
    // yyMMddHHmmss: the four-digit year cut to two.
    header += DateTime::currentDateTime().toString("%Y%m%d%H%M%S").substr(2);
    header += "0000";
    // High byte first, in hex: a body of 300 bytes gives "012C".
    header += String::format("%02X%02X", static_cast<unsigned>((bodyLength >> 8) & 0xFF),
                             static_cast<unsigned>(bodyLength & 0xFF));
    header += "A5A5";
    return header;
}

bool BprotocolTransport::transmit(const BprotocolMsg& msg)
{
    const std::string body = msg.serialize();
    // The length field holds 16 bits: a longer body would go out with a wrong length.
    if (body.size() > 0xFFFF) {
        Log::error("[Monet] Message body too long to send: %zu bytes", body.size());
        return false;
    }
    const std::string header = prepareHeader(msg, body.size());
    std::vector<uint8_t> datagram;
    datagram.reserve(Framing + body.size());
    datagram.push_back(STX);
    datagram.insert(datagram.end(), header.begin(), header.end());
    datagram.insert(datagram.end(), body.begin(), body.end());
    datagram.push_back(ETX);
    return writeBytes(datagram);
}

bool BprotocolTransport::writeBytes(const std::vector<uint8_t>& bytes)
{
    printBprotocolMsg(bytes, "TX");
    if (!m_client.send(bytes)) {
        Log::error("[Monet] UDP send() returned error: %s", m_client.error());
        return false;
    }
    return true;
}

// Waits for one datagram. A time-out, a receive error and a foreign sender all give false, and the
// callers do not learn which it was.
bool BprotocolTransport::take(int timeoutMs, std::vector<uint8_t>& datagram)
{
    if (!m_server.available(timeoutMs)) {
        Log::error("[Monet] UDP timeout occurred");
        return false;
    }
    std::string address;
    uint16_t port = 0;
    if (!m_server.receive(datagram, address, port, MaxDatagram)) {
        Log::error("[Monet] UDP receive() returned error: %s", m_server.error());
        return false;
    }
    // Logged before the sender is compared, so dropped datagrams show up in the trace as well.
    printBprotocolMsg(datagram, "RX");
    if (address != m_terminalAddress) {
        Log::error("[Monet] Dropped a datagram from %s:%u (the terminal is %s)", Log::cut(address, 64).c_str(),
                   static_cast<unsigned>(port), m_terminalAddress.c_str());
        return false;
    }
    return true;
}

BprotocolMsgPtr BprotocolTransport::receive(int timeoutMs)
{
    std::vector<uint8_t> datagram;
    if (!take(timeoutMs, datagram))
        return nullptr;
    return fromDatagram(datagram);
}

BprotocolMsgPtr BprotocolTransport::fromDatagram(const std::vector<uint8_t>& datagram)
{
    if (datagram.size() < Framing)
        return nullptr;
    // The id follows STX, the protocol letter, the type digit and "01", hence offset 5. The size
    // check above must come first.
    m_terminalId.assign(reinterpret_cast<const char*>(datagram.data()) + 5, TerminalIdSize);
    BprotocolMsgPtr msg;
    // An empty body is a valid message without fields. The body's length follows from the
    // datagram's size; the header's length field is not read.
    if (datagram.size() == Framing)
        msg = BprotocolMsg::make();
    else
        msg = BprotocolMsg::make(std::string(reinterpret_cast<const char*>(datagram.data()) + 1 + HeaderSize,
                                             datagram.size() - Framing));
    // Set after parsing, because both make functions leave the type at 0. The protocol letter is
    // not carried over, so isNprotocol stays false on replies.
    msg->setMessageType(static_cast<int>(datagram[2]) - '0');
    return msg;
}

BprotocolMsgPtr BprotocolTransport::transceive(const BprotocolMsg& msg, int timeoutMs)
{
    // A failed send returns at once instead of waiting for an answer. Callers that use transceive
    // therefore see it as a missing reply, not as NotSent.
    if (!transmit(msg))
        return nullptr;
    return receive(timeoutMs);
}

std::vector<uint8_t> BprotocolTransport::readBytes(int timeoutMs)
{
    std::vector<uint8_t> datagram;
    // The buffer can already hold a foreign datagram when take fails, so an empty vector is
    // returned in its place.
    if (!take(timeoutMs, datagram))
        return {};
    return datagram;
}

void BprotocolTransport::printBprotocolMsg(const std::vector<uint8_t>& bytes, const char* direction)
{
    // Spares the hex and text formatting when debug output is off.
    if (!Log::enabled(Log::Debug))
        return;
    Log::debug("================================================== %s "
               "==================================================",
               direction);
    Log::debug("[Monet] (% 5d): %s", static_cast<int>(bytes.size()), Log::cutHex(bytes).c_str());
    std::string ascii;
    // Drops STX and ETX and shows the separators as dots; anything shorter than three bytes has
    // nothing between the two and prints as an empty line.
    if (bytes.size() >= 3) {
        ascii.assign(bytes.begin() + 1, bytes.end() - 1);
        for (char& c : ascii)
            if (c == BprotocolMsg::FS || c == BprotocolMsg::GS)
                c = '.';
    }
    Log::debug("[Monet] (ASCII): %s", Log::cut(ascii).c_str());
    Log::debug("%s", std::string(104, '=').c_str());
}

} // namespace MonetReader
