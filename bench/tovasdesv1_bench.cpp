// TovasDESv1 flows through the TWN4 simulator on a pty and the real TWN4 driver, with the
// format's MIFARE SAM model in slot 0, per framing mode and at 0 and 5 ms simulated latency:
// the first read of the production card, a repeated read on the same reader, and
// pre-personalisation of a blank card (whose closing read fails at the counters, the
// application keys being still the defaults). Reports per operation the card and SAM
// exchanges, the simple-protocol bytes each way (host to reader, reader to host) and the wall
// time, and stops with an error when the exchanges differ from what the format costs: a read is
// one select, 17 ReadData, one authentication (two frames) and four GetValue; a repeated read
// sends nothing; pre-personalisation creates 29 files.
//
// Microbenchmarks: decoding the 17 records and four counters (a repeated read in process, all
// from the reader's cache), and writeEnvFile with its trace on standard output going to a file
// and to a pipe that a thread drains.
//
//   build with -DVORN_BENCH=ON; run: build/.../bench/tovasdesv1_bench
#include "Log.h"
#include "cards/TovasDESv1/CardReader.h"
#include "nfc/MifareSAM.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/TovasTesting.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

using NFC::Bytes;

namespace {

enum Op { Read, RepeatedRead, PrePerso };

void quiet()
{
    static const bool done = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)done;
}

struct Rig
{
    // mode 0: in process; else the pty simulator's framing mode.
    explicit Rig(int mode)
    {
        core->insertSam(0, Sim::MifareSamModel::fromJson(TovasTesting::image("tovasdesv1_sam")));
        if (mode) {
            sim = std::make_unique<Sim::Twn4Simulator>(core, mode);
            auto twn4 = std::make_shared<ElatecTWN::Driver>();
            std::string error;
            ok = sim->start() && twn4->open(sim->path(), 115200, &error);
            driver = twn4;
        } else {
            ok = driver->open("sim", 0, nullptr);
        }
        ok = ok && openSam();
    }
    ~Rig()
    {
        driver->close();
        if (sim) sim->stop();
    }

    bool openSam()
    {
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        if (!slot->powerOn(&atr)) return false;
        sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        return sam->setDefaultPPS() && sam->lockUnlock(TovasTesting::hostKey(), 0, 0, false, false) == 0;
    }

    /// The card of that image in the field, found, with a new reader.
    bool reader(const std::string& image)
    {
        core->placeCard(Sim::DESFireCard::fromJson(TovasTesting::image(image)));
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 1000)) return false;
        current = std::make_shared<TovasDESv1::CardReader>(
            std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats), sam,
            TovasDESv1::CardReader::DefaultAID);
        return true;
    }

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<NFC::Driver> driver = std::make_shared<Sim::CoreDriver>(core);
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<TovasDESv1::CardReader> current;
    bool ok = false;
};

// The card commands of the core's log, by command byte.
std::map<uint8_t, int> commands(const Sim::ReaderCore& core)
{
    std::map<uint8_t, int> out;
    for (const auto& e : core.log())
        if (e.medium == Sim::ReaderCore::Medium::Card && !e.request.empty()) ++out[e.request[0]];
    return out;
}

bool countsHold(Op op, const std::map<uint8_t, int>& c)
{
    const auto n = [&](uint8_t command) {
        const auto it = c.find(command);
        return it == c.end() ? 0 : it->second;
    };
    int total = 0;
    for (const auto& [command, count] : c) total += count;
    switch (op) {
    case Read: return n(0x5A) == 1 && n(0xBD) == 17 && n(0x0A) == 1 && n(0x6C) == 4 && total == 1 + 17 + 2 + 4;
    case RepeatedRead: return total == 0;
    case PrePerso: return n(0xCB) + n(0xCD) + n(0xCC) + n(0xC1) == 29;
    }
    return false;
}

