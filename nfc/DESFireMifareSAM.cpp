// The MIFARE SAM side of NFC::DESFire: native authentication (0A) with the cryptograms computed
// in the SAM, the SAM's secure messaging and PICC key changes, and its status texts. The card's
// session lives in the SAM: the object's own session key stays empty.
#include "nfc/DESFire.h"

#include "nfc/MifareSAM.h"

namespace NFC {

namespace {

// What an aborted authentication sends to the SAM's pending part 2.
const Bytes AbortPart2(8, 0x00);

} // namespace

DESFire::Error DESFire::authenticate_MifareSAM(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode,
                                               bool cascadePrefix, uint8_t samKeyVer)
{
    Bytes encRndB;
    Error st = cardChallenge(0x0A, desKeyNo, encRndB);
    if (st != None) return st;
    Bytes divInput = uid();
    if (cascadePrefix) divInput.insert(divInput.begin(), 0x88);
    Bytes cryptogram;
    const MifareSAM::ErrorCode sst =
        m_mifareSam->authenticatePICCPart1(samKeyNo, authMode, encRndB, divInput, cryptogram, samKeyVer);
    if (sst != MifareSAM::Success) return mifareSamResult(sst);
    if (cryptogram.size() < 16) {
        // The client guarantees 16 bytes on success; a remote stand-in might not.
        m_mifareSam->authenticatePICCPart2(AbortPart2);
        return InvalidResponseSize;
    }

    Bytes cardAnswer;
    st = cardResponse(cryptogram, cardAnswer);
    if (st != None) {
        // The SAM waits for part 2: end its authentication before giving up.
        m_mifareSam->authenticatePICCPart2(AbortPart2);
        return st;
    }
    const Error result = mifareSamResult(m_mifareSam->authenticatePICCPart2(cardAnswer));
    m_nativeSession = result == None;
    return result;
}

DESFire::Error DESFire::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                      uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew)
{
    // The SAM error stays as it was: errorstr then reports the last real SAM failure.
    if (!m_mifareSam) return SAMError;
    Bytes cryptogram;
    const MifareSAM::ErrorCode st = m_mifareSam->changeKeyPICC(keyCompMethod, desKeyNum, isMasterKey, keyNumCur,
                                                               keyVerCur, keyNumNew, keyVerNew, uid(), cryptogram);
    if (st != MifareSAM::Success) return mifareSamResult(st);
    return changeKeyCrypto(desKeyNum, cryptogram);
}

DESFire::Error DESFire::encipherData_MifareSAM(Bytes& data, int option)
{
    Bytes out;
    const MifareSAM::ErrorCode st = m_mifareSam->encipherData(data, out, option);
    if (st != MifareSAM::Success) return mifareSamResult(st);
    data = std::move(out);
    return None;
}

DESFire::Error DESFire::decipherData_MifareSAM(Bytes& data, unsigned length)
{
    Bytes out;
    const MifareSAM::ErrorCode st = m_mifareSam->decipherData(data, out, length);
    if (st != MifareSAM::Success) return mifareSamResult(st);
    data = std::move(out);
    return None;
}

DESFire::Error DESFire::generateMAC_MifareSAM(const Bytes& data, Bytes& mac)
{
    return mifareSamResult(m_mifareSam->generateMAC(data, mac, 0));
}

DESFire::Error DESFire::verifyMAC_MifareSAM(const Bytes& answer)
{
    return mifareSamResult(m_mifareSam->verifyMAC(answer, 0));
}

DESFire::Error DESFire::mifareSamResult(uint32_t code)
{
    if (code == MifareSAM::Success) return None;
    setSamError(code);
    return SAMError;
}

std::string DESFire::errorText_MifareSAM(uint32_t code)
{
    return MifareSAM::errorToStr(static_cast<MifareSAM::ErrorCode>(code));
}

} // namespace NFC
