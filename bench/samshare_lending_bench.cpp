// A lent MIFARE SAM against a local one, loopback: the lender is a card manager with its MQTT
// service (in process) on a simulated TWN4 with the MIFARE SAM model in slot 0, on a private
// mosquitto; the borrower commands it through the MIFARE SAM adapter. The reference is the
// same SAM image in slot 0 of the borrower's own simulated TWN4, opened through the same
// driver, each call interleaved with the remote one.
//
// - BM_LentSamCommand: getKUCEntry and a 32-byte generateMAC, p50 and p99 of each side and
//   the p99 difference, with the lender Idle or Searching (no card on its reader), the
//   adapter's response subscription standing or made per call.
// - BM_LentSamVornDESv3Read: a VornDESv3 read of an issued card on the borrower's reader,
//   local SAM and lent SAM interleaved; per read the requests to the lender (counted on the
//   broker's "sam/command" request topic), the lender's SAM exchanges, and per SAM-backed
//   DESFire authentication the same two counts.
//
//   build with -DVORN_BENCH=ON (Release); run: build/bench/bench/samshare_lending_bench
#include "Client.h"
#include "Config.h"
#include "Log.h"
#include "Percentile.h"
#include "String.h"
#include "VariantMap.h"
#include "cards/Cards.h"
#include "cards/VornDESv3/CardReader.h"
#include "ipc/mqtt/MQTTService.h"
#include "nfc/DESFire.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/MifareSAM.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "rfid/Manager.h"
#include "samshare/MqttAdapter.h"
#include "samshare/SamShare.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"
#include "support/SamTesting.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using NFC::Bytes;

namespace {

using Clock = std::chrono::steady_clock;
const std::string Prefix = "vorn/lender/rfid";

double since(Clock::time_point a) { return std::chrono::duration<double, std::micro>(Clock::now() - a).count(); }

// The personalised SAM of the lending tests (unlock key in entry 2, template "ABC" in KUCs 12
// to 15) with the offline and card keys a VornDESv3 card is issued and read with.
json samImage()
{
    json image = SamTesting::av2Image("04010203040506", "ABC");
    image["entries"].push_back({{"no", 14}, {"keyA", std::string(32, '0')}});
    for (int no = 0x10; no <= 0x13; ++no)
        image["entries"].push_back({{"no", no}, {"keyA", String::toHex(Bytes(16, static_cast<uint8_t>(no * 7)))}});
    return image;
}

// Once per process: quiet logs, the working directory with the lender's unlock key, the
// card readers and the lending provider.
void processSetUp()
{
    static const bool done = [] {
        // VORN_BENCH_LOG=1 keeps the lines (on standard error), for a run that fails.
        if (!std::getenv("VORN_BENCH_LOG"))
            Log::setHook([](int, const std::string&) {}, false);
        else
            Log::setHook([](int, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, false);
        Log::setLevel(Log::Info);
        static SamTesting::WorkDir dir;
        SamTesting::writeFile("tagsrvd-keys.json",
                              json{{"unlockKeys", json::array({{{"name", "site"}, {"entry", SamTesting::UnlockEntry},
                                                                {"version", 0}, {"key", SamTesting::UnlockKeyHex}}})}}
                                  .dump());
        ::chmod("tagsrvd-keys.json", 0600);
        SamShare::registerProvider();
        Cards::registerReaders();
        return true;
    }();
    (void)done;
}

// The adapter with a count of the lender's SAM exchanges inside each PICC authentication.
class CountingAdapter : public RFID::MqttAdapter {
public:
    CountingAdapter(std::shared_ptr<MQTT::Client> client, std::shared_ptr<Sim::ReaderCore> lenderCore)
        : RFID::MqttAdapter(std::move(client), Prefix, {{"slot", 0}, {"atr", ""}, {"unlocked", true}}),
          m_lenderCore(std::move(lenderCore))
    {
    }

    ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB, const Bytes& divInput,
                                    Bytes& out, uint8_t keyVer) override
    {
        const uint64_t before = m_lenderCore->counters().samExchanges;
        const ErrorCode status = MqttAdapter::authenticatePICCPart1(keyNo, authMode, encRndB, divInput, out, keyVer);
        authExchanges += m_lenderCore->counters().samExchanges - before;
        ++authentications;
        return status;
    }
    ErrorCode authenticatePICCPart2(const Bytes& piccAnswer) override
    {
        const uint64_t before = m_lenderCore->counters().samExchanges;
        const ErrorCode status = MqttAdapter::authenticatePICCPart2(piccAnswer);
        authExchanges += m_lenderCore->counters().samExchanges - before;
        return status;
    }

    uint64_t authentications = 0;
    uint64_t authExchanges = 0;

private:
    std::shared_ptr<Sim::ReaderCore> m_lenderCore;
};

// Counts the requests that reach the broker for the lender, by command name.
class RequestCounter {
public:
    explicit RequestCounter(const std::string& url) : m_client(std::make_shared<MQTT::Client>("", "MQTT"))
    {
        MQTT::Config config("", "MQTT");
        config.setBase("");
        config.setUrl(url);
        // Not the default (the process id): the borrower's client would be dropped.
        config.setClientId("bench_request_counter");
        m_client->setConfig(config);
        m_client->subscribeCommand(
            Prefix + "/sam/command/request/#",
            [this](const MQTT::Message& m) {
                std::string name;
                try {
                    name = json::parse(m.payload).value("command", std::string());
                } catch (const std::exception&) {
                }
                std::lock_guard<std::mutex> g(m_mutex);
                ++m_counts[name];
                ++m_total;
            },
            false);
        m_client->start();
        ok = m_client->waitConnected(20000);
    }
    ~RequestCounter() { m_client->stop(); }

