#include "nfc/EMV.h"

namespace NFC {

EMV::EMV(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::EMV, std::move(uid), std::move(ats))
{
}

std::shared_ptr<EMV> EMV::make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
{
    return std::make_shared<EMV>(std::move(channel), std::move(uid), std::move(ats));
}

} // namespace NFC
