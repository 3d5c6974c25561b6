// Control commands from other threads while a host works the simulated Yarus terminal over
// its pty.
#include "SerialPort.h"
#include "sim/t2151/YarusControl.h"
#include "sim/t2151/YarusSimulator.h"
#include "support/LogCapture.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(YarusSimConcurrency, ControlWhileAHostWorksTheTerminal)
{
    LogCapture log;
    auto core = std::make_shared<Sim::ReaderCore>(Sim::T2151Terminal::Slots);
    auto sim = std::make_shared<Sim::YarusSimulator>(std::make_shared<Sim::T2151Terminal>(core));
    // The control object works on the very simulator that serves the pty, so its commands and the
    // host's frames meet in shared state.
    Sim::YarusControl control(sim);
    ASSERT_TRUE(sim->start()) << sim->error();
    SerialPort port;
    ASSERT_TRUE(port.open(sim->path(), 9600, 1000, 8, 1, 0));
    T2151::Transport transport(port);
    T2151::Reader reader(transport);

    // Scene and terminal changes that leave the ping and the slot query of slot 0 alone.
    const char* lines[] = {
        R"({"cmd":"place","card":{"kind":"simple","uid":"04010203040506","atqa":"0344","sak":"20","ats":"0675"}})",
        R"({"cmd":"state"})",
        R"({"cmd":"insertSam","slot":3,"sam":{"kind":"simple","atr":"3B00"}})",
        R"({"cmd":"set","model":"Yarus-2","hardwareStatus":1,"rebootFlag":"none"})",
        R"({"cmd":"answer","code":2,"noise":"55"})",
        R"({"cmd":"log"})",
        R"({"cmd":"files"})",
        R"({"cmd":"remove"})",
        R"({"cmd":"removeSam","slot":3})",
        R"({"cmd":"set","model":"Yarus","hardwareStatus":0,"rebootFlag":1})",
        R"({"cmd":"clearFaults"})",
        R"({"cmd":"clearLog"})",
    };
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t)
        churners.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); !stop; ++i) {
                const auto answer = nlohmann::json::parse(control.handle(lines[i % std::size(lines)]));
                // An answer without an "ok" field counts as refused too.
                if (!answer.value("ok", false))
                    ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

    // Failures are counted rather than asserted inside the loop: returning from the test while the
    // threads are still joinable would end the whole program.
    int pings = 0, slotQueries = 0;
    for (int i = 0; i < 150; ++i) {
        pings += reader.ping({0xDE, 0xAD, 0xBE, 0xEF}, 1000) == 0;
        // Starts as true, so a query that succeeds without filling it in is not counted.
        bool present = true;
        slotQueries += reader.getSlotStatus(0, present) == 0 && !present;
    }
    stop = true;
    for (auto& t : churners)
        t.join();
    // Checked after the joins, when no thread can raise refused any more.
    EXPECT_EQ(pings, 150);
    EXPECT_EQ(slotQueries, 150);
    EXPECT_EQ(refused, 0);
    port.close();
    sim->stop();
}

} // namespace
