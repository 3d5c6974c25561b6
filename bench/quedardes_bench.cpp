// The QuedarDES reader through the TWN4 simulator on a pty in each framing mode, with the
// MIFARE SAM in slot 0, at 0 and 5 ms simulated latency per exchange: a read without logs, the
// same read again (held by the reader: no ReadData), a read of 5 usage and 5 top-up records by a
// new reader, an unchanged write (the commit only), a write of one signed top-up entry, and the
// creation of the application on a blank card by a reader without a SAM. Each phase reports its
// card and SAM exchanges, the bytes of those exchanges and its wall time per run.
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

struct Phase
{
    const char* name;
    double ms = 0, card = 0, sam = 0, bytes = 0;
};

void QuedarDESThroughPty(benchmark::State& state)
{
    Log::setLevel(Log::Error);
    const std::string cardImage = golden("image", "quedardes_card", "json");
    const std::string blankImage = golden("image", "quedardes_blank", "json");
    EV2ReaderTesting::Rig rig(cardImage, golden("image", "quedardes_sam", "json"),
                              [] {
                                  for (const GoldenCase& c : readGolden("quedardes.txt"))
                                      if (c.op == "key" && c.f.at("name") == "quedardes_host") return c.b("key");
                                  return Bytes{};
                              }(),
                              static_cast<int>(state.range(0)));
    rig.core->setLatency(static_cast<int>(state.range(1)));
    VariantMap topup;
    topup.fromJson(nlohmann::json{{"topupLog", nlohmann::json::array({nlohmann::json::parse(golden("entry", "quedardes_topup", "json"))})}});
    Phase phases[] = {{"read00"}, {"reread"}, {"read55"}, {"unchangedWrite"}, {"topupWrite"}, {"create"}};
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
            [&] {
                other = std::make_unique<QuedarDES::CardReader>(rig.tag, rig.sam);
                return other->read(5, 5) != nullptr;
            },
            [&] { return reader.write(reader.activeCard()->data()) != nullptr; },
            [&] { return reader.write(topup) != nullptr; },
            [&] {
                place(blankImage);
                bare = std::make_unique<QuedarDES::CardReader>(rig.tag, nullptr);
                rig.clear();
                return bare->create(false) != nullptr;
            },
        };
        bool ok = true;
        std::string error;
        for (size_t i = 0; i < std::size(steps) && ok; ++i) {
            rig.clear();
            const auto start = std::chrono::steady_clock::now();
            ok = steps[i]();
            phases[i].ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            const auto t = rig.traffic();
            phases[i].card += static_cast<double>(t.card);
            phases[i].sam += static_cast<double>(t.sam);
            phases[i].bytes += static_cast<double>(t.bytes);
            if (!ok) error = std::string(phases[i].name) + ": " + (i == 2 ? other->error().what() : i == 5 ? bare->error().what() : reader.error().what());
        }
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    for (const Phase& p : phases) {
        const std::string prefix = p.name;
        state.counters[prefix + "_ms"] = p.ms / n;
        state.counters[prefix + "_card"] = p.card / n;
        state.counters[prefix + "_sam"] = p.sam / n;
        state.counters[prefix + "_bytes"] = p.bytes / n;
    }
    if (phases[1].card != 0 || phases[1].sam != 0) state.SkipWithError("the repeated read reached the card");
}
BENCHMARK(QuedarDESThroughPty)
    ->ArgsProduct({{PRS::Ascii, PRS::Binary, PRS::AsciiCrc, PRS::BinaryCrc}, {0, 5}})
    ->ArgNames({"mode", "ms"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
