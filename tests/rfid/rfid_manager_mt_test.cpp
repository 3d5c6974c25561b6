// The card manager under concurrent clients (also run under ThreadSanitizer): failing
// requests of two threads while cards are read, LED requests beside the manager thread's
// reader calls, and the direct reads while the states change.
#include "rfid/Manager.h"

#include "nfc/NFCReader.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/ManagerTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ManagerTesting;
using nlohmann::json;
using State = RFID::Manager::State;

namespace {

// The in-process simulated reader, failing the test when two calls are inside it at once.
class OverlapCheckingDriver : public Sim::CoreDriver {
public:
    using CoreDriver::CoreDriver;

    // Counts entries made while another call was still inside. The LED test expects it to stay 0.
    std::atomic<int> overlaps{0};
    std::atomic<int> ledCalls{0};

    // Counted before the guard, so the number shows how many LED calls reached the driver,
    // overlapping or not.
    bool setLEDs(uint8_t mask) override
    {
        ++ledCalls;
        return guard([&] { return CoreDriver::setLEDs(mask); });
    }
    bool setScreen(Screen screen) override { return guard([&] { return CoreDriver::setScreen(screen); }); }
    bool enableRF() override { return guard([&] { return CoreDriver::enableRF(); }); }
    bool disableRF() override { return guard([&] { return CoreDriver::disableRF(); }); }
    bool status() override { return guard([&] { return CoreDriver::status(); }); }
    bool beep(uint8_t v, uint16_t f, uint16_t on, uint16_t off) override
    {
        return guard([&] { return CoreDriver::beep(v, f, on, off); });
    }
    bool searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout) override
    {
        return guard([&] { return CoreDriver::searchTag(type, uid, ats, timeout); });
    }
    bool ISO14443_checkPresence() override { return guard([&] { return CoreDriver::ISO14443_checkPresence(); }); }
    bool ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response) override
    {
        return guard([&] { return CoreDriver::ISO14443_TDX3(request, response); });
    }
    bool ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response) override
    {
        return guard([&] { return CoreDriver::ISO14443_TDX4(request, response); });
    }

private:
    // Observes overlap without preventing it; a lock here would hide what the test looks for.
    // fetch_add returns the count before this caller: the first gets 0, and a second one entering
    // before the first leaves gets 1 and adds an overlap.
    template <typename F>
    bool guard(F&& call)
    {
        if (m_inside.fetch_add(1) != 0)
            ++overlaps;
        // Widens the window in which a second caller would be seen.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const bool result = call();
        m_inside.fetch_sub(1);
        return result;
    }

    std::atomic<int> m_inside{0};
};

class ManagerConcurrency : public ::testing::Test {
protected:
    // Refusals and state changes come by the thousand in these loops, so the informational log
    // lines are switched off.
    void SetUp() override { Log::setLevel(Log::Warning); }
    void TearDown() override { Log::setLevel(Log::Debug); }

    ScriptedFormats formats;
};

TEST_F(ManagerConcurrency, TwoClientsEachSeeTheirOwnFailuresWhileCardsAreRead)
{
    // The returned scripts count the card readers made for the two formats; the sum is checked at
    // the end.
    auto desfire = formats.add("VornDESv2");
    auto ultralight = formats.add("VornLUC");
    Twn4 twn4;
    Recorder events;
    RFID::Manager manager(RFID::Config(twn4.section()), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    ASSERT_TRUE(events.waitFor("state:1"));
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));

    std::atomic<bool> done{false};
    // Failures are counted in the client threads and judged after the join. The request counters
    // show that the loops really ran beside the card reads.
    std::atomic<int> wrongA{0}, wrongB{0}, requestsA{0}, requestsB{0};
    std::thread a([&] {
        while (!done) {
            EXPECT_EQ(manager.readCard("Bogus", 1, 0), nullptr);
            const RFID::Error e = manager.error();
            // Two answers are right, depending on the moment: without a card the request ends at
            // the presence check (200), with one it gets as far as the template name (201).
            // Anything else, such as a 301, would be the other client's error.
            const bool mine = (e.code() == 200 && e.what() == "Card not present")
                || (e.code() == 201 && e.what() == "Unknown card template: Bogus");
            wrongA += !mine;
            ++requestsA;
        }
    });
    std::thread b([&] {
        while (!done) {
            EXPECT_FALSE(manager.disableSam(1));
            const RFID::Error e = manager.error();
            // With no card in process the empty slot is reported (301); while a card is present
            // the change is refused before that (103).
            const bool mine = (e.code() == 301 && e.what() == "SAM in requested slot, is not initialized")
                || (e.code() == 103 && e.what() == "Cannot change SAM status while processing card");
            wrongB += !mine;
            ++requestsB;
        }
    });

    // Alternates two cards. The recorder keeps old events, so the wait names the occurrence:
    // rounds 0, 2 and 4 wait for the first, second and third "found" of the same UID, as i / 2 + 1
    // gives 1, 2, 3.
    for (int i = 0; i < 6; ++i) {
        const bool even = i % 2 == 0;
        const std::string uid = even ? "04A1B2C3D4E5F6" : "04112233445566";
        twn4.place(even ? desfireImage(uid) : ultralightImage(uid));
        ASSERT_TRUE(events.waitFor("found:" + uid, static_cast<size_t>(i / 2 + 1)));
        twn4.remove();
        // Waiting for the removal keeps the next card from being placed while this one still
        // counts as present.
        ASSERT_TRUE(events.waitFor("removed:" + uid, static_cast<size_t>(i / 2 + 1)));
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(wrongA.load(), 0);
    EXPECT_EQ(wrongB.load(), 0);
    EXPECT_GT(requestsA.load(), 0);
    EXPECT_GT(requestsB.load(), 0);
    // Six placements need at least one card reader each.
    EXPECT_GE(desfire->made.load() + ultralight->made.load(), 6);
}

