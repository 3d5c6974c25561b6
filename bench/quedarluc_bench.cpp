// The Ultralight C transit card readers (both versions) through the TWN4 simulator on a pty in
// each framing mode, with the cross-check's MIFARE SAM image in slots 0 and 1, at 0 and 5 ms
// simulated latency per exchange: create on a blank card, the read of a new reader (its one SAM
// authentication and two MAC checks), the same read again, and a write of layout fields only
// (ten WRITEs and two MACs). Each phase reports its card and SAM exchanges, their bytes and its
// wall time per run.
#include "Counters.h"
#include "Log.h"
#include "String.h"
#include "VariantMap.h"
#include "cards/QuedarLUC/CardReader.h"
#include "cards/QuedarLUCv2/CardReader.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/MifareSAM.h"
#include "nfc/Ultralight.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/QuedarLUCTesting.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

using NFC::Bytes;
using QuedarLUCTesting::fixtures;

namespace {

// Holds the simulated reader, the driver talking to it over the pty, both unlocked SAMs and the
// tag of the card in the field. The order of calls is start() once, then place() before each
// reader is made, because tag stays null until a card has been placed.
struct Rig
{
    struct Traffic
    {
        size_t card = 0, sam = 0, bytes = 0;
    };

    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::vector<std::shared_ptr<NFC::SAM>> sams;
    std::shared_ptr<NFC::Ultralight> tag;

    // Returns an empty string on success, otherwise the step that failed. The SAMs go into their
    // slots before the simulator starts, and the driver opens the pty path only once the simulator
    // runs.
    std::string start(int mode)
    {
        for (int slot : {0, 1})
            if (!core->insertSam(slot, Sim::MifareSamModel::fromJson(fixtures().samImage.at("a")))) return "no SAM";
        sim = std::make_unique<Sim::Twn4Simulator>(core, static_cast<PRS::Mode>(mode));
        std::string error;
        if (!sim->start() || !driver->open(sim->path(), 115200, &error)) return "no reader: " + error;
        for (int slot : {0, 1}) {
            auto channel = std::make_shared<NFC::ISO7816>(driver, slot);
            Bytes atr;
            if (!channel->powerOn(&atr)) return "SAM power-on";
            auto sam = std::make_shared<NFC::MifareSAM>(channel, atr);
            // lockUnlock returns 0 on success. Pushing only after it succeeds keeps sams in slot
            // order, with unlocked SAMs only.
            if (!sam->setDefaultPPS() || sam->lockUnlock(fixtures().hostKey.at("a"), 0, 0, false, false) != 0)
                return "SAM unlock";
            sams.push_back(sam);
        }
        return "";
    }
    // Also runs after a failed start(), when sim may still be null. The driver closes its end of
    // the pty before the simulator stops.
    ~Rig()
    {
        driver->close();
        if (sim) sim->stop();
    }
    // Puts the card in the field and searches for it, so that tag carries the uid and ats just
    // found. Readers for this card must be made afterwards.
    void place(const std::shared_ptr<Sim::UltralightCard>& card)
    {
        core->placeCard(card);
        int type = 0;
        Bytes uid, ats;
        driver->searchTag(type, uid, ats, 500);
        tag = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }
    void clear() { core->clearLog(); }
    // Counts from the core's log since the last clear(). Entries other than card frames and SAM
    // APDUs add neither to the counts nor to the bytes; a 4-byte frame answered by 16 bytes adds 1
    // to card and 20 to bytes.
    Traffic traffic() const
    {
        Traffic t;
        for (const auto& e : core->log()) {
            if (e.medium == Sim::ReaderCore::Medium::Card && e.what == "frame") ++t.card;
            else if (e.medium == Sim::ReaderCore::Medium::Sam && e.what == "apdu") ++t.sam;
            else continue;
            t.bytes += e.request.size() + e.answer.size();
        }
        return t;
    }
};

// Both versions come back as the common base, so the same steps drive either one.
std::shared_ptr<QuedarLUC::Reader> make(bool v2, const Rig& rig)
{
    if (v2) return std::make_shared<QuedarLUCv2::CardReader>(rig.tag, rig.sams);
    return std::make_shared<QuedarLUC::CardReader>(rig.tag, rig.sams);
}

void QuedarLUCThroughPty(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const bool v2 = state.range(0) == 1;
    Rig rig;
    const std::string error = rig.start(static_cast<int>(state.range(1)));
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Set after start(), so powering on and unlocking the SAMs does not run under this latency.
    rig.core->setLatency(static_cast<int>(state.range(2)));
    state.SetLabel(v2 ? "QuedarLUCv2" : "QuedarLUC");
    // Same order as steps below, as one index picks from both. Kept outside the loop so that all
    // iterations report into the same entries.
    std::vector<Phase> phases = {{"create"}, {"read"}, {"reread"}, {"layoutWrite"}};
    const Bytes uid = fixtures().cardKeys.at("a").at("blank").uid;
    for (auto _ : state) {
        state.PauseTiming();
        // A new blank card each iteration, because create would otherwise meet the card written by
        // the previous one.
        rig.place(Sim::UltralightCard::ultralightC(uid));
        auto creator = make(v2, rig);
        // Still null here: the steps capture it by reference and use it only after the loop has
        // filled it before step 1.
        std::shared_ptr<QuedarLUC::Reader> reader;
        VariantMap data;
        state.ResumeTiming();
        const std::function<bool()> steps[] = {
            [&] { return creator->create(false) != nullptr; },
            [&] {
                auto card = reader->read(0, 0);
                // Kept for the last step, which writes back the whole map with one field changed.
                if (card) data = card->data();
                return card != nullptr;
            },
            [&] { return reader->read(0, 0) != nullptr; },
            [&] {
                data["counters/contractValue"] = 5;
                return reader->write(data) != nullptr;
            },
        };
        bool ok = true;
        std::string failed;
        // Stops at the first failure, since each step builds on the card and data left by the one
        // before.
        for (size_t i = 0; i < std::size(steps) && ok; ++i) {
            if (i == 1) {
                // A new reader for the card found again, as the manager makes it: not measured.
                state.PauseTiming();
                // The same card object again, not a blank one, so the new reader finds what create
                // wrote.
                rig.place(std::dynamic_pointer_cast<Sim::UltralightCard>(rig.core->card()));
                reader = make(v2, rig);
                state.ResumeTiming();
            }
            ok = measure(phases[i], rig, steps[i]);
            // Only step 0 uses creator; reader is null until step 1.
            if (!ok) failed = std::string(phases[i].name) + ": " + (i == 0 ? creator : reader)->error().what();
        }
        if (!ok) {
            state.SkipWithError(failed.c_str());
            break;
        }
    }
    report(state, phases);
}
// 2 versions, 4 modes and 2 latencies give 16 runs of 5 iterations each.
BENCHMARK(QuedarLUCThroughPty)
    ->ArgsProduct({{0, 1}, {PRS::Ascii, PRS::Binary, PRS::AsciiCrc, PRS::BinaryCrc}, {0, 5}})
    ->ArgNames({"v2", "mode", "ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
