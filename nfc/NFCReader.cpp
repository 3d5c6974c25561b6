/*
 * Puts one facade over the driver kinds: openDevice has makeDevice probe the device string, tests
 * the driver it gets with a beep, then builds the contactless channel and one channel per contact
 * slot on that driver. searchTag and turnOnSam work through those channels, so a device must be
 * opened first; each picks a class for what it finds, by tag type or by ATR. The driver makers are
 * shared by the whole process behind a mutex, while driver, channels and last error belong to one
 * Reader. Apart from close, calls passed straight to the driver answer false, zero or empty text
 * without one and record no error.
 */
#include "nfc/NFCReader.h"

#include "SerialPort.h"
#include "String.h"
#include "nfc/Classic.h"
#include "nfc/DESFire.h"
#include "nfc/EMV.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCLog.h"
#include "nfc/Ultralight.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace NFC {

namespace {

// Stands in for a payment-terminal driver that is not part of this build: refuses every
// device at once, without touching it.
class AbsentDriver : public Driver {
public:
    bool open(const std::string&, int, std::string* error) override
    {
        // The caller may pass null for the text, as makeDevice does while probing.
        if (error)
            *error = "Driver not available";
        return false;
    }
    bool close() override { return true; }
    bool isOpen() const override { return false; }
    Info info() const override { return {}; }
    bool status() override { return false; }
    bool reset() override { return false; }
    bool setLEDs(uint8_t) override { return false; }
    bool setScreen(Screen) override { return false; }
    bool beep(uint8_t, uint16_t, uint16_t, uint16_t) override { return false; }
    bool setTagTypes(uint32_t, uint32_t) override { return false; }
    bool enableRF() override { return false; }
    bool disableRF() override { return false; }
    bool searchTag(int&, Bytes&, Bytes&, int) override { return false; }
    bool ISO14443_checkPresence() override { return false; }
    bool ISO14443_TDX3(const Bytes&, Bytes&) override { return false; }
    bool ISO14443_TDX4(const Bytes&, Bytes&) override { return false; }
    bool ISO14443_getATS(Bytes&) override { return false; }
    bool ISO14443_getATQA(uint16_t&) override { return false; }
    bool ISO14443_getSAK(uint8_t&) override { return false; }
    bool ISO14443_getATQB(Bytes&) override { return false; }
    int ISO7816_slots() const override { return 4; }
    int ISO7816_slotState(int) override { return 0; }
    bool ISO7816_powerOn(int, Bytes*) override { return false; }
    bool ISO7816_powerOff(int) override { return false; }
    bool ISO7816_setCommSettings(int, const CommSettings&) override { return false; }
    bool ISO7816_transceive(int, const Bytes&, Bytes&) override { return false; }
    bool ISO7816_exchangeTPDU(int, const TPDUHeader&, const Bytes*, Bytes*, int&) override { return false; }
    bool ISO7816_exchangeAPDU(int, const APDUHeader&, const Bytes*, Bytes*, int&) override { return false; }
    bool updateFirmware(const std::string&, bool&, Progress) override { return false; }
    bool EMV_getToken(std::vector<std::string>&, int&) override { return true; }
    bool EMV_completeTransaction(std::string&, std::vector<std::string>&, int&) override { return true; }
    bool EMV_checkPresence() override { return true; }
};

// Guards the factory behind factoryStore; setDriverFactory and driverFactory both take it before
// they touch the reference.
std::mutex g_factoryMutex;

// Built on first use, so a registration made during the static initialisation of another
// translation unit already finds a filled factory. The reference is to shared state: hold
// g_factoryMutex for as long as it is used.
Reader::DriverFactory& factoryStore()
{
    static Reader::DriverFactory factory = Reader::defaultDriverFactory();
    return factory;
}

const std::map<int, std::string>& typeNames()
{
    static const std::map<int, std::string> names{
        {Driver::Unknown, "unknown"}, {Driver::Local, "local"}, {Driver::Serial, "serial"}, {Driver::Usb, "usb"}};
    return names;
}

} // namespace

