#pragma once
// Key handling and authentication state of the simulated DESFire world, shared by the DESFire
// card model and the SAM models that stand on the other side of a card authentication.
//
// The ISO authentication (command 1A) with a 3DES key, as both sides run it:
//
//     card                                   host (reader code or SAM)
//     RndB_enc = E(K, IV 0, RndB)      --->  RndB = D(K, IV 0, RndB_enc)
//                                      <---  C = E(K, IV RndB_enc, RndA || rotl(RndB, 1))
//     D(K, IV RndB_enc, C) must end in rotl(RndB, 1)
//     A = E(K, IV last block of C, rotl(RndA, 1))  --->  rotr(D(K, IV last block of C, A), 1) = RndA
//
// one CBC chain from a zero vector across all three cipher steps. Session key: RndA 0-3,
// RndB 0-3, RndA 4-7, RndB 4-7; with a single-DES key (equal halves) RndA 0-3, RndB 0-3 twice.
//
// EV1 enciphered data (ChangeKey C4, ChangeKeySettings 54): E(session key, IV 0, value ||
// CRC-32(header || value) little-endian || zero bytes to a multiple of 8), a fresh chain per
// message. The CRC-32 is IEEE 802.3 without the final XOR.

#include "nfc/NFCDriver.h"

#include <cstdint>
#include <deque>
#include <random>

namespace Sim::DESFireAuth {

/// One key of a key set: 16 bytes of 3DES (K1 K2, used K1 K2 K1) and its version.
struct Key
{
    NFC::Bytes value = NFC::Bytes(16, 0x00);
    uint8_t version = 0;
};

NFC::Bytes sessionKey(const NFC::Bytes& key, const NFC::Bytes& rndA, const NFC::Bytes& rndB);

/// The EV1 enciphered form of a value under a session key.
NFC::Bytes encodeFull(const NFC::Bytes& sessionKey, const NFC::Bytes& header, const NFC::Bytes& value);
/// Deciphers `cipher` and checks CRC and zero padding for a value of `length` bytes. False on
/// any mismatch (wrong length, CRC, padding); `value` is then untouched.
bool decodeFull(const NFC::Bytes& sessionKey, const NFC::Bytes& header, const NFC::Bytes& cipher, size_t length,
                NFC::Bytes& value);

/// The card's half of one ISO authentication.
class CardHandshake {
public:
    /// Starts with the key and the card's random number; returns RndB_enc.
    NFC::Bytes begin(const NFC::Bytes& key, const NFC::Bytes& rndB);
    /// Checks the host's 16-byte cryptogram. True: `answer` holds the card's 8-byte cryptogram
    /// and `session` the session key. Either way the handshake is over.
    bool finish(const NFC::Bytes& hostCryptogram, NFC::Bytes& answer, NFC::Bytes& session);
    bool pending() const { return m_pending; }
    void cancel();

private:
    bool m_pending = false;
    NFC::Bytes m_key;
    NFC::Bytes m_rndB;
    NFC::Bytes m_iv;
};

/// The host's half, for models that answer a card's challenge in the host's place.
class HostHandshake {
public:
    /// The 16-byte cryptogram for RndB_enc with the host's RndA.
    NFC::Bytes respond(const NFC::Bytes& key, const NFC::Bytes& rndBenc, const NFC::Bytes& rndA);
    /// Checks the card's answer; true gives the session key.
    bool verify(const NFC::Bytes& cardCryptogram, NFC::Bytes& session);

private:
    NFC::Bytes m_key;
    NFC::Bytes m_rndA;
    NFC::Bytes m_rndB;
    NFC::Bytes m_iv;
};

/// Who is authenticated on a card, and with what.
struct Session
{
    enum Kind { None, Iso3DES, AesEV2 };
    Kind kind = None;
    uint8_t keyNo = 0;
    NFC::Bytes key; // session key
    bool active() const { return kind != None; }
    bool with(uint8_t k) const { return active() && keyNo == k; }
    void clear();
};

/// The card's random numbers: fixed values in turn (cycling) when set, else a seeded generator.
class CardRandom {
public:
    CardRandom();
    NFC::Bytes next(size_t n = 8);
    /// Values handed out in order, then from the start again; empty goes back to random.
    void setFixed(const std::vector<NFC::Bytes>& values);
    const std::vector<NFC::Bytes>& fixed() const { return m_fixed; }

private:
    std::vector<NFC::Bytes> m_fixed;
    size_t m_next = 0;
    std::mt19937_64 m_engine;
};

} // namespace Sim::DESFireAuth
