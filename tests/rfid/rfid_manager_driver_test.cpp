// The card manager's state machine against the scripted driver, where the exact calls at the
// driver interface matter: each state's RF, LED and screen row with its queue wait, an EMV
// card of a payment terminal, a "Monet" terminal that stops answering, and the Ultralight
// read retry that only the TWN4 gets.
#include "rfid/ManagerImpl.h"

#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/NfcTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ManagerTesting;
using nlohmann::json;
using NfcTesting::Op;
using State = RFID::Manager::State;

namespace {

const std::string K = "[Kestrion] ";
const NFC::Bytes Uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// The seven bytes of Uid as fourteen hex digits without separators, the form in which the found
// and removed events carry it. Both constants must change together.
const std::string UidText = "04112233445566";

// Members are built in the order of declaration and destroyed in reverse, so driver has to stand
// before device, which is constructed from it. A manager made inside a test body is gone before
// TearDown removes the firmware directory.
class ManagerOnScriptedDriver : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevel(Log::Info); }
    void TearDown() override
    {
        // The sleep hook is static and outlives the test. The first test installs a lambda that
        // refers to a local vector, so leaving it set would let a later test call into a dead
        // stack frame.
        RFID::Manager::Impl::setSleep(nullptr);
        Log::setLevel(Log::Debug);
        std::filesystem::remove_all(firmware);
    }

    json section(const json& overrides = json::object()) const { return scriptedSection(firmware, overrides); }

    LogCapture log;
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    ScriptedDevice device{driver};
    ScriptedFormats formats;
    std::string firmware = tempDir();
};

// The calls of a state change at the driver interface, as "op(args)".
std::vector<std::string> stateCalls(const std::vector<Sim::ScriptedDriver::Call>& calls, size_t from)
{
    std::vector<std::string> out;
    // Starts at the index where the previous state change left off, so each caller gets just the
    // calls made since then. Other operations, such as searches and status queries, fall to the
    // default case and are dropped.
    for (size_t i = from; i < calls.size(); ++i) {
        const auto& c = calls[i];
        switch (c.op) {
        case Op::EnableRF: out.push_back("enableRF"); break;
        case Op::DisableRF: out.push_back("disableRF"); break;
        case Op::SetLEDs: out.push_back("leds " + std::to_string(c.args.at(0))); break;
        case Op::SetScreen: out.push_back("screen " + std::to_string(c.args.at(0))); break;
        default: break;
        }
    }
    return out;
}

