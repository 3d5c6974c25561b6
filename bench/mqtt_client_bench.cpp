// MQTT::Client through a private mosquitto on loopback, at the daemon's log level (Info):
// - rpc round trips between two clients: 1000 calls to an RPC that returns
//   makeRpcCompleted, with the broker's TCP_NODELAY off and on, and with the target either
//   new to every call (each call subscribes and unsubscribes its response filter) or
//   expected beforehand; beside them, in the same run on the same broker, 1000 bare Paho C
//   request/response exchanges of the same shape (request at MQTT QoS 2, subscriptions and
//   reply at QoS 0), so the figures show what the client's own layers cost;
// - a flood from an outside paho client (tests/support/mqtt_flood.py): 10,000 RPC requests
//   and 10,000 malformed sets at once; answers received, answers logged as not sent, and
//   RSS before, right after and a while after the flood;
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

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <MQTTAsync.h>
#include <nlohmann/json.hpp>

#include "Client.h"
#include "LambdaTree.h"
#include "Log.h"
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

// One bare Paho C asynchronous client: what the library does without any of our layers.
class PahoC {
public:
    PahoC(const std::string& address, const std::string& id)
    {
        const std::string uri = "tcp://" + address;
        MQTTAsync_create(&m_c, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(m_c, this, nullptr, &PahoC::arrived, nullptr);
    }
    ~PahoC()
    {
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
        d.onSuccess = &PahoC::succeeded;
        d.context = this;
        m_done = false;
        if (MQTTAsync_disconnect(m_c, &d) == MQTTASYNC_SUCCESS)
            waitDone();
        MQTTAsync_destroy(&m_c);
    }
    PahoC(const PahoC&) = delete;
    PahoC& operator=(const PahoC&) = delete;

    bool connect()
    {
        MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
        o.keepAliveInterval = 20;
        o.cleansession = 1;
        o.onSuccess = &PahoC::succeeded;
        o.context = this;
        m_done = false;
        return MQTTAsync_connect(m_c, &o) == MQTTASYNC_SUCCESS && waitDone();
    }
    bool subscribe(const std::string& filter, int qos)
    {
        MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
        o.onSuccess = &PahoC::succeeded;
        o.context = this;
        m_done = false;
        return MQTTAsync_subscribe(m_c, filter.c_str(), qos, &o) == MQTTASYNC_SUCCESS && waitDone();
    }
    bool publish(const std::string& topic, const std::string& payload, int qos)
    {
        MQTTAsync_responseOptions o = MQTTAsync_responseOptions_initializer;
        MQTTAsync_message m = MQTTAsync_message_initializer;
        m.payload = const_cast<char*>(payload.data());
        m.payloadlen = static_cast<int>(payload.size());
        m.qos = qos;
        return MQTTAsync_sendMessage(m_c, topic.c_str(), &m, &o) == MQTTASYNC_SUCCESS;
    }

    // Runs on the library's thread for every message: (topic, payload).
    std::function<void(const std::string&, const std::string&)> onMessage;

private:
    static int arrived(void* context, char* topic, int topicLen, MQTTAsync_message* m)
    {
        auto* self = static_cast<PahoC*>(context);
        const std::string t = topicLen > 0 ? std::string(topic, topicLen) : std::string(topic);
        const std::string p(static_cast<const char*>(m->payload), m->payloadlen);
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topic);
        if (self->onMessage)
            self->onMessage(t, p);
        return 1;
    }
    static void succeeded(void* context, MQTTAsync_successData*)
    {
        auto* self = static_cast<PahoC*>(context);
        std::lock_guard<std::mutex> g(self->m_mutex);
        self->m_done = true;
        self->m_cv.notify_all();
    }
    bool waitDone()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(10), [this] { return m_done; });
    }

    MQTTAsync m_c = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// Bare Paho C request/response, shaped as MQTT::Client::rpc uses the broker: the request
// at QoS 2, the server subscribed at QoS 0 and answering at the QoS it received, the caller
// subscribed at QoS 0. Microseconds per exchange, sorted; empty when the peers did not come up.
std::vector<double> pahoRoundTrips(const std::string& address, int exchanges)
{
    PahoC server(address, "paho-srv-" + std::to_string(getpid()));
    PahoC caller(address, "paho-cli-" + std::to_string(getpid()));
    if (!server.connect() || !caller.connect() || !server.subscribe("paho/echo/request/+", 0) ||
        !caller.subscribe("paho/echo/response/+", 0))
        return {};
    server.onMessage = [&server](const std::string& topic, const std::string&) {
        const std::string id = topic.substr(topic.rfind('/') + 1);
        server.publish("paho/echo/response/" + id, R"({"completed":true})", 0);
    };
    std::mutex m;
    std::condition_variable cv;
    std::string last;
    caller.onMessage = [&](const std::string& topic, const std::string&) {
        std::lock_guard<std::mutex> g(m);
        last = topic.substr(topic.rfind('/') + 1);
        cv.notify_all();
    };
    std::vector<double> us;
    for (int i = 0; i < exchanges; ++i) {
        const std::string id = std::to_string(10000 + i);
        const auto t0 = Clock::now();
        caller.publish("paho/echo/request/" + id, "{}", 2);
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(5), [&] { return last == id; }))
            return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

