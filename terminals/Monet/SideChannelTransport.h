#pragma once
// Framing of the Monet side channel on its TCP connection: two length bytes (big-endian,
// the count of bytes that follow), then the body; no start byte, checksum or trailer.
//
// A body cut short by a time-out is never handed on as a whole message: the transport
// remembers how many bytes that frame still owes and discards them when they come, so they
// are not read as the next frame's length. It also keeps a lone length byte until its
// partner arrives.
//
// The driver owns, connects and closes the client; the transport only reads and writes.
// No lock: one transport must not be used from two threads at once.

#include "terminals/Monet/SideChannelMsg.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TCPClient;

namespace MonetReader {

class SideChannelTransport {
public:
    using Bytes = std::vector<uint8_t>;
    /// The largest body the two length bytes can announce.
    static constexpr size_t MaxBody = 0xFFFF;

    explicit SideChannelTransport(TCPClient& client);

    /// Drains what the terminal sent unasked, then sends one frame.
    bool transmit(const SideChannelMsgPtr& msg);
    /// One frame, decoded; null on time-out, a closed connection, an empty or a cut body.
    SideChannelMsgPtr receive(int timeoutMs);
    /// transmit, then receive when the send succeeded; null when it did not.
    SideChannelMsgPtr transceive(const SideChannelMsgPtr& msg, int timeoutMs);
    /// Reads and discards every frame already waiting.
    void dropPendingMessages();
    /// One frame's body, undecoded; empty when receive would give null.
    Bytes readBytes(int timeoutMs);
    bool writeBytes(const Bytes& bytes);

    /// Forgets a cut frame's owed bytes and a lone length byte: for a new connection.
    void reset();
    /// Bytes of a cut frame not yet discarded.
    size_t owed() const { return m_owed; }

    static void printSideChannelMsg(const Bytes& bytes, const char* label);

private:
    enum class Read { Nothing, Whole, Cut };
    /// One frame's body with the client's read time-out already set.
    Read readFrame(Bytes& body);
    /// Discards owed bytes; false while some are still owed.
    bool skipOwed();
    void setTimeout(int timeoutMs);
    void lost();

    TCPClient& m_client;
    size_t m_owed = 0;
    Bytes m_length;   ///< length bytes of the frame being read
};

} // namespace MonetReader
