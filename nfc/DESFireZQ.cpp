// The ZQ SAM side of NFC::DESFire: authentication with the issuer parameters read from the
// card, the reload flow, the card counter, the SAM's balances, its secure messaging and its
// status texts. The cryptography lives in the SAM; this side only carries cryptograms between
// card and SAM.
#include "nfc/DESFire.h"

#include "nfc/ZQsam.h"

namespace NFC {

namespace {

const Bytes NoAuthentication(8, 0x00);

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// A failing SAM call: its code is kept for errorstr, the operation answers 0xFFFC.
DESFire::Error samFailed(uint32_t& kept, int code)
{
    kept = static_cast<uint32_t>(code);
    return DESFire::SAMError;
}

} // namespace

DESFire::Error DESFire::authenticate_ZQsam(uint8_t desKeyNo, uint8_t samKeyNo)
{
    if (!m_zqSam) return UnknownError;
    // The issuer parameters: file 2 of the selected application, read in plain.
    Bytes response;
    if (transceive({0xBD, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00}, response) != None) return Timeout;
    if (response.size() < 18) return InvalidResponseSize;
    const uint8_t VKSETissuer = response[7];
    const uint8_t IDcenter = response[8];
    const Bytes divinput = slice(response, 10, 18);

    Bytes encRndB;
    Error st = cardChallenge(0x1A, desKeyNo, encRndB);
    if (st != None) return st;

    Bytes cryptogram;
    const int rc = m_zqSam->authenticatePICCPart1(samKeyNo, encRndB, divinput, IDcenter, VKSETissuer, cryptogram);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    // A replacement SAM object (the remote adapter) could hand back less than the card needs.
    if (cryptogram.size() < 16) {
        m_zqSam->authenticatePICCPart2(NoAuthentication);
        return samFailed(m_zqSamError, ZQsam::WrongSize);
    }

    Bytes cardAnswer;
    st = cardResponse(cryptogram, cardAnswer);
    if (st != None) {
        // A failure here ends the authentication the SAM has started.
        m_zqSam->authenticatePICCPart2(NoAuthentication);
        return st;
    }
    const int rc2 = m_zqSam->authenticatePICCPart2(cardAnswer);
    if (rc2 != 0) return samFailed(m_zqSamError, rc2);
    return None;
}

DESFire::Error DESFire::reload_ZQcard(uint8_t desKeyNo, uint8_t key, uint8_t VKSETissuer, const Bytes& divinput,
                                      uint8_t trt, const Bytes& transCnt, const Bytes& balanceOrPriceAmt,
                                      const Bytes& nativeCMD, Bytes& out)
{
    constexpr uint8_t IDcenter = 1;
    if (!m_zqSam) return UnknownError;
    Bytes encRndB;
    Error st = cardChallenge(0x1A, desKeyNo, encRndB);
    if (st != None) return st;

    Bytes cryptogram;
    int rc = m_zqSam->initSAMforCardReload(key, encRndB, divinput, IDcenter, VKSETissuer, trt, cryptogram);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    if (cryptogram.size() < 16) {
        return samFailed(m_zqSamError, ZQsam::WrongSize);
    }

    // No abort goes to the SAM in this flow: the debit step never runs, so nothing is spent.
    Bytes cardAnswer;
    if ((st = cardResponse(cryptogram, cardAnswer)) != None) return st;

    rc = m_zqSam->debitSAMforCardReload(IDcenter, VKSETissuer, trt, divinput, transCnt, balanceOrPriceAmt,
                                        cardAnswer, nativeCMD, out);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    return None;
}

DESFire::Error DESFire::increaseZQcardCounter()
{
    if (!m_zqSam) return UnknownError;
    Bytes request{0xDC, 0x1A, 0x00, 0x00, 0x00, 0x01};
    Bytes mac;
    int rc = m_zqSam->generateMAC(request, mac);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    request.insert(request.end(), mac.begin(), mac.end());
    Bytes answer;
    if (transceive(request, answer) != None) return Timeout;
    // The SAM judges the whole answer, the card's status byte included.
    rc = m_zqSam->verifyMAC(answer);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    return None;
}

DESFire::Error DESFire::getSAMbalance(uint32_t& samTransSN, uint32_t& countBal, uint32_t& daysBal,
                                      uint32_t& minutesBal, uint32_t& valueBal)
{
    if (!m_zqSam) return UnknownError;
    ZQsam::SAMbalanceData balance;
    const int rc = m_zqSam->getSAMbalance(balance);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    // The record's order (sequence number, value, count, days, minutes) is not the parameters'.
    samTransSN = balance.samTransSN;
    valueBal = balance.valueBal;
    countBal = balance.countBal;
    daysBal = balance.daysBal;
    minutesBal = balance.minutesBal;
    return None;
}

DESFire::Error DESFire::encipherData_ZQsam(Bytes& data, int option)
{
    Bytes out;
    const int rc = m_zqSam->encipherData(data, out, option);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    data = std::move(out);
    return None;
}

DESFire::Error DESFire::decipherData_ZQsam(Bytes& data, unsigned length)
{
    Bytes out;
    const int rc = m_zqSam->decipherData(data, out, length);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    data = std::move(out);
    return None;
}

DESFire::Error DESFire::generateMAC_ZQsam(const Bytes& data, Bytes& mac)
{
    const int rc = m_zqSam->generateMAC(data, mac);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    return None;
}

DESFire::Error DESFire::generateMACforReload_ZQsam(const Bytes& data, Bytes& mac)
{
    const int rc = m_zqSam->generateMACforReload(data, mac);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    return None;
}

DESFire::Error DESFire::verifyMAC_ZQsam(const Bytes& answer)
{
    const int rc = m_zqSam->verifyMAC(answer);
    if (rc != 0) return samFailed(m_zqSamError, rc);
    return None;
}

std::string DESFire::errorText_ZQsam(int code) { return ZQsam::errorToStr(code); }

} // namespace NFC
