#include "terminals/Monet/SideChannelTransport.h"

#include "Log.h"
#include "nfc/SensitiveExchange.h"
#include "TCPClient.h"

#include <algorithm>
#include <stdexcept>

namespace MonetReader {

namespace {

// A drained frame may still be on its way; it is given this long per read.
constexpr int DrainTimeoutMs = 1;

} // namespace

SideChannelTransport::SideChannelTransport(TCPClient& client)
    : m_client(client)
{
}

void SideChannelTransport::setTimeout(int timeoutMs)
{
    // The client reads a time-out of 0 as no time-out at all.
    m_client.setReadTimeout(std::max(1, timeoutMs));
}

void SideChannelTransport::reset()
{
    m_owed = 0;
    m_length.clear();
}

void SideChannelTransport::lost()
{
    // The client closed the connection; whatever it owed goes with it.
    reset();
}

bool SideChannelTransport::skipOwed()
{
    uint8_t scratch[1024];
    while (m_owed > 0) {
        const size_t want = std::min(m_owed, sizeof scratch);
        const int r = m_client.read(scratch, want);
        if (r < 0) {
            lost();
            return false;
        }
        m_owed -= static_cast<size_t>(r);
        Log::debug("[Monet] Discarded %d late bytes of a cut frame (%zu still owed)", r, m_owed);
        if (static_cast<size_t>(r) < want)
            return m_owed == 0;
    }
    return true;
}

SideChannelTransport::Read SideChannelTransport::readFrame(Bytes& body)
{
    body.clear();
    if (!skipOwed())
        return Read::Nothing;
    if (m_length.size() < 2) {
        const int r = m_client.read(m_length, 2 - m_length.size());
        if (r < 0) {
            lost();
            return Read::Nothing;
        }
        if (m_length.size() < 2)
            return Read::Nothing;
    }
    const size_t length = static_cast<size_t>(m_length[0]) << 8 | m_length[1];
    m_length.clear();
    if (length == 0)
        return Read::Whole;
    const int r = m_client.read(body, length);
    if (r < 0) {
        lost();
        body.clear();
        Log::error("[Monet] Error receiving %d bytes", static_cast<int>(length));
        return Read::Cut;
    }
    if (body.size() < length) {
        Log::error("[Monet] Error receiving %d bytes", static_cast<int>(length));
        m_owed = length - body.size();
        return Read::Cut;
    }
    printSideChannelMsg(body, "RX");
    return Read::Whole;
}

SideChannelTransport::Bytes SideChannelTransport::readBytes(int timeoutMs)
{
    setTimeout(timeoutMs);
    Bytes body;
    if (readFrame(body) != Read::Whole)
        body.clear();
    return body;
}

SideChannelMsgPtr SideChannelTransport::receive(int timeoutMs)
{
    const Bytes body = readBytes(timeoutMs);
    if (body.empty())
        return nullptr;
    return SideChannelMsg::make(body);
}

void SideChannelTransport::dropPendingMessages()
{
    try {
        while (m_client.available(0)) {
            setTimeout(DrainTimeoutMs);
            Bytes body;
            if (readFrame(body) == Read::Nothing)
                break;
        }
    } catch (const std::runtime_error&) {
        // The poll failed and the client closed the connection: the send reports it.
        lost();
    }
}

bool SideChannelTransport::transmit(const SideChannelMsgPtr& msg)
{
    dropPendingMessages();
    const Bytes body = msg ? msg->serialize() : Bytes{};
    // Two length bytes: a longer body would go out with a wrong length.
    if (body.size() > MaxBody) {
        Log::error("[Monet] Message body too long to send: %zu bytes", body.size());
        return false;
    }
    Bytes frame;
    frame.reserve(2 + body.size());
    frame.push_back(static_cast<uint8_t>(body.size() >> 8));
    frame.push_back(static_cast<uint8_t>(body.size() & 0xFF));
    frame.insert(frame.end(), body.begin(), body.end());
    return writeBytes(frame);
}

bool SideChannelTransport::writeBytes(const Bytes& bytes)
{
    printSideChannelMsg(bytes, "TX");
    // A frame sent in part leaves the terminal waiting for the rest: that is no success.
    const int r = m_client.write(bytes);
    if (r <= 0 || static_cast<size_t>(r) != bytes.size()) {
        if (r < 0)
            lost();
        Log::error("[Monet] Error sending TCP message");
        return false;
    }
    return true;
}

SideChannelMsgPtr SideChannelTransport::transceive(const SideChannelMsgPtr& msg, int timeoutMs)
{
    if (!transmit(msg))
        return nullptr;
    return receive(timeoutMs);
}

void SideChannelTransport::printSideChannelMsg(const Bytes& bytes, const char* label)
{
    if (!Log::enabled(Log::Debug))
        return;
    // Under a secret-bearing exchange the frame keeps its length and its header bytes (length,
    // command, status), never its data.
    if (NFC::SensitiveExchange::active()) {
        const Bytes header(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(bytes.size(), 4)));
        Log::debug("[Monet] %s (% 3d): %s%s", label, static_cast<int>(bytes.size()), Log::cutHex(header).c_str(),
                   NFC::SensitiveExchange::Marker);
        return;
    }
    Log::debug("[Monet] %s (% 3d): %s", label, static_cast<int>(bytes.size()), Log::cutHex(bytes).c_str());
}

} // namespace MonetReader
