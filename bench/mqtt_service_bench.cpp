// The MQTT service end to end on loopback, through a private mosquitto broker:
// - tap to "card/found" and tap to "card/autoread" at a subscriber, the manager on the TWN4
//   simulator, 200 taps of a DESFire and of an Ultralight EV1 card (scripted card formats);
// - round trip of the remote call "status/get", 1000 sequential calls, beside a bare
//   request/response between two Paho clients through the same broker.
// Arg 1 of the round trips: the broker sets TCP_NODELAY on its sockets. Percentiles in
// milliseconds as counters.
#include "ipc/mqtt/MQTTService.h"

#include "MQTTClient.h"
#include "Utils.h"
#include "nfc/NFCReader.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Counters.h"

namespace {

using namespace ManagerTesting;
using Ms = std::chrono::duration<double, std::milli>;
using nlohmann::json;

// A Paho client that notes when each message arrives; optionally answers every request.
class Listener : public MQTTClientListener {
public:
    explicit Listener(const std::string& url, const std::string& id)
    {
        client.setUrl(url);
        client.setClientId(id);
        client.connect();
        wait([&] { return connected; });
    }
    ~Listener() override { client.disconnect(0); }

    void sub(const std::string& filter)
    {
        client.subscribe(filter, 0);
        wait([&] { return subscribed; });
        subscribed = false;
    }
    // Waits until `n` messages arrived on the topic; the arrival time of the n-th.
    bool waitCount(const std::string& topic, size_t n, Clock::time_point& at)
    {
        return wait([&] {
            size_t seen = 0;
            for (const auto& [t, when] : arrivals)
                if (t == topic && ++seen == n) {
                    at = when;
                    return true;
                }
            return false;
        });
    }

    void onConnected() override { note([&] { connected = true; }); }
    void onSubscribed(const std::string&) override { note([&] { subscribed = true; }); }
    void onMessageReceived(const std::string& topic, const std::string& payload, int, bool) override
    {
        const auto now = Clock::now();
        if (!answerPrefix.empty()) {
            client.publish(answerPrefix + topic.substr(topic.rfind('/') + 1), payload, 0, false);
            return;
        }
        note([&] { arrivals.emplace_back(topic, now); });
    }
    void onDisconnected() override { }
    void onUnsubscribed(const std::string&) override { }
    void onMessageSent(int) override { }
    void onMessageDelivered(int) override { }
    void onConnectFailed(const std::string&) override { }
    void onSubscribeFailed(const std::string&) override { }
    void onUnsubscribeFailed(const std::string&) override { }
    void onMessageSendFailed(int) override { }

private:
    template <typename F>
    void note(F&& f)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        f();
        m_cond.notify_all();
    }
    template <typename P>
    bool wait(P&& pred)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cond.wait_for(g, std::chrono::seconds(20), pred);
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool connected = false;
    bool subscribed = false;
    std::vector<std::pair<std::string, Clock::time_point>> arrivals;

public:
    std::string answerPrefix; // set: a responder publishing to prefix + last topic level
    // Last: destroyed first, waiting for its callbacks.
    MQTTClient client{this};
};

