// A ZQ SAM borrowed over a loopback broker against the same SAM model used locally, both behind
// the TWN4 simulator on a pty: authenticatePICCPart1 and getSAMbalance (one request, five SAM
// exchanges at the lender), p50 and p99, the lender idle (no card). Then the requests and the
// lender's SAM exchanges of one authForReload of a card on a reader without SAM.
// Goal: remote minus local below 5 ms at p99 per request.
#include "Log.h"
#include "Percentile.h"
#include "String.h"
#include "cards/Cards.h"
#include "ipc/mqtt/MQTTService.h"
#include "nfc/DESFire.h"
#include "nfc/NFCReader.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"
#include "rfid/Manager.h"
#include "samshare/RemoteSamRpc.h"
#include "samshare/SamShare.h"
#include "samshare/SamShareTesting.h"
#include "samshare/ZQMqttAdapter.h"
#include "sim/twn4/CoreDriver.h"
#include "support/ManagerTesting.h"
#include "support/Mosquitto.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using NFC::Bytes;
using nlohmann::json;

const std::string LenderBase = "vorn/lender/rfid";
using SamShareTesting::ZQDivinput;

size_t samExchanges(const Sim::ReaderCore& core)
{
    size_t n = 0;
    for (const auto& e : core.log()) n += e.medium == Sim::ReaderCore::Medium::Sam;
    return n;
}

// A lender (card manager on its own TWN4 simulator, ZQ SAM model in slot 0, MQTT service) and a
// borrower's adapter for that SAM; built once for all runs.
struct Lending
{
    test::Mosquitto broker{[] {
        test::Mosquitto::Options options;
        options.tcpNoDelay = true;
        return options;
    }()};
    ManagerTesting::Twn4 twn4;
    std::unique_ptr<RFID::Manager> lender;
    std::unique_ptr<IPC::MQTT::Service> service;
    std::shared_ptr<MQTT::Client> client;
    std::shared_ptr<RFID::ZQMqttAdapter> remote;
    bool ready = false;

