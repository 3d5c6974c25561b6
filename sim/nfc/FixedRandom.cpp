/*
 * Hands out a preset byte sequence as the crypto module's random source. Construction installs the
 * object and keeps the previous source, which destruction puts back, so nested instances must end
 * in reverse order.
 */
#include "sim/nfc/FixedRandom.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Sim {

FixedRandom::FixedRandom(NFC::Bytes bytes) : m_bytes(std::move(bytes)), m_previous(NFC::Crypto::setRandomSource(this))
{
}

FixedRandom::~FixedRandom() { NFC::Crypto::setRandomSource(m_previous); }

void FixedRandom::take(uint8_t* out, size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The subtraction cannot wrap, since m_next stays within the size. With 10 bytes and 8 taken,
    // a draw of 8 throws and takes nothing.
    if (m_bytes.size() - m_next < n)
        throw std::logic_error("FixedRandom: asked for " + std::to_string(n) + " more bytes after "
                               + std::to_string(m_next) + " of " + std::to_string(m_bytes.size()));
    std::copy_n(m_bytes.begin() + static_cast<long>(m_next), n, out);
    m_next += n;
}

void FixedRandom::drawKey(NFC::Bytes& out)
{
    uint8_t draw[8];
    take(draw, sizeof draw);
    out.insert(out.end(), draw, draw + sizeof draw);
}

bool FixedRandom::drawUniform(uint8_t* out, size_t n)
{
    take(out, n);
    return true;
}

size_t FixedRandom::used() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next;
}

} // namespace Sim
