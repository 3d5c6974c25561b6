#include "nfc/Ultralight.h"

namespace NFC {

Ultralight::Ultralight(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::Ultralight, std::move(uid), std::move(ats))
{
}

} // namespace NFC
