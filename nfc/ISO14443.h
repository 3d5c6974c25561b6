#pragma once

#include "nfc/NFCDriver.h"

#include <memory>

namespace NFC {

/// The contactless field of a driver: the card found by the last `searchTag`. Every frame
/// exchanged through it is traced.
class ISO14443 {
public:
    explicit ISO14443(std::shared_ptr<Driver> driver);

    bool checkPresence();
    /// Raw ISO 14443-3 frame; the caller appends the CRC_A.
    bool TDX3(const Bytes& request, Bytes& response);
    /// ISO 14443-4 information field; the device does the block framing.
    bool TDX4(const Bytes& request, Bytes& response);
    bool getATS(Bytes& ats);
    bool getATQA(uint16_t& atqa);
    bool getSAK(uint8_t& sak);
    bool getATQB(Bytes& atqb);

    std::shared_ptr<Driver> driver() const { return m_driver; }

private:
    std::shared_ptr<Driver> m_driver;
};

} // namespace NFC
