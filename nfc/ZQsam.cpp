/*
 * Carries out the commands of a contact SAM by building a header and a body, exchanging them over
 * the shared channel m_iso7816 and checking status word and length. Command methods lay out their
 * bytes and mostly hand them to a transport helper: case2 reads an answer, case3 sends data, and
 * case4 sends data and then collects the announced answer with a second command. The bulk cipher
 * methods use chained APDUs instead. A result of 0 is success; other results are the SAM's own
 * status word or a local error code. Where P3 is a fixed number, it also checks the arguments,
 * because a body of another size is refused before anything is sent. The decoders fill a local
 * record and hand it over only when the whole answer has been read.
 */
#include "nfc/ZQsam.h"

#include "ByteCodec.h"
#include "String.h"
#include "nfc/SensitiveExchange.h"

#include <algorithm>
#include <map>

namespace NFC {

using ByteCodec::popByte;
using ByteCodec::popReverseLong;
using ByteCodec::popVector;
using ByteCodec::pushReverseLong;
using ByteCodec::pushVector;

const Bytes ZQsam::ExpectedATR{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};

namespace {

// Sent whole as the data of the SELECT in selectFile, where its size, 10, also becomes P3.
const Bytes ApplicationID{0xA0, 0x00, 0x00, 0x06, 0x93, 0x01, 0x03, 0x00, 0x01, 0x03};

// Class of the interindustry commands here, among them SELECT, GET DATA and GET RESPONSE; the
// SAM's own commands take 0x80 instead.
constexpr uint8_t ClaIso = 0x00;
constexpr uint8_t ClaProprietary = 0x80;

// Takes pointers so that the parts are not copied into the list; they must be non-null and outlive
// the call. Order is kept and an empty part adds nothing.
Bytes concat(std::initializer_list<const Bytes*> parts)
{
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Puts the single-byte fields of a command in front of its variable part, so two leading bytes and
// a 24-byte rest give a 26-byte body.
Bytes prefix(std::initializer_list<uint8_t> bytes, const Bytes& rest)
{
    Bytes out(bytes);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Two BCD digits as their decimal value (0x12 gives 12).
unsigned bcd(uint8_t b) { return (b >> 4) * 10u + (b & 0x0F); }

} // namespace

ZQsam::ZQsam(std::shared_ptr<ISO7816> channel, const Bytes& atr) : SAM(std::move(channel), atr, SAM::ZQ) { }

// --- transport ------------------------------------------------------------------------------

ZQsam::ErrorCode ZQsam::unexpected(int sw)
{
    // 00 00 is no status word a SAM sends, and as a result it would read as success: the
    // exchange brought back no usable answer.
    return sw == 0 ? TransmitFailed : sw;
}

// Here p3 is the exact number of bytes wanted back. The answer is moved out only after status and
// length both fit, so the caller's buffer is unchanged on any error, and a caller may index up to
// p3 - 1 after a 0.
ZQsam::ErrorCode ZQsam::case2(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, Bytes& answer)
{
    if (!m_iso7816) return TransmitFailed;
    Driver::TPDUHeader header{cla, ins, p1, p2, p3};
    Bytes response;
    int sw = 0;
    if (!m_iso7816->exchangeTPDU(header, nullptr, &response, sw)) return TransmitFailed;
    if (sw != 0x9000) return unexpected(sw);
    if (response.size() != p3) return WrongSize;
    answer = std::move(response);
    return 0;
}

// For commands whose whole result is the status word. p3 is passed apart from the data so that a
// caller's fixed length is compared with what was really assembled; more than 255 bytes cannot be
// expressed in P3 and gives WrongLength.
ZQsam::ErrorCode ZQsam::case3(uint8_t ins, uint8_t p1, uint8_t p2, size_t p3, const Bytes& data)
{
    if (p3 > 0xFF || data.size() != p3) return WrongLength;
    if (!m_iso7816) return TransmitFailed;
    Driver::TPDUHeader header{ClaProprietary, ins, p1, p2, static_cast<uint8_t>(p3)};
    int sw = 0;
    if (!m_iso7816->exchangeTPDU(header, &data, nullptr, sw)) return TransmitFailed;
    return sw == 0x9000 ? 0 : unexpected(sw);
}

// First half of a command with data and an answer. The SAM must reply 61 xx, where xx is exactly
// the expected length: for 0x34 bytes only 0x6134 passes, and 0x6133 comes back as the error code.
// On success the answer is still waiting in the SAM, so getResponse has to be the next exchange.
ZQsam::ErrorCode ZQsam::sendAnnounced(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t p3, const Bytes& data,
                                      size_t expected)
{
    if (p3 > 0xFF || data.size() != p3) return WrongLength;
    if (!m_iso7816) return TransmitFailed;
    Driver::TPDUHeader header{cla, ins, p1, p2, static_cast<uint8_t>(p3)};
    int sw = 0;
    if (!m_iso7816->exchangeTPDU(header, &data, nullptr, sw)) return TransmitFailed;
    // 90 00 is an error here too: the command must announce its answer.
    if (expected > 0xFF || sw != static_cast<int>(0x6100 + expected)) return unexpected(sw);
    return 0;
}

// Second half of such a command. It dereferences the channel without a test, so a caller must have
// checked it, as sendAnnounced does. The length must fit one byte. The exchange writes directly
// into out, so out may have changed even when WrongSize is returned.
ZQsam::ErrorCode ZQsam::getResponse(size_t length, Bytes& out)
{
    Driver::TPDUHeader header{ClaIso, 0xC0, 0x00, 0x00, static_cast<uint8_t>(length)};
    int sw = 0; // not examined: the length of the answer is what counts
    if (!m_iso7816->exchangeTPDU(header, nullptr, &out, sw)) return TransmitFailed;
    return out.size() == length ? 0 : WrongSize;
}

// Runs both halves and skips the second when the first fails, since there is then no announced
// answer to collect.
ZQsam::ErrorCode ZQsam::case4(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t p3, const Bytes& data,
                              size_t expected, Bytes& out)
{
    if (ErrorCode rc = sendAnnounced(cla, ins, p1, p2, p3, data, expected)) return rc;
    return getResponse(expected, out);
}

// --- identity ------------------------------------------------------------------------------

bool ZQsam::check()
{
    // Reads the serial number only to see whether the SAM answers properly; the value is dropped.
    // No application has to be selected by this method first.
    Bytes serial;
    return getHostSN(serial) == 0;
}

// Negotiates with the SAM first and switches the reader afterwards, so a failed negotiation leaves
// the reader's settings alone. In the request, 0x10 selects T=0 and says that one parameter byte
// follows, 0x18 is that byte, and the last byte makes the XOR of all four zero: FF ^ 10 ^ 18 = F7.
bool ZQsam::setDefaultPPS()
{
    if (!m_iso7816) return false;
    Bytes answer;
    if (!m_iso7816->transceive({0xFF, 0x10, 0x18, 0xF7}, answer)) return false;
    Driver::CommSettings settings;
    settings.protocol = 0;
    settings.commCode = 5;
    // Fi/Di, convention, guard time, waiting integer, clock stop; the last two are T=1 only.
    const uint8_t t0[7] = {0x18, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
    // The first byte repeats the 0x18 just negotiated; the two must be changed together, or reader
    // and SAM would run at different rates. protocolData needs room for all 7 bytes.
    std::copy(t0, t0 + 7, settings.protocolData);
    return m_iso7816->setCommSettings(settings);
}

// Reads the 81-byte SELECT answer by fixed offsets. The number in a field name is its offset,
// which helps to check the order: uid covers 8 to 15, productionDate 16 to 19, mode is at 24 and
// info57 covers 57 to 60. The first four bytes are skipped.
bool ZQsam::decodeSAMinfo(const Bytes& answer, SAMinfo& info)
{
    if (answer.size() != 81) return false;
    try {
        SAMinfo r;
        const auto end = answer.cend();
        auto it = answer.cbegin() + 4;
        r.info4 = popByte(it, end);
        r.info5 = popByte(it, end);
        r.info6 = popByte(it, end);
        r.batchNo = popByte(it, end);
        r.uid = popVector(it, end, 8);
        r.productionDate = popVector(it, end, 4);
        r.info20 = popVector(it, end, 4);
        r.mode = popByte(it, end);
        for (Bytes* field : {&r.info25, &r.info29, &r.info33, &r.info37, &r.info41, &r.info45, &r.info49,
                             &r.info53, &r.info57})
            *field = popVector(it, end, 4);
        // The previous field ended at offset 60, so this jumps over the ten bytes 61 to 70, which
        // are not kept. The remaining 1 + 4 + 4 + 1 bytes end exactly at 81.
        it = answer.cbegin() + 71;
        r.info71 = popByte(it, end);
        r.info72 = popVector(it, end, 4);
        r.info76 = popVector(it, end, 4);
        r.info80 = popByte(it, end);
        // Assigned only once every field has been read, so a false result leaves the caller's
        // record as it was.
        info = std::move(r);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// The 0x51 announced bytes are the 81 that decodeSAMinfo insists on. m_unlocked is set only after
// a readable answer; a failure leaves the flag at its earlier value.
ZQsam::ErrorCode ZQsam::selectFile(SAMinfo& info)
{
    Bytes answer;
    if (ErrorCode rc = case4(ClaIso, 0xA4, 0x04, 0x00, ApplicationID.size(), ApplicationID, 0x51, answer)) return rc;
    if (!decodeSAMinfo(answer, info)) return WrongSize;
    m_unlocked = true;
    return 0;
}

ZQsam::ErrorCode ZQsam::getHostSN(Bytes& serial) { return case2(ClaIso, 0xCA, 0x01, 0x02, 4, serial); }

// Combines two sources: the version number comes from a GET DATA command, the rest from the record
// of a fresh selection. Calling it therefore also selects the application and can set m_unlocked.
// On a late error the version numbers may already be written.
ZQsam::ErrorCode ZQsam::getVersion(Version& version)
{
    Bytes answer;
    if (ErrorCode rc = case2(ClaIso, 0xCA, 0x02, 0x00, 2, answer)) return rc;
    // case2 has accepted exactly 2 bytes, so both indexes exist.
    version.major = answer[0];
    version.minor = answer[1];

    SAMinfo info;
    if (ErrorCode rc = selectFile(info)) return rc;
    // A subclass's selectFile (the remote adapter's) may hand back a record filled from JSON.
    if (info.uid.size() != 8 || info.productionDate.size() != 4) return WrongSize;
    version.uid = info.uid;
    const Bytes& d = info.productionDate;
    // The date holds century, year, month and day as BCD, and the year is stored as an offset from
    // 2000: bytes 20 24 give 20 * 100 + 24 - 2000 = 24.
    version.productionYear = static_cast<uint8_t>(bcd(d[0]) * 100 + bcd(d[1]) - 2000);
    version.productionMonth = static_cast<uint8_t>(bcd(d[2]));
    version.productionDay = static_cast<uint8_t>(bcd(d[3]));
    version.batchNo.push_back(info.batchNo);
    version.mode.push_back(info.mode);
    return 0;
}

// Does the exchange itself instead of using case4, because case4 accepts one announced length and
// here either of two is valid.
ZQsam::ErrorCode ZQsam::getIssuerKeyVersion(Bytes& versions)
{
    const Bytes data{0x01};
    if (!m_iso7816) return TransmitFailed;
    Driver::TPDUHeader header{ClaIso, 0x78, 0x02, 0x00, 0x01};
    int sw = 0;
    if (!m_iso7816->exchangeTPDU(header, &data, nullptr, sw)) return TransmitFailed;
    // The SAM holds one or two issuer key sets and announces as many bytes.
    if (sw != 0x6101 && sw != 0x6102) return unexpected(sw);
    Bytes answer;
    // The low byte of the status word is the announced length, so 0x6102 fetches 2 bytes. The
    // local answer keeps the caller's buffer unchanged if this step fails.
    if (ErrorCode rc = getResponse(sw & 0xFF, answer)) return rc;
    versions = std::move(answer);
    return 0;
}

// Sends one command per counter, with P2 running from 1 to 5 and choosing the entry p2 - 1 of the
// pointer table; the table order must therefore follow the P2 numbering. An error stops the loop,
// and the counters already read keep their new values.
ZQsam::ErrorCode ZQsam::getSAMbalance(SAMbalanceData& data)
{
    uint32_t* counters[] = {&data.samTransSN, &data.valueBal, &data.countBal, &data.daysBal, &data.minutesBal};
    for (uint8_t p2 = 1; p2 <= 5; ++p2) {
        Bytes answer;
        if (ErrorCode rc = case2(ClaProprietary, 0x56, 0x00, p2, 4, answer)) return rc;
        try {
            Bytes::const_iterator it = answer.cbegin();
            *counters[p2 - 1] = popReverseLong(it, answer.cend());
        } catch (const std::out_of_range&) {
            return WrongSize;
        }
    }
    return 0;
}

// Prints the code as four hex digits followed by its text. The table mixes status words from the
// SAM with local codes from 0xFF01 on. A code without an entry is still shown, so 0x6B00 gives
// "(6b00) Unknown error code.", and so does the success value 0 with its own digits. The map is
// built once, on the first call.
std::string ZQsam::errorToStr(ErrorCode code)
{
    static const std::map<int, std::string> texts = {
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6981, "Command incompatible with file structure."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6983, "Authentication method blocked."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6988, "MAC Error."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A81, "Function not supported."},
        {0x6A82, "File not found."},
        {0x6A83, "Record not found."},
        {0x6A84, "There is insufficient memory space in record or file."},
        {0x6A85, "Lc inconsistent with TLV structure."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0x9101, "Incorrect data."},
        {0x9103, "Command order error."},
        {0x9104, "Transaction count exceeded."},
        {0x9105, "Duplication process error(Parameter update, PIN Update)."},
        {0x910B, "Chargeable amount exceeded."},
        {0x910C, "LSAM balance is insufficient."},
        {0x910D, "Transaction amount error."},
        {0x9110, "Unregistered algorithm."},
        {0x9111, "Key version inconsistence."},
        {0x9112, "Algorithm error."},
        {0x9113, "Encrypted/Decrypted data length."},
        {0x9114, "TRT value error by transaction type."},
        {0x9120, "Transaction status error"},
        {0x9131, "CERTISSUE error"},
        {0x9132, "CERTTRANS error"},
        {0x9133, "CERTLOAD error"},
        {0x9141, "Inconsistence between TYPESAM and command use"},
        {0x9151, "Pass applicable Zone error"},
        {0x9152, "Pass remaining count error"},
        {0x9153, "Pass in use"},
        {0x9154, "Error in amount before UL"},
        {0x9155, "Error in transaction count before UL"},
        {0x9156, "UL transaction amount error"},
        {0x9157, "UL EV1 PACK verification error"},
        {0x9158, "CSN inconsistent error"},
        {0x9159, "UL128 remaining count integrity error"},
        {0x915A, "UL128 remaining balance integrity error"},
        {0x915B, "Inconsistence error between UL128 data and card data"},
        {0x915C, "UL128 pass remained data error"},
        {0x91A1, "IDCENTER error"},
        {0x91A2, "IDCENTER is not exist in the LSAM"},
        {0x91A3, "Data element over flow error"},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    auto it = texts.find(code);
    return String::format("(%04x) %s", static_cast<unsigned>(code),
                          it == texts.end() ? "Unknown error code." : it->second.c_str());
}

// --- card-facing commands ------------------------------------------------------------------

uint8_t ZQsam::getP2transType(uint8_t trt) const
{
    // Types 8 and 10 share one P2, so the mapping cannot be reversed. 0xFF means that the type has
    // no P2 here: initSAMforCardReload refuses it, while other callers pass it on to the SAM.
    switch (trt) {
    case 2: return 0x00;
    case 8: return 0x02;
    case 9: return 0x01;
    case 10: return 0x02;
    case 11: return 0x03;
    default: return 0xFF;
    }
}

// Differs from the general mapping in type 2 only, which gives 0xFF instead of 0x00.
uint8_t ZQsam::getP2transTypeUL(uint8_t trt) const { return trt == 2 ? 0xFF : getP2transType(trt); }

// The SAM answers with twice the size of the card's challenge, so a 16-byte rndB needs a reply of
// 32 bytes, announced as 0x6120. P3 follows the real body size, so the parts may vary in length as
// long as the total stays within 255.
ZQsam::ErrorCode ZQsam::authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput,
                                              uint8_t IDcenter, uint8_t VKSETissuer, Bytes& out)
{
    const Bytes data = prefix({IDcenter, VKSETissuer}, concat({&divinput, &rndB}));
    // The card's challenge and the SAM's cryptogram of an authentication stay out of the traces.
    SensitiveExchange hide;
    return case4(ClaProprietary, 0x0A, key, 0x00, data.size(), data, 2 * rndB.size(), out);
}

// Uses the same instruction as part 1, now with P1 zero and only the card's reply as data. No
// bytes come back: 0 means that the SAM answered 90 00.
ZQsam::ErrorCode ZQsam::authenticatePICCPart2(const Bytes& encRndAI)
{
    SensitiveExchange hide;
    return case3(0x0A, 0x00, 0x00, encRndAI.size(), encRndAI);
}

// The body is laid out as in authenticatePICCPart1, but the instruction differs and P2 carries the
// transaction type. A type without a P2 is refused before the SAM sees anything.
ZQsam::ErrorCode ZQsam::initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                             uint8_t VKSETissuer, uint8_t trt, Bytes& out)
{
    const uint8_t p2 = getP2transType(trt);
    if (p2 == 0xFF) return WrongP1P2;
    const Bytes data = prefix({IDcenter, VKSETissuer}, concat({&divinput, &rndB}));
    // Stays in scope until case4 has returned, so it spans both the command and the fetching of
    // its answer.
    SensitiveExchange hide;
    return case4(ClaProprietary, 0x52, key, p2, data.size(), data, 2 * rndB.size(), out);
}

ZQsam::ErrorCode ZQsam::debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                              const Bytes& divinput, const Bytes& transCnt,
                                              const Bytes& balanceOrPriceAmt, const Bytes& encRndAI,
                                              const Bytes& nativeCMD, Bytes& out)
{
    // P3 counts 16 bytes for divinput, transCnt and the amount together; the SAM judges a
    // transaction type without P2 (0xFF).
    const Bytes data = prefix({IDcenter, VKSETissuer, trt},
                              concat({&divinput, &transCnt, &balanceOrPriceAmt, &encRndAI, &nativeCMD}));
    // 19 is the 3 leading bytes plus the fixed 16. With a 32-byte encRndAI and a 20-byte
    // nativeCMD, P3 is 71. If divinput, transCnt and the amount do not add up to 16, the body size
    // differs from P3 and the call ends in WrongLength without an exchange.
    const size_t p3 = encRndAI.size() + nativeCMD.size() + 19;
    SensitiveExchange hide;
    return case4(ClaProprietary, 0x54, 0x00, getP2transType(trt), p3, data, 0x34, out);
}

// Sends the data as given, and the verdict is the status word alone: a non-zero result may be the
// SAM's refusal or a transport error.
ZQsam::ErrorCode ZQsam::verifyMAC(const Bytes& data) { return case3(0x5C, 0x00, 0x00, data.size(), data); }

// Differs from generateMAC in the instruction byte only; both expect an 8-byte MAC and take at
// most 255 bytes of data.
ZQsam::ErrorCode ZQsam::generateMACforReload(const Bytes& data, Bytes& mac)
{
    return case4(ClaProprietary, 0xE2, 0x00, 0x00, data.size(), data, 8, mac);
}

ZQsam::ErrorCode ZQsam::generateMAC(const Bytes& data, Bytes& mac)
{
    return case4(ClaProprietary, 0x7C, 0x00, 0x00, data.size(), data, 8, mac);
}

// P3 is 23, and three bytes of it are b1 to b3, so the four data parts must total 20 bytes. The
// split among them is not checked here.
ZQsam::ErrorCode ZQsam::getSAMsign(uint8_t b1, uint8_t b2, uint8_t b3, const Bytes& data1, const Bytes& data2,
                                   const Bytes& data3, const Bytes& data4, Bytes& out)
{
    const Bytes data = prefix({b1, b2, b3}, concat({&data1, &data2, &data3, &data4}));
    return case4(ClaProprietary, 0x18, 0x00, 0x00, 0x17, data, 0x2C, out);
}

// After the two leading bytes, 11 of the 13 bytes are left for uid, issueDate and issueCert
// together. The certificate is judged by the SAM, whose status word becomes the result.
ZQsam::ErrorCode ZQsam::checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                           const Bytes& issueDate, const Bytes& issueCert)
{
    const Bytes data = prefix({IDcenter, VKSETissuer}, concat({&uid, &issueDate, &issueCert}));
    return case3(0x10, IDkey, 0x00, 0x0D, data);
}

// One instruction serves both directions, with P2 0x00 to encrypt and 0x01 to decrypt. The result
// must be as long as the input. The 10 extra bytes are the two leading ones and IDep, so 16 bytes
// of data give P3 26, and at most 245 bytes of data fit.
ZQsam::ErrorCode ZQsam::encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& IDep,
                                           bool encrypt, const Bytes& encDecData, Bytes& out)
{
    // P3 counts 8 bytes of IDep.
    const Bytes data = prefix({IDcenter, VKSETissuer}, concat({&IDep, &encDecData}));
    return case4(ClaProprietary, 0xE4, IDkey, encrypt ? 0x00 : 0x01, encDecData.size() + 10, data,
                 encDecData.size(), out);
}

// Five bytes go in front of the data, the last being the data's own length. P3 may not pass 255,
// so data may have at most 250 bytes, which also keeps that length byte exact. The certificate is
// 2 bytes long and cert is written only on success.
ZQsam::ErrorCode ZQsam::generateIssuerCert(uint8_t b1, uint8_t b2, uint8_t b3, const Bytes& data, Bytes& cert)
{
    const Bytes body = prefix({b1, b2, 0x02, b3, static_cast<uint8_t>(data.size())}, data);
    Bytes answer;
    if (ErrorCode rc = case4(ClaProprietary, 0x7E, 0x00, 0x00, data.size() + 5, body, 2, answer)) return rc;
    cert = std::move(answer);
    return 0;
}

// P3 is 26 with three leading bytes, so uid, counter and plainData must total 23. The SAM returns
// 16 bytes. A type without a P2 is not refused here but sent as 0xFF.
ZQsam::ErrorCode ZQsam::encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                         const Bytes& uid, const Bytes& counter, const Bytes& plainData, Bytes& out)
{
    const Bytes data = prefix({IDcenter, VKSETissuer, trt}, concat({&uid, &counter, &plainData}));
    return case4(ClaProprietary, 0xFC, IDkey, getP2transTypeUL(trt), 0x1A, data, 0x10, out);
}

