// The dispenser manager on the simulated dispenser (9600-baud pacing, the device's own times),
// with the udev chain of an FT232R adapter served in-process:
// - rebuild after a plug: factory plus driver construction, and the longest wait of a
//   command for mDriverMutex meanwhile;
// - status-callback latency from a change in the simulator to the callback, at "statusPeriod"
//   1000 and 100: idle, with card commands 5 ms apart (requests one at a time, as the MQTT
//   API hands them on), and with card commands back to back without a pause, where the
//   poll's try-lock finds the driver busy on almost every tick (p50, p99 of the changes seen,
//   and the changes not seen within 10 s).
#include "dispenser/Quillomat.h"
#include "sim/dispenser/Els10091Simulator.h"

#include "Percentile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using vorn::Quillomat::Quillomat;
using vorn::Quillomat::SysattrLookup;
using vorn::Quillomat::Dispensers::Status;
using Clock = std::chrono::steady_clock;
using Level = Sim::Els10091Model::Level;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void ftdiChain(dev_t, const std::function<void(const SysattrLookup&)>& visit)
{
    visit([](const std::string&) { return std::nullopt; });
    visit([](const std::string& name) -> std::optional<std::string> {
        if (name == "manufacturer")
            return "FTDI";
        if (name == "product")
            return "FT232R USB UART";
        return std::nullopt;
    });
}

struct Bench {
    std::string dir;
    std::string link;
    Sim::Els10091Simulator sim;
    std::atomic<double> lastFactoryMs { 0 };
    std::unique_ptr<Quillomat> q;

    explicit Bench(int statusPeriod)
        : dir(makeDir()), link(dir + "/dispenser"), sim(std::make_shared<Sim::Els10091Model>(), link)
    {
        sim.start();
        sim.setPacing(true);
        std::ofstream(dir + "/dispsrvd.conf") << "{\"statusPeriod\": " << statusPeriod << "}";
        q = std::make_unique<Quillomat>(link, dir + "/dispsrvd.conf", [this](const std::string& device) {
            const auto t0 = Clock::now();
            auto driver = Quillomat::driverFactory(device, Quillomat::deviceTable(), &ftdiChain);
            lastFactoryMs = msBetween(t0, Clock::now());
            return driver;
        });
    }
    ~Bench()
    {
        q.reset();
        sim.stop();
        std::filesystem::remove_all(dir);
    }
    static std::string makeDir()
    {
        char tmpl[] = "/tmp/quillomat_bench_XXXXXX";
        return ::mkdtemp(tmpl);
    }
};

void BM_RebuildAfterPlug(benchmark::State& state)
{
    Bench b(100);
    std::mutex mutex;
    std::condition_variable cv;
    int changes = 0;
    b.q->addStatusCallback([&](Status) {
        std::lock_guard<std::mutex> g(mutex);
        ++changes;
        cv.notify_all();
    });
    b.q->activate();
    b.q->start();
    auto waitChanges = [&](int n) {
        std::unique_lock<std::mutex> g(mutex);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return changes >= n; });
    };
    std::vector<double> factory, held;
    int expected = 1;
    waitChanges(expected);
    for (auto _ : state) {
        b.sim.unplug();
        waitChanges(++expected);
        // A command prober measures how long commands wait while the rebuild holds the mutex.
        std::atomic<bool> stop { false };
        double longest = 0;
        std::thread prober([&] {
            std::string model;
            while (!stop) {
                const auto t0 = Clock::now();
                b.q->getModel(model);
                longest = std::max(longest, msBetween(t0, Clock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        b.sim.plug();
        const bool back = waitChanges(++expected);
        stop = true;
        prober.join();
        if (!back) {
            state.SkipWithError("no rebuild");
            return;
        }
        factory.push_back(b.lastFactoryMs);
        held.push_back(longest);
    }
    state.counters["factory_p50_ms"] = percentile(factory, 0.5);
    state.counters["factory_max_ms"] = percentile(factory, 1.0);
    state.counters["cmd_wait_max_ms"] = percentile(held, 1.0);
}
BENCHMARK(BM_RebuildAfterPlug)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: statusPeriod, commands (0 none, 1 every 5 ms, 2 back to back).
void BM_StatusCallbackLatency(benchmark::State& state)
{
    const int period = static_cast<int>(state.range(0));
    Bench b(period);
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point seenAt;
    int seen = 0;
    b.q->addStatusCallback([&](Status) {
        std::lock_guard<std::mutex> g(mutex);
        seenAt = Clock::now();
        ++seen;
        cv.notify_all();
    });
    b.q->activate();
    b.q->start();
    {
        std::unique_lock<std::mutex> g(mutex);
        cv.wait_for(g, std::chrono::seconds(30), [&] { return seen >= 1; });
    }
    std::atomic<bool> stop { false };
    std::thread commands;
    const int mode = static_cast<int>(state.range(1));
    if (mode != 0)
        commands = std::thread([&] {
            while (!stop) {
                b.q->eject(); // no card in the mouth: one exchange each
                if (mode == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    int missed = 0;
    std::mt19937 random(42);
    std::vector<double> latency;
    bool reserve = false;
    for (auto _ : state) {
        // A change at a random point of the poll period.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (period + 1)));
        int before;
        {
            std::lock_guard<std::mutex> g(mutex);
            before = seen;
        }
        reserve = !reserve;
        const auto changedAt = Clock::now();
        b.sim.model().setLevel(reserve ? Level::Reserve : Level::Full);
        std::unique_lock<std::mutex> g(mutex);
        if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return seen > before; })) {
            ++missed;
            continue;
        }
        latency.push_back(msBetween(changedAt, seenAt));
    }
    stop = true;
    if (commands.joinable())
        commands.join();
    state.counters["p50_ms"] = percentile(latency, 0.5);
    state.counters["p99_ms"] = percentile(latency, 0.99);
    state.counters["missed"] = missed;
}
BENCHMARK(BM_StatusCallbackLatency)
    ->ArgNames({ "period", "busy" })
    ->Args({ 1000, 0 })
    ->Args({ 1000, 1 })
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StatusCallbackLatency)
    ->ArgNames({ "period", "busy" })
    ->Args({ 1000, 2 })
    ->Args({ 100, 2 })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StatusCallbackLatency)
    ->ArgNames({ "period", "busy" })
    ->Args({ 100, 0 })
    ->Args({ 100, 1 })
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
