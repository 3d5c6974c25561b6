#pragma once
// Keys, authentication and secure messaging of the simulated DESFire world, shared by the card
// models and the SAM models that stand on the other side of a card session. Written from the
// chip's public description (the DESFire EV1 command set as it is commonly documented, SP
// 800-38B for CMAC, NXP AN10922 for diversification); nothing here comes from the host code
// in nfc/ but the cipher primitives of NFC::Crypto and TDES.
//
// Authentications, with randoms of 8 bytes (DES and 2K3DES keys) or 16 bytes (3K3DES, AES):
//
//   native 0A (DES, 2K3DES), single blocks; the card only enciphers:
//     card: RndB_enc = E(K, RndB)                   host: RndB = D(K, RndB_enc)
//     host: D1 = D(K, RndA), D2 = D(K, rotl(RndB) XOR D1)
//     card: RndA = E(D1), rotl(RndB) = E(D2) XOR D1; answers E(K, rotl(RndA))
//   ISO 1A (2K3DES, 3K3DES) and AES AA: one CBC chain from a zero vector across all steps:
//     card: RndB_enc = E(K, IV 0, RndB)
//     host: C = E(K, IV last block of RndB_enc, RndA || rotl(RndB))
//     card: A = E(K, IV last block of C, rotl(RndA))
//
// Session keys: 8-byte randoms: RndA 0-3, RndB 0-3, RndA 4-7, RndB 4-7 (a single-DES key,
// equal halves: RndA 0-3, RndB 0-3 twice); 3K3DES: RndA 0-3, RndB 0-3, RndA 6-9, RndB 6-9,
// RndA 12-15, RndB 12-15; AES: RndA 0-3, RndB 0-3, RndA 12-15, RndB 12-15.
//
// Secure messaging after 1A and AA ("EV1"): one running IV per session, zero right after the
// authentication (8 bytes for 3DES, 16 for AES). Every command and every answer enters the
// chain: a plain command moves the IV to its CMAC, a MACed one carries the first 8 bytes of
// that CMAC; every 00 answer ends with the first 8 bytes of CMAC(data || 00). Enciphered data
// run CBC from the running IV, which then holds the last cipher block: requests
// E(data || CRC32(command || header || data) || zeros), answers E(data || CRC32(data || 00) ||
// zeros). CMAC is SP 800-38B over the session cipher: 3DES with 8-byte blocks, or AES.
//
// Secure messaging after 0A ("legacy"): every message from a zero IV; MAC = first 4 bytes of the
// last block of the CBC encryption of the zero-padded data; enciphered data carry CRC16 (CRC_A)
// of the data alone. The card only enciphers: it sends Y_i = E(X_i XOR Y_(i-1)) and reads
// X_i = E(Y_i) XOR Y_(i-1); the host deciphers in both directions. Plain answers carry no MAC.
//
// Key versions: an AES key carries its own version byte; a DES or 3DES key carries it in its
// parity bits, the low bit of each of its first 8 bytes, byte 0 the most significant.
//
// Key diversification (NXP AN10922), for keys that a SAM derives from a card's UID:
//   - AES-128: CMAC(K, 01 || M), the input padded (80 00 ..) to 32 bytes with the CMAC's
//     padded-block subkey when shorter; M is at most 31 bytes.
//   - 2TDEA: CMAC-3DES(K, 21 || M) || CMAC-3DES(K, 22 || M), each input padded to 16 bytes in the
//     same way; M is at most 15 bytes. Parity bits are left as the CMAC gives them.

#include "nfc/NFCDriver.h"

#include <cstdint>
#include <random>

namespace Sim::DESFireAuth {

/// Key types of an application (the flag bits of its second key-settings byte, 0x00, 0x40 and
/// 0x80) and of the PICC master key.
enum class KeyType : uint8_t { TDES = 0, TDES3K = 1, AES = 2 };

/// One key: 16 bytes (DES, 2K3DES or AES) or 24 (3K3DES), and the version an AES key carries.
struct Key
{
    NFC::Bytes value = NFC::Bytes(16, 0x00);
    uint8_t version = 0;
};

size_t keySize(KeyType type);
/// The version of a key of this type: the AES byte, or the parity bits of a DES key.
uint8_t versionOf(KeyType type, const Key& key);
/// The key with `version` in its parity bits (DES and 3DES keys).
NFC::Bytes withDESVersion(NFC::Bytes key, uint8_t version);

enum class AuthKind { Native, Iso, Aes };
enum class Scheme { None, Legacy, EV1 };

/// One session's secure messaging, for the card and for the host (a SAM) alike.
class Messaging {
public:
    Messaging() = default;
    Messaging(Scheme scheme, bool aes, NFC::Bytes sessionKey);

    Scheme scheme() const { return m_scheme; }
    bool active() const { return m_scheme != Scheme::None; }
    bool legacy() const { return m_scheme == Scheme::Legacy; }
    bool ev1() const { return m_scheme == Scheme::EV1; }
    bool aes() const { return m_aes; }
    size_t block() const { return m_aes ? 16 : 8; }
    const NFC::Bytes& key() const { return m_key; }
    const NFC::Bytes& iv() const { return m_iv; }
    void clear();

    /// EV1: the CMAC from the running IV (a whole block); the IV moves on to it.
    NFC::Bytes cmac(const NFC::Bytes& data);
    /// EV1: the 8 bytes that travel.
    NFC::Bytes mac(const NFC::Bytes& data);
    /// EV1: CBC without CRC from the running IV, which moves on (whole blocks only).
    NFC::Bytes chain(const NFC::Bytes& data, bool encrypt);
    /// Legacy: the 4-byte MAC of one message.
    NFC::Bytes legacyMac(const NFC::Bytes& data) const;
    /// The MAC of this scheme: the request's MAC input is the whole command for EV1, the data
    /// alone for legacy; EV1 moves the IV on.
    NFC::Bytes requestMac(const NFC::Bytes& command, size_t dataOffset);
    size_t macSize() const { return m_scheme == Scheme::Legacy ? 4 : 8; }

