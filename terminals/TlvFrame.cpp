/*
 * Builds outgoing frames, computes the checksum used in both directions, and writes the debug
 * traces. Sending goes through frame and then traceTx, while the receiving template checks the CRC
 * with crc16 and logs through traceRx. Both traces ask SensitiveExchange whether to cut the data
 * short.
 */
#include "terminals/TlvFrame.h"

#include "nfc/SensitiveExchange.h"

#include <algorithm>

namespace TLV {

// The running value goes in and comes out, so a checksum can be taken in pieces: readFrame feeds
// the three header bytes first and continues with the payload.
uint16_t crc16(uint16_t crc, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_ccitt_table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

Bytes frame(const Bytes& payload)
{
    const size_t n = payload.size();
    Bytes f;
    f.reserve(n + 5);
    f.push_back(StartByte);
    // High byte first: a payload of 300 bytes gives 0x01, 0x2C.
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    // Taken while f holds just the start byte, length and payload; the CRC bytes must be appended
    // afterwards.
    const uint16_t crc = crc16(0xFFFF, f);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    return f;
}

const Bytes& rzPayload()
{
    static const Bytes p{0x01, 0x00, 0x01, 0x07};
    return p;
}

void traceRx(const char* prefix, const Bytes& rest, size_t n, uint16_t crc)
{
    if (NFC::SensitiveExchange::active()) {
        // The start byte and length are printed separately, which leaves 7 - 3 = 4 payload bytes
        // to show, or fewer if the payload is shorter. The CRC is left out too.
        const size_t shown = std::min(n, TracedHeader - 3);
        Log::debug("%sRX (% 3d) : %X%04X%s%s", prefix, static_cast<int>(n + 5), StartByte, static_cast<unsigned>(n),
                   Log::cutHex(rest.data(), shown).c_str(), NFC::SensitiveExchange::Marker);
        return;
    }
    Log::debug("%sRX (% 3d) : %X%04X%s%02X", prefix, static_cast<int>(n + 5), StartByte, static_cast<unsigned>(n),
               Log::cutHex(rest.data(), n).c_str(), crc);
}

void traceTx(const char* prefix, const Bytes& frame)
{
    // Avoids building the hex text when debug logging is off; for traceRx, readFrame makes this
    // check.
    if (!Log::enabled(Log::Debug))
        return;
    if (NFC::SensitiveExchange::active()) {
        const size_t shown = std::min(frame.size(), TracedHeader);
        Log::debug("%sTX (% 3d) : %s%s", prefix, static_cast<int>(frame.size()),
                   Log::cutHex(frame.data(), shown).c_str(), NFC::SensitiveExchange::Marker);
        return;
    }
    Log::debug("%sTX (% 3d) : %s", prefix, static_cast<int>(frame.size()), Log::cutHex(frame).c_str());
}

}  // namespace TLV
