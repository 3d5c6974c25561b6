#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Single and triple DES in ECB and CBC mode. Keys: 8 bytes single DES, 16 bytes K1 K2 K1,
// 24 bytes K1 K2 K3; parity bits ignored, weak keys accepted. Input is cut into 8-byte
// chunks; a short last chunk is filled with zero bytes. The bool forms return false only
// for a key length the mode does not take (CBC takes 16 and 24 bytes only).
//
// CBC: a given IV is forced to exactly 8 bytes (zero-filled or cut) and, after the call,
// holds the last cipher block, so the next call with the same vector continues the stream.
class TDES {
public:
    // Three-key triple DES with the 24 bytes at `key24`; results appended to `out`.
    static void encryptECB(const uint8_t* key24, const std::string& in, std::vector<uint8_t>& out);
    static void decryptECB(const uint8_t* key24, const std::vector<uint8_t>& in, std::string& out);

    static bool encryptECB(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out);
    static bool encryptECB(const std::vector<uint8_t>& key, const std::string& in, std::vector<uint8_t>& out);
    // A short last chunk gives only as many bytes as it had.
    static bool decryptECB(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out);
    // Plain text with every trailing zero byte removed; `out` untouched on a refused key.
    static bool decryptECB(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::string& out);

    static bool encryptCBC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out, std::vector<uint8_t>* iv = nullptr);
    static bool encryptCBC(const std::vector<uint8_t>& key, const std::string& in, std::vector<uint8_t>& out,
                           std::vector<uint8_t>* iv = nullptr);
    static bool decryptCBC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in,
                           std::vector<uint8_t>& out, std::vector<uint8_t>* iv = nullptr);
    static bool decryptCBC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::string& out,
                           std::vector<uint8_t>* iv = nullptr);
};
