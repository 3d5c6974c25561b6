// Figures for SAM personalisation on the simulated reader (in process):
// - how long one probe holds the manager thread when the SAM needs personalising and the key
//   server is down (closed port), silent (accepts and never answers: bounded by the 30 s
//   transfer time-out) or slow (every reply 100 ms late). The server offers one file, whose
//   store lacks a master key, so the local pass refuses it without a SAM command;
// - the APDUs and the time of an AV1 to AV2 personalisation of a delivered SAM with 10 key
//   entries (master key and 9 further), at 0 and 5 ms per SAM exchange.
#include "Log.h"
#include "rfid/KeyStore.h"
#include "rfid/SAMManager.h"
#include "support/FtpServer.h"
#include "support/SamTesting.h"

#include <benchmark/benchmark.h>

#include <filesystem>

using nlohmann::json;

namespace {

struct Quiet
{
    Quiet() { Log::setHook([](int, const std::string&) {}, false); }
};

enum Server { Down = 0, Silent = 1, Slow = 2 };

std::string csvKey(const std::string& id, int position, int set)
{
    std::string hex;
    for (int b = 0; b < 16; ++b) hex += String::format("%02X", (position * 31 + b * 7) & 0xFF);
    return String::format("%s:%d:0:%s:%s:%s:1:2:000000:0:0:0:255:%04X:00", id.c_str(), position, hex.c_str(),
                          hex.c_str(), hex.c_str(), set);
}

void BM_ProbeWithKeyServer(benchmark::State& state)
{
    static Quiet quiet;
    SamTesting::WorkDir dir;
    test::TempDir serverDir("bench-keyserver");
    std::filesystem::create_directories(serverDir.file("home/keys"));
    const auto cipher = RFID::KeyStore::encrypt(csvKey("K1", 1, 0x0020) + "\n");
    SamTesting::writeFile(serverDir.file("home/keys/nomsk-site-t1.dat"), std::string(cipher.begin(), cipher.end()));

    std::unique_ptr<test::FtpServer> ftp;
    std::unique_ptr<test::SilentServer> silent;
    std::string host;
    switch (state.range(0)) {
    case Down:
        host = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
        break;
    case Silent:
        silent = std::make_unique<test::SilentServer>();
        host = "127.0.0.1:" + std::to_string(silent->port());
        break;
    default: {
        test::FtpServerOptions options;
        options.variant = "slow";
        options.delayMs = 100;
        ftp = std::make_unique<test::FtpServer>(serverDir.file("home"), serverDir.file("commands.log"), options);
        host = "127.0.0.1:" + std::to_string(ftp->port());
    }
    }
    json hsm = RFID::Config().toJson().at("hsm");
    hsm.update({{"host", host}, {"user", "user"}, {"pass", "secret"}, {"path", "keys"}, {"template", "site-t1"}});
    RFID::Config config(json{{"hsm", hsm},
                             {"samKeyStorePath", "keystore"},
                             {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
    SamTesting::SimReader sim;
    sim.insert(0, SamTesting::av2Image("04010203040506", "Other"));
    for (auto _ : state) {
        state.PauseTiming();
        RFID::SAMManager manager(sim.reader, config);
        state.ResumeTiming();
        manager.probe();
    }
    state.SetLabel(state.range(0) == Down ? "down" : state.range(0) == Silent ? "silent" : "slow");
}
BENCHMARK(BM_ProbeWithKeyServer)->Arg(Down)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeWithKeyServer)->Arg(Silent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeWithKeyServer)->Arg(Slow)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PersonaliseDeliveredSam(benchmark::State& state)
{
    static Quiet quiet;
    SamTesting::WorkDir dir;
    std::string csv = csvKey("MSK", 0, 0x0024) + "\n";
    for (int position = 1; position < 10; ++position) csv += csvKey("K" + std::to_string(position), position, 0x0020) + "\n";
    RFID::KeyStore store;
    store.fromCSV(csv);

    SamTesting::SimReader sim;
    sim.core->setLatency(static_cast<int>(state.range(0)));
    uint64_t apdus = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        sim.core->removeSam(0);
        sim.insert(0, SamTesting::factoryImage("04A1B2C3D4E5F6"));
        const auto sam = std::make_shared<RFID::SAM>(sim.reader->turnOnSam(0));
        sim.core->clearLog();
        state.ResumeTiming();
        const RFID::Error result = sam->personalize(0, store);
        state.PauseTiming();
        ok = ok && !result && sam->info().mode == "AV2";
        apdus = sim.apdus(0).size();
        state.ResumeTiming();
    }
    state.counters["apdus"] = static_cast<double>(apdus);
    state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_PersonaliseDeliveredSam)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
