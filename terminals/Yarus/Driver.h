#pragma once
// The Yarus payment terminal as the daemon's contactless reader and SAM holder: a serial line
// speaking the T2151 protocol. Each reader operation is one command of the T2151 layer; the
// driver's own work is opening: find the terminal's line speed when it does not answer at
// the one asked for, move it there and read its description. No lock: one thread at a time.

#include "SerialPort.h"
#include "nfc/NFCDriver.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"

#include <string>
#include <vector>

namespace YarusRemote {

class Driver : public NFC::Driver {
public:
    /// Closed; nothing touches a device until open.
    Driver();
    /// Opens as open does, reporting nothing.
    Driver(const std::string& device, int baud);
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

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

    /// The terminal answers a ping (DE AD BE EF) within the probe time; a terminal that
    /// refuses the command (result 3) answers too.
    bool ping();
    /// Tries the line speeds in order and stays at the first one the terminal answers at.
    bool autobaud();
    /// Moves the terminal, then the line, to baud.
    bool setBaud(int baud);
    /// Opens the line and finds the terminal on it, at baud when it can be moved there;
    /// does not read the terminal's description.
    bool initSerial(const std::string& device, int baud, std::string* error);

    static std::string hardwareStatusStr(int status);
    /// The speeds the search tries, in order.
    static const std::vector<int>& baudRates();

    static constexpr int ProbeTimeout = 50;    // ms
    static constexpr int BaudChangePause = 500; // ms
    static constexpr int RebootTime = 1000;     // ms
    static constexpr int FirmwareTimeout = 30;  // s
    static constexpr int Slots = 4;

private:
    SerialPort m_serial;
    T2151::Transport m_transport{m_serial};
    T2151::Reader m_reader{m_transport};
    T2151::Info m_info;
    bool m_open = false;
};

} // namespace YarusRemote
