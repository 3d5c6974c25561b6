/*
 * Carries framed messages over one TCP client: a message is serialized, wrapped in a frame and
 * written, and a reply is read back byte by byte through the same object. Waiting input is dropped
 * just before each write, so a following receive sees later bytes only. Both transceive forms hold
 * the mutex over the send and the receive; transmit and receive called alone take no lock.
 */
#include "terminals/cvend/Transport.h"

#include "Log.h"
#include "TCPClient.h"
#include "terminals/TlvFrame.h"

#include <chrono>
#include <stdexcept>

namespace cvend {

namespace {
constexpr const char* kPrefix = "[cvend] ";
}

Transport::Transport(TCPClient& client) : m_client(client) {}

bool Transport::transmit(const MessagePtr& message)
{
    return TLV::transmitPayload(kPrefix, message->serialize(), [this](const Bytes& frame) { return writeBytes(frame); });
}

MessagePtr Transport::receive(int timeout)
{
    setReadTimeout(timeout);
    return TLV::receiveMessage<Message>(kPrefix, *this);
}

MessagePtr Transport::transceive(const MessagePtr& message, int timeout)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!transmit(message))
        return nullptr;
    return receive(timeout);
}

MessagePtr Transport::transceive(const MessagePtr& message, int timeout, const std::function<bool(const Message&)>& accept)
{
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!transmit(message))
        return nullptr;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout);
    for (int left = timeout;;) {
        auto reply = receive(left);
        if (!reply || accept(*reply))
            return reply;
        // Rounding up keeps a remainder below 1 ms from ending the wait early: 0.4 ms becomes 1.
        // With a time-out of 2000 and a refused reply 700 ms after the send, the next receive gets
        // 1300.
        left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        if (left <= 0)
            return nullptr;
    }
}

void Transport::setReadTimeout(int timeout)
{
    // The client is told only of a change, so its read time-out must be set through here alone, or
    // m_readTimeout no longer matches it.
    if (timeout == m_readTimeout)
        return;
    m_client.setReadTimeout(timeout);
    m_readTimeout = timeout;
}

int Transport::read()
{
    const int b = m_client.read();
    if (b < 0)
        throw std::runtime_error("Timeout");
    return b;
}

Transport::Bytes Transport::readBytes(size_t count)
{
    Bytes bytes;
    bytes.reserve(count);
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<uint8_t>(read()));
    return bytes;
}

bool Transport::writeBytes(const Bytes& bytes)
{
    // Only what arrives after the request can answer it: a late answer to an operation
    // that stopped waiting must not become the answer to this one.
    discardInput();
    return m_client.write(bytes) == static_cast<int>(bytes.size());
}

size_t Transport::discardInput()
{
    size_t dropped = 0;
    // Each byte read is one already waiting: the read does not block.
    while (m_client.available(0)) {
        if (m_client.read() < 0)
            break;
        ++dropped;
    }
    if (dropped)
        Log::debug("%sDiscarded %zu bytes of input", kPrefix, dropped);
    return dropped;
}

uint16_t Transport::crc16(uint16_t crc, const Bytes& bytes)
{
    return TLV::crc16(crc, bytes);
}

}  // namespace cvend
