// Decision time of the card reader factory per tag kind, through the in-process simulated
// reader: the time from a selected tag to the chosen reader, which every card-found event
// waits for. Argument: the simulator's latency in ms, added to every search and card answer
// (0, and 5 for a TWN4 on USB). A simulated time-out costs one latency, not a real reader's
// time-out period. No targets.
#include "rfid/CardReaderFactory.h"
#include "support/RfidTesting.h"

#include "nfc/DESFire.h"
#include "nfc/Ultralight.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/ultralight/UltralightCard.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

using RFID::CardReaderFactory;
using nlohmann::json;

struct Bench
{
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::shared_ptr<Sim::CoreDriver> driver = std::make_shared<Sim::CoreDriver>(core);
    RFID::Config config{json{{"cardTypes", {{"ultralight", {"VornLUC", "VornLUCv2", "QuedarLUC", "QuedarLUCv2"}},
                                            {"desfire", {{"A9C002", "VornDESv2"}, {"A9C003", "VornDESv3"}}}}}}};
    CardReaderFactory::Tag tag;

    Bench(std::shared_ptr<Sim::CardModel> card, benchmark::State& state)
    {
        Log::setLevel(Log::Info); // as the daemon runs without -v
        for (const char* name : {"VornLUC", "VornLUCv2", "QuedarLUC", "QuedarLUCv2"})
            CardReaderFactory::registerReader(name, CardReaderFactory::SamsMaker([name](auto t, const auto&) {
                return std::make_shared<RfidTesting::NamedReader>(name, t);
            }));
        for (const char* name : {"VornDESv2", "VornDESv3"})
            CardReaderFactory::registerReader(name, CardReaderFactory::AidMaker([name](auto t, auto, unsigned) {
                return std::make_shared<RfidTesting::NamedReader>(name, t);
            }));
        driver->open("sim", 0, nullptr);
        core->placeCard(std::move(card));
        int type = 0;
        NFC::Bytes uid, ats;
        driver->searchTag(type, uid, ats, 100);
        const auto channel = std::make_shared<NFC::ISO14443>(driver);
        if (type == NFC::Tag::Ultralight)
            tag = std::make_shared<NFC::Ultralight>(channel, uid, ats);
        else
            tag = std::make_shared<NFC::DESFire>(channel, uid, ats);
        core->setLatency(static_cast<int>(state.range(0)));
        state.SetLabel("latency " + std::to_string(state.range(0)) + " ms");
    }

    void decide(benchmark::State& state)
    {
        if (!CardReaderFactory::create(config, tag, {}))
            state.SkipWithError("no reader");
    }
};

void BM_DesfireListing(benchmark::State& state)
{
    Bench b(Sim::DESFireCard::fromJson(R"({"kind":"desfire","applications":[{"aid":1},{"aid":11124739}]})"), state);
    for (auto _ : state)
        b.decide(state);
}

void BM_UltralightEV1(benchmark::State& state)
{
    auto card = Sim::UltralightCard::ultralightEV1({0x04, 1, 2, 3, 4, 5, 6}, 41);
    card->setPage(3, {0x02, 0, 0, 0});
    Bench b(card, state);
    for (auto _ : state)
        b.decide(state);
}

void BM_UltralightCThreeTimeOuts(benchmark::State& state)
{
    Bench b(Sim::UltralightCard::ultralightC({0x04, 1, 2, 3, 4, 5, 6}), state);
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 1; n <= 3; ++n)
            b.core->injectFault({Sim::ReaderCore::Fault::Kind::NoAnswer, Sim::ReaderCore::Medium::Card, -1, n, 0});
        state.ResumeTiming();
        b.decide(state);
    }
}

BENCHMARK(BM_DesfireListing)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UltralightEV1)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UltralightCThreeTimeOuts)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
