// Figures for personalising a SAM as delivered (AV1 mode, switched to AV2) on the simulated
// reader, in process: the master key and 10 further entries, at 0 and 5 ms per SAM exchange.
// Counters: the APDUs of one personalisation (the closing description reads included).
#include "Log.h"
#include "String.h"
#include "rfid/KeyStore.h"
#include "rfid/SAM.h"
#include "support/SamTesting.h"

#include <benchmark/benchmark.h>

namespace {

struct Quiet
{
    Quiet() { Log::setHook([](int, const std::string&) {}, false); }
};

std::shared_ptr<RFID::Key> aesKey(const std::string& id, int position, uint8_t fill)
{
    NFC::MifareSAM::KeyEntry e;
    e.keyA = NFC::Bytes(16, fill);
    e.keyB = NFC::Bytes(16, static_cast<uint8_t>(fill + 1));
    e.keyC = NFC::Bytes(16, static_cast<uint8_t>(fill + 2));
    e.SET = position == 0 ? 0x0024 : 0x0020; // AES-128 as a store holds it; the master may LockUnlock
    return std::make_shared<RFID::Key>(id, position, e);
}

void BM_PersonalizeDeliveredSam(benchmark::State& state)
{
    static Quiet quiet;
    constexpr int Entries = 10;
    SamTesting::WorkDir dir;
    RFID::KeyStore keys;
    keys.add("MSK", aesKey("MSK", 0, 0x10));
    for (int i = 1; i <= Entries; ++i) keys.add(aesKey(String::format("K%02d", i), i, static_cast<uint8_t>(0x20 + i)));
    // Through a file, as from the key server: the store's name is the template written.
    keys.save("bench-t1.csv");
    RFID::KeyStore store;
    store.load("bench-t1.csv");

    SamTesting::SimReader sim;
    sim.core->setLatency(static_cast<int>(state.range(0)));
    size_t apdus = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        sim.core->removeSam(0);
        sim.insert(0, SamTesting::factoryImage("04000000000001"));
        RFID::SAM sam(sim.reader->turnOnSam(0));
        sim.core->clearLog();
        state.ResumeTiming();
        ok = !sam.personalize(0, store) && ok;
        state.PauseTiming();
        apdus = sim.apdus(0).size();
        state.ResumeTiming();
    }
    state.counters["apdus"] = static_cast<double>(apdus);
    state.counters["entries"] = Entries + 1;
    if (!ok) state.SkipWithError("personalisation failed");
}
BENCHMARK(BM_PersonalizeDeliveredSam)->Arg(0)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonalizeDeliveredSam)->Arg(5)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
