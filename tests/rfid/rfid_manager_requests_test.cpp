// The card manager's requests against the scripted driver: which state admits which request
// (with each refusal's code and text, as the requesting thread reads it), the card-operation
// precondition in its order, writeCard's UID check, createCard, the buzzer, requests that can
// get no answer (refused, interrupted, dropped), and the error each thread is told.
#include "rfid/ManagerImpl.h"

#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/NfcTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <pthread.h>

using namespace ManagerTesting;
using nlohmann::json;
using NfcTesting::Op;
using State = RFID::Manager::State;

namespace {

const std::string K = "[Kestrion] ";
const NFC::Bytes Uid{0x04, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03};
// The bytes of Uid as the manager writes them: two upper-case hex digits each, without separators.
const std::string UidText = "04ABCDEF010203";

// What a request gave: success, and the code and text of error() on the requesting thread.
struct Outcome
{
    bool ok = false;
    int code = 0;
    std::string what;
    // A code of -1 expects a failure without looking at the error (setLed records none).
    bool operator==(const Outcome& o) const
    {
        // Two successes are equal whatever error() says, because after a success it may still show
        // an older error of the manager. Two failures need the same code and text unless one side
        // has -1.
        return ok == o.ok && (ok || code == -1 || o.code == -1 || (code == o.code && what == o.what));
    }
};

// Lets the test framework print a mismatch readably, for example 102 "Device RF not enabled".
std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << (o.ok ? "ok" : std::to_string(o.code) + " \"" + o.what + "\"");
}

const Outcome Ok{true, 0, ""};
Outcome fail(int code, const std::string& what) { return {false, code, what}; }

using Request = std::function<bool(RFID::Manager::Impl&)>;

// One request with fixed arguments, reduced to success or failure. The name is both the key into
// the admission table and the trace text.
struct NamedRequest
{
    const char* name;
    Request call;
};

// In an order that keeps the state: the RF switches come last.
const std::vector<NamedRequest>& requests()
{
    // Built once and returned by reference, so references to its entries stay valid in other
    // threads. The order is relied on elsewhere: the Updating case picks setLed by its index 8.
    static const std::vector<NamedRequest> list{
        {"createCard", [](auto& m) { return m.createCard("VornDESv1", false, {}) != nullptr; }},
        {"readCard", [](auto& m) { return m.readCard("VornDESv1", 1, 0) != nullptr; }},
        {"writeCard", [](auto& m) { return m.writeCard({}, "VornDESv1", "") != nullptr; }},
        {"unlockSam", [](auto& m) { return m.unlockSam(0, nullptr); }},
        {"enableSam", [](auto& m) { return m.enableSam(0); }},
        {"disableSam", [](auto& m) { return m.disableSam(1); }},
        {"samCommand",
         [](auto& m) {
             // Starts with a marker value, so the check below can tell that a refused command
             // leaves the caller's output alone.
             json out = "untouched";
             const bool ok = m.samCommand(0, 0, "getKUCEntry", json{{"refNoKUC", 1}}, out);
             if (!ok) {
                 EXPECT_EQ(out, "untouched");
             }
             return ok;
         }},
        {"beep", [](auto& m) { return m.beep(20, 1500, 40, 10); }},
        {"setLed", [](auto& m) { return m.setLed(5); }},
        {"beepOK", [](auto& m) { return m.beepOK(); }},
        {"beepError", [](auto& m) { return m.beepError(); }},
        {"disableRF", [](auto& m) { return m.disableRF(); }},
        {"enableRF", [](auto& m) { return m.enableRF(false, 1, 0); }},
    };
    return list;
}

// Runs the request and reads error() on the same thread directly afterwards. Both have to happen
// on one thread because the error is kept per requesting thread; callers that want parallel
// requests run the whole function in a thread.
Outcome perform(RFID::Manager::Impl& m, const NamedRequest& r)
{
    const bool ok = guarded(r.name, [&] { return r.call(m); });
    const RFID::Error e = m.error();
    return {ok, e.code(), e.what()};
}

class ManagerRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Info);
        // Runs before any manager exists, so the first opening already meets a working device with
        // this description.
        healthy(*driver, describe("T21xx", "Yarus", "1.0.0"));
    }
    void TearDown() override
    {
        Log::setLevel(Log::Debug);
        std::filesystem::remove_all(firmware);
    }

    json section(const json& overrides = json::object()) const { return scriptedSection(firmware, overrides); }

    // States a manager reached, recorded on the manager thread.
    struct States
    {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<State> seen;
        // Called on the manager thread from the state signal, while the test thread may be inside
        // waitFor.
        void add(State s)
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(s);
            cond.notify_all();
        }
        // Searches the whole history, so a state that was reached and left again still counts, and
        // a call after the event returns at once. It gives false after 15 seconds. A second visit
        // to a state cannot be told from the first.
        bool waitFor(State s)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return cond.wait_for(lock, std::chrono::seconds(15),
                                 [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
        }
    };

    struct Subject
    {
        States states; // outlives the manager
        std::unique_ptr<RFID::Manager::Impl> impl;
        RFID::Manager::Impl* operator->() { return impl.get(); }
        RFID::Manager::Impl& operator*() { return *impl; }
    };

    // Builds a manager without starting it, so a test can connect further slots or send requests
    // first. The state recorder is connected here, before any run, and misses nothing.
    std::unique_ptr<Subject> make(const json& overrides = json::object())
    {
        auto subject = std::make_unique<Subject>();
        subject->impl =
            std::make_unique<RFID::Manager::Impl>(RFID::Config(section(overrides)), std::make_shared<NFC::Reader>());
        // The slot holds a raw pointer into the heap object, which stays put when the unique_ptr
        // is returned.
        auto* states = &subject->states;
        subject->impl->onStateChanged.connect([states](State s) { states->add(s); });
        return subject;
    }

    // Brings a running manager to CardFound with an ISO 14443 A tag (presence check answers).
    void toCardFound(Subject& m)
    {
        // The tag is queued before RF goes on, since the search may start as soon as the request
        // is answered. The wait for Idle matters as well: during Initializing enableRF would be
        // refused with 101.
        driver->expect(Op::SearchTag).tag(NFC::Tag::ISO14443A, Uid, {});
        ASSERT_TRUE(m.states.waitFor(State::Idle));
        ASSERT_TRUE(guarded("enableRF", [&] { return m->enableRF(false, 1, 0); }));
        ASSERT_TRUE(m.states.waitFor(State::CardFound));
    }

    LogCapture log;
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    ScriptedDevice device{driver};
    ScriptedFormats formats;
    // Counts the readers made for this format and their reads, writes and creates. A test compares
    // the counts to see whether a request reached the card.
    std::shared_ptr<ReaderScript> desfire = formats.add("VornDESv1");
    std::string firmware = tempDir();
};

