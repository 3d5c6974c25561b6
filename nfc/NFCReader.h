#pragma once

#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/NFCError.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace NFC {

/// The one object through which the daemon reaches its reader: probes a device string against
/// the driver kinds, checks that the device answers, builds the contactless channel and one
/// channel per contact slot, turns found cards and powered SAMs into typed objects, and keeps
/// the last error. Not for concurrent use.
class Reader {
public:
    /// Makers of the drivers that the probing tries. The payment-terminal drivers live in a
    /// layer above this one and register themselves at start-up; until then their makers give
    /// drivers that refuse every device at once.
    struct DriverFactory
    {
        std::function<std::shared_ptr<Driver>()> cVend;
        std::function<std::shared_ptr<Driver>()> elatec;
        std::function<std::shared_ptr<Driver>()> yarus;
        std::function<std::shared_ptr<Driver>()> monet;
    };
    static DriverFactory defaultDriverFactory();
    /// Process-wide; a maker left empty keeps its default.
    static void setDriverFactory(const DriverFactory& factory);
    static DriverFactory driverFactory();

    Reader();
    Reader(const std::string& device, int baud);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open(const std::string& device, int baud);
    bool openDevice(const std::string& device, int baud);
    std::shared_ptr<Driver> makeDevice(const std::string& device, int baud);
    bool close();
    bool closeDevice();

    /// A driver is held and reports itself open; says nothing of whether the device answers.
    bool isOpen() const;
    /// The device still answers (the driver asks it; the TWN4 driver up to three times).
    /// False without a driver.
    bool status();
    std::string manufacturer() const;
    std::string model() const;
    std::string firmware() const;
    std::string deviceUID() const;
    std::string appUpdateResult() const;
    std::string sysUpdateResult() const;
    int numberOfLEDs() const;
    std::string type() const;

    bool enableRF();
    bool disableRF();
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime);
    bool setLEDs(uint8_t mask);
    bool setScreen(Driver::Screen screen);
    int numberOfSlots();
    bool updateFirmware(const std::string& path, bool& reboot, Driver::Progress progress);
    bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes);

    std::shared_ptr<Tag> searchTag(int timeout);
    std::shared_ptr<Tag> makeTag(int type, const Bytes& uid, const Bytes& ats);
    std::shared_ptr<ISO14443> iso14443() const { return m_iso14443; }

    std::shared_ptr<ISO7816> iso7816(int slot) const;
    /// With the TWN4 driver the question itself powers a SAM on when its slot was unknown.
    bool isSlotEmpty(int slot);
    std::shared_ptr<SAM> turnOnSam(int slot);
    bool turnOffSam(int slot);
    std::shared_ptr<SAM> makeSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr);

    const Error& error() const { return m_error; }
    /// Message cut to 511 characters. Outside text goes in as an argument, never as the format.
    void setError(const std::string& operation, int code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void setError(const std::string& operation, int code, const std::string& message);

private:
    std::shared_ptr<Driver> m_driver;
    std::shared_ptr<ISO14443> m_iso14443;
    std::map<int, std::shared_ptr<ISO7816>> m_iso7816;
    Error m_error;
};

} // namespace NFC
