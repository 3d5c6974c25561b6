#pragma once

#include <cstdint>
#include <vector>

// Card-data byte codecs: read or write a field at an iterator into a byte vector and move the
// iterator past it. None of them checks bounds: the caller makes sure the bytes to read are
// there and the room to write exists before each call.
namespace ByteCodec {

using Bytes = std::vector<uint8_t>;

/// Four bytes, most significant first.
inline uint32_t popReverseLong(Bytes::const_iterator& it)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | *it++;
    return value;
}

inline Bytes popVector(Bytes::const_iterator& it, size_t n)
{
    Bytes out(it, it + static_cast<std::ptrdiff_t>(n));
    it += static_cast<std::ptrdiff_t>(n);
    return out;
}

/// Four bytes, most significant first.
inline void pushReverseLong(Bytes::iterator& it, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) *it++ = static_cast<uint8_t>(value >> shift);
}

inline void pushVector(Bytes::iterator& it, const Bytes& data)
{
    for (uint8_t b : data) *it++ = b;
}

} // namespace ByteCodec
