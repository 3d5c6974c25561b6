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
//
// The native authentication (command 0A) that a MIFARE SAM computes for the host, with the same
// 3DES keys ("send mode": the host deciphers what it sends), single-block ECB steps:
//
//     card                                   host (SAM)
//     RndB_enc = E(K, RndB)            --->  RndB = D(K, RndB_enc)
//                                      <---  D1 = D(K, RndA), D2 = D(K, rotl(RndB, 1) XOR D1)
//     RndA = E(K, D1); E(K, D2) XOR D1 must be rotl(RndB, 1)
//     A = E(K, rotl(RndA, 1))          --->  rotr(D(K, A), 1) = RndA
//
// Session key as for 1A.
//
// Secure messaging of file access, one scheme for sessions opened by 1A and by 0A alike (the
// host's half of the session is held by whoever ran the host's side: the reader code with a
// key of its own, a MIFARE SAM for 0A, a ZQ SAM for the 1A it answers in the host's place, its
// reload authentication included). The ZQ SAM's MACs (its generateMAC and reload MAC) and its
// MAC check of card answers use the MAC below, so the card checks them in the 1A session the
// SAM opened; an AES (EV2) session keeps its own messaging.
//   - MAC: CMAC (SP 800-38B) over 3DES with 8-byte blocks under the session key, 8 bytes. A
//     request's MAC covers the request as sent before it (command code, parameters, data); an
//     answer's MAC covers the answer data followed by the status byte.
//   - Enciphered: E(session key, IV 0, value || CRC-32(value) || zeros to a multiple of 8); the
//     CRC covers the value alone, as the SAM never sees the command header. The ChangeKey
//     cryptogram that the SAM builds knows its header (C4 keyNo) and keeps the 1A form above.
//   - Every message starts from a zero vector: the host builds some messages in an order the
//     card cannot replay (a MAC enciphered together with the data it covers), so no vector is
//     chained from one message to the next.
//   - A request MAC that does not match is refused with the integrity error 1E, an error
//     status, so the session ends with it. A request that carried a MAC is answered 00 ||
//     MAC(00).
//   - The ZQ SAM's bulk encipherment (ED/DD) is CBC without the CRC: it is not the enciphered
//     form above, so files in enciphered mode are for MIFARE SAM sessions and the host's own.
//
// Key diversification (NXP AN10922), for keys that a SAM derives from a card's UID:
//   - AES-128: CMAC(K, 01 || M), the input padded (80 00 ..) to 32 bytes with the CMAC's
//     padded-block subkey when shorter; M is at most 31 bytes.
//   - 2TDEA: CMAC-3DES(K, 21 || M) || CMAC-3DES(K, 22 || M), each input padded to 16 bytes in the
//     same way; M is at most 15 bytes. Parity bits are left as the CMAC gives them.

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

/// The value || CRC-32(value) form of a session opened by 0A (see above), and its check.
NFC::Bytes encipherNative(const NFC::Bytes& sessionKey, const NFC::Bytes& value);
bool decipherNative(const NFC::Bytes& sessionKey, const NFC::Bytes& cipher, size_t length, NFC::Bytes& value);
/// The 8-byte 3DES CMAC.
NFC::Bytes cmac3DES(const NFC::Bytes& key, const NFC::Bytes& data);
/// AN10922 diversification; an input too long for the scheme gives an empty key.
NFC::Bytes diversifyAES128(const NFC::Bytes& key, const NFC::Bytes& m);
NFC::Bytes diversify2TDEA(const NFC::Bytes& key, const NFC::Bytes& m);

/// The card's half of one native (0A) authentication.
class NativeCardHandshake {
public:
    NFC::Bytes begin(const NFC::Bytes& key, const NFC::Bytes& rndB);
    /// Checks the host's 16 bytes. True: `answer` holds the card's 8 bytes and `session` the
    /// session key. Either way the handshake is over.
    bool finish(const NFC::Bytes& hostCryptogram, NFC::Bytes& answer, NFC::Bytes& session);
    bool pending() const { return m_pending; }
    void cancel();

private:
    bool m_pending = false;
    NFC::Bytes m_key;
    NFC::Bytes m_rndB;
};

/// The host's half of a native authentication, as a MIFARE SAM runs it.
class NativeHostHandshake {
public:
    /// The 16-byte cryptogram for RndB_enc (8 bytes) with the host's RndA.
    NFC::Bytes respond(const NFC::Bytes& key, const NFC::Bytes& rndBenc, const NFC::Bytes& rndA);
    bool verify(const NFC::Bytes& cardCryptogram, NFC::Bytes& session);
    bool pending() const { return !m_key.empty(); }
    void cancel();

private:
    NFC::Bytes m_key;
    NFC::Bytes m_rndA;
    NFC::Bytes m_rndB;
};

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
    enum Kind { None, Iso3DES, AesEV2, Native };
    Kind kind = None;
    uint8_t keyNo = 0;
    NFC::Bytes key; // session key
    bool active() const { return kind != None; }
    bool with(uint8_t k) const { return active() && keyNo == k; }
    /// A session whose MAC and enciphered file access take the 3DES secure messaging above.
    bool messaging() const { return kind == Iso3DES || kind == Native; }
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