    /// Enciphered requests: data, CRC (EV1: CRC32 of prefix || data; legacy: CRC16 of data),
    /// trailer, zeros to whole blocks. The host seals, the card opens.
    NFC::Bytes sealRequest(const NFC::Bytes& prefix, const NFC::Bytes& data, const NFC::Bytes& trailer = {});
    /// `length` and `trailerLength` fix where data and CRC stand. False on any mismatch.
    bool openRequest(const NFC::Bytes& prefix, const NFC::Bytes& cipher, size_t length, size_t trailerLength,
                     NFC::Bytes& data, NFC::Bytes& trailer);
    /// Enciphered answers: data, CRC (EV1: CRC32 of data || 00; legacy: CRC16 of data),
    /// zeros. The card seals, the host opens; an unknown length (npos) takes the shortest
    /// value whose CRC and padding fit.
    NFC::Bytes sealAnswer(const NFC::Bytes& data);
    bool openAnswer(const NFC::Bytes& cipher, size_t length, NFC::Bytes& data);
    /// Bytes on the wire for `n` data bytes (and `trailer` more) enciphered.
    size_t sealedSize(size_t n, size_t trailer = 0) const;

    static constexpr size_t npos = static_cast<size_t>(-1);

    /// The scheme's CRC of `data`, least significant byte first: CRC32 (EV1) or CRC16 (legacy).
    NFC::Bytes crc(const NFC::Bytes& data) const;

private:
    size_t crcSize() const { return m_scheme == Scheme::Legacy ? 2 : 4; }
    // The block transforms of each direction (see above).
    NFC::Bytes cardSends(const NFC::Bytes& plain);
    NFC::Bytes hostReceives(const NFC::Bytes& cipher);
    NFC::Bytes hostSends(const NFC::Bytes& plain);
    NFC::Bytes cardReceives(const NFC::Bytes& cipher);

    Scheme m_scheme = Scheme::None;
    bool m_aes = false;
    NFC::Bytes m_key;
    NFC::Bytes m_iv;
};

/// The card's half of one authentication.
class CardHandshake {
public:
    /// Starts with the key and the card's random number; returns RndB_enc.
    NFC::Bytes begin(AuthKind kind, const NFC::Bytes& key, const NFC::Bytes& rndB);
    /// The Ultralight C and 2K3DES ISO form.
    NFC::Bytes begin(const NFC::Bytes& key, const NFC::Bytes& rndB) { return begin(AuthKind::Iso, key, rndB); }
    /// Checks the host's cryptogram. True: `answer` holds the card's cryptogram and
    /// `session` the session's messaging. Either way the handshake is over.
    bool finish(const NFC::Bytes& hostCryptogram, NFC::Bytes& answer, Messaging& session);
    /// The Ultralight form: only the session key.
    bool finish(const NFC::Bytes& hostCryptogram, NFC::Bytes& answer, NFC::Bytes& sessionKey);
    bool pending() const { return m_pending; }
    size_t randomSize() const { return m_rndB.size(); }
    void cancel();

private:
    bool m_pending = false;
    AuthKind m_kind = AuthKind::Iso;
    NFC::Bytes m_key;
    NFC::Bytes m_rndB;
    NFC::Bytes m_iv;
};

/// The host's half, for models that answer a card's challenge in the host's place.
class HostHandshake {
public:
    /// The cryptogram for RndB_enc with the host's RndA (of RndB's size).
    NFC::Bytes respond(AuthKind kind, const NFC::Bytes& key, const NFC::Bytes& rndBenc, const NFC::Bytes& rndA);
    /// Checks the card's answer; true gives the session.
    bool verify(const NFC::Bytes& cardCryptogram, Messaging& session);
    bool pending() const { return !m_key.empty(); }
    void cancel();

private:
    AuthKind m_kind = AuthKind::Iso;
    NFC::Bytes m_key;
    NFC::Bytes m_rndA;
    NFC::Bytes m_rndB;
    NFC::Bytes m_iv;
};

/// Session key of an authentication of this kind with this key.
NFC::Bytes sessionKey(AuthKind kind, const NFC::Bytes& key, const NFC::Bytes& rndA, const NFC::Bytes& rndB);
/// The messaging that follows an authentication of this kind.
Messaging sessionFor(AuthKind kind, const NFC::Bytes& key, const NFC::Bytes& rndA, const NFC::Bytes& rndB);

/// CBC over 3DES (8-byte blocks) or AES from `iv`, which moves on to the last cipher block;
/// whole blocks only.
NFC::Bytes cbc(bool aes, const NFC::Bytes& key, NFC::Bytes& iv, const NFC::Bytes& data, bool encrypt);

/// The 8-byte 3DES CMAC (zero IV).
NFC::Bytes cmac3DES(const NFC::Bytes& key, const NFC::Bytes& data);
/// AN10922 diversification; an input too long for the scheme gives an empty key.
NFC::Bytes diversifyAES128(const NFC::Bytes& key, const NFC::Bytes& m);
NFC::Bytes diversify2TDEA(const NFC::Bytes& key, const NFC::Bytes& m);

/// Who is authenticated on a card, and with what.
struct Session
{
    enum Kind { None, Native, Iso, Aes, AesEV2 };
    Kind kind = None;
    uint8_t keyNo = 0;
    Messaging sm;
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