// Unlike the encrypting command it carries no transaction type, so the body starts with two bytes
// and 27 remain for uid, counter and encData. The answer is 12 bytes.
ZQsam::ErrorCode ZQsam::decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                         const Bytes& counter, const Bytes& encData, Bytes& out)
{
    const Bytes data = prefix({IDcenter, VKSETissuer}, concat({&uid, &counter, &encData}));
    return case4(ClaProprietary, 0xFA, IDkey, 0x00, 0x1D, data, 0x0C, out);
}

// P3 is 30, which leaves 27 bytes for the four parts after the three leading ones; the answer is
// much longer than the input, 60 bytes.
ZQsam::ErrorCode ZQsam::encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                          const Bytes& uid, const Bytes& passPrice, const Bytes& remainValue,
                                          const Bytes& plainData, Bytes& out)
{
    const Bytes data = prefix({IDcenter, VKSETissuer, trt}, concat({&uid, &passPrice, &remainValue, &plainData}));
    return case4(ClaProprietary, 0xF6, IDkey, getP2transTypeUL(trt), 0x1E, data, 0x3C, out);
}

// Has the same layout and lengths as decryptTpassData; the instruction byte alone tells the SAM
// which kind of data it gets.
ZQsam::ErrorCode ZQsam::decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                          const Bytes& counter, const Bytes& encData, Bytes& out)
{
    const Bytes data = prefix({IDcenter, VKSETissuer}, concat({&uid, &counter, &encData}));
    return case4(ClaProprietary, 0xF4, IDkey, 0x00, 0x1D, data, 0x0C, out);
}

