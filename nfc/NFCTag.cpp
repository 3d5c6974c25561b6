/*
 * Builds the plain card object, moving its by-value arguments on into the members, so handing over
 * temporary vectors copies no bytes.
 */
#include "nfc/NFCTag.h"

namespace NFC {

Tag::Tag(std::shared_ptr<ISO14443> channel, int type, Bytes uid, Bytes ats)
    : m_iso14443(std::move(channel)), m_type(type), m_uid(std::move(uid)), m_ats(std::move(ats))
{
}

std::shared_ptr<Tag> Tag::make(std::shared_ptr<ISO14443> channel, int type, Bytes uid, Bytes ats)
{
    return std::make_shared<Tag>(std::move(channel), type, std::move(uid), std::move(ats));
}

} // namespace NFC
