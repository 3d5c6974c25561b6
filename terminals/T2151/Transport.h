#pragma once
// Frames of the T2151 protocol on the serial line of a Yarus terminal. The port belongs to
// the driver and outlives the transport; no lock: one thread at a time.

#include "terminals/T2151/Message.h"

#include <cstdint>
#include <vector>

class SerialPort;

namespace T2151 {

class Transport {
public:
    using Bytes = std::vector<uint8_t>;

    explicit Transport(SerialPort& port);

    // Frames and writes the message; false when the payload is over 65535 bytes (nothing
    // is written then) or not every byte went out.
    bool transmit(const MessagePtr& message);
    // One frame within the time-out (ms, between bytes): its message, whatever its TLV
    // structure; null on time-out, a broken link, a short frame or a CRC error.
    MessagePtr receive(int timeout);
    // transmit, then receive when the send succeeded.
    MessagePtr transceive(const MessagePtr& message, int timeout);

    SerialPort& serial() { return m_port; }

    void setReadTimeout(int timeout);
    // One byte; throws std::runtime_error("Timeout") when none comes.
    int read();
    // Exactly count bytes; throws std::runtime_error("Timeout") when fewer come.
    Bytes readBytes(size_t count);
    // Discards what the line holds unread and unsent, then writes.
    bool writeBytes(const Bytes& bytes);

    static uint16_t crc16(uint16_t crc, const Bytes& bytes);

private:
    SerialPort& m_port;
    int m_readTimeout = 0;
};

}  // namespace T2151
