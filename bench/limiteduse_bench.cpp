// The limited-use card formats through the TWN4 driver and the TWN4 simulator on a pty (binary
// framing), with the MIFARE SAM model of the cross-check's image in slot 0 and an Ultralight
// EV1 in the field: create on a blank tag, the first read of a reader, a second read on the same
// reader, a usage update (one timestamp changed) and the write of the map just read. Arguments:
// the format (0 VornLUC, 1 VornLUCv2) and the simulator's latency in ms, added to every card and
// SAM exchange (0, and 5 for a TWN4 on USB). Counters per operation: pages read (READ 4,
// FAST_READ its range), pages written, card and SAM exchanges, bytes both ways. No targets.
#include "cards/VornLUC/CardReader.h"
#include "cards/VornLUCv2/CardReader.h"
#include "support/LimitedUseTesting.h"

#include "Log.h"
#include "nfc/MifareSAM.h"
#include "nfc/Ultralight.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"

#include "PageCounts.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using LimitedUseTesting::fixtures;
using NFC::Bytes;

enum class Op { Create, FirstRead, SecondRead, UsageUpdate, UnchangedWrite };

class Rig {
public:
    bool start(benchmark::State& state)
    {
        m_v2 = state.range(0) == 1;
        Log::setLevel(Log::Info); // as the daemon runs without -v
        if (!m_core->insertSam(0, Sim::MifareSamModel::fromJson(fixtures().samImage))) return fail(state, "no SAM");
        m_sim = std::make_unique<Sim::Twn4Simulator>(m_core, PRS::Binary);
        std::string error;
        if (!m_sim->start() || !m_driver->open(m_sim->path(), 115200, &error)) return fail(state, "no reader");
        auto slot = std::make_shared<NFC::ISO7816>(m_driver, 0);
        Bytes atr;
        if (!slot->powerOn(&atr)) return fail(state, "SAM power-on");
        m_sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        if (!m_sam->setDefaultPPS() || m_sam->lockUnlock(fixtures().hostKey, 0, 0, false, false) != 0)
            return fail(state, "SAM unlock");
        m_core->setLatency(static_cast<int>(state.range(1)));
        state.SetLabel(std::string(m_v2 ? "VornLUCv2" : "VornLUC") + ", latency " + std::to_string(state.range(1)) +
                       " ms");
        return true;
    }

    ~Rig()
    {
        m_driver->close();
        if (m_sim) m_sim->stop();
        Log::setLevel(Log::Debug);
    }

    // A card of the format (or a blank one) in the field, selected, and a new reader for it.
    std::shared_ptr<RFID::CardReader> present(bool blank)
    {
        const auto& f = fixtures();
        const std::string name = blank ? "blank" : m_v2 ? "v2a" : "luc";
        auto card = Sim::UltralightCard::ultralightEV1(f.uid.at(name), 41);
        if (!blank) {
            const Bytes& image = f.pages.at(name);
            for (size_t i = 0; i < image.size(); i += 4)
                card->setPage(3 + static_cast<int>(i / 4), Bytes(image.begin() + static_cast<long>(i),
                                                                  image.begin() + static_cast<long>(i + 4)));
        }
        m_core->placeCard(card);
        int type = 0;
        Bytes uid, ats;
        if (!m_driver->searchTag(type, uid, ats, 500)) return nullptr;
        auto tag = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(m_driver), uid, ats);
        if (m_v2) return std::make_shared<VornLUCv2::CardReader>(tag, std::vector<std::shared_ptr<NFC::SAM>>{m_sam});
        return std::make_shared<VornLUC::CardReader>(tag, std::vector<std::shared_ptr<NFC::SAM>>{m_sam});
    }

    const char* usageKey() const { return m_v2 ? "usageLog/transactionTimestamp" : "usageLog/timestamp"; }

    void clearLog() { m_core->clearLog(); }

    // The exchanges since the last clear.
    Counts counts() const
    {
        Counts c;
        for (const auto& e : m_core->log()) {
            if (e.medium == Sim::ReaderCore::Medium::Card && e.what == "frame") {
                ++c.cardExchanges;
                const Bytes& r = e.request;
                if (!r.empty() && r[0] == 0x30) c.pagesRead += 4;
                if (r.size() >= 3 && r[0] == 0x3A) c.pagesRead += r[2] - r[1] + 1;
                if (!r.empty() && r[0] == 0xA2) ++c.pagesWritten;
            } else if (e.medium == Sim::ReaderCore::Medium::Sam && e.what == "apdu") {
                ++c.samExchanges;
            } else {
                continue;
            }
            c.bytes += static_cast<double>(e.request.size() + e.answer.size());
        }
        return c;
    }

private:
    static bool fail(benchmark::State& state, const char* why)
    {
        state.SkipWithError(why);
        return false;
    }

    bool m_v2 = false;
    std::shared_ptr<Sim::ReaderCore> m_core = std::make_shared<Sim::ReaderCore>();
    std::unique_ptr<Sim::Twn4Simulator> m_sim;
    std::shared_ptr<ElatecTWN::Driver> m_driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::MifareSAM> m_sam;
};

void run(benchmark::State& state, Op op)
{
    Rig rig;
    if (!rig.start(state)) return;
    Counts total;
    for (auto _ : state) {
        state.PauseTiming();
        auto reader = rig.present(op == Op::Create);
        VariantMap data;
        if (reader && op != Op::Create && op != Op::FirstRead) {
            const auto card = reader->read(0, 0);
            if (card) data = card->data();
            else reader.reset();
        }
        if (!reader) {
            state.SkipWithError("no card");
            break;
        }
        if (op == Op::UsageUpdate) data[rig.usageKey()] = "2031-05-04T03:02:00Z";
        rig.clearLog();
        state.ResumeTiming();
        bool ok = false;
        switch (op) {
        case Op::Create: ok = reader->create(false) != nullptr; break;
        case Op::FirstRead:
        case Op::SecondRead: ok = reader->read(0, 0) != nullptr; break;
        case Op::UsageUpdate:
        case Op::UnchangedWrite: ok = reader->write(data) != nullptr; break;
        }
        state.PauseTiming();
        if (!ok) {
            state.SkipWithError(reader->error().what().c_str());
            break;
        }
        total += rig.counts();
        state.ResumeTiming();
    }
    total.report(state);
}

void BM_Create(benchmark::State& state) { run(state, Op::Create); }
void BM_FirstRead(benchmark::State& state) { run(state, Op::FirstRead); }
void BM_SecondRead(benchmark::State& state) { run(state, Op::SecondRead); }
void BM_UsageUpdate(benchmark::State& state) { run(state, Op::UsageUpdate); }
void BM_UnchangedWrite(benchmark::State& state) { run(state, Op::UnchangedWrite); }

#define LIMITED_USE_BENCH(fn)                                                                                \
    BENCHMARK(fn)->ArgsProduct({{0, 1}, {0, 5}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)

LIMITED_USE_BENCH(BM_Create);
LIMITED_USE_BENCH(BM_FirstRead);
LIMITED_USE_BENCH(BM_SecondRead);
LIMITED_USE_BENCH(BM_UsageUpdate);
LIMITED_USE_BENCH(BM_UnchangedWrite);

} // namespace
