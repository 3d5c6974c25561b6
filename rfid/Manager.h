#pragma once

#include "Signal.h"
#include "VariantMap.h"
#include "rfid/Card.h"
#include "rfid/Config.h"
#include "rfid/Error.h"
#include "rfid/Info.h"
#include "rfid/SAM.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace NFC {
class Reader;
class Tag;
} // namespace NFC

namespace RFID {

class Key;

/// The card manager as the rest of the daemon sees it: owns the core that drives the reader on
/// the manager thread, forwards every operation to it and re-emits every event of the core on
/// the public signal of the same name, on the emitting thread. It keeps no state of its own.
///
/// Waiting operations block the caller until the manager thread has answered; on false or an
/// empty pointer, error() on the same thread gives the reason. A slot must never call a
/// waiting operation: only the manager thread, busy calling the slot, could answer it.
class Manager {
public:
    enum State : int {
        Initializing = 0,
        Idle = 1,
        Searching = 2,
        CardFound = 3,
        Updating = 4,
        Error = 5,
    };

    struct Status
    {
        State state = Initializing;
        /// The last error in the Error state, else code 0.
        RFID::Error error;
        std::vector<std::shared_ptr<SAM>> sams;
        std::vector<bool> slots;
        /// Idle, Searching or CardFound.
        bool active = false;
    };

    class Impl;

    Signal<State> onStateChanged;
    Signal<Info> onInfoChanged;
    Signal<RFID::Error> onError;
    Signal<std::shared_ptr<NFC::Tag>> onCardFound;
    Signal<std::shared_ptr<NFC::Tag>> onCardRemoved;
    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> onCardAutoRead;
    Signal<const SAM::Info&> onSamFound;
    Signal<const SAM::Info&> onSamRemoved;
    /// Never emitted: a changed SAM shows as onStateChanged with the unchanged state.
    Signal<const SAM::Info&> onSamChanged;
    Signal<> onReaderResetRequired;
    /// Percent done, ETA minutes, ETA seconds.
    Signal<int, int, int> onUpdateProgress;

    /// Does not start the service and does not open the reader.
    Manager(const Config& config, std::shared_ptr<NFC::Reader> reader);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    virtual ~Manager();

    Info info() const;
    Status status() const;
    RFID::Error error() const;
    std::vector<std::shared_ptr<SAM>> sams();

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

    /// Runs the manager on the calling thread until a stop request has been handled.
    void runSync();
    /// Runs the manager on a thread of its own and returns at once.
    void runAsync();
    /// Queues a stop request behind the requests already queued; returns at once.
    void stop();

private:
    Impl* m_impl;
};

} // namespace RFID
