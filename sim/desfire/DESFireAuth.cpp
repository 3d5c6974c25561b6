#include "sim/desfire/DESFireAuth.h"

#include "TDES.h"
#include "nfc/NFCCrypto.h"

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
