#pragma once

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Card-data byte codecs: read or write a field at an iterator into a byte vector and move the
// iterator past it. A pop is given the end of the bytes it may read and throws
// std::out_of_range, with the iterator where it was, when the field does not fit: the bytes
// come from outside, and a short answer must not be read past its end. The pushes write into
// a vector the caller has sized for the whole record.
namespace ByteCodec {

using Bytes = std::vector<uint8_t>;

namespace detail {
inline void need(Bytes::const_iterator it, Bytes::const_iterator end, size_t n)
{
    if (it > end || static_cast<size_t>(std::distance(it, end)) < n)
        throw std::out_of_range("ByteCodec: field of " + std::to_string(n) + " bytes past the end");
}
} // namespace detail

inline uint8_t popByte(Bytes::const_iterator& it, Bytes::const_iterator end)
{
    detail::need(it, end, 1);
    return *it++;
}

/// Four bytes, most significant first.
inline uint32_t popReverseLong(Bytes::const_iterator& it, Bytes::const_iterator end)
{
    detail::need(it, end, 4);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | *it++;
    return value;
}

inline Bytes popVector(Bytes::const_iterator& it, Bytes::const_iterator end, size_t n)
{
    detail::need(it, end, n);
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
