// The ZQ SAM side of NFC::DESFire: authentication with the issuer parameters read from the
// card, the reload flow, the card counter, the SAM's balances, its secure messaging and its
// status texts.
//
// Until the ZQ SAM client is in the tree these entry points are placeholders: nothing can
// assign a ZQ SAM yet, and each answers "unknown error" without touching the card.
#include "nfc/DESFire.h"

namespace NFC {

DESFire::Error DESFire::authenticate_ZQsam(uint8_t desKeyNo, uint8_t samKeyNo) { return UnknownError; }

DESFire::Error DESFire::reload_ZQcard(uint8_t desKeyNo, uint8_t key, uint8_t VKSETissuer, const Bytes& divinput,
                                      uint8_t trt, const Bytes& transCnt, const Bytes& balanceOrPriceAmt,
                                      const Bytes& nativeCMD, Bytes& out)
{
    return UnknownError;
}

DESFire::Error DESFire::increaseZQcardCounter()
{
    if (!m_zqSam) return UnknownError;
    return UnknownError;
}

DESFire::Error DESFire::getSAMbalance(uint32_t& samTransSN, uint32_t& countBal, uint32_t& daysBal,
                                      uint32_t& minutesBal, uint32_t& valueBal)
{
    if (!m_zqSam) return UnknownError;
    return UnknownError;
}

DESFire::Error DESFire::encipherData_ZQsam(Bytes& data, int option) { return UnknownError; }

DESFire::Error DESFire::decipherData_ZQsam(Bytes& data, unsigned length) { return UnknownError; }

DESFire::Error DESFire::generateMAC_ZQsam(const Bytes& data, Bytes& mac) { return UnknownError; }

DESFire::Error DESFire::generateMACforReload_ZQsam(const Bytes& data, Bytes& mac) { return UnknownError; }

DESFire::Error DESFire::verifyMAC_ZQsam(const Bytes& answer) { return UnknownError; }

std::string DESFire::errorText_ZQsam(int code) { return "Unknown error code."; }

} // namespace NFC
