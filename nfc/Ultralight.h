#pragma once

#include "nfc/NFCTag.h"

namespace NFC {

/// A MIFARE Ultralight family tag (Ultralight C, Ultralight EV1).
class Ultralight : public Tag {
public:
    Ultralight(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
};

} // namespace NFC
