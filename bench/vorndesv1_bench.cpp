// VornDESv1 flows through the TWN4 simulator on a pty and the real TWN4 driver, per framing
// mode and simulated latency: create on a blank card, first read, repeated read on the same
// reader, a debit with its log entry, an unchanged write, a read after an unchanged write on
// the same reader. Reports per operation the card
// exchanges, the simple-protocol bytes each way (host to reader, reader to host) and the
// wall time.
//
//   build with -DVORN_BENCH=ON; run: build/.../bench/vorndesv1_bench
#include "Log.h"
#include "cards/VornDESv1/CardReader.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using NFC::Bytes;

namespace {

enum Op { Create, FirstRead, RepeatedRead, Debit, UnchangedWrite, ReadAfterUnchangedWrite };

struct Bench
{
    explicit Bench(int mode) : sim(core, mode)
    {
        core->placeCard(Sim::DESFireCard::fromJson(R"({"kind":"desfire"})"));
        std::string error;
        ok = sim.start() && driver->open(sim.path(), 115200, &error);
        // A card as issued: created, with a balance of 1000 and one entry.
        if (ok && (ok = (reader() && current->create(false)))) {
            auto card = std::dynamic_pointer_cast<VornDESv1::Card>(current->activeCard());
            card->setBalance(1000);
            VornDESv1::LogEntry entry;
            entry.setAmount(1000);
            entry.setTerminalID("LOAD1");
            card->setLastLogEntry(entry);
            ok = current->write(card->data()) != nullptr;
            issued = core->dumpCard();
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
        current = std::make_shared<VornDESv1::CardReader>(
            std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats), nullptr);
        return true;
    }

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim;
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<VornDESv1::CardReader> current;
    std::string issued;
    bool ok = false;
};

void VornDESv1Flow(benchmark::State& state)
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
    uint64_t exchanges = 0, toReader = 0, toHost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.core->setLatency(0);
        bench.core->placeCard(op == Create ? Sim::DESFireCard::fromJson(R"({"kind":"desfire"})")
                                           : Sim::DESFireCard::fromJson(bench.issued));
        bool ready = bench.reader();
        VariantMap request;
        if (ready && op != Create && op != FirstRead) {
            const auto card = std::dynamic_pointer_cast<VornDESv1::Card>(bench.current->read(0, 0));
            ready = card != nullptr;
            if (ready && op == Debit) {
                card->setBalance(card->balance() - 150);
                VornDESv1::LogEntry entry;
                entry.setAmount(-150);
                entry.setTerminalID("BUS12");
                entry.setTimestamp(DateTime::currentDateTime());
                card->setLastLogEntry(entry);
            }
            if (ready) request = card->data();
            if (ready && op == ReadAfterUnchangedWrite) ready = bench.current->write(request) != nullptr;
        }
        if (!ready) {
            state.SkipWithError("card not ready");
            break;
        }
        bench.core->clearLog();
        bench.core->setLatency(latency);
        state.ResumeTiming();

        bool done = false;
        switch (op) {
        case Create: done = bench.current->create(false) != nullptr; break;
        case FirstRead:
        case RepeatedRead:
        case ReadAfterUnchangedWrite: done = bench.current->read(0, 0) != nullptr; break;
        case Debit:
        case UnchangedWrite: done = bench.current->write(request) != nullptr; break;
        }

        state.PauseTiming();
        if (!done) {
            state.SkipWithError(bench.current->error().what().c_str());
            break;
        }
        exchanges += bench.core->counters().cardExchanges;
        for (const auto& e : bench.core->log()) {
            if (e.medium != Sim::ReaderCore::Medium::Reader) continue;
            toReader += e.request.size();
            toHost += e.answer.size();
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["exchanges"] = static_cast<double>(exchanges) / n;
    state.counters["bytesToReader"] = static_cast<double>(toReader) / n;
    state.counters["bytesToHost"] = static_cast<double>(toHost) / n;
}

void Arguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"op", "mode", "latencyMs"});
    for (int op : {Create, FirstRead, RepeatedRead, Debit, UnchangedWrite, ReadAfterUnchangedWrite})
        for (int mode : {PRS::Binary, PRS::BinaryCrc})
            for (int latency : {0, 5}) b->Args({op, mode, latency});
    b->Unit(benchmark::kMillisecond)->Iterations(20);
}

BENCHMARK(VornDESv1Flow)->Apply(Arguments);

} // namespace
