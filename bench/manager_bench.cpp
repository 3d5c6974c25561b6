// The card manager on the TWN4 simulator over a pty: the time from a tap (the card placed in
// the simulated field) to onCardFound and to onCardAutoRead, 200 taps of a DESFire card (found
// through the default application table) and of an Ultralight EV1, beside the same exchanges
// driven bare (search, then the factory's probes) on the same reader; and the round trip of a
// request (beep, enable) in Idle, Searching and CardFound. Percentiles in milliseconds are
// reported as counters. Scripted card-format readers stand in for the formats (no card I/O in
// the read). No targets; the aim is at most 2 ms of host time added by manager and factory.
#include "rfid/Manager.h"

#include "nfc/DESFire.h"
#include "nfc/NFCReader.h"
#include "nfc/Ultralight.h"
#include "rfid/UltralightProbes.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/ManagerTesting.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "Counters.h"

namespace {

using namespace ManagerTesting;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int Taps = 200;

std::shared_ptr<Sim::CardModel> card(bool desfire)
{
    if (desfire)
        return Sim::DESFireCard::fromJson(desfireImage("04A1B2C3D4E5F6").dump());
    return Sim::UltralightCard::ultralightEV1({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
}

// Arg 1: DESFire, 0: Ultralight EV1.
void BM_TapThroughManager(benchmark::State& state)
{
    Log::setLevel(Log::Info); // as the daemon runs without -v
    const bool desfire = state.range(0) == 1;
    ScriptedFormats formats;
    formats.add("VornDESv2");
    formats.add("VornLUC");
    Twn4 twn4;
    Recorder events;
    RFID::Manager manager(RFID::Config(twn4.section()), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    events.waitFor("state:1");
    manager.enableRF(true, 1, 0);
    const std::string uid = desfire ? "04A1B2C3D4E5F6" : "04112233445566";
    const std::string autoread = desfire ? "autoread:VornDESv2:0:No error" : "autoread:VornLUC:0:No error";
    std::vector<double> found, read;
    for (auto _ : state) {
        for (int i = 1; i <= Taps; ++i) {
            auto model = card(desfire); // made before the tap: an Ultralight's image takes ms
            const auto t0 = Clock::now();
            twn4.core->placeCard(model);
            if (!events.waitFor(autoread, static_cast<size_t>(i))) {
                state.SkipWithError("no automatic read");
                return;
            }
            for (const Event& e : events.events()) {
                if (e.text == "found:" + uid && e.at >= t0)
                    found.push_back(Ms(e.at - t0).count());
                if (e.text == autoread && e.at >= t0)
                    read.push_back(Ms(e.at - t0).count());
            }
            twn4.core->removeCard();
            events.waitFor("removed:" + uid, static_cast<size_t>(i));
        }
    }
    state.SetLabel(desfire ? "DESFire (default table)" : "Ultralight EV1");
    report(state, "found_", found);
    report(state, "autoread_", read);
}
BENCHMARK(BM_TapThroughManager)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same exchanges without manager and factory: poll until the card answers, then the
// factory's probes (application list; GET_VERSION and one page).
void BM_TapBare(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    const bool desfire = state.range(0) == 1;
    Twn4 twn4;
    NFC::Reader reader;
    if (!reader.open(twn4.link(), 115200)) {
        state.SkipWithError("open failed");
        return;
    }
    reader.enableRF();
    std::vector<double> found;
    for (auto _ : state) {
        for (int i = 0; i < Taps; ++i) {
            auto model = card(desfire);
            const auto t0 = Clock::now();
            twn4.core->placeCard(model);
            std::shared_ptr<NFC::Tag> tag;
            while (!(tag = reader.searchTag(1000))) {
            }
            if (auto d = std::dynamic_pointer_cast<NFC::DESFire>(tag)) {
                std::vector<uint32_t> aids;
                d->getApplicationIDs(aids);
            } else if (auto u = std::dynamic_pointer_cast<NFC::Ultralight>(tag)) {
                NFC::Bytes version;
                u->getVersion(version);
                RFID::UltralightProbes::vornLUCv2CardVersion(u);
            }
            found.push_back(Ms(Clock::now() - t0).count());
            twn4.core->removeCard();
        }
    }
    state.SetLabel(desfire ? "DESFire" : "Ultralight EV1");
    report(state, "found_", found);
}
BENCHMARK(BM_TapBare)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the state (1 Idle, 2 Searching, 3 CardFound). Round trips of beep and of enableRF.
void BM_RequestRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    const auto target = static_cast<RFID::Manager::State>(state.range(0));
    ScriptedFormats formats;
    formats.add("VornDESv2");
    Twn4 twn4;
    Recorder events;
    RFID::Manager manager(RFID::Config(twn4.section()), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    events.waitFor("state:1");
    if (target != RFID::Manager::Idle)
        manager.enableRF(false, 1, 0);
    if (target == RFID::Manager::CardFound) {
        twn4.core->placeCard(card(true));
        events.waitFor("state:3");
    }
    const int samples = target == RFID::Manager::Searching ? 100 : Taps;
    std::vector<double> beep, enable;
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            auto t0 = Clock::now();
            manager.beep(10, 4000, 1, 0);
            beep.push_back(Ms(Clock::now() - t0).count());
            const size_t cardFound = events.count("state:3");
            t0 = Clock::now();
            manager.enableRF(false, 1, 0);
            enable.push_back(Ms(Clock::now() - t0).count());
            // Back to the state measured.
            if (target == RFID::Manager::Idle)
                manager.disableRF();
            else if (target == RFID::Manager::CardFound)
                events.waitFor("state:3", cardFound + 1);
        }
    }
    state.SetLabel(target == RFID::Manager::Idle ? "Idle" : target == RFID::Manager::Searching ? "Searching" : "CardFound");
    report(state, "beep_", beep);
    report(state, "enable_", enable);
}
BENCHMARK(BM_RequestRoundTrip)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
