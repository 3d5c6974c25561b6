#pragma once
// The cVend payment terminal as the daemon's contactless reader and SAM holder: a TCP
// connection speaking the T2151 commands. Each reader operation is one command of the cvend
// layer. An exception out of that layer (a reply without its result) never leaves the
// driver: the operation logs "[cvend] ERROR: ..." and fails. No lock of its own: the
// transport serialises each request with its reply.

#include "TCPClient.h"
#include "nfc/NFCDriver.h"
#include "terminals/cvend/Reader.h"
#include "terminals/cvend/Transport.h"

#include <string>
#include <vector>

namespace CVendRemote {

class Driver : public NFC::Driver {
public:
    /// Closed; nothing is connected until open.
    Driver();
    /// Opens as open does, reporting nothing.
    Driver(const std::string& address, int port);
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    /// address must be a numeric IPv4 address ("localhost" stands for 127.0.0.1); anything
    /// else fails at once without an error text and without traffic.
    bool open(const std::string& address, int port, std::string* error) override;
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
    /// Connects to address (taken as it is) and probes the terminal; closes again when it
    /// does not answer. Does not read the terminal's description.
    bool initClient(const std::string& address, int port, std::string* error);

    static std::string hardwareStatusStr(int status);

    /// The command layer, for its test seams.
    cvend::Reader& reader() { return m_reader; }

    static constexpr int ProbeTimeout = 200;     // ms
    static constexpr int ConnectTimeout = 3000;  // ms
    static constexpr int RebootTime = 1000;      // ms
    static constexpr int FirmwareTimeout = 90;   // s
    static constexpr int Slots = 4;

private:
    TCPClient m_client;
    cvend::Transport m_transport{m_client};
    cvend::Reader m_reader{m_transport};
    cvend::Info m_info;
    bool m_open = false;
};

} // namespace CVendRemote