    Lending()
    {
        Log::setLevel(Log::Warning);
        SamShare::registerProvider();
        Cards::registerReaders();
        twn4.core->insertSam(0, SamShareTesting::zqReloadSam());
        const json server = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
        lender = std::make_unique<RFID::Manager>(
            RFID::Config(twn4.section({{"samEnabled", true}, {"samServer", server}})), std::make_shared<NFC::Reader>());
        service = std::make_unique<IPC::MQTT::Service>(
            IPC::MQTT::Config(json{{"url", broker.address()}, {"base", LenderBase}}), *lender);
        service->run(false);
        if (!service->waitConnected(15000)) return;
        lender->runAsync();
        client = SamShareTesting::connectedClient(broker.url());
        remote = std::make_shared<RFID::ZQMqttAdapter>(client, LenderBase, json{{"slot", 0}, {"type", 4}});
        // Answered once the lender has found and opened its SAM.
        NFC::ZQsam::SAMbalanceData balance;
        for (int i = 0; i < 300 && !ready; ++i) {
            ready = remote->getSAMbalance(balance) == 0;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Lending()
    {
        if (client) client->stop();
        if (lender) lender->stop();
    }
};

Lending& lending()
{
    static Lending instance;
    return instance;
}

// The same SAM model behind a TWN4 simulator of its own, used through the local client.
struct Local
{
    ManagerTesting::Twn4 twn4; // the simulator as the lender has it
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::ZQsam> sam;

    Local()
    {
        twn4.core->insertSam(0, SamShareTesting::zqReloadSam());
        std::string error;
        Bytes atr;
        if (!driver->open(twn4.link(), 115200, &error) || !driver->ISO7816_powerOn(0, &atr)) return;
        sam = std::make_shared<NFC::ZQsam>(std::make_shared<NFC::ISO7816>(driver, 0), atr);
        NFC::ZQsam::SAMinfo info;
        if (!sam->setDefaultPPS() || sam->selectFile(info) != 0) sam.reset();
    }
    ~Local() { driver->close(); }
};

// Arguments: operation (0 authenticatePICCPart1, 1 getSAMbalance), remote (0 local, 1 lender).
void BM_ZQSamCommand(benchmark::State& state)
{
    std::unique_ptr<Local> local;
    std::shared_ptr<NFC::ZQsam> sam;
    if (state.range(1)) {
        if (!lending().ready) {
            state.SkipWithError("no lender");
            return;
        }
        sam = lending().remote;
    } else {
        local = std::make_unique<Local>();
        sam = local->sam;
        if (!sam) {
            state.SkipWithError("no local SAM");
            return;
        }
    }
    const Bytes rndB(8, 0x5A);
    std::vector<double> us;
    int failed = 0;
    for (auto _ : state) {
        Bytes out;
        NFC::ZQsam::SAMbalanceData balance;
        const auto a = Clock::now();
        const int status = state.range(0) == 0 ? sam->authenticatePICCPart1(5, rndB, ZQDivinput, 1, 3, out)
                                               : sam->getSAMbalance(balance);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        failed += status == 0 ? 0 : 1;
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_ZQSamCommand)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"balance", "remote"})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One reload authentication of a card on a reader without SAM through the borrowed SAM: the
// requests it sends and the SAM exchanges they cost at the lender.
void BM_AuthForReloadThroughLender(benchmark::State& state)
{
    Lending& l = lending();
    if (!l.ready) {
        state.SkipWithError("no lender");
        return;
    }
    auto requests = l.broker.subscribe(LenderBase + "/sam/command/request/+");
    auto core = std::make_shared<Sim::ReaderCore>();
    core->placeCard(SamShareTesting::zqReloadCard());
    auto driver = std::make_shared<Sim::CoreDriver>(core);
    int type = 0;
    Bytes uid, ats;
    if (!driver->open("sim", 0, nullptr) || !driver->searchTag(type, uid, ats, 100)) {
        state.SkipWithError("no card");
        return;
    }
    NFC::DESFire d(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    d.selectApplication(SamShareTesting::ZQReloadAid);
    d.assignZQsam(l.remote);
    uint32_t transCnt = 0;
    size_t sent = 0, exchanges = 0, runs = 0;
    int failed = 0;
    for (auto _ : state) {
        const size_t before = requests->lines().size();
        l.twn4.core->clearLog();
        Bytes out;
        const Bytes counter{0, 0, static_cast<uint8_t>(++transCnt >> 8), static_cast<uint8_t>(transCnt)};
        failed += d.authForReload(1, 4, 3, ZQDivinput, 9, counter, String::fromHex("00000001"), String::fromHex("0C0301000000"),
                                  out) == NFC::DESFire::None
                      ? 0
                      : 1;
        exchanges += samExchanges(*l.twn4.core);
        // A marker request after the flow: the subscriber sees the requests in order, so the
        // flow's are those before the marker.
        state.PauseTiming();
        l.remote->executeRpc(RFID::RemoteSamRpc::makeRequest("marker", 0, 0, nullptr));
        const int at = requests->waitLine([](const std::string& line) { return line.find("marker") != std::string::npos; },
                                          5000, before);
        state.ResumeTiming();
        if (at < 0) {
            state.SkipWithError("requests not seen");
            return;
        }
        const auto lines = requests->lines();
        for (size_t i = before; i < static_cast<size_t>(at); ++i)
            sent += lines[i].rfind(LenderBase + "/sam/command/request/", 0) == 0;
        ++runs;
    }
    state.counters["requests"] = static_cast<double>(sent) / static_cast<double>(runs);
    state.counters["lender_sam_exchanges"] = static_cast<double>(exchanges) / static_cast<double>(runs);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_AuthForReloadThroughLender)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
