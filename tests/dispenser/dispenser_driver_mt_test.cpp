// The ELS10091 driver's workers under load: abandoned exchanges leave no thread, no record and
// no frame behind, and the simulator's controls may be used while the line is busy.
#include "DispenserTesting.h"

#include "sim/dispenser/DispenserControl.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/LogCapture.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

using namespace DispenserTesting;
using vorn::Quillomat::Dispensers::Status;
using Fault = Sim::Els10091Model::Fault;
using testsync::waitUntil;

namespace {

Fault fault(Fault::Kind kind, int command, int value = -1)
{
    Fault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    return f;
}

TEST(DispenserDriverWorkers, FiftyTimeOutsOfEachKindLeaveNoThreadBehind)
{
    LogCapture logs;
    Sim::Els10091Simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    // The driver has no thread of its own between exchanges.
    const size_t threads = threadCount();
    auto timing = fastTiming();
    timing.ackTimeout = std::chrono::milliseconds(300);
    timing.replyTimeout = std::chrono::milliseconds(200);
    auto driver = std::make_unique<ELSDriver>(sim.devicePath(), timing);
    // Between exchanges the worker given up on is gone, and whatever the device answered to
    // it has arrived (a byte still on its way when the next frame goes out would be read as
    // that frame's answer; the next worker discards what has arrived).
    const auto settled = [&] { return threadCount() == threads && sim.idle(); };
    for (int i = 0; i < 50; ++i) {
        Status status;
        sim.model().arm(fault(Fault::Silent, '?'));
        ASSERT_EQ(driver->getStatus(status), Timeout) << i;
        ASSERT_TRUE(waitUntil(settled)) << threadCount() << " threads, " << threads << " before";
        sim.model().arm(fault(Fault::BusyFor, 'I', 60000));
        ASSERT_EQ(driver->issue(), Timeout) << i;
        ASSERT_TRUE(waitUntil(settled)) << threadCount() << " threads, " << threads << " before";
    }
    // Destroyed right after giving up: the destructor waits for the last worker.
    sim.model().arm(fault(Fault::Silent, '?'));
    Status status;
    EXPECT_EQ(driver->getStatus(status), Timeout);
    driver.reset();
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; })) << threadCount() << " vs " << threads;
    // On a loaded machine an ACK of the busy device may itself come too late; a time-out it
    // is either way.
    const size_t ackTimeouts = logs.count("[EltraSistemi::ELS10091::Driver] ACK timed-out");
    EXPECT_GE(ackTimeouts, 51u);
    EXPECT_EQ(ackTimeouts + logs.count("[EltraSistemi::ELS10091::Driver] Reply timed-out"), 101u);
    EXPECT_EQ(logs.count("[EltraSistemi::ELS10091::Driver] Wrapper thread was not done. Killing!"), 101u);
}

// A worker that was still waiting for the line when its call gave up must not send its
// command later: an issue reported as Timeout never hands out a ticket.
TEST(DispenserDriverWorkers, GivenUpWorkerWaitingForTheLineSendsNothing)
{
    LogCapture logs;
    Sim::Els10091Simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    auto timing = fastTiming();
    timing.ackTimeout = std::chrono::milliseconds(300);
    timing.replyTimeout = std::chrono::milliseconds(20000);
    timing.pollSleep = std::chrono::milliseconds(100); // 100 polls outlast the busy device
    auto driver = std::make_unique<ELSDriver>(sim.devicePath(), timing);

    // One caller holds the line with a slow firmware query...
    sim.model().arm(fault(Fault::BusyFor, '}', 3000));
    auto slow = std::async(std::launch::async, [&] {
        std::string version;
        return driver->getFirmwareVersion(version);
    });
    ASSERT_TRUE(waitUntil([&] { return sim.commandFrames() == 1; }));
    // ...while another one gives up waiting for it.
    EXPECT_EQ(driver->issue(), Timeout);
    EXPECT_EQ(slow.get(), Success);
    driver.reset();

    for (const auto& e : sim.log()) {
        EXPECT_FALSE(e.kind == "command" && e.command == 'I') << "the issue went out";
    }
    EXPECT_EQ(sim.model().card(), Sim::Els10091Model::CardAt::None);
}

TEST(DispenserDriverWorkers, SimulatorControlsWhileTheLineIsBusy)
{
    LogCapture logs;
    auto sim = std::make_shared<Sim::Els10091Simulator>();
    ASSERT_TRUE(sim->start()) << sim->error();
    Sim::DispenserControl control(sim);
    // Not about times: the device's own byte wait, and deadlines no busy machine reaches,
    // so that only a lost or garbled frame fails an exchange.
    auto timing = fastTiming();
    timing.byteTimeout = std::chrono::milliseconds(1000);
    timing.ackTimeout = std::chrono::milliseconds(30000);
    timing.replyTimeout = std::chrono::milliseconds(30000);
    ELSDriver driver(sim->devicePath(), timing);

    std::atomic<bool> done { false };
    std::thread controller([&] {
        const char* lines[] = {
            R"({"cmd":"set","level":"reserve","sensors":[true,false,true,false,true,false]})",
            R"({"cmd":"state"})",
            R"({"cmd":"fault","kind":"busyPolls","command":"?","value":1})",
            R"({"cmd":"log"})",
            R"({"cmd":"set","level":"full","pacing":false})",
            R"({"cmd":"clearLog"})",
        };
        for (size_t i = 0; !done; ++i) {
            EXPECT_NE(control.handle(lines[i % 6]).find(R"("ok":true)"), std::string::npos);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 100; ++i) {
        Status status;
        EXPECT_EQ(driver.getStatus(status), Success);
        EXPECT_EQ(driver.issue(), Success);
        EXPECT_EQ(driver.eject(), Success);
        EXPECT_EQ(driver.accept(), Success);
    }
    done = true;
    controller.join();
    // On failure, the driver's errors and warnings tell which way the exchange went.
    if (::testing::Test::HasFailure())
        for (const auto& l : logs.lines())
            if (l.priority <= 4)
                std::printf("%s\n", l.text.c_str());
}

} // namespace
