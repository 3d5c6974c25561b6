// The card manager's state machine with NFC::Reader on the TWN4 simulator over a pty and the
// DESFire and Ultralight card models: start-up, SAM retries, detection and automatic read,
// removal, a reader that is missing or unplugged, status(). Scripted card-format readers
// stand in for the formats.
#include "rfid/Manager.h"

#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ManagerTesting;
using nlohmann::json;
using State = RFID::Manager::State;

namespace {

// Prefix expected on the manager's own log lines. Lines from other components are compared without
// it, such as the "[RFIDCardReaderFactory]" one in the DESFire test.
const std::string K = "[Kestrion] ";
// The UIDs differ so that a "found:" or "removed:" event tells which card it belongs to. OtherUid
// goes on a DESFire image as well, which keeps its events apart from those counted for DesfireUid.
const std::string DesfireUid = "04A1B2C3D4E5F6";
const std::string OtherUid = "04010203040506";
const std::string UltralightUid = "04112233445566";

std::vector<std::string> withPrefix(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(K + l);
    return out;
}

// A manager on the simulated reader, its events recorded from before it runs.
struct Managed
{
    explicit Managed(const json& section) : manager(RFID::Config(section), std::make_shared<NFC::Reader>())
    {
        events.attach(manager);
    }

    void run() { manager.runAsync(); }
    // Waits for the nth report of a state, counted from the start of the recording, so a state
    // already reported satisfies the wait at once. The enum value becomes the event text: Idle is
    // 1 and gives "state:1". The tests also use 2 while searching, 3 for a card found and 5 for an
    // error.
    bool waitState(State s, size_t n = 1) { return events.waitFor("state:" + std::to_string(static_cast<int>(s)), n); }

    Recorder events; // outlives the manager, whose destruction ends its loop
    RFID::Manager manager;
};

class ManagerOnTwn4 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The level is global to the process. The expected log lists are written for Info, and
        // TearDown puts Debug back for whatever test runs next.
        Log::setLevel(Log::Info);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no manager is started
        // on a simulator without a pty.
        ASSERT_TRUE(twn4.sim->path().size() > 0) << twn4.sim->error();
    }
    void TearDown() override { Log::setLevel(Log::Debug); }

    // These members outlive each Managed, which is a local of the test body: the manager's loop
    // has ended before the simulator, the formats and the log capture are destroyed.
    LogCapture log;
    Twn4 twn4;
    ScriptedFormats formats;
};

TEST_F(ManagerOnTwn4, StartInitialisesBeforeAnyRequestAndListsNoFirmwareForTheTwn4)
{
    // Files every other device would take: the TWN4 takes none of them.
    for (const char* name : {"a.mfh", "MonetFW.mfh", "b.bin.P.signed", "c.tar.gz"})
        std::ofstream(twn4.dir() + "/firmware/" + name) << "x";
    // Two different values, so that swapped frequencies would show: 0x22 must arrive as LF and
    // 0x11 as HF, both in the log line and in the simulator.
    Managed m(twn4.section({{"tagTypes", {{"lowFreq", 0x22}, {"highFreq", 0x11}}}}));
    EXPECT_TRUE(m.manager.status().slots.empty()) << "no SAM manager before the first open";
    m.run();
    // Queued at once: refused with 101 unless the initialisation ran before the loop.
    EXPECT_TRUE(guarded("beep", [&] { return m.manager.beep(10, 1000, 20, 0); }));

    const std::string path = twn4.link();
    EXPECT_TRUE(inOrder(log.messages(),
                        withPrefix({"Running service in new thread...", "Thread started",
                                    "Opening RFID reader device : " + path + " @ 115200 baud", "Starting SAMManager...",
                                    "State changed: 1 (Idle)", "Setting allowed Tag types: LF = 0x22, HF = 0x11",
                                    "RFID Device ready : " + path, "Manufacturer      : TWN4", "Model             : Elatec",
                                    "Firmware          : TWN4/B1.06/NCF4.06/PRS1.04", "Type              : usb",
                                    "DeviceUID         : 04A2375C1980016E", "App update result : n/a",
                                    "Sys update result : n/a", "Checking for firmware updates in : " + twn4.dir() + "/firmware",
                                    "Found 0 file(s)", "Beeping buzzer : vol=10, freq=1000, on=20, off=0"})));
    // The complete event list, not a subset: neither the start-up steps nor the beep may add an
    // event of their own.
    EXPECT_EQ(m.events.texts(), (std::vector<std::string>{"state:1", "info"}));

    // Read back from the simulator, because the log line alone shows only what the manager meant
    // to set.
    uint32_t lf = 0, hf = 0;
    twn4.core->tagTypes(lf, hf);
    EXPECT_EQ(lf, 0x22u);
    EXPECT_EQ(hf, 0x11u);
    const RFID::Info info = m.manager.info();
    EXPECT_EQ(info.path(), path);
    EXPECT_EQ(info.manufacturer(), "TWN4");
    EXPECT_EQ(info.model(), "Elatec");
    EXPECT_EQ(info.deviceUID(), "04A2375C1980016E");
    EXPECT_FALSE(twn4.core->fieldOn());

    const auto status = m.manager.status();
    EXPECT_EQ(status.state, State::Idle);
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.error.code(), 0);
    EXPECT_TRUE(status.sams.empty());
    // Once the reader is open there are two slots, both without a SAM. Before the first open the
    // list was empty.
    EXPECT_EQ(status.slots, std::vector<bool>(2, false));
    for (const char* name : {"a.mfh", "MonetFW.mfh", "b.bin.P.signed", "c.tar.gz"})
        EXPECT_TRUE(std::filesystem::exists(twn4.dir() + "/firmware/" + name)) << name;
}