TEST_F(ManagerOnScriptedDriver, EachStateHasItsRowAndTheCurrentStateChangesNothing)
{
    healthy(*driver, describe("T21xx", "Yarus", "1.0.0"));
    // Puts a firmware file named 2.0.0 next to a device that reports 1.0.0, which leads the
    // manager into Updating right after its first Idle. The scripted answer then reports a reboot,
    // hence the Initializing state that follows.
    std::ofstream(firmware + "/app.P.2.0.0.mfh") << "x";
    driver->expect(Op::UpdateFirmware).answer([] {
        Sim::ScriptedDriver::Answer a;
        a.reboot = true;
        return a;
    }());
    driver->expect(Op::SearchTag).tag(NFC::Tag::ISO14443A, Uid, {});
    driver->expect(Op::CheckPresence).result(false);
    driver->expect(Op::Status).result(false);
    std::vector<int> slept;
    // Records the requested time and returns at once, so the 60000 ms pause of the update costs
    // the test nothing and can still be checked at the end.
    RFID::Manager::Impl::setSleep([&slept](int ms) { slept.push_back(ms); });

    RFID::Manager::Impl impl(RFID::Config(section()), std::make_shared<NFC::Reader>());
    EXPECT_EQ(impl.waitTime(), 100);
    struct Row
    {
        int state;
        int32_t wait;
        std::vector<std::string> calls;
    };
    std::mutex mutex;
    std::vector<Row> rows;
    size_t mark = 0;
    // The slot runs during the state change, while the test thread polls rowCount(), so rows is
    // guarded by the mutex. It reads the wait and the driver calls at that moment; since mark then
    // moves to the end of the call list, a row holds just the calls made between two changes.
    impl.onStateChanged.connect([&](State s) {
        const auto calls = driver->calls();
        std::lock_guard<std::mutex> lock(mutex);
        rows.push_back({static_cast<int>(s), impl.waitTime(), stateCalls(calls, mark)});
        mark = calls.size();
    });
    const auto rowCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return rows.size();
    };
    impl.run(false);
    // Idle, Updating, Initializing (the update rebooted the device), Idle.
    ASSERT_TRUE(testsync::waitUntil([&] { return rowCount() >= 4; }));
    ASSERT_TRUE(guarded("enableRF", [&] { return impl.enableRF(false, 1, 0); }));
    // Searching, CardFound, Searching (removed), Error (status false), Idle (reopened).
    ASSERT_TRUE(testsync::waitUntil([&] { return rowCount() >= 9; }, std::chrono::seconds(20)));

    // Already Searching: no reader call, no log line, no event.
    ASSERT_TRUE(guarded("disableRF", [&] { return impl.disableRF(); }));
    // This brings the tenth and last row. The disableRF before it came while the manager was Idle
    // and adds no row, as the expected list goes straight from Idle to Searching.
    ASSERT_TRUE(guarded("enableRF", [&] { return impl.enableRF(false, 1, 0); }));
    // Both counts are taken after the manager has entered Searching, so whatever is added from
    // here on would come from the repeated enableRF.
    const size_t before = driver->calls().size();
    const size_t linesBefore = log.count(K + "State changed: 2 (Searching)");
    ASSERT_TRUE(guarded("enableRF", [&] { return impl.enableRF(true, 1, 0); }));
    EXPECT_TRUE(stateCalls(driver->calls(), before).empty());
    EXPECT_EQ(log.count(K + "State changed: 2 (Searching)"), linesBefore);
    // Stopping and waiting come before the checks so that no further state change can add a row
    // and slept is no longer written while it is read.
    impl.requestStop();
    impl.waitStop();

    const std::vector<std::string> idle{"disableRF", "leds 0", "screen 0"};
    const std::vector<std::string> searching{"enableRF", "leds 1", "screen 1"};
    // Each row is state, queue wait in milliseconds and driver calls. CardFound has no RF call
    // because the field stays on from Searching, and Searching has a wait of 0, against 2000 in
    // Error.
    const std::vector<Row> expected{
        {1, 100, idle},
        {4, 100, {"disableRF", "leds 0", "screen 3"}},
        {0, 1000, {"leds 0", "screen 0"}},
        {1, 100, idle},
        {2, 0, searching},
        {3, 100, {"leds 3", "screen 2"}},
        {2, 0, searching},
        {5, 2000, {"leds 8", "screen 4"}},
        {1, 100, idle},
        {2, 0, searching},
    };
    std::lock_guard<std::mutex> lock(mutex);
    // Must be an ASSERT: the loop indexes expected by the size of rows and would run past its end
    // if there were more rows than expected.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(rows[i].state, expected[i].state);
        EXPECT_EQ(rows[i].wait, expected[i].wait);
        EXPECT_EQ(rows[i].calls, expected[i].calls);
    }
    EXPECT_EQ(slept, std::vector<int>{60000});
    NfcTesting::expectScriptDone(*driver);
}

