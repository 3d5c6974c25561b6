#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Base64 with the standard alphabet and '=' padding, no line breaks. The decoder skips
// white space and '=' wherever they stand and drops leftover bits; any other byte outside
// the alphabet throws std::invalid_argument.
class Base64 {
public:
    static std::string encode(const std::string& data);
    static std::string encodeV(const std::vector<uint8_t>& data);
    static std::string decode(const std::string& text);
    static std::vector<uint8_t> decodeV(const std::string& text);
};
