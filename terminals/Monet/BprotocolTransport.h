#pragma once
// Framing of the Monet B and N protocols over UDP: STX, a 36-character ASCII header, the
// body, ETX, no checksum. Requests go out through a client connected to the terminal's
// address and fixed port; the terminal answers to that same port number on our side, so
// replies are read from a server bound there (never from the client's ephemeral port).
//
// Header (offsets from STX): 1 protocol letter 'B'/'N', 2 message type digit, 3 "01",
// 5 terminal id (8 characters, blanks until one has been learned), 13 yyMMddHHmmss,
// 25 "0000", 29 body length as 4 upper-case hex digits, 33 "A5A5".
//
// No lock: one exchange at a time per transport; the owner decides who uses it when.

#include "terminals/Monet/BprotocolMsg.h"

#include <cstdint>
#include <string>
#include <vector>

class UDPClient;
class UDPServer;

namespace MonetReader {

class BprotocolTransport {
public:
    static constexpr size_t HeaderSize = 36;
    static constexpr size_t TerminalIdSize = 8;
    /// The largest datagram taken from the socket.
    static constexpr size_t MaxDatagram = 4096;

    /// terminalAddress: the dotted address replies must come from.
    BprotocolTransport(UDPClient& client, UDPServer& server, const std::string& terminalAddress);

    std::string prepareHeader(const BprotocolMsg& msg, size_t bodyLength) const;
    bool transmit(const BprotocolMsg& msg);
    /// Null on time-out, receive error, a foreign sender or a datagram too short to carry
    /// a body.
    BprotocolMsgPtr receive(int timeoutMs);
    /// transmit, then receive when the send succeeded; null when it did not.
    BprotocolMsgPtr transceive(const BprotocolMsg& msg, int timeoutMs);

    /// The raw datagram (traced, not parsed, terminal id not learned); empty on time-out
    /// or error.
    std::vector<uint8_t> readBytes(int timeoutMs);
    bool writeBytes(const std::vector<uint8_t>& bytes);

    void getTerminalId(std::string& id) const { id = m_terminalId; }
    const std::string& terminalAddress() const { return m_terminalAddress; }

    static void printBprotocolMsg(const std::vector<uint8_t>& bytes, const char* direction);

    /// Turns one received datagram into a message, learning the terminal id from it; null
    /// for 37 bytes or fewer. Public for the fuzz target.
    BprotocolMsgPtr fromDatagram(const std::vector<uint8_t>& datagram);

private:
    /// One datagram from the terminal's address; false when none came.
    bool take(int timeoutMs, std::vector<uint8_t>& datagram);

    UDPClient& m_client;
    UDPServer& m_server;
    std::string m_terminalAddress;
    std::string m_terminalId;
};

} // namespace MonetReader
