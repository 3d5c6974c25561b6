// One DESFire transaction through the TWN4 simulator and the real TWN4 driver, per framing
// mode: select, ISO authentication, three file reads, one record write, commit. Reports card
// exchanges, bytes on the wire (both directions of the pty) and wall time per transaction.
#include "nfc/DESFire.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "nfc/MifareSAM.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/mifaresam/MifareSamModel.h"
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

// The same transaction with the card's keys in a MIFARE SAM in slot 0: native authentication
// through the SAM, file 1 enciphered (deciphered by the SAM), file 2 MAC-protected, the record
// enciphered (a card takes an enciphered file's data enciphered, without a MAC beside them).
// Reports card and SAM exchanges per transaction.
const char* SamCardImage = R"({"applications":[{"aid":4660,"keySettings":15,"numberOfKeys":2,"files":[
  {"no":1,"type":"data","commSet":3,"accessRights":4369,"size":64},
  {"no":2,"type":"backup","commSet":1,"accessRights":4369,"size":48},
  {"no":3,"type":"data","accessRights":4369,"size":128},
  {"no":4,"type":"cyclic","commSet":3,"accessRights":4369,"recordSize":32,"maxRecords":10}]}]})";
const char* SamImage = R"({"mode":"av2","entries":[{"no":0,"keyA":"404142434445464748494A4B4C4D4E4F","set":9216}]})";

void TransactionMifareSAM(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    auto core = std::make_shared<Sim::ReaderCore>();
    core->placeCard(Sim::DESFireCard::fromJson(SamCardImage));
    core->insertSam(0, Sim::MifareSamModel::fromJson(SamImage));
    Sim::Twn4Simulator sim(core, mode);
    if (!sim.start()) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    int type = 0;
    Bytes uid, ats, atr;
    auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
    if (!driver->open(sim.path(), 115200, &error) || !slot->powerOn(&atr) || !driver->searchTag(type, uid, ats, 1000)) {
        state.SkipWithError("no reader, SAM or card");
        return;
    }
    auto sam = std::make_shared<NFC::MifareSAM>(slot, atr);
    const Bytes hostKey{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
    if (!sam->setDefaultPPS() || sam->lockUnlock(hostKey, 0, 0, false, false) != 0) {
        state.SkipWithError("SAM not unlocked");
        return;
    }
    DESFire card(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    card.assignMifareSAM(sam);
    const Bytes record(32, 0x5A);
    const auto c0 = core->counters();
    const uint64_t bytes0 = bytesWritten();
    for (auto _ : state) {
        Bytes a, b, c;
        // SAM entry 1 holds what the card's key 1 is: 16 zero bytes.
        bool ok = card.selectApplication(0x1234) == DESFire::None &&
                  card.authenticate(1, 1, 0x00, false, 0) == DESFire::None &&
                  card.readData(1, 0, 64, a, true) == DESFire::None &&
                  card.readData(2, 0, 48, b, false) == DESFire::None &&
                  card.readData(3, 0, 128, c, false) == DESFire::None &&
                  card.writeRecord(4, 0, record, true, false) == DESFire::None &&
                  card.commitTransaction() == DESFire::None;
        if (!ok) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    const auto c1 = core->counters();
    state.counters["cardExchanges"] = static_cast<double>(c1.cardExchanges - c0.cardExchanges) / n;
    state.counters["samExchanges"] = static_cast<double>(c1.samExchanges - c0.samExchanges) / n;
    state.counters["wireBytes"] = static_cast<double>(bytesWritten() - bytes0) / n;
    driver->close();
    sim.stop();
}

} // namespace

BENCHMARK(TransactionMifareSAM)
    ->ArgName("mode")
    ->Arg(PRS::Binary)
    ->Arg(PRS::AsciiCrc)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(Transaction)
    ->ArgName("mode")
    ->Arg(PRS::Binary)
    ->Arg(PRS::BinaryCrc)
    ->Arg(PRS::Ascii)
    ->Arg(PRS::AsciiCrc)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
