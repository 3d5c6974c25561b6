// Figures for the runtime spine: synchronous requests through a message service, log
// lines, and timer lateness.
#include "Log.h"
#include "MsgService.h"
#include "Signal.h"
#include "Timer.h"

#include "Percentile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Request {
    int value;
    std::shared_ptr<Signal<int>> reply;
};

class Echo : public MsgService<Echo> {
public:
    Echo()
        : MsgService<Echo>("Echo", 100, 100)
    {
    }
    ~Echo() override
    {
        stop();
        waitStop();
    }
    using MsgService<Echo>::run;
    void onMessage(Request r) { r.reply->emit(r.value + 1); }
};

// One synchronous request as the card manager's callers make it: fresh reply signal, a
// slot storing the result, queue, wait on the signal's semaphore.
void BM_SyncRequestRoundTrip(benchmark::State& state)
{
    Log::setHook([](int, const std::string&) {});
    Echo echo;
    echo.run(false);
    std::vector<double> lat;
    lat.reserve(1 << 20);
    int i = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        auto reply = std::make_shared<Signal<int>>();
        int result = 0;
        reply->connect([&result](int v) { result = v; });
        if (!echo.sendMsg(Request { i, reply }) || !reply->semaphore().Wait(-1) || result != i + 1)
            state.SkipWithError("request failed");
        lat.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["p50_us"] = percentile(lat, 0.50);
    state.counters["p99_us"] = percentile(lat, 0.99);
    Log::setHook(nullptr);
}
BENCHMARK(BM_SyncRequestRoundTrip)->UseRealTime()->MinTime(2.0);

// Line building alone: prefix, message, hand-over to a hook that drops it.
void BM_LogInfoLine_Built(benchmark::State& state)
{
    Log::open("bench", false, false);
    Log::setLevel(Log::Info);
    Log::setHook([](int, const std::string&) {});
    int n = 0;
    for (auto _ : state)
        Log::info("[Kestrion] card found, uid %08X state %d", 0x04A1B2C3u, ++n);
    state.SetItemsProcessed(state.iterations());
    Log::setHook(nullptr);
}
BENCHMARK(BM_LogInfoLine_Built);

// The same line at debug level, with debug lines on.
void BM_LogDebugLine_Built(benchmark::State& state)
{
    Log::open("bench", false, false);
    Log::setLevel(Log::Debug);
    Log::setHook([](int, const std::string&) {});
    int n = 0;
    for (auto _ : state)
        Log::debug("[Kestrion] state step %d uid %08X", ++n, 0x04A1B2C3u);
    state.SetItemsProcessed(state.iterations());
    Log::setHook(nullptr);
    Log::setLevel(Log::Info);
}
BENCHMARK(BM_LogDebugLine_Built);

// A 16 MiB payload logged at debug level, cut to its bound where it is logged.
void BM_LogPayload16MiB_Cut(benchmark::State& state)
{
    Log::open("bench", false, false);
    Log::setLevel(Log::Debug);
    Log::setHook([](int, const std::string&) {});
    const std::string payload(16777216, 'x');
    for (auto _ : state)
        Log::debug("Data     : %s", Log::cut(payload).c_str());
    state.SetItemsProcessed(state.iterations());
    Log::setHook(nullptr);
    Log::setLevel(Log::Info);
}
BENCHMARK(BM_LogPayload16MiB_Cut);

// No system logger: the line goes to the console (here /dev/null, opened non-blocking).
void BM_LogInfoLine_ConsoleFallback(benchmark::State& state)
{
    Log::setTargets("/nonexistent/log", "/dev/null");
    Log::open("bench", false, false);
    Log::setLevel(Log::Info);
    int n = 0;
    for (auto _ : state)
        Log::info("[Kestrion] card found, uid %08X state %d", 0x04A1B2C3u, ++n);
    state.SetItemsProcessed(state.iterations());
    Log::setTargets("/dev/log", "/dev/console");
}
BENCHMARK(BM_LogInfoLine_ConsoleFallback);

// Through the system logger's socket to a datagram reader at /dev/log in a private mount namespace (root only;
// set up before any thread exists).
int g_devLog = -1;
std::thread* g_drain = nullptr;

void setUpPrivateDevLog()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
        return;
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    g_devLog = s;
    g_drain = new std::thread([s] {
        char buf[2048];
        while (recv(s, buf, sizeof buf, 0) > 0) {
        }
    });
    g_drain->detach();
}

void BM_LogInfoLine_Syslog(benchmark::State& state)
{
    if (g_devLog < 0) {
        state.SkipWithError("no private /dev/log (needs root)");
        return;
    }
    Log::open("bench", false, false);
    Log::setLevel(Log::Info);
    int n = 0;
    for (auto _ : state)
        Log::info("[Kestrion] card found, uid %08X state %d", 0x04A1B2C3u, ++n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfoLine_Syslog);

void BM_LogDebugLineDropped(benchmark::State& state)
{
    Log::open("bench", false, false);
    Log::setLevel(Log::Info);
    int n = 0;
    for (auto _ : state)
        Log::debug("[Kestrion] state step %d", ++n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugLineDropped);

// Lateness of each expiry of a 100 ms periodic timer against the period counted from the
// end of the previous expiry, over 100 periods.
void BM_TimerLateness100ms(benchmark::State& state)
{
    for (auto _ : state) {
        std::mutex m;
        std::vector<double> late;
        SteadyClock::time_point previousEnd;
        bool first = true;
        Timer t(Timer::Periodic);
        Semaphore done("", 0, 1);
        auto started = SteadyClock::now();
        t.timeout.connect([&] {
            auto now = SteadyClock::now();
            std::lock_guard<std::mutex> lock(m);
            auto from = first ? started : previousEnd;
            late.push_back(std::chrono::duration<double, std::milli>(now - from).count() - 100.0);
            first = false;
            if (late.size() == 100)
                done.Post(1);
            previousEnd = SteadyClock::now();
        });
        started = SteadyClock::now();
        t.start(100);
        done.Wait(-1);
        t.stop();
        std::lock_guard<std::mutex> lock(m);
        state.counters["median_late_ms"] = percentile(late, 0.5);
        state.counters["max_late_ms"] = *std::max_element(late.begin(), late.end());
        state.counters["min_late_ms"] = *std::min_element(late.begin(), late.end());
    }
}
BENCHMARK(BM_TimerLateness100ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct PrivateDevLog {
    PrivateDevLog() { setUpPrivateDevLog(); }
} g_privateDevLog;

} // namespace
