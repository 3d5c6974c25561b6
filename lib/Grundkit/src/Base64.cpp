#include "Base64.h"

#include <limits>
#include <stdexcept>

namespace {

const char b64_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 7-bit character code -> 6-bit value; 64 marks a character outside the alphabet.
constexpr unsigned char reverse_table[128] = {
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 62, 64, 64, 64, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 64, 64, 64, 64, 64, 64,
    64, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 64, 64, 64, 64, 64,
    64, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 64, 64, 64, 64, 64,
};

template <typename Bytes>
std::string encodeBytes(const Bytes& data, const char* tooLarge)
{
    const size_t n = data.size();
    if (n > (std::numeric_limits<size_t>::max() - 2) / 4 * 3)
        throw std::length_error(tooLarge);
    std::string out(4 * ((n + 2) / 3), '=');
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
        out[o++] = b64_table[(v >> 18) & 0x3F];
        out[o++] = b64_table[(v >> 12) & 0x3F];
        out[o++] = b64_table[(v >> 6) & 0x3F];
        out[o++] = b64_table[v & 0x3F];
    }
    if (i < n) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < n)
            v |= uint32_t(uint8_t(data[i + 1])) << 8;
        out[o++] = b64_table[(v >> 18) & 0x3F];
        out[o++] = b64_table[(v >> 12) & 0x3F];
        if (i + 1 < n)
            out[o++] = b64_table[(v >> 6) & 0x3F];
    }
    return out;
}

template <typename Bytes>
Bytes decodeText(const std::string& text)
{
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '=' || c == ' ' || (c >= 0x09 && c <= 0x0D))
            continue;
        // Bytes 0x80..0xFF are checked before the table is touched: it has 128 entries.
        if (c >= 0x80 || reverse_table[c] == 64)
            throw std::invalid_argument("Data contains characters not legal in a base64 encoded string.");
        acc = (acc << 6) | reverse_table[c];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Bytes::value_type>((acc >> bits) & 0xFF));
        }
        acc &= (1u << bits) - 1;
    }
    return out;
}

} // namespace

std::string Base64::encode(const std::string& data)
{
    return encodeBytes(data, "String too large to be converted to base64.");
}

std::string Base64::encodeV(const std::vector<uint8_t>& data)
{
    return encodeBytes(data, "Data too large to be converted to base64.");
}

std::string Base64::decode(const std::string& text)
{
    return decodeText<std::string>(text);
}

std::vector<uint8_t> Base64::decodeV(const std::string& text)
{
    return decodeText<std::vector<uint8_t>>(text);
}
