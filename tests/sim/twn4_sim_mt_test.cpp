// Control calls from another thread while a driver works the simulated reader.
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using NFC::Bytes;

namespace {

// Scene changes as a test or the control socket makes them, on their own thread.
void churn(Sim::Control& control, std::atomic<bool>& stop)
{
    const char* lines[] = {
        R"({"cmd":"place","card":{"kind":"simple","uid":"04010203040506","atqa":"0344","sak":"20","ats":"0675"}})",
        R"({"cmd":"fault","kind":"truncate","medium":"card","after":1,"value":1})",
        R"({"cmd":"state"})",
        R"({"cmd":"dump","target":"card"})",
        R"({"cmd":"insertSam","slot":0,"sam":{"kind":"simple","atr":"3B00"}})",
        R"({"cmd":"log"})",
        R"({"cmd":"remove"})",
        R"({"cmd":"removeSam","slot":0})",
        R"({"cmd":"clearLog"})",
    };
    size_t i = 0;
    while (!stop) {
        control.handle(lines[i++ % std::size(lines)]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True for at least `least`, then until `done`, for a minute at most.
bool keepGoing(std::chrono::steady_clock::time_point t0, std::chrono::milliseconds least, bool done)
{
    const auto spent = std::chrono::steady_clock::now() - t0;
    return spent < least || (!done && spent < std::chrono::seconds(60));
}

TEST(Twn4SimConcurrency, ControlWhileTheTwn4DriverPollsOverThePty)
{
    LogCapture log;
    auto core = std::make_shared<Sim::ReaderCore>();
    Sim::Control control(core);
    Twn4Testing::PatientProbes probes;
    Sim::Twn4Simulator sim(core, PRS::BinaryCrc);
    ASSERT_TRUE(sim.start()) << sim.error();
    ElatecTWN::Driver driver;
    ASSERT_TRUE(driver.open(sim.path(), 0, nullptr));

    std::atomic<bool> stop{false};
    std::thread other([&] { churn(control, stop); });
    // Churn for a while, and on until the driver has seen a card at least once, however
    // slowly the machine runs both threads.
    int found = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (keepGoing(t0, std::chrono::milliseconds(800), found > 0)) {
        int type;
        Bytes uid, ats, rx;
        if (driver.searchTag(type, uid, ats, 20)) {
            ++found;
            driver.ISO14443_TDX4({0x60}, rx);
        }
        driver.ISO7816_powerOn(0, nullptr);
    }
    stop = true;
    other.join();
    EXPECT_GT(found, 0);
    EXPECT_TRUE(driver.status());
}

TEST(Twn4SimConcurrency, ControlWhileTheInProcessDriverWorks)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    Sim::Control control(core);
    auto driver = std::make_shared<Sim::CoreDriver>(core);
    ASSERT_TRUE(driver->open("sim", 0, nullptr));

    std::atomic<bool> stop{false};
    std::thread other([&] { churn(control, stop); });
    int answered = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (keepGoing(t0, std::chrono::milliseconds(500), answered > 0)) {
        int type, sw;
        Bytes uid, ats, rx;
        if (driver->searchTag(type, uid, ats, 5) && driver->ISO14443_TDX4({0x01, 0x02}, rx))
            ++answered;
        if (driver->ISO7816_powerOn(0, nullptr)) {
            NFC::Driver::TPDUHeader h{0x00, 0xCA, 0, 0, 0};
            driver->ISO7816_exchangeTPDU(0, h, nullptr, &rx, sw);
        }
    }
    stop = true;
    other.join();
    EXPECT_GT(answered, 0);
}

} // namespace
