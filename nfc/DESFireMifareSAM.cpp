// The MIFARE SAM side of NFC::DESFire: native authentication (0A) with the cryptograms computed
// in the SAM, the SAM's secure messaging and PICC key changes, and its status texts.
//
// Until the SAM-backed flows are in place the card-facing entry points are placeholders that
// answer "unknown error" without touching the card; the status texts are the SAM client's.
#include "nfc/DESFire.h"

#include "nfc/MifareSAM.h"

namespace NFC {

DESFire::Error DESFire::authenticate_MifareSAM(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode,
                                               bool cascadePrefix, uint8_t samKeyVer)
{
    return UnknownError;
}

DESFire::Error DESFire::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                      uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew)
{
    // The SAM error stays as it was: errorstr then reports the last real SAM failure.
    if (!m_mifareSam) return SAMError;
    return UnknownError;
}

DESFire::Error DESFire::encipherData_MifareSAM(Bytes& data, int option) { return UnknownError; }

DESFire::Error DESFire::decipherData_MifareSAM(Bytes& data, unsigned length) { return UnknownError; }

DESFire::Error DESFire::generateMAC_MifareSAM(const Bytes& data, Bytes& mac) { return UnknownError; }

DESFire::Error DESFire::verifyMAC_MifareSAM(const Bytes& answer) { return UnknownError; }

std::string DESFire::errorText_MifareSAM(uint32_t code)
{
    return MifareSAM::errorToStr(static_cast<MifareSAM::ErrorCode>(code));
}

} // namespace NFC
