#pragma once

#include "nfc/NFCSam.h"

namespace NFC {

/// Client of a MIFARE SAM AV2 or AV3 in a contact slot, speaking T=1 APDUs.
///
/// The order of the virtual operations is a contract with the remote-SAM adapter: new
/// operations go after the last one.
class MifareSAM : public SAM {
public:
    /// The ATRs by which the reader recognises a MIFARE SAM.
    static const Bytes ExpectedATR_AV2;
    static const Bytes ExpectedATR_AV3;

    MifareSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr);

    /// PPS to T=1 at Fi/Di 0x18, then the matching slot settings. The PPS answer is not
    /// compared with the request.
    bool setDefaultPPS() override;

    virtual bool unlocked() const { return m_unlocked; }

protected:
    bool m_unlocked = false;
};

} // namespace NFC