TEST_F(ManagerConcurrency, LedRequestsNeverOverlapTheManagersReaderCalls)
{
    formats.add("VornDESv2");
    auto core = std::make_shared<Sim::ReaderCore>();
    auto driver = std::make_shared<OverlapCheckingDriver>(core);
    ScriptedDevice device(driver);
    Recorder events;
    // SAMs are switched off, so the start does not depend on one being found.
    RFID::Manager manager(RFID::Config(json{{"device", "core"}, {"samEnabled", false}}), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    ASSERT_TRUE(events.waitFor("state:1"));
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));

    std::atomic<bool> done{false};
    std::vector<std::thread> leds;
    for (int t = 0; t < 2; ++t)
        leds.emplace_back([&, t] {
            // The two threads start at masks 0 and 1 and count up; the counter wraps from 255 to
            // 0, and the low four bits give 0 to 15.
            for (unsigned char mask = static_cast<unsigned char>(t); !done; mask = static_cast<unsigned char>(mask + 1))
                manager.setLed(mask & 0x0F);
        });
    for (int i = 0; i < 10; ++i) {
        core->placeCard(Sim::DESFireCard::fromJson(desfireImage("04A1B2C3D4E5F6").dump()));
        // The automatic read has to finish before the card goes, so every round has a full series
        // of reader calls for the LED threads to collide with.
        ASSERT_TRUE(events.waitFor("autoread:VornDESv2:0:No error", static_cast<size_t>(i + 1)));
        core->removeCard();
        ASSERT_TRUE(events.waitFor("removed:04A1B2C3D4E5F6", static_cast<size_t>(i + 1)));
    }
    done = true;
    for (auto& t : leds)
        t.join();
    // Read after the joins, when the LED threads can add nothing more. The minimum number of LED
    // calls below keeps the zero from being the result of idle threads.
    EXPECT_EQ(driver->overlaps.load(), 0);
    EXPECT_GT(driver->ledCalls.load(), 20);
}

TEST_F(ManagerConcurrency, DirectReadsWhileTheStatesChange)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto driver = std::make_shared<Sim::CoreDriver>(core);
    ScriptedDevice device(driver);
    Recorder events;
    RFID::Manager manager(RFID::Config(json{{"device", "core"}, {"samEnabled", false}}), std::make_shared<NFC::Reader>());
    events.attach(manager);
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0}, reads{0};
    std::vector<std::thread> readers;
    // Started before the manager, so the reads also cover the time before and during the opening
    // of the device.
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                const auto status = manager.status();
                // The flag must fit the state of the same snapshot. A status put together from two
                // moments could say Idle and inactive at once.
                const bool active = status.state == State::Idle || status.state == State::Searching
                    || status.state == State::CardFound;
                // Each comparison adds 0 or 1, so the counter sums up the violated rules of all
                // threads.
                inconsistent += status.active != active;
                inconsistent += status.state != State::Error && status.error.code() != 0;
                // The model is either still empty or complete; a half-written string would be
                // neither.
                const std::string model = manager.info().model();
                inconsistent += !model.empty() && model != "Elatec";
                inconsistent += !manager.sams().empty();
                (void)manager.error();
                ++reads;
            }
        });
    manager.runAsync();
    ASSERT_TRUE(events.waitFor("state:1"));
    for (int i = 0; i < 10; ++i) {
        // Without automatic reading the manager stays at the found card until disableRF ends the
        // round.
        ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(false, 1, 0); }));
        core->placeCard(Sim::UltralightCard::ultralightEV1({0x04, 1, 2, 3, 4, 5, 6}));
        ASSERT_TRUE(events.waitFor("state:3", static_cast<size_t>(i + 1)));
        // RF goes off before the card does, so the next round starts from Idle and reaches
        // CardFound (state:3) once more.
        ASSERT_TRUE(guarded("disableRF", [&] { return manager.disableRF(); }));
        core->removeCard();
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

} // namespace