// These makers build a fresh driver on every call, so two Readers do not share one through the
// defaults.
Reader::DriverFactory Reader::defaultDriverFactory()
{
    DriverFactory f;
    f.cVend = [] { return std::make_shared<AbsentDriver>(); };
    f.elatec = [] { return std::make_shared<ElatecTWN::Driver>(); };
    f.yarus = [] { return std::make_shared<AbsentDriver>(); };
    f.monet = [] { return std::make_shared<AbsentDriver>(); };
    return f;
}

// Replaces all four makers at once: an empty one goes back to its default, not to what an earlier
// call registered. If one call sets yarus and a second sets monet alone, yarus is the absent
// driver again. To change a single maker, start from the result of driverFactory().
void Reader::setDriverFactory(const DriverFactory& factory)
{
    const DriverFactory defaults = defaultDriverFactory();
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    DriverFactory& f = factoryStore();
    // Filling the gaps here lets makeDevice call each maker without a test; calling an empty
    // std::function throws.
    f.cVend = factory.cVend ? factory.cVend : defaults.cVend;
    f.elatec = factory.elatec ? factory.elatec : defaults.elatec;
    f.yarus = factory.yarus ? factory.yarus : defaults.yarus;
    f.monet = factory.monet ? factory.monet : defaults.monet;
}

Reader::DriverFactory Reader::driverFactory()
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    return factoryStore();
}

Reader::Reader() = default;

Reader::Reader(const std::string& device, int baud) { openDevice(device, baud); }

// The result is dropped: if the driver refuses to close, the Reader's pointer to it still goes
// with the members.
Reader::~Reader() { close(); }

bool Reader::open(const std::string& device, int baud) { return openDevice(device, baud); }

// Ends either with a driver that has answered the beep or with no driver at all; on failure
// m_error tells which step gave up.
bool Reader::openDevice(const std::string& device, int baud)
{
    // The old driver is closed and dropped before probing, because the new device string may name
    // the same port.
    if (m_driver && m_driver->isOpen()) {
        Log::print(Log::NFCReader, "NFC Driver already open. Closing...");
        m_driver->close();
        m_driver.reset();
    }
    m_driver = makeDevice(device, baud);
    if (!m_driver)
        return false;
    // The beep is the test that the device answers; a driver that opened but fails it is dropped
    // before a channel is built on it.
    if (!m_driver->beep(50, 2600, 70, 0)) {
        setError("openDevice", -1, "Device not responding");
        m_driver.reset();
        return false;
    }
    m_iso14443 = std::make_shared<ISO14443>(m_driver);
    // Keys are the slot numbers from 0, so a driver with four slots fills 0 to 3; opening again
    // replaces the channels under the same keys.
    for (int i = 0; i < m_driver->ISO7816_slots(); ++i)
        m_iso7816[i] = std::make_shared<ISO7816>(m_driver, i);
    return true;
}

// Order decides: the TCP terminal is tried first for any string, then the serial kinds, and the
// first driver to open wins. The driver is returned, not stored, so a direct caller gets one
// without channels and without the beep test of openDevice. Null means failure, with the reason in
// m_error.
std::shared_ptr<Driver> Reader::makeDevice(const std::string& device, int baud)
{
    Log::print(Log::NFCReader, "Probing for NFC devices...");
    // A copy, so the probing runs without the factory lock and a registration made meanwhile does
    // not affect it.
    const DriverFactory factory = driverFactory();
    auto found = [](const std::shared_ptr<Driver>& driver) {
        const Driver::Info info = driver->info();
        Log::print(Log::NFCReader, "Found '%s' device : %s", info.manufacturer.c_str(), info.firmware.c_str());
        return driver;
    };

    // A cVend terminal over TCP: "host[:port]", the port read as far as its digits go.
    const size_t colon = device.find(':');
    // Without a colon, find gives npos and substr takes the whole string, so a serial path is
    // offered as a host name too, with the default port.
    const std::string host = device.substr(0, colon);
    uint16_t port = 1973;
    if (colon != std::string::npos && colon + 1 < device.size()) {
        unsigned long value = 0;
        // "term:2000x" gives 2000, "term:" keeps 1973 and "term:x" gives 0. The mask bounds the
        // running value on a long row of digits, and the cast below keeps its low 16 bits: 70000
        // becomes 4464.
        for (size_t i = colon + 1; i < device.size() && device[i] >= '0' && device[i] <= '9'; ++i)
            value = (value * 10 + static_cast<unsigned long>(device[i] - '0')) & 0xFFFFFFFFul;
        port = static_cast<uint16_t>(value);
    }
    // The port takes the place of the baud rate in this open call. The null pointer means that the
    // driver's own error text is not collected.
    if (auto cvend = factory.cVend(); cvend && cvend->open(host, port, nullptr))
        return found(cvend);

    // A trial open at a fixed rate: a string that names no usable serial port stops here with the
    // port's own error text, before the three drivers below try it.
    SerialPort serial;
    if (!serial.open(device, 9600, -1, 8, 1, 0)) {
        setError("makeDevice", -1, serial.errorStr());
        return nullptr;
    }
    // The drivers open the same device themselves, so the trial must let go of it first.
    serial.close();

    // A driver is made only when its turn comes, and one that fails to open is let go before the
    // next is made.
    for (const auto& make : {factory.elatec, factory.yarus, factory.monet}) {
        auto driver = make();
        if (driver && driver->open(device, baud, nullptr))
            return found(driver);
    }
    setError("makeDevice", -1, "NFC device not found");
    return nullptr;
}

