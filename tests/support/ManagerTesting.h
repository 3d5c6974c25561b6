#pragma once
// Seams for tests and benchmarks of the card manager: an event recorder on the facade's
// signals, a watchdog for waiting calls, the scripted driver behind NFC::Reader, scripted
// card-format readers registered through the factory, and the TWN4 simulator on a pty.

#include "rfid/CardReader.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Manager.h"
#include "sim/nfc/ScriptedDriver.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ManagerTesting {

using Clock = std::chrono::steady_clock;

// One event of the facade, as text: "state:2", "info", "error:100:Device I/O error",
// "found:<UID>", "removed:<UID>", "autoread:<card name>:<code>:<what>", "samFound",
// "samRemoved", "samChanged", "reset", "progress:<percent>:<min>:<sec>".
struct Event
{
    std::string text;
    std::thread::id thread;
    Clock::time_point at;
};

class Recorder {
public:
    Recorder() = default;
    explicit Recorder(RFID::Manager& manager) { attach(manager); }
    // Connects to all eleven signals. The recorder must outlive the manager's loop.
    void attach(RFID::Manager& manager);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<Event> events() const;
    std::vector<std::string> texts() const;
    size_t count(const std::string& text) const;
    // Waits until text has been recorded n times (generous deadline); false on time-out.
    bool waitFor(const std::string& text, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Texts recorded from index `from` on.
    std::vector<std::string> since(size_t from) const;
    size_t size() const;
    void clear();
    // The last automatic-read result, card and error.
    std::shared_ptr<RFID::Card> lastCard() const;

private:
    void add(std::string text, std::shared_ptr<RFID::Card> card = nullptr);

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Event> m_events;
    std::shared_ptr<RFID::Card> m_lastCard;
};

// Aborts the test program (with the call's name) when the call has not returned within the
// limit: a waiting call of the manager that hangs must not hang the test run.
template <typename F>
auto guarded(const char* what, F&& call, std::chrono::seconds limit = std::chrono::seconds(30)) -> decltype(call());

class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    std::thread m_thread;
};

template <typename F>
auto guarded(const char* what, F&& call, std::chrono::seconds limit) -> decltype(call())
{
    Watchdog dog(what, limit);
    return call();
}

// While it lives, NFC::Reader::open of any "host[:port]" device takes the driver (as the
// terminal it probes first); the default makers come back afterwards.
class ScriptedDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<NFC::Driver> driver);
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;
};

// Standing answers of a reader that works and finds no card: open, info, status, RF, LEDs,
// screen, beep, tag types, presence checks, two empty SAM slots.
void healthy(Sim::ScriptedDriver& driver, const NFC::Driver::Info& info);
NFC::Driver::Info describe(const std::string& manufacturer, const std::string& model, const std::string& firmware);

// A scripted driver whose firmware transfer reports the given percentages from a thread of
// its own, as a terminal driver's transfer does, before the scripted answer.
class ProgressDriver : public Sim::ScriptedDriver {
public:
    std::vector<int> percents;
    std::thread::id progressThread() const;

    bool updateFirmware(const std::string& path, bool& reboot, Progress progress) override;

private:
    mutable std::mutex m_mutex;
    std::thread::id m_progressThread;
};

// Makes the driver's next search hold the manager thread: waitHeld() returns once it is
// held, release() lets it go on (finding nothing).
class SearchHold {
public:
    explicit SearchHold(Sim::ScriptedDriver& driver);
    // A test that stops early (a failed assertion) still lets the manager thread go, so the
    // failure is reported instead of the manager's destruction waiting for ever.
    ~SearchHold()
    {
        if (!m_released)
            release();
    }
    SearchHold(const SearchHold&) = delete;
    SearchHold& operator=(const SearchHold&) = delete;
    void waitHeld() { m_held.get_future().wait(); }
    void release()
    {
        m_released = true;
        m_release.set_value();
    }

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    bool m_released = false;
};

// The "rfid" section for a scripted device ("scripted"), SAMs off.
nlohmann::json scriptedSection(const std::string& firmwarePath, const nlohmann::json& overrides = nlohmann::json::object());

// What the scripted card-format readers do and what was done to them; shared by every reader
// made from one registration.
struct ReaderScript
{
    std::mutex mutex;
    int failReads = 0;          // the next n reads fail
    bool failAllReads = false;
    bool readLeavesError = false; // a read that succeeds leaves an error (as the EMV reader does)
    std::atomic<int> made{0}, reads{0}, creates{0}, writes{0}, resets{0};
    std::vector<Clock::time_point> resetTimes;
};

// Fills the factory rows with scripted readers and puts the registry back when it goes.
class ScriptedFormats {
public:
    ScriptedFormats();
    ~ScriptedFormats();
    ScriptedFormats(const ScriptedFormats&) = delete;
    ScriptedFormats& operator=(const ScriptedFormats&) = delete;

    // The script of the name's reader (registered on first use).
    std::shared_ptr<ReaderScript> add(const std::string& name);

private:
    std::shared_ptr<const RFID::CardReaderFactory::Registry> m_saved;
};

// The TWN4 simulator on a pty behind a link in a fresh directory, with its control commands.
class Twn4 {
public:
    explicit Twn4(bool start = true);
    ~Twn4();

    bool start();
    std::string link() const { return m_link; }
    std::string dir() const { return m_dir; }
    // One control command; the answer must be ok.
    nlohmann::json control(const nlohmann::json& command);
    void place(const nlohmann::json& card) { control({{"cmd", "place"}, {"card", card}}); }
    void remove() { control({{"cmd", "remove"}}); }
    // Reader function calls logged since the last clearLog, as "<code> <request hex>".
    std::vector<std::string> readerCalls() const;

    // The "rfid" section for this reader: device, SAMs off, a firmware directory of its own.
    nlohmann::json section(const nlohmann::json& overrides = nlohmann::json::object()) const;

    std::shared_ptr<Sim::ReaderCore> core;
    Sim::Control controller;
    std::unique_ptr<Sim::Twn4Simulator> sim;

private:
    std::string m_dir;
    std::string m_link;
};

nlohmann::json desfireImage(const std::string& uid, unsigned int aid = 0xA9C002);
nlohmann::json ultralightImage(const std::string& uid);

// Every expected text occurs among the texts, in this order (others may lie between).
::testing::AssertionResult inOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected);

// A fresh empty directory under the system's temporary directory.
std::string tempDir();

} // namespace ManagerTesting