TEST_F(ManagerOnTwn4, BeepOkOnceAndBeepErrorTwiceReachTheReader)
{
    Managed m(twn4.section());
    m.run();
    // The last log line of the start-up. Clearing the simulator's call log before it could leave
    // start-up calls among the ones examined below.
    ASSERT_TRUE(log.waitFor(K + "Found 0 file(s)"));
    twn4.core->clearLog();
    EXPECT_TRUE(m.manager.beepOK());
    EXPECT_TRUE(m.manager.beepError());
    // Picks the beep calls out of the simulator's log by their "0407 " prefix, so that other
    // traffic from the running loop, such as searches or checks, does not disturb the comparison.
    const auto beeps = [&] {
        std::vector<std::string> out;
        for (const auto& call : twn4.readerCalls())
            if (call.rfind("0407 ", 0) == 0)
                out.push_back(call);
        return out;
    };
    // One call from beepOK and two from beepError. In the bytes expected below, numbers are low
    // byte first: 32 is volume 50, 280A is 0x0A28 = 2600 Hz, 1405 is 0x0514 = 1300 Hz, 4600 is 70
    // ms and 1E00 is 30 ms.
    ASSERT_TRUE(testsync::waitUntil([&] { return beeps().size() >= 3; }));
    // Volume 50, 2600 Hz or 1300 Hz, 70 ms on, 30 ms off.
    EXPECT_EQ(beeps(), (std::vector<std::string>{"0407 040732280A46001E00", "0407 040732140546001E00",
                                                 "0407 040732140546001E00"}));
}