double percentile(const std::vector<double>& sorted, int p)
{
    return sorted.empty() ? 0.0 : sorted[sorted.size() * p / 100];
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
    // The daemon's level: no debug line is formatted or sent to syslog.
    Log::setLevel(Log::Info);
    test::Mosquitto::Options o;
    o.tcpNoDelay = state.range(0) != 0;
    test::Mosquitto broker(o);
    const std::vector<double> paho = pahoRoundTrips(broker.address(), 1000);
    if (paho.empty()) {
        state.SkipWithError("bare Paho C peers failed");
        return;
    }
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
    state.counters["p50_us"] = percentile(us, 50);
    state.counters["p99_us"] = percentile(us, 99);
    state.counters["paho_p50_us"] = percentile(paho, 50);
    state.counters["paho_p99_us"] = percentile(paho, 99);
    state.counters["p50_ratio"] = percentile(us, 50) / percentile(paho, 50);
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
    Log::setLevel(Log::Info);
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

// Counts the lines that say a message to a topic with this prefix did not go out.
class RefusalCount {
public:
    explicit RefusalCount(std::vector<std::string> prefixes) : m_prefixes(std::move(prefixes)), m_counts(m_prefixes.size())
    {
        Log::setHook([this](int, const std::string& line) {
            for (size_t i = 0; i < m_prefixes.size(); ++i)
                if (line.find("[MQTTClient] Message to '" + m_prefixes[i]) != std::string::npos)
                    ++m_counts[i];
        });
    }
    ~RefusalCount() { Log::setHook(nullptr); }
    size_t count(size_t i) const { return m_counts[i]; }

private:
    std::vector<std::string> m_prefixes;
    std::vector<size_t> m_counts;
};

void BM_Flood(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    constexpr int n = 10000;
    for (auto _ : state) {
        test::Mosquitto::Options o;
        o.tcpNoDelay = true;
        o.extraConfig = "max_inflight_messages 1000\nmax_queued_messages 10000";
        test::Mosquitto broker(o);
        MQTT::Client server("a/b", "S");
        LambdaTree tree;
        tree["n"] = LambdaTree([]() -> std::pair<bool, nlohmann::json> { return {true, 0}; },
                               [](const nlohmann::json&) -> std::pair<bool, nlohmann::json> { return {true, nullptr}; });
        server.subscribeRpc("echo", [](const std::string&, const std::string&, const std::string&) {
            return MQTT::Client::makeRpcCompleted(nullptr);
        });
        server.subscribeLambdaTree(tree, "");
        std::atomic<int> ready{0};
        server.ready.connect([&] { ++ready; });
        configure(server, broker.address(), "S");
        server.start();
        if (!waitReady(ready, 1)) {
            state.SkipWithError("server not ready");
            return;
        }
        server.updateLambdaTreeSubscriptions("", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long rss0 = statusField("VmRSS");
        RefusalCount refused({"a/b/echo/response/", "a/b/error'"});
        std::string out;
        test::runCommand({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/support/mqtt_flood.py", "--port",
                          std::to_string(broker.port()), "--expect", "a/b/echo/response/+", std::to_string(n),
                          "--expect", "a/b/error", std::to_string(n), "--send", "a/b/echo/request/{i}", "{}",
                          std::to_string(n), "--send", "a/b/n/set", "{", std::to_string(n), "--timeout", "60"},
                         &out);
        const long rss1 = statusField("VmRSS");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long rss2 = statusField("VmRSS");
        std::istringstream lines(out);
        std::map<std::string, double> got;
        double sendSeconds = 0;
        for (std::string word; lines >> word;) {
            if (word == "sent") {
                std::string count, in;
                lines >> count >> in >> sendSeconds;
                break;
            }
            lines >> got[word];
        }
        state.counters["sent_in_s"] = sendSeconds;
        state.counters["replies"] = got["a/b/echo/response/+"];
        state.counters["errors"] = got["a/b/error"];
        state.counters["replies_logged_lost"] = static_cast<double>(refused.count(0));
        state.counters["errors_logged_lost"] = static_cast<double>(refused.count(1));
        state.counters["rss_kb_before"] = rss0;
        state.counters["rss_kb_after"] = rss1;
        state.counters["rss_kb_after_5s"] = rss2;
        server.stop();
    }
}
BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BrokerDownSoak(benchmark::State& state)
{
    Log::setLevel(Log::Info);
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
