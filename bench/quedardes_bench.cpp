// The QuedarDES reader through the TWN4 simulator on a pty in each framing mode, with the
// MIFARE SAM in slot 0, at 0 and 5 ms simulated latency per exchange: a read without logs, the
// same read again (held by the reader: no ReadData), an unchanged write (the commit only), a
// write of one signed top-up entry, a read of 5 usage and 5 top-up records by a new reader, and
// the creation of the application on a blank card by a reader without a SAM. Each phase reports its
// card and SAM exchanges, the bytes of those exchanges and its wall time per run.
#include "Counters.h"
#include "Log.h"
#include "VariantMap.h"
#include "cards/QuedarDES/CardReader.h"
#include "nfc/elatec/PRS.h"
#include "support/EV2ReaderTesting.h"
#include "support/Golden.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

using NFC::Bytes;

namespace {

std::string golden(const std::string& op, const std::string& name, const std::string& field)
{
    static const std::vector<GoldenCase> cases = readGolden("quedardes.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.at("name") == name) {
            const Bytes b = c.b(field);
            return std::string(b.begin(), b.end());
        }
    return {};
}

void QuedarDESThroughPty(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const std::string cardImage = golden("image", "quedardes_card", "json");
    const std::string blankImage = golden("image", "quedardes_blank", "json");
    const std::string host = golden("key", "quedardes_host", "key");
    EV2ReaderTesting::Rig rig(cardImage, golden("image", "quedardes_sam", "json"), Bytes(host.begin(), host.end()),
                              static_cast<int>(state.range(0)));
    rig.core->setLatency(static_cast<int>(state.range(1)));
    VariantMap topup;
    topup.fromJson(nlohmann::json{{"topupLog", nlohmann::json::array({nlohmann::json::parse(golden("entry", "quedardes_topup", "json"))})}});
    // One reader per card, as the manager has it: the read of the logs by a new reader comes
    // after the writes (its session replaces the first reader's on the card).
    std::vector<Phase> phases = {{"read00"}, {"reread"}, {"unchangedWrite"}, {"topupWrite"}, {"read55"}, {"create"}};
    const auto place = [&](const std::string& image) {
        rig.card = Sim::DESFireEV2Card::fromJson(image);
        rig.core->placeCard(rig.card);
        int type = 0;
        Bytes uid, ats;
        rig.driver->searchTag(type, uid, ats, 1000);
    };
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh card each run: the logs fill up.
        place(cardImage);
        QuedarDES::CardReader reader(rig.tag, rig.sam);
        std::unique_ptr<QuedarDES::CardReader> other, bare;
        state.ResumeTiming();
        const std::function<bool()> steps[] = {
            [&] { return reader.read(0, 0) != nullptr; },
            [&] { return reader.read(0, 0) != nullptr; },
            [&] { return reader.write(reader.activeCard()->data()) != nullptr; },
            [&] { return reader.write(topup) != nullptr; },
            [&] { return other->read(5, 5) != nullptr; },
            [&] { return bare->create(false) != nullptr; },
        };
        bool ok = true;
        std::string error;
        for (size_t i = 0; i < std::size(steps) && ok; ++i) {
            // Readers are made when the card is found, before any operation: not measured.
            if (i == 4) other = std::make_unique<QuedarDES::CardReader>(rig.tag, rig.sam);
            if (i == 5) {
                place(blankImage);
                bare = std::make_unique<QuedarDES::CardReader>(rig.tag, nullptr);
            }
            ok = measure(phases[i], rig, steps[i]);
            if (!ok) {
                const RFID::CardReader& failed = i == 4 ? *other : i == 5 ? *bare : reader;
                error = std::string(phases[i].name) + ": " + failed.error().what();
            }
        }
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    report(state, phases);
    if (phases[1].card != 0 || phases[1].sam != 0) state.SkipWithError("the repeated read reached the card");
}
BENCHMARK(QuedarDESThroughPty)
    ->ArgsProduct({{PRS::Ascii, PRS::Binary, PRS::AsciiCrc, PRS::BinaryCrc}, {0, 5}})
    ->ArgNames({"mode", "ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
