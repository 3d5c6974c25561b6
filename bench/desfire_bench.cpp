// One DESFire transaction through the TWN4 simulator and the real TWN4 driver, per framing
// mode: select, ISO authentication, three file reads, one record write, commit. Reports card
// exchanges, bytes on the wire (both directions of the pty) and wall time per transaction.
#include "nfc/DESFire.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

using NFC::Bytes;
using NFC::DESFire;

namespace {

// Bytes written by this process so far: the driver's and the simulator's ends of the pty are
// both in it, so the difference over a run is what crossed the line in both directions.
uint64_t bytesWritten()
{
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

const char* Image = R"({"applications":[{"aid":4660,"keySettings":15,"numberOfKeys":2,"files":[
  {"no":1,"type":"data","accessRights":4369,"size":64},
  {"no":2,"type":"backup","accessRights":4369,"size":48},
  {"no":3,"type":"data","accessRights":4369,"size":128},
  {"no":4,"type":"cyclic","accessRights":4369,"recordSize":32,"maxRecords":10}]}]})";

void Transaction(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    auto core = std::make_shared<Sim::ReaderCore>();
    core->placeCard(Sim::DESFireCard::fromJson(Image));
    Sim::Twn4Simulator sim(core, mode);
    if (!sim.start()) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    int type = 0;
    Bytes uid, ats;
    if (!driver->open(sim.path(), 115200, &error) || !driver->searchTag(type, uid, ats, 1000)) {
        state.SkipWithError("no reader or card");
        return;
    }
    DESFire card(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    const Bytes key(16, 0);
    const Bytes record(32, 0x5A);
    const uint64_t exchanges0 = core->counters().cardExchanges;
    const uint64_t bytes0 = bytesWritten();
    for (auto _ : state) {
        Bytes a, b, c;
        bool ok = card.selectApplication(0x1234) == DESFire::None &&
                  card.authenticate(static_cast<uint8_t>(1), key) == DESFire::None &&
                  card.readData(1, 0, 64, a, false) == DESFire::None &&
                  card.readData(2, 0, 48, b, false) == DESFire::None &&
                  card.readData(3, 0, 128, c, false) == DESFire::None &&
                  card.writeRecord(4, 0, record, false, false) == DESFire::None &&
                  card.commitTransaction() == DESFire::None;
        if (!ok) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["exchanges"] = static_cast<double>(core->counters().cardExchanges - exchanges0) / n;
    state.counters["wireBytes"] = static_cast<double>(bytesWritten() - bytes0) / n;
    driver->close();
    sim.stop();
}

} // namespace

BENCHMARK(Transaction)
    ->ArgName("mode")
    ->Arg(PRS::Binary)
    ->Arg(PRS::BinaryCrc)
    ->Arg(PRS::Ascii)
    ->Arg(PRS::AsciiCrc)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
