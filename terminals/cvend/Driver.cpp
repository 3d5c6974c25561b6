/*
 * Carries the reader interface's calls to the terminal over one TCP connection and turns the
 * command layer's result codes into the plain values that interface returns. Commands pass from
 * m_reader through m_transport to m_client. Opening runs in a fixed order: address check, connect,
 * ping, read the description; m_open turns true only after the last step, and a failure after
 * connecting closes the client again. The operations do not test m_open themselves, so a caller
 * has to open first.
 */
#include "terminals/cvend/Driver.h"

#include "Log.h"
#include "String.h"

#include <arpa/inet.h>

#include <exception>
#include <map>
#include <utility>

namespace CVendRemote {

namespace {

const cvend::Reader::Bytes ProbePayload{0xDE, 0xAD, 0xBE, 0xEF};

// Looser than the Ok test the operations use: a probe asks whether a terminal is there, not
// whether the command worked.
bool answered(int result) { return result == cvend::Ok || result == cvend::NotSupported; }

// Runs one operation of the command layer; whatever it throws ends as a logged failure.
template <typename Result, typename Operation>
Result guarded(Result failed, Operation&& operation)
{
    // failed is returned only after a throw. A result code other than Ok is judged by the
    // operation itself and logs nothing here.
    try {
        return std::forward<Operation>(operation)();
    } catch (const std::exception& e) {
        Log::error("[cvend] ERROR: %s", e.what());
        return failed;
    }
}

// The short form for operations that answer bool. Its inner call has two arguments, which this
// overload cannot take, so it reaches the general form instead of calling itself.
template <typename Operation>
bool guarded(Operation&& operation)
{
    return guarded<bool>(false, std::forward<Operation>(operation));
}

bool numericIPv4(const std::string& address)
{
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

} // namespace

std::string Driver::hardwareStatusStr(int status)
{
    static const std::map<int, std::string> texts{
        {static_cast<int>(cvend::HardwareStatus::Ok), "Hardware OK"},
        {static_cast<int>(cvend::HardwareStatus::Fault), "Hardware Fault"},
        {static_cast<int>(cvend::HardwareStatus::ChipNotFound), "Chip not Found"},
        {static_cast<int>(cvend::HardwareStatus::Busy), "Hardware Busy"},
        {static_cast<int>(cvend::HardwareStatus::ConfigError), "Hardware Config Error"},
    };
    // find keeps an unlisted code from being an error: it ends as "Unknown".
    const auto it = texts.find(status);
    return it == texts.end() ? "Unknown" : it->second;
}

Driver::Driver() = default;

// The result of open is dropped, so the creator learns the outcome from isOpen.
Driver::Driver(const std::string& address, int port) { open(address, port, nullptr); }

Driver::~Driver()
{
    // After a failed open m_open is false and the client is already closed.
    if (m_open)
        close();
}

bool Driver::ping()
{
    return guarded([&] { return answered(m_reader.ping(ProbePayload, ProbeTimeout)); });
}

bool Driver::initClient(const std::string& address, int port, std::string* error)
{
    // Checked before connecting, which would look a name up: the facade offers every
    // reader address, device paths included, to this driver first.
    if (!numericIPv4(address))
        return false;
    m_client.setConnectTimeout(ConnectTimeout);
    // Not run through guarded: here the exception's text belongs to the caller's error, which may
    // be null, and is not logged.
    try {
        // port has to lie within 0 to 65535, as the cast keeps only the low 16 bits: 65537 would
        // become 1.
        m_client.connect(address, static_cast<uint16_t>(port));
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
    // A new connection: the transport's remembered time-out belonged to the last one.
    m_transport.setReadTimeout(-1);
    if (ping())
        return true;
    // error stays untouched on this path, so a silent terminal gives false without a text.
    m_client.close();
    return false;
}

bool Driver::open(const std::string& address, int port, std::string* error)
{
    // The old connection goes before the new address is even checked, so a failed reopen leaves
    // the driver closed.
    if (m_open)
        close();
    // The name is replaced here because initClient accepts numeric addresses only.
    if (!initClient(String::replace(address, "localhost", "127.0.0.1"), port, error))
        return false;
    const bool described = guarded([&] { return m_reader.getInfo(m_info) == cvend::Ok; });
    if (!described) {
        // Reached both when the terminal refuses the description and when the layer throws.
        m_client.close();
        return false;
    }
    m_open = true;
    return true;
}

bool Driver::close()
{
    // m_info is not cleared, so info still describes the last terminal after a close.
    m_client.close();
    m_open = false;
    return true;
}

bool Driver::isOpen() const { return m_open; }

NFC::Driver::Info Driver::info() const
{
    // Filled from the description read by open, without traffic.
    Info i;
    i.type = Local;
    i.model = m_info.model;
    i.manufacturer = m_info.manufacturer;
    i.firmware = m_info.firmware;
    i.numberOfLEDs = m_info.ledCount;
    i.numberOfSlots = m_info.count;
    i.deviceUID = "n/a";
    i.appUpdateResult = m_info.appUpdateResult;
    i.sysUpdateResult = m_info.sysUpdateResult;
    return i;
}

bool Driver::status()
{
    return guarded([&] {
        cvend::Status s;
        // A failed question returns false with no log line from here; only a reported hardware
        // state other than Ok is logged below.
        if (m_reader.getStatus(s) != cvend::Ok)
            return false;
        const int hw = static_cast<int>(s.hardwareStatus);
        if (hw == static_cast<int>(cvend::HardwareStatus::Ok))
            return true;
        Log::error("[cvend] ERROR: Hardware status : (%d) %s", hw, hardwareStatusStr(hw).c_str());
        return false;
    });
}

bool Driver::reset()
{
    // m_open stays as it is, whatever the terminal does to the connection while restarting.
    return guarded([&] { return m_reader.reboot(RebootTime) == cvend::Ok; });
}

bool Driver::setLEDs(uint8_t mask)
{
    return guarded([&] { return m_reader.setLEDs(mask) == cvend::Ok; });
}

bool Driver::setScreen(Screen) { return false; }

bool Driver::beep(uint8_t, uint16_t frequency, uint16_t onTime, uint16_t)
{
    // Volume and off time are not passed on.
    return guarded([&] { return m_reader.beep(frequency, onTime) == cvend::Ok; });
}

// The terminal has no tag-type filter: the layer refuses without traffic.
bool Driver::setTagTypes(uint32_t, uint32_t hfTypes) { return m_reader.setTagTypes(hfTypes) == cvend::Ok; }

bool Driver::enableRF()
{
    return guarded([&] { return m_reader.enableRF() == cvend::Ok; });
}

bool Driver::disableRF()
{
    return guarded([&] { return m_reader.disableRF() == cvend::Ok; });
}

bool Driver::searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout)
{
    // The layer takes the time-out first, the interface last.
    return guarded([&] { return m_reader.searchTag(timeout, type, uid, ats) == cvend::Ok; });
}

bool Driver::ISO14443_checkPresence()
{
    return guarded([&] { return m_reader.checkPresence() == cvend::Ok; });
}

bool Driver::ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response)
{
    return guarded([&] { return m_reader.TDX3(request, response) == cvend::Ok; });
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response)
{
    return guarded([&] { return m_reader.TDX4(request, response) == cvend::Ok; });
}

// This and the next three refuse without traffic and leave their argument unchanged.
bool Driver::ISO14443_getATS(NFC::Bytes&) { return false; }
bool Driver::ISO14443_getATQA(uint16_t&) { return false; }
bool Driver::ISO14443_getSAK(uint8_t&) { return false; }
bool Driver::ISO14443_getATQB(NFC::Bytes&) { return false; }

int Driver::ISO7816_slots() const { return Slots; }

int Driver::ISO7816_slotState(int slot)
{
    // 2 a card in the slot; 0 reads as an empty slot, also when the question failed.
    return guarded<int>(0, [&] {
        bool present = false;
        // Groups as (result is Ok && present) ? 2 : 0, and && makes sure present is read only
        // after the call has set it.
        return m_reader.getSlotStatus(slot, present) == cvend::Ok && present ? 2 : 0;
    });
}

bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr)
{
    return guarded([&] {
        // Collected locally so that a refusal or a throw leaves the caller's atr unchanged; atr
        // may be null.
        NFC::Bytes answer;
        if (m_reader.powerOn(slot, answer) != cvend::Ok)
            return false;
        if (atr)
            *atr = answer;
        return true;
    });
}

