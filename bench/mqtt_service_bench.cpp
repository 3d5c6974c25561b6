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
#include "cards/Cards.h"
#include "cards/VornDESv3/CardReader.h"
#include "nfc/DESFire.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/MifareSAM.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/DESFireReaderTesting.h"
#include "support/ManagerTesting.h"
#include "support/SamTesting.h"
#include "support/Mosquitto.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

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

test::Mosquitto::Options brokerOptions(bool nodelay)
{
    test::Mosquitto::Options o;
    o.tcpNoDelay = nodelay;
    return o;
}

// The personalised VornDESv3 card of the cross-check tapped on the TWN4 simulator (pty) with the
// SAM of its key plan in slot 0, unlocked by the manager from the deployment keys file: tap to
// "card/autoread" at a subscriber, 200 taps, beside the same card read bare (search, then the
// format's read with one usage record, the SAM unlocked by hand) on a second simulator of the
// same kind, tap and bare read in turn. "host_ms" is the p50 of the tap less the p50 of the
// bare read: what manager, factory, service and the broker hop add. Registered first: the
// deployment keys are read once per process.
void BM_VornDESv3Tap(benchmark::State& state)
{
    // The local zone pinned as tagsrvd pins it at start.
    ::setenv("TZ", ":/etc/localtime", 0);
    Log::setHook([](int, const std::string&) {}, false);
    Log::setLevel(Log::Info);
    using DESFireReaderTesting::golden;
    using DESFireReaderTesting::image;
    static SamTesting::WorkDir dir;
    const std::string hostKey = golden("key", "vorndesv3_host").f.at("key");
    SamTesting::writeFile("tagsrvd-keys.json",
                          json{{"unlockKeys", json::array({{{"name", "vorndesv3"}, {"entry", 0}, {"version", 0}, {"key", hostKey}}})}}
                              .dump());
    ::chmod("tagsrvd-keys.json", 0600);
    Cards::registerReaders();
    const json samImage = json::parse(image("vorndesv3_sam"));
    const std::string cardImage = image("vorndesv3");

    Twn4 twn4;
    twn4.control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", samImage}});
    test::Mosquitto broker(brokerOptions(true));
    RFID::Manager manager(RFID::Config(twn4.section({{"samEnabled", true},
                                                     {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"A9C003", "VornDESv3"}}}}}})),
                          std::make_shared<NFC::Reader>());
    Recorder events;
    events.attach(manager);
    IPC::MQTT::Service service(IPC::MQTT::Config(json{{"url", broker.address()}, {"base", "bench/rfid"}}), manager);
    service.run(false);
    service.waitConnected(20000);
    Listener peer(broker.address(), "bench_taps");
    peer.sub("bench/rfid/card/#");
    manager.runAsync();
    if (!events.waitFor("state:1", 1, std::chrono::seconds(30)) || !manager.enableRF(true, 1, 0) || !events.waitFor("state:2")) {
        state.SkipWithError("manager not ready");
        return;
    }

    // The bare side.
    auto bareCore = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator bareSim(bareCore, PRS::Binary);
    auto driver = std::make_shared<ElatecTWN::Driver>();
    bareCore->insertSam(0, Sim::MifareSamModel::fromJson(samImage.dump()));
    std::string error;
    NFC::Bytes atr;
    std::shared_ptr<NFC::MifareSAM> sam;
    if (bareSim.start() && driver->open(bareSim.path(), 115200, &error)) {
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        if (slot->powerOn(&atr)) sam = std::make_shared<NFC::MifareSAM>(slot, atr);
    }
    if (!sam || !sam->setDefaultPPS() || sam->lockUnlock(String::fromHex(hostKey), 0, 0, false, false) != 0) {
        state.SkipWithError("bare side not ready");
        return;
    }
    auto bareRead = [&] {
        int type = 0;
        NFC::Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 1000)) return false;
        auto reader = VornDESv3::CardReader::make(
            std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats), sam, 0xA9C003);
        return reader && reader->read(1, 0) != nullptr;
    };

    std::vector<double> tap, bare;
    uint64_t tapCard = 0, tapSam = 0, bareCard = 0, bareSam = 0;
    const int taps = 200;
    for (auto _ : state) {
        for (int i = 1; i <= taps; ++i) {
            bareCore->placeCard(Sim::DESFireCard::fromJson(cardImage));
            const auto before = bareCore->counters();
            const auto b0 = Clock::now();
            if (!bareRead()) {
                state.SkipWithError("bare read failed");
                return;
            }
            bare.push_back(Ms(Clock::now() - b0).count());
            const auto after = bareCore->counters();
            bareCard += after.cardExchanges - before.cardExchanges;
            bareSam += after.samExchanges - before.samExchanges;
            bareCore->removeCard();

            const auto model = Sim::DESFireCard::fromJson(cardImage);
            const auto tapBefore = twn4.core->counters();
            const auto t0 = Clock::now();
            twn4.core->placeCard(model);
            Clock::time_point atRead, atRemoved;
            if (!peer.waitCount("bench/rfid/card/autoread", static_cast<size_t>(i), atRead)) {
                state.SkipWithError("no automatic read");
                return;
            }
            tap.push_back(Ms(atRead - t0).count());
            const auto tapAfter = twn4.core->counters();
            tapCard += tapAfter.cardExchanges - tapBefore.cardExchanges;
            tapSam += tapAfter.samExchanges - tapBefore.samExchanges;
            twn4.core->removeCard();
            peer.waitCount("bench/rfid/card/removed", static_cast<size_t>(i), atRemoved);
        }
    }
    report(state, "tap_", tap);
    report(state, "bare_", bare);
    state.counters["host_ms"] = percentile(tap, 0.5) - percentile(bare, 0.5);
    state.counters["tap_card"] = static_cast<double>(tapCard) / taps;
    state.counters["tap_sam"] = static_cast<double>(tapSam) / taps;
    state.counters["bare_card"] = static_cast<double>(bareCard) / taps;
    state.counters["bare_sam"] = static_cast<double>(bareSam) / taps;
    manager.stop();
    driver->close();
    bareSim.stop();
}
BENCHMARK(BM_VornDESv3Tap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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


// A system logger for the benchmark: a datagram socket that a thread empties, as syslogd would.
class FakeSyslog {
public:
    FakeSyslog() : m_path(tempDir() + "/log")
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        m_thread = std::thread([this] {
            char buffer[4096];
            while (::recv(m_fd, buffer, sizeof buffer, 0) > 0)
                ++lines;
        });
    }
    ~FakeSyslog()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }
    std::atomic<uint64_t> lines{0};

