#pragma once
// The Monet terminal's B- and N-protocol commands as operations with integer results (0 is
// success). Every operation blocks on the caller's thread until its reply, a time-out or a
// failed send; one reader must not run two operations at once.

#include "terminals/Monet/BprotocolTransport.h"
#include "terminals/Monet/Result.h"

#include <functional>
#include <string>
#include <vector>

namespace MonetReader {

/// Terminal errors with a meaning of their own.
enum TerminalError : int {
    AlreadyInState = 22,        ///< TapModeStart: in tap mode already; TapModeStop: not in it
    InTapMode = 30,             ///< TermCless: in tap mode already; handshake: normal in tap mode
    Notice = 99,                ///< CallParams: a notice text in field 'g'
};

enum Command : int {
    GetAppInfo = 0x80,
    SyncTime = 0x91,
    TermCless = 0x45,
    TapModeStart = 0x85,
    TapModeStop = 0x86,
    Handshake = 0x95,
    TapModePoll = 0x87,
    TapModePeek = 0x88,
    CallParams = 0x90,
};

struct Info
{
    int firstCount = 0;
    int secondCount = 0;
    std::string version;
    std::string model;
    std::string manufacturer;
    std::string terminalId;
};

class BprotocolReader {
public:
    /// The waits, with the terminal's real values. Tests shorten them; secondMs is the length
    /// of the "second" in which TermCless and CallParams count their elapsed time and limits.
    struct Timing
    {
        int replyMs = 3000;
        int handshakeMs = 1000;
        int messageMs = 5000;        ///< per TermCless or CallParams message
        int termClessLimitS = 15;
        int secondMs = 1000;
        int rebootStepMs = 10000;    ///< one of the six steps of the "Will reboot" wait
    };

    using Progress = std::function<void(int percent, int etaMinutes, int etaSeconds)>;
    static constexpr size_t MaxTripDataBase64 = 256;
    static constexpr const char* FirmwareFileName = "MonetFW.mfh";

    explicit BprotocolReader(BprotocolTransport& transport);

    static BprotocolMsgPtr makeCommand(int command, int messageType, bool nProtocol);
    static int getResult(const BprotocolMsg& reply);
    static int checkMsgResponse(const BprotocolMsgPtr& reply);

    int getInfo(Info& info);
    int setTerminalDateTime();
    int getMaintenanceAppVersion(std::string& version);
    int switchAntenna();
    int enableRF();
    int disableRF();
    int handshake();
    int completeEMVtransaction(const std::string& tripData, std::vector<std::string>& cardData);
    int getEMVcardToken(std::vector<std::string>& cardData);
    bool createFirmwareFile();
    int updateParamsFirmware(bool& willReboot, int timeLimitS, const Progress& progress, bool& mightReboot);

    bool tapMode() const { return m_tapMode; }

    /// The daemon's configuration file, read for "rfid"/"firmwarePath" (default
    /// "tagsrvd.conf" in the working directory). A daemon started with another file hands
    /// it here, so the firmware marker lands in the directory that daemon watches.
    void setConfigPath(const std::string& path) { m_configPath = path; }
    const std::string& configPath() const { return m_configPath; }

    Timing& timing() { return m_timing; }
    /// Sleep seam for the "Will reboot" wait.
    void setSleep(std::function<void(int ms)> sleep) { m_sleep = std::move(sleep); }

    /// gzip (deflate, window 15 with the gzip wrapper, memory level 8, default level and
    /// strategy). Throws std::runtime_error when the input is too large or the compressor
    /// cannot start.
    static std::string gzip(const std::string& data);

private:
    /// Sends the command, once more when the reply does not succeed with the command's echo;
    /// the second reply is taken as it is.
    int sendEchoed(const BprotocolMsg& request, const char* resendText, BprotocolMsgPtr& reply);
    int64_t elapsedSeconds(int64_t startMs) const;

    BprotocolTransport& m_transport;
    bool m_tapMode = false;
    std::string m_configPath = "tagsrvd.conf";
    Timing m_timing;
    std::function<void(int)> m_sleep;
};

} // namespace MonetReader