// --- bulk ----------------------------------------------------------------------------------

ZQsam::ErrorCode ZQsam::encipherData(const Bytes& data, Bytes& out, int p2)
{
    // The largest piece of data sent in one frame. Results are appended to out, which is never
    // cleared, so a caller starts with an empty buffer if it wants only this output; after an
    // error, out still holds the answers of the earlier frames.
    constexpr size_t MaxFrame = 246;
    // Nothing to encipher counts as success, even without a channel.
    if (data.empty()) return 0;
    if (!m_iso7816) return TransmitFailed;
    size_t offset = 0;
    while (offset < data.size()) {
        const size_t remaining = data.size() - offset;
        const size_t n = std::min(MaxFrame, remaining);
        const Bytes frame(data.begin() + offset, data.begin() + offset + n);
        Driver::APDUHeader header;
        // APDUs, unlike the TPDUs, carry the logical channel in the class byte.
        header.cla = static_cast<uint8_t>(ClaProprietary | logicalChannel());
        header.ins = 0xED;
        // Tells the SAM whether more frames follow. 500 bytes go out as 246, 246 and 8 with P1 AF,
        // AF and 00; exactly 246 bytes are a single frame with 00, which is why the comparison is
        // strict.
        header.p1 = remaining > MaxFrame ? 0xAF : 0x00;
        header.p2 = static_cast<uint8_t>(p2 & 0x0F);
        header.lc = static_cast<uint16_t>(n);
        header.le = 0;
        header.lePresent = true;
        Bytes answer;
        int sw = 0;
        if (!m_iso7816->exchangeAPDU(header, &frame, &answer, sw)) return TransmitFailed;
        // Either status word is accepted for every frame, and the loop ends by the input offset,
        // not by the status.
        if (sw != 0x9000 && sw != 0x90AF) return unexpected(sw);
        out.insert(out.end(), answer.begin(), answer.end());
        offset += n;
    }
    return 0;
}

