#pragma once
// The Monet terminal's side-channel commands and tap notifications as operations with result
// codes (MonetReader::Result). Every operation blocks on the caller's thread until its answer
// or its time-out; no two operations may run at once on one reader, since they share the
// transport. The driver passes terminal slot numbers (its own slot index plus one).

#include "terminals/Monet/Result.h"
#include "terminals/Monet/SideChannelTransport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace MonetReader {

/// Request codes of the daemon.
enum SideChannelCommands : uint8_t {
    Echo = 0x00,
    SetHardwareUIconfig = 0x08,
    SetLEDs = 0x0C,
    InitAIDlist = 0x30,
    AddAID = 0x31,
    NonEMVcardOver = 0x39,
    PassThroughEnable = 0x40,
    PassThroughAPDU = 0x41,
    ISO14443_3 = 0x4F,
    SetPassBackTimeout = 0x55,
    SAMPowerOn = 0x60,
    SAMPowerOff = 0x61,
    SAMAPDU = 0x62,
    SAMclockConfig = 0x63,
};

/// Codes of the frames the terminal sends unasked.
enum SideChannelNotifications : uint8_t {
    StateNotification = 0x01,
    DisplayState = 0x03,
    NonEMVcardPresent = 0x38,
    EMVcardDetected = 0x50,
    ErrorNotification = 0x51,
    ErrorNotificationAlt = 0x52,
    TapResult = 0x53,
};

class SideChannelReader {
public:
    using Bytes = std::vector<uint8_t>;

    /// The waits, with the terminal's real values. Tests shorten them; secondMs is the length
    /// of the "second" in which echo and searchTag count their fail-safe limits.
    struct Timing
    {
        int replyMs = 3000;
        int echoReadMs = 1000;
        int presenceMs = 1000;
        int echoLimitS = 10;
        int searchLimitS = 10;
        int secondMs = 1000;
    };

    explicit SideChannelReader(SideChannelTransport& transport);

    static SideChannelMsgPtr makeCommand(SideChannelCommands code);
    static int checkMsgResponse(const SideChannelMsgPtr& response);
    static int getResult(const SideChannelMsg& response);
    /// CRC_A of ISO/IEC 14443-3 type A; it goes on the wire low byte first.
    static uint16_t CRC(const Bytes& data);
    /// Whether a frame with this command code is one the terminal sends unasked.
    static bool isNotification(uint8_t code);

    int echo();
    int configAIDs();
    int setHardwareUIconfig(uint8_t config);
    int setLEDs(uint8_t mask);
    int passThroughEnable(uint8_t enable);
    int nonEMVcardOver(uint8_t value);
    int setPassBackTimeout(const Bytes& value);
    /// command: a DESFire native frame (command byte, then data); response: the card's status
    /// byte followed by its data.
    int passThroughAPDU(const Bytes& command, Bytes& response, int timeoutMs);
    bool checkDESFirePresence();
    /// frame: with its two CRC_A bytes at the end (not sent); response: with CRC_A appended.
    int sendCmdISO14443_3(const Bytes& frame, Bytes& response, int timeField);
    bool isLUCcardPresent(int unused);
    int powerOnSAM(int slot, Bytes& atr);
    int powerOffSAM(int slot);
    int setSAMclock(int slot);
    int SAMpassThroughAPDU(int slot, const Bytes& apdu, Bytes& response, int& statusWord);

    /// Waits for a tap: 900 with the card's type and UID (and ATS for DESFire), 901 with an
    /// EMV outcome in result, or an error code.
    int searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs, Result& result, std::string& token,
                  bool suppressAttachError);
    /// Reads what arrived while the reader was off; true when a card was presented meanwhile.
    bool getIdleMessages(int timeoutMs);

    bool samCmdTimeout() const { return m_SAMcmdTimeout; }

    /// The daemon's configuration file, read for the AIDs under "rfid"/"cardTypes"/"desfire".
    void setConfigPath(const std::string& path) { m_configPath = path; }
    const std::string& configPath() const { return m_configPath; }

    Timing& timing() { return m_timing; }

private:
    /// Sends the request and waits for its answer, skipping notifications on the way.
    SideChannelMsgPtr exchange(const SideChannelMsgPtr& request, int timeoutMs);
    int simpleCommand(SideChannelCommands code, const Bytes& data, const char* errorFormat);
    int displayOutcome(int state, int& type, Result& result, bool suppressAttachError);
    int nonEMVcard(const Bytes& data, int& type, Bytes& uid, Bytes& ats);
    int emvCard(int& type, int timeoutMs, Result& result, std::string& token);
    int64_t elapsedSeconds(int64_t startMs) const;
    /// Starts "systemctl restart tagsrvd" without a shell and reaps it when it ends.
    static void restartDaemon();

    SideChannelTransport& transport;
    bool m_SAMcmdTimeout = false;
    std::string m_configPath = "tagsrvd.conf";
    Timing m_timing;

    /// The first part of a long record write, kept until the next pass-through call. One for
    /// the whole process.
    static Bytes recordData;
};

} // namespace MonetReader
