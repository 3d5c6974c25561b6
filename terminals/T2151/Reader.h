#pragma once
// The command layer of the T2151 protocol: one request/reply exchange per terminal
// function. Every operation returns an int: 0 success, a non-zero result the terminal
// sent (unchanged), or one of the layer's own codes below. Outputs are written only on
// success; a reply tag that is missing then gives 0, false or empty. Nothing is logged
// here: the transport traces every frame.

#include "nfc/NFCDriver.h"
#include "terminals/T2151/Message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace T2151 {

class Transport;

enum class Command : uint8_t {
    GetInfo = 1,
    GetStatus = 2,
    GetConfig = 3,
    SetConfig = 4,
    Beep = 5,
    SetLEDs = 6,
    UpdateFirmware = 7,
    Reboot = 8,
    Ping = 9,
    EnableRF = 17,
    DisableRF = 18,
    SearchTag = 19,
    RemoveTag = 20,
    CheckPresence = 32,
    TDX3 = 33,
    TDX4 = 34,
    GetSlotStatus = 48,
    PowerOn = 49,
    PowerOff = 50,
    SetCommSettings = 51,
    Transceive = 52,
    ExchangeTPDU = 53,
    ExchangeAPDU = 54,
};

// Codes of the layer itself.
enum Result : int {
    Ok = 0,
    BrokenReply = 2,     // the reply's payload did not parse completely
    NotSupported = 3,
    NoReply = 5,         // send failure, time-out, CRC error or broken frame
    TransferFailed = 6,  // the firmware file did not get across
};

enum class HardwareStatus : int { Ok = 0, Fault = 1, ChipNotFound = 2, Busy = 3, ConfigError = 4 };

struct Info
{
    int count = 0;
    int ledCount = 0;
    std::string firmware;
    std::string manufacturer;
    std::string model;
};

struct Status
{
    HardwareStatus hardwareStatus = HardwareStatus::Ok;
    bool statusFlag = false;
    uint8_t statusByte = 0;
};

struct Config
{
    int baudrate = 0;
    int option = 0;
};

struct CommSettings
{
    int setting = 0;
};

using TPDUHeader = NFC::Driver::TPDUHeader;
using APDUHeader = NFC::Driver::APDUHeader;
using Progress = NFC::Driver::Progress;

class Reader {
public:
    using Bytes = std::vector<uint8_t>;

    explicit Reader(Transport& transport);

    int getInfo(Info& info);
    int getStatus(Status& status);
    int getConfig(Config& config);
    int setConfig(const Config& config);
    int beep(int frequency, int duration);
    int setLEDs(uint8_t mask);
    int reboot(int time);
    int ping(const Bytes& payload, int timeout);
    int enableRF();
    int disableRF();
    // The terminal searches up to timeout ms; the reply is awaited twice as long.
    int searchTag(int timeout, int& type, Bytes& uid, Bytes& ats);
    int removeTag(int time);
    int checkPresence();
    int TDX3(const Bytes& data, Bytes& response);
    int TDX4(const Bytes& data, Bytes& response);
    int getSlotStatus(int slot, bool& present);
    int powerOn(int slot, Bytes& atr);
    int powerOff(int slot);
    int setCommSettings(int slot, const CommSettings& settings);
    int transceive(int slot, const Bytes& data, Bytes& response);
    int exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& data, int& sw, Bytes& response);
    int exchangeAPDU(int slot, const APDUHeader& header, const Bytes& data, int& sw, Bytes& response);
    // Sends the file by ZMODEM (no command frame before it: the terminal takes the
    // sender's own "rz" as the request), then waits for the terminal's result.
    int updateFirmware(const std::string& file, int timeout, bool& reboot, const Progress& progress);
    // The terminal has no tag-type filter.
    int setTagTypes(uint32_t mask);

    // One file by ZMODEM over the transport's line; progress gets (percent, minutes,
    // seconds) from the transfer's reports and (100, 0, 0) at its end.
    bool tranferFile(const std::string& file, int timeout, const Progress& progress);

    static MessagePtr makeCommand(Command command);
    static int getResult(const MessagePtr& reply);

    // How long updateFirmware waits for the result after the transfer (ms).
    void setFirmwareResultTimeout(int ms) { m_firmwareResultTimeout = ms; }

private:
    // The exchange: nullptr when no reply came; result set to the reply's result or to 2
    // when the reply is rejected as broken.
    MessagePtr exchange(const MessagePtr& request, int timeout, bool rejectBroken, int& result);
    // The exchange of an operation that reads nothing from the reply.
    int command(const MessagePtr& request, int timeout, bool rejectBroken);

    Transport& m_transport;
    int m_firmwareResultTimeout = 30000;
};

}  // namespace T2151