TEST_F(ManagerRequests, AdmissionByState)
{
    // The refusals by code. 103 has two texts, one for changing a SAM's status and one for a SAM
    // command.
    const Outcome notInit = fail(101, "Device not initialized");
    const Outcome rfOff = fail(102, "Device RF not enabled");
    const Outcome noCard = fail(200, "Card not present");
    const Outcome noSam = fail(301, "SAM in requested slot, is not initialized");
    const Outcome busySam = fail(103, "Cannot change SAM status while processing card");
    const Outcome busyCommand = fail(103, "Cannot execute SAM command while processing card");

    // Columns: Initializing, Idle, Searching, CardFound, Updating, Error.
    const std::map<std::string, std::array<Outcome, 6>> table{
        {"createCard", {notInit, rfOff, noCard, Ok, noCard, notInit}},
        {"readCard", {notInit, rfOff, noCard, Ok, noCard, notInit}},
        {"writeCard", {notInit, rfOff, noCard, Ok, noCard, notInit}},
        {"unlockSam", {noSam, noSam, noSam, noSam, noSam, noSam}},
        {"enableSam", {noSam, noSam, noSam, busySam, noSam, noSam}},
        {"disableSam", {noSam, noSam, noSam, busySam, noSam, noSam}},
        {"samCommand", {notInit, noSam, noSam, busyCommand, noSam, notInit}},
        {"beep", {notInit, Ok, Ok, Ok, Ok, notInit}},
        {"setLed", {Ok, Ok, Ok, Ok, Ok, fail(-1, "no reader")}},
        {"beepOK", {Ok, Ok, Ok, Ok, Ok, Ok}},
        {"beepError", {Ok, Ok, Ok, Ok, Ok, Ok}},
        {"disableRF", {notInit, Ok, Ok, Ok, notInit, notInit}},
        {"enableRF", {notInit, Ok, Ok, Ok, notInit, notInit}},
    };

    // Runs all requests against one column, in list order. disableRF and enableRF come last
    // because they change the state the other rows are about.
    const auto check = [&](RFID::Manager::Impl& m, int column) {
        for (const NamedRequest& r : requests()) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(perform(m, r), table.at(r.name)[column]);
        }
    };

    {
        SCOPED_TRACE("Initializing");
        // With SAMs enabled and none present, this retry setting keeps the manager in Initializing
        // for as long as the requests take.
        auto subject = make({{"samEnabled", true}, {"initReTries", -1}});
    auto& m = *subject->impl;
        m.run(false);
        // The first attempt is over at this log line, so the requests meet the repeated
        // initialization and not the time before the start.
        ASSERT_TRUE(log.waitFor(K + "ERROR No SAM Found. Re-Initiating"));
        check(m, 0);
        EXPECT_EQ(m.currentState(), State::Initializing);
    }
    {
        SCOPED_TRACE("Idle");
        auto subject = make();
    auto& m = *subject->impl;
        m.run(false);
        ASSERT_TRUE(subject->states.waitFor(State::Idle));
        check(m, 1);
    }
    {
        SCOPED_TRACE("Searching");
        auto subject = make();
    auto& m = *subject->impl;
        m.run(false);
        ASSERT_TRUE(subject->states.waitFor(State::Idle));
        // No wait for a state is needed: once this is answered, later requests are judged as
        // Searching, so readCard gets 200 and no longer 102.
        ASSERT_TRUE(m.enableRF(false, 1, 0));
        check(m, 2);
    }
    {
        SCOPED_TRACE("CardFound");
        auto subject = make();
    auto& m = *subject->impl;
        m.run(false);
        toCardFound(*subject);
        check(m, 3);
    }
    {
        SCOPED_TRACE("Updating");
        // The manager thread is held in Updating until every request has been queued; each
        // request runs on its own thread, and each thread reads its own error.
        std::ofstream(firmware + "/app.P.9.9.9.mfh") << "x";
        // A failed update renames the file and asks for no reboot, so the manager returns to Idle
        // by itself. The version 9.9.9 differs from the device's 1.0.0, which keeps the file from
        // being skipped as installed.
        driver->always(Op::UpdateFirmware).result(false);
        std::promise<void> release;
        // A shared future can be copied into the slot, and a wait after the release returns at
        // once.
        auto released = release.get_future().share();
        auto subject = make();
    auto& m = *subject->impl;
        // This slot blocks the manager thread. The recording slot from make() was connected
        // earlier and has to run first, or the wait for Updating below would not see the state
        // until the release.
        m.onStateChanged.connect([released](State s) {
            if (s == State::Updating)
                released.wait();
        });
        m.run(false);
        ASSERT_TRUE(subject->states.waitFor(State::Updating));
        std::vector<std::future<Outcome>> outcomes;
        // The futures are stored in list order; the loop that collects them leaves out the same
        // entry to keep the index in step.
        for (const NamedRequest& r : requests())
            if (std::string(r.name) != "setLed") // takes the reader lock, held by the update
                outcomes.push_back(std::async(std::launch::async, [&m, &r] { return perform(m, r); }));
        // Ten waiting requests and three beeps.
        ASSERT_TRUE(testsync::waitUntil([&] { return m.queued() == 13; }));
        release.set_value();
        size_t i = 0;
        for (const NamedRequest& r : requests()) {
            if (std::string(r.name) == "setLed")
                continue;
            SCOPED_TRACE(r.name);
            EXPECT_EQ(outcomes[i++].get(), table.at(r.name)[4]);
        }
        // Index 8 is setLed, left out above. With the update over, the reader lock is free again.
        EXPECT_TRUE(perform(m, requests()[8]).ok) << "setLed after the update";
        // The failed update has renamed the file. It is removed so the next block starts with an
        // empty directory.
        std::filesystem::remove(firmware + "/app.P.9.9.9.mfh.failed");
    }
    {
        SCOPED_TRACE("Error");
        // A second driver for this block alone, whose opening fails and so drives the manager into
        // Error.
        auto d = NfcTesting::scriptedDriver();
        d->always(Op::Open).result(false).text("no such terminal");
        ScriptedDevice absent(d);
        auto subject = make();
    auto& m = *subject->impl;
        m.run(false);
        ASSERT_TRUE(subject->states.waitFor(State::Error));
        check(m, 5);
        EXPECT_TRUE(m.status().slots.empty());
    }
}

