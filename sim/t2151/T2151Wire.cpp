/*
 * Turns element lists into framed bytes for the T2151 line and back. On the way out, encode builds
 * the payload and frame wraps it. On the way in, scan classifies the front of a receive buffer and
 * copies out a whole frame's payload, which decode then splits into elements. Nothing is kept
 * between calls, so the caller owns the buffer and uses begin and end to drop what has been dealt
 * with.
 */
#include "sim/t2151/T2151Wire.h"

#include <algorithm>
#include <cstring>

namespace Sim {

uint16_t T2151Wire::crc(const uint8_t* data, size_t n, uint16_t crc)
{
    // Bit by bit on purpose: the host computes it from a table.
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register because bits are taken highest first.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

NFC::Bytes T2151Wire::frame(const NFC::Bytes& payload)
{
    const size_t n = std::min(payload.size(), MaxPayload);
    NFC::Bytes f;
    f.reserve(n + 5);
    f.push_back(StartByte);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
    f.insert(f.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    // The start byte and length are covered too. An empty payload still gives five bytes: 1A 00 00
    // and the CRC.
    const uint16_t c = crc(f);
    f.push_back(static_cast<uint8_t>(c >> 8));
    f.push_back(static_cast<uint8_t>(c));
    return f;
}

// Tag 12 with value 00 00 25 80 becomes 0C 00 04 00 00 25 80.
NFC::Bytes T2151Wire::encode(const TlvElements& elements)
{
    NFC::Bytes out;
    for (const TlvElement& e : elements) {
        const size_t n = std::min(e.value.size(), MaxPayload);
        out.push_back(static_cast<uint8_t>(e.tag));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), e.value.begin(), e.value.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

bool T2151Wire::decode(const NFC::Bytes& payload, TlvElements& elements)
{
    elements.clear();
    size_t at = 0;
    while (at < payload.size()) {
        if (payload.size() - at < 3)
            return false;
        const size_t n = static_cast<size_t>(payload[at + 1]) << 8 | payload[at + 2];
        // Subtracting from the size cannot wrap, since the check above ensured three header bytes.
        // A length of 0 is valid and gives an empty value.
        if (payload.size() - at - 3 < n)
            return false;
        TlvElement e;
        e.tag = payload[at];
        e.value.assign(payload.begin() + static_cast<std::ptrdiff_t>(at + 3),
                       payload.begin() + static_cast<std::ptrdiff_t>(at + 3 + n));
        elements.push_back(std::move(e));
        at += 3 + n;
    }
    return true;
}

const NFC::Bytes* T2151Wire::find(const TlvElements& elements, int tag)
{
    for (const TlvElement& e : elements)
        if (e.tag == tag)
            return &e.value;
    return nullptr;
}

// 00 00 25 80 gives 9600, and an empty value gives 0. Beyond four bytes the earlier ones are
// shifted out.
uint32_t T2151Wire::number(const NFC::Bytes& value)
{
    uint32_t v = 0;
    for (uint8_t b : value)
        v = v << 8 | b;
    return v;
}

NFC::Bytes T2151Wire::bigEndian(uint32_t value, int size)
{
    NFC::Bytes out;
    // Bytes above the fourth are written as 0, because shifting a 32-bit value by 32 or more is
    // undefined.
    for (int i = size - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(i >= 4 ? 0 : value >> (8 * i)));
    return out;
}

T2151Wire::Scan T2151Wire::scan(const NFC::Bytes& input)
{
    static const char rz[] = "rz\r";
    Scan s;
    const auto start = std::find(input.begin(), input.end(), StartByte);
    // Only bytes before the first start byte are searched, so an "rz" CR inside a frame's payload
    // is not mistaken for a transfer. A failed search returns start.
    const auto rzAt = std::search(input.begin(), start, rz, rz + 3);
    if (rzAt != start) {
        // The sender's ZRQINIT: ZPAD ZDLE 'B' then frame type 00 (hex header).
        static const char zrqinit[] = "*\x18" "B00";
        s.begin = static_cast<size_t>(rzAt - input.begin());
        s.end = s.begin + 3;
        const auto tail = input.begin() + static_cast<std::ptrdiff_t>(s.end);
        s.kind = std::search(tail, input.end(), zrqinit, zrqinit + 5) != input.end() ? Scan::Transfer
                                                                                      : Scan::RzWaiting;
        return s;
    }
    if (start == input.end()) {
        // Keep a trailing "r" or "rz": the rest of "rz" CR may still come.
        size_t keep = 0;
        if (!input.empty() && input.back() == 'r')
            keep = 1;
        else if (input.size() >= 2 && input[input.size() - 2] == 'r' && input.back() == 'z')
            keep = 2;
        s.kind = Scan::Nothing;
        // For "xrz" begin is 1, so only the x may be dropped.
        s.begin = input.size() - keep;
        return s;
    }
    s.begin = static_cast<size_t>(start - input.begin());
    const size_t left = input.size() - s.begin;
    if (left < 3) {
        s.kind = Scan::Partial;
        return s;
    }
    const size_t n = static_cast<size_t>(input[s.begin + 1]) << 8 | input[s.begin + 2];
    // The five extra bytes are the start byte, two of length and two of CRC.
    if (left < n + 5) {
        s.kind = Scan::Partial;
        return s;
    }
    s.kind = Scan::Frame;
    s.end = s.begin + n + 5;
    s.payload.assign(input.begin() + static_cast<std::ptrdiff_t>(s.begin + 3),
                     input.begin() + static_cast<std::ptrdiff_t>(s.begin + 3 + n));
    // A CRC mismatch still yields Frame with end set, so the caller can step over the damaged
    // frame.
    const uint16_t expected = crc(input.data() + s.begin, n + 3);
    const uint16_t received = static_cast<uint16_t>(input[s.end - 2] << 8 | input[s.end - 1]);
    s.crcOk = expected == received;
    return s;
}

} // namespace Sim
