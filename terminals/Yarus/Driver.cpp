#include "terminals/Yarus/Driver.h"

#include "Log.h"

#include <chrono>
#include <map>
#include <thread>
#include <utility>

namespace YarusRemote {

namespace {

const T2151::Reader::Bytes ProbePayload{0xDE, 0xAD, 0xBE, 0xEF};

bool answered(int result) { return result == T2151::Ok || result == T2151::NotSupported; }

// A command that answers bytes: they reach the caller only on success, and only when the
// caller gave a place for them.
template <typename Command>
bool answerInto(NFC::Bytes* out, Command command)
{
    NFC::Bytes answer;
    if (command(answer) != T2151::Ok)
        return false;
    if (out)
        *out = std::move(answer);
    return true;
}

} // namespace

const std::vector<int>& Driver::baudRates()
{
    // Built once, on first use from whichever thread comes first.
    static const std::vector<int> rates{9600, 14400, 19200, 38400, 57600, 115200, 230400, 460800};
    return rates;
}

std::string Driver::hardwareStatusStr(int status)
{
    static const std::map<int, std::string> texts{
        {static_cast<int>(T2151::HardwareStatus::Ok), "Hardware OK"},
        {static_cast<int>(T2151::HardwareStatus::Fault), "Hardware Fault"},
        {static_cast<int>(T2151::HardwareStatus::ChipNotFound), "Chip not Found"},
        {static_cast<int>(T2151::HardwareStatus::Busy), "Hardware Busy"},
        {static_cast<int>(T2151::HardwareStatus::ConfigError), "Hardware Config Error"},
    };
    const auto it = texts.find(status);
    return it == texts.end() ? "Unknown" : it->second;
}

Driver::Driver() = default;

Driver::Driver(const std::string& device, int baud) { open(device, baud, nullptr); }

Driver::~Driver()
{
    if (m_open)
        close();
}

bool Driver::ping() { return answered(m_reader.ping(ProbePayload, ProbeTimeout)); }

bool Driver::autobaud()
{
    for (const int baud : baudRates()) {
        // A speed the line cannot take (14400) leaves it at 9600.
        m_serial.setBaudrate(static_cast<unsigned int>(baud));
        Log::debug("[T2151] Trying @ %d baud", baud);
        if (ping()) {
            Log::info("[T2151] Detected baud rate    : %d baud", baud);
            return true;
        }
    }
    Log::debug("[T2151] Failed to find suitable baud rate.");
    return false;
}

bool Driver::setBaud(int baud)
{
    if (m_reader.setConfig(T2151::Config{baud, 0}) != T2151::Ok)
        return false;
    Log::info("[T2151] Changing baud rate to : %d baud", baud);
    m_serial.setBaudrate(static_cast<unsigned int>(baud));
    std::this_thread::sleep_for(std::chrono::milliseconds(BaudChangePause));
    return true;
}

bool Driver::initSerial(const std::string& device, int baud, std::string* error)
{
    if (!m_serial.open(device, baud, -1, 8, 1, 0)) {
        if (error)
            *error = m_serial.errorStr();
        return false;
    }
    // The port opens blocking without limit; the transport passes a time-out on only when it
    // differs from the last one it gave, which belonged to the line before this open.
    m_transport.setReadTimeout(-1);
    // A pty or a plain UART may refuse it; the terminal is reached all the same.
    m_serial.setLowLatency(true);
    if (ping())
        return true;
    Log::warning("[T2151] No response from device @ %d. Trying autobaud", baud);
    if (!autobaud()) {
        m_serial.close();
        return false;
    }
    // When the terminal refuses the move, the line stays at the speed found.
    setBaud(baud);
    return true;
}

bool Driver::open(const std::string& device, int baudOrPort, std::string* error)
{
    if (m_open)
        close();
    if (!initSerial(device, baudOrPort, error))
        return false;
    if (m_reader.getInfo(m_info) != T2151::Ok) {
        m_serial.close();
        return false;
    }
    m_open = true;
    return true;
}

bool Driver::close()
{
    if (m_open) {
        m_serial.close();
        m_open = false;
    }
    return true;
}

bool Driver::isOpen() const { return m_open; }

NFC::Driver::Info Driver::info() const
{
    Info i;
    i.type = Local;
    i.model = m_info.model;
    i.manufacturer = m_info.manufacturer;
    i.firmware = m_info.firmware;
    i.numberOfLEDs = m_info.ledCount;
    i.numberOfSlots = m_info.count;
    i.deviceUID = "n/a";
    i.appUpdateResult = "n/a";
    i.sysUpdateResult = "n/a";
    return i;
}

bool Driver::status()
{
    T2151::Status s;
    if (m_reader.getStatus(s) != T2151::Ok)
        return false;
    const int hw = static_cast<int>(s.hardwareStatus);
    if (hw == static_cast<int>(T2151::HardwareStatus::Ok))
        return true;
    Log::error("[T2151] ERROR: Hardware status : (%d) %s", hw, hardwareStatusStr(hw).c_str());
    return false;
}

bool Driver::reset() { return m_reader.reboot(RebootTime) == T2151::Ok; }

bool Driver::setLEDs(uint8_t mask) { return m_reader.setLEDs(mask) == T2151::Ok; }

bool Driver::setScreen(Screen) { return false; }

bool Driver::beep(uint8_t, uint16_t frequency, uint16_t onTime, uint16_t)
{
    return m_reader.beep(frequency, onTime) == T2151::Ok;
}

// The terminal has no tag-type filter: the layer refuses without traffic.
bool Driver::setTagTypes(uint32_t, uint32_t hfTypes) { return m_reader.setTagTypes(hfTypes) == T2151::Ok; }

bool Driver::enableRF() { return m_reader.enableRF() == T2151::Ok; }

bool Driver::disableRF() { return m_reader.disableRF() == T2151::Ok; }

bool Driver::searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout)
{
    return m_reader.searchTag(timeout, type, uid, ats) == T2151::Ok;
}

