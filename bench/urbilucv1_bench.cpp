// UrbiLUCv1 through the TWN4 driver and the TWN4 simulator on a pty (binary framing), with the
// ZQ SAM model of the cross-check's keys in slot 0 and an Ultralight EV1 in the field: the read
// of an issued card, of a written card and of a card whose write was cut (TPASS for counter
// #3 + 1: one more decipherment and an INCR_CNT), create on a blank card, a write changing
// TVALUE only and an unchanged write (both by a reader that has read the card). Argument: the
// simulator's latency in ms, added to every card and SAM exchange (0, and 5 for a TWN4 on
// USB). Counters per operation: pages read (READ 4, FAST_READ its range), pages written, card
// and SAM exchanges (GET RESPONSE included), bytes both ways. No targets.
#include "cards/UrbiLUCv1/CardReader.h"
#include "support/Golden.h"

#include "Log.h"
#include "nfc/Ultralight.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"
#include "sim/zqsam/ZQSam.h"

#include "PageCounts.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace {

using NFC::Bytes;

enum class Op { ReadIssued, ReadWritten, ReadRecovery, Create, WriteValue, UnchangedWrite };

struct Fixtures
{
    Bytes uid;
    uint32_t pwd = 0;
    uint16_t pack = 0;
    std::map<std::string, Bytes> pages;
    std::vector<GoldenCase> keys;
};

const Fixtures& fixtures()
{
    static const Fixtures f = [] {
        Fixtures f;
        for (const GoldenCase& c : readGolden("urbilucv1.txt")) {
            if (c.op == "zq_key") f.keys.push_back(c);
            if (c.op == "password" && c.n("vkset") == 1) {
                f.uid = c.b("uid");
                const Bytes p = c.b("pwd"), k = c.b("pack");
                f.pwd = static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
                f.pack = static_cast<uint16_t>(k[0] << 8 | k[1]);
            }
            if (c.op == "card") f.pages[c.f.at("tag")] = c.b("pages");
        }
        return f;
    }();
    return f;
}

class Rig {
public:
    bool start(benchmark::State& state)
    {
        Log::setLevel(Log::Info); // as the daemon runs without -v
        auto sam = std::make_shared<Sim::ZQSam>();
        for (const GoldenCase& c : fixtures().keys)
            sam->setKey(static_cast<uint8_t>(c.n("center")), static_cast<uint8_t>(c.n("vkset")),
                        static_cast<uint8_t>(c.n("keyno")), c.b("key"));
        sam->setIssuerKeyVersions({0x00, 0x01});
        if (!m_core->insertSam(0, sam)) return fail(state, "no SAM");
        m_sim = std::make_unique<Sim::Twn4Simulator>(m_core, PRS::Binary);
        std::string error;
        if (!m_sim->start() || !m_driver->open(m_sim->path(), 115200, &error)) return fail(state, "no reader");
        auto slot = std::make_shared<NFC::ISO7816>(m_driver, 0);
        Bytes atr;
        if (!slot->powerOn(&atr)) return fail(state, "SAM power-on");
        m_sam = std::make_shared<NFC::ZQsam>(slot, atr);
        m_core->setLatency(static_cast<int>(state.range(0)));
        state.SetLabel("latency " + std::to_string(state.range(0)) + " ms");
        return true;
    }

    ~Rig()
    {
        m_driver->close();
        if (m_sim) m_sim->stop();
        Log::setLevel(Log::Debug);
    }

    // A card holding a fixture image (counters 4 and 6, protected by its password), or a blank
    // one, selected, and a new reader for it.
    std::shared_ptr<UrbiLUCv1::CardReader> present(const std::string& fixture)
    {
        const Fixtures& f = fixtures();
        auto card = Sim::UltralightCard::ultralightEV1(f.uid, 41);
        if (!fixture.empty()) {
            const Bytes& image = f.pages.at(fixture);
            for (int p = 4; p < 36; ++p)
                card->setPage(p, Bytes(image.begin() + 4 * (p - 4), image.begin() + 4 * (p - 3)));
            card->setCounter(1, 4);
            card->setCounter(2, 6);
            card->setPassword(f.pwd, f.pack);
            card->setPage(38, {0x00, 0x05, 0x00, 0x00});
            card->setPage(37, {0x00, 0x00, 0x00, 0x04});
        }
        m_core->placeCard(card);
        int type = 0;
        Bytes uid, ats;
        if (!m_driver->searchTag(type, uid, ats, 500)) return nullptr;
        auto tag = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(m_driver), uid, ats);
        return std::make_shared<UrbiLUCv1::CardReader>(tag, std::vector<std::shared_ptr<NFC::SAM>>{m_sam});
    }

    void clearLog() { m_core->clearLog(); }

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
            } else if (e.medium == Sim::ReaderCore::Medium::Sam && (e.what == "apdu" || e.what == "tpdu")) {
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

    std::shared_ptr<Sim::ReaderCore> m_core = std::make_shared<Sim::ReaderCore>();
    std::unique_ptr<Sim::Twn4Simulator> m_sim;
    std::shared_ptr<ElatecTWN::Driver> m_driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::ZQsam> m_sam;
};

void run(benchmark::State& state, Op op)
{
    Rig rig;
    if (!rig.start(state)) return;
    Counts total;
    for (auto _ : state) {
        state.PauseTiming();
        const char* fixture = op == Op::Create ? "" : op == Op::ReadIssued ? "issued" : op == Op::ReadRecovery ? "pass_next" : "written";
        auto reader = rig.present(fixture);
        VariantMap data;
        if (reader && (op == Op::WriteValue || op == Op::UnchangedWrite)) {
            const auto card = reader->read(0, 0);
            if (card) data = card->data();
            else reader.reset();
        }
        if (!reader) {
            state.SkipWithError("no card");
            break;
        }
        if (op == Op::WriteValue) data["value/usedAmount"] = 1500;
        rig.clearLog();
        state.ResumeTiming();
        bool ok = false;
        switch (op) {
        case Op::Create: ok = reader->create(false) != nullptr; break;
        case Op::ReadIssued:
        case Op::ReadWritten:
        case Op::ReadRecovery: ok = reader->read(0, 0) != nullptr; break;
        case Op::WriteValue:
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

void BM_ReadIssued(benchmark::State& state) { run(state, Op::ReadIssued); }
void BM_ReadWritten(benchmark::State& state) { run(state, Op::ReadWritten); }
void BM_ReadRecovery(benchmark::State& state) { run(state, Op::ReadRecovery); }
void BM_Create(benchmark::State& state) { run(state, Op::Create); }
void BM_WriteValue(benchmark::State& state) { run(state, Op::WriteValue); }
void BM_UnchangedWrite(benchmark::State& state) { run(state, Op::UnchangedWrite); }

#define URBILUC_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)

URBILUC_BENCH(BM_ReadIssued);
URBILUC_BENCH(BM_ReadWritten);
URBILUC_BENCH(BM_ReadRecovery);
URBILUC_BENCH(BM_Create);
URBILUC_BENCH(BM_WriteValue);
URBILUC_BENCH(BM_UnchangedWrite);

} // namespace
