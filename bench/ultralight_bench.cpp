// Sanity figures for Ultralight traffic through the TWN4 driver and the TWN4 simulator on a
// pty, per framing mode (2 binary, 18 binary with CRC, 1 ASCII, 17 ASCII with CRC); no targets.
#include "nfc/Ultralight.h"
#include "nfc/elatec/ElatecDriver.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// One simulated reader with a card in its field. ul stays null until start() has returned true, so
// the benchmarks return at once when it fails.
struct Bench
{
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::Ultralight> ul;

    // The steps depend on each other: the simulator must run before its path can be opened, and
    // the card must be in the field before searchTag can fill the uid and ats that ul is built
    // from. On failure the benchmark is marked skipped.
    bool start(int mode, benchmark::State& state)
    {
        sim = std::make_unique<Sim::Twn4Simulator>(core, mode);
        std::string error;
        if (!sim->start() || !driver->open(sim->path(), 115200, &error)) {
            state.SkipWithError("no simulated reader");
            return false;
        }
        // A seven-byte UID and 41 pages, numbered 0 to 40.
        core->placeCard(Sim::UltralightCard::ultralightEV1({0x04, 1, 2, 3, 4, 5, 6}, 41));
        int type = 0;
        NFC::Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 500)) {
            state.SkipWithError("no card");
            return false;
        }
        ul = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        state.SetLabel("mode " + std::to_string(mode));
        return true;
    }
    // Also runs after a failed start(). The driver lets go of the line before the simulator behind
    // it stops.
    ~Bench()
    {
        driver->close();
        if (sim) sim->stop();
    }
};

// Reads the whole card per iteration: 41 pages of 4 bytes, 164 bytes. Set-up lies outside the
// timed loop.
void BM_FastRead41Pages(benchmark::State& state)
{
    Bench b;
    if (!b.start(static_cast<int>(state.range(0)), state)) return;
    NFC::Bytes data;
    for (auto _ : state)
        if (b.ul->fastRead(0, 41, data) != NFC::Ultralight::None) state.SkipWithError("FAST_READ failed");
}
BENCHMARK(BM_FastRead41Pages)->Arg(2)->Arg(18)->Arg(1)->Arg(17)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Write16Pages(benchmark::State& state)
{
    Bench b;
    if (!b.start(static_cast<int>(state.range(0)), state)) return;
    const NFC::Bytes page{0xA5, 0x5A, 0xC3, 0x3C};
    // Pages 4 to 19 are user memory; pages 0 to 3 hold the UID, lock bits and
    // one-time-programmable bits. The time reported is for all 16 writes, so 32 ms means 2 ms per
    // page.
    for (auto _ : state)
        for (int p = 4; p < 20; ++p)
            if (b.ul->write(p, page) != NFC::Ultralight::None) state.SkipWithError("WRITE failed");
}
BENCHMARK(BM_Write16Pages)->Arg(2)->Arg(18)->Arg(1)->Arg(17)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
