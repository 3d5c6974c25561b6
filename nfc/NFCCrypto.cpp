/*
 * Provides the AES and 3DES CBC ciphers, MACs, key derivation, key splitting, padding and
 * checksums that the NFC code builds on. Cipher calls go through a table from mode to member
 * function; AES then runs in one shared OpenSSL helper, while 3DES goes to TDES and carries its
 * chain in the object's IV. CMAC and HMAC share a second helper, on which HKDF is built. Random
 * bytes come from one process-wide source that can be swapped, so a swap affects every object and
 * thread. OpenSSL failures in the cipher, MAC and digest code come back as an empty result, not as
 * an exception.
 */
#include "nfc/NFCCrypto.h"

#include "Log.h"
#include "Random.h"
#include "TDES.h"

#include <array>
#include <atomic>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace NFC {

namespace {

// --- random sources -------------------------------------------------------------------

class ProductionRandom : public Crypto::RandomSource {
public:
    void drawKey(Bytes& out) override { Random::generate(out); }
    // RAND_bytes can return 0 or a negative value on failure, so only an exact 1 counts as
    // success.
    bool drawUniform(uint8_t* out, size_t n) override { return RAND_bytes(out, static_cast<int>(n)) == 1; }
};

ProductionRandom g_productionRandom;
// Null stands for the production source. The pointer is not owned: an installed source must
// outlive its use by any thread.
std::atomic<Crypto::RandomSource*> g_randomSource{nullptr};

Crypto::RandomSource& randomSource()
{
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // another thread swaps the source in between.
    Crypto::RandomSource* source = g_randomSource.load();
    return source ? *source : g_productionRandom;
}

// --- OpenSSL helpers ------------------------------------------------------------------

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree
{
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Picks the cipher by key length in bytes; null for any other length, which the overload below
// turns into an empty result.
const EVP_CIPHER* aesCBC(size_t keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Whole-block AES-CBC without padding, starting from the first 16 bytes of `iv`.
Bytes aesCBC(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt)
{
    const EVP_CIPHER* cipher = aesCBC(key.size());
    if (!cipher || data.size() % 16 != 0) return {};
    // A local copy of the IV, zero-filled if `iv` is shorter than 16 bytes. OpenSSL advances its
    // own chaining state, never the caller's IV, which is why successive AES calls do not continue
    // one chain.
    std::array<uint8_t, 16> ivBlock{};
    std::copy_n(iv.begin(), std::min<size_t>(iv.size(), 16), ivBlock.begin());

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), ivBlock.data(), encrypt ? 1 : 0) != 1)
        return {};
    // With OpenSSL's default padding, encryption would add a further block to aligned data and
    // decryption would try to check and strip padding that is not there.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block beyond the input, the margin OpenSSL asks for in general. With padding off,
    // 32 bytes in give 32 out and the final call adds none, so the resize below removes the spare.
    Bytes out(data.size() + 16);
    int len = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1
        || EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        return {};
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

EVP_MAC* fetchMac(const char* name)
{
    // Fetched once and shared: a fetched EVP_MAC may be used from several threads.
    return EVP_MAC_fetch(nullptr, name, nullptr);
}

Bytes mac(EVP_MAC* algorithm, const char* paramName, const char* paramValue, const Bytes& key,
          const uint8_t* data, size_t length)
{
    if (!algorithm) return {};
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithm));
    if (!ctx) return {};
    // The same helper serves both MACs: the parameter names the digest for HMAC or the block
    // cipher for CMAC.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(paramName, const_cast<char*>(paramValue), 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key pointer would mean "keep the previous key": an empty key needs a real pointer.
    static const uint8_t noKey = 0;
    if (EVP_MAC_init(ctx.get(), key.empty() ? &noKey : key.data(), key.size(), params) != 1) return {};
    // An empty message skips the update, since its data pointer may be null; the final call still
    // yields the valid MAC of an empty message.
    if (length > 0 && EVP_MAC_update(ctx.get(), data, length) != 1) return {};
    // Large enough for both the 32-byte HMAC-SHA256 and the 16-byte CMAC; cut to the real length
    // below.
    Bytes out(EVP_MAX_MD_SIZE);
    size_t outLength = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &outLength, out.size()) != 1) return {};
    out.resize(outLength);
    return out;
}

Bytes hmacSha256(const Bytes& key, const Bytes& data)
{
    // Initialised once, even when several threads arrive together. A failed fetch stays null, and
    // every later call then returns empty.
    static EVP_MAC* const hmac = fetchMac("HMAC");
    return mac(hmac, OSSL_MAC_PARAM_DIGEST, "SHA256", key, data.data(), data.size());
}

} // namespace

// --- cipher object --------------------------------------------------------------------

const std::map<int, Crypto::Operation> Crypto::m_encryptors = {
    {CBC_3DES, &Crypto::encrypt_CBC_3DES},
    {CBC_AES128, &Crypto::encrypt_CBC_AES128},
};

const std::map<int, Crypto::Operation> Crypto::m_decryptors = {
    {CBC_3DES, &Crypto::decrypt_CBC_3DES},
    {CBC_AES128, &Crypto::decrypt_CBC_AES128},
};

