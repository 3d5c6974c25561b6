// Figures for the SAM manager on the simulated reader (in process): one probe of a locked AV2
// SAM that no key of a 13-entry built-in table opens (three attempts per cache id, on the
// calling thread), at 0 and 5 ms per SAM exchange, and the key-entry table (128 exchanges).
#include "Log.h"
#include "rfid/SAMManager.h"
#include "support/SamTesting.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

using nlohmann::json;

namespace {

// The deployment table's shape: six AES-128 keys of entry 2, two three-key 3DES keys of entry
// 0, five AES-128 keys of entry 2, none of them the SAM's.
json wrongTable()
{
    json keys = json::array();
    for (int i = 1; i <= 13; ++i) {
        const bool des = i == 7 || i == 8;
        std::string hex;
        for (int b = 0; b < (des ? 24 : 16); ++b) hex += String::format("%02X", (i * 17 + b) & 0xFF);
        keys.push_back({{"name", String::format("key%02d", i)}, {"entry", des ? 0 : 2}, {"version", 0}, {"key", hex}});
    }
    return keys;
}

struct Quiet
{
    Quiet() { Log::setHook([](int, const std::string&) {}, false); }
};

void BM_ProbeLockedSamNoKeyOpens(benchmark::State& state)
{
    static Quiet quiet;
    SamTesting::WorkDir dir;
    SamTesting::writeFile("tagsrvd-keys.json", json{{"unlockKeys", wrongTable()}}.dump());
    ::chmod("tagsrvd-keys.json", 0600);
    SamTesting::SimReader sim;
    sim.insert(0, SamTesting::av2Image("04010203040506", ""));
    sim.core->setLatency(static_cast<int>(state.range(0)));
    RFID::Config config(json{{"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
    uint64_t apdus = 0, exchanges = 0;
    bool locked = true;
    for (auto _ : state) {
        state.PauseTiming();
        RFID::SAMManager manager(sim.reader, config);
        sim.core->clearLog();
        state.ResumeTiming();
        manager.probe();
        state.PauseTiming();
        apdus = sim.apdus(0).size();
        exchanges = sim.core->counters().samExchanges;
        locked = locked && manager.sam(0) && !manager.sam(0)->info().unlocked;
        state.ResumeTiming();
    }
    state.counters["apdus"] = static_cast<double>(apdus);
    state.counters["samExchanges"] = static_cast<double>(exchanges); // with power-on and PPS
    state.counters["cachedKeys"] = 13;
    if (!locked) state.SkipWithError("a key opened the SAM");
}
BENCHMARK(BM_ProbeLockedSamNoKeyOpens)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeLockedSamNoKeyOpens)->Arg(5)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_PrintKeySettings(benchmark::State& state)
{
    static Quiet quiet;
    SamTesting::SimReader sim;
    sim.insert(0, SamTesting::av2Image("04010203040506", ""));
    sim.core->setLatency(static_cast<int>(state.range(0)));
    RFID::SAM sam(sim.reader->turnOnSam(0));
    uint64_t apdus = 0;
    for (auto _ : state) {
        sim.core->clearLog();
        sam.printKeySettings();
        apdus = sim.core->counters().samExchanges;
    }
    state.counters["samExchanges"] = static_cast<double>(apdus);
}
BENCHMARK(BM_PrintKeySettings)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintKeySettings)->Arg(5)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