// Works like encipherData, appending to out and stopping at the first error, but the first frame
// starts with the length and P1 is zero in every frame. 496 bytes of data go out as two pieces of
// 248, the first with an lc of 251 because of the three extra bytes.
ZQsam::ErrorCode ZQsam::decipherData(const Bytes& data, Bytes& out, uint64_t length)
{
    // 253 bytes of budget less the 3 length bytes, rounded down to whole cipher blocks.
    constexpr size_t MaxFrame = 248;
    if (data.empty()) return 0;
    if (!m_iso7816) return TransmitFailed;
    size_t offset = 0;
    bool first = true;
    while (offset < data.size()) {
        const size_t n = std::min(MaxFrame, data.size() - offset);
        Bytes frame;
        frame.reserve(n + 3);
        // Only the first frame carries the length, in three bytes with the least significant
        // first: 500 is 0x1F4 and becomes F4 01 00. Bits above the low 24 are dropped.
        if (first)
            for (int shift = 0; shift < 24; shift += 8) frame.push_back(static_cast<uint8_t>(length >> shift));
        frame.insert(frame.end(), data.begin() + offset, data.begin() + offset + n);
        Driver::APDUHeader header;
        header.cla = static_cast<uint8_t>(ClaProprietary | logicalChannel());
        header.ins = 0xDD;
        header.p1 = 0x00;
        header.p2 = 0x00;
        // Counts the length bytes as well, whereas offset advances by n, the cipher data alone.
        header.lc = static_cast<uint16_t>(frame.size());
        header.le = 0;
        header.lePresent = true;
        Bytes answer;
        int sw = 0;
        if (!m_iso7816->exchangeAPDU(header, &frame, &answer, sw)) return TransmitFailed;
        if (sw != 0x9000 && sw != 0x90AF) return unexpected(sw);
        out.insert(out.end(), answer.begin(), answer.end());
        offset += n;
        first = false;
    }
    return 0;
}