std::shared_ptr<Sim::CardModel> card(bool desfire)
{
    if (desfire)
        return Sim::DESFireCard::fromJson(desfireImage("04A1B2C3D4E5F6").dump());
    return Sim::UltralightCard::ultralightEV1({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
}

// Arg 1: DESFire, 0: Ultralight EV1.
void BM_TapToSubscriber(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    const bool desfire = state.range(0) == 1;
    ScriptedFormats formats;
    formats.add("VornDESv2");
    formats.add("VornLUC");
    Twn4 twn4;
    test::Mosquitto broker;
    RFID::Manager manager(RFID::Config(twn4.section()), std::make_shared<NFC::Reader>());
    IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", "bench/rfid"}}), manager);
    service.run(false);
    service.waitConnected(20000);
    Listener peer(broker.address(), "bench_taps");
    peer.sub("bench/rfid/card/#");
    manager.runAsync();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    manager.enableRF(true, 1, 0);
    std::vector<double> found, read;
    for (auto _ : state) {
        for (int i = 1; i <= 200; ++i) {
            auto model = card(desfire);
            const auto t0 = Clock::now();
            twn4.core->placeCard(model);
            Clock::time_point atFound, atRead, atRemoved;
            if (!peer.waitCount("bench/rfid/card/found", i, atFound) ||
                !peer.waitCount("bench/rfid/card/autoread", i, atRead)) {
                state.SkipWithError("no automatic read");
                break;
            }
            found.push_back(Ms(atFound - t0).count());
            read.push_back(Ms(atRead - t0).count());
            twn4.core->removeCard();
            peer.waitCount("bench/rfid/card/removed", i, atRemoved);
        }
    }
    state.SetLabel(desfire ? "DESFire" : "Ultralight EV1");
    report(state, "found_", found);
    report(state, "autoread_", read);
    manager.stop();
}
BENCHMARK(BM_TapToSubscriber)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

test::Mosquitto::Options brokerOptions(bool nodelay)
{
    test::Mosquitto::Options o;
    o.tcpNoDelay = nodelay;
    return o;
}

constexpr int Calls = 1000;

void BM_StatusGetRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    test::Mosquitto broker(brokerOptions(state.range(0) == 1));
    RFID::Manager manager(RFID::Config(scriptedSection(tempDir())), std::make_shared<NFC::Reader>());
    IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", "bench/rfid"}}), manager);
    service.run(false);
    service.waitConnected(20000);
    Listener peer(broker.address(), "bench_rpc");
    peer.sub("bench/rfid/status/get/response/+");
    std::vector<double> rt;
    for (auto _ : state) {
        for (int i = 1; i <= Calls; ++i) {
            const auto t0 = Clock::now();
            peer.client.publish("bench/rfid/status/get/request/" + std::to_string(i), "", 0, false);
            Clock::time_point at;
            if (!peer.waitCount("bench/rfid/status/get/response/" + std::to_string(i), 1, at)) {
                state.SkipWithError("no answer");
                break;
            }
            rt.push_back(Ms(at - t0).count());
        }
    }
    report(state, "rt_", rt);
}
BENCHMARK(BM_StatusGetRoundTrip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    test::Mosquitto broker(brokerOptions(state.range(0) == 1));
    Listener responder(broker.address(), "bench_responder");
    responder.answerPrefix = "bare/response/";
    responder.sub("bare/request/+");
    Listener peer(broker.address(), "bench_requester");
    peer.sub("bare/response/+");
    std::vector<double> rt;
    for (auto _ : state) {
        for (int i = 1; i <= Calls; ++i) {
            const auto t0 = Clock::now();
            peer.client.publish("bare/request/" + std::to_string(i), "{}", 0, false);
            Clock::time_point at;
            if (!peer.waitCount("bare/response/" + std::to_string(i), 1, at)) {
                state.SkipWithError("no answer");
                break;
            }
            rt.push_back(Ms(at - t0).count());
        }
    }
    report(state, "rt_", rt);
}
BENCHMARK(BM_BareRoundTrip)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// "status/get" and the bare request/response of two Paho clients through one broker (TCP_NODELAY
// on), call by call in turn, the manager on the TWN4 simulator Idle (arg 0) or Searching an empty
// field (arg 1); the log at Info as the daemon runs, its lines dropped by a hook. The p50 ratio
// is the figure; both sides share the machine's load of the moment.
void BM_StatusGetBesideBare(benchmark::State& state)
{
    Log::setHook([](int, const std::string&) {}, false);
    Log::setLevel(Log::Info);
    const bool searching = state.range(0) == 1;
    Twn4 twn4;
    test::Mosquitto broker(brokerOptions(true));
    RFID::Manager manager(RFID::Config(twn4.section()), std::make_shared<NFC::Reader>());
    Recorder events;
    events.attach(manager);
    IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", "bench/rfid"}}), manager);
    service.run(false);
    service.waitConnected(20000);
    manager.runAsync();
    if (!events.waitFor("state:1") || (searching && (!manager.enableRF(false, 1, 0) || !events.waitFor("state:2")))) {
        state.SkipWithError("manager not ready");
        return;
    }
    Listener responder(broker.address(), "bench_responder");
    responder.answerPrefix = "bare/response/";
    responder.sub("bare/request/+");
    Listener peer(broker.address(), "bench_requester");
    peer.sub("bench/rfid/status/get/response/+");
    peer.sub("bare/response/+");
    std::vector<double> status, bare;
    for (auto _ : state) {
        for (int i = 1; i <= Calls; ++i) {
            for (int side = 0; side < 2; ++side) {
                const bool isStatus = (side == 0) == (i % 2 == 0);
                const std::string n = std::to_string(i);
                const auto t0 = Clock::now();
                peer.client.publish(isStatus ? "bench/rfid/status/get/request/" + n : "bare/request/" + n,
                                    isStatus ? "" : "{}", 0, false);
                Clock::time_point at;
                if (!peer.waitCount(isStatus ? "bench/rfid/status/get/response/" + n : "bare/response/" + n, 1, at)) {
                    state.SkipWithError("no answer");
                    return;
                }
                (isStatus ? status : bare).push_back(Ms(at - t0).count());
            }
        }
    }
    report(state, "status_", status);
    report(state, "bare_", bare);
    state.counters["p50_ratio"] = percentile(status, 0.5) / percentile(bare, 0.5);
    state.counters["p99_ratio"] = percentile(status, 0.99) / percentile(bare, 0.99);
    manager.stop();
    Log::setHook(nullptr, false);
}
BENCHMARK(BM_StatusGetBesideBare)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