    uint64_t total() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_total;
    }
    std::map<std::string, uint64_t> counts() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_counts;
    }
    // Waits until `expected` requests arrived, or a quiet 200 ms when the number is not known.
    void settle(uint64_t expected) const
    {
        uint64_t last = total();
        auto quietSince = Clock::now();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t now = total();
            if (expected && now >= expected) return;
            if (now != last) {
                last = now;
                quietSince = Clock::now();
            } else if (Clock::now() - quietSince > std::chrono::milliseconds(200)) {
                return;
            }
        }
    }

    bool ok = false;

private:
    std::shared_ptr<MQTT::Client> m_client;
    mutable std::mutex m_mutex;
    std::map<std::string, uint64_t> m_counts;
    uint64_t m_total = 0;
};

// Lender, broker and the borrower's reader with the reference SAM.
struct Rig
{
    explicit Rig(bool searching)
    {
        processSetUp();
        test::Mosquitto::Options options;
        options.tcpNoDelay = true;
        broker = std::make_unique<test::Mosquitto>(options);

        // The lender, its SAM unlocked from the key cache; default "serveCommands".
        lenderTwn4 = std::make_unique<ManagerTesting::Twn4>();
        lenderTwn4->control({{"cmd", "insertSam"}, {"slot", 0}, {"sam", samImage()}});
        const json lenderServer = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
        lender = std::make_unique<RFID::Manager>(
            RFID::Config(lenderTwn4->section({{"samEnabled", true}, {"samServer", lenderServer}})),
            std::make_shared<NFC::Reader>());
        events.attach(*lender);
        service = std::make_unique<IPC::MQTT::Service>(
            IPC::MQTT::Config(json{{"url", broker->address()}, {"base", Prefix}}), *lender);
        service->run(false);
        if (!service->waitConnected(15000)) return;
        lender->runAsync();
        if (!events.waitFor("state:1", 1, std::chrono::seconds(30))) return;
        if (searching) {
            if (!lender->enableRF(false, 1, 0) || !events.waitFor("state:2", 1, std::chrono::seconds(10))) return;
        }

        // The borrower's reader: the same SAM image in its slot 0, opened and unlocked here.
        borrowerCore->insertSam(0, Sim::MifareSamModel::fromJson(samImage().dump()));
        std::string error;
        if (!borrowerSim.start() || !driver->open(borrowerSim.path(), 115200, &error)) return;
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        if (!slot->powerOn(&atr)) return;
        local = std::make_shared<NFC::MifareSAM>(slot, atr);
        if (!local->setDefaultPPS()
            || local->lockUnlock(String::fromHex(SamTesting::UnlockKeyHex), SamTesting::UnlockEntry, 0, false, false) != 0)
            return;
        ok = true;
    }

    ~Rig()
    {
        if (lender) lender->stop();
        service.reset();
        lender.reset();
        driver->close();
        borrowerSim.stop();
    }

