#include "Random.h"

// Single-DES key generation is only in OpenSSL's low-level DES interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace {

void draw(uint8_t out[8])
{
    // A fixed value mixed in before each draw. It is public knowledge, so it is credited
    // with no entropy at all: it cannot weaken the generator, nor pretend to seed it.
    static const unsigned char mix[8] = {0x56, 0x4F, 0x52, 0x4E, 0x2D, 0x52, 0x4E, 0x47};
    RAND_add(mix, sizeof(mix), 0.0);
    DES_cblock key;
    if (DES_random_key(&key) != 1) {
        OPENSSL_cleanse(key, sizeof(key));
        throw std::runtime_error("Random: the random generator failed");
    }
    std::memcpy(out, key, sizeof(key));
    OPENSSL_cleanse(key, sizeof(key));
}

} // namespace

#pragma GCC diagnostic pop

void Random::generate(uint8_t& byte)
{
    uint8_t block[8];
    draw(block);
    byte = block[0];
}

void Random::generate(uint8_t* out)
{
    draw(out);
}

void Random::generate(std::vector<uint8_t>& out)
{
    uint8_t block[8];
    draw(block);
    out.insert(out.end(), block, block + 8);
}

std::vector<uint8_t> Random::generate(int32_t count)
{
    if (count < 0)
        throw std::length_error("Random::generate: negative count");
    std::vector<uint8_t> out;
    out.reserve((static_cast<size_t>(count) + 7) / 8 * 8);
    // Counted wider than the count: steps of 8 from near INT32_MAX would overflow.
    for (int64_t n = 0; n < count; n += 8)
        generate(out);
    out.resize(static_cast<size_t>(count));
    return out;
}