// --- administration ------------------------------------------------------------------------

namespace {

// Answer length of initializeSAM by operation; 0 for an operation without one.
size_t initAnswerLength(uint8_t operation)
{
    // These lengths also select the layout in decodeSAMinitData. The common fields make 28 bytes,
    // 29 adds the key type, and 33 adds a flag byte and a 4-byte counter instead.
    switch (operation) {
    case 2:
    case 7: return 28;
    case 3:
    case 4:
    case 5:
    case 6: return 29;
    case 10: return 33;
    default: return 0;
    }
}

} // namespace

// The operation fixes the one length that is accepted, and the length then decides which optional
// fields are read. A new operation thus needs an entry in initAnswerLength, and a new layout needs
// its own length.
bool ZQsam::decodeSAMinitData(uint8_t operation, const Bytes& answer, SAMinitData& data)
{
    const size_t length = initAnswerLength(operation);
    if (length == 0 || answer.size() != length) return false;
    try {
        SAMinitData r = data; // fields the layout lacks keep the caller's values
        const auto end = answer.cend();
        auto it = answer.cbegin();
        r.issuerId = popByte(it, end);
        r.keyVer = popByte(it, end);
        r.algoId = popByte(it, end);
        if (length == 29) r.keyType = popByte(it, end);
        r.samType = popByte(it, end);
        r.samId = popVector(it, end, 8);
        // These two fields sit between samId and sign1; reading them elsewhere would shift
        // everything behind them.
        if (length == 33) {
            r.authRequired = popByte(it, end);
            r.authMaxCnt = popReverseLong(it, end);
        }
        r.sign1 = popVector(it, end, 4);
        r.transSeq = popReverseLong(it, end);
        r.randomNum = popVector(it, end, 8);
        data = std::move(r);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// The table length serves as P3 and as the check on the answer. An operation missing from the
// table gives WrongP1P2 without an exchange, so the SAM is never asked for an answer that could
// not be decoded.
ZQsam::ErrorCode ZQsam::initializeSAM(uint8_t operation, SAMinitData& data)
{
    const size_t length = initAnswerLength(operation);
    if (length == 0) return WrongP1P2;
    Bytes answer;
    if (ErrorCode rc = case2(ClaProprietary, 0x22, operation, 0x00, static_cast<uint8_t>(length), answer)) return rc;
    return decodeSAMinitData(operation, answer, data) ? 0 : WrongSize;
}

ZQsam::ErrorCode ZQsam::addUpdateKeySet(bool add, bool issuerKey, uint8_t issuerId, const Bytes& samId,
                                        uint8_t algoId, uint8_t samType, uint8_t keyVer, uint8_t keyType,
                                        uint8_t keyNum, const Bytes& keyData, Bytes& out)
{
    constexpr size_t KeyBytes = 28;
    // Zero keys is a success with nothing sent, and leaving here also protects the division by
    // keyNum below.
    if (keyNum == 0) return 0;
    // Every key takes a 28-byte slice: shorter key data would be read past its end.
    if (keyData.size() < keyNum * KeyBytes) return WrongLength;
    // The extra bytes are an 8-byte samId, the five fixed fields and, for an issuer key, issuerId.
    // Two issuer keys in 56 bytes give 56 / 2 + 14 = 42, which is also the body size. If keyData
    // holds a whole byte or more too many per key, P3 no longer matches the body and case3 returns
    // WrongLength.
    const size_t p3 = keyData.size() / keyNum + (issuerKey ? 14 : 13);

    // Key material stays out of the trace.
    SensitiveExchange hide;
    for (size_t i = 0; i < keyNum; ++i) {
        Bytes data = samId;
        if (issuerKey) data.push_back(issuerId);
        data.insert(data.end(), {algoId, samType, keyVer, keyType, 0x01});
        data.insert(data.end(), keyData.begin() + i * KeyBytes, keyData.begin() + (i + 1) * KeyBytes);
        // One command per key, stopping at the first error. Keys sent before it are not taken
        // back, so a failed call can leave part of the set changed.
        if (ErrorCode rc = case3(add ? 0x74 : 0x76, 0x01, keyType, p3, data)) return rc;
    }
    return 0;
}

// The body has to come to 91 bytes in all: samId, the one byte samType and the five parts in the
// order given. Any other total ends in WrongLength before the exchange.
ZQsam::ErrorCode ZQsam::updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId,
                                        const Bytes& paramValue, const Bytes& hostRandom, const Bytes& hostSN,
                                        const Bytes& sign2, Bytes& out)
{
    Bytes data = samId;
    data.push_back(samType);
    for (const Bytes* part : {&paramId, &paramValue, &hostRandom, &hostSN, &sign2})
        data.insert(data.end(), part->begin(), part->end());
    // Received locally because getResponse can change its buffer even when it fails; out is
    // replaced only by a complete 4-byte answer.
    Bytes answer;
    // The host's challenge, the centre's signature and the SAM's answer of the online
    // operations stay out of the traces.
    SensitiveExchange hide;
    if (ErrorCode rc = case4(ClaProprietary, 0x26, 0x00, 0x00, 0x5B, data, 4, answer)) return rc;
    out = std::move(answer);
    return 0;
}

// P3 is 13: with an 8-byte samId and the issuerId, sign2 must have 4 bytes.
ZQsam::ErrorCode ZQsam::updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out)
{
    Bytes data = samId;
    data.push_back(issuerId);
    data.insert(data.end(), sign2.begin(), sign2.end());
    Bytes answer;
    SensitiveExchange hide;
    if (ErrorCode rc = case4(ClaProprietary, 0x72, 0x00, 0x00, 0x0D, data, 4, answer)) return rc;
    out = std::move(answer);
    return 0;
}

