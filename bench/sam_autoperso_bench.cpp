// Figures for automatic SAM personalisation on the simulated reader (in process): how long one
// probe holds the manager thread when the SAM needs personalising and the key server is down
// (closed port), silent (accepts and never answers: bounded by the 30 s transfer time-out) or
// slow (every reply 100 ms late). The server offers one file, whose store lacks a master key,
// so the local pass refuses it without a SAM command. The personalisation itself is measured
// by sam_personalize_bench.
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

// A store without a master key, as a personalisation file.
std::string noMasterKeyFile()
{
    const auto cipher = RFID::KeyStore::encrypt("K1:1:0:00112233445566778899AABBCCDDEEFF:::1:2:000000:0:0:0:255:0020:00\n");
    return std::string(cipher.begin(), cipher.end());
}

void BM_ProbeWithKeyServer(benchmark::State& state)
{
    static Quiet quiet;
    SamTesting::WorkDir dir;
    test::TempDir serverDir("bench-keyserver");
    std::filesystem::create_directories(serverDir.file("home/keys"));
    SamTesting::writeFile(serverDir.file("home/keys/nomsk-site-t1.dat"), noMasterKeyFile());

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

} // namespace
