// MQTTClient through a private mosquitto on loopback:
// - request/response round trips between two clients (one asks, the other answers), 1000
//   exchanges at QoS 0 and QoS 2, with the broker's TCP_NODELAY off and on;
// - a reconnect soak: the broker is killed and restarted while an owner reconnects 2000 ms
//   after every loss or failure, as the system's owners do; threads, RSS and in-flight store
//   entries at start and end. Its round count comes from VORN_MQTT_SOAK_ROUNDS (default 20).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "MQTTClient.h"
#include "support/Mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the client's events under m and wakes whoever waits in waitCount. With a client and a
// positive pause set, it also reconnects after a loss or a failed attempt.
class Listener : public MQTTClientListener {
public:
    std::function<void(const std::string&, const std::string&, int)> onMessage;
    // Borrowed, not owned. again() calls it only while the pause is positive, so set the pause to
    // 0 before that client goes away.
    MQTTClient* reconnectClient = nullptr;
    std::atomic<int> reconnectPauseMs{0};

    void onConnected() override { bump(connected); }
    void onDisconnected() override
    {
        // Counted before again() sleeps, so that a waiter learns of the loss at once and not a
        // whole pause later.
        bump(disconnected);
        again();
    }
    void onSubscribed(const std::string&) override { bump(subscribed); }
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string& t, const std::string& p, int q, bool) override
    {
        if (onMessage)
            onMessage(t, p, q);
    }
    void onConnectFailed(const std::string&) override
    {
        bump(failed);
        again();
    }
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int) override {}

    // The counter must be one of this object's, as m guards those. A count already reached returns
    // at once; false means the timeout passed.
    bool waitCount(const int& counter, int atLeast, std::chrono::seconds timeout)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, timeout, [&] { return counter >= atLeast; });
    }

    std::mutex m;
    std::condition_variable cv;
    int connected = 0, disconnected = 0, subscribed = 0, failed = 0;

private:
    void bump(int& counter)
    {
        std::lock_guard<std::mutex> g(m);
        ++counter;
        cv.notify_all();
    }
    void again()
    {
        int pause = reconnectPauseMs.load();
        if (pause <= 0 || !reconnectClient)
            return;
        // Sleeps on the thread that delivered the callback, with m already released by bump(), so
        // waiters can go on meanwhile. The pause is read again afterwards because it may have been
        // set to 0 during the sleep, which cancels the reconnection.
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if (reconnectPauseMs.load() > 0)
            reconnectClient->connect();
    }
};

// Reads one number from the process status. The name must stand at the start of the line; for
// "VmRSS:   5120 kB" stol skips the blanks, stops at the unit and gives 5120. A missing field
// gives -1.
long statusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

void connectAndWait(MQTTClient& c, Listener& l, const std::string& url, const std::string& id)
{
    c.setUrl(url);
    c.setClientId(id);
    // Taken before connect(), so a connection that completes very quickly still counts, and
    // relative, so a listener with earlier connections can be used again.
    int before = l.connected;
    c.connect();
    if (!l.waitCount(l.connected, before + 1, std::chrono::seconds(20)))
        throw std::runtime_error("no connection");
}

