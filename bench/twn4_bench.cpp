// The TWN4 driver against the simulated reader on a pty: open time per framing mode and
// with no reader, search polling over an empty field, and the worst case of status().
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Twn4Simulator.h"

#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace {

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_OpenPerMode(benchmark::State& state)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim(core, static_cast<int>(state.range(0)));
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    for (auto _ : state) {
        ElatecTWN::Driver driver;
        if (!driver.open(sim.path(), 0, nullptr))
            state.SkipWithError("open failed");
    }
}
BENCHMARK(BM_OpenPerMode)->Arg(2)->Arg(18)->Arg(1)->Arg(17)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenWithoutReader(benchmark::State& state)
{
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    for (auto _ : state) {
        ElatecTWN::Driver driver;
        if (driver.open(name, 0, nullptr))
            state.SkipWithError("opened a silent line");
        tcflush(master, TCIOFLUSH);
    }
    ::close(master);
    ::close(slave);
}
BENCHMARK(BM_OpenWithoutReader)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 1000 ms search over an empty field: polls per second and the process's CPU share
// (driver and simulator together).
void BM_SearchEmptyField(benchmark::State& state)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    core->setLatency(static_cast<int>(state.range(0)));
    Sim::Twn4Simulator sim(core, PRS::Binary);
    ElatecTWN::Driver driver;
    if (!sim.start() || !driver.open(sim.path(), 0, nullptr)) {
        state.SkipWithError("no reader");
        return;
    }
    uint64_t polls = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        core->clearLog();
        const double c0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        int type;
        NFC::Bytes uid, ats;
        driver.searchTag(type, uid, ats, 1000);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpuSeconds() - c0;
        polls += core->counters().searches;
    }
    state.counters["polls_per_s"] = polls / wall;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_SearchEmptyField)->Arg(0)->Arg(5)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusSilentReader(benchmark::State& state)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim(core, PRS::Binary);
    ElatecTWN::Driver driver;
    if (!sim.start() || !driver.open(sim.path(), 0, nullptr)) {
        state.SkipWithError("no reader");
        return;
    }
    core->setSilent(true);
    for (auto _ : state)
        driver.status();
}
BENCHMARK(BM_StatusSilentReader)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
