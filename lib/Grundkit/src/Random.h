#pragma once

#include <cstdint>
#include <vector>

// Random bytes from OpenSSL, drawn 8 at a time as a random DES key: every byte has odd
// parity (7 random bits per byte) and no draw is a weak or semi-weak DES key. A draw that
// fails throws std::runtime_error; its bytes are never handed out.
class Random {
public:
    // The first byte of one draw.
    static void generate(uint8_t& byte);
    // The 8 bytes of one draw; `out` must reach 8 writable bytes.
    static void generate(uint8_t* out);
    // Appends the 8 bytes of one draw.
    static void generate(std::vector<uint8_t>& out);
    // ceil(count / 8) draws cut to `count` bytes; a negative count throws std::length_error.
    static std::vector<uint8_t> generate(int32_t count);
};
