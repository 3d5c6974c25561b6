#include "nfc/ZQsam.h"

#include <algorithm>

namespace NFC {

const Bytes ZQsam::ExpectedATR{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};

ZQsam::ZQsam(std::shared_ptr<ISO7816> channel, const Bytes& atr) : SAM(std::move(channel), atr, SAM::ZQ) { }

bool ZQsam::setDefaultPPS()
{
    Bytes answer;
    if (!m_iso7816->transceive({0xFF, 0x10, 0x18, 0xF7}, answer))
        return false;
    Driver::CommSettings settings;
    settings.protocol = 0;
    settings.commCode = 5;
    // Fi/Di, convention, guard time, waiting integer, clock stop; the last two are T=1 only.
    const uint8_t t0[7] = {0x18, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
    std::copy(t0, t0 + 7, settings.protocolData);
    return m_iso7816->setCommSettings(settings);
}

} // namespace NFC
