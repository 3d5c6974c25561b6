// MQTT::Client through a private mosquitto on loopback:
// - rpc round trips between two clients: 1000 calls to an RPC that returns
//   makeRpcCompleted, with the broker's TCP_NODELAY off and on, and with the target either
//   new to every call (each call subscribes and unsubscribes its response filter) or
//   expected beforehand;
// - the dispatch of one received message with 100 registered handlers (no broker);
// - a broker-down soak: a running client whose broker is gone retries every 2000 ms; threads
//   and RSS at start and end. Its length comes from VORN_MQTT_CLIENT_SOAK_SECONDS (default 30).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Client.h"
#include "support/Mosquitto.h"
#include "support/Process.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusField(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

void configure(MQTT::Client& c, const std::string& url, const std::string& id)
{
    MQTT::Config cfg = c.getConfig();
    cfg.setUrl(url);
    cfg.setClientId(id + "-" + std::to_string(getpid()));
    c.setConfig(cfg);
}

bool waitReady(std::atomic<int>& ready, int n)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (ready.load() < n && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready.load() >= n;
}

// Arguments: broker TCP_NODELAY (0/1), target expected before the calls (0/1).
void BM_RpcRoundTrip(benchmark::State& state)
{
    test::Mosquitto::Options o;
    o.tcpNoDelay = state.range(0) != 0;
    test::Mosquitto broker(o);
    MQTT::Client server("srv", "S");
    MQTT::Client caller("", "C");
    server.subscribeRpc("echo", [](const std::string&, const std::string&, const std::string&) {
        return MQTT::Client::makeRpcCompleted(nullptr);
    });
    if (state.range(1))
        caller.subscribeExpectedRpc("srv/echo");
    std::atomic<int> ready{0};
    server.ready.connect([&] { ++ready; });
    caller.ready.connect([&] { ++ready; });
    configure(server, broker.address(), "S");
    configure(caller, broker.address(), "C");
    server.start();
    caller.start();
    if (!waitReady(ready, 2)) {
        state.SkipWithError("clients not ready");
        return;
    }
    std::vector<double> us;
    int failed = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        const auto a = Clock::now();
        auto r = caller.rpc("srv/echo", "{}", 2000);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        failed += r.first ? 0 : 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["calls_per_s"] = static_cast<double>(us.size()) / seconds;
    state.counters["failed"] = failed;
    caller.stop();
    server.stop();
}
BENCHMARK(BM_RpcRoundTrip)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"nodelay", "expected"})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Arguments: which handler claims the message (0 the first key, 99 the last, 100 none of
// them: the message ends on the error topic, which goes nowhere without a connection).
void BM_Dispatch100Handlers(benchmark::State& state)
{
    MQTT::Client c("vorn/base", "B");
    std::atomic<long> calls{0};
    for (int i = 0; i < 100; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "cmd/%03d", i);
        c.subscribeCommand(key, [&](const MQTT::Message&) { ++calls; }, true);
    }
    char topic[32];
    std::snprintf(topic, sizeof topic, "vorn/base/cmd/%03d", static_cast<int>(state.range(0)));
    const std::string payload = R"({"template":"auto"})";
    for (auto _ : state)
        c.onMessageReceived(topic, payload, 0, false);
    state.counters["handled"] = static_cast<double>(calls.load());
}
BENCHMARK(BM_Dispatch100Handlers)->Arg(0)->Arg(99)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_BrokerDownSoak(benchmark::State& state)
{
    const char* env = std::getenv("VORN_MQTT_CLIENT_SOAK_SECONDS");
    const int seconds = env ? std::atoi(env) : 30;
    for (auto _ : state) {
        test::Mosquitto broker;
        MQTT::Client c("soak", "Soak");
        std::atomic<int> failures{0};
        c.connectFailed.connect([&] { ++failures; });
        configure(c, broker.address(), "soak");
        c.start();
        if (!c.waitConnected(10000)) {
            state.SkipWithError("no connection");
            return;
        }
        broker.kill();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long threads0 = statusField("Threads"), rss0 = statusField("VmRSS");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["seconds"] = seconds;
        state.counters["failed_attempts"] = failures.load();
        state.counters["threads_start"] = threads0;
        state.counters["threads_end"] = statusField("Threads");
        state.counters["rss_kb_start"] = rss0;
        state.counters["rss_kb_end"] = statusField("VmRSS");
        c.stop();
    }
}
BENCHMARK(BM_BrokerDownSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
