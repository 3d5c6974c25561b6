/*
 * Helpers for cards protected through a SAM: choosing the SAM, cutting its answer into password
 * and PACK, and switching its logical channel for a limited time.
 */
#include "cards/OfflineSam.h"

#include "nfc/MifareSAM.h"

namespace RFID {
namespace OfflineSam {

std::shared_ptr<NFC::MifareSAM> first(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    for (const auto& sam : sams)
        if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
            return mifare;
    return nullptr;
}

bool password(const NFC::Bytes& cipher, uint32_t& pwd, uint16_t& pack)
{
    if (cipher.size() < 6)
        return false;
    // The bytes 12 34 56 78 9A BC give pwd 0x12345678 and pack 0x9ABC; further bytes are ignored.
    pwd = static_cast<uint32_t>(cipher[0]) << 24 | static_cast<uint32_t>(cipher[1]) << 16 |
          static_cast<uint32_t>(cipher[2]) << 8 | cipher[3];
    pack = static_cast<uint16_t>(cipher[4] << 8 | cipher[5]);
    return true;
}

// m_previous is read before the body switches the channel.
ChannelScope::ChannelScope(NFC::SAM& sam, uint8_t channel) : m_sam(sam), m_previous(sam.logicalChannel())
{
    m_sam.setLogicalChannel(channel);
}

ChannelScope::~ChannelScope() { m_sam.setLogicalChannel(m_previous); }

} // namespace OfflineSam
} // namespace RFID
