// The ELS10091 driver against the simulated dispenser on a pty, with the device's own times
// unless said otherwise:
// - execute round trips for '?' and 'I', without and with three busy polls, without and with
//   9600-baud pacing (p50 and p99 per case);
// - 10,000 exchanges of which 1,000 are given up (half silent, half busy past the reply
//   deadline; shortened deadlines): threads and resident memory at the start, after 1,000
//   exchanges and at the end;
// - growth of the byte trace (libelx-debug.log beside this program) per status exchange and
//   per card command, and per day at one status poll per second.
#include "dispenser/ELS10091Driver.h"
#include "dispenser/Helpers.h"
#include "sim/dispenser/Els10091Simulator.h"

#include "Percentile.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Driver = vorn::Quillomat::Dispensers::EltraSistemi::ELS10091::Driver;
using Fault = Sim::Els10091Model::Fault;

Fault fault(Fault::Kind kind, int command, int value)
{
    Fault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    return f;
}

size_t threadCount()
{
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

double rssMiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

long traceSize()
{
    struct stat st {};
    const std::string path = Helpers::getExecutableLocation() + "/libelx-debug.log";
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Args: command ('?' or 'I'), busy polls, pacing.
void BM_ExecuteRoundTrip(benchmark::State& state)
{
    const char command = static_cast<char>(state.range(0));
    const int busy = static_cast<int>(state.range(1));
    Sim::Els10091Simulator sim;
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    sim.setPacing(state.range(2) != 0);
    Driver driver(sim.devicePath());
    std::vector<double> ms;
    for (auto _ : state) {
        if (busy)
            sim.model().arm(fault(Fault::BusyPolls, command, busy));
        if (command == 'I')
            sim.model().setCard(Sim::Els10091Model::CardAt::None);
        std::string data, code;
        const auto t0 = std::chrono::steady_clock::now();
        const ErrorCode e = driver.execute(data, code, command, "");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (e != Success)
            state.SkipWithError("exchange failed");
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_ExecuteRoundTrip)
    ->ArgNames({ "cmd", "busy", "paced" })
    ->Args({ '?', 0, 0 })
    ->Args({ 'I', 0, 0 })
    ->Args({ '?', 0, 1 })
    ->Args({ 'I', 0, 1 })
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExecuteRoundTrip)
    ->ArgNames({ "cmd", "busy", "paced" })
    ->Args({ '?', 3, 0 })
    ->Args({ 'I', 3, 0 })
    ->Args({ '?', 3, 1 })
    ->Args({ 'I', 3, 1 })
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TenThousandExchanges(benchmark::State& state)
{
    Sim::Els10091Simulator sim;
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    Driver::Timing timing;
    timing.ackTimeout = std::chrono::milliseconds(50);
    timing.replyTimeout = std::chrono::milliseconds(80);
    timing.pollSleep = std::chrono::milliseconds(10);
    int abandoned = 0, lateTimeouts = 0, otherFailures = 0;
    for (auto _ : state) {
        Driver driver(sim.devicePath(), timing);
        state.counters["threads_start"] = static_cast<double>(threadCount());
        state.counters["rss_start_MiB"] = rssMiB();
        for (int i = 1; i <= 10000; ++i) {
            std::string data, code;
            if (i % 10 == 5) {
                // Half silent, half busy past the reply deadline.
                sim.model().arm(i % 20 == 5 ? fault(Fault::Silent, '?', -1) : fault(Fault::BusyFor, '?', 60000));
                abandoned += driver.execute(data, code, '?', "") == Timeout;
            } else {
                const ErrorCode e = driver.execute(data, code, (i % 2) ? '?' : '}', "");
                lateTimeouts += e == Timeout;
                otherFailures += e != Success && e != Timeout;
            }
            if (i == 1000 || i == 5000 || i == 10000) {
                const std::string at = std::to_string(i);
                state.counters["threads_" + at] = static_cast<double>(threadCount());
                state.counters["rss_" + at + "_MiB"] = rssMiB();
            }
        }
    }
    state.counters["abandoned"] = abandoned;
    // Normal exchanges that missed the shortened deadlines on a loaded machine, and others.
    state.counters["late"] = lateTimeouts;
    state.counters["failed"] = otherFailures;
}
BENCHMARK(BM_TenThousandExchanges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TraceGrowth(benchmark::State& state)
{
    Sim::Els10091Simulator sim;
    if (!sim.start()) {
        state.SkipWithError("no pty");
        return;
    }
    Driver driver(sim.devicePath());
    double perStatus = 0, perIssue = 0, perIssueBusy = 0;
    for (auto _ : state) {
        constexpr int n = 100;
        long before = traceSize();
        for (int i = 0; i < n; ++i) {
            vorn::Quillomat::Dispensers::Status status;
            driver.getStatus(status);
        }
        perStatus = static_cast<double>(traceSize() - before) / n;
        before = traceSize();
        for (int i = 0; i < n; ++i) {
            sim.model().setCard(Sim::Els10091Model::CardAt::None);
            driver.issue();
        }
        perIssue = static_cast<double>(traceSize() - before) / n;
        before = traceSize();
        for (int i = 0; i < 10; ++i) {
            sim.model().setCard(Sim::Els10091Model::CardAt::None);
            sim.model().arm(fault(Fault::BusyPolls, 'I', 3));
            driver.issue();
        }
        perIssueBusy = static_cast<double>(traceSize() - before) / 10;
    }
    state.counters["bytes_per_status"] = perStatus;
    state.counters["bytes_per_card_command"] = perIssue;
    state.counters["bytes_per_card_command_3busy"] = perIssueBusy;
    state.counters["MB_per_day_1Hz_status"] = perStatus * 86400 / 1e6;
}
BENCHMARK(BM_TraceGrowth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
