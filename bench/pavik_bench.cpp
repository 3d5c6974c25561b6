// The Pavik readers through the TWN4 simulator on a pty in each framing mode, with the MIFARE
// SAM in slot 0, at 0 and 5 ms simulated latency per exchange: a read of the issued card (one
// select, three authentications, three ReadData, the 283-byte file in several frames), the same
// read again (held by the reader: no ReadData), an unchanged write (the commit only), a write
// of one changed branch, and the read of an access card (one select, one authentication).
// Each phase reports its card and SAM exchanges, the bytes of those exchanges and its wall time
// per run.
#include "Counters.h"
#include "Log.h"
#include "VariantMap.h"
#include "cards/Pavik/CardReader.h"
#include "cards/PavikAcc/CardReader.h"
#include "rfid/DeploymentKeys.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/Process.h"
#include "support/VornDESTesting.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>

using NFC::Bytes;

namespace {

const GoldenCase& golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("pavik.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.at("name") == name) return c;
    throw std::runtime_error("no golden line " + name);
}

std::string image(const std::string& name)
{
    const Bytes b = golden("image", name).b("json");
    return std::string(b.begin(), b.end());
}

// The simulated reader with the card and the unlocked SAM, counted as the phases need.
struct Rig
{
    Rig(int mode) : desfire(image("pavik"), mode)
    {
        sam = VornDESTesting::unlockedSam(desfire, image("pavik_sam"), golden("key", "pavik_host").b("key"));
    }
    struct Traffic
    {
        size_t card = 0, sam = 0, bytes = 0;
    };
    Traffic traffic() const
    {
        Traffic t;
        for (const auto& e : desfire.core->log()) {
            if (e.medium == Sim::ReaderCore::Medium::Card) ++t.card;
            else if (e.medium == Sim::ReaderCore::Medium::Sam) ++t.sam;
            else continue;
            t.bytes += e.request.size() + e.answer.size();
        }
        return t;
    }
    void clear() { desfire.clear(); }
    void place(const std::string& name)
    {
        desfire.model = Sim::DESFireCard::fromJson(image(name));
        desfire.core->placeCard(desfire.model);
        int type = 0;
        Bytes uid, ats;
        desfire.driver->searchTag(type, uid, ats, 1000);
    }

    DESFireReaderTesting::Rig desfire;
    std::shared_ptr<NFC::MifareSAM> sam;
};

void PavikThroughPty(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    test::TempDir dir("pavik-bench");
    std::ofstream(dir.file("keys.json")) << nlohmann::json{{"pavikAccAccessKey", golden("key", "pavikacc_access").f.at("key")}}.dump();
    RFID::DeploymentKeys::load(dir.file("keys.json"));
    Rig rig(static_cast<int>(state.range(0)));
    if (!rig.sam) {
        state.SkipWithError("SAM not unlocked");
        return;
    }
    rig.desfire.core->setLatency(static_cast<int>(state.range(1)));
    std::vector<Phase> phases = {{"read"}, {"reread"}, {"unchangedWrite"}, {"branchWrite"}, {"accRead"}};
    for (auto _ : state) {
        state.PauseTiming();
        rig.place("pavik");
        Pavik::CardReader reader(rig.desfire.tag, {rig.sam});
        std::unique_ptr<PavikAcc::CardReader> access;
        VariantMap same, branch;
        state.ResumeTiming();
        const std::function<bool()> steps[] = {
            [&] { return reader.read(0, 0) != nullptr; },
            [&] { return reader.read(0, 0) != nullptr; },
            [&] { return reader.write(same) != nullptr; },
            [&] { return reader.write(branch) != nullptr; },
            [&] { return access->read(0, 0) != nullptr; },
        };
        bool ok = true;
        std::string error;
        for (size_t i = 0; i < std::size(steps) && ok; ++i) {
            // Requests are made and readers built when the card is found: not measured.
            if (i == 2) {
                // profile2 as read (profile3 of this card holds texts outside UTF-8, which
                // count as changed), then with another department.
                for (const auto& key : reader.activeCard()->data().keys())
                    if (key.rfind("profile2/", 0) == 0) same[key] = reader.activeCard()->data()[key];
                branch = same;
                branch["profile2/department"] = 99;
            }
            if (i == 4) {
                rig.place("pavikacc");
                access = std::make_unique<PavikAcc::CardReader>(rig.desfire.tag, std::vector<std::shared_ptr<NFC::SAM>>{rig.sam});
            }
            ok = measure(phases[i], rig, steps[i]);
            // The repeat read authenticates on the card but takes the files from the reader.
            if (ok && i == 1 && DESFireReaderTesting::countCommand(*rig.desfire.core, 0xBD) != 0) {
                ok = false;
                error = "the repeated read sent ReadData";
                break;
            }
            if (!ok) {
                const RFID::CardReader& failed = i == 4 ? static_cast<const RFID::CardReader&>(*access) : reader;
                error = std::string(phases[i].name) + ": " + failed.error().what();
            }
        }
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    report(state, phases);
}
BENCHMARK(PavikThroughPty)
    ->ArgsProduct({{PRS::Ascii, PRS::Binary, PRS::AsciiCrc, PRS::BinaryCrc}, {0, 5}})
    ->ArgNames({"mode", "ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
