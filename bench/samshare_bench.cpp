// A remote SAM command through the MIFARE SAM adapter, loopback broker, against the fake
// lender answering at once with a fixed text: getKUCEntry and a 32-byte generateMAC, p50 and
// p99, with the response subscription made per call or standing for the lender.
#include "Client.h"
#include "Config.h"
#include "Log.h"
#include "Percentile.h"
#include "samshare/MqttAdapter.h"
#include "samshare/SamShareTesting.h"
#include "support/Mosquitto.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
const std::string Prefix = "vorn/lender/rfid";

void configure(MQTT::Client& client, const std::string& url, const std::string& base)
{
    MQTT::Config config(base, "MQTT");
    config.setBase(base);
    config.setUrl(url);
    client.setConfig(config);
}

// Arguments: operation (0 getKUCEntry, 1 generateMAC of 32 bytes), standing subscription (0/1).
void BM_RemoteSamCommand(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    test::Mosquitto::Options options;
    options.tcpNoDelay = true;
    test::Mosquitto broker(options);

    SamShareTesting::Lender lender(broker, Prefix);
    lender.setReplies(
        {{"getKUCEntry", R"({"completed":true,"data":{"refNoKUC":12,"limit":1,"keyNoCKUC":2,"keyVCKUC":3,"curVal":4}})"},
         {"generateMac", R"({"completed":true,"data":"0102030405060708"})"}});
    auto borrower = std::make_shared<MQTT::Client>("", "MQTT");
    if (state.range(1)) borrower->subscribeExpectedRpc(Prefix + "/sam/command");
    configure(*borrower, broker.url(), "");
    borrower->start();
    if (!borrower->waitConnected(20000)) {
        state.SkipWithError("client not connected");
        return;
    }
    // A first answered call: the broker has everything in place.
    RFID::MqttAdapter sam(borrower, Prefix, {{"slot", 0}, {"atr", ""}});
    NFC::MifareSAM::KUCEntry kuc;
    for (int i = 0; i < 50 && sam.getKUCEntry(12, kuc) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const NFC::Bytes data(32, 0xA5);
    std::vector<double> us;
    int failed = 0;
    for (auto _ : state) {
        NFC::Bytes mac;
        const auto a = Clock::now();
        const int status = state.range(0) == 0 ? sam.getKUCEntry(12, kuc) : sam.generateMAC(data, mac, 8);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        failed += status == 0 ? 0 : 1;
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["failed"] = failed;
    borrower->stop();
}
BENCHMARK(BM_RemoteSamCommand)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"mac32", "standing"})
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
