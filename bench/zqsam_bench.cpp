// Figures for the ZQ SAM client over the simulated reader: T=0 exchanges per command kind
// (in process) and a 1 KiB bulk encipherment through the TWN4 driver and the TWN4 simulator
// on a pty, with the DESFire card model for the session; no targets.
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/zqsam/ZQSam.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using NFC::Bytes;

// The same eight bytes go into the card file and into the derivation of the card key in card(), so
// the two have to change together.
const Bytes divinput{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
const Bytes samKey(16, 0x42);

// Builds the card for the encipherment run: the input sits at offsets 9 to 16 of file 2, and key 0
// of application 1 is derived from samKey and that input. The size in the JSON text has to match
// the 48 bytes of the vector.
std::shared_ptr<Sim::DESFireCard> card()
{
    Bytes file(48, 0x00);
    file[6] = 0x03;
    file[7] = 0x01;
    std::copy(divinput.begin(), divinput.end(), file.begin() + 9);
    return Sim::DESFireCard::fromJson(
        std::string(R"({"kind":"desfire","applications":[{"aid":1,"keySettings":15,"numberOfKeys":1,"keys":[{"key":")")
        + String::toHex(Sim::ZQSam::cardKey(samKey, divinput))
        + R"(","version":0}],"files":[{"no":2,"type":"data","commSet":0,"accessRights":61166,"size":48,"data":")"
        + String::toHex(file) + R"("}]}]})");
}

// Counts entries since the last clearLog, leaving out those of any other medium, so traffic with
// the card does not enter the figure.
size_t samExchanges(const Sim::ReaderCore& core)
{
    size_t n = 0;
    for (const auto& e : core.log())
        if (e.medium == Sim::ReaderCore::Medium::Sam) ++n;
    return n;
}

// Exchanges with the SAM for one command of each transport case, in process.
void BM_ExchangesPerCommand(benchmark::State& state)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto model = std::make_shared<Sim::ZQSam>();
    core->insertSam(1, model);
    auto driver = std::make_shared<Sim::CoreDriver>(core);
    driver->open("sim", 0, nullptr);
    Bytes atr;
    // The power-on has to come before the client is built, because the constructor below takes the
    // ATR it yields.
    driver->ISO7816_powerOn(1, &atr);
    NFC::ZQsam sam(std::make_shared<NFC::ISO7816>(driver, 1), atr);
    sam.setDefaultPPS();
    NFC::ZQsam::SAMinfo info;
    Bytes out;
    double case2 = 0, case4 = 0, fiveCounters = 0;
    for (auto _ : state) {
        // The log is emptied before each command so that the count after it belongs to that
        // command alone. The results are assigned and not summed, so the counters show the last
        // iteration.
        core->clearLog();
        sam.getHostSN(out);
        case2 = static_cast<double>(samExchanges(*core));
        core->clearLog();
        sam.selectFile(info);
        case4 = static_cast<double>(samExchanges(*core));
        core->clearLog();
        NFC::ZQsam::SAMbalanceData balance;
        sam.getSAMbalance(balance);
        fiveCounters = static_cast<double>(samExchanges(*core));
    }
    // The core logs an APDU with its GET RESPONSE as one entry, a TPDU as one each.
    state.counters["case2"] = case2;
    state.counters["case4"] = case4;
    state.counters["balance"] = fiveCounters;
}
BENCHMARK(BM_ExchangesPerCommand)->Unit(benchmark::kMicrosecond);

// Measures only encipherData calls: reader, SAM, card and session are set up before the loop. The
// benchmark argument is passed to the simulator and repeated in the label.
void BM_Encipher1KiBOverPty(benchmark::State& state)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto model = std::make_shared<Sim::ZQSam>();
    // This has to be the key that card() derives from, or the card and the SAM would hold
    // unrelated keys for the authentication below.
    model->setKey(1, 3, 5, samKey);
    core->insertSam(1, model);
    core->placeCard(card());
    Sim::Twn4Simulator sim(core, static_cast<int>(state.range(0)));
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    Bytes atr, uid, ats;
    int type = 0;
    // The order matters: the pty path exists once the simulator runs, and the SAM and the card are
    // reached through the opened driver. The first failure stops the chain.
    if (!sim.start() || !driver->open(sim.path(), 115200, &error) || !driver->ISO7816_powerOn(1, &atr)
        || !driver->searchTag(type, uid, ats, 500)) {
        state.SkipWithError("no simulated reader");
        return;
    }
    auto sam = std::make_shared<NFC::ZQsam>(std::make_shared<NFC::ISO7816>(driver, 1), atr);
    sam->setDefaultPPS();
    NFC::DESFire d(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    d.selectApplication(1);
    d.assignZQsam(sam);
    if (d.authenticate_ZQsam(0, 5) != NFC::DESFire::None) {
        state.SkipWithError("no session");
        return;
    }
    double frames = 0;
    for (auto _ : state) {
        // A fresh buffer keeps one pass from working on what the previous one left in data.
        Bytes data(1024, 0x5A);
        core->clearLog();
        if (d.encipherData(data, 0) != NFC::DESFire::None) state.SkipWithError("encipherment failed");
        frames = static_cast<double>(samExchanges(*core));
    }
    state.counters["frames"] = frames;
    state.SetLabel("mode " + std::to_string(state.range(0)));
    driver->close();
    sim.stop();
}
// Real time is reported because a run over a pty includes waiting, which CPU time would leave out.
BENCHMARK(BM_Encipher1KiBOverPty)->Arg(2)->Arg(18)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
