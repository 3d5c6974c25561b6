#pragma once
// Frames of the T2151 protocol on the TCP connection of a cVend terminal. The client
// belongs to the driver and outlives the transport. Input already waiting when a frame is
// written is dropped (logged at debug level): only what comes after a request answers it.
// transceive holds the mutex from the
// send to the end of the receive, so two threads never take each other's replies.

#include "terminals/cvend/Message.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class TCPClient;

namespace cvend {

class Transport {
public:
    using Bytes = std::vector<uint8_t>;

    explicit Transport(TCPClient& client);

    // Frames and writes the message; false when the payload is over 65535 bytes (nothing
    // is written then) or not every byte went out.
    bool transmit(const MessagePtr& message);
    // One frame within the time-out (ms, for each byte): its message, whatever its TLV
    // structure; null on time-out, a closed connection, a short frame or a CRC error.
    MessagePtr receive(int timeout);
    // transmit, then receive when the send succeeded, under the mutex.
    MessagePtr transceive(const MessagePtr& message, int timeout);
    // transceive, but a reply that accept refuses is dropped and the next one awaited, all
    // within the one time-out counted from the send.
    MessagePtr transceive(const MessagePtr& message, int timeout, const std::function<bool(const Message&)>& accept);

    TCPClient& client() { return m_client; }

    void setReadTimeout(int timeout);
    // One byte; throws std::runtime_error("Timeout") when none comes.
    int read();
    // Exactly count bytes, read one by one; throws std::runtime_error("Timeout") when
    // fewer come.
    Bytes readBytes(size_t count);
    // Drops the input waiting on the connection first.
    bool writeBytes(const Bytes& bytes);
    // Reads and drops the bytes already waiting; their count.
    size_t discardInput();

    static uint16_t crc16(uint16_t crc, const Bytes& bytes);

private:
    std::mutex m_mutex;
    TCPClient& m_client;
    int m_readTimeout = 0;
};

}  // namespace cvend
