// UrbiDESv1 reads through the TWN4 simulator on a pty and the real TWN4 driver, per framing
// mode and simulated latency, with the ZQ SAM model in slot 0: a first read without logs, a
// first read of nine records of each log on a card whose logs are full, and the repeated read
// (nine and nine) on the same reader, a purse top-up and a product sale (with its count) after a
// read without logs. Reports per operation the card and SAM exchanges, the
// simple-protocol bytes each way (host to reader, reader to host) and the wall time.
//
//   build with -DVORN_BENCH=ON; run: build/.../bench/urbidesv1_bench
#include "Log.h"
#include "cards/UrbiDESv1/CardReader.h"
#include "nfc/ISO7816.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/zqsam/ZQSam.h"
#include "support/Golden.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using NFC::Bytes;

namespace {

enum Op { ReadNoLogs, ReadFullLogs, RepeatedRead, TopUp, Sale };

std::string image(const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("urbidesv1.txt");
    const Bytes b = findGolden(cases, "image", name).b("json");
    return std::string(b.begin(), b.end());
}

struct Bench
{
    explicit Bench(int mode) : sim(core, mode)
    {
        // Both logs full: more than nine records each.
        auto card = Sim::DESFireCard::fromJson(image("urbidesv1_card"));
        auto& topup = card->application(0x415431)->files.at(20).records;
        while (topup.size() < 10) topup.push_back(topup.back());
        full = card->dump();
        core->insertSam(0, Sim::ZQSam::fromJson(image("urbidesv1_sam")));
        std::string error;
        ok = sim.start() && driver->open(sim.path(), 115200, &error);
        Bytes atr;
        ok = ok && driver->ISO7816_powerOn(0, &atr);
        if (ok) {
            sam = std::make_shared<NFC::ZQsam>(std::make_shared<NFC::ISO7816>(driver, 0), NFC::ZQsam::ExpectedATR);
            ok = sam->setDefaultPPS();
        }
    }
    ~Bench()
    {
        driver->close();
        sim.stop();
    }

    /// A new tag and reader on the card in the field.
    bool reader()
    {
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 1000)) return false;
        current = std::make_shared<UrbiDESv1::CardReader>(
            std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats), sam);
        return true;
    }

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim;
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::ZQsam> sam;
    std::shared_ptr<UrbiDESv1::CardReader> current;
    std::string full;
    bool ok = false;
};

void UrbiDESv1Flow(benchmark::State& state)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const Op op = static_cast<Op>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const int latency = static_cast<int>(state.range(2));
    Bench bench(mode);
    if (!bench.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const unsigned int logs = op == ReadNoLogs ? 0 : 9;
    uint64_t cardExchanges = 0, samExchanges = 0, toReader = 0, toHost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.core->setLatency(0);
        bench.core->placeCard(Sim::DESFireCard::fromJson(bench.full));
        bool ready = bench.reader();
        VariantMap request;
        if (ready && op == RepeatedRead) ready = bench.current->read(logs, logs) != nullptr;
        if (ready && (op == TopUp || op == Sale)) {
            const auto card = bench.current->read(0, 0);
            ready = card != nullptr;
            if (ready) {
                request = card->data();
                request["topupLog/_size"] = 1u;
                request["topupLog/0/transType"] = op == TopUp ? 2 : 9;
                request["topupLog/0/balance"] = 1500u;
                request["topupLog/0/transSN"] = 10u;
                request["topupLog/0/amount"] = 500;
                request["topupLog/0/samId"] = "5A51000000000001";
                if (op == TopUp) {
                    request["balance"] = 1500u;
                } else {
                    request["products/0/permitMins"] = 120;
                    request["productCount0"] = 7u;
                }
            }
        }
        if (!ready) {
            state.SkipWithError("card not ready");
            break;
        }
        bench.core->clearLog();
        bench.core->setLatency(latency);
        state.ResumeTiming();

        const bool done = op == TopUp || op == Sale ? bench.current->write(request) != nullptr
                                                    : bench.current->read(logs, logs) != nullptr;

        state.PauseTiming();
        if (!done) {
            state.SkipWithError(bench.current->error().what().c_str());
            break;
        }
        cardExchanges += bench.core->counters().cardExchanges;
        samExchanges += bench.core->counters().samExchanges;
        for (const auto& e : bench.core->log()) {
            if (e.medium != Sim::ReaderCore::Medium::Reader) continue;
            toReader += e.request.size();
            toHost += e.answer.size();
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cardExchanges"] = static_cast<double>(cardExchanges) / n;
    state.counters["samExchanges"] = static_cast<double>(samExchanges) / n;
    state.counters["bytesToReader"] = static_cast<double>(toReader) / n;
    state.counters["bytesToHost"] = static_cast<double>(toHost) / n;
}

void Arguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"op", "mode", "latencyMs"});
    for (int op : {ReadNoLogs, ReadFullLogs, RepeatedRead, TopUp, Sale})
        for (int mode : {PRS::Binary, PRS::BinaryCrc})
            for (int latency : {0, 5}) b->Args({op, mode, latency});
    b->Unit(benchmark::kMillisecond)->Iterations(10);
}

BENCHMARK(UrbiDESv1Flow)->Apply(Arguments);

} // namespace
