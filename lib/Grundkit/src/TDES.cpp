/*
 * Encrypts and decrypts data in 8-byte chunks with DES or triple DES. The vector-key overloads
 * pass through ecbWithKey() or cbc(), which clear the output, check the key length and run the
 * chunk loop; the raw-key ECB pair skips both the clearing and the check. Each call builds its own
 * Schedules, on which set() must succeed before block() is used. The forms that decrypt to a
 * string with a vector key work in a temporary buffer and strip trailing zeros at the end.
 */
#include "TDES.h"

// Single DES (8-byte keys) and unchecked key schedules exist only in OpenSSL's low-level
// DES interface, deprecated since OpenSSL 3 but still present.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

namespace {

// Key schedules for one call; wiped when the call ends.
class Schedules {
public:
    // Accepts 8, 16 or 24 key bytes (CBC callers check for 16/24 before).
    bool set(const uint8_t* key, size_t size)
    {
        // Checked before any key byte is read, so a refused key leaves the schedules zeroed.
        if (size != 8 && size != 16 && size != 24)
            return false;
        m_single = size == 8;
        setOne(key, m_k1);
        if (!m_single) {
            setOne(key + 8, m_k2);
            // With 16 bytes the first key serves again as the third.
            setOne(size == 24 ? key + 16 : key, m_k3);
        }
        return true;
    }
    ~Schedules()
    {
        // A plain memset here could be optimised away, as the members are never read again.
        OPENSSL_cleanse(&m_k1, sizeof(m_k1));
        OPENSSL_cleanse(&m_k2, sizeof(m_k2));
        OPENSSL_cleanse(&m_k3, sizeof(m_k3));
    }
    // Triple DES encrypts with the first key, decrypts with the second and encrypts with the
    // third; decryption runs the reverse. The local copies allow `in` and `out` to be the same
    // buffer.
    void block(const uint8_t in[8], uint8_t out[8], bool encrypt)
    {
        DES_cblock i, o;
        std::memcpy(i, in, 8);
        int mode = encrypt ? DES_ENCRYPT : DES_DECRYPT;
        if (m_single)
            DES_ecb_encrypt(&i, &o, &m_k1, mode);
        else
            DES_ecb3_encrypt(&i, &o, &m_k1, &m_k2, &m_k3, mode);
        std::memcpy(out, o, 8);
    }

private:
    static void setOne(const uint8_t* key, DES_key_schedule& ks)
    {
        DES_cblock k;
        std::memcpy(k, key, 8);
        // Unchecked means that neither parity nor weak keys make this call fail, so there is no
        // result to test.
        DES_set_key_unchecked(&k, &ks);
        OPENSSL_cleanse(k, sizeof(k));
    }
    bool m_single = false;
    DES_key_schedule m_k1{}, m_k2{}, m_k3{};
};

// The next chunk at `pos`, zero-filled to 8 bytes; returns how many bytes it really had.
size_t chunk(const uint8_t* data, size_t size, size_t pos, uint8_t out[8])
{
    // Needs pos < size, or the unsigned subtraction would wrap; the loops guarantee it. With size
    // 20 and pos 16, n is 4 and the last four bytes of `out` stay zero.
    size_t n = size - pos < 8 ? size - pos : 8;
    std::memset(out, 0, 8);
    std::memcpy(out, data + pos, n);
    return n;
}

void ecb(Schedules& ks, const uint8_t* in, size_t size, std::vector<uint8_t>& out, bool encrypt)
{
    uint8_t plain[8], result[8];
    // 20 input bytes give 24 bytes when encrypting and 20 when decrypting; empty input adds
    // nothing.
    for (size_t pos = 0; pos < size; pos += 8) {
        size_t n = chunk(in, size, pos, plain);
        ks.block(plain, result, encrypt);
        // Encryption always writes whole blocks; decryption gives back what the chunk had.
        out.insert(out.end(), result, result + (encrypt ? 8 : n));
    }
}

bool ecbWithKey(const std::vector<uint8_t>& key, const uint8_t* in, size_t size, std::vector<uint8_t>& out,
                bool encrypt)
{
    // Cleared before the key check, so a refused key leaves `out` empty. The input must not share
    // storage with `out`.
    out.clear();
    Schedules ks;
    if (!ks.set(key.data(), key.size()))
        return false;
    ecb(ks, in, size, out, encrypt);
    return true;
}

bool cbc(const std::vector<uint8_t>& key, const uint8_t* in, size_t size, std::vector<uint8_t>& out,
         std::vector<uint8_t>* iv, bool encrypt)
{
    out.clear();
    // Runs before the key check, so even a refused key leaves the caller's IV at 8 bytes.
    if (iv != nullptr)
        iv->resize(8, 0);
    if (key.size() != 16 && key.size() != 24)
        return false;
    Schedules ks;
    // The result can be ignored: the length test above admits only sizes that set() takes.
    ks.set(key.data(), key.size());
    // Without an IV the chain starts as eight zero bytes.
    uint8_t chain[8] = {0};
    if (iv != nullptr)
        std::memcpy(chain, iv->data(), 8);
    uint8_t block[8], result[8];
    for (size_t pos = 0; pos < size; pos += 8) {
        size_t n = chunk(in, size, pos, block);
        if (encrypt) {
            // The XOR covers the fill bytes of a short chunk too, so all 8 bytes of the last block
            // depend on the chain.
            for (int i = 0; i < 8; ++i)
                block[i] ^= chain[i];
            ks.block(block, result, true);
            std::memcpy(chain, result, 8);
            out.insert(out.end(), result, result + 8);
        } else {
            ks.block(block, result, false);
            // Decryption mirrors this: the cipher runs first, then the XOR with the previous
            // cipher chunk. `block` must stay unchanged until it becomes the next chain value.
            for (int i = 0; i < 8; ++i)
                result[i] ^= chain[i];
            // The chain carries the (zero-filled) cipher chunk that was read.
            std::memcpy(chain, block, 8);
            out.insert(out.end(), result, result + n);
        }
    }
    // Lets a later call carry on from here. Split calls match a single one only if each piece
    // before the last is a multiple of 8 bytes long. Empty input leaves the IV's 8 bytes as they
    // were.
    if (iv != nullptr)
        std::memcpy(iv->data(), chain, 8);
    return true;
}

const uint8_t* bytesOf(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

std::string textWithoutTrailingZeros(const std::vector<uint8_t>& plain)
{
    // Fill bytes and zeros that belonged to the text look alike, so both go: 41 42 00 00 becomes
    // "AB", and all zeros become an empty string.
    size_t n = plain.size();
    while (n > 0 && plain[n - 1] == 0)
        --n;
    return std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace

#pragma GCC diagnostic pop

void TDES::encryptECB(const uint8_t* key24, const std::string& in, std::vector<uint8_t>& out)
{
    Schedules ks;
    // 24 is a length set() takes, so it cannot fail; `key24` must point to at least that many
    // readable bytes.
    ks.set(key24, 24);
    ecb(ks, bytesOf(in), in.size(), out, true);
}

void TDES::decryptECB(const uint8_t* key24, const std::vector<uint8_t>& in, std::string& out)
{
    // Has its own loop because ecb() would cut a short last chunk: here 20 cipher bytes append 24
    // characters.
    Schedules ks;
    ks.set(key24, 24);
    uint8_t cipher[8], plain[8];
    // Whole blocks, fill bytes included.
    for (size_t pos = 0; pos < in.size(); pos += 8) {
        chunk(in.data(), in.size(), pos, cipher);
        ks.block(cipher, plain, false);
        out.append(reinterpret_cast<const char*>(plain), 8);
    }
}

bool TDES::encryptECB(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    return ecbWithKey(key, in.data(), in.size(), out, true);
}

bool TDES::encryptECB(const std::vector<uint8_t>& key, const std::string& in, std::vector<uint8_t>& out)
{
    return ecbWithKey(key, bytesOf(in), in.size(), out, true);
}

bool TDES::decryptECB(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    return ecbWithKey(key, in.data(), in.size(), out, false);
}

bool TDES::decryptECB(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::string& out)
{
    // A separate buffer keeps `out` as it was until the key has been accepted.
    std::vector<uint8_t> plain;
    if (!ecbWithKey(key, in.data(), in.size(), plain, false))
        return false;
    out = textWithoutTrailingZeros(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

bool TDES::encryptCBC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                      std::vector<uint8_t>* iv)
{
    return cbc(key, in.data(), in.size(), out, iv, true);
}

bool TDES::encryptCBC(const std::vector<uint8_t>& key, const std::string& in, std::vector<uint8_t>& out,
                      std::vector<uint8_t>* iv)
{
    return cbc(key, bytesOf(in), in.size(), out, iv, true);
}

bool TDES::decryptCBC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                      std::vector<uint8_t>* iv)
{
    return cbc(key, in.data(), in.size(), out, iv, false);
}

bool TDES::decryptCBC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in, std::string& out,
                      std::vector<uint8_t>* iv)
{
    std::vector<uint8_t> plain;
    if (!cbc(key, in.data(), in.size(), plain, iv, false))
        return false;
    out = textWithoutTrailingZeros(plain);
    // The string holds its own copy by now, so the temporary plain text can be wiped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}
