#pragma once

#include "nfc/NFCDriver.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NFC {

/// A CBC cipher object (mode, key, IV chained across calls) and the static primitives that
/// the chip command sets, the SAM client and the key store need.
class Crypto {
public:
    enum Mode : int {
        CBC_3DES = 7,   // 16-byte (K1 K2 K1) or 24-byte key; the IV is the 8-byte chain
        CBC_AES128 = 10 // AES with the key's length in bits; every call starts from the IV
    };

    /// Where `random` and `splitKey` take their bytes. Production draws DES keys through the
    /// foundation's `Random` and uniform bytes from OpenSSL; a test installs its own for a scope.
    class RandomSource {
    public:
        virtual ~RandomSource() = default;
        /// Appends one 8-byte draw for `random` (a random DES key in production: odd parity).
        virtual void drawKey(Bytes& out) = 0;
        /// Fills `n` bytes with all 8 bits random, for key shares. False when no bytes could
        /// be had; nothing written may then be used.
        virtual bool drawUniform(uint8_t* out, size_t n) = 0;
    };
    /// Installs `source` (null: production) and returns the one it replaces.
    static RandomSource* setRandomSource(RandomSource* source);

    Crypto();
    Crypto(Mode mode, const Bytes& key);

    void init(Mode mode, const Bytes& key);
    void resetIV();

    Mode mode() const { return m_mode; }
    const Bytes& key() const { return m_key; }
    const Bytes& iv() const { return m_iv; }

    Bytes encrypt(const Bytes& data);
    Bytes decrypt(const Bytes& data);

    Bytes encrypt_CBC_3DES(const Bytes& data);
    Bytes decrypt_CBC_3DES(const Bytes& data);
    /// Unaligned data gets 0x80 and zero bytes up to a block; aligned data nothing.
    Bytes encrypt_CBC_AES128(const Bytes& data);
    /// Removes nothing; input that is not whole blocks gives an empty result.
    Bytes decrypt_CBC_AES128(const Bytes& data);

    /// AES-CMAC (SP 800-38B) with AES-128/192/256 by key length; other key lengths give empty.
    static Bytes CMAC(const Bytes& data, const Bytes& key);
    /// DESFire EV2 truncation: CMAC bytes 1, 3, ..., 15.
    static Bytes MACt(const Bytes& data, const Bytes& key);

    /// A count at or beyond the length gives an unchanged copy (no modulo).
    static Bytes rotateLeft(const Bytes& data, unsigned n);
    static Bytes rotateRight(const Bytes& data, unsigned n);
    static Bytes concat(const Bytes& a, const Bytes& b);
    /// n bytes a[i] XOR b[i]; both positions must have n bytes behind them.
    static Bytes XOR(Bytes::const_iterator a, Bytes::const_iterator b, size_t n);

    /// ISO/IEC 9797-1 method 2, applied only to unaligned data.
    static Bytes pad(const Bytes& data, int blockSize);
    static Bytes unpad(const Bytes& data, int blockSize);

    /// Challenge bytes; every byte has odd parity (they come from random DES keys).
    static uint8_t random();
    static Bytes random(size_t n);

    /// n = 0: the 32-byte digest; below 32: its first n bytes; above: zero-filled to n.
    static Bytes sha256(const std::string& text, size_t n = 0);
    static Bytes hkdf(const Bytes& ikm, size_t length, const std::string& salt, const std::string& info);
    static Bytes hkdfExtract(const Bytes& salt, const Bytes& ikm);
    /// Empty for length 0 or above 8160 (255 blocks).
    static Bytes hkdfExpand(const Bytes& prk, const Bytes& info, size_t length);

    /// n shares of uniformly random bytes whose XOR is the key.
    static std::vector<Bytes> splitKey(const Bytes& key, size_t n);
    /// XOR of the shares; empty when a share is shorter than the first.
    static Bytes joinKey(const std::vector<Bytes>& shares);
    /// First 3 bytes of SHA-256(key).
    static Bytes kcv(const Bytes& key);
    /// True for a key of at least 16 bytes whose halves are equal (single DES in 3DES form).
    static bool isSingleDESKey(const Bytes& key);

    /// CRC_A of ISO/IEC 14443-3 (initial 0x6363, reflected 0x8408, no final XOR).
    static uint16_t crc16(const Bytes& data);
    /// IEEE 802.3 CRC-32 without the final XOR (DESFire EV1 secure messaging).
    static uint32_t crc32(const Bytes& data);

private:
    using Operation = Bytes (Crypto::*)(const Bytes&);
    static const std::map<int, Operation> m_encryptors;
    static const std::map<int, Operation> m_decryptors;

    Mode m_mode;
    Bytes m_key;
    Bytes m_iv;
};

} // namespace NFC