bool Driver::ISO14443_checkPresence() { return m_reader.checkPresence() == T2151::Ok; }

bool Driver::ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response)
{
    return m_reader.TDX3(request, response) == T2151::Ok;
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response)
{
    return m_reader.TDX4(request, response) == T2151::Ok;
}

bool Driver::ISO14443_getATS(NFC::Bytes&) { return false; }
bool Driver::ISO14443_getATQA(uint16_t&) { return false; }
bool Driver::ISO14443_getSAK(uint8_t&) { return false; }
bool Driver::ISO14443_getATQB(NFC::Bytes&) { return false; }

int Driver::ISO7816_slots() const { return Slots; }

int Driver::ISO7816_slotState(int slot)
{
    bool present = false;
    // 2 a card in the slot; 0 reads as an empty slot, also when the question failed.
    return m_reader.getSlotStatus(slot, present) == T2151::Ok && present ? 2 : 0;
}

bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr)
{
    return answerInto(atr, [&](NFC::Bytes& answer) { return m_reader.powerOn(slot, answer); });
}

bool Driver::ISO7816_powerOff(int slot) { return m_reader.powerOff(slot) == T2151::Ok; }

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    // Only the communication code travels; protocol and parameter bytes stay with the terminal.
    return m_reader.setCommSettings(slot, T2151::CommSettings{settings.commCode}) == T2151::Ok;
}

bool Driver::ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response)
{
    return m_reader.transceive(slot, request, response) == T2151::Ok;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    // The command layer takes the interface's own header types.
    return answerInto(response, [&](NFC::Bytes& answer) {
        return m_reader.exchangeTPDU(slot, header, data ? *data : NFC::Bytes{}, sw, answer);
    });
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    return answerInto(response, [&](NFC::Bytes& answer) {
        return m_reader.exchangeAPDU(slot, header, data ? *data : NFC::Bytes{}, sw, answer);
    });
}

bool Driver::updateFirmware(const std::string& path, bool& reboot, Progress progress)
{
    return m_reader.updateFirmware(path, FirmwareTimeout, reboot, progress) == T2151::Ok;
}

// Payment tokens are not this terminal's business: the card manager's EMV steps pass through.
bool Driver::EMV_getToken(std::vector<std::string>&, int&) { return true; }
bool Driver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&) { return true; }
bool Driver::EMV_checkPresence() { return true; }

} // namespace YarusRemote
