/*
 * Turns each reader operation into a 16-bit command code with a packed byte string of parameters,
 * exchanges it over one PRS link and unpacks the answer. Every request passes through call(); the
 * shape helpers and flagData() cover the common answer forms, and methods with a layout of their
 * own decode it themselves. Numbers of more than one byte travel low byte first. The object stores
 * nothing but the link, so a loaded crypto key or a running file search lives in the reader and
 * the order of calls matters: Crypto_init before Crypto_encrypt, fs_findFirst before fs_findNext.
 * A false result does not tell a failed exchange from a refusal by the reader.
 */
#include "nfc/elatec/Elatec.h"

#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"

namespace {

using Bytes = Elatec::Bytes;

// Appends the low 16 bits, low byte first; higher bits are dropped without notice, which le32
// relies on for its first half.
void le16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, then high half: 0x12345678 goes out as 78 56 34 12.
void le32(Bytes& b, uint32_t v)
{
    le16(b, v);
    le16(b, v >> 16);
}

// The caller must have checked that at + 4 bytes exist, as nothing is checked here. The top byte
// is widened to unsigned before its shift because a set bit 7 would otherwise land in the sign bit
// of an int.
uint32_t readLe32(const Bytes& d, size_t at)
{
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

// Slots are numbered from 0x20 on the wire, so slot 1 becomes 0x21.
uint8_t slotByte(int slot) { return static_cast<uint8_t>(slot + 0x20); }

// A one-byte count in front of more bytes than it can count would make the reader read the
// rest of the request as something else: such a request is not sent.
bool countable(const Bytes& data) { return data.size() <= 0xFF; }

// The first operand is taken by value so that a braced header can be extended in place and
// returned; the caller's own bytes are not changed.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

Elatec::Elatec(const std::string& device) : m_prs(std::make_unique<PRS>(device, PRS::Detect)) { }

// Takes ownership of the link. It must not be null, since call() uses it without a test.
Elatec::Elatec(std::unique_ptr<PRS> prs) : m_prs(std::move(prs)) { }

// Defined where PRS is a complete type, which unique_ptr needs in order to delete it.
Elatec::~Elatec() = default;

// Returns the link's status, where 0 is the success the other methods look for. A command without
// parameters is passed as a null pointer, not as an empty vector.
int Elatec::call(uint16_t code, const Bytes& params, Bytes& d)
{
    return m_prs->xfer(code, params.empty() ? nullptr : &params, &d);
}

// For commands whose answer carries nothing to judge: the status alone decides and any answer
// bytes are dropped.
bool Elatec::shapeR(uint16_t code, const Bytes& params)
{
    Bytes d;
    return call(code, params, d) == 0;
}

// For commands that answer with a success flag in the first byte. A completed exchange with flag 0
// or with no answer byte is still a failure; exactlyOne also refuses flags such as 2.
bool Elatec::shapeF(uint16_t code, const Bytes& params, bool exactlyOne)
{
    Bytes d;
    if (call(code, params, d) != 0 || d.empty())
        return false;
    return exactlyOne ? d[0] == 1 : d[0] != 0;
}

// Here the first byte is the value itself, so 0 is a valid result and not a refusal. On failure
// out is not written; callers may therefore pass an uninitialised variable as long as they test
// the result before using it.
bool Elatec::shapeV(uint16_t code, const Bytes& params, uint32_t& out)
{
    Bytes d;
    if (call(code, params, d) != 0 || d.empty())
        return false;
    out = d[0];
    return true;
}

// Flag d[0] set, at least minSize bytes; out = d[from..].
bool Elatec::flagData(uint16_t code, const Bytes& params, size_t minSize, Bytes& out, size_t from)
{
    // minSize counts the flag byte too. The separate empty test protects d[0] should minSize be 0.
    Bytes d;
    if (call(code, params, d) != 0 || d.size() < minSize || d.empty() || d[0] == 0)
        return false;
    // The offset is capped at the end of the answer, so an answer with the flag alone and from = 1
    // gives empty data and success, not an iterator past the end.
    out.assign(d.begin() + std::min(from, d.size()), d.end());
    return true;
}

// ---- System

bool Elatec::reset() { return shapeR(0x0001); }

bool Elatec::getVersionString(std::string& version)
{
    Bytes d;
    // Not even the length byte: nothing to read a version from.
    if (call(0x0004, {0xFF}, d) != 0 || d.empty())
        return false;
    // The first byte is skipped, not compared with the number of characters that follow.
    version.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::getUSBType(USBType_t& type)
{
    uint32_t v;
    if (!shapeV(0x0005, {}, v))
        return false;
    type = static_cast<USBType_t>(v);
    return true;
}

bool Elatec::getDeviceType(DeviceType_t& type)
{
    uint32_t v;
    if (!shapeV(0x0006, {}, v))
        return false;
    type = static_cast<DeviceType_t>(v);
    return true;
}

bool Elatec::sleep(int time)
{
    Bytes p;
    // The time takes four bytes and four fixed bytes follow: 1000 is sent as E8 03 00 00 01 00 00
    // 00.
    le32(p, static_cast<uint32_t>(time));
    p.insert(p.end(), {0x01, 0x00, 0x00, 0x00});
    return shapeR(0x0007, p);
}

bool Elatec::getDeviceUID(Bytes& uid)
{
    Bytes d;
    const int status = call(0x0008, {}, d);
    if (status >= 0)
        uid = d;
    return status == 0;
}

bool Elatec::setParameters(const Bytes& parameters)
{
    if (!countable(parameters))
        return false;
    // The count byte must match the bytes behind it, hence the size test above. Unlike most flag
    // commands here, this one accepts only the flag value 1.
    return shapeF(0x0009, concat({static_cast<uint8_t>(parameters.size())}, parameters), true);
}

bool Elatec::getLastError(Error_t& error)
{
    Bytes d;
    if (call(0x000A, {}, d) != 0 || d.size() < 4)
        return false;
    error = static_cast<Error_t>(readLe32(d, 0));
    return true;
}

bool Elatec::rng(uint8_t& value)
{
    uint32_t v;
    // One byte per exchange; longer random data takes repeated calls.
    if (!shapeV(0x0101, {0x30}, v))
        return false;
    value = static_cast<uint8_t>(v);
    return true;
}

// ---- Peripherals

bool Elatec::GPIOConfigureOutputs(uint8_t bits, GPIO_PullUD_t pull, GPIO_OutputType_t type)
{
    return shapeR(0x0400, {bits, static_cast<uint8_t>(pull), static_cast<uint8_t>(type)});
}

bool Elatec::GPIOConfigureInputs(uint8_t bits, GPIO_PullUD_t pull)
{
    return shapeR(0x0401, {bits, static_cast<uint8_t>(pull)});
}

bool Elatec::GPIOSetBits(uint8_t bits) { return shapeR(0x0402, {bits}); }
bool Elatec::GPIOClearBits(uint8_t bits) { return shapeR(0x0403, {bits}); }
bool Elatec::GPIOToggleBits(uint8_t bits) { return shapeR(0x0404, {bits}); }

bool Elatec::GPIOBlinkBits(uint8_t bits, uint16_t on, uint16_t off)
{
    Bytes p{bits};
    le16(p, on);
    le16(p, off);
    return shapeR(0x0405, p);
}

bool Elatec::GPIOTestBit(uint8_t bit, int& state)
{
    uint32_t v;
    // A cleared bit answers 0, so the value form is used: the flag form would report that state as
    // a failure.
    if (!shapeV(0x0406, {bit}, v))
        return false;
    state = static_cast<int>(v);
    return true;
}

bool Elatec::beep(uint8_t volume, uint16_t frequency, uint16_t on, uint16_t off)
{
    Bytes p{volume};
    le16(p, frequency);
    le16(p, on);
    le16(p, off);
    return shapeR(0x0407, p);
}

bool Elatec::DiagLEDOn() { return shapeR(0x0408); }
bool Elatec::DiagLEDOff() { return shapeR(0x0409); }
bool Elatec::DiagLEDToggle() { return shapeR(0x040A); }

bool Elatec::DiagLEDIsOn(int& state)
{
    uint32_t v;
    if (!shapeV(0x040B, {}, v))
        return false;
    state = static_cast<int>(v);
    return true;
}

bool Elatec::initLED(uint8_t mask) { return shapeR(0x0410, {mask}); }
bool Elatec::turnOnLED(uint8_t mask) { return shapeR(0x0411, {mask}); }
bool Elatec::turnOffLED(uint8_t mask) { return shapeR(0x0412, {mask}); }
bool Elatec::toogleLED(uint8_t mask) { return shapeR(0x0413, {mask}); }

bool Elatec::blinkLED(uint8_t mask, int on, int off)
{
    Bytes p{mask};
    // Both times are cut to 16 bits: 70000 would be sent as 4464.
    le16(p, static_cast<uint32_t>(on));
    le16(p, static_cast<uint32_t>(off));
    return shapeR(0x0414, p);
}

// ---- RF field and tag search

bool Elatec::searchTag(Bytes& uid, CardType& type)
{
    Bytes d;
    if (call(0x0500, {0xFF}, d) != 0 || d.size() < 3 || d[0] == 0)
        return false;
    // Written before the UID length is checked, so type may have changed even when the search
    // returns false.
    type = d[1];
    // The reader gives the UID length in bits. 56 bits make 7 bytes, which start at offset 4, so
    // the answer must hold at least 11 bytes.
    const size_t bytes = d[2] / 8;
    if (d.size() < 4 + bytes)
        return false;
    uid.assign(d.begin() + 4, d.begin() + 4 + bytes);
    return true;
}

bool Elatec::setRFOff() { return shapeR(0x0501); }

bool Elatec::setTagTypes(uint32_t lf, uint32_t hf)
{
    Bytes p;
    // lf goes first; getTagTypes reads the two words back in the same order.
    le32(p, lf);
    le32(p, hf);
    return shapeR(0x0502, p);
}

bool Elatec::getTagTypes(uint32_t& lf, uint32_t& hf)
{
    Bytes d;
    if (call(0x0503, {}, d) != 0)
        return false;
    if (d.size() >= 8) {
        lf = readLe32(d, 0);
        hf = readLe32(d, 4);
    }
    return true;
}

bool Elatec::getSupportedTagTypes(uint32_t& lf, uint32_t& hf)
{
    Bytes d;
    if (call(0x0504, {}, d) != 0)
        return false;
    if (d.size() >= 8) {
        lf = readLe32(d, 0);
        hf = readLe32(d, 4);
    }
    return true;
}

// ---- MIFARE Classic

bool Elatec::MifareClassic_login(const Bytes& key, int p2, int p3)
{
    // The key travels in the clear: the frame trace shows only its length.
    NFC::SensitiveExchange hide;
    return shapeF(0x0B00, concat(key, {static_cast<uint8_t>(p2), static_cast<uint8_t>(p3)}));
}

bool Elatec::MifareClassic_readDataBlock(int block, Bytes& data)
{
    // Only the flag is required, so a caller that needs a full block must check the size of data.
    return flagData(0x0B01, {static_cast<uint8_t>(block)}, 1, data, 1);
}

bool Elatec::MifareClassic_writeDataBlock(int block, const Bytes& data)
{
    return shapeF(0x0B02, concat({static_cast<uint8_t>(block)}, data));
}

bool Elatec::MifareClassic_readValueBlock(int block, int& value)
{
    Bytes d;
    if (call(0x0B03, {static_cast<uint8_t>(block)}, d) != 0 || d.size() < 5 || d[0] == 0)
        return false;
    // Four bytes behind the flag, taken as a signed number: FF FF FF FF reads as -1.
    value = static_cast<int>(readLe32(d, 1));
    return true;
}

bool Elatec::MifareClassic_writeValueBlock(int block, int value)
{
    Bytes p{static_cast<uint8_t>(block)};
    // Negative values keep their two's complement bits: -2 goes out as FE FF FF FF, the form
    // readValueBlock turns back into -2.
    le32(p, static_cast<uint32_t>(value));
    return shapeF(0x0B04, p);
}

bool Elatec::MifareClassic_incrementValueBlock(int block, int value)
{
    Bytes p{static_cast<uint8_t>(block)};
    le32(p, static_cast<uint32_t>(value));
    return shapeF(0x0B05, p);
}

bool Elatec::MifareClassic_decrementValueBlock(int block, int value)
{
    Bytes p{static_cast<uint8_t>(block)};
    le32(p, static_cast<uint32_t>(value));
    return shapeF(0x0B06, p);
}

bool Elatec::MifareClassic_copyValueBlock(int p1, int p2)
{
    return shapeF(0x0B07, {static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)});
}

// ---- MIFARE Ultralight

bool Elatec::MifareUltralight_readPage(int page, Bytes& data)
{
    return flagData(0x0C00, {static_cast<uint8_t>(page)}, 1, data, 1);
}

bool Elatec::MifareUltralight_writePage(int page, const Bytes& data)
{
    // A key, PWD or PACK page is a secret as it travels.
    NFC::SensitiveExchange hide(NFC::Ultralight::holdsSecret(page));
    return shapeF(0x0C01, concat({static_cast<uint8_t>(page)}, data));
}

bool Elatec::MifareUltralightC_authenticate(const Bytes& key)
{
    NFC::SensitiveExchange hide;
    return shapeF(0x0C02, key);
}

bool Elatec::MifareUltralightC_authenticateSAM(int p1, int p2, const Bytes& data)
{
    if (!countable(data))
        return false;
    // The order is p1, p2, count, data. The count is a single byte, so data of 256 bytes or more
    // is refused before anything is sent.
    return shapeF(0x0C03,
                  concat({static_cast<uint8_t>(p1), static_cast<uint8_t>(p2), static_cast<uint8_t>(data.size())}, data));
}

bool Elatec::MifareUltralightC_writeKeyFromSAM(int p1, int p2, const Bytes& data)
{
    if (!countable(data))
        return false;
    return shapeF(0x0C04,
                  concat({static_cast<uint8_t>(p1), static_cast<uint8_t>(p2), static_cast<uint8_t>(data.size())}, data));
}

bool Elatec::MifareUltralightEV1_fastRead(int p1, int p2, Bytes& data)
{
    Bytes d;
    // The second byte counts the data behind it. With a count of 16 the answer needs at least 18
    // bytes; bytes beyond the count are ignored.
    if (call(0x0C05, {static_cast<uint8_t>(p1), static_cast<uint8_t>(p2)}, d) != 0 || d.size() < 2 || d[0] == 0 ||
        d.size() < 2u + d[1])
        return false;
    data.assign(d.begin() + 2, d.begin() + 2 + d[1]);
    return true;
}

bool Elatec::MifareUltralightEV1_incrCounter(int p1, int p2)
{
    Bytes p{static_cast<uint8_t>(p1)};
    le32(p, static_cast<uint32_t>(p2));
    Bytes d;
    // Success takes a set flag and at least one byte more, whose value is not looked at.
    return call(0x0C06, p, d) == 0 && d.size() >= 2 && d[0] != 0;
}

bool Elatec::MifareUltralightEV1_readCounter(int p1, int& value)
{
    Bytes d;
    if (call(0x0C07, {static_cast<uint8_t>(p1)}, d) != 0 || d.size() < 5 || d[0] == 0)
        return false;
    value = static_cast<int>(readLe32(d, 1));
    return true;
}

bool Elatec::MifareUltralightEV1_readSignature(Bytes& signature)
{
    // 33 is the flag plus 32 signature bytes, so a shorter signature is a failure and never
    // reaches the caller.
    return flagData(0x0C08, {}, 33, signature, 1);
}

bool Elatec::MifareUltralightEV1_getVersion(Bytes& version) { return flagData(0x0C09, {}, 9, version, 1); }

bool Elatec::MifareUltralightEV1_pwdAuth(const Bytes& password, const Bytes& pack)
{
    // Checked first because the copies below take exactly four and two bytes. Longer arguments are
    // allowed and only their beginning is sent.
    if (password.size() < 4 || pack.size() < 2)
        return false;
    Bytes p(password.begin(), password.begin() + 4);
    p.insert(p.end(), pack.begin(), pack.begin() + 2);
    NFC::SensitiveExchange hide;
    return shapeF(0x0C0A, p);
}

bool Elatec::MifareUltralightEV1_checkTearingEvent(int p1, uint8_t& value)
{
    Bytes d;
    if (call(0x0C0B, {static_cast<uint8_t>(p1)}, d) != 0 || d.size() < 2 || d[0] == 0)
        return false;
    // The flag says that the command worked, the second byte is its result; value can thus be 0 on
    // success.
    value = d[1];
    return true;
}

// ---- Crypto engine

bool Elatec::Crypto_init(int keyType, const Bytes& key)
{
    if (!countable(key))
        return false;
    NFC::SensitiveExchange hide;
    // The answer has no flag to test, only the status. The key stays loaded in the reader for the
    // encrypt and decrypt calls that follow.
    return shapeR(0x0E00, concat({0x00, static_cast<uint8_t>(keyType), static_cast<uint8_t>(key.size())}, key));
}

bool Elatec::Crypto_encrypt(Bytes& data)
{
    if (!countable(data))
        return false;
    // The engine runs the steps of an authentication under its loaded key: what goes in and
    // what comes out are its challenges and cryptograms.
    NFC::SensitiveExchange hide;
    Bytes d;
    if (call(0x0E01, concat({0x00, static_cast<uint8_t>(data.size())}, data), d) != 0 || d.empty())
        return false;
    // The result replaces the input in place, without the first answer byte, which is dropped and
    // not tested as a flag. On any failure the caller's input is left as it was.
    data.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::Crypto_decrypt(Bytes& data)
{
    if (!countable(data))
        return false;
    NFC::SensitiveExchange hide;
    Bytes d;
    if (call(0x0E02, concat({0x00, static_cast<uint8_t>(data.size())}, data), d) != 0 || d.empty())
        return false;
    data.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::Crypto_resetInitVector() { return shapeR(0x0E03, {0x00}); }

// ---- ISO 7816

bool Elatec::ISO7816_getSlotStatus(int slot, Bytes& status) { return flagData(0x1000, {slotByte(slot)}, 4, status, 1); }

bool Elatec::ISO7816_IccPowerOn(int slot, Bytes& atr, int& s1, int& s2)
{
    // Answer layout: flag, one byte passed over, the ATR, then two closing bytes for s1 and s2.
    // The minimum of 4 keeps the two ends of the ATR range from crossing; an answer of 10 bytes
    // gives an ATR of 6, one of 4 an empty ATR.
    Bytes d;
    if (call(0x1001, {slotByte(slot), 0xFF, 0x00}, d) != 0 || d.size() < 4 || d[0] == 0)
        return false;
    const size_t n = d.size();
    atr.assign(d.begin() + 2, d.end() - 2);
    s1 = d[n - 2];
    s2 = d[n - 1];
    return true;
}

bool Elatec::ISO7816_IccPowerOff(int slot, Bytes* status)
{
    // Read into a local because status may be null when the caller wants only the success.
    Bytes out;
    if (!flagData(0x1002, {slotByte(slot)}, 4, out, 1))
        return false;
    if (status)
        *status = out;
    return true;
}

bool Elatec::ISO7816_setCommSettings(int slot, const Bytes& parameters)
{
    return shapeF(0x1003, concat({slotByte(slot)}, parameters));
}

bool Elatec::ISO7816_transceive(int slot, const Bytes& tx, Bytes& rx)
{
    // Cleared before anything can fail, so a false result never leaves an old answer behind. It
    // also happens before tx is read, so tx and rx must be different objects.
    rx.clear();
    Bytes p{slotByte(slot)};
    le16(p, static_cast<uint32_t>(tx.size()));
    p.insert(p.end(), tx.begin(), tx.end());
    p.push_back(0xFF);
    Bytes d;
    if (call(0x1004, p, d) != 0 || d.size() < 3 || d[0] == 0)
        return false;
    // A 16-bit length, low byte first: 02 01 means 258 bytes. The subtraction below cannot wrap,
    // as at least 3 bytes are known to be there.
    const size_t length = d[1] | (d[2] << 8);
    if (d.size() - 3 < length)
        return false;
    rx.assign(d.begin() + 3, d.begin() + 3 + length);
    return true;
}

// Shared body of the APDU and TPDU exchanges, which differ only in command code and option byte.
// True means that the card answered, whatever its status word says: the caller must still judge
// sw. On false, response and sw are not written.
bool Elatec::exchangePDU(uint16_t code, int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw,
                         uint8_t option)
{
    Bytes p{slotByte(slot)};
    p.insert(p.end(), header.begin(), header.end());
    if (data) {
        le16(p, static_cast<uint32_t>(data->size()));
        p.insert(p.end(), data->begin(), data->end());
    } else {
        // The length field is sent even without data, since the option bytes are expected behind
        // it.
        le16(p, 0);
    }
    p.push_back(option);
    p.push_back(0x00);
    Bytes d;
    // Five bytes are the least: the flag, two bytes that are passed over, and the status word. An
    // answer of exactly five has no response data.
    if (call(code, p, d) != 0 || d.size() < 5 || d[0] == 0)
        return false;
    const size_t n = d.size();
    if (response)
        response->assign(d.begin() + 3, d.end() - 2);
    // SW2 comes first on the wire.
    sw = d[n - 2] + 256 * d[n - 1];
    return true;
}

bool Elatec::ISO7816_exchangeAPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw)
{
    return exchangePDU(0x1005, slot, header, data, response, sw, 0xFF);
}

bool Elatec::ISO7816_exchangeTPDU(int slot, const Bytes& header, const Bytes* data, Bytes* response, int& sw)
{
    return exchangePDU(0x1006, slot, header, data, response, sw, 0x80);
}

// ---- ISO 14443

bool Elatec::ISO14443A_getATS(Bytes& ats) { return flagData(0x1200, {0xFF}, 2, ats, 1); }

bool Elatec::ISO14443B_getATQB(Bytes& atqb) { return flagData(0x1201, {0xFF}, 2, atqb, 1); }

bool Elatec::ISO14443_4_checkPresence() { return shapeF(0x1202); }

bool Elatec::ISO14443_4_TDX(const Bytes& tx, Bytes* rx)
{
    if (!countable(tx))
        return false;
    Bytes p = concat({static_cast<uint8_t>(tx.size())}, tx);
    p.push_back(0xFF);
    Bytes out;
    // The data start behind the flag and one further byte, so two bytes are an empty but valid
    // answer. On failure rx keeps its old content, unlike in ISO14443_3_TDX.
    if (!flagData(0x1203, p, 2, out, 2))
        return false;
    if (rx)
        *rx = out;
    return true;
}

bool Elatec::ISO14443A_getATQA(Bytes& atqa)
{
    Bytes d;
    // The length must match exactly, flag plus two bytes, so a longer answer is refused and not
    // cut.
    if (call(0x1204, {}, d) != 0 || d.size() != 3 || d[0] == 0)
        return false;
    atqa.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::ISO14443A_getSAK(Bytes& sak)
{
    Bytes d;
    if (call(0x1205, {}, d) != 0 || d.size() != 2 || d[0] == 0)
        return false;
    sak.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::ISO14443_3_TDX(const Bytes& tx, Bytes* rx)
{
    // Done ahead of every check, so rx is empty after any failure. The request is built from tx
    // afterwards, so the two must not be the same object.
    if (rx)
        rx->clear();
    if (!countable(tx))
        return false;
    Bytes p = concat({static_cast<uint8_t>(tx.size())}, tx);
    p.insert(p.end(), {0xFF, 0x30, 0x00});
    Bytes out;
    if (!flagData(0x1207, p, 2, out, 2))
        return false;
    if (rx)
        *rx = out;
    return true;
}

// ---- File system

bool Elatec::fs_mount(uint32_t p1)
{
    Bytes p{0x01};
    le32(p, p1);
    return shapeF(0x1A00, p);
}

bool Elatec::fs_format() { return shapeF(0x1A01, {0x01, 0x44, 0x6F, 0x49, 0x74}); }

bool Elatec::fs_open(uint8_t p1, uint32_t p2, uint8_t p3)
{
    Bytes p{p1, 0x01};
    le32(p, p2);
    p.push_back(p3);
    return shapeF(0x1A02, p);
}

bool Elatec::fs_close(uint8_t p1) { return shapeF(0x1A03, {p1}); }

bool Elatec::fs_closeAll() { return shapeR(0x1A04); }

bool Elatec::fs_seek(uint8_t p1, uint8_t p2, uint32_t p3)
{
    Bytes p{p1, p2};
    le32(p, p3);
    return shapeF(0x1A05, p);
}

bool Elatec::fs_tell(uint8_t p1, uint8_t p2, uint32_t& position)
{
    Bytes d;
    // The reads in this section accept only 1 as the flag, where shapeF takes any value but 0.
    if (call(0x1A06, {p1, p2}, d) != 0 || d.size() < 5 || d[0] != 1)
        return false;
    position = readLe32(d, 1);
    return true;
}

bool Elatec::fs_read(uint8_t p1, uint16_t count, Bytes& data)
{
    Bytes p{p1};
    le16(p, count);
    Bytes d;
    if (call(0x1A07, p, d) != 0 || d.empty() || d[0] != 1)
        return false;
    // Everything behind the flag is handed on, and its length is not compared with count.
    data.assign(d.begin() + 1, d.end());
    return true;
}

bool Elatec::fs_write(uint8_t p1, const Bytes& data)
{
    Bytes p{p1};
    le16(p, static_cast<uint32_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    Bytes d;
    // Success also requires that the reader reports the full size as written: for 300 bytes it
    // must answer 2C 01. A partial write is therefore a failure. The report has 16 bits, so data
    // above 65535 bytes can never match it.
    return call(0x1A08, p, d) == 0 && d.size() >= 3 && d[0] == 1 &&
           static_cast<size_t>(d[1] | (d[2] << 8)) == data.size();
}

bool Elatec::fs_findFirst(uint32_t& a, uint32_t& b)
{
    Bytes d;
    if (call(0x1A09, {0x01}, d) != 0 || d.size() < 9 || d[0] != 1)
        return false;
    a = readLe32(d, 1);
    b = readLe32(d, 5);
    return true;
}

bool Elatec::fs_findNext(uint32_t& a, uint32_t& b)
{
    // Sent without parameters: the reader itself knows where the search started by fs_findFirst
    // stands. A false result may be the end of the search or a failed exchange.
    Bytes d;
    if (call(0x1A0A, {}, d) != 0 || d.size() < 9 || d[0] != 1)
        return false;
    a = readLe32(d, 1);
    b = readLe32(d, 5);
    return true;
}

bool Elatec::fs_delete(uint32_t p1)
{
    Bytes p{0x01};
    le32(p, p1);
    return shapeF(0x1A0B, p);
}

bool Elatec::fs_rename(uint32_t p1, uint32_t p2)
{
    Bytes p{0x01};
    le32(p, p1);
    le32(p, p2);
    return shapeF(0x1A0C, p);
}

bool Elatec::fs_getStorageInfo(uint32_t& a, uint32_t& b)
{
    Bytes d;
    // One byte sits between the flag and the two numbers, so they start at 2 and 6 and the minimum
    // is 10, against 9 for the find commands.
    if (call(0x1A0D, {0x01}, d) != 0 || d.size() < 10 || d[0] != 1)
        return false;
    a = readLe32(d, 2);
    b = readLe32(d, 6);
    return true;
}
