/*
 * Runs a TWN4 reader through one Elatec client object, which exists exactly while the driver
 * counts as open. Opening tries the path as a serial line, closes it again, then lets the client
 * open it, blanks the LEDs and reads the version text and UID that info() later reports. After
 * that, calls mostly check that the driver is open, reshape arguments into the reader's byte order
 * and forward them. The LED mask and the two slot states are remembered here, so some calls are
 * answered without asking the reader.
 */
#include "nfc/elatec/ElatecDriver.h"

#include "Log.h"
#include "SerialPort.h"
#include "String.h"
#include "nfc/NFCTag.h"
#include "nfc/elatec/Elatec.h"

#include <cctype>
#include <chrono>
#include <thread>

namespace ElatecTWN {

namespace {

// Guards the two-element m_slotState array: any other number would index outside it.
bool validSlot(int slot) { return slot == 0 || slot == 1; }

} // namespace

Driver::Driver() = default;

// A failure is not reported here; callers find out through isOpen(). The speed is not used, as the
// client picks the line settings itself.
Driver::Driver(const std::string& device, int speed)
{
    if (probeAndInit(device, nullptr)) {
        m_slotState[0] = 0;
        m_slotState[1] = 0;
    }
}

bool Driver::probeAndInit(const std::string& device, std::string* error)
{
    // The path must open as a serial line before a reader is looked for on it.
    SerialPort probe;
    // The client gives no error text when its line fails to open, so this trial open is what
    // supplies the system's reason to the caller.
    if (!probe.open(device, 9600, -1, 8, 1, 0)) {
        if (error)
            *error = probe.errorStr();
        return false;
    }
    // Released first, because initDevice opens the same path again.
    probe.close();
    if (!initDevice(device)) {
        if (error)
            *error = "Could not initialize device";
        return false;
    }
    return true;
}

bool Driver::open(const std::string& device, int, std::string* error)
{
    // The old client must let go of the line before the probe tries it, which matters when the
    // same device is reopened. A failed open therefore leaves the driver closed, not on its former
    // reader.
    if (isOpen())
        close();
    if (!probeAndInit(device, error))
        return false;
    // State 0 means nothing is known about the slot, so the first ISO7816_slotState call will try
    // to power the card.
    m_slotState[0] = 0;
    m_slotState[1] = 0;
    return true;
}

bool Driver::initDevice(const std::string& device)
{
    // Assignment alone would construct the new client while the old one still held the line.
    m_elatec.reset();
    m_elatec = std::make_shared<Elatec>(device);
    // These commands also prove that a reader is answering. On any failure the client is dropped,
    // so isOpen() stays false.
    if (!m_elatec->initLED(0x07) || !m_elatec->turnOffLED(0x07) || !m_elatec->getVersionString(m_firmware)) {
        m_elatec.reset();
        return false;
    }
    Elatec::Bytes uid;
    if (!m_elatec->getDeviceUID(uid)) {
        m_elatec.reset();
        return false;
    }
    m_deviceUID = String::toHex(uid);
    // Takes the text before the first '/'; without a '/', find gives npos and the whole version
    // text is used.
    m_manufacturer = m_firmware.substr(0, m_firmware.find('/'));
    // Must come after m_elatec is set, since getDevType asks the reader and gives Unknown when
    // closed.
    m_type = getDevType();
    return true;
}

bool Driver::close()
{
    m_elatec.reset();
    return true;
}

bool Driver::isOpen() const { return m_elatec != nullptr; }

// Reports the stored description without any exchange, so after close() it still describes the
// last reader.
NFC::Driver::Info Driver::info() const
{
    Info i;
    i.type = m_type;
    i.model = "Elatec";
    i.manufacturer = m_manufacturer;
    i.firmware = m_firmware;
    i.numberOfLEDs = 2;
    i.numberOfSlots = 2;
    i.deviceUID = m_deviceUID;
    i.appUpdateResult = "n/a";
    i.sysUpdateResult = "n/a";
    return i;
}

bool Driver::status()
{
    if (!isOpen())
        return false;
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Read into a scratch string so that a liveness check never alters m_firmware, from which
        // the SDK number is derived.
        std::string scratch;
        if (m_elatec->getVersionString(scratch))
            return true;
        Log::warning("[ElatecDriver] WARN: status() failed, attempt : %d of %d", attempt, attempts);
        // The pause also follows the last attempt, so a failing call takes at least 300 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool Driver::reset() { return isOpen() && m_elatec->reset(); }

uint8_t Driver::mapLEDmask(uint8_t mask)
{
    // Both green bits share one reader LED: 0x01, 0x02 and 0x03 all give 0x04. For example, 0x05
    // becomes 0x04 | 0x02 = 0x06.
    uint8_t m = 0;
    if (mask & 0x03)
        m |= 0x04;
    if (mask & 0x04)
        m |= 0x02;
    if (mask & 0x08)
        m |= 0x01;
    return m;
}

bool Driver::setLEDs(uint8_t mask)
{
    if (!isOpen())
        return false;
    const uint8_t m = mapLEDmask(mask);
    if (m == m_leds)
        return true;
    // Only the differing LEDs are toggled: going from 0x06 to 0x04 sends 0x02. The new mask is
    // stored only after success, so a failed call can be repeated.
    if (!m_elatec->toogleLED(static_cast<uint8_t>(m_leds ^ m)))
        return false;
    m_leds = m;
    return true;
}

bool Driver::setScreen(Screen) { return false; }

bool Driver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    return isOpen() && m_elatec->beep(volume, frequency, onTime, offTime);
}

bool Driver::setTagTypes(uint32_t lfTypes, uint32_t hfTypes)
{
    return isOpen() && m_elatec->setTagTypes(lfTypes, hfTypes);
}

bool Driver::enableRF() { return isOpen(); }

bool Driver::disableRF() { return isOpen() && m_elatec->setRFOff(); }

int Driver::mapMifareType(const NFC::Bytes& ats, uint8_t sak, uint16_t atqa)
{
    switch (sak) {
    case 0x00: return NFC::Tag::Ultralight;
    case 0x08: return ats.empty() ? NFC::Tag::MifareClassic1K : NFC::Tag::MifarePlus2K;
    case 0x09: return NFC::Tag::MifareMini;
    case 0x10: return NFC::Tag::MifarePlus2K;
    case 0x11: return NFC::Tag::MifarePlus4K;
    case 0x18: return ats.empty() ? NFC::Tag::MifareClassic4K : NFC::Tag::MifarePlus4K;
    case 0x20:
        // Must be tested before the single bits: 0x0344 also has bit 0x0004 set and would
        // otherwise be taken for a MIFARE Plus 2K.
        if (atqa == 0x0344)
            return NFC::Tag::DESFire;
        if (atqa & 0x0004)
            return NFC::Tag::MifarePlus2K;
        if (atqa & 0x0002)
            return NFC::Tag::MifarePlus4K;
        return NFC::Tag::ISO14443A;
    default: return NFC::Tag::ISO14443A;
    }
}

int Driver::mapTagType(uint32_t twn4Type, const NFC::Bytes& ats, uint8_t sak, uint16_t atqa)
{
    if (twn4Type == 0x80)
        return mapMifareType(ats, sak, atqa);
    if (twn4Type == 0x81)
        return NFC::Tag::ISO14443B;
    return NFC::Tag::Unknown;
}

bool Driver::searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout)
{
    if (!isOpen())
        return false;
    // Monotonic: a wall clock stepped back would keep the caller polling.
    const auto start = std::chrono::steady_clock::now();
    Elatec::CardType twn4Type = 0;
    while (!m_elatec->searchTag(uid, twn4Type)) {
        // An empty field is polled again at once; a reader that is gone (the line fails at
        // once) or does not answer is not: polling it again would only burn the CPU.
        if (m_elatec->prs().noAnswer())
            return false;
        // Checked after a poll, so even a timeout of 0 searches once, and the total can overrun by
        // one exchange.
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout))
            return false;
    }
    // Types below 0x80 are not ISO 14443, so the ATS, ATQA and SAK queries are skipped and ats is
    // left as it was.
    if (twn4Type < 0x80) {
        type = NFC::Tag::Unknown;
        return true;
    }
    uint16_t atqa = 0;
    uint8_t sak = 0;
    ISO14443_getATS(ats);
    if (!ISO14443_getATQA(atqa))
        atqa = 0;
    if (!ISO14443_getSAK(sak))
        sak = 0;
    type = mapTagType(twn4Type, ats, sak, atqa);
    return true;
}

