#pragma once
// Framing shared by the T2151 transports: start byte 0x1A, payload length (2 bytes, high
// byte first), payload, CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no
// final XOR) over everything before it, high byte first.
//
// The hunt for a frame and the reading of it are one algorithm for both links; the links
// differ only in how they fetch bytes, which the caller passes in. Byte sources throw
// std::runtime_error("Timeout") when the link has nothing more.

#include "Log.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace TLV {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t StartByte = 0x1A;
constexpr size_t MaxPayload = 65535;
constexpr size_t MaxFrame = MaxPayload + 5;

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        t[static_cast<size_t>(i)] = c;
    }
    return t;
}

inline constexpr std::array<uint16_t, 256> crc16_ccitt_table = makeCrc16Table();

uint16_t crc16(uint16_t crc, const uint8_t* data, size_t size);
inline uint16_t crc16(uint16_t crc, const Bytes& data) { return crc16(crc, data.data(), data.size()); }

// The whole frame around a payload of at most MaxPayload bytes.
Bytes frame(const Bytes& payload);

// The payload that stands for the two characters 'r' 'z' (a terminal that starts a ZMODEM
// receive in place of an answer): tag 1 holding 7.
const Bytes& rzPayload();

// Frame bytes a trace still shows while the exchange carries a secret: the start byte, the
// length and the command TLV (tag 1, its length, the command byte).
constexpr size_t TracedHeader = 7;

// Logs "<prefix>TX (% 3d) : <hex>" at debug level; under a secret-bearing exchange the data
// after the header is replaced by the marker.
void traceTx(const char* prefix, const Bytes& frame);

// Logs "<prefix>RX (% 3d) : <hex>" for a received payload of n bytes (rest holds the payload
// then the CRC), hiding the data past the header as traceTx does.
void traceRx(const char* prefix, const Bytes& rest, size_t n, uint16_t crc);

// One frame from the link: the payload, or nothing on a CRC error or a hunt that found no
// start byte within MaxFrame bytes. A link time-out escapes as the byte source's exception.
//   readByte(): int 0..255;  readBlock(n): exactly n bytes.
template <typename ReadByte, typename ReadBlock>
std::optional<Bytes> readFrame(const char* prefix, ReadByte&& readByte, ReadBlock&& readBlock)
{
    // A line that chatters without ever sending a start byte would otherwise hold the
    // caller for ever: no frame is longer than MaxFrame, so a hunt that long has none.
    size_t hunted = 0;
    for (;;) {
        if (hunted >= MaxFrame) {
            Log::error("%sNo start byte in %zu bytes", prefix, hunted);
            return std::nullopt;
        }
        int b = readByte();
        ++hunted;
        if (b == StartByte)
            break;
        if (b == 'r') {
            // The byte after 'r' is taken at once and never looked at as a start byte.
            int next = readByte();
            ++hunted;
            if (next == 'z')
                return rzPayload();
        }
    }
    const Bytes len = readBlock(2);
    const size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    const Bytes rest = readBlock(n + 2);

    const uint8_t head[3] = {StartByte, len[0], len[1]};
    const uint16_t expected = crc16(crc16(0xFFFF, head, 3), rest.data(), n);
    const uint16_t received = static_cast<uint16_t>((rest[n] << 8) | rest[n + 1]);
    if (Log::enabled(Log::Debug))
        traceRx(prefix, rest, n, received);
    if (expected != received) {
        Log::error("%sCRC Error (exp=%04X, recv=%04X)", prefix, expected, received);
        return std::nullopt;
    }
    return Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
}

// Frames and writes a payload through write(bytes) -> bool; a payload over MaxPayload is
// refused with an error line and nothing is written.
template <typename Write>
bool transmitPayload(const char* prefix, const Bytes& payload, Write&& write)
{
    if (payload.size() > MaxPayload) {
        Log::error("%sPayload too long for a frame (%zu bytes)", prefix, payload.size());
        return false;
    }
    const Bytes f = frame(payload);
    traceTx(prefix, f);
    return write(f);
}

// One message through a transport's read() and readBytes(n): null on a time-out or a
// broken link (both silent), a CRC error or a hunt without a start byte.
template <typename Message, typename Transport>
typename Message::Ptr receiveMessage(const char* prefix, Transport& transport)
{
    try {
        auto payload = readFrame(
            prefix, [&] { return transport.read(); }, [&](size_t n) { return transport.readBytes(n); });
        return payload ? Message::make(*payload) : nullptr;
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

}  // namespace TLV