// Swaps atomically and hands back the previous pointer, so a caller can put it back when its scope
// ends; null comes back if production was in use.
Crypto::RandomSource* Crypto::setRandomSource(RandomSource* source) { return g_randomSource.exchange(source); }

Crypto::Crypto() : m_mode(CBC_AES128), m_key(16, 0), m_iv(16, 0) { }

// The key length is not checked here. For AES, an unusable length shows only later, as an empty
// result from encrypt or decrypt.
Crypto::Crypto(Mode mode, const Bytes& key) : m_mode(mode), m_key(key), m_iv(16, 0) { }

void Crypto::init(Mode mode, const Bytes& key)
{
    m_mode = mode;
    m_key = key;
    // Clearing the IV keeps a 3DES chain begun under the old key from running on into the new one.
    // It is 16 bytes for both modes.
    m_iv.assign(16, 0);
}

void Crypto::resetIV() { m_iv.assign(16, 0); }

Bytes Crypto::encrypt(const Bytes& data)
{
    auto it = m_encryptors.find(m_mode);
    if (it == m_encryptors.end()) {
        ::Log::error("[Crypto] Encryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    return (this->*(it->second))(data);
}

Bytes Crypto::decrypt(const Bytes& data)
{
    auto it = m_decryptors.find(m_mode);
    if (it == m_decryptors.end()) {
        ::Log::error("[Crypto] Decryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    return (this->*(it->second))(data);
}

// TDES cuts the IV to 8 bytes and leaves the last cipher block in it, so consecutive calls
// continue one CBC chain.
Bytes Crypto::encrypt_CBC_3DES(const Bytes& data)
{
    Bytes out;
    TDES::encryptCBC(m_key, data, out, &m_iv);
    return out;
}

Bytes Crypto::decrypt_CBC_3DES(const Bytes& data)
{
    Bytes out;
    TDES::decryptCBC(m_key, data, out, &m_iv);
    return out;
}

Bytes Crypto::encrypt_CBC_AES128(const Bytes& data)
{
    // A 20-byte input is padded to 32 bytes before encryption, while a 16-byte input stays at 16.
    return aesCBC(m_key, m_iv, pad(data, 16), true);
}

Bytes Crypto::decrypt_CBC_AES128(const Bytes& data) { return aesCBC(m_key, m_iv, data, false); }

// --- MACs -----------------------------------------------------------------------------

Bytes Crypto::CMAC(const Bytes& data, const Bytes& key)
{
    static EVP_MAC* const cmac = fetchMac("CMAC");
    const char* cipher = nullptr;
    switch (key.size()) {
    case 16: cipher = "AES-128-CBC"; break;
    case 24: cipher = "AES-192-CBC"; break;
    case 32: cipher = "AES-256-CBC"; break;
    default: return {};
    }
    return mac(cmac, OSSL_MAC_PARAM_CIPHER, cipher, key, data.data(), data.size());
}

Bytes Crypto::MACt(const Bytes& data, const Bytes& key)
{
    const Bytes full = CMAC(data, key);
    // CMAC is empty for an unsupported key length or an OpenSSL failure; the indexing below needs
    // all 16 bytes.
    if (full.size() != 16) return {};
    Bytes out;
    for (size_t i = 1; i < 16; i += 2) out.push_back(full[i]);
    return out;
}

// --- byte helpers ---------------------------------------------------------------------

Bytes Crypto::rotateLeft(const Bytes& data, unsigned n)
{
    // Also keeps the iterators in range. For 01 02 03 04 and n = 1 the result is 02 03 04 01.
    if (n >= data.size()) return data;
    Bytes out(data.begin() + n, data.end());
    out.insert(out.end(), data.begin(), data.begin() + n);
    return out;
}

Bytes Crypto::rotateRight(const Bytes& data, unsigned n)
{
    // The mirror of rotateLeft: 01 02 03 04 with n = 1 gives 04 01 02 03.
    if (n >= data.size()) return data;
    Bytes out(data.end() - n, data.end());
    out.insert(out.end(), data.begin(), data.end() - n);
    return out;
}

Bytes Crypto::concat(const Bytes& a, const Bytes& b)
{
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes Crypto::XOR(Bytes::const_iterator a, Bytes::const_iterator b, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
    return out;
}

Bytes Crypto::pad(const Bytes& data, int blockSize)
{
    // The sign test comes first, so a zero block size never reaches the modulo.
    if (blockSize <= 0 || data.size() % static_cast<size_t>(blockSize) == 0) return data;
    Bytes out(data);
    out.push_back(0x80);
    while (out.size() % static_cast<size_t>(blockSize) != 0) out.push_back(0x00);
    return out;
}

Bytes Crypto::unpad(const Bytes& data, int blockSize)
{
    // Data that cannot be padded output is returned as it is, not reported as an error. With block
    // size 16, 13 bytes followed by 80 00 00 come back as the 13 bytes.
    if (blockSize <= 0 || data.empty() || data.size() % static_cast<size_t>(blockSize) != 0) return data;
    if (data.back() != 0x00 && data.back() != 0x80) return data;
    size_t i = data.size() - 1;
    while (i > 0 && data[i] == 0x00) --i;
    // i == 0 means nothing precedes the marker (or there is none).
    if (data[i] != 0x80 || i == 0) return data;
    return Bytes(data.begin(), data.begin() + i);
}

// --- random bytes ---------------------------------------------------------------------

uint8_t Crypto::random() { return random(1)[0]; }

Bytes Crypto::random(size_t n)
{
    Bytes out;
    RandomSource& source = randomSource();
    while (out.size() < n) source.drawKey(out);
    // Draws come in 8-byte pieces: a request for 12 bytes draws 16 and drops the last 4.
    out.resize(n);
    return out;
}

// --- hashes and key derivation --------------------------------------------------------

Bytes Crypto::sha256(const std::string& text, size_t n)
{
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    if (n != 0) digest.resize(n, 0x00);
    return digest;
}

Bytes Crypto::hkdfExtract(const Bytes& salt, const Bytes& ikm)
{
    return hmacSha256(salt.empty() ? Bytes(32, 0x00) : salt, ikm);
}

Bytes Crypto::hkdfExpand(const Bytes& prk, const Bytes& info, size_t length)
{
    // The block counter is a single byte starting at 1, so 255 blocks of 32 bytes are the limit;
    // the loop ends before a wrapped counter could be used.
    if (length == 0 || length > 255 * 32) return {};
    Bytes okm;
    Bytes t;
    for (uint8_t i = 1; okm.size() < length; ++i) {
        // Each block hashes the previous one, then `info`, then the counter; `t` is empty in the
        // first round. A length of 42 takes two rounds, 64 bytes, and is cut to 42.
        Bytes message = concat(t, info);
        message.push_back(i);
        t = hmacSha256(prk, message);
        // A failed HMAC returns empty; carrying on would add nothing to `okm`, and the loop could
        // not reach its length.
        if (t.size() != 32) return {};
        okm.insert(okm.end(), t.begin(), t.end());
    }
    okm.resize(length);
    return okm;
}

Bytes Crypto::hkdf(const Bytes& ikm, size_t length, const std::string& salt, const std::string& info)
{
    return hkdfExpand(hkdfExtract(Bytes(salt.begin(), salt.end()), ikm), Bytes(info.begin(), info.end()), length);
}

// --- key shares and checks ------------------------------------------------------------

std::vector<Bytes> Crypto::splitKey(const Bytes& key, size_t n)
{
    if (n == 0) return {};
    std::vector<Bytes> shares;
    // Starts as the key and has every random share XORed into it, so all shares together cancel
    // back to the key. For key byte 5A and random byte 3C the last share holds 66, and 3C XOR 66
    // is 5A again. With n = 1 the only share is the key itself.
    Bytes last(key);
    for (size_t s = 1; s < n; ++s) {
        // Uniform bytes, not `random`: odd-parity shares would give away the parity of every
        // key byte.
        Bytes share(key.size());
        if (!share.empty() && !randomSource().drawUniform(share.data(), share.size())) {
            ::Log::error("[Crypto] No random bytes for key shares");
            // Shares already made are dropped too, so a caller gets either the full set or none.
            return {};
        }
        for (size_t i = 0; i < key.size(); ++i) last[i] ^= share[i];
        shares.push_back(std::move(share));
    }
    shares.push_back(std::move(last));
    return shares;
}

Bytes Crypto::joinKey(const std::vector<Bytes>& shares)
{
    if (shares.empty() || shares.front().empty()) return {};
    Bytes key(shares.front());
    for (size_t s = 1; s < shares.size(); ++s) {
        // Checked before indexing. A longer share is accepted, and its bytes beyond the first
        // share's length are ignored.
        if (shares[s].size() < key.size()) return {};
        for (size_t i = 0; i < key.size(); ++i) key[i] ^= shares[s][i];
    }
    return key;
}

// Building the string from iterators keeps zero bytes inside the key, which a C string would end
// at.
Bytes Crypto::kcv(const Bytes& key) { return sha256(std::string(key.begin(), key.end()), 3); }

bool Crypto::isSingleDESKey(const Bytes& key)
{
    // Equal first and second halves make the encrypt and decrypt steps of 3DES cancel. The length
    // test guards the 16 bytes compared; parity bits count in the comparison, and a third key part
    // is not looked at.
    return key.size() >= 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8);
}

// --- CRCs -----------------------------------------------------------------------------

uint16_t Crypto::crc16(const Bytes& data)
{
    // Empty data returns this start value. The single byte 00 gives 0x51FE.
    uint16_t crc = 0x6363;
    for (uint8_t b : data) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

uint32_t Crypto::crc32(const Bytes& data)
{
    // Built on first use and shared afterwards; each entry is the effect of eight bitwise steps on
    // one byte value.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    // The low byte of the CRC picks the entry. A single byte 00 picks entry FF and gives
    // 0x2DFD1072, the complement of the usual CRC-32 value 0xD202EF8D.
    for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

} // namespace NFC
