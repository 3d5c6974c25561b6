#pragma once

#include "nfc/NFCDriver.h"

#include <memory>
#include <string>

class Elatec;

namespace ElatecTWN {

/// NFC::Driver for a local TWN4 reader on a serial or USB-serial line. Keeps between calls
/// what the interface needs: the device description, the LED mask shown and the state of the
/// two contact slots. Every device operation fails at once while the driver is closed.
class Driver : public NFC::Driver {
public:
    Driver();
    /// Probes and initialises the reader as open does, silently.
    Driver(const std::string& device, int speed);

    bool open(const std::string& device, int baudOrPort, std::string* error) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool setScreen(Screen screen) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
    bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) override;
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response) override;
    bool ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response) override;
    bool ISO14443_getATS(NFC::Bytes& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(NFC::Bytes& atqb) override;
    int ISO7816_slots() const override;
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, NFC::Bytes* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                              int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                              int& sw) override;
    bool updateFirmware(const std::string& path, bool& reboot, Progress progress) override;
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& tokens, int& result) override;
    bool EMV_checkPresence() override;

    bool initDevice(const std::string& device);
    /// The reader's tag-type byte (0x80 ISO 14443 A, 0x81 B) with ATS, SAK and ATQA (first
    /// received byte low) to an NFC::Tag::Type value.
    static int mapTagType(uint32_t twn4Type, const NFC::Bytes& ats, uint8_t sak, uint16_t atqa);
    static int mapMifareType(const NFC::Bytes& ats, uint8_t sak, uint16_t atqa);
    /// Interface LED mask (bits 0x01/0x02 green, 0x04, 0x08) to the reader's LED bits.
    static uint8_t mapLEDmask(uint8_t mask);
    Type getDevType();
    /// Firmware SDK number from the version text: the digits of its third '/' piece.
    int getSdkVersionInt() const;

private:
    bool probeAndInit(const std::string& device, std::string* error);

    std::shared_ptr<Elatec> m_elatec;
    std::string m_firmware;
    std::string m_manufacturer;
    Type m_type = Unknown;
    int32_t m_slotState[2] = {0, 0};
    uint8_t m_leds = 0;
    std::string m_deviceUID;
};

} // namespace ElatecTWN
