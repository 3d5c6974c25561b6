#pragma once
// The command layer of the cVend terminal: the T2151 commands over TCP. Every operation
// returns an int: 0 success, a non-zero result the terminal sent (unchanged), or one of the
// layer's own codes. A reply without its result tag throws std::runtime_error ("missing
// tag type: int") out of the operation; a data tag missing from a successful reply gives 2,
// the outputs read before it keep their new values. A reply that names another command in
// tag 1 than the one sent (a late answer to an earlier request) is dropped, logged at debug
// level, and the wait goes on for the right one. Otherwise nothing is logged here: the
// transport traces every frame.

#include "nfc/NFCDriver.h"
#include "terminals/cvend/Message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cvend {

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
    BrokenReply = 2,     // the reply's payload did not parse completely, or a data tag is missing
    NotSupported = 3,
    NoReply = 5,         // send failure, time-out, CRC error or broken frame
    TransferFailed = 6,  // the update command or the firmware file did not get across
};

enum class HardwareStatus : int { Ok = 0, Fault = 1, ChipNotFound = 2, Busy = 3, ConfigError = 4 };

struct Info
{
    int count = 0;
    int ledCount = 0;
    std::string firmware;
    std::string manufacturer;
    std::string model;
    std::string appUpdateResult;
    std::string sysUpdateResult;
};

struct Status
{
    HardwareStatus hardwareStatus = HardwareStatus::Ok;
    bool statusFlag = false;
    uint8_t statusByte = 0;
};

struct Config
{
    std::string configText;
    uint16_t configNumber = 0;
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
    // Sends the update command, the file by ZMODEM on the same connection, then waits
    // resultWait seconds for the terminal's result. A result without tag 17 leaves reboot
    // as it was. Nothing else may use the connection meanwhile.
    int updateFirmware(const std::string& file, int resultWait, bool& reboot, const Progress& progress);
    // The terminal has no tag-type filter.
    int setTagTypes(uint32_t mask);

    // One file by ZMODEM over the connection; progress gets (percent, minutes, seconds)
    // from the transfer's reports and (100, 0, 0) at its end.
    bool tranferFile(const std::string& file, int timeout, const Progress& progress);

    static MessagePtr makeCommand(Command command);
    // Tag 2; throws when the reply has none.
    static int getResult(const MessagePtr& reply);

    // The wait for every reply with a fixed time-out (ms).
    static constexpr int ReplyTimeout = 2000;
    // The ZMODEM time-out of a firmware transfer (s).
    static constexpr int TransferTimeout = 10000;

    // Shortens the result wait of updateFirmware (ms); 0 keeps resultWait × 1000.
    void setFirmwareResultTimeout(int ms) { m_firmwareResultTimeout = ms; }

private:
    // nullptr when no reply came or its result is not 0; result set to the reply's result,
    // 5 without a reply, 2 when a reply is rejected as broken.
    MessagePtr exchange(const MessagePtr& request, int timeout, bool rejectBroken, int& result);
    int command(const MessagePtr& request, int timeout, bool rejectBroken);

    Transport& m_transport;
    int m_firmwareResultTimeout = 0;
};

}  // namespace cvend