void TovasDESv1Flow(benchmark::State& state)
{
    quiet();
    const Op op = static_cast<Op>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const int latency = static_cast<int>(state.range(2));
    Rig rig(mode);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint64_t card = 0, sam = 0, toReader = 0, toHost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.core->setLatency(0);
        bool ready = rig.reader(op == PrePerso ? "tovasdesv1_blank" : "tovasdesv1");
        if (ready && op == RepeatedRead) ready = rig.current->read(0, 0) != nullptr;
        if (!ready) {
            state.SkipWithError("card not ready");
            break;
        }
        rig.core->clearLog();
        rig.core->setLatency(latency);
        state.ResumeTiming();

        // Pre-personalisation ends in a read that fails at the counters: judged by its exchanges.
        const bool done = op == PrePerso ? (rig.current->create(true), true) : rig.current->read(0, 0) != nullptr;

        state.PauseTiming();
        if (!done) {
            state.SkipWithError(rig.current->error().what().c_str());
            break;
        }
        if (!countsHold(op, commands(*rig.core))) {
            state.SkipWithError("card exchanges differ from the format's cost");
            break;
        }
        for (const auto& e : rig.core->log()) {
            card += e.medium == Sim::ReaderCore::Medium::Card;
            sam += e.medium == Sim::ReaderCore::Medium::Sam;
            if (e.medium != Sim::ReaderCore::Medium::Reader) continue;
            toReader += e.request.size();
            toHost += e.answer.size();
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["card"] = static_cast<double>(card) / n;
    state.counters["sam"] = static_cast<double>(sam) / n;
    state.counters["bytesToReader"] = static_cast<double>(toReader) / n;
    state.counters["bytesToHost"] = static_cast<double>(toHost) / n;
}

void FlowArguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"op", "mode", "latencyMs"});
    for (int op : {Read, RepeatedRead, PrePerso})
        for (int mode : {PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc})
            for (int latency : {0, 5}) b->Args({op, mode, latency});
    b->Unit(benchmark::kMillisecond)->Iterations(10);
}

BENCHMARK(TovasDESv1Flow)->Apply(FlowArguments);

// The 17 records and four counters decoded into a new card, from the reader's cache.
void TovasDESv1Decode(benchmark::State& state)
{
    quiet();
    Rig rig(0);
    if (!rig.ok || !rig.reader("tovasdesv1") || !rig.current->read(0, 0)) {
        state.SkipWithError("set-up failed");
        return;
    }
    rig.core->clearLog();
    for (auto _ : state) benchmark::DoNotOptimize(rig.current->read(0, 0));
    if (!rig.core->log().empty()) state.SkipWithError("the repeated read reached the card");
}

BENCHMARK(TovasDESv1Decode)->Unit(benchmark::kMicrosecond);

// writeEnvFile of the fullest file-0 record (26 pushes), its trace on standard output sent
// to a file (0) or to a pipe a thread drains (1).
void TovasDESv1WriteEnvFile(benchmark::State& state)
{
    quiet();
    Rig rig(0);
    if (!rig.ok || !rig.reader("tovasdesv1_free")) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The map the fullest fixture decodes to, read from the card.
    auto model = std::dynamic_pointer_cast<Sim::DESFireCard>(rig.core->card());
    model->application(TovasDESv1::CardReader::DefaultAID)->files.at(0).data = TovasTesting::record("env_full");
    const auto card = rig.current->read(0, 0);
    if (!card) {
        state.SkipWithError("read failed");
        return;
    }
    const VariantMap map = card->data();
    rig.current = std::make_shared<TovasDESv1::CardReader>(rig.current->desfire(), nullptr,
                                                           TovasDESv1::CardReader::DefaultAID);

    std::fflush(stdout);
    const int saved = ::dup(1);
    int target = -1;
    std::thread drain;
    char path[] = "/tmp/tovas-trace-XXXXXX";
    int pipeEnds[2] = {-1, -1};
    if (state.range(0) == 0) {
        target = ::mkstemp(path);
    } else if (::pipe(pipeEnds) == 0) {
        target = pipeEnds[1];
        drain = std::thread([fd = pipeEnds[0]] {
            char buffer[65536];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    if (target < 0 || ::dup2(target, 1) < 0) {
        state.SkipWithError("no trace target");
        return;
    }
    bool ok = true;
    for (auto _ : state) ok = rig.current->writeEnvFile(map) && ok;
    std::fflush(stdout);
    const off_t traced = state.range(0) == 0 ? ::lseek(target, 0, SEEK_END) : 0;
    ::dup2(saved, 1);
    ::close(saved);
    ::close(target);
    if (drain.joinable()) drain.join();
    if (pipeEnds[0] >= 0) ::close(pipeEnds[0]);
    if (state.range(0) == 0) ::unlink(path);
    if (!ok) state.SkipWithError("writeEnvFile failed");
    if (traced > 0) state.counters["traceBytes"] = static_cast<double>(traced) / static_cast<double>(state.iterations());
    state.counters["imageBytes"] = static_cast<double>(rig.current->envImage().size());
}

BENCHMARK(TovasDESv1WriteEnvFile)->ArgName("pipe")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
