#pragma once
// The commands of the T2151 family of terminals, one request/reply exchange each, over
// either link: the serial line (T2151) or TCP (cvend). What the links share lives here; each
// reader adds what its terminal does differently (identity, configuration record, firmware
// update). Link supplies:
//   Transport, Message (with Message::Ptr)
//   ReplyTimeout                       the wait for every reply with a fixed time-out (ms)
//   transceive(transport, request, ms) the reply to a request, or null
//   line(transport)                    what a ZMODEM transfer runs over
// A pop of an absent tag gives 0 or empty on one link and throws on the other (Message
// decides); the reading of the data tags below is written for both.

#include "nfc/NFCDriver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace TLV {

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

// Codes of the command layer itself.
enum Result : int {
    Ok = 0,
    BrokenReply = 2,     // the reply's payload did not parse completely (or, where pops throw, a data tag is missing)
    NotSupported = 3,
    NoReply = 5,         // send failure, time-out, CRC error or broken frame
    TransferFailed = 6,  // the firmware (or the update command before it) did not get across
};

enum class HardwareStatus : int { Ok = 0, Fault = 1, ChipNotFound = 2, Busy = 3, ConfigError = 4 };

struct Status
{
    HardwareStatus hardwareStatus = HardwareStatus::Ok;
    bool statusFlag = false;
    uint8_t statusByte = 0;
};

struct CommSettings
{
    int setting = 0;
};

using TPDUHeader = NFC::Driver::TPDUHeader;
using APDUHeader = NFC::Driver::APDUHeader;
using Progress = NFC::Driver::Progress;

template <typename Link>
class Commands {
public:
    using Bytes = std::vector<uint8_t>;
    using Transport = typename Link::Transport;
    using Message = typename Link::Message;
    using MessagePtr = typename Message::Ptr;

    explicit Commands(Transport& transport) : m_transport(transport) {}

    int getStatus(Status& status);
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
    // The terminal has no tag-type filter.
    int setTagTypes(uint32_t mask);

    // One file by ZMODEM over the link; progress gets (percent, minutes, seconds) from the
    // transfer's reports and (100, 0, 0) at its end.
    bool tranferFile(const std::string& file, int timeout, const Progress& progress);

    static MessagePtr makeCommand(Command command);
    // Tag 2 (what a reply without one gives is Message's).
    static int getResult(const MessagePtr& reply);

    // The wait for every reply with a fixed time-out (ms).
    static constexpr int ReplyTimeout = Link::ReplyTimeout;

protected:
    enum Tag : int {
        TagCommand = 1,
        TagResult = 2,
        TagCount = 3,
        TagLedCount = 4,
        TagFirmware = 5,
        TagManufacturer = 6,
        TagModel = 7,
        TagHardwareStatus = 8,
        TagStatusFlag = 9,
        TagLeds = 10,  // also the status byte of getStatus
        TagFrequency = 14,  // also the slot's communication setting
        TagDuration = 15,
        TagTime = 16,
        TagReboot = 17,
        TagType = 18,
        TagUid = 19,
        TagAts = 20,
        TagData = 21,
        TagAtr = 22,
        TagSlot = 23,
        TagSw = 24,
        TagCla = 25,
        TagIns = 26,
        TagP1 = 27,
        TagP2 = 28,
        TagP3 = 29,
        TagLc = 30,
        TagLe = 31,
        TagPresent = 32,
    };

    // nullptr when no reply came or its result is not 0; result set to the reply's result,
    // 5 without a reply, 2 when a reply is rejected as broken. The result tag is read
    // without a guard.
    MessagePtr exchange(const MessagePtr& request, int timeout, bool rejectBroken, int& result);
    // The exchange of an operation that reads nothing from the reply.
    int command(const MessagePtr& request, int timeout, bool rejectBroken);
    // Reads the data tags of a successful reply: where a pop of a missing tag throws, the
    // first missing one ends the reading and makes the result 2; what was read before it
    // stays.
    template <typename Read>
    static void readTags(int& result, Read&& read);

    Transport& m_transport;
};

}  // namespace TLV
