/*
 * Lets code written for NFC::Driver use a simulated reader core in the same process, by direct
 * calls and without a device or wire protocol. open() has to succeed first; after that alive()
 * guards the calls that reach cards and SAMs, and fails once the driver is closed or the core is
 * silent or unplugged. Cards, SAMs and the field live in the core, while this object keeps the
 * open flag, the device info, the LED mask and the last known slot states under m_mutex.
 * searchTag() selects the card that the ISO14443 calls then work on.
 */
#include "sim/twn4/CoreDriver.h"

#include "String.h"
#include "nfc/NFCTag.h"
#include "nfc/elatec/ElatecDriver.h"

#include <chrono>
#include <thread>

namespace Sim {


CoreDriver::CoreDriver(std::shared_ptr<ReaderCore> core) : m_core(std::move(core))
{
    m_info.model = "Elatec";
    m_info.numberOfLEDs = 2;
    m_info.numberOfSlots = m_core->slots();
    // In this table 0 means nothing known or no SAM answered, 1 switched off by powerOff, and 2
    // powered.
    m_slotState.assign(static_cast<size_t>(m_core->slots()), 0);
    m_info.appUpdateResult = "n/a";
    m_info.sysUpdateResult = "n/a";
}

bool CoreDriver::alive() const
{
    {
        // The lock is taken and released in here, and std::mutex is not recursive, so alive() must
        // not be called with m_mutex held.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open)
            return false;
    }
    return !m_core->silent() && !m_core->unplugged();
}

bool CoreDriver::open(const std::string& device, int baudOrPort, std::string* error)
{
    // Both refusals also close the driver, so a failed reopen does not leave an earlier session
    // open. They come before the lock below because close() takes it itself.
    if (m_core->unplugged()) {
        if (error)
            *error = "No such file or directory";
        close();
        return false;
    }
    if (m_core->silent()) {
        if (error)
            *error = "Could not initialize device";
        close();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_info.firmware = m_core->version();
    // The part before the first slash: "ABC/1.2" gives "ABC". Without a slash, find() returns npos
    // and the whole version is used.
    m_info.manufacturer = m_info.firmware.substr(0, m_info.firmware.find('/'));
    m_info.deviceUID = String::toHex(m_core->deviceUID());
    m_info.type = m_core->usbType() ? Usb : Serial;
    // Forgets the last session's states, so the next ISO7816_slotState() asks the core again.
    for (int& s : m_slotState)
        s = 0;
    m_core->logReaderCall("open", {}, {}, true);
    return true;
}

bool CoreDriver::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
    return true;
}

bool CoreDriver::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

NFC::Driver::Info CoreDriver::info() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

bool CoreDriver::status() { return alive(); }

bool CoreDriver::reset()
{
    if (!alive())
        return false;
    m_core->resetReader();
    m_core->logReaderCall("reset", {}, {}, true);
    return true;
}

bool CoreDriver::setLEDs(uint8_t mask)
{
    if (!alive())
        return false;
    // m_leds holds the mapped form, so the mask has to be mapped before the comparison. An
    // unchanged mask returns without a core call or a log entry.
    const uint8_t m = ElatecTWN::Driver::mapLEDmask(mask);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m == m_leds)
        return true;
    // Just the LEDs that differ from our last mask are toggled, which keeps those changed from
    // elsewhere. With m_leds 0x01 and m 0x03 the difference is 0x02, and a core showing 0x05 goes
    // to 0x07.
    m_core->setLeds(m_core->leds() ^ (m_leds ^ m));
    m_core->logReaderCall("toggleLED", {static_cast<uint8_t>(m_leds ^ m)}, {}, true);
    m_leds = m;
    return true;
}

bool CoreDriver::setScreen(Screen) { return false; }

bool CoreDriver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    if (!alive())
        return false;
    // A beep leaves nothing but this log entry, with 16-bit values low byte first: 2400 Hz is
    // logged as 60 09.
    m_core->logReaderCall("beep",
                          {volume, static_cast<uint8_t>(frequency), static_cast<uint8_t>(frequency >> 8),
                           static_cast<uint8_t>(onTime), static_cast<uint8_t>(onTime >> 8),
                           static_cast<uint8_t>(offTime), static_cast<uint8_t>(offTime >> 8)},
                          {}, true);
    return true;
}

bool CoreDriver::setTagTypes(uint32_t lfTypes, uint32_t hfTypes)
{
    if (!alive())
        return false;
    m_core->setTagTypes(lfTypes, hfTypes);
    return true;
}

// Makes no call to the core; it just reports whether the driver is open.
bool CoreDriver::enableRF() { return isOpen(); }

bool CoreDriver::disableRF()
{
    if (!alive())
        return false;
    m_core->fieldOff();
    return true;
}