// P3 is 20, so an 8-byte samId leaves 12 bytes for hostRandom and sign2 together, for instance 8
// and 4.
ZQsam::ErrorCode ZQsam::onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2, Bytes& out)
{
    const Bytes data = concat({&samId, &hostRandom, &sign2});
    Bytes answer;
    SensitiveExchange hide;
    if (ErrorCode rc = case4(ClaProprietary, 0x2C, 0x00, 0x00, 0x14, data, 4, answer)) return rc;
    out = std::move(answer);
    return 0;
}

// The fields add up to the 115 bytes exactly: 48 up to transSubType, 4 for sign1, 51 for the last
// load record, then 4 and 8. The order of the pointers in the two loops is the order on the wire,
// so swapping entries would mix up balances without any error.
bool ZQsam::decodeSAMinitReloadData(const Bytes& answer, SAMinitReloadData& data)
{
    if (answer.size() != 115) return false;
    try {
        SAMinitReloadData r;
        const auto end = answer.cend();
        auto it = answer.cbegin();
        r.issuerId = popByte(it, end);
        r.keyVer = popByte(it, end);
        r.algoId = popByte(it, end);
        r.samId = popVector(it, end, 8);
        for (uint32_t* v : {&r.samTransSN, &r.valueBal, &r.valueMaxBal, &r.countBal, &r.countMaxBal, &r.daysBal,
                            &r.daysMaxBal, &r.minutesBal, &r.minutesMaxBal})
            *v = popReverseLong(it, end);
        r.transSubType = popByte(it, end);
        r.sign1 = popVector(it, end, 4);
        // A reference into the local record, so the nested fields are handed over together with
        // the rest.
        LastLoadRec& l = r.lastLoadRec;
        l.transType = popByte(it, end);
        l.transSubType = popByte(it, end);
        for (uint32_t* v : {&l.samTransSN, &l.hostTransSN, &l.valueBal, &l.countBal, &l.daysBal, &l.minutesBal,
                            &l.transValueBal, &l.transCountBal, &l.transDaysBal, &l.transMinutesBal})
            *v = popReverseLong(it, end);
        l.date = popVector(it, end, 7);
        l.keyVer = popByte(it, end);
        l.algoId = popByte(it, end);
        r.slLlog = popVector(it, end, 4);
        r.random = popVector(it, end, 8);
        data = std::move(r);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// The load flag picks the instruction, 0x34 or 0xB4, and reloadSAM has a matching pair. loadType
// goes into P1 here but into P2 there. 0x73 is the 115 bytes the decoder expects.
ZQsam::ErrorCode ZQsam::initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& data)
{
    Bytes answer;
    if (ErrorCode rc = case2(ClaProprietary, load ? 0x34 : 0xB4, loadType, 0x00, 0x73, answer)) return rc;
    return decodeSAMinitReloadData(answer, data) ? 0 : WrongSize;
}

// Accepts 67 bytes only, the 0x43 that reloadSAM asks for: 10 up to samId, 40 for ten counters, 9
// for date, keyVer and algoId, and 4 for each of the two last fields.
bool ZQsam::decodeSAMreloadResp(const Bytes& answer, SAMreloadResp& response)
{
    if (answer.size() != 67) return false;
    try {
        SAMreloadResp r;
        const auto end = answer.cend();
        auto it = answer.cbegin();
        r.transType = popByte(it, end);
        r.loadType = popByte(it, end);
        r.samId = popVector(it, end, 8);
        for (uint32_t* v : {&r.samTransSN, &r.hostTransSN, &r.valueBal, &r.countBal, &r.daysBal, &r.minutesBal,
                            &r.transValueBal, &r.transCountBal, &r.transDaysBal, &r.transMinutesBal})
            *v = popReverseLong(it, end);
        r.date = popVector(it, end, 7);
        r.keyVer = popByte(it, end);
        r.algoId = popByte(it, end);
        r.signInd = popVector(it, end, 4);
        r.sign3 = popVector(it, end, 4);
        response = std::move(r);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

ZQsam::ErrorCode ZQsam::reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request,
                                  SAMreloadResp& response)
{
    // Five 4-byte counters take 20 bytes, which leaves 19, enough for a 7-byte date, a 4-byte
    // sign2 and an 8-byte hostRandom.
    constexpr size_t BodySize = 39;
    // The byte fields share the 19 bytes behind the five counters; shorter ones leave zeros.
    if (request.date.size() + request.sign2.size() + request.hostRandom.size() > BodySize - 20) return WrongLength;
    // Created at full size because the push helpers write through an iterator into existing bytes;
    // the size check above keeps them inside.
    Bytes body(BodySize, 0x00);
    auto it = body.begin();
    for (uint32_t v : {request.valueBal, request.countBal, request.daysBal, request.minutesBal, request.hostTransSN})
        pushReverseLong(it, v);
    // The three fields follow each other directly and are not padded one by one. A hostRandom of 6
    // bytes leaves two zeros at the end, while a short date would move the fields behind it
    // forward.
    pushVector(it, request.date);
    pushVector(it, request.sign2);
    pushVector(it, request.hostRandom);

    // The load flag chooses the instruction as in initReloadSAM. The status must be 0x6143 before
    // the 67 bytes are fetched.
    if (ErrorCode rc = sendAnnounced(ClaProprietary, load ? 0x36 : 0xB6, 0x00, loadType, BodySize, body, 0x43))
        return rc;
    Bytes answer;
    if (ErrorCode rc = getResponse(0x43, answer)) return rc;
    // A non-zero result here means only that the answer could not be decoded; the SAM had already
    // accepted the command by then.
    return decodeSAMreloadResp(answer, response) ? 0 : WrongSize;
}

} // namespace NFC