void BM_RoundTrip(benchmark::State& state)
{
    // The daemon's level: no debug line is formatted or sent to syslog.
    Log::setLevel(Log::Info);
    const int qos = static_cast<int>(state.range(0));
    test::Mosquitto::Options o;
    o.tcpNoDelay = state.range(1) != 0;
    test::Mosquitto broker(o);

    Listener answerL, askL;
    MQTTClient answerer(&answerL), asker(&askL);
    // Answers at the QoS the request arrived with. Requests and subscriptions use the same qos
    // argument, so both directions of an exchange run at that level.
    answerL.onMessage = [&](const std::string&, const std::string& p, int q) {
        answerer.publish("rt/resp", p, q, false);
    };
    std::mutex m;
    std::condition_variable cv;
    std::string last;
    askL.onMessage = [&](const std::string&, const std::string& p, int) {
        std::lock_guard<std::mutex> g(m);
        last = p;
        cv.notify_all();
    };
    connectAndWait(answerer, answerL, broker.address(), "answerer");
    connectAndWait(asker, askL, broker.address(), "asker");
    answerer.subscribe("rt/req", qos);
    asker.subscribe("rt/resp", qos);
    // Both subscriptions are awaited before the first request: messages are not retained, so one
    // published earlier would find no receiver and be lost.
    answerL.waitCount(answerL.subscribed, 1, std::chrono::seconds(10));
    askL.waitCount(askL.subscribed, 1, std::chrono::seconds(10));

    const char* n = std::getenv("VORN_MQTT_EXCHANGES");
    const int exchanges = n ? std::atoi(n) : 1000;
    std::vector<double> us;
    us.reserve(exchanges);
    for (auto _ : state) {
        for (int i = 0; i < exchanges; ++i) {
            const std::string payload = std::to_string(i);
            auto t0 = Clock::now();
            asker.publish("rt/req", payload, qos, false);
            std::unique_lock<std::mutex> g(m);
            // The answer may arrive before the lock is taken. The predicate is tested before any
            // waiting, so it is not missed, and the number in the payload keeps an older answer
            // from matching.
            if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return last == payload; })) {
                state.SkipWithError("no answer");
                // Returns instead of breaking out, because the percentiles below index the samples
                // and need at least one.
                return;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    std::sort(us.begin(), us.end());
    // With 1000 samples these are the sorted entries 500 and 990.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
    state.counters["exchanges"] = static_cast<double>(us.size());
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"qos", "nodelay"})
    ->Args({0, 0})->Args({2, 0})->Args({0, 1})->Args({2, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconnectSoak(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    const char* env = std::getenv("VORN_MQTT_SOAK_ROUNDS");
    const int rounds = env ? std::atoi(env) : 20;
    test::Mosquitto broker;
    Listener l;
    std::atomic<int> got{0};
    l.onMessage = [&](const std::string&, const std::string&, int) { ++got; };
    for (auto _ : state) {
        MQTTClient c(&l);
        l.reconnectClient = &c;
        // Set before the first connection, so that each loss or failure from then on leads to
        // another attempt 2000 ms later.
        l.reconnectPauseMs = 2000;
        connectAndWait(c, l, broker.address(), "soak");
        c.subscribe("soak", 1);
        c.publish("soak", "start", 1, false);
        // Gives the subscription and the first message time to finish, so that the starting
        // figures describe a settled client.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long threads0 = statusField("Threads"), rss0 = statusField("VmRSS");
        const size_t store0 = c.persistenceSize();
        for (int i = 0; i < rounds; ++i) {
            int lost;
            {
                std::lock_guard<std::mutex> g(l.m);
                // Read before the kill; read afterwards, it could already include the loss, and
                // the wait would then expect a second one.
                lost = l.disconnected;
            }
            const int conn = l.connected;
            broker.kill();
            if (!l.waitCount(l.disconnected, lost + 1, std::chrono::seconds(30))) {
                state.SkipWithError("no loss reported");
                // Leaves only the loop over the rounds, so the closing figures are still recorded
                // and the reconnecting is still switched off.
                break;
            }
            // With 20 rounds this holds for 3, 7, 11, 15 and 19: the broker stays down until the
            // attempt made 2000 ms after the loss has failed, and the next attempt finds it
            // running.
            if (i % 4 == 3)  // now and then down across a failed attempt
                l.waitCount(l.failed, l.failed + 1, std::chrono::seconds(30));
            broker.start();
            if (!l.waitCount(l.connected, conn + 1, std::chrono::seconds(60))) {
                state.SkipWithError("no reconnection");
                break;
            }
            // Subscribes again after each restart, as the new broker process may not know the
            // earlier subscription and the message would then not come back.
            c.subscribe("soak", 1);
            const int before = got.load();
            c.publish("soak", std::to_string(i), 1, false);
            // The round's message comes back through the new connection.
            for (int w = 0; w < 500 && got.load() == before; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Lets the last exchange finish before the closing thread, memory and store figures are
        // read, as was done for the starting ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        state.counters["rounds"] = rounds;
        state.counters["threads_start"] = threads0;
        state.counters["threads_end"] = statusField("Threads");
        state.counters["rss_kb_start"] = rss0;
        state.counters["rss_kb_end"] = statusField("VmRSS");
        state.counters["store_start"] = static_cast<double>(store0);
        state.counters["store_end"] = static_cast<double>(c.persistenceSize());
        // One message per round plus the first one, each received back.
        state.counters["received"] = got.load();
        // Must come before the client is destroyed at the end of this pass: a loss reported during
        // its teardown would otherwise lead again() to call connect() on it.
        l.reconnectPauseMs = 0;
    }
}
BENCHMARK(BM_ReconnectSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
