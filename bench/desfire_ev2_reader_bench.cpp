// The DESFire EV2 application-reader base through the TWN4 simulator on a pty, with the SAM in
// slot 0, at 0 and 5 ms simulated latency per exchange: EV2First with the SAM's offline key, a
// 32-byte MAC-mode file read, the same read again (answered from the cache: it must send
// nothing), a record write with the commit. Each phase reports its card and SAM exchanges,
// the bytes of those exchanges and its wall time per run. And the EMV token reader's own time
// per read and write against a scripted terminal that answers at once.
#include "Counters.h"
#include "Log.h"
#include "VariantMap.h"
#include "cards/DESFireEV2CardReader.h"
#include "cards/EMV/CardReader.h"
#include "nfc/EMV.h"
#include "sim/nfc/ScriptedDriver.h"
#include "support/EV2ReaderTesting.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

using NFC::Bytes;

namespace {

class Reader : public RFID::DESFireEV2CardReader {
public:
    Reader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
        : DESFireEV2CardReader("EV2", std::move(tag), std::move(sam))
    {
    }
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
};

void EV2ReaderThroughPty(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    EV2ReaderTesting::Rig rig(true);
    rig.core->setLatency(static_cast<int>(state.range(0)));
    std::vector<Phase> phases = {{"auth"}, {"read32"}, {"reread"}, {"recordCommit"}};
    const Bytes record(16, 0x5C);
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh card each run: the record file holds four records.
        rig.card = Sim::DESFireEV2Card::fromJson(EV2ReaderTesting::image("ev2reader_card"));
        rig.core->placeCard(rig.card);
        int type = 0;
        Bytes uid, ats, out;
        rig.driver->searchTag(type, uid, ats, 1000);
        Reader reader(rig.tag, rig.sam);
        bool ok = reader.selectApplication(EV2ReaderTesting::AID);
        state.ResumeTiming();
        const std::function<bool()> steps[] = {
            [&] { return reader.authenticateEV2First(1, EV2ReaderTesting::SamEntry); },
            [&] { return reader.readDataFile(1, 32, out, 0); },
            [&] { return reader.readDataFile(1, 32, out, 0); },
            [&] { return reader.writeRecord(4, 16, record) && reader.commitTransaction(); },
        };
        for (size_t i = 0; i < 4 && ok; ++i) ok = measure(phases[i], rig, steps[i]);
        if (!ok) {
            state.SkipWithError(reader.error().what().c_str());
            break;
        }
    }
    report(state, phases);
    if (phases[2].card != 0 || phases[2].sam != 0) state.SkipWithError("the second read reached the card");
}
BENCHMARK(EV2ReaderThroughPty)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(10);

using Op = Sim::ScriptedDriver::Op;

void EmvRead(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    Sim::ScriptedDriver::Answer a;
    a.tokens = {"TOKEN-0123456789ABCDEF", "2712", "4111********1111"};
    driver->always(Op::EMVGetToken).answer(a);
    auto reader = EMV::CardReader::make(NFC::EMV::make(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 4), {}), nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader->read(0, 0));
        driver->clearCalls();
    }
}
BENCHMARK(EmvRead);

void EmvWrite(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    Sim::ScriptedDriver::Answer a;
    a.tokens = {"0A0B0C0D", "TOKEN-0123456789ABCDEF", "VISA", "4111********1111"};
    driver->always(Op::EMVGetToken).answer(a);
    driver->always(Op::EMVCompleteTransaction).answer(a);
    auto reader = EMV::CardReader::make(NFC::EMV::make(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 4), {}), nullptr);
    reader->read(0, 0);
    VariantMap request;
    request.fromJson(nlohmann::json::parse(R"({"EMVtoken":"TOKEN","tripData":{"zone":"Zürich","amount":350,
        "tk":[{"id":7,"fare":"2.50","from":"Bern","to":"Zürich"},{"id":9,"fare":"1.00","from":"Zürich","to":"Basel"}]}})"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader->write(request));
        driver->clearCalls();
    }
}
BENCHMARK(EmvWrite);

} // namespace
