// RFID::Manager, the facade: its signals re-emit the core's on the emitting thread, it runs
// and stops the core's service, and an exception from a slot leaves runSync.
#include "rfid/Manager.h"

#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/NfcTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

using namespace ManagerTesting;
using nlohmann::json;
using NfcTesting::Op;

namespace {

const std::string K = "[Kestrion] ";
const NFC::Bytes Uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const std::string UidText = "04112233445566";

class ManagerFacade : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Info);
        // Turns a failure reported by the scripted driver into a failure of the running test,
        // together with its message.
        driver->setFailureHandler([](const std::string& message) { ADD_FAILURE() << message; });
    }
    void TearDown() override
    {
        Log::setLevel(Log::Debug);
        std::filesystem::remove_all(firmware);
    }

    RFID::Config config() const
    {
        return RFID::Config(scriptedSection(firmware));
    }

    LogCapture log;
    // A ProgressDriver rather than the plain scripted one, because the thread test needs
    // percentages reported during an update and the id of the thread that reports them. It must
    // precede device, which is built from it.
    std::shared_ptr<ProgressDriver> driver = std::make_shared<ProgressDriver>();
    ScriptedDevice device{driver};
    ScriptedFormats formats;
    std::string firmware = tempDir();
};

TEST_F(ManagerFacade, EventsArriveOnTheThreadThatEmitsThem)
{
    healthy(*driver, describe("Terminal Technologies", "Monet", "1.0"));
    std::ofstream(firmware + "/MonetFW.mfh") << "x";
    // Of these six values just 5, 10 and 99 appear as progress events below; 3, 8 and 100 yield
    // none. The 1:2 in each event is the remaining time that the log prints as 01:02.
    driver->percents = {3, 5, 8, 10, 99, 100};
    driver->expect(Op::UpdateFirmware).answer([] {
        Sim::ScriptedDriver::Answer a;
        a.reboot = true;
        return a;
    }());
    driver->expect(Op::SearchTag).tag(NFC::Tag::EMV, Uid, {});
    driver->expect(Op::EMVCheckPresence).result(false);
    driver->expect(Op::Status).result(false);
    formats.add("EMV");

    Recorder events;
    RFID::Manager manager(config(), std::make_shared<NFC::Reader>());
    events.attach(manager);
    std::promise<std::thread::id> loopId;
    // runSync occupies its caller, so it gets a thread of its own. The promise hands that thread's
    // id back, and get() blocks until it is set, so managerThread is valid before the first
    // comparison.
    std::thread loop([&] {
        loopId.set_value(std::this_thread::get_id());
        manager.runSync();
    });
    const std::thread::id managerThread = loopId.get_future().get();
    // Updated (no wait for a Monet terminal), reopened, then Idle.
    ASSERT_TRUE(events.waitFor("state:1", 2));
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));
    ASSERT_TRUE(events.waitFor("reset", 1, std::chrono::seconds(20)));
    manager.stop();
    loop.join();

    const std::vector<std::string> expected{
        "state:1", "info", "state:4", "progress:5:1:2", "progress:10:1:2", "progress:99:1:2", "state:0", "state:1",
        "info", "state:2", "found:" + UidText, "state:3", "autoread:EMV:0:No error", "removed:" + UidText, "state:2",
        "state:5", "error:100:Device I/O error", "reset"};
    auto texts = events.texts();
    // Without this check a list that is too short would be padded with empty strings by resize. It
    // may be longer, since the manager goes on from Error until the stop takes effect, so only the
    // first part is compared.
    ASSERT_GE(texts.size(), expected.size()) << ::testing::PrintToString(texts);
    texts.resize(expected.size()); // reopened from Error after that
    EXPECT_EQ(texts, expected);
    // Nothing is moved to another thread: progress events carry the id of the driver's progress
    // thread, the others that of the thread inside runSync.
    for (const Event& e : events.events()) {
        SCOPED_TRACE(e.text);
        if (e.text.rfind("progress:", 0) == 0)
            EXPECT_EQ(e.thread, driver->progressThread());
        else
            EXPECT_EQ(e.thread, managerThread);
    }
    // Keeps the loop above meaningful: if both ids were the same, it could not tell the two
    // emitting threads apart.
    EXPECT_NE(driver->progressThread(), managerThread);
    EXPECT_EQ(events.count("samChanged"), 0u);
    EXPECT_TRUE(log.contains(K + "Update Progress :    5% (ETA: 01:02)"));
    EXPECT_TRUE(std::filesystem::exists(firmware + "/MonetFW.mfh.done"));
}