TEST_F(ManagerRequests, CardOperationPreconditionsInOrder)
{
    auto other = formats.add("VornDESv2");
    {
        SCOPED_TRACE("no SAM, a card present");
        // SAMs are required but none is there. The request ends with 301 although a card is
        // present and the template is known, so the SAM check comes before the card reader is
        // made.
        auto subject = make({{"samEnabled", true}});
    auto& m = *subject->impl;
        m.run(false);
        toCardFound(*subject);
        EXPECT_EQ(m.readCard("VornDESv1", 1, 0), nullptr);
        EXPECT_EQ(m.error().code(), 301);
        EXPECT_EQ(m.error().what(), "No active SAM");
        // Refused before the factory was asked.
        EXPECT_EQ(desfire->made.load(), 0);
    }
    // The first manager was destroyed with its block, so the shared driver serves one manager at a
    // time.
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    toCardFound(*subject);
    // The factory found no format for this card: "auto" has no reader.
    const auto read = [&](const std::string& name) { return guarded("readCard", [&] { return m.readCard(name, 2, 1); }); };
    EXPECT_EQ(read("auto"), nullptr);
    EXPECT_EQ(m.error().what(), "Unknown card template: auto");

    // A named template makes its reader once and keeps it, for "auto" too.
    auto card = read("VornDESv1");
    ASSERT_NE(card, nullptr);
    // The two numbers passed to readCard arrive at the card's reader unchanged: 2 and 1 give
    // "2/1".
    EXPECT_EQ(card->data().get("detail").toString(), "2/1");
    ASSERT_NE(read("VornDESv1"), nullptr);
    ASSERT_NE(read("auto"), nullptr);
    ASSERT_NE(read(""), nullptr);
    EXPECT_EQ(desfire->made.load(), 1);
    // Four reads with one reader: twice by name, once as "auto" and once with an empty name, which
    // acts like "auto".
    EXPECT_EQ(desfire->reads.load(), 4);
    // Another known name replaces the kept reader by one of its own format.
    ASSERT_NE(read("VornDESv2"), nullptr);
    EXPECT_EQ(other->made.load(), 1);

    // An unknown name replaces the reader by nothing.
    const std::pair<std::string, std::string> unknown[] = {
        {"Bogus", "Unknown card template: Bogus"},
        {"auto", "Unknown card template: auto"},
        {"", "Unknown card template: "},
    };
    for (const auto& [name, text] : unknown) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read(name), nullptr);
        EXPECT_EQ(m.error().code(), 201);
        EXPECT_EQ(m.error().what(), text);
    }
    EXPECT_EQ(desfire->made.load(), 1);
}

