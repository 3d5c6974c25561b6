/*
 * Moves TLV messages over a serial port. transmit hands the serialized payload to the shared
 * framing code, which writes back through writeBytes; receive lets that code pull bytes through
 * read and readBytes. Those two report a time-out by throwing, and receiveMessage turns the
 * exception into a null message.
 */
#include "terminals/T2151/Transport.h"

#include "SerialPort.h"
#include "terminals/TlvFrame.h"

#include <stdexcept>

namespace T2151 {

namespace {
constexpr const char* kPrefix = "[T2151] ";
}

Transport::Transport(SerialPort& port) : m_port(port) {}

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
    if (!transmit(message))
        return nullptr;
    return receive(timeout);
}

void Transport::setReadTimeout(int timeout)
{
    // The port is called only when the value differs from the last one set here.
    if (timeout == m_readTimeout)
        return;
    m_port.setReadTimeout(timeout);
    m_readTimeout = timeout;
}

int Transport::read()
{
    const int b = m_port.read();
    if (b < 0)
        throw std::runtime_error("Timeout");
    return b;
}

Transport::Bytes Transport::readBytes(size_t count)
{
    Bytes bytes = m_port.readBytes(count);
    if (bytes.size() != count)
        throw std::runtime_error("Timeout");
    return bytes;
}

bool Transport::writeBytes(const Bytes& bytes)
{
    // Only what arrives after the request can answer it.
    m_port.flush();
    // A short write counts as a failed send, so transceive returns null at once instead of waiting
    // for an answer.
    return m_port.writeBytes(bytes) == static_cast<int>(bytes.size());
}

uint16_t Transport::crc16(uint16_t crc, const Bytes& bytes)
{
    return TLV::crc16(crc, bytes);
}

}  // namespace T2151