TEST_F(ManagerOnTwn4, SamRetriesFollowInitReTries)
{
    struct Case
    {
        json section;
        int heldBack; // -1: for ever
    };
    // No SAM is inserted in any case. With initReTries 0 the manager goes on at once, with 2 it
    // goes on after two retries, with -1 it never does. The last case shows that -1 holds nothing
    // back when SAMs are disabled.
    const Case cases[] = {
        {{{"samEnabled", true}, {"initReTries", 0}}, 0},
        {{{"samEnabled", true}, {"initReTries", 2}}, 2},
        {{{"samEnabled", true}, {"initReTries", -1}}, -1},
        {{{"samEnabled", false}, {"initReTries", -1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section.dump());
        // The capture is shared by all cases, and the counts below must cover this case only. The
        // previous manager was destroyed at the end of its loop pass, so it can add nothing after
        // this.
        log.clear();
        Managed m(twn4.section(c.section));
        m.run();
        const std::string retry = K + "ERROR No SAM Found. Re-Initiating";
        if (c.heldBack < 0) {
            ASSERT_TRUE(testsync::waitUntil([&] { return log.count(retry) >= 3; }, std::chrono::seconds(10)));
            // Never gets further (a reopening that fails would show Error instead).
            EXPECT_EQ(m.events.count("state:1"), 0u);
            EXPECT_FALSE(m.manager.status().active);
            // Each attempt reopens the reader and makes a new SAM manager.
            EXPECT_GE(log.count(K + "Starting SAMManager..."), 3u);
            EXPECT_EQ(m.events.count("info"), 0u);
        } else {
            ASSERT_TRUE(m.waitState(State::Idle));
            EXPECT_EQ(log.count(retry), static_cast<size_t>(c.heldBack));
            // The first attempt also starts a SAM manager, hence one more start than retries:
            // heldBack 2 gives three starts.
            EXPECT_EQ(log.count(K + "Starting SAMManager..."), static_cast<size_t>(c.heldBack + 1));
        }
    }
}

TEST_F(ManagerOnTwn4, DetectionAndAutomaticReadOfADesfireCard)
{
    struct Case
    {
        const char* what;
        bool samEnabled;
        const char* reader; // "": no reader registered; "fail": one that fails
        std::string autoread;
        // Code expected from error() after the automatic read. -1 means that the read succeeded
        // and the earlier 102 must still be there.
        int lastError;
    };
    // The first case has a working format reader and still ends in 301, so a missing SAM decides
    // the outcome before the reader's result can. The other cases turn SAMs off to get past that
    // point.
    const Case cases[] = {
        {"no SAM", true, "ok", "autoread:unknown:301:No active SAM", 301},
        {"no format reader", false, "", "autoread:unknown:201:Unknown card template", 201},
        {"reader fails", false, "fail", "autoread:VornDESv2:202:read: scripted failure", 202},
        {"reader reads", false, "ok", "autoread:VornDESv2:0:No error", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass only: the "no format reader" case follows one that registered
        // VornDESv2 and needs that registration gone.
        ScriptedFormats scoped;
        std::shared_ptr<ReaderScript> script;
        // Tests the first character, so the empty string registers nothing and leaves script null.
        // That is why script is checked again before its counters are used.
        if (*c.reader) {
            script = scoped.add("VornDESv2");
            script->failAllReads = std::string(c.reader) == "fail";
        }
        // The card lies on the reader before the manager runs, yet no event may report it until
        // enableRF starts the search.
        twn4.place(desfireImage(DesfireUid));
        log.clear();
        Managed m(twn4.section({{"samEnabled", c.samEnabled}}));
        m.run();
        ASSERT_TRUE(m.waitState(State::Idle));
        // A last error from before: a successful read leaves it.
        EXPECT_FALSE(guarded("readCard", [&] { return m.manager.readCard("auto", 1, 0); }));
        EXPECT_EQ(m.manager.error().code(), 102);
        ASSERT_TRUE(guarded("enableRF", [&] { return m.manager.enableRF(true, 3, 2); }));
        ASSERT_TRUE(m.events.waitFor("state:3"));
        ASSERT_TRUE(m.events.waitFor(c.autoread)) << ::testing::PrintToString(m.events.texts());
        // since(2) skips "state:1" and "info" from the start-up. What remains must match exactly,
        // with the automatic read reported after the change to CardFound.
        EXPECT_EQ(m.events.since(2), (std::vector<std::string>{"state:2", "found:" + DesfireUid, "state:3", c.autoread}));
        EXPECT_TRUE(inOrder(log.messages(),
                            {K + "Card Found!", K + "Type: 256", K + "UID : " + DesfireUid, K + "ATS : 067577810280",
                             "[RFIDCardReaderFactory] Detected DESFire card", K + "State changed: 3 (CardFound)"}));
        EXPECT_EQ(m.manager.error().code(), c.lastError < 0 ? 102 : c.lastError);
        if (script && std::string(c.reader) == "ok" && !c.samEnabled) {
            EXPECT_EQ(script->reads.load(), 1);
            // The last two arguments of enableRF, 3 and 2, reach the format reader, whose script
            // returns them as "3/2".
            EXPECT_EQ(m.events.lastCard()->data().get("detail").toString(), "3/2");
            EXPECT_EQ(m.events.lastCard()->uidstr(), DesfireUid);
        }
        twn4.remove();
    }
}

TEST_F(ManagerOnTwn4, AFailedUltralightReadIsRetriedOnceOnTheTwn4)
{
    auto script = formats.add("VornLUC");
    // Only the first read fails, so the retry succeeds: two reads in all, and the event reports
    // success without a trace of the failure.
    script->failReads = 1;
    twn4.place(ultralightImage(UltralightUid));
    Managed m(twn4.section());
    m.run();
    ASSERT_TRUE(m.waitState(State::Idle));
    ASSERT_TRUE(guarded("enableRF", [&] { return m.manager.enableRF(true, 1, 0); }));
    ASSERT_TRUE(m.events.waitFor("autoread:VornLUC:0:No error"));
    EXPECT_EQ(script->reads.load(), 2);
    EXPECT_EQ(log.count(K + "UL card read failed! ===> Retry"), 1u);

    // Both reads failing: one retry, then the reader's error.
    script->failReads = 2;
    // The card has to be seen leaving before it is placed again, since the automatic read belongs
    // to a new detection. The read counter runs on: two reads from before and two now make four.
    twn4.remove();
    ASSERT_TRUE(m.events.waitFor("removed:" + UltralightUid));
    twn4.place(ultralightImage(UltralightUid));
    ASSERT_TRUE(m.events.waitFor("autoread:VornLUC:202:read: scripted failure"));
    EXPECT_EQ(script->reads.load(), 4);
    EXPECT_EQ(m.manager.error().what(), "read: scripted failure");
}

TEST_F(ManagerOnTwn4, RemovalByPresenceCheckSearchAndSwap)
{
    formats.add("VornDESv2");
    auto ultralight = formats.add("VornLUC");
    Managed m(twn4.section());
    m.run();
    ASSERT_TRUE(m.waitState(State::Idle));
    // With false as the first argument there is no automatic read, so the events below are only
    // states, finds and removals.
    ASSERT_TRUE(guarded("enableRF", [&] { return m.manager.enableRF(false, 1, 0); }));

    // DESFire: the ISO 14443-4 presence check.
    twn4.place(desfireImage(DesfireUid));
    ASSERT_TRUE(m.events.waitFor("found:" + DesfireUid));
    twn4.remove();
    ASSERT_TRUE(m.events.waitFor("removed:" + DesfireUid));
    EXPECT_TRUE(log.waitFor(K + "Card removed (tag not present)"));

    // An Ultralight that stays: re-selected by a search about every 100 ms.
    twn4.place(ultralightImage(UltralightUid));
    ASSERT_TRUE(m.events.waitFor("found:" + UltralightUid));
    // Six resets give at least five intervals to measure. The limit of 95 ms leaves 5 ms of
    // tolerance below the nominal 100 ms.
    ASSERT_TRUE(testsync::waitUntil([&] { return ultralight->resets.load() >= 6; }, std::chrono::seconds(10)));
    {
        // The manager's thread is still searching and may append to resetTimes during the loop, so
        // the list is read under the script's mutex.
        std::lock_guard<std::mutex> lock(ultralight->mutex);
        for (size_t i = 1; i < ultralight->resetTimes.size(); ++i)
            EXPECT_GE(ultralight->resetTimes[i] - ultralight->resetTimes[i - 1], std::chrono::milliseconds(95));
    }

    // Swapped for another card: removed, then found by the next search.
    size_t mark = m.events.size();
    twn4.place(desfireImage(DesfireUid));
    ASSERT_TRUE(testsync::waitUntil([&] { return m.events.size() >= mark + 4; }));
    EXPECT_EQ(m.events.since(mark), (std::vector<std::string>{"removed:" + UltralightUid, "state:2",
                                                              "found:" + DesfireUid, "state:3"}));
    EXPECT_TRUE(log.contains(K + "Card removed (tag changed)"));
    twn4.remove();
    // The second removal of this UID. Without the count, the wait would be met by the removal at
    // the beginning of the test.
    ASSERT_TRUE(m.events.waitFor("removed:" + DesfireUid, 2));

    // Gone: the search finds nothing.
    twn4.place(ultralightImage(UltralightUid));
    ASSERT_TRUE(m.events.waitFor("found:" + UltralightUid, 2));
    twn4.remove();
    ASSERT_TRUE(m.events.waitFor("removed:" + UltralightUid, 2));
    EXPECT_TRUE(log.waitFor(K + "Card removed (tag not found)"));

    // Disabled while a card lies there, then enabled: found again, never removed.
    twn4.place(desfireImage(OtherUid));
    ASSERT_TRUE(m.events.waitFor("found:" + OtherUid));
    // "found:" is reported before "state:3". A mark taken between the two would count that late
    // "state:3" as an event of disableRF.
    ASSERT_TRUE(testsync::waitUntil([&] { return m.events.texts().back() == "state:3"; }));
    mark = m.events.size();
    ASSERT_TRUE(guarded("disableRF", [&] { return m.manager.disableRF(); }));
    EXPECT_FALSE(twn4.core->fieldOn());
    ASSERT_TRUE(guarded("enableRF", [&] { return m.manager.enableRF(false, 1, 0); }));
    ASSERT_TRUE(testsync::waitUntil([&] { return m.events.size() >= mark + 4; }));
    EXPECT_EQ(m.events.since(mark), (std::vector<std::string>{"state:1", "state:2", "found:" + OtherUid, "state:3"}));
}

TEST_F(ManagerOnTwn4, AReaderThatCannotBeOpenedIsRetriedUntilItAppears)
{
    // The simulator is not started yet, so the configured device cannot be opened until
    // late.start() below.
    Twn4 late(false);
    Managed m(late.section());
    m.run();
    ASSERT_TRUE(testsync::waitUntil([&] { return m.events.size() >= 2; }));
    const auto first = m.events.texts();
    EXPECT_EQ(first[0], "state:5");
    const std::string error = first[1];
    EXPECT_EQ(error.rfind("error:100:", 0), 0u) << error;
    // A failed open carries a specific text, whereas a reader lost while running gives the general
    // "Device I/O error" of the next test. Both use code 100.
    EXPECT_NE(error, "error:100:Device I/O error") << "the reader's own text";
    EXPECT_EQ(m.manager.error().code(), 100);
    const auto status = m.manager.status();
    EXPECT_EQ(status.state, State::Error);
    EXPECT_FALSE(status.active);
    EXPECT_EQ(status.error.code(), 100);
    EXPECT_TRUE(status.slots.empty());

    // Retried after each 2000 ms, with the error each time and no state change.
    ASSERT_TRUE(m.events.waitFor(error, 3, std::chrono::seconds(10)));
    const auto events = m.events.events();
    std::vector<Clock::time_point> at;
    for (const auto& e : events)
        if (e.text == error)
            at.push_back(e.at);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(1950));
    EXPECT_EQ(m.events.count("state:5"), 1u);

    ASSERT_TRUE(late.start()) << late.sim->error();
    ASSERT_TRUE(m.events.waitFor("state:1", 1, std::chrono::seconds(10)));
    // A successful open clears the error in status(), so the old 100 does not linger once the
    // reader is there.
    EXPECT_EQ(m.manager.status().error.code(), 0);
    EXPECT_FALSE(late.core->fieldOn());
}

TEST_F(ManagerOnTwn4, AnUnpluggedReaderIsSeenAndReopened)
{
    // The loss has to be noticed both when the loop is idle and when it is searching with the
    // field on.
    for (const bool searching : {false, true}) {
        SCOPED_TRACE(searching ? "Searching" : "Idle");
        Managed m(twn4.section());
        m.run();
        ASSERT_TRUE(m.waitState(State::Idle));
        if (searching) {
            ASSERT_TRUE(guarded("enableRF", [&] { return m.manager.enableRF(false, 1, 0); }));
        }
        const auto before = Clock::now();
        twn4.control({{"cmd", "unplug"}});
        // The reader check runs at most every 5 s, after the step in progress.
        ASSERT_TRUE(m.events.waitFor("error:100:Device I/O error", 1, std::chrono::seconds(20)));
        // The wait above allows 20 s but the limit is 15 s, so a detection that is merely late
        // fails here with its duration, apart from one that does not come at all.
        EXPECT_LE(Clock::now() - before, std::chrono::seconds(15));
        EXPECT_EQ(m.manager.status().state, State::Error);
        EXPECT_EQ(m.manager.status().error.what(), "Device I/O error");
        EXPECT_EQ(m.events.count("reset"), 0u) << "only for a Monet terminal";
        twn4.control({{"cmd", "plug"}});
        // The first "state:1" came from the start, so the second one proves the reopening. In the
        // searching case too, the manager comes back through Idle.
        ASSERT_TRUE(m.events.waitFor("state:1", 2, std::chrono::seconds(20)));
        EXPECT_TRUE(m.manager.status().active);
    }
}

} // namespace
