#pragma once

#include "MsgService.h"
#include "Signal.h"
#include "rfid/CardReader.h"
#include "rfid/Config.h"
#include "rfid/Error.h"
#include "rfid/Info.h"
#include "rfid/Manager.h"
#include "rfid/ManagerMessages.h"
#include "rfid/SAM.h"
#include "rfid/SAMManager.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace NFC {
class Reader;
class Tag;
} // namespace NFC

namespace RFID {

/// The card manager core, service "Kestrion": owns the reader, the SAM manager and the
/// card-format reader of the present card, and runs the card state machine on the thread
/// that runs its loop. A queued request runs its handler there; a queue wait that times out
/// runs one step of the state machine.
///
/// Every reader, card and SAM operation happens on that thread, except setLed, which takes the
/// same reader lock as each step and each handler, so its reader call never overlaps theirs.
class Manager::Impl : public MsgService<Manager::Impl> {
public:
    // Manager's states, not the service's own (the base has its own State).
    using State = Manager::State;
    using Status = Manager::Status;
    using Sleep = std::function<void(int ms)>;

    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> onCardAutoRead;
    Signal<RFID::Error> onError;
    Signal<Info> onInfoChanged;
    Signal<std::shared_ptr<NFC::Tag>> onCardFound;
    Signal<std::shared_ptr<NFC::Tag>> onCardRemoved;
    Signal<const SAM::Info&> onSamChanged;
    Signal<const SAM::Info&> onSamFound;
    Signal<const SAM::Info&> onSamRemoved;
    Signal<State> onStateChanged;
    Signal<int, int, int> onUpdateProgress;
    Signal<> onReaderResetRequired;

    Impl(const Config& config, std::shared_ptr<NFC::Reader> reader);
    /// Stops a loop still running on a thread of its own and waits for it before the members
    /// go; requests still queued then end with 104.
    ~Impl() override;

    using MsgService<Manager::Impl>::isRunning;
    using MsgService<Manager::Impl>::run;
    using MsgService<Manager::Impl>::state;
    using MsgService<Manager::Impl>::waitStop;
    using MsgService<Manager::Impl>::sendMsg;

    /// Queues a stop request when the service runs.
    void requestStop();

    // Client threads.
    std::vector<std::shared_ptr<SAM>> sams();
    Status status() const;
    Info info() const;
    /// On a thread whose last request failed: that request's error, until the thread's next
    /// request. Otherwise the manager's last error.
    RFID::Error error() const;
    State currentState() const { return m_state.load(); }

    bool enableRF(bool autoread, unsigned long usageLogs, unsigned long topupLogs);
    bool disableRF();
    std::shared_ptr<Card> createCard(const std::string& templateName, bool prePerso, const VariantMap& data);
    std::shared_ptr<Card> readCard(const std::string& templateName, unsigned long usageLogs, unsigned long topupLogs);
    std::shared_ptr<Card> writeCard(const VariantMap& data, const std::string& templateName, const std::string& uid);
    bool unlockSam(int slot, std::shared_ptr<Key> key);
    bool enableSam(int slot);
    bool disableSam(int slot);
    bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& params,
                    nlohmann::json& output);
    bool beep(int volume, int frequency, int onMs, int offMs);
    bool beepOK();
    bool beepError();
    bool setLed(unsigned char mask);

    // Manager thread: the handlers of the queued requests.
    void onMessage(StopMessage msg);
    void onMessage(EnableRFMessage msg);
    void onMessage(DisableRFMessage msg);
    void onMessage(CreateCardMessage msg);
    void onMessage(ReadCardMessage msg);
    void onMessage(WriteCardMessage msg);
    void onMessage(BeepMessage msg);
    void onMessage(UnlockSamMessage msg);
    void onMessage(SetSamEnableMessage msg);
    void onMessage(SetSamDisableMessage msg);
    void onMessage(SamCommandMessage msg);

    void setInfo(Info info);

    // Firmware files (manager thread).
    std::list<std::string> listFirmwareFiles(const std::string& directory);
    std::string getFirmwareVersionFromFile(const std::string& path);
    static bool isFeigSystemFirmware(const std::string& path);

    /// Process-wide: how the firmware step waits for a rebooting device (tests shorten it).
    /// An empty function restores the real sleep.
    static void setSleep(Sleep sleep);

protected:
    void onStart() override;
    void onStop() override;
    void onIdle() override;

private:
    void setState(State state);
    void processStateInit();
    void checkHardware();
    void processStateSearching();
    void processStateCardFound();
    void processStateUpdate();
    void cardRemoved(const char* how);
    /// The state's step (removal checks, reader checks, search); reader held.
    void step();
    /// Takes the reader for the loop, after the client threads waiting in setLed.
    std::unique_lock<std::recursive_mutex> lockReader();
    /// Takes the reader for a request's handler and first runs the state's step when requests
    /// have kept the queue busy for so long that the step is overdue.
    std::unique_lock<std::recursive_mutex> lockForRequest();
    void autoRead(const std::vector<std::shared_ptr<NFC::SAM>>& nfcSams);
    bool isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag) const;
    bool checkLockedSams();
    std::vector<std::shared_ptr<NFC::SAM>> nfcSams();
    std::shared_ptr<SAMManager> samManager() const;
    RFID::Error checkReadyForCardOperation(const std::string& templateName);
    void changeSamStatus(const ReplyTo<std::shared_ptr<SAM>>& msg, int slot, bool enable);
    /// Renames a processed firmware file; a file that cannot be renamed is logged and never
    /// taken again in this process (it would be installed at every start otherwise).
    void moveFirmwareFile(const std::string& from, const std::string& suffix);

    void setError(const RFID::Error& error);
    void setError(RFID::Error::Code code, const std::string& message);

    /// Queues one waiting request and blocks until its reply; keeps a failure for this
    /// thread's error(). False with 104 when the message was refused or the wait failed.
    template <typename Value, typename Payload>
    bool request(Payload payload, Value& result);
    void failRequest(const RFID::Error& error, bool recordLast);
    /// Records the error and answers the request with it.
    template <typename Value>
    void refuse(const ReplyTo<Value>& msg, const RFID::Error& error);
    template <typename Value>
    void succeed(const ReplyTo<Value>& msg, const Value& value);
    /// m_error itself, whatever this thread's own requests gave.
    RFID::Error lastError() const;

    // Declared in this order: the SAM manager keeps a reference to m_config.
    std::atomic<State> m_state{State::Initializing};
    Info m_info;
    RFID::Error m_error;
    Config m_config;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::Reader> m_reader;
    std::shared_ptr<CardReader> m_cardReader;
    bool m_autoread = false;
    std::shared_ptr<SAMManager> m_samManager;
    unsigned long m_usageLogs = 1;
    unsigned long m_topupLogs = 0;
    int m_initRetryCount = 0;
    /// Monotonic end of the last initialisation or step (manager thread only).
    double m_lastStep = 0;

    /// Guards m_info, m_error and the m_samManager pointer against client threads.
    mutable std::mutex m_mutex;
    /// Held by the manager thread for each step and each handler, and by setLed.
    std::recursive_mutex m_readerMutex;
    /// Client threads waiting in setLed for m_readerMutex; the loop lets them go first.
    std::atomic<int> m_readerWaiters{0};
    /// The thread running the loop, so that a waiting request made on it fails instead of
    /// blocking the only thread that could answer it.
    std::atomic<std::thread::id> m_loopThread{};
    /// Key of this manager among the per-thread request errors.
    const uint64_t m_id;
};

} // namespace RFID
