// VornDESv2, VornDESv3 and VornDESv4 flows through the TWN4 simulator on a pty and the real
// TWN4 driver, with the MIFARE SAM model in slot 0, at 0 and 5 ms simulated latency: create on a blank card, read with log
// counts 0/0 and 5/5, a second read on the same reader, an unchanged write, a one-field write,
// a debit and a read after an unchanged write on the same reader; and the NDC carrier's read of 20 applications and create on a blank card. Reports per operation the card and SAM exchanges, the simple-protocol bytes each
// way (host to reader, reader to host) and the wall time.
//
//   build with -DVORN_BENCH=ON; run: build/.../bench/vorndesv3_bench
#include "Log.h"
#include "String.h"
#include "cards/NDC/CardReader.h"
#include "cards/VornDESv2/CardReader.h"
#include "cards/VornDESv3/CardReader.h"
#include "cards/VornDESv4/CardReader.h"
#include "nfc/MifareSAM.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "rfid/DeploymentKeys.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <memory>
#include <string>
#include <vector>

using NFC::Bytes;

namespace {

// The order matters: VornDESFlow tests op >= RepeatedRead to pick the operations that need an
// earlier read on the same reader. A new operation that starts on a fresh reader belongs before
// RepeatedRead. The values also serve as benchmark arguments.
enum Op { Create, Read00, Read55, RepeatedRead, UnchangedWrite, OneField, Debit, ReadAfterUnchangedWrite };

// Used twice, as key entry 0 of the SAM image and as the key openSam() unlocks with; the two must
// stay equal or the set-up fails.
const Bytes HostKey(16, 0x5A);

std::string samImage()
{
    std::string entries = R"({"no":0,"keyA":")" + String::toHex(HostKey) + R"(","set":9216},)"
                          R"({"no":14,"keyA":"00000000000000000000000000000000"})";
    // Entries 16 to 19 each get a key of one repeated byte, the entry number times 7: 0x10 gives
    // 0x70 and 0x13 gives 0x85. The products stay below 256, so the cast drops nothing.
    for (int no = 0x10; no <= 0x13; ++no)
        entries += R"(,{"no":)" + std::to_string(no) + R"(,"keyA":")" + String::toHex(Bytes(16, static_cast<uint8_t>(no * 7)))
                   + R"("})";
    return R"({"kind":"mifaresam","mode":"av2","entries":[)" + entries + "]}";
}

// A format: its reader, and what makes a created card an issued one (purse, contracts, logs).
struct Format
{
    std::shared_ptr<RFID::CardReader> (*make)(std::shared_ptr<NFC::Tag>, std::shared_ptr<NFC::SAM>, unsigned int);
    unsigned int aid;
    // A path prefix that must end in a slash, because the names in set are appended to it
    // directly, as in "state/flags/" + "hasEPurse".
    const char* flags;
    std::vector<const char*> set;
    // The one field filled in for each of the five usage entries when the card is issued.
    const char* usageField;
};

// Versions other than 2 and 4 fall back to version 3. The formats are static, so the reference
// that Bench keeps stays valid after the call.
const Format& format(int version)
{
    static const Format v2{&VornDESv2::CardReader::make, VornDESv2::CardReader::DefaultAID, "state/cardType/",
                           {"hasEPurse", "hasPeriodPass0", "hasStoredJourneys"}, "deviceType"};
    static const Format v3{&VornDESv3::CardReader::make, VornDESv3::CardReader::DefaultAID, "state/flags/",
                           {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2"}, "transType"};
    static const Format v4{&VornDESv4::CardReader::make, VornDESv4::CardReader::DefaultAID, "state/flags/",
                           {"hasEPurse", "hasProduct0", "hasProduct1", "hasProduct2"}, "transType"};
    return version == 2 ? v2 : version == 4 ? v4 : v3;
}

struct Bench
{
    // Each step runs only if the one before it succeeded: the simulator has to be started before
    // its path can be opened, and the SAM is reached through the open driver. If a step fails, ok
    // ends up false and the caller skips the run.
    explicit Bench(const Format& format) : format(format), sim(core, PRS::Binary)
    {
        core->placeCard(Sim::DESFireCard::fromJson(R"({"kind":"desfire"})"));
        core->insertSam(0, Sim::MifareSamModel::fromJson(samImage()));
        std::string error;
        ok = sim.start() && driver->open(sim.path(), 115200, &error) && openSam();
        // A card as issued: created, with products, a purse of 1000 and five usage entries.
        if (ok && (ok = (reader() && current->create(false)))) {
            // Starts from the data of the card just created and changes only the product flags,
            // the purse and the usage log, so the other fields go back as create() left them.
            VariantMap map = current->activeCard()->data();
            for (const char* flag : format.set) map[std::string(format.flags) + flag] = true;
            map["balance"] = 1000u;
            for (int i = 0; i < 5; ++i) map[String::format("usageLog/%d/%s", i, format.usageField)] = 1;
            map["usageLog/_size"] = 5u;
            ok = current->write(map) != nullptr;
            // Kept as text, so each iteration can start from this same issued card whatever the
            // previous one wrote.
            issued = core->dumpCard();
        }
    }
    // Closes the driver first, while the simulator at the other end of the pty is still running.
    // This also runs after a failed set-up.
    ~Bench()
    {
        driver->close();
        sim.stop();
    }

    // Powers the SAM on for its ATR, which the MifareSAM object needs, then unlocks it with the
    // host key; a lockUnlock result of 0 counts as success. It is called once per Bench, so the
    // readers made later all share this SAM object.
    bool openSam()
    {
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        if (!slot->powerOn(&atr)) return false;
        sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        return sam->setDefaultPPS() && sam->lockUnlock(HostKey, 0, 0, false, false) == 0;
    }

    /// A new tag and reader on the card in the field.
    bool reader()
    {
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 1000)) return false;
        // Replacing the reader drops whatever the old one remembered of the card, which is what
        // separates a first read from a repeated one.
        current = format.make(std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats), sam,
                              format.aid);
        return true;
    }

    const Format& format;
    // Must stay declared before sim: members are initialised in order of declaration, and the
    // constructor passes core to sim.
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim;
    std::shared_ptr<ElatecTWN::Driver> driver = std::make_shared<ElatecTWN::Driver>();
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<RFID::CardReader> current;
    std::string issued;
    bool ok = false;
};