TEST_F(ManagerOnScriptedDriver, AnEmvCardDeliversCardAndErrorAndEndsWithTheTransaction)
{
    healthy(*driver, describe("T21xx", "Yarus", "1.0.0"));
    auto emv = formats.add("EMV");
    // The read hands over card data and an error together, so the test can check that a failed
    // read still delivers its card.
    emv->readLeavesError = true;
    driver->expect(Op::SearchTag).tag(NFC::Tag::EMV, Uid, {});
    // The first presence check finds the card still there and the second reports it gone, which
    // gives the removed event and the return to Searching.
    driver->expect(Op::EMVCheckPresence);
    driver->expect(Op::EMVCheckPresence).result(false);

    Recorder events;
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    ASSERT_TRUE(events.waitFor("state:1"));
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));
    const std::string autoread = "autoread:EMV:202:read: transaction declined";
    // The removal is followed by the return to Searching.
    ASSERT_TRUE(events.waitFor("state:2", 2));
    // The first two events, state:1 and info, are skipped. The autoread text is made of format,
    // code and message: EMV, 202 and "read: transaction declined".
    EXPECT_EQ(events.since(2), (std::vector<std::string>{"state:2", "found:" + UidText, "state:3", autoread,
                                                         "removed:" + UidText, "state:2"}));
    ASSERT_NE(events.lastCard(), nullptr);
    EXPECT_EQ(events.lastCard()->data().get("operation").toString(), "read");
    // The error outlasts the card: removal and the new search have already happened, and error()
    // still gives the 202 of the read.
    EXPECT_EQ(manager.error().code(), 202);
    EXPECT_EQ(manager.error().what(), "read: transaction declined");
    EXPECT_TRUE(log.contains(K + "EMV transaction concluded"));
    EXPECT_TRUE(log.contains("[RFIDCardReaderFactory] Using template name : EMV"));
}

TEST_F(ManagerOnScriptedDriver, AMonetTerminalThatStopsAnsweringAsksForAReset)
{
    Log::setLevel(Log::Debug);
    healthy(*driver, describe("Terminal Technologies", "Monet", "3.1"));
    // One failed status query is enough to move the manager from Idle to Error with code 100; no
    // card or search is involved.
    driver->expect(Op::Status).result(false);

    Recorder events;
    RFID::Manager manager(RFID::Config(section()), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    ASSERT_TRUE(events.waitFor("reset", 1, std::chrono::seconds(15)));
    // The events put the state change before the error, whereas the log lines checked next have
    // the error first. The reset request is last in both.
    EXPECT_EQ(events.since(2), (std::vector<std::string>{"state:5", "error:100:Device I/O error", "reset"}));
    EXPECT_TRUE(inOrder(log.messages(), {K + "ERROR (100): Device I/O error", K + "State changed: 5 (Error)",
                                         K + "Sending 'onReaderResetRequired' signal..."}));
    // Reopened from Error.
    ASSERT_TRUE(events.waitFor("state:1", 2, std::chrono::seconds(10)));
}

TEST_F(ManagerOnScriptedDriver, OnlyTheTwn4RetriesAFailedUltralightRead)
{
    for (const std::string model : {"Elatec", "Yarus"}) {
        SCOPED_TRACE(model);
        // Each pass builds its own driver, device and formats, so the read and search counts start
        // from zero for each model. The manager is declared after them and is therefore destroyed
        // first.
        auto d = NfcTesting::scriptedDriver();
        ScriptedDevice dev(d);
        healthy(*d, describe("T21xx", model, "1.0.0"));
        // The card answers nothing: the factory takes it for an Ultralight C.
        d->always(Op::TDX3).fail();
        d->expect(Op::SearchTag).tag(NFC::Tag::Ultralight, Uid, {});
        ScriptedFormats scoped;
        auto script = scoped.add("QuedarLUC");
        script->failAllReads = true;

        Recorder events;
        RFID::Manager manager(RFID::Config(section({{"cardTypes", {{"ultralight", {"QuedarLUC"}}}}})),
                              std::make_shared<NFC::Reader>());
        events.attach(manager);
        manager.runAsync();
        ASSERT_TRUE(events.waitFor("state:1"));
        ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));
        ASSERT_TRUE(events.waitFor("autoread:QuedarLUC:202:read: scripted failure"));
        const bool twn4 = model == "Elatec";
        // The failure event is awaited before counting, so a retry has already taken place. Elatec
        // gives two reads and Yarus one, although the script fails each of them alike.
        EXPECT_EQ(script->reads.load(), twn4 ? 2 : 1);
        size_t quickSearches = 0;
        for (const auto& c : d->calls())
            quickSearches += c.op == Op::SearchTag && c.args.at(0) == 10;
        // A quick search is a SearchTag whose first argument is 10. The comparison adds 0 or 1 per
        // call, and the single one for Elatec goes with its one extra read.
        EXPECT_EQ(quickSearches, twn4 ? 1u : 0u);
    }
}

} // namespace