bool Driver::ISO7816_powerOff(int slot)
{
    return guarded([&] { return m_reader.powerOff(slot) == cvend::Ok; });
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    // Only the communication code travels; protocol and parameter bytes stay with the terminal.
    return guarded([&] { return m_reader.setCommSettings(slot, cvend::CommSettings{settings.commCode}) == cvend::Ok; });
}

bool Driver::ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response)
{
    // response goes straight to the layer, with no local copy as in powerOn, so rely on it only
    // after true.
    return guarded([&] { return m_reader.transceive(slot, request, response) == cvend::Ok; });
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    return guarded([&] {
        NFC::Bytes answer;
        // Null data is sent as an empty vector. Unlike answer, sw is handed over directly and may
        // have changed even when the call fails.
        if (m_reader.exchangeTPDU(slot, header, data ? *data : NFC::Bytes{}, sw, answer) != cvend::Ok)
            return false;
        if (response)
            *response = answer;
        return true;
    });
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                                  int& sw)
{
    return guarded([&] {
        NFC::Bytes answer;
        // The same rules as for the TPDU: response is written only on Ok, and sw is the caller's
        // own variable throughout.
        if (m_reader.exchangeAPDU(slot, header, data ? *data : NFC::Bytes{}, sw, answer) != cvend::Ok)
            return false;
        if (response)
            *response = answer;
        return true;
    });
}

bool Driver::updateFirmware(const std::string& path, bool& reboot, Progress progress)
{
    // FirmwareTimeout counts seconds, while the ping and reboot times are in milliseconds.
    return guarded([&] { return m_reader.updateFirmware(path, FirmwareTimeout, reboot, progress) == cvend::Ok; });
}

// Payment tokens are not this terminal's business: the card manager's EMV steps pass through.
bool Driver::EMV_getToken(std::vector<std::string>&, int&) { return true; }
// Reports success but writes none of its output arguments, so the caller's own values remain.
bool Driver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&) { return true; }
bool Driver::EMV_checkPresence() { return true; }

} // namespace CVendRemote
