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
/// the manager thread (service "Kestrion"), forwards every operation to it and re-emits every
/// event of the core on the public signal of the same name, on the emitting thread. It keeps
/// no state of its own.
///
/// Three kinds of operation:
/// - direct (info, status, error, sams, setLed): run on the caller's thread and return at once;
///   any thread may call them, a slot too.
/// - waiting (enableRF, disableRF, createCard, readCard, writeCard, unlockSam, enableSam,
///   disableSam, samCommand, beep): queue a request and block the caller, without time limit,
///   until the manager thread has handled it between two steps of the state machine (at most
///   one 1000 ms card search in Searching; a whole firmware update in Updating). Success is true
///   or a non-empty pointer; on false or an empty pointer, error() on the same thread gives the
///   reason (codes of RFID::Error). A request the manager cannot take (its service is not
///   running, the queue of 100 is full) or that is dropped unhandled (queued behind a stop and
///   the manager destroyed) ends at once with 104. Several threads may wait at once; requests
///   are handled one at a time in arrival order.
/// - queued without waiting (beepOK, beepError): always true.
///
/// Admission by state (a number is the code the request is refused with):
///
///     request                        Init  Idle  Search  CardFound  Updating  Error
///     enableRF, disableRF            101   yes   yes     yes        101       101
///     createCard, readCard, writeCard 101  102   yes     yes        yes       101
///     unlockSam                      yes   yes   yes     yes        yes       yes
///     enableSam, disableSam          yes   yes   yes     103        yes       yes
///     samCommand                     101   yes   yes     103        yes       101
///     beep, beepOK, beepError        101   yes   yes     yes        yes       101
///     setLed                         any state
///
/// Events: slots run synchronously on the emitting thread (the manager thread, or a SAM
/// manager thread for onSamFound/onSamRemoved and the onStateChanged that follows them) while
/// the signal's lock is held, core signal first, then this one. A slot must return quickly,
/// catch its own exceptions (one that escapes skips the later slots of that signal and leaves
/// runSync as a plain std::exception), must not connect to, disconnect from or emit the signal
/// calling it, and must not call a waiting operation: only the manager thread, busy calling the
/// slot, could answer it (on the manager thread such a call fails at once with 104 instead of
/// blocking). Connect at
/// any time from any thread; clients never disconnect.
class Manager {
public:
    enum State : int {
        /// Opening the reader, or waiting for a usable SAM (retried every 1000 ms).
        Initializing = 0,
        /// Reader open, RF field off.
        Idle = 1,
        /// RF on, polling for a card.
        Searching = 2,
        /// A card is in the field; its removal is checked every 100 ms.
        CardFound = 3,
        /// Installing reader firmware; the manager thread is busy until it ends.
        Updating = 4,
        /// The reader could not be opened or was lost; reopened every 2000 ms.
        Error = 5,
    };

    struct Status
    {
        State state = Initializing;
        /// The last error in the Error state, else code 0.
        RFID::Error error;
        /// The SAMs in slot order; empty before the reader was first opened.
        std::vector<std::shared_ptr<SAM>> sams;
        /// One flag per reader SAM slot, true where a SAM is held; empty before the first open.
        std::vector<bool> slots;
        /// Idle, Searching or CardFound.
        bool active = false;
    };

    class Impl;

    /// Every change of state; also right after every SAM event, carrying the unchanged state.
    Signal<State> onStateChanged;
    /// The reader was opened and described by an initialisation.
    Signal<Info> onInfoChanged;
    /// The reader could not be opened (100 with the reader's text, at every retry) or was lost
    /// (100 "Device I/O error").
    Signal<RFID::Error> onError;
    /// A card was detected; its card-format reader has been chosen already. Then CardFound.
    Signal<std::shared_ptr<NFC::Tag>> onCardFound;
    /// The card present is gone or another took its place, or the payment-terminal
    /// transaction ended. Then Searching.
    Signal<std::shared_ptr<NFC::Tag>> onCardRemoved;
    /// With automatic reading on, after each detection: the card and code 0, or a card named
    /// after its format (or "unknown") and the failure, which is also the last error.
    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> onCardAutoRead;
    Signal<const SAM::Info&> onSamFound;
    Signal<const SAM::Info&> onSamRemoved;
    /// Never emitted: a changed SAM shows as onStateChanged with the unchanged state.
    Signal<const SAM::Info&> onSamChanged;
    /// The reader was lost and it is a "Monet" payment terminal: power-cycle it.
    Signal<> onReaderResetRequired;
    /// Firmware update progress: percent done, ETA minutes, ETA seconds; on the driver's
    /// thread, each time the percentage grew by more than 4 since the last report.
    Signal<int, int, int> onUpdateProgress;