TEST_F(ManagerRequests, WriteChecksTheUidOfTheActiveCardAndCreateMayWrite)
{
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    toCardFound(*subject);
    VariantMap data;
    data.set("value", Variant(std::string("42")));
    const auto write = [&](const std::string& uid) {
        return guarded("writeCard", [&] { return m.writeCard(data, "VornDESv1", uid); });
    };

    // No active card yet: no check.
    ASSERT_NE(write("04FFFFFFFFFFFF"), nullptr);
    EXPECT_FALSE(log.contains(K + "Requested Card UID : 04FFFFFFFFFFFF"));
    EXPECT_EQ(desfire->writes.load(), 1);

    struct Case
    {
        std::string uid;
        bool ok;
    };
    // The comparison is exact. The right UID in lower case is refused, as is its beginning,
    // 04ABCDEF0102; an empty UID asks for no comparison.
    const Case cases[] = {{"", true}, {UidText, true}, {"04abcdef010203", false}, {"04ABCDEF0102", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        log.clear();
        // Earlier LED calls would otherwise be taken for this case's.
        driver->clearCalls();
        const auto card = write(c.uid);
        EXPECT_EQ(card != nullptr, c.ok);
        if (!c.uid.empty()) {
            EXPECT_TRUE(inOrder(log.messages(),
                                {K + "Active    Card UID : " + UidText, K + "Requested Card UID : " + c.uid}));
        }
        // Looks for the LED mask 3, which is expected for accepted writes and must be absent for
        // refused ones.
        bool leds3 = false;
        for (const auto& call : driver->calls())
            leds3 |= call.op == Op::SetLEDs && call.args.at(0) == 3;
        EXPECT_EQ(leds3, c.ok);
        if (!c.ok) {
            EXPECT_EQ(m.error().code(), 200);
            EXPECT_EQ(m.error().what(), "Requested to write card with different UID");
        } else {
            EXPECT_EQ(card->data().get("detail").toString(), "42");
        }
    }
    // One write before the table and the two accepted cases make 3; the two refused ones did not
    // reach the card.
    EXPECT_EQ(desfire->writes.load(), 3);

    // createCard: create alone, or create and then write (the written card is the answer).
    auto created = guarded("createCard", [&] { return m.createCard("VornDESv1", true, {}); });
    // Creating alone: the answer is the created card, and the number of writes stays at 3.
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->data().get("operation").toString(), "create");
    EXPECT_EQ(created->data().get("detail").toString(), "prePerso");
    EXPECT_EQ(desfire->writes.load(), 3);
    // Creating with data: the answer comes from the write, and both counters go up, creates to 2
    // and writes to 4.
    created = guarded("createCard", [&] { return m.createCard("VornDESv1", false, data); });
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->data().get("operation").toString(), "write");
    EXPECT_EQ(desfire->creates.load(), 2);
    EXPECT_EQ(desfire->writes.load(), 4);
}

TEST_F(ManagerRequests, AFailingBuzzerGivesTheReadersText)
{
    // The allowed tag types are refused at start: that leaves the reader's error text.
    driver->expect(Op::SetTagTypes).result(false);
    driver->expect(Op::Beep).result(false);
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    ASSERT_TRUE(subject->states.waitFor(State::Idle));
    // Makes sure the refused tag types have left their text before the beep fails. The failing
    // beep adds no text of its own, so error() shows the earlier one.
    ASSERT_TRUE(log.waitFor(K + "WARNING: Could not set allowed tag types"));
    EXPECT_FALSE(guarded("beep", [&] { return m.beep(300, 70000, 10, 10); }));
    EXPECT_EQ(m.error().code(), 100);
    EXPECT_EQ(m.error().what(), "Failed to set allowed Tag types");
    // Cut to the widths of the reader's call.
    bool seen = false;
    // The expected arguments are the low 8 and 16 bits: 300 - 256 = 44 for the volume and 70000 -
    // 65536 = 4464 for the frequency.
    for (const auto& call : driver->calls())
        if (call.op == Op::Beep && call.args == std::vector<long>{300 & 0xFF, 70000 & 0xFFFF, 10, 10})
            seen = true;
    EXPECT_TRUE(seen);
}