// A driver that fails to close is kept, so the call can be repeated. Tags found earlier hold the
// contactless channel themselves and stay valid objects after the reset here.
bool Reader::close()
{
    if (!m_driver)
        return true;
    if (!m_driver->close())
        return false;
    m_iso14443.reset();
    m_driver.reset();
    return true;
}

bool Reader::closeDevice() { return close(); }

bool Reader::isOpen() const { return m_driver && m_driver->isOpen(); }

bool Reader::status() { return m_driver && m_driver->status(); }

// Each of these getters asks the driver for its whole Info and takes one field, so the value is
// what the driver reports at that moment.
std::string Reader::manufacturer() const { return m_driver ? m_driver->info().manufacturer : std::string(); }
std::string Reader::model() const { return m_driver ? m_driver->info().model : std::string(); }
std::string Reader::firmware() const { return m_driver ? m_driver->info().firmware : std::string(); }
std::string Reader::deviceUID() const { return m_driver ? m_driver->info().deviceUID : std::string(); }
std::string Reader::appUpdateResult() const { return m_driver ? m_driver->info().appUpdateResult : std::string(); }
std::string Reader::sysUpdateResult() const { return m_driver ? m_driver->info().sysUpdateResult : std::string(); }
int Reader::numberOfLEDs() const { return m_driver ? m_driver->info().numberOfLEDs : 0; }

std::string Reader::type() const
{
    // Without a driver there is no device to describe.
    if (!m_driver)
        return std::string();
    const auto& names = typeNames();
    const auto it = names.find(m_driver->info().type);
    // A type value outside the table gives the same empty text as a missing driver.
    return it == names.end() ? std::string() : it->second;
}

bool Reader::enableRF() { return m_driver && m_driver->enableRF(); }
bool Reader::disableRF() { return m_driver && m_driver->disableRF(); }

bool Reader::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    return m_driver && m_driver->beep(volume, frequency, onTime, offTime);
}

bool Reader::setLEDs(uint8_t mask) { return m_driver && m_driver->setLEDs(mask); }
bool Reader::setScreen(Driver::Screen screen) { return m_driver && m_driver->setScreen(screen); }
int Reader::numberOfSlots() { return m_driver ? m_driver->ISO7816_slots() : 0; }

bool Reader::updateFirmware(const std::string& path, bool& reboot, Driver::Progress progress)
{
    return m_driver && m_driver->updateFirmware(path, reboot, std::move(progress));
}

bool Reader::setTagTypes(uint32_t lfTypes, uint32_t hfTypes)
{
    if (!m_driver)
        return false;
    // Unlike beep or setLEDs, a refusal by the driver is recorded in m_error.
    if (!m_driver->setTagTypes(lfTypes, hfTypes)) {
        setError("setTagTypes", -1, "Failed to set allowed Tag types");
        return false;
    }
    return true;
}

// Null stands for a missing driver as well as for a search that found nothing or failed, and
// m_error is not set in either case.
std::shared_ptr<Tag> Reader::searchTag(int timeout)
{
    if (!m_driver)
        return nullptr;
    int type = 0;
    Bytes uid, ats;
    if (!m_driver->searchTag(type, uid, ats, timeout))
        return nullptr;
    return makeTag(type, uid, ats);
}

