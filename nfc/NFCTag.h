#pragma once

#include "nfc/ISO14443.h"

#include <memory>

namespace NFC {

/// A card detected in the field; base of the chip classes. It keeps its channel, and through
/// it the driver, alive, and keeps answering with the card's data after the card has left.
class Tag {
public:
    /// Card kinds reported by `Driver::searchTag`, one bit each.
    enum Type : int {
        ISO14443A = 1,
        ISO14443B = 2,
        MifareClassic1K = 4,
        MifareClassic4K = 8,
        MifarePlus2K = 16,
        MifarePlus4K = 32,
        Ultralight = 64,
        MifareMini = 128,
        DESFire = 256,
        EMV = 512,
        Unknown = 0x8000,
    };

    Tag(std::shared_ptr<ISO14443> channel, int type, Bytes uid, Bytes ats);
    virtual ~Tag() = default;

    static std::shared_ptr<Tag> make(std::shared_ptr<ISO14443> channel, int type, Bytes uid, Bytes ats);

    int type() const { return m_type; }
    const Bytes& uid() const { return m_uid; }
    const Bytes& ats() const { return m_ats; }
    std::shared_ptr<ISO14443> iso14443() { return m_iso14443; }

protected:
    std::shared_ptr<ISO14443> m_iso14443;
    int m_type;
    Bytes m_uid;
    Bytes m_ats;
};

} // namespace NFC
