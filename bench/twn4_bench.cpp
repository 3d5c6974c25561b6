// The TWN4 driver against the simulated reader on a pty: open time per framing mode and
// with no reader, search polling over an empty field, a search while the reader is
// unplugged, and the worst case of status(). The simulator runs on a thread of its own, so
// the host's share is the CPU time of the benchmark's thread alone. System calls per framed
// exchange: bench/twn4_syscalls.sh runs BM_Exchanges under strace.
#include "Log.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Twn4Simulator.h"

#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

// The daemon runs at info level; debug lines of every frame would dominate the figures.
const bool infoLevel = [] {
    Log::setLevel(Log::Info);
    return true;
}();

// CPU time of the calling thread: the host's side only, not the simulator's thread.
double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A simulated reader on a pty with the TWN4 driver open on it.
struct SimulatedReader {
    explicit SimulatedReader(int mode, int latency = 0) : sim(core, mode)
    {
        core->setLatency(latency);
        ok = sim.start() && driver.open(sim.path(), 0, nullptr);
    }
    /// False, with the benchmark marked skipped, when the reader did not come up.
    bool ready(benchmark::State& state)
    {
        if (!ok)
            state.SkipWithError("no reader");
        return ok;
    }
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim;
    ElatecTWN::Driver driver;

private:
    bool ok = false;
};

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

// One 1000 ms search over an empty field in mode range(0) at range(1) ms simulator latency:
// polls per second, the host thread's CPU share and the whole process's (host and
// simulator together).
void BM_SearchEmptyField(benchmark::State& state)
{
    SimulatedReader r(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (!r.ready(state))
        return;
    uint64_t polls = 0;
    double cpu = 0, hostCpu = 0, wall = 0;
    for (auto _ : state) {
        r.core->clearLog();
        const double c0 = cpuSeconds();
        const double h0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        int type;
        NFC::Bytes uid, ats;
        r.driver.searchTag(type, uid, ats, 1000);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        hostCpu += threadCpuSeconds() - h0;
        cpu += cpuSeconds() - c0;
        polls += r.core->counters().searches;
    }
    state.counters["polls_per_s"] = polls / wall;
    state.counters["host_cpu_percent"] = 100.0 * hostCpu / wall;
    state.counters["process_cpu_percent"] = 100.0 * cpu / wall;
    state.counters["host_us_per_poll"] = polls ? 1e6 * hostCpu / polls : 0;
}
BENCHMARK(BM_SearchEmptyField)
    ->Args({2, 0})
    ->Args({2, 5})
    ->Args({1, 0})
    ->Args({1, 5})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// searchTag(1000) while the reader is unplugged: how long one call takes and the host
// thread's CPU time for it.
void BM_SearchUnplugged(benchmark::State& state)
{
    SimulatedReader r(PRS::Binary);
    if (!r.ready(state))
        return;
    r.core->setUnplugged(true);
    // The simulator closes its pty from its own thread; wait until the line is gone.
    for (int i = 0; i < 500 && r.driver.beep(0, 0, 0, 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double hostCpu = 0, wall = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        const double h0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        int type;
        NFC::Bytes uid, ats;
        r.driver.searchTag(type, uid, ats, 1000);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        hostCpu += threadCpuSeconds() - h0;
        ++calls;
    }
    state.counters["ms_per_call"] = 1e3 * wall / calls;
    state.counters["host_cpu_ms_per_call"] = 1e3 * hostCpu / calls;
}
BENCHMARK(BM_SearchUnplugged)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(1) framed exchanges (the version text) in mode range(0). Run under strace by
// bench/twn4_syscalls.sh, which takes the difference between two counts as the cost of the
// exchanges alone.
void BM_Exchanges(benchmark::State& state)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim(core, static_cast<int>(state.range(0)));
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    PRS prs(sim.path(), static_cast<int>(state.range(0)));
    const NFC::Bytes request{0xFF};
    for (auto _ : state) {
        NFC::Bytes response;
        for (int64_t i = 0; i < state.range(1); ++i)
            if (prs.xfer(0x0004, &request, &response) != 0)
                state.SkipWithError("exchange failed");
    }
}
BENCHMARK(BM_Exchanges)
    ->ArgsProduct({{2, 1}, {200, 400}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StatusSilentReader(benchmark::State& state)
{
    SimulatedReader r(PRS::Binary);
    if (!r.ready(state))
        return;
    r.core->setSilent(true);
    for (auto _ : state)
        r.driver.status();
}
BENCHMARK(BM_StatusSilentReader)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
