#pragma once

#include "nfc/NFCDriver.h"

#include <memory>

namespace NFC {

/// One contact (SAM) slot of a driver. T=0 and APDU exchanges through it are traced.
class ISO7816 {
public:
    ISO7816(std::shared_ptr<Driver> driver, int slot);

    int slot() const { return m_slot; }
    /// 0 nothing found, 1 present and unpowered, 2 powered.
    int state();
    bool powerOn(Bytes* atr);
    bool powerOff();
    bool setCommSettings(const Driver::CommSettings& settings);
    bool transceive(const Bytes& request, Bytes& response);
    bool exchangeTPDU(const Driver::TPDUHeader& header, const Bytes* data, Bytes* response, int& sw);
    bool exchangeAPDU(const Driver::APDUHeader& header, const Bytes* data, Bytes* response, int& sw);

    std::shared_ptr<Driver> driver() const { return m_driver; }

private:
    std::shared_ptr<Driver> m_driver;
    int m_slot;
};

} // namespace NFC