private:
    std::string m_path;
    int m_fd = -1;
    std::thread m_thread;
};

// "status/get" and the bare request/response of two Paho clients through one broker (TCP_NODELAY
// on), call by call in turn, the manager on the TWN4 simulator Idle (arg 0: 0) or Searching an
// empty field (1); the log at Info as the daemon runs, its lines dropped by a hook (arg 1: 0)
// or sent to a system logger socket (1). The p50 ratio is the figure; both sides share the
// machine's load of the moment.
void BM_StatusGetBesideBare(benchmark::State& state)
{
    const bool searching = state.range(0) == 1;
    std::unique_ptr<FakeSyslog> syslog;
    if (state.range(1) == 1) {
        syslog = std::make_unique<FakeSyslog>();
        Log::setTargets(syslog->path(), "/dev/null");
        Log::setHook(nullptr, false);
    } else {
        Log::setHook([](int, const std::string&) {}, false);
    }
    Log::setLevel(Log::Info);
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
    const uint64_t linesBefore = syslog ? syslog->lines.load() : 0;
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
    if (syslog) state.counters["log_lines_per_call"] = static_cast<double>(syslog->lines.load() - linesBefore) / Calls;
    manager.stop();
    Log::setHook([](int, const std::string&) {}, false);
}
BENCHMARK(BM_StatusGetBesideBare)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"searching", "syslog"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
