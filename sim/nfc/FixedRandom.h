#pragma once

#include "nfc/NFCCrypto.h"

#include <mutex>

namespace Sim {

/// While it lives, `NFC::Crypto::random` and `NFC::Crypto::splitKey` take their bytes from
/// this fixed sequence, in order (8 bytes per `random` draw, as many as needed per share);
/// the source it replaced comes back when it goes. Running out of bytes throws
/// `std::logic_error`, so a test can never get bytes it did not choose.
class FixedRandom : public NFC::Crypto::RandomSource {
public:
    explicit FixedRandom(NFC::Bytes bytes);
    ~FixedRandom() override;
    FixedRandom(const FixedRandom&) = delete;
    FixedRandom& operator=(const FixedRandom&) = delete;

    void drawKey(NFC::Bytes& out) override;
    bool drawUniform(uint8_t* out, size_t n) override;

    /// Bytes handed out so far.
    size_t used() const;

private:
    void take(uint8_t* out, size_t n);

    mutable std::mutex m_mutex;
    NFC::Bytes m_bytes;
    size_t m_next = 0;
    NFC::Crypto::RandomSource* m_previous;
};

} // namespace Sim
