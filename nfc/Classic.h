#pragma once

#include "nfc/NFCTag.h"

namespace NFC {

/// A MIFARE Classic tag. Made for both Classic kinds; it always reports type 8.
class Classic : public Tag {
public:
    Classic(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);

    static std::shared_ptr<Classic> make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
};

} // namespace NFC