bool Driver::ISO14443_checkPresence() { return isOpen() && m_elatec->ISO14443_4_checkPresence(); }

bool Driver::ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response)
{
    return isOpen() && m_elatec->ISO14443_3_TDX(request, &response);
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response)
{
    return isOpen() && m_elatec->ISO14443_4_TDX(request, &response);
}

bool Driver::ISO14443_getATS(NFC::Bytes& ats) { return isOpen() && m_elatec->ISO14443A_getATS(ats); }

bool Driver::ISO14443_getATQA(uint16_t& atqa)
{
    NFC::Bytes b;
    if (!isOpen() || !m_elatec->ISO14443A_getATQA(b) || b.size() < 2)
        return false;
    // The first received byte is the low one: 0x44, 0x03 gives 0x0344, the form mapMifareType
    // compares with.
    atqa = static_cast<uint16_t>(b[1] * 256 + b[0]);
    return true;
}

bool Driver::ISO14443_getSAK(uint8_t& sak)
{
    NFC::Bytes b;
    if (!isOpen() || !m_elatec->ISO14443A_getSAK(b) || b.empty())
        return false;
    sak = b[0];
    return true;
}

bool Driver::ISO14443_getATQB(NFC::Bytes& atqb) { return isOpen() && m_elatec->ISO14443B_getATQB(atqb); }

int Driver::ISO7816_slots() const { return 2; }

