#pragma once

#include "nfc/NFCSam.h"

namespace NFC {

/// Client of the integrator's ZQ SAM in a contact slot, speaking T=0.
///
/// The order of the virtual operations is a contract with the remote-SAM adapter: new
/// operations go after the last one.
class ZQsam : public SAM {
public:
    /// The ATR by which the reader recognises a ZQ SAM.
    static const Bytes ExpectedATR;

    ZQsam(std::shared_ptr<ISO7816> channel, const Bytes& atr);

    /// PPS to T=0 at Fi/Di 0x18, then the matching slot settings. The PPS answer is not
    /// compared with the request.
    bool setDefaultPPS() override;

    virtual bool unlocked() const { return m_unlocked; }

protected:
    bool m_unlocked = false;
};

} // namespace NFC
