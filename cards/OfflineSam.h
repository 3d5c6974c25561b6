#pragma once

#include "nfc/NFCDriver.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {
class MifareSAM;
class SAM;
} // namespace NFC

namespace RFID {

/// What the limited-use card formats need of a MIFARE SAM's offline keys.
namespace OfflineSam {

/// The first MIFARE SAM of the list, a local one or a remote adapter; empty when there is none.
/// A SAM of another kind ahead of it is passed over, so a card is never written unprotected
/// while a MIFARE SAM is there.
std::shared_ptr<NFC::MifareSAM> first(const std::vector<std::shared_ptr<NFC::SAM>>& sams);

/// An activated offline key as the readers remember it: channel, key entry, key version.
inline int keyId(int channel, int entry, int version) { return channel * 65536 + entry * 256 + version; }

/// Password (bytes 0-3) and PACK (bytes 4-5), most significant byte first, from the SAM's
/// encipherment of the UID. False for an answer shorter than 6 bytes.
bool password(const NFC::Bytes& cipher, uint32_t& pwd, uint16_t& pack);

/// Selects a logical channel of the SAM while it lives, then the one selected before, on
/// every way out.
class ChannelScope {
public:
    ChannelScope(NFC::SAM& sam, uint8_t channel);
    ~ChannelScope();
    ChannelScope(const ChannelScope&) = delete;
    ChannelScope& operator=(const ChannelScope&) = delete;

private:
    NFC::SAM& m_sam;
    uint8_t m_previous;
};

} // namespace OfflineSam
} // namespace RFID
