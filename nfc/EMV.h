#pragma once

#include "nfc/NFCTag.h"

namespace NFC {

/// A bank card held by a payment terminal.
class EMV : public Tag {
public:
    EMV(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);

    static std::shared_ptr<EMV> make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
};

} // namespace NFC
