#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace NFC {

/// Every frame, key, UID, ATS, ATR and cryptogram of the library travels as one of these.
using Bytes = std::vector<uint8_t>;

/// The reader device: one open contactless reader with its contact (SAM) slots.
///
/// The order of the virtual operations is a source-level contract with the payment-terminal
/// drivers and the remote-SAM adapters: new operations go after the last one, never between.
class Driver {
public:
    /// Connection kind reported in `Info`.
    enum Type : int { Unknown = 0, Local = 1, Serial = 2, Usb = 3 };

    /// Screen number for devices with a display (the card manager passes 0 to 4).
    enum Screen : int {};

    struct Info
    {
        Type type = Unknown;
        std::string model;
        std::string manufacturer;
        std::string firmware;
        int numberOfLEDs = 0;
        int numberOfSlots = 0;
        std::string deviceUID;
        std::string appUpdateResult;
        std::string sysUpdateResult;
    };

    /// ISO 7816-3 T=0 command header, in wire order.
    struct TPDUHeader
    {
        uint8_t cla = 0;
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint8_t p3 = 0;
    };

    /// ISO 7816-4 command APDU header.
    struct APDUHeader
    {
        uint8_t cla = 0;
        uint8_t ins = 0;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint16_t lc = 0;
        uint16_t le = 0;
        bool lePresent = false;
        bool secondFlag = false;
    };

    /// Communication parameters of one contact slot. `protocolData` follows the CCID
    /// SetParameters layout: T=0 uses the first five bytes, T=1 all seven.
    struct CommSettings
    {
        int protocol = 0;
        int commCode = 0;
        uint16_t param1 = 0;
        uint16_t param2 = 0;
        uint8_t protocolData[7] = {};
    };

    /// (percent, ETA minutes, ETA seconds)
    using Progress = std::function<void(int, int, int)>;

    // Slots 0 to 31, in this order.
    virtual bool open(const std::string& device, int baudOrPort, std::string* error) = 0;
    virtual bool close() = 0;
    virtual bool isOpen() const = 0;
    virtual Info info() const = 0;
    virtual bool status() = 0;
    virtual bool reset() = 0;
    virtual bool setLEDs(uint8_t mask) = 0;
    virtual bool setScreen(Screen screen) = 0;
    virtual bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) = 0;
    virtual bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) = 0;
    virtual bool enableRF() = 0;
    virtual bool disableRF() = 0;
    virtual bool searchTag(int& type, Bytes& uid, Bytes& ats, int timeout) = 0;
    virtual bool ISO14443_checkPresence() = 0;
    virtual bool ISO14443_TDX3(const Bytes& request, Bytes& response) = 0;
    virtual bool ISO14443_TDX4(const Bytes& request, Bytes& response) = 0;
    virtual bool ISO14443_getATS(Bytes& ats) = 0;
    virtual bool ISO14443_getATQA(uint16_t& atqa) = 0;
    virtual bool ISO14443_getSAK(uint8_t& sak) = 0;
    virtual bool ISO14443_getATQB(Bytes& atqb) = 0;
    virtual int ISO7816_slots() const = 0;
    virtual int ISO7816_slotState(int slot) = 0;
    virtual bool ISO7816_powerOn(int slot, Bytes* atr) = 0;
    virtual bool ISO7816_powerOff(int slot) = 0;
    virtual bool ISO7816_setCommSettings(int slot, const CommSettings& settings) = 0;
    virtual bool ISO7816_transceive(int slot, const Bytes& request, Bytes& response) = 0;
    virtual bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* data, Bytes* response,
                                      int& sw) = 0;
    virtual bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* data, Bytes* response,
                                      int& sw) = 0;
    virtual bool updateFirmware(const std::string& path, bool& reboot, Progress progress) = 0;
    virtual bool EMV_getToken(std::vector<std::string>& tokens, int& result) = 0;
    virtual bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& tokens, int& result) = 0;
    virtual bool EMV_checkPresence() = 0;

    // Declared after the 32 operations so that it does not shift their slots.
    virtual ~Driver() = default;
};

} // namespace NFC
