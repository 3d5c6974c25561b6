// The Monet side channel: decoding of answer and notification bodies, and a card pass-through
// APDU round trip against the terminal simulator over loopback TCP (p50 and p99).
#include "Percentile.h"

#include "sim/monet/MonetSimulator.h"
#include "sim/twn4/ModelFactory.h"
#include "terminals/Monet/SideChannelReader.h"
#include "terminals/Monet/SideChannelTransport.h"

#include "Log.h"
#include "String.h"
#include "TCPClient.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace MonetReader;

namespace {

// A pass-through answer: status 00, 32 bytes of card data, 91 00.
std::vector<uint8_t> passThroughAnswer()
{
    // C1 comes ahead of the status byte. With the 32 data bytes, 00 to 1F, and the closing 91 00,
    // the body is 36 bytes long.
    std::vector<uint8_t> body = {0xC1, 0x00};
    for (int i = 0; i < 32; ++i)
        body.push_back(static_cast<uint8_t>(i));
    body.push_back(0x91);
    body.push_back(0x00);
    return body;
}

void BM_SideChannelDecode(benchmark::State& state)
{
    const auto body = passThroughAnswer();
    for (auto _ : state) {
        // The message is made anew in each pass, so the figure covers parsing the body and taking
        // the data out of it, not the second step alone.
        auto msg = SideChannelMsg::make(body);
        benchmark::DoNotOptimize(msg->popTAG(TAGs::Data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SideChannelDecode);

void BM_SideChannelDecodeCardNotification(benchmark::State& state)
{
    const auto body = String::fromHex("3800000000070411223344556602440305757781028000" "0101");
    for (auto _ : state) {
        SideChannelMsg msg(body);
        // The check takes a shared pointer, so the message is copied into a new one; that copy and
        // its allocation are part of the measured time.
        benchmark::DoNotOptimize(SideChannelReader::checkMsgResponse(std::make_shared<SideChannelMsg>(msg)));
    }
}
BENCHMARK(BM_SideChannelDecodeCardNotification);

// UDP and TCP ports are numbered separately, so a port has to be probed with the socket type that
// will use it. As sin_port stays 0, the kernel picks the number.
uint16_t freePort(int type, const char* address)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// GetApplicationIDs (6A) to a DESFire card lent by the terminal.
void BM_PassThroughRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    Sim::MonetSimulator::Config cfg;
    cfg.bPort = freePort(SOCK_DGRAM, "0.0.0.0");
    cfg.nPort = freePort(SOCK_DGRAM, "0.0.0.0");
    Sim::MonetSimulator sim(cfg);
    if (!sim.start()) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    std::string error;
    auto card = Sim::ModelFactory::card(R"({"kind":"desfire"})", error);
    TCPClient client;
    client.setWriteTimeout(10000);
    // Without this, Nagle's algorithm could hold back a small request until earlier data is
    // acknowledged, and that delay would show up in the percentiles.
    client.setNoDelay(true);
    // The side channel's port is not set in the configuration but asked of the simulator, after
    // its start. The connection is awaited before the card is placed.
    client.connect(cfg.address, sim.sidePort());
    sim.waitConnected(5000);
    SideChannelTransport transport(client);
    SideChannelReader reader(transport);
    sim.setTapMode(true);
    sim.placeCard(card);
    // The card's NonEMVcardPresent.
    int type = 0;
    std::vector<uint8_t> uid, ats;
    Result result = Success;
    std::string token;
    // Runs once ahead of the loop, so that finding the card is not counted in a sample.
    reader.searchTag(type, uid, ats, 2000, result, token, false);
    std::vector<double> us;
    for (auto _ : state) {
        std::vector<uint8_t> response;
        const auto start = std::chrono::steady_clock::now();
        // Success of the call is not enough: the first byte of the answer must also be 00. The
        // empty test has to come before response[0] is read.
        if (reader.passThroughAPDU({0x6A}, response, 3000) != Success || response.empty() || response[0] != 0x00) {
            state.SkipWithError("no answer");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    // Reached after a failed exchange too, since the loop is left by break. The transport and
    // reader that use the client still exist at this point.
    client.close();
}
BENCHMARK(BM_PassThroughRoundTrip)->UseRealTime();

} // namespace
