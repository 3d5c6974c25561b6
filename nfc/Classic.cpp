#include "nfc/Classic.h"

namespace NFC {

Classic::Classic(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::MifareClassic4K, std::move(uid), std::move(ats))
{
}

std::shared_ptr<Classic> Classic::make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
{
    return std::make_shared<Classic>(std::move(channel), std::move(uid), std::move(ats));
}

} // namespace NFC