// Not a pure query: in state 0 it tries to power the card on. A known state, 1 for powered off or
// 2 for powered on, is returned from memory, so a card removed since then goes unnoticed here.
int Driver::ISO7816_slotState(int slot)
{
    if (!validSlot(slot))
        return 0;
    if (m_slotState[slot] != 0 || !isOpen())
        return m_slotState[slot];
    return ISO7816_powerOn(slot, nullptr) ? 2 : 0;
}

bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    // Cleared before the attempt, so a failed power-on leaves 0 and the next state query tries
    // again.
    m_slotState[slot] = 0;
    NFC::Bytes scratch;
    // Start at -1 so that only zeros actually delivered by the reader count as success.
    int s1 = -1, s2 = -1;
    if (!m_elatec->ISO7816_IccPowerOn(slot, scratch, s1, s2) || s1 != 0 || s2 != 0)
        return false;
    if (atr)
        *atr = scratch;
    m_slotState[slot] = 2;
    return true;
}

bool Driver::ISO7816_powerOff(int slot)
{
    if (!isOpen() || !validSlot(slot))
        return false;
    NFC::Bytes status;
    if (!m_elatec->ISO7816_IccPowerOff(slot, &status) || status.size() < 3 || status[1] != 0)
        return false;
    // State 1 rather than 0 keeps ISO7816_slotState from powering the card straight back on.
    m_slotState[slot] = 1;
    return true;
}

int Driver::getSdkVersionInt() const
{
    if (m_firmware.empty())
        return 0;
    const auto pieces = String::tokenizeV(m_firmware, "/");
    if (pieces.size() < 3)
        return 0;
    // Non-digits are dropped and the rest joined: a third piece of "V4.10" yields "410", hence
    // 410.
    std::string digits;
    for (char c : pieces[2])
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    // Automatic base, as the reader's own tools read it: a leading 0 means octal.
    return static_cast<int>(String::toInteger(digits, 0));
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    if (!isOpen())
        return false;
    // Both parameters go high byte first, unlike the lengths in ISO7816_exchangeAPDU: 0x0174 is
    // sent as 0x01, 0x74.
    NFC::Bytes p{static_cast<uint8_t>(settings.protocol), static_cast<uint8_t>(settings.commCode),
                 static_cast<uint8_t>(settings.param1 >> 8), static_cast<uint8_t>(settings.param1),
                 static_cast<uint8_t>(settings.param2 >> 8), static_cast<uint8_t>(settings.param2)};
    if (settings.protocol == 0) {
        p.insert(p.end(), settings.protocolData, settings.protocolData + 5);
        // Pads the five protocol bytes to seven, so protocols 0 and 1 both give a 13-byte block.
        p.insert(p.end(), {0x00, 0x00});
    } else if (settings.protocol == 1) {
        p.insert(p.end(), settings.protocolData, settings.protocolData + 7);
    }
    const int sdk = getSdkVersionInt();
    // SDK numbers above 405 get one more trailing byte, making that block 14 bytes; 405 itself
    // keeps the shorter form.
    if (sdk > 405) {
        Log::debug("[ElatecDriver] New Elatec SDK Detected : %d", sdk);
        Log::debug("[ElatecDriver] Amending ISO7816_setCommSettings()");
        p.push_back(0x00);
    }
    return m_elatec->ISO7816_setCommSettings(slot, p);
}

bool Driver::ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response)
{
    return isOpen() && m_elatec->ISO7816_transceive(slot, request, response);
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    if (!isOpen())
        return false;
    const NFC::Bytes h{header.cla, header.ins, header.p1, header.p2, header.p3};
    return m_elatec->ISO7816_exchangeTPDU(slot, h, data, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    if (!isOpen())
        return false;
    // Nine bytes, with both lengths low byte first: an le of 256 is sent as 0x00, 0x01. The last
    // byte holds flags, bit 0 for le being present and bit 1 for secondFlag.
    const NFC::Bytes h{header.cla,
                       header.ins,
                       header.p1,
                       header.p2,
                       static_cast<uint8_t>(header.lc),
                       static_cast<uint8_t>(header.lc >> 8),
                       static_cast<uint8_t>(header.le),
                       static_cast<uint8_t>(header.le >> 8),
                       static_cast<uint8_t>((header.lePresent ? 0x01 : 0x00) | (header.secondFlag ? 0x02 : 0x00))};
    return m_elatec->ISO7816_exchangeAPDU(slot, h, data, response, sw);
}

NFC::Driver::Type Driver::getDevType()
{
    Elatec::USBType_t usb;
    // A failed query gives Unknown, so an unanswered question is not mistaken for a serial
    // connection, which is USB type 0.
    if (!isOpen() || !m_elatec->getUSBType(usb))
        return Unknown;
    return usb != 0 ? Usb : Serial;
}

// Fails at once without contacting the reader or setting the reboot flag.
bool Driver::updateFirmware(const std::string&, bool&, Progress) { return false; }

bool Driver::EMV_getToken(std::vector<std::string>&, int&) { return true; }

bool Driver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&) { return true; }

bool Driver::EMV_checkPresence() { return true; }

} // namespace ElatecTWN
