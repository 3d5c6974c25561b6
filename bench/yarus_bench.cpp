// Opening the Yarus terminal through its driver, against the simulated terminal on a pty:
// at the asked speed (ping and description), the speed search at its worst (the terminal at
// 460800, the last speed of the list, with 9600 asked: nine probes, the move and its 500 ms
// pause) and a line where nothing answers (nine probes in vain). The probes wait in tenths
// of a second, the serial port's unit, so the search costs about 100 ms a speed.
#include "Log.h"
#include "sim/t2151/YarusSimulator.h"
#include "terminals/Yarus/Driver.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using Fault = Sim::T2151Terminal::Fault;

void BM_YarusOpenAtAskedSpeed(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    const int baud = static_cast<int>(state.range(0));
    Sim::YarusSimulator sim;
    sim.terminal().setBaudrate(baud);
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    YarusRemote::Driver driver;
    for (auto _ : state) {
        if (!driver.open(sim.path(), baud, nullptr)) {
            state.SkipWithError("open failed");
            break;
        }
        state.PauseTiming();
        driver.close();
        state.ResumeTiming();
    }
    sim.stop();
}
BENCHMARK(BM_YarusOpenAtAskedSpeed)->Arg(9600)->Arg(115200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_YarusWorstSpeedSearch(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    Sim::YarusSimulator sim;
    YarusRemote::Driver driver;
    for (auto _ : state) {
        state.PauseTiming();
        driver.close();
        sim.stop();
        sim.terminal().setBaudrate(460800);
        if (!sim.start()) {
            state.SkipWithError("no pty");
            break;
        }
        state.ResumeTiming();
        if (!driver.open(sim.path(), 9600, nullptr)) {
            state.SkipWithError("open failed");
            break;
        }
    }
    driver.close();
    sim.stop();
}
BENCHMARK(BM_YarusWorstSpeedSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_YarusSilentLine(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    Sim::YarusSimulator sim;
    sim.terminal().injectFault(Fault(Fault::Kind::Silence, -1, {}, 0, true));
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    YarusRemote::Driver driver;
    for (auto _ : state)
        benchmark::DoNotOptimize(driver.open(sim.path(), 9600, nullptr));
    sim.stop();
}
BENCHMARK(BM_YarusSilentLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