std::shared_ptr<Tag> Reader::makeTag(int type, const Bytes& uid, const Bytes& ats)
{
    // Compares the whole value, not single bits: 4 gives a Classic object, while 5 (ISO14443A and
    // MifareClassic1K together) would give a plain Tag that keeps 5 as its type.
    switch (type) {
    case Tag::MifareClassic1K:
    case Tag::MifareClassic4K: return Classic::make(m_iso14443, uid, ats);
    case Tag::Ultralight: return std::make_shared<Ultralight>(m_iso14443, uid, ats);
    case Tag::DESFire: return std::make_shared<DESFire>(m_iso14443, uid, ats);
    case Tag::EMV: return EMV::make(m_iso14443, uid, ats);
    default: return Tag::make(m_iso14443, type, uid, ats);
    }
}

std::shared_ptr<ISO7816> Reader::iso7816(int slot) const
{
    // find, unlike operator[], adds no empty entry for an unknown slot.
    const auto it = m_iso7816.find(slot);
    return it == m_iso7816.end() ? nullptr : it->second;
}

// A slot without a channel also gives false, so false alone does not prove that a card is present.
bool Reader::isSlotEmpty(int slot)
{
    const auto channel = iso7816(slot);
    return channel && channel->state() == 0;
}

// Each step needs the one before: power-on yields the ATR, the ATR selects the class, and the
// class brings its own setDefaultPPS. Null covers an unknown slot, a failed power-on and a failed
// negotiation; the log tells them apart only for the last two.
std::shared_ptr<SAM> Reader::turnOnSam(int slot)
{
    const auto channel = iso7816(slot);
    if (!channel)
        return nullptr;
    Log::print(Log::NFCReader, "[Slot#%d] Turning on SAM", slot);
    Bytes atr;
    if (!channel->powerOn(&atr)) {
        Log::print(Log::NFCReader, "[Slot#%d] Could not turn on SAM", slot);
        return nullptr;
    }
    Log::print(Log::NFCReader, "[Slot#%d] ATR : %s", slot, String::toHex(atr).c_str());
    Log::print(Log::NFCReader, "[Slot#%d] Setting PPS", slot);
    auto sam = makeSAM(channel, atr);
    // makeSAM gives an object on every path, so no null test is needed. A generic SAM passes this
    // step without an exchange, as the base setDefaultPPS just returns true.
    if (!sam->setDefaultPPS()) {
        Log::print(Log::NFCReader, "[Slot#%d] Failed to set PPS", slot);
        return nullptr;
    }
    Log::print(Log::NFCReader, "[Slot#%d] SAM turned on (type=%d)", slot, sam->type());
    return sam;
}

bool Reader::turnOffSam(int slot)
{
    const auto channel = iso7816(slot);
    if (!channel)
        return false;
    Log::print(Log::NFCReader, "[Slot#%d] Turning off SAM", slot);
    const bool ok = channel->powerOff();
    if (!ok)
        Log::print(Log::NFCReader, "[Slot#%d] Could not turn off SAM", slot);
    return ok;
}

// The ATR must equal a known one in length and in every byte; a single different byte gives a
// Generic SAM.
std::shared_ptr<SAM> Reader::makeSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr)
{
    if (atr == MifareSAM::ExpectedATR_AV2 || atr == MifareSAM::ExpectedATR_AV3)
        return std::make_shared<MifareSAM>(std::move(channel), atr);
    if (atr == ZQsam::ExpectedATR)
        return std::make_shared<ZQsam>(std::move(channel), atr);
    return SAM::make(std::move(channel), atr, SAM::Generic);
}

// A plain string literal picks this overload, so a percent sign in one is read as a conversion.
void Reader::setError(const std::string& operation, int code, const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The explicit std::string selects the other overload; passing the bare buffer would call this
    // function again without end.
    setError(operation, code, std::string(buffer));
}

// The stored error stays until the next setError; a later success does not clear it.
void Reader::setError(const std::string& operation, int code, const std::string& message)
{
    m_error = Error(operation, code, message.substr(0, 511));
    Log::print(Log::NFCReader, "ERROR: (%i) %s: %s", code, operation.c_str(), m_error.what().c_str());
}

} // namespace NFC
