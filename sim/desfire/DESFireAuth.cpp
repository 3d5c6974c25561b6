#include "sim/desfire/DESFireAuth.h"

#include "TDES.h"
#include "nfc/NFCCrypto.h"

#include <algorithm>

namespace Sim::DESFireAuth {

using NFC::Bytes;
using NFC::Crypto;

namespace {

Bytes rotl(const Bytes& b) { return b.empty() ? b : Crypto::concat(Bytes(b.begin() + 1, b.end()), {b[0]}); }

Bytes rotr(const Bytes& b) { return b.empty() ? b : Crypto::concat({b.back()}, Bytes(b.begin(), b.end() - 1)); }

// One CBC step from an explicit vector; the vector moves on to the last cipher block.
Bytes cbc(const Bytes& key, Bytes& iv, const Bytes& data, bool encrypt)
{
    Bytes out;
    if (encrypt)
        TDES::encryptCBC(key, data, out, &iv);
    else
        TDES::decryptCBC(key, data, out, &iv);
    return out;
}

} // namespace

Bytes sessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    const bool single = key.size() >= 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8);
    Bytes s(rndA.begin(), rndA.begin() + 4);
    s.insert(s.end(), rndB.begin(), rndB.begin() + 4);
    s.insert(s.end(), single ? rndA.begin() : rndA.begin() + 4, single ? rndA.begin() + 4 : rndA.begin() + 8);
    s.insert(s.end(), single ? rndB.begin() : rndB.begin() + 4, single ? rndB.begin() + 4 : rndB.begin() + 8);
    return s;
}

Bytes encodeFull(const Bytes& sessionKey, const Bytes& header, const Bytes& value)
{
    Bytes plain = value;
    const uint32_t crc = Crypto::crc32(Crypto::concat(header, value));
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    while (plain.size() % 8) plain.push_back(0);
    Bytes iv(8, 0);
    return cbc(sessionKey, iv, plain, true);
}

bool decodeFull(const Bytes& sessionKey, const Bytes& header, const Bytes& cipher, size_t length, Bytes& value)
{
    const size_t expected = (length + 4 + 7) / 8 * 8;
    if (cipher.size() != expected || sessionKey.size() != 16) return false;
    Bytes iv(8, 0);
    const Bytes plain = cbc(sessionKey, iv, cipher, false);
    const Bytes v(plain.begin(), plain.begin() + length);
    const uint32_t crc = Crypto::crc32(Crypto::concat(header, v));
    for (int i = 0; i < 4; ++i)
        if (plain[length + i] != static_cast<uint8_t>(crc >> (8 * i))) return false;
    for (size_t i = length + 4; i < plain.size(); ++i)
        if (plain[i] != 0) return false;
    value = v;
    return true;
}

Bytes CardHandshake::begin(const Bytes& key, const Bytes& rndB)
{
    m_key = key;
    m_rndB = rndB;
    m_iv = Bytes(8, 0);
    m_pending = true;
    return cbc(m_key, m_iv, m_rndB, true);
}

bool CardHandshake::finish(const Bytes& hostCryptogram, Bytes& answer, Bytes& session)
{
    if (!m_pending) return false;
    m_pending = false;
    if (hostCryptogram.size() != 16) return false;
    const Bytes plain = cbc(m_key, m_iv, hostCryptogram, false);
    const Bytes rndA(plain.begin(), plain.begin() + 8);
    if (Bytes(plain.begin() + 8, plain.end()) != rotl(m_rndB)) return false;
    answer = cbc(m_key, m_iv, rotl(rndA), true);
    session = sessionKey(m_key, rndA, m_rndB);
    return true;
}

void CardHandshake::cancel()
{
    m_pending = false;
    m_rndB.assign(m_rndB.size(), 0);
}

Bytes HostHandshake::respond(const Bytes& key, const Bytes& rndBenc, const Bytes& rndA)
{
    m_key = key;
    m_rndA = rndA;
    m_iv = Bytes(8, 0);
    m_rndB = cbc(m_key, m_iv, rndBenc, false);
    return cbc(m_key, m_iv, Crypto::concat(rndA, rotl(m_rndB)), true);
}

bool HostHandshake::verify(const Bytes& cardCryptogram, Bytes& session)
{
    if (cardCryptogram.size() != 8) return false;
    if (rotr(cbc(m_key, m_iv, cardCryptogram, false)) != m_rndA) return false;
    session = sessionKey(m_key, m_rndA, m_rndB);
    return true;
}

// --- native authentication, its secure messaging, diversification ---------------------------