TEST_F(ManagerFacade, RunAndStop)
{
    healthy(*driver, describe("T21xx", "Yarus", "1.0"));
    // Lets the test stop the service at a known point: the driver is held inside a search, so
    // whatever is queued meanwhile cannot be handled before release().
    SearchHold hold(*driver);
    Recorder events;
    size_t beforeDestruction = 0;
    {
        RFID::Manager manager(config(), std::make_shared<NFC::Reader>());
        events.attach(manager);

        // Not running: stop queues and logs nothing.
        manager.stop();
        EXPECT_FALSE(log.contains(K + "Stopping service..."));

        std::atomic<bool> returned{false};
        std::thread loop([&] {
            manager.runSync();
            returned = true;
        });
        ASSERT_TRUE(events.waitFor("state:1"));
        // Already running: both return at once and change nothing.
        guarded("runSync", [&] { manager.runSync(); });
        manager.runAsync();
        EXPECT_EQ(log.count(K + "Running service..."), 1u);
        EXPECT_FALSE(log.contains(K + "Running service in new thread..."));

        ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(false, 1, 0); }));
        hold.waitHeld();
        // Held in a search: stop returns without waiting, the beep waits behind the stop.
        manager.stop();
        // The beep is accepted although a stop is already queued ahead of it. The loop takes the
        // stop first and ends, so the beep stays in the queue and its log line is missing after
        // the join.
        EXPECT_TRUE(manager.beepOK());
        // Shows that stop() did not wait: it has returned while runSync is still held in the
        // search.
        EXPECT_FALSE(returned.load());
        hold.release();
        loop.join();
        EXPECT_TRUE(inOrder(log.messages(), {K + "Stopping service...", K + "Service stopped"}));
        EXPECT_FALSE(log.contains(K + "Beeping buzzer : vol=50, freq=2600, on=70, off=30"));

        // Run again: from the start, and the beep left in the queue is handled.
        std::thread again([&] { manager.runSync(); });
        ASSERT_TRUE(log.waitFor(K + "Beeping buzzer : vol=50, freq=2600, on=70, off=30"));
        // One opening for each of the two runs: the second starts by opening the device again
        // instead of going on with the old connection.
        EXPECT_EQ(log.count(K + "Opening RFID reader device : scripted @ 115200 baud"), 2u);
        manager.stop();
        again.join();
        // Taken after the join, when the loop can emit nothing more, so any event counted beyond
        // this must come from the destructor.
        beforeDestruction = events.size();
    }
    EXPECT_EQ(events.size(), beforeDestruction) << "destruction calls no slot";

    // Run on a thread of its own and stopped: neither run does anything any more.
    RFID::Manager manager(config(), std::make_shared<NFC::Reader>());
    manager.runAsync();
    ASSERT_TRUE(log.waitFor(K + "State changed: 1 (Idle)"));
    manager.stop();
    // Three, because the log still holds the two stops of the first manager's runs; its stop
    // before running logged nothing.
    ASSERT_TRUE(testsync::waitUntil([&] { return log.count(K + "Stopping service...") == 3; }));
    // Empties the log so that the two checks below see just what the last runSync and runAsync
    // write. Unlike the first manager, which was run by runSync and could run again, this one
    // stays stopped after runAsync.
    log.clear();
    guarded("runSync", [&] { manager.runSync(); });
    manager.runAsync();
    EXPECT_FALSE(log.contains(K + "Running service..."));
    EXPECT_FALSE(log.contains(K + "Running service in new thread..."));
}

TEST_F(ManagerFacade, AThrowingSlotEndsTheEmissionAndLeavesRunSync)
{
    healthy(*driver, describe("T21xx", "Yarus", "1.0"));
    driver->expect(Op::SearchTag).tag(NFC::Tag::ISO14443A, Uid, {});
    Recorder events;
    std::atomic<int> before{0}, after{0};
    // Stays "nothing" if runSync returns normally. The loop thread writes it and the test reads it
    // after the join, so a plain string is enough.
    std::string caught = "nothing";
    {
        RFID::Manager manager(config(), std::make_shared<NFC::Reader>());
        manager.onCardFound.connect([&](std::shared_ptr<NFC::Tag>) { ++before; });
        // Slots are called in the order of connection. This one stands between the two counters,
        // so before reaches 1 and after stays 0; the recorder, attached last, gets no found event
        // either.
        manager.onCardFound.connect([](std::shared_ptr<NFC::Tag>) { throw std::runtime_error("slot failed"); });
        manager.onCardFound.connect([&](std::shared_ptr<NFC::Tag>) { ++after; });
        events.attach(manager);
        std::thread loop([&] {
            try {
                manager.runSync();
            } catch (const std::runtime_error& e) {
                caught = std::string("runtime_error: ") + e.what();
            } catch (const std::exception& e) {
                caught = std::string("exception: ") + e.what();
            }
        });
        ASSERT_TRUE(events.waitFor("state:1"));
        ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));
        // No stop() is needed: the exception itself ends runSync and with it the thread.
        loop.join();
        EXPECT_EQ(before.load(), 1);
        EXPECT_EQ(after.load(), 0);
        // The runtime_error handler comes first and would have matched that type. The expected
        // text shows that the slot's exception reaches the caller as a plain std::exception,
        // without the message "slot failed".
        EXPECT_EQ(caught, "exception: std::exception");
        // The throw came before the state change that follows detection.
        EXPECT_EQ(events.count("state:3"), 0u);
        EXPECT_EQ(events.count("found:" + UidText), 0u) << "connected after the thrower";
    }
}

} // namespace
