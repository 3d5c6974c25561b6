#pragma once
// The Monet payment terminal as the daemon's contactless reader and SAM holder. The terminal
// is reached over a PPP link the driver raises on the serial line named as the reader device;
// it then speaks the B protocol (UDP), the N protocol (UDP) and the side channel (TCP) to the
// terminal's address (Monet::Settings).
//
// Locking: one mutex over every public operation and both timer callbacks. A callback checks
// under the mutex that its timer's run is still armed and due (every start and stop changes
// the run), so a callback that was already waiting when its timer was stopped or restarted
// does nothing. The destructor stops and joins the timers without holding the mutex.

#include "nfc/NFCDriver.h"
#include "terminals/Monet/BprotocolReader.h"
#include "terminals/Monet/BprotocolTransport.h"
#include "terminals/Monet/Result.h"
#include "terminals/Monet/Settings.h"
#include "terminals/Monet/SideChannelReader.h"
#include "terminals/Monet/SideChannelTransport.h"

#include "TCPClient.h"
#include "Timer.h"
#include "UDPClient.h"
#include "UDPServer.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Monet {

class Driver : public NFC::Driver {
public:
    /// Closed, timers idle; nothing touches the line or the network until open.
    explicit Driver(Settings settings = Settings());
    /// Opens as open does, reporting nothing.
    Driver(const std::string& device, int speed, Settings settings = Settings());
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

    /// Whether the link's interface is up: its flags file read as a hexadecimal number with
    /// the up bit set.
    bool isPPPup() const;
    bool autobaud();
    bool setBaud(int baud);
    bool ping();
    static std::string hardwareStatusStr();

    const Settings& settings() const { return m_settings; }
    bool firmwareDownload() const;

    /// Whether a CallParams exchange succeeded in this process: later opens skip the
    /// N-protocol start-up. Tests reset it.
    static bool tmsUpdateSucceeded();
    static void resetTmsUpdate();

    /// Test seams: the command layers, to shorten their waits before open.
    MonetReader::BprotocolReader& bReader() { return m_bReader; }
    MonetReader::BprotocolReader& nReader() { return m_nReader; }
    MonetReader::SideChannelReader& sideReader() { return m_sideReader; }
    /// The attempts and the pause of the link wait, and the grace between SIGTERM and SIGKILL
    /// when a pppd that never raised the link is ended.
    struct LinkTiming
    {
        int attempts = 25;
        int pauseMs = 200;
        int killGraceMs = 1000;
    };
    LinkTiming& linkTiming() { return m_linkTiming; }
    /// The tap flow's delays: the first enabling of the field, the end of an EMV transaction
    /// without trip data, the wait for notices left from the last tap.
    struct TapTiming
    {
        int initialisationMs = 3000;
        int completionMs = 7000;
        int idleMessagesMs = 500;
    };
    TapTiming& tapTiming() { return m_tapTiming; }

private:
    bool openLocked(const std::string& device, int speed);
    void closeLocked();
    void closeConnections();
    bool initPPPd(const std::string& device, int speed);
    bool interfaceExists() const;
    bool connectBprotocol();
    bool connectSideChannel();
    bool connectNprotocol();
    bool connectListenUDP(UDPClient& client, UDPServer& server, uint16_t port);
    /// Ends the pppd this driver started and any pppd left running on this device.
    void endPppd(const std::string& device);
    bool enableRFLocked();
    bool disableRFLocked();
    bool powerOnLocked(int slot, NFC::Bytes* atr);

    // Timer callbacks and the tap flow's inner steps.
    void onCompletionTimer();
    void onInitialisationTimer();
    void startCompletionTimer(int ms);
    void stopCompletionTimer();
    void startInitialisationTimer(int ms);
    void stopInitialisationTimer();
    void terminateTransactionLocked();
    void enableReaderLocked();

    Settings m_settings;
    mutable std::mutex m_mutex;

    UDPClient m_bClient;
    UDPServer m_bServer;
    UDPClient m_nClient;
    UDPServer m_nServer;
    TCPClient m_sideClient;
    MonetReader::BprotocolTransport m_bTransport;
    MonetReader::BprotocolReader m_bReader;
    MonetReader::BprotocolTransport m_nTransport;
    MonetReader::BprotocolReader m_nReader;
    MonetReader::SideChannelTransport m_sideTransport;
    MonetReader::SideChannelReader m_sideReader;

    MonetReader::Info m_terminalInfo;
    bool m_open = false;
    bool m_nonEMVcardPresent = false;
    int m_nonEMVcardType = 0;
    NFC::Bytes m_nonEMVcardUID;
    bool m_EMVtransactionPending = false;
    std::array<int, 4> m_slotStates{};
    bool m_isEV1 = false;
    /// Per slot, the ZQ SAM ATR last named in a warning (empty: none).
    std::array<NFC::Bytes, 4> m_zqAtrWarned;
    MonetReader::Result m_tapResult = MonetReader::Success;
    std::string m_EMVtoken;
    bool m_tapEventSeen = false;
    bool m_initialEnableSeen = false;
    bool m_dropNotice = false;
    bool m_failedToEnableReader = false;
    bool m_firmwareDownload = false;

    pid_t m_pppdPid = -1;
    LinkTiming m_linkTiming;
    TapTiming m_tapTiming;

    /// A timer's current run: armed from its start until its stop or its callback's work.
    struct Run
    {
        bool armed = false;
        std::chrono::steady_clock::time_point due;
    };
    Run m_completionRun;
    Run m_initialisationRun;
    // Last, so they are stopped and joined before anything their callbacks use goes.
    Timer m_completionTimer{Timer::SingleShot};
    Timer m_initialisationTimer{Timer::SingleShot};
};

} // namespace Monet