namespace {

Bytes ecb(const Bytes& key, const Bytes& block, bool encrypt)
{
    Bytes iv(8, 0);
    return cbc(key, iv, block, encrypt);
}

Bytes shiftLeft(const Bytes& b, uint8_t rb)
{
    Bytes out(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        out[i] = static_cast<uint8_t>(b[i] << 1 | (i + 1 < b.size() ? b[i + 1] >> 7 : 0));
    if (b[0] & 0x80) out.back() ^= rb;
    return out;
}

// CMAC over any block cipher, with the input padded (80 00 ..) to at least `minimum` bytes: the
// standard CMAC for a minimum of one block, AN10922's for longer ones.
template <typename Encrypt>
Bytes cmacPadded(Encrypt encrypt, size_t bs, const Bytes& data, size_t minimum)
{
    const uint8_t rb = bs == 16 ? 0x87 : 0x1B;
    const Bytes k1 = shiftLeft(encrypt(Bytes(bs, 0)), rb);
    const Bytes k2 = shiftLeft(k1, rb);
    size_t target = std::max(minimum, (data.size() + bs - 1) / bs * bs);
    Bytes m = data;
    const bool whole = !m.empty() && m.size() == target;
    if (!whole) {
        m.push_back(0x80);
        m.resize(target, 0);
    }
    const Bytes& k = whole ? k1 : k2;
    for (size_t i = 0; i < bs; ++i) m[m.size() - bs + i] ^= k[i];
    const Bytes c = encrypt(m);
    return Bytes(c.end() - static_cast<long>(bs), c.end());
}

Bytes tdesCBC(const Bytes& key, const Bytes& data)
{
    Bytes iv(8, 0);
    return cbc(key, iv, data, true);
}

Bytes aesCBC(const Bytes& key, const Bytes& data) { return Crypto(Crypto::CBC_AES128, key).encrypt(data); }

} // namespace

Bytes encipherNative(const Bytes& sessionKey, const Bytes& value) { return encodeFull(sessionKey, {}, value); }

bool decipherNative(const Bytes& sessionKey, const Bytes& cipher, size_t length, Bytes& value)
{
    return decodeFull(sessionKey, {}, cipher, length, value);
}

Bytes cmac3DES(const Bytes& key, const Bytes& data)
{
    return cmacPadded([&](const Bytes& m) { return tdesCBC(key, m); }, 8, data, 8);
}

Bytes diversifyAES128(const Bytes& key, const Bytes& m)
{
    if (m.size() > 31 || key.size() != 16) return {};
    return cmacPadded([&](const Bytes& d) { return aesCBC(key, d); }, 16, Crypto::concat({0x01}, m), 32);
}

Bytes diversify2TDEA(const Bytes& key, const Bytes& m)
{
    if (m.size() > 15 || key.size() != 16) return {};
    auto half = [&](uint8_t tag) {
        return cmacPadded([&](const Bytes& d) { return tdesCBC(key, d); }, 8, Crypto::concat({tag}, m), 16);
    };
    return Crypto::concat(half(0x21), half(0x22));
}

Bytes NativeCardHandshake::begin(const Bytes& key, const Bytes& rndB)
{
    m_key = key;
    m_rndB = rndB;
    m_pending = true;
    return ecb(m_key, m_rndB, true);
}

bool NativeCardHandshake::finish(const Bytes& hostCryptogram, Bytes& answer, Bytes& session)
{
    if (!m_pending) return false;
    m_pending = false;
    if (hostCryptogram.size() != 16) return false;
    const Bytes d1(hostCryptogram.begin(), hostCryptogram.begin() + 8);
    const Bytes d2(hostCryptogram.begin() + 8, hostCryptogram.end());
    const Bytes rndA = ecb(m_key, d1, true);
    const Bytes rndB = Crypto::XOR(ecb(m_key, d2, true).begin(), d1.begin(), 8);
    if (rndB != rotl(m_rndB)) return false;
    answer = ecb(m_key, rotl(rndA), true);
    session = sessionKey(m_key, rndA, m_rndB);
    return true;
}

void NativeCardHandshake::cancel()
{
    m_pending = false;
    m_rndB.assign(m_rndB.size(), 0);
}

Bytes NativeHostHandshake::respond(const Bytes& key, const Bytes& rndBenc, const Bytes& rndA)
{
    m_key = key;
    m_rndA = rndA;
    m_rndB = ecb(m_key, rndBenc, false);
    const Bytes d1 = ecb(m_key, rndA, false);
    const Bytes x = rotl(m_rndB);
    const Bytes d2 = ecb(m_key, Crypto::XOR(x.begin(), d1.begin(), 8), false);
    return Crypto::concat(d1, d2);
}

bool NativeHostHandshake::verify(const Bytes& cardCryptogram, Bytes& session)
{
    const bool ok = !m_key.empty() && cardCryptogram.size() == 8
        && rotr(ecb(m_key, cardCryptogram, false)) == m_rndA;
    if (ok) session = sessionKey(m_key, m_rndA, m_rndB);
    cancel();
    return ok;
}

void NativeHostHandshake::cancel()
{
    m_key.clear();
    m_rndA.assign(m_rndA.size(), 0);
    m_rndB.assign(m_rndB.size(), 0);
}

void Session::clear()
{
    kind = None;
    keyNo = 0;
    key.assign(key.size(), 0);
    key.clear();
}

CardRandom::CardRandom() : m_engine(std::random_device{}()) { }

Bytes CardRandom::next(size_t n)
{
    if (!m_fixed.empty()) {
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
    m_next = 0;
}

} // namespace Sim::DESFireAuth
