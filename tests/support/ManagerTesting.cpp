/*
 * Lets tests run the card manager without hardware and see what it reports. Signals of the manager
 * become text events in a list behind a mutex, and each new event wakes the callers of waitFor.
 * The input comes either from a scripted driver behind NFC::Reader, with scripted card readers in
 * the factory's registry, or from a TWN4 simulator reached through a link in a temporary
 * directory. Driver factory and registry are process-wide: constructors swap them and destructors
 * put them back, so those objects must be alive while the manager opens its reader or makes card
 * readers.
 */
#include "support/ManagerTesting.h"

#include "String.h"
#include "nfc/NFCReader.h"
#include "nfc/NFCTag.h"
#include "nfc/elatec/PRS.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <unistd.h>

namespace ManagerTesting {

using nlohmann::json;

// ---- Recorder

void Recorder::attach(RFID::Manager& m)
{
    m.onStateChanged.connect([this](RFID::Manager::State s) { add("state:" + std::to_string(static_cast<int>(s))); });
    m.onInfoChanged.connect([this](RFID::Info) { add("info"); });
    m.onError.connect([this](RFID::Error e) { add("error:" + std::to_string(e.code()) + ":" + e.what()); });
    m.onCardFound.connect([this](std::shared_ptr<NFC::Tag> t) { add("found:" + String::toHex(t->uid())); });
    m.onCardRemoved.connect([this](std::shared_ptr<NFC::Tag> t) { add("removed:" + String::toHex(t->uid())); });
    // Card and error are independent, and both may be set. A missing card is written as "-" and a
    // missing error as code -1 with no text, so an error-free read of a card named X gives
    // "autoread:X:-1:".
    m.onCardAutoRead.connect([this](std::shared_ptr<RFID::Card> c, std::shared_ptr<RFID::Error> e) {
        add("autoread:" + (c ? c->name() : std::string("-")) + ":" + std::to_string(e ? e->code() : -1) + ":"
                + (e ? e->what() : std::string()),
            c);
    });
    // The SAM details are dropped, so these three events tell neither the slot nor the module.
    m.onSamFound.connect([this](const RFID::SAM::Info&) { add("samFound"); });
    m.onSamRemoved.connect([this](const RFID::SAM::Info&) { add("samRemoved"); });
    m.onSamChanged.connect([this](const RFID::SAM::Info&) { add("samChanged"); });
    m.onReaderResetRequired.connect([this]() { add("reset"); });
    m.onUpdateProgress.connect([this](int p, int mi, int s) {
        add("progress:" + std::to_string(p) + ":" + std::to_string(mi) + ":" + std::to_string(s));
    });
}

// Runs on the thread that calls the signal handler, and stores that thread's id with the event.
void Recorder::add(std::string text, std::shared_ptr<RFID::Card> card)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({std::move(text), std::this_thread::get_id(), Clock::now()});
    // An event without a card leaves the earlier one in place, so after a failed automatic read
    // lastCard() still returns the card of the read before.
    if (card)
        m_lastCard = std::move(card);
    // Waiters may look for different texts, so all of them are woken and each checks its own
    // condition.
    m_cond.notify_all();
}

// Returns a copy made under the lock, so the caller can walk through it while the manager goes on
// recording.
std::vector<Event> Recorder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<std::string> Recorder::texts() const { return since(0); }

std::vector<std::string> Recorder::since(size_t from) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    // An index at or past the end gives an empty list. Taking size() before an action and passing
    // it here afterwards yields just the new events, as long as clear() did not run in between.
    for (size_t i = from; i < m_events.size(); ++i)
        out.push_back(m_events[i].text);
    return out;
}

size_t Recorder::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

size_t Recorder::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& e : m_events)
        n += e.text == text;
    return n;
}

// Counts from the start of the list, so an event recorded before the call satisfies the wait too.
// To wait for a further "info" after one was seen, pass n = 2 or call clear() before the action.
bool Recorder::waitFor(const std::string& text, size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto& e : m_events)
            seen += e.text == text;
        return seen >= n;
    });
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The last card is kept; lastCard() can therefore return one from before the clearing.
    m_events.clear();
}

std::shared_ptr<RFID::Card> Recorder::lastCard() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCard;
}

::testing::AssertionResult inOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected)
{
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < texts.size() && texts[at] != want)
            ++at;
        if (at == texts.size())
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << want << "\"";
        // Steps past the match, so a text expected twice must occur twice: with a, b, a the
        // expectation a, a holds, while b, b fails.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// ---- Watchdog

Watchdog::Watchdog(const char* what, std::chrono::seconds limit)
    : m_thread([this, what, limit] {
        // m_thread is the last member of the class, so the mutex, the condition and the flag are
        // constructed before this thread touches them.
        std::unique_lock<std::mutex> lock(m_mutex);
        // The flag is tested before the first wait, so a call that returns before this thread gets
        // here does not cost the whole limit.
        if (!m_cond.wait_for(lock, limit, [this] { return m_done; })) {
            std::fprintf(stderr, "WATCHDOG: %s did not return within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    })
{
}

Watchdog::~Watchdog()
{
    {
        // Changing the flag under the lock keeps the wake-up from falling between the thread's
        // test and its wait; the join below would then last until the limit and end in the abort.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_cond.notify_all();
    m_thread.join();
}

// ---- Scripted reader device

ScriptedDevice::ScriptedDevice(std::shared_ptr<NFC::Driver> driver)
{
    NFC::Reader::DriverFactory factory;
    // Each open gets the same driver object, so a reader that is opened again continues with the
    // same script.
    factory.cVend = [driver] { return driver; };
    NFC::Reader::setDriverFactory(factory);
}

// Installs an empty factory, not the one found at construction, so two of these objects do not
// nest: the end of the inner one also ends the outer one's effect.
ScriptedDevice::~ScriptedDevice() { NFC::Reader::setDriverFactory({}); }

NFC::Driver::Info describe(const std::string& manufacturer, const std::string& model, const std::string& firmware)
{
    NFC::Driver::Info info;
    info.type = NFC::Driver::Serial;
    info.manufacturer = manufacturer;
    info.model = model;
    info.firmware = firmware;
    // Agrees with the two slots that healthy() reports for Op::Slots.
    info.numberOfSlots = 2;
    info.deviceUID = "00112233";
    info.appUpdateResult = "ok";
    info.sysUpdateResult = "none";
    return info;
}

void healthy(Sim::ScriptedDriver& d, const NFC::Driver::Info& info)
{
    using Op = Sim::ScriptedDriver::Op;
    d.always(Op::Open);
    d.always(Op::Close);
    d.always(Op::IsOpen);
    d.always(Op::Info).info(info);
    d.always(Op::Status);
    d.always(Op::SetLEDs);
    d.always(Op::SetScreen);
    d.always(Op::Beep);
    d.always(Op::SetTagTypes);
    d.always(Op::EnableRF);
    d.always(Op::DisableRF);
    // Nothing in the field: the search takes its time-out, as a reader's does (20 ms at most).
    d.always(Op::SearchTag).result(false).respond([](const Sim::ScriptedDriver::Call& call, Sim::ScriptedDriver::Answer&) {
        // The first argument is the time-out: 5 sleeps 5 ms, 500 sleeps 20 ms. Without the pause a
        // manager polling for cards would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(call.args.at(0), 20)));
    });
    d.always(Op::CheckPresence);
    d.always(Op::EMVCheckPresence);
    d.always(Op::Slots).value(2);
    // Both slots empty: a SAM manager that probes finds nothing to power.
    d.always(Op::SlotState).value(0);
    d.always(Op::PowerOn).fail();
}

std::thread::id ProgressDriver::progressThread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progressThread;
}

bool ProgressDriver::updateFirmware(const std::string& path, bool& reboot, Progress progress)
{
    std::thread reporter([this, &progress] {
        {
            // The lock is released before the reports start, so a progress handler can call
            // progressThread() without a deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_progressThread = std::this_thread::get_id();
        }
        for (const int percent : percents)
            progress(percent, 1, 2);
    });
    // The thread uses the caller's progress function by reference, so it has to end before this
    // method returns. It also puts the reports before the scripted answer.
    reporter.join();
    return ScriptedDriver::updateFirmware(path, reboot, nullptr);
}

SearchHold::SearchHold(Sim::ScriptedDriver& driver)
{
    // The handler keeps a bare pointer to m_held, so this object must still exist when the held
    // search begins. The release side is a shared future, which owns its state and, unlike
    // std::future, can be copied along with the handler.
    auto held = &m_held;
    auto released = m_release.get_future().share();
    driver.expect(Sim::ScriptedDriver::Op::SearchTag)
        .respond([held, released](const Sim::ScriptedDriver::Call&, Sim::ScriptedDriver::Answer& answer) {
            // Must come before the wait: a test calls waitHeld() first and release() after it, so
            // the other order would block both threads.
            held->set_value();
            released.wait();
            answer.result = false;
        });
}

json scriptedSection(const std::string& firmwarePath, const json& overrides)
{
    json s = {{"device", "scripted"}, {"samEnabled", false}, {"firmwarePath", firmwarePath}};
    // Replaces whole top-level keys: {"samEnabled": true} changes that one entry, but a nested
    // object takes the place of the old one instead of being merged into it.
    s.update(overrides);
    return s;
}

// ---- Scripted card-format readers

namespace {

// Answers from a shared ReaderScript and returns cards whose data tells which operation made them.
// The counters are atomic; the failure switches and reset times are guarded by the script's mutex,
// so a test can change or read them while the manager's thread is reading cards.
class ScriptedReader : public RFID::CardReader {
public:
    ScriptedReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<ReaderScript> script)
        : CardReader(name, std::move(tag), nullptr), m_script(std::move(script))
    {
        ++m_script->made;
    }

    std::shared_ptr<RFID::Card> create(bool prePerso) override
    {
        ++m_script->creates;
        return produce("create", prePerso ? "prePerso" : "plain");
    }

    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override
    {
        ++m_script->reads;
        bool fail = false;
        bool leaveError = false;
        {
            // The switches are copied under the lock and acted on after it is released.
            std::lock_guard<std::mutex> lock(m_script->mutex);
            // Decided before the count goes down: with failReads = 2 two reads fail and the third
            // succeeds. The count is also used up while failAllReads is set.
            fail = m_script->failAllReads || m_script->failReads > 0;
            if (m_script->failReads > 0)
                --m_script->failReads;
            leaveError = m_script->readLeavesError;
        }
        if (fail) {
            setError("read", "scripted failure");
            return nullptr;
        }
        auto card = produce("read", std::to_string(usageLogs) + "/" + std::to_string(topupLogs));
        // Set after the card was made, so the caller gets a card and finds an error on the reader
        // as well.
        if (leaveError)
            setEMVerror("read", "transaction declined", RFID::Error::CardReadWriteError);
        return card;
    }

    std::shared_ptr<RFID::Card> write(const VariantMap& data) override
    {
        ++m_script->writes;
        // The detail of a written card is the "value" entry of the data passed in.
        auto card = produce("write", data.get("value").toString());
        return card;
    }

    void resetCardState() override
    {
        ++m_script->resets;
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->resetTimes.push_back(Clock::now());
    }

private:
    // Builds a new active card for the reader and hands out a clone, so the caller does not share
    // the reader's own object. For read(3, 1) the card carries operation "read" and detail "3/1".
    std::shared_ptr<RFID::Card> produce(const std::string& operation, const std::string& detail)
    {
        m_activeCard = RFID::Card::make(m_tag, name());
        m_activeCard->data().set("operation", Variant(operation));
        m_activeCard->data().set("detail", Variant(detail));
        return m_activeCard->clone();
    }

    std::shared_ptr<ReaderScript> m_script;
};

} // namespace

// Keeps the registry as it was before any add(); restoring it removes the scripted readers in one
// step.
ScriptedFormats::ScriptedFormats() : m_saved(RFID::CardReaderFactory::registry()) { }

ScriptedFormats::~ScriptedFormats() { RFID::CardReaderFactory::restore(m_saved); }

std::shared_ptr<ReaderScript> ScriptedFormats::add(const std::string& name)
{
    using F = RFID::CardReaderFactory;
    auto script = std::make_shared<ReaderScript>();
    // The maker holds the script by shared pointer, so the readers it makes count into one script,
    // which lives as long as the maker, a reader or the test needs it. The SAM arguments of the
    // three forms are ignored.
    auto make = [name, script](F::Tag tag) { return std::make_shared<ScriptedReader>(name, tag, script); };
    // Whichever form the name's row has takes it.
    if (!F::registerReader(name, F::SamMaker([make](F::Tag t, F::Sam) { return make(t); }))
        && !F::registerReader(name, F::AidMaker([make](F::Tag t, F::Sam, unsigned int) { return make(t); })))
        F::registerReader(name, F::SamsMaker([make](F::Tag t, const F::Sams&) { return make(t); }));
    return script;
}

// ---- TWN4 simulator

std::string tempDir()
{
    // mkdtemp writes the unique name over the X characters, so it needs a modifiable string, and
    // its result points into that string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-manager-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    // An empty string reports that no directory could be created.
    return made ? std::string(made) : std::string();
}

// The initialisers run in the order of declaration in the class: core before the controller that
// uses it, m_dir before the m_link built from it.
Twn4::Twn4(bool startNow)
    : core(std::make_shared<Sim::ReaderCore>()), controller(core), m_dir(tempDir()), m_link(m_dir + "/twn4")
{
    std::filesystem::create_directory(m_dir + "/firmware");
    sim = std::make_unique<Sim::Twn4Simulator>(core, PRS::Binary, m_link);
    if (startNow)
        start();
}

Twn4::~Twn4()
{
    // The simulator stops before the directory that contains its link is deleted.
    sim->stop();
    // With an error code remove_all reports failure without an exception, which must not leave a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

bool Twn4::start() { return sim->start(); }

json Twn4::control(const json& command)
{
    const json answer = json::parse(controller.handle(command.dump()));
    // An answer without "ok" counts as a failure. The exception also covers place() and remove(),
    // which drop the answer.
    if (!answer.value("ok", false))
        throw std::runtime_error("control command failed: " + answer.dump());
    return answer;
}

std::vector<std::string> Twn4::readerCalls() const
{
    std::vector<std::string> out;
    // The core logs other media too; entries that are not reader function calls are skipped.
    for (const auto& e : core->log())
        if (e.medium == Sim::ReaderCore::Medium::Reader)
            out.push_back(e.what + " " + String::toHex(e.request));
    return out;
}

json Twn4::section(const json& overrides) const
{
    json s = {{"device", m_link}, {"samEnabled", false}, {"firmwarePath", m_dir + "/firmware"}};
    s.update(overrides);
    return s;
}

json desfireImage(const std::string& uid, unsigned int aid)
{
    // json::array states that this is a list, because nlohmann turns a braced list of pairs that
    // start with a string into an object. The default aid gives "applications": [{"aid":
    // 11124738}].
    return {{"kind", "desfire"}, {"uid", uid}, {"applications", json::array({{{"aid", aid}}})}};
}

json ultralightImage(const std::string& uid) { return {{"kind", "ultralight-ev1"}, {"uid", uid}}; }

} // namespace ManagerTesting