    /// Keeps a copy of the "rfid" section; a null reader gets a new unopened one. Does not
    /// start the service and does not open the reader.
    Manager(const Config& config, std::shared_ptr<NFC::Reader> reader);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    /// Meant for a manager whose service does not run (then it calls no slot); one still
    /// running is stopped and waited for. Requests still queued end with 104.
    virtual ~Manager();

    // ---- Direct operations, any thread.

    /// The reader's description from the last initialisation (empty before).
    Info info() const;
    /// A snapshot of state, error (Error state only), SAMs and slots.
    Status status() const;
    /// On a thread whose last waiting request failed: that request's error, until the thread's
    /// next request. Otherwise the manager's last error (a success does not clear it).
    RFID::Error error() const;
    std::vector<std::shared_ptr<SAM>> sams();
    /// Sets the reader's LEDs on the caller's thread, never during a reader call of the
    /// manager thread (it waits for the step in progress, up to a 1000 ms search). No state
    /// check; the next state change sets the state's own LEDs.
    bool setLed(unsigned char mask);

    // ---- Waiting operations.

    /// Idle, Searching or CardFound: switch the field on and search (Searching); the settings
    /// of the automatic read replace the previous ones. Else 101.
    bool enableRF(bool autoread, unsigned long usageLogs, unsigned long topupLogs);
    /// Idle, Searching or CardFound: switch the field off (Idle); a card left in the field is
    /// found again by the next enableRF. Else 101.
    bool disableRF();
    /// The card operations check, in this order: 101 (Initializing, Error), 102 (Idle), 200 (no
    /// card), 301 (SAMs enabled but none present); then a template name other than "" and
    /// "auto" that differs from the current card-format reader's picks a reader of that
    /// template for the present card (kept for later requests); 201 "Unknown card template: X"
    /// when there is then no reader. Failures of the format come as its own error (202 as a
    /// rule).
    ///
    /// createCard: creates (personalises) the card; with data, writes it after and answers the
    /// card of the write.
    std::shared_ptr<Card> createCard(const std::string& templateName, bool prePerso, const VariantMap& data);
    /// Reads the present card with the given numbers of usage and top-up log records.
    std::shared_ptr<Card> readCard(const std::string& templateName, unsigned long usageLogs, unsigned long topupLogs);
    /// Writes the data to the present card. A non-empty uid must equal the active card's UID
    /// text exactly (letter case counts), else 200 "Requested to write card with different UID".
    std::shared_ptr<Card> writeCard(const VariantMap& data, const std::string& templateName, const std::string& uid);
    /// Unlocks the SAM of the slot with the key; 301 "SAM in requested slot, is not initialized"
    /// without one.
    bool unlockSam(int slot, std::shared_ptr<Key> key);
    /// 103 in CardFound; 301 "SAM in requested slot, is not initialized" without a SAM.
    bool enableSam(int slot);
    bool disableSam(int slot);
    /// Runs a SAM command; on success output holds the answer document, else it is left as
    /// passed. 101 "Device not initialized" in Initializing and Error, 103 in CardFound.
    bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& params,
                    nlohmann::json& output);
    /// Sounds the buzzer (volume 0..255, frequency in Hz, on and off times in ms); 101 in
    /// Initializing and Error, 100 with the reader's text when the buzzer call fails.
    bool beep(int volume, int frequency, int onMs, int offMs);

    // ---- Queued without waiting; always true.

    /// One beep of 2600 Hz, 70 ms on, 30 ms off, volume 50.
    bool beepOK();
    /// Two beeps of 1300 Hz, 70 ms on, 30 ms off, volume 50.
    bool beepError();

    // ---- Running.

    /// Runs the manager on the calling thread (first initialisation, then the loop) until a
    /// stop request has been handled; can run again after. An exception escaping a slot on the
    /// manager thread leaves it. Does nothing while the manager runs.
    void runSync();
    /// Runs the manager on a thread of its own and returns at once; after a handled stop,
    /// neither runSync nor runAsync runs it again. Does nothing while the manager runs.
    void runAsync();
    /// Queues a stop request behind the requests already queued and returns at once; does
    /// nothing when the manager does not run. Requests queued after it wait for the next run.
    void stop();

private:
    Impl* m_impl;
};

} // namespace RFID