// Measures one operation for one latency and format version. The three range indexes must match
// the order in which Arguments() passes the values.
void VornDESFlow(benchmark::State& state)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const Op op = static_cast<Op>(state.range(0));
    const int latency = static_cast<int>(state.range(1));
    Bench bench(format(static_cast<int>(state.range(2))));
    if (!bench.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint64_t cardExchanges = 0, samExchanges = 0, toReader = 0, toHost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // No latency during the untimed preparation, which would otherwise only make the bench
        // slower to run.
        bench.core->setLatency(0);
        bench.core->placeCard(op == Create ? Sim::DESFireCard::fromJson(R"({"kind":"desfire"})")
                                           : Sim::DESFireCard::fromJson(bench.issued));
        bool ready = bench.reader();
        VariantMap request;
        // These operations need a reader that has already read the card; the writes also send back
        // the data of that read, changed or not. Debit takes the purse from the issued 1000 to
        // 850, a debit of 150.
        if (ready && op >= RepeatedRead) {
            const auto card = bench.current->read(0, 0);
            ready = card != nullptr;
            if (ready) request = card->data();
            if (op == OneField) request["state/status"] = 3;
            if (op == Debit) request["balance"] = 850u;
            if (ready && op == ReadAfterUnchangedWrite) ready = bench.current->write(request) != nullptr;
        }
        if (!ready) {
            state.SkipWithError("card not ready");
            break;
        }
        // Clearing the log after the preparation limits the counts to the timed operation, and the
        // latency is switched on only now for the same reason.
        bench.core->clearLog();
        bench.core->setLatency(latency);
        state.ResumeTiming();

        bool done = false;
        switch (op) {
        case Create: done = bench.current->create(false) != nullptr; break;
        case Read00:
        case RepeatedRead:
        case ReadAfterUnchangedWrite: done = bench.current->read(0, 0) != nullptr; break;
        case Read55: done = bench.current->read(5, 5) != nullptr; break;
        case UnchangedWrite:
        case OneField:
        case Debit: done = bench.current->write(request) != nullptr; break;
        }

        state.PauseTiming();
        if (!done) {
            state.SkipWithError(bench.current->error().what().c_str());
            break;
        }
        for (const auto& e : bench.core->log()) {
            // Each comparison adds 1 or 0. Card and SAM entries are only counted; bytes are summed
            // from Reader entries alone.
            cardExchanges += e.medium == Sim::ReaderCore::Medium::Card;
            samExchanges += e.medium == Sim::ReaderCore::Medium::Sam;
            if (e.medium != Sim::ReaderCore::Medium::Reader) continue;
            toReader += e.request.size();
            toHost += e.answer.size();
        }
        // The timer has to be running when the loop asks for the next iteration, since the library
        // stops it itself at the end. Leaving by break after SkipWithError is exempt.
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["card"] = static_cast<double>(cardExchanges) / n;
    state.counters["sam"] = static_cast<double>(samExchanges) / n;
    state.counters["bytesToReader"] = static_cast<double>(toReader) / n;
    state.counters["bytesToHost"] = static_cast<double>(toHost) / n;
}

// Registers 3 versions × 8 operations × 2 latencies = 48 runs of ten iterations each, with one
// Bench set up per run.
void Arguments(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"op", "latencyMs", "version"});
    for (int version : {3, 2, 4})
        for (int op : {Create, Read00, Read55, RepeatedRead, UnchangedWrite, OneField, Debit, ReadAfterUnchangedWrite})
            for (int latency : {0, 5}) b->Args({op, latency, version});
    b->Unit(benchmark::kMillisecond)->Iterations(10);
}