TEST_F(ManagerRequests, EachThreadIsToldTheErrorOfItsOwnLastRequest)
{
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    ASSERT_TRUE(subject->states.waitFor(State::Idle));
    // The promises force one interleaving: the first thread fails, then the second, and then the
    // first looks at its error. Without them the test could pass by luck of timing.
    std::promise<void> firstFailed, secondDone, firstChecked;
    RFID::Error firstSeen, firstAfterSuccess;
    std::thread first([&] {
        EXPECT_EQ(m.readCard("auto", 1, 0), nullptr); // 102
        firstFailed.set_value();
        secondDone.get_future().wait();
        // The second thread's 301 is the newer error, but this thread still has to read its own
        // 102.
        firstSeen = m.error();
        // The success ends this thread's own error, so the next error() falls back to the
        // manager's last one.
        EXPECT_TRUE(m.beep(1, 1000, 1, 1));
        firstAfterSuccess = m.error();
        firstChecked.set_value();
    });
    std::thread second([&] {
        firstFailed.get_future().wait();
        EXPECT_FALSE(m.disableSam(1)); // 301
        EXPECT_EQ(m.error().code(), 301);
        secondDone.set_value();
    });
    firstChecked.get_future().wait();
    first.join();
    second.join();
    EXPECT_EQ(firstSeen.code(), 102);
    EXPECT_EQ(firstSeen.what(), "Device RF not enabled");
    // After a success the manager's last error shows again, which the success left alone.
    EXPECT_EQ(firstAfterSuccess.code(), 301);
    EXPECT_EQ(m.error().code(), 301) << "a thread without requests reads the last error";
}

TEST_F(ManagerRequests, AClientThatNeverPausesDoesNotStopTheStateMachine)
{
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    toCardFound(*subject);
    std::atomic<bool> done{false};
    std::atomic<int> beeps{0};
    // Waits for each answer and sends the next request at once, so the manager finds new work
    // after nearly every message.
    std::thread client([&] {
        while (!done) {
            EXPECT_TRUE(m.beep(1, 1000, 1, 0));
            ++beeps;
        }
    });
    // The card goes while the client keeps the queue busy: its removal is still seen.
    ASSERT_TRUE(testsync::waitUntil([&] { return beeps.load() > 20; }));
    // Queued after more than 20 answered beeps, so the client is known to be running when the card
    // disappears.
    driver->expect(Op::CheckPresence).result(false);
    // Kept in a variable instead of asserted here: the client has to be stopped and joined before
    // the test may end.
    const bool removed = log.waitFor(K + "Card removed (tag not present)", std::chrono::seconds(10));
    done = true;
    client.join();
    EXPECT_TRUE(removed);
}

TEST_F(ManagerRequests, AWaitingRequestFromTheManagerThreadFailsInsteadOfBlockingIt)
{
    auto subject = make();
    auto& m = *subject->impl;
    std::atomic<bool> answered{false};
    std::atomic<int> code{0};
    // The slot runs on the manager thread, the one that would have to answer. A real wait here
    // would block for good, so the request has to be refused.
    m.onStateChanged.connect([&](State s) {
        // Idle is reported again later, and the request is to be made once.
        if (s != State::Idle || answered)
            return;
        EXPECT_FALSE(m.beep(1, 1000, 1, 0));
        // Read on the manager thread, since the error belongs to the thread that made the request.
        code = m.error().code();
        answered = true;
    });
    m.run(false);
    ASSERT_TRUE(testsync::waitUntil([&] { return answered.load(); }));
    EXPECT_EQ(code.load(), 104);
    // The manager goes on.
    EXPECT_TRUE(guarded("enableRF", [&] { return m.enableRF(false, 1, 0); }));
}

TEST_F(ManagerRequests, RequestsThatCanGetNoAnswerEndWith104)
{
    auto subject = make();
    auto& m = *subject->impl;
    // Not running yet: refused at once.
    EXPECT_EQ(guarded("readCard", [&] { return m.readCard("auto", 1, 0); }), nullptr);
    EXPECT_EQ(m.error().code(), 104);
    EXPECT_EQ(m.error().what(), "Command timeout");
    EXPECT_TRUE(log.contains(K + "ERROR (104): Command timeout"));
    // The two beeps do not wait for an answer, so they report success even without a running
    // manager.
    EXPECT_TRUE(m.beepOK());
    EXPECT_TRUE(m.beepError());

    // Held in a search while the queue fills up.
    SearchHold hold(*driver);
    m.run(false);
    ASSERT_TRUE(subject->states.waitFor(State::Idle));
    ASSERT_TRUE(guarded("enableRF", [&] { return m.enableRF(false, 1, 0); }));
    hold.waitHeld();
    // The manager is stuck in the search and takes nothing out, so the messages pile up. A hundred
    // fit; the next request does not and fails at once with 104 instead of waiting.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(m.beepOK());
    EXPECT_EQ(log.count(K + "Failed to store message in queue"), 0u);
    EXPECT_FALSE(guarded("enableSam", [&] { return m.enableSam(0); }));
    EXPECT_EQ(m.error().code(), 104);
    EXPECT_EQ(log.count(K + "Failed to store message in queue"), 1u);
    hold.release();
    // The queue has to drain before the stop, so that the refusal below comes from the stopped
    // manager and not from a full queue.
    ASSERT_TRUE(testsync::waitUntil([&] { return m.queued() == 0; }));

    // Stopped: refused at once again.
    m.requestStop();
    m.waitStop();
    EXPECT_FALSE(guarded("disableRF", [&] { return m.disableRF(); }));
    EXPECT_EQ(m.error().code(), 104);
}