bool CoreDriver::searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout)
{
    if (!alive())
        return false;
    const auto start = std::chrono::steady_clock::now();
    uint8_t twn4Type = 0;
    // The search comes before the time check, so a timeout of 0 still makes one attempt. Checking
    // alive() in each round ends the wait early when the reader is unplugged or goes silent.
    while (true) {
        if (m_core->search(twn4Type, uid))
            break;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout) || !alive())
            return false;
        // A real search round takes a few milliseconds; do not spin a core flat out.
        if (m_core->latency() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Below 0x80 the card is not of the ISO 14443 family, so there is no ATQA, SAK or ATS to ask
    // for. The uid is already filled in, and ats stays as the caller passed it.
    if (twn4Type < 0x80) {
        type = NFC::Tag::Unknown;
        return true;
    }
    uint16_t atqa = 0;
    uint8_t sak = 0;
    NFC::Bytes cardAts, atqb;
    // The card may be gone again by now. The tag found still counts, and its type is then mapped
    // from whatever the locals hold. ats is written when the card has one and otherwise keeps the
    // caller's value.
    if (m_core->selected(atqa, sak, cardAts, atqb) && !cardAts.empty())
        ats = cardAts;
    type = ElatecTWN::Driver::mapTagType(twn4Type, cardAts, sak, atqa);
    return true;
}

bool CoreDriver::ISO14443_checkPresence() { return alive() && m_core->checkPresence(); }

bool CoreDriver::ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response)
{
    response.clear();
    return alive() && m_core->cardFrame(request, response);
}

bool CoreDriver::ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response)
{
    return alive() && m_core->cardApdu(request, response);
}

bool CoreDriver::ISO14443_getATS(NFC::Bytes& ats)
{
    // The core fills locals, so the caller's value is untouched on failure; the three getters
    // below do likewise. An empty ATS counts as failure, as does an empty ATQB.
    uint16_t atqa;
    uint8_t sak;
    NFC::Bytes a, b;
    if (!alive() || !m_core->selected(atqa, sak, a, b) || a.empty())
        return false;
    ats = a;
    return true;
}

bool CoreDriver::ISO14443_getATQA(uint16_t& atqa)
{
    uint16_t q;
    uint8_t sak;
    NFC::Bytes a, b;
    if (!alive() || !m_core->selected(q, sak, a, b))
        return false;
    atqa = q;
    return true;
}

bool CoreDriver::ISO14443_getSAK(uint8_t& sak)
{
    uint16_t q;
    uint8_t s;
    NFC::Bytes a, b;
    if (!alive() || !m_core->selected(q, s, a, b))
        return false;
    sak = s;
    return true;
}

bool CoreDriver::ISO14443_getATQB(NFC::Bytes& atqb)
{
    uint16_t q;
    uint8_t s;
    NFC::Bytes a, b;
    if (!alive() || !m_core->selected(q, s, a, b) || b.empty())
        return false;
    atqb = b;
    return true;
}

int CoreDriver::ISO7816_slots() const { return m_core->slots(); }

int CoreDriver::ISO7816_slotState(int slot)
{
    if (slot < 0 || slot >= m_core->slots())
        return 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A known state is returned without asking the core, and a closed driver gets the stored
        // value. The lock must end with this block because ISO7816_powerOn() takes it again. A SAM
        // found this way stays powered, while a slot that gave no answer is tried again on the
        // next call.
        if (m_slotState[slot] != 0 || !m_open)
            return m_slotState[slot];
    }
    // As the TWN4 driver: the only way to learn whether a SAM sits there is to power it.
    return ISO7816_powerOn(slot, nullptr) ? 2 : 0;
}

bool CoreDriver::ISO7816_powerOn(int slot, NFC::Bytes* atr)
{
    if (slot < 0 || slot >= m_core->slots() || !alive())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the attempt, so a failed power-on does not leave an old 2 behind. The
        // lock is not held during the core call.
        m_slotState[slot] = 0;
    }
    NFC::Bytes a;
    if (!m_core->powerOn(slot, a))
        return false;
    if (atr)
        *atr = a;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slotState[slot] = 2;
    return true;
}

bool CoreDriver::ISO7816_powerOff(int slot)
{
    if (slot < 0 || slot >= m_core->slots() || !alive())
        return false;
    if (!m_core->powerOff(slot))
        return false;
    // Reached after the core has agreed. With state 1 stored, ISO7816_slotState() reports the slot
    // as off instead of powering it up again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slotState[slot] = 1;
    return true;
}

bool CoreDriver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    // Of the settings, the protocol alone is passed on.
    return alive() && m_core->setCommSettings(slot, settings.protocol);
}

bool CoreDriver::ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response)
{
    response.clear();
    return alive() && m_core->samRaw(slot, request, response);
}

bool CoreDriver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data,
                                      NFC::Bytes* response, int& sw)
{
    if (!alive())
        return false;
    NFC::Bytes out;
    // A null data pointer is sent as empty data, and a null response drops the answer. On failure
    // the caller's response is left alone, though sw was handed to the core directly.
    // ISO7816_exchangeAPDU() follows the same pattern.
    if (!m_core->samTpdu(slot, header, data ? *data : NFC::Bytes{}, out, sw))
        return false;
    if (response)
        *response = out;
    return true;
}

bool CoreDriver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data,
                                      NFC::Bytes* response, int& sw)
{
    if (!alive())
        return false;
    NFC::Bytes out;
    if (!m_core->samApdu(slot, header, data ? *data : NFC::Bytes{}, out, sw))
        return false;
    if (response)
        *response = out;
    return true;
}

bool CoreDriver::updateFirmware(const std::string&, bool&, Progress) { return false; }

// The three EMV calls report success without writing to their output arguments.
bool CoreDriver::EMV_getToken(std::vector<std::string>&, int&) { return true; }

bool CoreDriver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&) { return true; }

bool CoreDriver::EMV_checkPresence() { return true; }

} // namespace Sim