    // A client of the borrower's kind (no base), with the lender's response topic subscribed
    // for good or not; connected, and the lender answering, on return.
    std::shared_ptr<MQTT::Client> borrowerClient(bool standing)
    {
        auto client = std::make_shared<MQTT::Client>("", "MQTT");
        if (standing) client->subscribeExpectedRpc(Prefix + "/sam/command");
        MQTT::Config config("", "MQTT");
        config.setBase("");
        config.setUrl(broker->url());
        config.setClientId("bench_borrower");
        client->setConfig(config);
        client->start();
        if (!client->waitConnected(20000)) return nullptr;
        RFID::MqttAdapter probe(client, Prefix, {{"slot", 0}, {"atr", ""}});
        NFC::MifareSAM::KUCEntry kuc;
        for (int i = 0; i < 100; ++i) {
            if (probe.getKUCEntry(12, kuc) == 0) return client;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }

    std::unique_ptr<test::Mosquitto> broker;
    std::unique_ptr<ManagerTesting::Twn4> lenderTwn4;
    std::unique_ptr<RFID::Manager> lender;
    std::unique_ptr<IPC::MQTT::Service> service;
    ManagerTesting::Recorder events;

    std::shared_ptr<Sim::ReaderCore> borrowerCore = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator borrowerSim{borrowerCore, PRS::Binary};
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::MifareSAM> local;
    bool ok = false;
};

// Arguments: operation (0 getKUCEntry, 1 generateMAC of 32 bytes), lender searching (0/1),
// standing subscription (0/1).
void BM_LentSamCommand(benchmark::State& state)
{
    const bool mac = state.range(0) != 0;
    Rig rig(state.range(1) != 0);
    auto client = rig.ok ? rig.borrowerClient(state.range(2) != 0) : nullptr;
    if (!client) {
        state.SkipWithError("set-up failed");
        return;
    }
    RFID::MqttAdapter remote(client, Prefix, {{"slot", 0}, {"atr", ""}, {"unlocked", true}});
    // generateMAC needs an offline key activated on the channel, on both sides alike.
    if (mac && (remote.activateOfflineKey(0x10, 0, {}) != 0 || rig.local->activateOfflineKey(0x10, 0, {}) != 0)) {
        state.SkipWithError("no offline key");
        return;
    }
    const Bytes data(32, 0xA5);
    auto call = [&](NFC::MifareSAM& sam) {
        NFC::MifareSAM::KUCEntry kuc;
        Bytes out;
        return mac ? sam.generateMAC(data, out, 8) : sam.getKUCEntry(12, kuc);
    };
    std::vector<double> remoteUs, localUs;
    int failed = 0;
    bool localFirst = false;
    for (auto _ : state) {
        // Alternating order: neither side always runs on a cache the other warmed.
        localFirst = !localFirst;
        for (int side = 0; side < 2; ++side) {
            const bool isLocal = (side == 0) == localFirst;
            const auto a = Clock::now();
            const int status = call(isLocal ? static_cast<NFC::MifareSAM&>(*rig.local) : remote);
            (isLocal ? localUs : remoteUs).push_back(since(a));
            failed += status == 0 ? 0 : 1;
        }
    }
    const double remoteP99 = percentile(remoteUs, 0.99), localP99 = percentile(localUs, 0.99);
    state.counters["local_p50_us"] = percentile(localUs, 0.50);
    state.counters["local_p99_us"] = localP99;
    state.counters["remote_p50_us"] = percentile(remoteUs, 0.50);
    state.counters["remote_p99_us"] = remoteP99;
    state.counters["p99_diff_us"] = remoteP99 - localP99;
    state.counters["failed"] = failed;
    client->stop();
}
// Searching, a command waits for the end of the lender's tag search (up to a second): fewer
// rounds.
BENCHMARK(BM_LentSamCommand)
    ->ArgsProduct({{0, 1}, {0}, {1, 0}})
    ->ArgNames({"mac32", "searching", "standing"})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_LentSamCommand)
    ->ArgsProduct({{0, 1}, {1}, {1}})
    ->ArgNames({"mac32", "searching", "standing"})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Arguments: lender searching (0/1).