BENCHMARK(VornDESFlow)->Apply(Arguments);

// NDC: read of a carrier holding 20 applications (one select, GetApplicationIDs in two frames)
// and create without pre-personalisation on a blank card (one format, one key-settings change,
// one key change), at 0 and 5 ms latency; the card master key from a deployment keys file.
std::string carrierImage()
{
    std::string apps;
    // IDs are written in decimal, as JSON has no hexadecimal: 0xA9D000 becomes 11128832, and steps
    // of 17 keep all 20 distinct.
    for (int i = 0; i < 20; ++i)
        apps += std::string(i ? "," : "") + R"({"aid":)" + std::to_string(0xA9D000 + i * 17) + R"(,"numberOfKeys":1})";
    return R"({"kind":"desfire","picc":{"keySettings":15,"keys":[{"key":")" + String::toHex(Bytes(16, 0x3C))
           + R"("}]},"applications":[)" + apps + "]}";
}

void NDCFlow(benchmark::State& state)
{
    // Runs once per process, before the first reader is built, so the card master key is loaded by
    // then. It must equal the key in carrierImage().
    static const bool ready = [] {
        Log::setHook([](int, const std::string&) {}, false);
        const std::string path = "/tmp/vorn-ndc-bench-" + std::to_string(::getpid()) + ".json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load() opens it.
        std::ofstream(path) << R"({"ndcCardMasterKey":")" << String::toHex(Bytes(16, 0x3C)) << R"("})";
        RFID::DeploymentKeys::load(path);
        std::remove(path.c_str());
        return true;
    }();
    (void)ready;
    const bool create = state.range(0) != 0;
    const int latency = static_cast<int>(state.range(1));
    auto core = std::make_shared<Sim::ReaderCore>();
    Sim::Twn4Simulator sim(core, PRS::Binary);
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    if (!sim.start() || !driver->open(sim.path(), 115200, &error)) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint64_t cardExchanges = 0, toReader = 0, toHost = 0, formats = 0, settings = 0, keys = 0, selects = 0;
    for (auto _ : state) {
        state.PauseTiming();
        core->setLatency(0);
        core->placeCard(Sim::DESFireCard::fromJson(create ? R"({"kind":"desfire"})" : carrierImage()));
        int type = 0;
        Bytes uid, ats;
        if (!driver->searchTag(type, uid, ats, 1000)) {
            state.SkipWithError("card not found");
            break;
        }
        // Built anew in each iteration, so a read here is a first read. No SAM is passed.
        NDC::CardReader reader(std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats), {});
        core->clearLog();
        core->setLatency(latency);
        state.ResumeTiming();
        const auto card = create ? reader.create(false) : reader.read(0, 0);
        state.PauseTiming();
        // A read counts as done only if it lists all 20 applications of the carrier image; a
        // shorter list ends the run with an error.
        if (!card || (!create && card->data()["templates/_size"].toInt() != 20)) {
            state.SkipWithError(reader.error().what().c_str());
            break;
        }
        for (const auto& e : core->log()) {
            // The check for an empty request guards the look at its first byte, the DESFire
            // command code: 0xFC formats, 0x54 changes key settings, 0xC4 changes a key and 0x5A
            // selects an application. Unlike in VornDESFlow, empty requests are left out of the
            // card count.
            if (e.medium == Sim::ReaderCore::Medium::Card && !e.request.empty()) {
                ++cardExchanges;
                formats += e.request[0] == 0xFC;
                settings += e.request[0] == 0x54;
                keys += e.request[0] == 0xC4;
                selects += e.request[0] == 0x5A;
            }
            if (e.medium != Sim::ReaderCore::Medium::Reader) continue;
            toReader += e.request.size();
            toHost += e.answer.size();
        }
        state.ResumeTiming();
    }
    // Reached after a break as well, and in the same order as in the Bench destructor: driver
    // first, then simulator.
    driver->close();
    sim.stop();
    const double n = static_cast<double>(state.iterations());
    state.counters["card"] = static_cast<double>(cardExchanges) / n;
    state.counters["select"] = static_cast<double>(selects) / n;
    state.counters["format"] = static_cast<double>(formats) / n;
    state.counters["keySettings"] = static_cast<double>(settings) / n;
    state.counters["changeKey"] = static_cast<double>(keys) / n;
    state.counters["bytesToReader"] = static_cast<double>(toReader) / n;
    state.counters["bytesToHost"] = static_cast<double>(toHost) / n;
}

// The product of both lists gives four runs: read and create, each at 0 and 5 ms.
BENCHMARK(NDCFlow)
    ->ArgNames({"create", "latencyMs"})
    ->ArgsProduct({{0, 1}, {0, 5}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace
