#pragma once
// The terminal's side of the T2151 line, written for the simulator alone: TLV payloads
// (tag byte, 16-bit big-endian length, value), frames (1A, 16-bit big-endian payload length,
// payload, CRC-16/CCITT-FALSE over everything before it, high byte first) and the scan that
// finds frames and the ZMODEM sender's start in a stream of received bytes.

#include "nfc/NFCDriver.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Sim {

struct TlvElement
{
    int tag = 0;
    NFC::Bytes value;

    bool operator==(const TlvElement& other) const { return tag == other.tag && value == other.value; }
};
using TlvElements = std::vector<TlvElement>;

class T2151Wire {
public:
    static constexpr uint8_t StartByte = 0x1A;
    /// Largest payload a frame carries (the length field's range).
    static constexpr size_t MaxPayload = 0xFFFF;

    /// CRC-16/CCITT-FALSE (polynomial 1021, start FFFF, no reflection, no final XOR).
    static uint16_t crc(const uint8_t* data, size_t n, uint16_t crc = 0xFFFF);
    static uint16_t crc(const NFC::Bytes& data) { return crc(data.data(), data.size()); }
    /// The frame around a payload (at most MaxPayload bytes; longer ones are cut there).
    static NFC::Bytes frame(const NFC::Bytes& payload);

    static NFC::Bytes encode(const TlvElements& elements);
    /// False when the bytes do not end exactly with an element; the elements before the
    /// damage are kept.
    static bool decode(const NFC::Bytes& payload, TlvElements& elements);
    /// The value bytes of the first element with the tag; null when absent.
    static const NFC::Bytes* find(const TlvElements& elements, int tag);
    /// An integer element's value, big-endian in its own length (the last four bytes count).
    static uint32_t number(const NFC::Bytes& value);
    /// value in `size` big-endian bytes.
    static NFC::Bytes bigEndian(uint32_t value, int size);

    /// What the front of a received byte stream holds.
    struct Scan
    {
        enum Kind {
            Nothing,    // no start byte and no "rz" CR: keep only `begin..` (a possible start of "rz")
            Partial,    // a frame starts at `begin` but has not arrived whole
            Frame,      // a whole frame from `begin` to `end`; `crcOk`, `payload`
            RzWaiting,  // "rz" CR at `begin`, the ZRQINIT header not yet seen
            Transfer,   // "rz" CR at `begin` followed by a ZRQINIT header; `end` is just past the CR
        };
        Kind kind = Nothing;
        size_t begin = 0;
        size_t end = 0;
        bool crcOk = false;
        NFC::Bytes payload;
    };
    static Scan scan(const NFC::Bytes& input);
};

} // namespace Sim