void BM_LentSamVornDESv3Read(benchmark::State& state)
{
    Rig rig(state.range(0) != 0);
    auto client = rig.ok ? rig.borrowerClient(true) : nullptr;
    RequestCounter requests(rig.ok ? rig.broker->url() : std::string());
    if (!client || !requests.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto remote = std::make_shared<CountingAdapter>(client, rig.lenderTwn4->core);

    auto search = [&](std::shared_ptr<NFC::SAM> sam) -> std::shared_ptr<RFID::CardReader> {
        int type = 0;
        Bytes uid, ats;
        if (!rig.driver->searchTag(type, uid, ats, 1000)) return nullptr;
        return VornDESv3::CardReader::make(
            std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(rig.driver), uid, ats), std::move(sam),
            VornDESv3::CardReader::DefaultAID);
    };
    // A card as issued with the local SAM: products, a purse of 1000 and five usage entries.
    rig.borrowerCore->placeCard(Sim::DESFireCard::fromJson(R"({"kind":"desfire"})"));
    auto issuer = search(rig.local);
    bool issued = issuer && issuer->create(false);
    if (issued) {
        VariantMap map = issuer->activeCard()->data();
        for (const char* flag : {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2"})
            map[std::string("state/flags/") + flag] = true;
        map["balance"] = 1000u;
        for (int i = 0; i < 5; ++i) map[String::format("usageLog/%d/transType", i)] = 1;
        map["usageLog/_size"] = 5u;
        issued = issuer->write(map) != nullptr;
    }
    if (!issued) {
        state.SkipWithError("card not issued");
        return;
    }
    const std::string card = rig.borrowerCore->dumpCard();

    std::vector<double> remoteUs, localUs, remoteRequests, remoteExchanges, localExchanges, cardExchanges;
    uint64_t authentications = 0, authExchanges = 0, authRequests = 0;
    std::map<std::string, uint64_t> byCommand;
    int failed = 0;
    bool localFirst = false;
    for (auto _ : state) {
        localFirst = !localFirst;
        for (int side = 0; side < 2; ++side) {
            const bool isLocal = (side == 0) == localFirst;
            state.PauseTiming();
            rig.borrowerCore->placeCard(Sim::DESFireCard::fromJson(card));
            auto reader = search(isLocal ? std::static_pointer_cast<NFC::SAM>(rig.local)
                                         : std::static_pointer_cast<NFC::SAM>(remote));
            requests.settle(0);
            const uint64_t requestsBefore = requests.total();
            const auto countsBefore = requests.counts();
            const uint64_t lenderBefore = rig.lenderTwn4->core->counters().samExchanges;
            const auto borrowerBefore = rig.borrowerCore->counters();
            const uint64_t authsBefore = remote->authentications, authExBefore = remote->authExchanges;
            state.ResumeTiming();

            const auto a = Clock::now();
            const bool done = reader && reader->read(0, 0) != nullptr;
            const double us = since(a);

            state.PauseTiming();
            failed += done ? 0 : 1;
            const auto borrowerAfter = rig.borrowerCore->counters();
            cardExchanges.push_back(static_cast<double>(borrowerAfter.cardExchanges - borrowerBefore.cardExchanges));
            if (isLocal) {
                localUs.push_back(us);
                localExchanges.push_back(static_cast<double>(borrowerAfter.samExchanges - borrowerBefore.samExchanges));
            } else {
                remoteUs.push_back(us);
                remoteExchanges.push_back(
                    static_cast<double>(rig.lenderTwn4->core->counters().samExchanges - lenderBefore));
                requests.settle(0);
                remoteRequests.push_back(static_cast<double>(requests.total() - requestsBefore));
                const auto countsAfter = requests.counts();
                for (const auto& [name, n] : countsAfter) {
                    const auto was = countsBefore.find(name);
                    const uint64_t added = n - (was == countsBefore.end() ? 0 : was->second);
                    byCommand[name] += added;
                    if (name == "authenticatePICCPart1" || name == "authenticatePICCPart2") authRequests += added;
                }
                authentications += remote->authentications - authsBefore;
                authExchanges += remote->authExchanges - authExBefore;
            }
            state.ResumeTiming();
        }
    }
    state.counters["local_p50_us"] = percentile(localUs, 0.50);
    state.counters["remote_p50_us"] = percentile(remoteUs, 0.50);
    state.counters["remote_p99_us"] = percentile(remoteUs, 0.99);
    state.counters["card_per_read"] = percentile(cardExchanges, 0.50);
    state.counters["local_sam_per_read"] = percentile(localExchanges, 0.50);
    state.counters["requests_per_read"] = percentile(remoteRequests, 0.50);
    state.counters["lender_sam_per_read"] = percentile(remoteExchanges, 0.50);
    state.counters["auths_per_read"] = remoteUs.empty() ? 0 : static_cast<double>(authentications) / remoteUs.size();
    state.counters["requests_per_auth"] = authentications ? static_cast<double>(authRequests) / authentications : 0;
    state.counters["lender_sam_per_auth"] = authentications ? static_cast<double>(authExchanges) / authentications : 0;
    state.counters["failed"] = failed;
    std::string names;
    for (const auto& [name, n] : byCommand)
        names += String::format("%s%s=%.1f", names.empty() ? "" : " ", name.c_str(),
                                remoteUs.empty() ? 0.0 : static_cast<double>(n) / remoteUs.size());
    state.SetLabel(names);
    client->stop();
}
BENCHMARK(BM_LentSamVornDESv3Read)->Arg(0)->ArgNames({"searching"})->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LentSamVornDESv3Read)->Arg(1)->ArgNames({"searching"})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
