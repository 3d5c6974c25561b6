/*
 * Computes both halves of a DESFire authentication and the secure messaging that follows it, on
 * top of single-block 3DES and AES calls. CardHandshake and HostHandshake keep key, randoms and
 * vector between their two steps; once the peer's cryptogram checks out they derive the session
 * key and hand out a Messaging. Messaging then MACs, seals and opens messages. Under EV1 these
 * calls move m_iv, so card and host must make matching calls in the same order or the next
 * cryptogram no longer fits. The legacy scheme starts each message from a zero vector and leaves
 * m_iv alone.
 */
#include "sim/desfire/DESFireAuth.h"

#include "TDES.h"
#include "nfc/NFCCrypto.h"

#include <algorithm>

namespace Sim::DESFireAuth {

using NFC::Bytes;
using NFC::Crypto;

namespace {

// Rotates by one byte: 01 02 03 becomes 02 03 01. An empty input is returned as it is, since it
// has no b[0].
Bytes rotl(const Bytes& b) { return b.empty() ? b : Crypto::concat(Bytes(b.begin() + 1, b.end()), {b[0]}); }

// Undoes rotl, so that verify() can compare the card's answer with the RndA it sent.
Bytes rotr(const Bytes& b) { return b.empty() ? b : Crypto::concat({b.back()}, Bytes(b.begin(), b.end() - 1)); }

Bytes part(const Bytes& b, size_t from, size_t n)
{
    // The range is taken as given: callers must have checked that from + n lies within b.
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

void xorInto(Bytes& a, const Bytes& b)
{
    // Stops at the end of the shorter operand; the chain functions pass two operands of one block
    // each.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
}

// One block of the session's cipher: 3DES (16 or 24-byte key) or AES-128.
Bytes blockEncrypt(bool aes, const Bytes& key, const Bytes& block)
{
    if (aes) return Crypto(Crypto::CBC_AES128, key).encrypt(block);
    // CBC over a single block from a zero vector is the bare block cipher, so the chaining stays
    // with the callers.
    Bytes iv(8, 0), out;
    TDES::encryptCBC(key, block, out, &iv);
    return out;
}

// Inverse of blockEncrypt, again without chaining of its own.
Bytes blockDecrypt(bool aes, const Bytes& key, const Bytes& block)
{
    if (aes) return Crypto(Crypto::CBC_AES128, key).decrypt(block);
    Bytes iv(8, 0), out;
    TDES::decryptCBC(key, block, out, &iv);
    return out;
}

// The four chain forms, from an explicit vector that moves on as the mode says.
// CBC encryption: Y = E(X ^ Y-1).
Bytes chainEncrypt(bool aes, const Bytes& key, Bytes& iv, const Bytes& data)
{
    const size_t bs = aes ? 16 : 8;
    Bytes out;
    // A trailing partial block is left out: 20 bytes under AES give 16 bytes of output. Callers
    // pad first.
    for (size_t i = 0; i + bs <= data.size(); i += bs) {
        Bytes x = part(data, i, bs);
        xorInto(x, iv);
        // The new cipher block is both output and next vector, so `iv` leaves the call holding the
        // last cipher block and the caller can go on from there.
        iv = blockEncrypt(aes, key, x);
        out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
}

// CBC decryption: X = D(Y) ^ Y-1.
Bytes chainDecrypt(bool aes, const Bytes& key, Bytes& iv, const Bytes& data)
{
    const size_t bs = aes ? 16 : 8;
    Bytes out;
    for (size_t i = 0; i + bs <= data.size(); i += bs) {
        const Bytes y = part(data, i, bs);
        Bytes x = blockDecrypt(aes, key, y);
        xorInto(x, iv);
        // The next vector is the cipher block, not the deciphered one; that leaves `iv` equal to
        // what chainEncrypt left on the sending side.
        iv = y;
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

// The legacy host's sending: Y = D(X ^ Y-1).
Bytes sendDecrypt(const Bytes& key, const Bytes& data)
{
    Bytes iv(8, 0), out;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        Bytes x = part(data, i, 8);
        xorInto(x, iv);
        // The output of D is chained, so the receiver can undo the step with E alone, as
        // receiveEncrypt does.
        iv = blockDecrypt(false, key, x);
        out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
}

// The legacy card's reading of it: X = E(Y) ^ Y-1.
Bytes receiveEncrypt(const Bytes& key, const Bytes& data)
{
    Bytes iv(8, 0), out;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const Bytes y = part(data, i, 8);
        Bytes x = blockEncrypt(false, key, y);
        xorInto(x, iv);
        // The vector follows the received block, which is the value sendDecrypt chained when it
        // produced the next one.
        iv = y;
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

// Shifts the whole string left by one bit, each byte taking the top bit of its right neighbour.
// The input must not be empty, since b[0] and out.back() are used.
Bytes shiftLeft(const Bytes& b, uint8_t rb)
{
    Bytes out(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        out[i] = static_cast<uint8_t>(b[i] << 1 | (i + 1 < b.size() ? b[i + 1] >> 7 : 0));
    // A one shifted out at the top is folded back in through `rb`: 80 00 .. 00 with 1B gives 00 ..
    // 00 1B.
    if (b[0] & 0x80) out.back() ^= rb;
    return out;
}

// CMAC (SP 800-38B) from an explicit vector, with the input padded (80 00 ..) to at least
// `minimum` bytes: the standard CMAC from a zero vector for a minimum of one block, AN10922's for
// longer ones. Returns the last block; `iv` becomes it.
Bytes cmacBlock(bool aes, const Bytes& key, Bytes& iv, const Bytes& data, size_t minimum)
{
    const size_t bs = aes ? 16 : 8;
    // The reduction constants of SP 800-38B for 128-bit and 64-bit blocks.
    const uint8_t rb = aes ? 0x87 : 0x1B;
    // The subkeys come from an enciphered zero block, so they depend on the key and not on the
    // running vector.
    const Bytes k1 = shiftLeft(blockEncrypt(aes, key, Bytes(bs, 0)), rb);
    const Bytes k2 = shiftLeft(k1, rb);
    // Rounds up to whole blocks, but not below `minimum`: with 8-byte blocks and a minimum of 8,
    // 10 bytes give 16 and empty data give 8.
    const size_t target = std::max(minimum, (data.size() + bs - 1) / bs * bs);
    Bytes m = data;
    // Data that fill whole blocks but stay below `minimum` still count as padded: 16 bytes with a
    // minimum of 32 take the 80 byte and k2. There is room for that byte, because data that are
    // not whole are shorter than `target`.
    const bool whole = !m.empty() && m.size() == target;
    if (!whole) {
        m.push_back(0x80);
        m.resize(target, 0);
    }
    const Bytes& k = whole ? k1 : k2;
    // The subkey enters the last block alone, which keeps a padded message apart from one that
    // really ends in 80 00.
    for (size_t i = 0; i < bs; ++i) m[m.size() - bs + i] ^= k[i];
    const Bytes c = chainEncrypt(aes, key, iv, m);
    return part(c, c.size() - bs, bs);
}

// Least significant byte first: 0x1234 with n = 2 gives 34 12.
Bytes le(uint32_t v, int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

bool allZero(const Bytes& b, size_t from)
{
    // A start beyond the end is clamped, so a message without padding counts as all zero.
    return std::all_of(b.begin() + static_cast<long>(std::min(from, b.size())), b.end(),
                       [](uint8_t x) { return x == 0; });
}

} // namespace

// --- keys ------------------------------------------------------------------------------------

size_t keySize(KeyType type) { return type == KeyType::TDES3K ? 24 : 16; }

uint8_t versionOf(KeyType type, const Key& key)
{
    if (type == KeyType::AES) return key.version;
    uint8_t v = 0;
    // Byte 0 supplies the top bit: low bits 0 0 0 0 0 1 0 1 read as version 5.
    for (size_t i = 0; i < 8 && i < key.value.size(); ++i) v = static_cast<uint8_t>(v << 1 | (key.value[i] & 1));
    return v;
}

Bytes withDESVersion(Bytes key, uint8_t version)
{
    // The inverse of versionOf: version 5 sets the low bit of bytes 5 and 7 and clears it in the
    // other six. Bytes from the ninth on keep their parity bits.
    for (size_t i = 0; i < 8 && i < key.size(); ++i)
        key[i] = static_cast<uint8_t>((key[i] & 0xFE) | ((version >> (7 - i)) & 1));
    return key;
}

// --- messaging ---------------------------------------------------------------------------------

Messaging::Messaging(Scheme scheme, bool aes, Bytes sessionKey)
    : m_scheme(scheme), m_aes(aes), m_key(std::move(sessionKey)), m_iv(aes ? 16 : 8, 0)
{
}

void Messaging::clear()
{
    // Key and vector are overwritten in place first, because the assignment below may release
    // their storage with the old contents still in it.
    std::fill(m_key.begin(), m_key.end(), 0);
    std::fill(m_iv.begin(), m_iv.end(), 0);
    *this = Messaging{};
}

Bytes Messaging::cmac(const Bytes& data) { return cmacBlock(m_aes, m_key, m_iv, data, block()); }

// Truncation concerns the wire alone; m_iv has taken the whole block, and the peer's must too.
Bytes Messaging::mac(const Bytes& data) { return part(cmac(data), 0, 8); }

Bytes Messaging::chain(const Bytes& data, bool encrypt)
{
    return encrypt ? chainEncrypt(m_aes, m_key, m_iv, data) : chainDecrypt(m_aes, m_key, m_iv, data);
}

Bytes Messaging::legacyMac(const Bytes& data) const
{
    Bytes m = data;
    // At least one block, so empty data still have a MAC; 10 bytes are filled up with zeros to 16.
    m.resize(std::max<size_t>(8, (m.size() + 7) / 8 * 8), 0);
    Bytes iv(8, 0);
    const Bytes c = chainEncrypt(false, m_key, iv, m);
    // The first half of the last cipher block, which depends on all blocks before it.
    return part(c, c.size() - 8, 4);
}

Bytes Messaging::requestMac(const Bytes& command, size_t dataOffset)
{
    // For legacy, the command byte and header are skipped and so not covered by the MAC;
    // `dataOffset` must not exceed the command's size.
    if (legacy()) return legacyMac(Bytes(command.begin() + static_cast<long>(dataOffset), command.end()));
    return mac(command);
}

Bytes Messaging::crc(const Bytes& data) const
{
    return legacy() ? le(Crypto::crc16(data), 2) : le(Crypto::crc32(data), 4);
}

size_t Messaging::sealedSize(size_t n, size_t trailer) const
{
    const size_t bs = block();
    // For example 20 bytes with a CRC32 make 24 and go out as 32 under AES; 3 bytes with a CRC16
    // make 5 and go out as 8.
    return (n + crcSize() + trailer + bs - 1) / bs * bs;
}

Bytes Messaging::cardSends(const Bytes& plain)
{
    if (legacy()) {
        // A local vector, so a legacy message depends on no earlier one.
        Bytes iv(8, 0);
        return chainEncrypt(false, m_key, iv, plain);
    }
    return chainEncrypt(m_aes, m_key, m_iv, plain);
}

Bytes Messaging::hostReceives(const Bytes& cipher)
{
    if (legacy()) {
        Bytes iv(8, 0);
        return chainDecrypt(false, m_key, iv, cipher);
    }
    return chainDecrypt(m_aes, m_key, m_iv, cipher);
}

Bytes Messaging::hostSends(const Bytes& plain)
{
    if (legacy()) return sendDecrypt(m_key, plain);
    return chainEncrypt(m_aes, m_key, m_iv, plain);
}

Bytes Messaging::cardReceives(const Bytes& cipher)
{
    if (legacy()) return receiveEncrypt(m_key, cipher);
    return chainDecrypt(m_aes, m_key, m_iv, cipher);
}

Bytes Messaging::sealRequest(const Bytes& prefix, const Bytes& data, const Bytes& trailer)
{
    Bytes plain = data;
    // The EV1 checksum binds the prefix to the data although the prefix is not part of the result;
    // the caller sends it in clear, and openRequest needs the same bytes.
    const Bytes c = crc(legacy() ? data : Crypto::concat(prefix, data));
    plain.insert(plain.end(), c.begin(), c.end());
    plain.insert(plain.end(), trailer.begin(), trailer.end());
    plain.resize(sealedSize(data.size(), trailer.size()), 0);
    return hostSends(plain);
}

bool Messaging::openRequest(const Bytes& prefix, const Bytes& cipher, size_t length, size_t trailerLength,
                            Bytes& data, Bytes& trailer)
{
    // Checked before anything is deciphered: a wrong size leaves m_iv where it was, and the right
    // one keeps the part() ranges below within `plain`.
    if (cipher.size() != sealedSize(length, trailerLength)) return false;
    const Bytes plain = cardReceives(cipher);
    const Bytes d = part(plain, 0, length);
    // From here a mismatch returns false with m_iv already moved under EV1; `data` and `trailer`
    // are written only on success.
    if (part(plain, length, crcSize()) != crc(legacy() ? d : Crypto::concat(prefix, d))) return false;
    if (!allZero(plain, length + crcSize() + trailerLength)) return false;
    data = d;
    trailer = part(plain, length + crcSize(), trailerLength);
    return true;
}

Bytes Messaging::sealAnswer(const Bytes& data)
{
    Bytes plain = data;
    // The 00 status enters the checksum but not the sealed bytes.
    const Bytes c = crc(legacy() ? data : Crypto::concat(data, {0x00}));
    plain.insert(plain.end(), c.begin(), c.end());
    plain.resize(sealedSize(data.size()), 0);
    return cardSends(plain);
}

bool Messaging::openAnswer(const Bytes& cipher, size_t length, Bytes& data)
{
    if (cipher.empty() || cipher.size() % block()) return false;
    // Deciphered once, since this moves the EV1 vector; the lengths are then tried on the plain
    // text.
    const Bytes plain = hostReceives(cipher);
    auto fits = [&](size_t n) {
        // The size must be the one sealAnswer would produce for n: 32 bytes of AES cipher under
        // EV1 admit lengths 13 to 28.
        if (n + crcSize() > plain.size() || sealedSize(n) != plain.size()) return false;
        const Bytes d = part(plain, 0, n);
        return part(plain, n, crcSize()) == crc(legacy() ? d : Crypto::concat(d, {0x00})) &&
            allZero(plain, n + crcSize());
    };
    if (length != npos) {
        if (!fits(length)) return false;
        data = part(plain, 0, length);
        return true;
    }
    // The shortest length that fits: data and its own CRC have a CRC of zero, so with enough
    // zero padding a longer length would fit as well.
    for (size_t n = 0; n + crcSize() <= plain.size(); ++n)
        if (fits(n)) {
            data = part(plain, 0, n);
            return true;
        }
    return false;
}

// --- authentication ----------------------------------------------------------------------------

Bytes sessionKey(AuthKind kind, const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    auto take = [](Bytes& out, const Bytes& from, size_t at) { out.insert(out.end(), from.begin() + static_cast<long>(at), from.begin() + static_cast<long>(at + 4)); };
    Bytes s;
    take(s, rndA, 0);
    take(s, rndB, 0);
    if (kind == AuthKind::Aes) {
        take(s, rndA, 12);
        take(s, rndB, 12);
    } else if (rndA.size() == 16) {
        // Randoms of 16 bytes without AES mean 3K3DES: six pieces of 4 bytes make its 24-byte key.
        take(s, rndA, 6);
        take(s, rndB, 6);
        take(s, rndA, 12);
        take(s, rndB, 12);
    } else if (key.size() >= 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8)) {
        // Equal halves in the key give equal halves in the session key, so 3DES under it still
        // works as single DES.
        take(s, rndA, 0);
        take(s, rndB, 0);
    } else {
        take(s, rndA, 4);
        take(s, rndB, 4);
    }
    return s;
}

Messaging sessionFor(AuthKind kind, const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    return Messaging(kind == AuthKind::Native ? Scheme::Legacy : Scheme::EV1, kind == AuthKind::Aes,
                     sessionKey(kind, key, rndA, rndB));
}

Bytes CardHandshake::begin(AuthKind kind, const Bytes& key, const Bytes& rndB)
{
    m_kind = kind;
    m_key = key;
    m_rndB = rndB;
    m_pending = true;
    m_iv.assign(kind == AuthKind::Aes ? 16 : 8, 0);
    // Native RndB is one 8-byte block, so no vector has to be carried into finish().
    if (kind == AuthKind::Native) return blockEncrypt(false, m_key, m_rndB);
    return chainEncrypt(kind == AuthKind::Aes, m_key, m_iv, m_rndB);
}

bool CardHandshake::finish(const Bytes& hostCryptogram, Bytes& answer, Messaging& session)
{
    if (!m_pending) return false;
    // Cleared before any check: each challenge allows one attempt, even when the length is wrong.
    m_pending = false;
    const size_t n = m_rndB.size();
    if (hostCryptogram.size() != 2 * n) return false;
    const bool aes = m_kind == AuthKind::Aes;
    const Bytes plain = m_kind == AuthKind::Native ? receiveEncrypt(m_key, hostCryptogram)
                                                   : chainDecrypt(aes, m_key, m_iv, hostCryptogram);
    const Bytes rndA = part(plain, 0, n);
    // The host can return the rotated RndB only if it deciphered the challenge with the same key.
    if (part(plain, n, n) != rotl(m_rndB)) return false;
    if (m_kind == AuthKind::Native) {
        Bytes iv(8, 0);
        answer = chainEncrypt(false, m_key, iv, rotl(rndA));
    } else {
        // m_iv now holds the last block of the host's cryptogram, from which the card's answer
        // goes on.
        answer = chainEncrypt(aes, m_key, m_iv, rotl(rndA));
    }
    session = sessionFor(m_kind, m_key, rndA, m_rndB);
    return true;
}

bool CardHandshake::finish(const Bytes& hostCryptogram, Bytes& answer, Bytes& sessionKey)
{
    Messaging session;
    if (!finish(hostCryptogram, answer, session)) return false;
    sessionKey = session.key();
    return true;
}

void CardHandshake::cancel()
{
    // The random is zeroed but keeps its length, so randomSize() gives the same value afterwards.
    m_pending = false;
    std::fill(m_rndB.begin(), m_rndB.end(), 0);
}

Bytes HostHandshake::respond(AuthKind kind, const Bytes& key, const Bytes& rndBenc, const Bytes& rndA)
{
    m_kind = kind;
    m_key = key;
    m_rndA = rndA;
    const bool aes = kind == AuthKind::Aes;
    m_iv.assign(aes ? 16 : 8, 0);
    if (kind == AuthKind::Native) {
        m_rndB = blockDecrypt(false, m_key, rndBenc);
        return sendDecrypt(m_key, Crypto::concat(rndA, rotl(m_rndB)));
    }
    // Leaves m_iv at the last block of the card's challenge, where the host's own cryptogram has
    // to start.
    m_rndB = chainDecrypt(aes, m_key, m_iv, rndBenc);
    return chainEncrypt(aes, m_key, m_iv, Crypto::concat(rndA, rotl(m_rndB)));
}

bool HostHandshake::verify(const Bytes& cardCryptogram, Messaging& session)
{
    bool ok = false;
    if (!m_key.empty() && cardCryptogram.size() == m_rndA.size()) {
        Bytes iv(8, 0);
        const Bytes plain = m_kind == AuthKind::Native ? chainDecrypt(false, m_key, iv, cardCryptogram)
                                                       : chainDecrypt(m_kind == AuthKind::Aes, m_key, m_iv, cardCryptogram);
        ok = rotr(plain) == m_rndA;
        // The session is derived before cancel() below, which zeroes both randoms.
        if (ok) session = sessionFor(m_kind, m_key, m_rndA, m_rndB);
    }
    cancel();
    return ok;
}

void HostHandshake::cancel()
{
    // An empty key is what makes pending() false and a second verify() fail.
    m_key.clear();
    std::fill(m_rndA.begin(), m_rndA.end(), 0);
    std::fill(m_rndB.begin(), m_rndB.end(), 0);
}

Bytes cbc(bool aes, const Bytes& key, Bytes& iv, const Bytes& data, bool encrypt)
{
    return encrypt ? chainEncrypt(aes, key, iv, data) : chainDecrypt(aes, key, iv, data);
}

// --- CMAC and diversification --------------------------------------------------------------------

Bytes cmac3DES(const Bytes& key, const Bytes& data)
{
    Bytes iv(8, 0);
    return cmacBlock(false, key, iv, data, 8);
}

Bytes diversifyAES128(const Bytes& key, const Bytes& m)
{
    // With the 01 byte in front, 31 bytes fill the 32-byte input exactly; a longer one would grow
    // to a third block.
    if (m.size() > 31 || key.size() != 16) return {};
    Bytes iv(16, 0);
    return cmacBlock(true, key, iv, Crypto::concat({0x01}, m), 32);
}

Bytes diversify2TDEA(const Bytes& key, const Bytes& m)
{
    if (m.size() > 15 || key.size() != 16) return {};
    auto half = [&](uint8_t tag) {
        // Each half starts from its own zero vector, so the tag byte is what makes the two halves
        // differ.
        Bytes iv(8, 0);
        return cmacBlock(false, key, iv, Crypto::concat({tag}, m), 16);
    };
    return Crypto::concat(half(0x21), half(0x22));
}

void Session::clear()
{
    kind = None;
    keyNo = 0;
    sm.clear();
}

CardRandom::CardRandom() : m_engine(std::random_device{}()) { }

Bytes CardRandom::next(size_t n)
{
    if (!m_fixed.empty()) {
        // A fixed value is cut or filled with zeros to the requested size: 8 bytes asked for as 16
        // get 8 zeros.
        Bytes value = m_fixed[m_next++ % m_fixed.size()];
        value.resize(n, 0);
        return value;
    }
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(m_engine());
    return out;
}

void CardRandom::setFixed(const std::vector<Bytes>& values)
{
    m_fixed = values;
    // New values are handed out from the first one, wherever the old list stood.
    m_next = 0;
}

} // namespace Sim::DESFireAuth