TEST_F(ManagerRequests, AnInterruptedWaitEndsWith104AndTheLateReplyChangesNothing)
{
    // The handler does nothing, but it has to exist: SIGUSR1 would end the process by default. The
    // flags stay zero, without SA_RESTART, so a blocked wait is interrupted rather than resumed.
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    SearchHold hold(*driver);
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    ASSERT_TRUE(subject->states.waitFor(State::Idle));
    ASSERT_TRUE(m.enableRF(false, 1, 0));
    // From here the manager is held in its search and cannot answer, so the readCard below is
    // certain to be waiting.
    hold.waitHeld();

    std::atomic<bool> returned{false};
    std::promise<void> handled;
    RFID::Error before, after;
    std::thread requester([&] {
        EXPECT_EQ(m.readCard("auto", 1, 0), nullptr);
        returned = true;
        // Read twice, right after the interruption and again after the manager has dealt with the
        // abandoned request. Both must give 104.
        before = m.error();
        handled.get_future().wait();
        after = m.error();
    });
    // Until the signal finds the requester inside its wait.
    const pthread_t handle = requester.native_handle();
    // One signal is not enough: if it arrived before the requester reached its wait, the handler
    // would swallow it. The thread handle stays valid during the loop, because the requester waits
    // for "handled" and has not been joined.
    ASSERT_TRUE(testsync::waitUntil([&] {
        if (!returned)
            pthread_kill(handle, SIGUSR1);
        return returned.load();
    }));
    // Read on the test's own thread, which shows the manager's last error.
    EXPECT_EQ(m.error().code(), 104);
    hold.release();
    // The interrupted request was still in the queue. The manager works it off after the release
    // and logs 200, a reply nobody waits for any more.
    ASSERT_TRUE(log.waitFor(K + "ERROR (200): Card not present"));
    handled.set_value();
    requester.join();
    EXPECT_EQ(before.code(), 104);
    EXPECT_EQ(after.code(), 104);
    // Signal handlers belong to the whole process, so the previous one is put back for the tests
    // that follow.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(ManagerRequests, ARequestLeftQueuedBehindAStopEndsWhenTheManagerGoes)
{
    SearchHold hold(*driver);
    auto subject = make();
    auto& m = *subject->impl;
    m.run(false);
    ASSERT_TRUE(subject->states.waitFor(State::Idle));
    ASSERT_TRUE(m.enableRF(false, 1, 0));
    hold.waitHeld();
    // The stop is queued first and the read behind it, which makes the count of 2 awaited below.
    // Once released, the manager takes the stop and leaves the read where it is.
    m.requestStop();
    auto pending = std::async(std::launch::async, [&m] { return m.readCard("auto", 1, 0); });
    ASSERT_TRUE(testsync::waitUntil([&] { return m.queued() == 2; }));
    hold.release();
    ASSERT_TRUE(log.waitFor(K + "Stopping service..."));
    // Stopping does not answer the read: the requester is still waiting 200 ms later.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Destroying the manager is what ends the wait, with a null card.
    guarded("destruction", [&] { subject.reset(); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), nullptr);
    // The read ended without having been carried out.
    EXPECT_FALSE(log.contains(K + "Reading card."));
}

} // namespace
