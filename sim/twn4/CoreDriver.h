#pragma once

#include "nfc/NFCDriver.h"
#include "sim/twn4/ReaderCore.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Sim {

/// An in-process NFC::Driver over a simulated reader core: no serial line, no framing, so
/// component tests of tags, SAMs and the card manager run fast. It behaves as the TWN4
/// driver does toward its callers: the same tag typing, slot states remembered per slot (a
/// state question on slot state 0 powers the SAM on), LED mask mapping, model "Elatec".
/// A silent or unplugged core makes every device operation fail.
class CoreDriver : public NFC::Driver {
public:
    explicit CoreDriver(std::shared_ptr<ReaderCore> core);

    std::shared_ptr<ReaderCore> core() const { return m_core; }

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

private:
    bool alive() const;

    std::shared_ptr<ReaderCore> m_core;
    mutable std::mutex m_mutex;
    bool m_open = false;
    Info m_info;
    std::vector<int> m_slotState;
    uint8_t m_leds = 0;
};

} // namespace Sim
