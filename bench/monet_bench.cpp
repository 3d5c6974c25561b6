// The Monet B/N protocols: body and header codec, the trip data's gzip and Base64, and a
// GetAppInfo round trip against the terminal simulator over loopback UDP (p50 and p99).
#include "Percentile.h"

#include "sim/monet/MonetSimulator.h"
#include "terminals/Monet/BprotocolReader.h"
#include "terminals/Monet/BprotocolTransport.h"

#include "Base64.h"
#include "Log.h"
#include "UDPClient.h"
#include "UDPServer.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

using namespace MonetReader;

namespace {

// A typical trip text: 150 characters.
const std::string Trip = [] {
    std::string t = "T=2026-12-18T03:00:00;Z=1-2;P=ADULT;N=1;F=290;C=EUR;O=VORN;D=MAIN-ST;L=LINE-7;V=v3;"
                    "S=00042;K=SINGLE;Q=1;R=0;B=0;X=";
    // The fields above come to 114 characters, so this appends 36 zeros to the value of X. That
    // run of equal characters compresses well and so weighs on the gzip size and time measured
    // below.
    t.resize(150, '0');
    return t;
}();

// Builds the message that the serialize, parse and datagram benchmarks share. They call it before
// their loops, so the gzip and Base64 of the trip data stay out of their timings.
BprotocolMsgPtr tapReply()
{
    auto m = BprotocolMsg::make();
    m->pushFID(FID_Command, "87");
    m->pushFID(FID_Result, "000");
    m->pushFID(FID_CardToken, "TKN0123456789ABCDEF");
    m->pushFID(FID_CardBrand, "VISA");
    m->pushFID(FID_MaskedPAN, "476173******0119");
    m->pushsFID(sFID_UID, "04A1B2C3D4E5F6");
    m->pushsFID(sFID_TripData, Base64::encode(BprotocolReader::gzip(Trip)));
    return m;
}

void BM_BodySerialize(benchmark::State& state)
{
    auto m = tapReply();
    for (auto _ : state)
        benchmark::DoNotOptimize(m->serialize());
}
BENCHMARK(BM_BodySerialize);

void BM_BodyParse(benchmark::State& state)
{
    const std::string body = tapReply()->serialize();
    for (auto _ : state)
        benchmark::DoNotOptimize(BprotocolMsg::make(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BodyParse);

void BM_Header(benchmark::State& state)
{
    UDPClient client;
    UDPServer server;
    // This function neither connects the client nor calls listen on the server; they are here
    // because the transport's constructor takes them, and only prepareHeader is timed.
    BprotocolTransport t(client, server, "127.0.0.2");
    BprotocolMsg m;
    m.setNprotocol(true);
    m.setMessageType(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(t.prepareHeader(m, 12));
}
BENCHMARK(BM_Header);

void BM_ReceiveDatagram(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    UDPClient client;
    UDPServer server;
    BprotocolTransport t(client, server, "127.0.0.2");
    const std::string body = tapReply()->serialize();
    char length[8];
    // Four upper-case hex digits, zero-padded: a body of 300 bytes gives "012C". A body above
    // 65535 bytes would need a fifth digit and shift everything behind it.
    std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(body.size()));
    // The start byte must stay a literal of its own. A hex escape takes in as many hex digits as
    // follow it, so joined to the next literal it would swallow "B101" as well.
    const std::string text = "\x02" "B101MT100042261218030000" "0000" + std::string(length) + "A5A5" + body + "\x03";
    const std::vector<uint8_t> datagram(text.begin(), text.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(t.fromDatagram(datagram));
}
BENCHMARK(BM_ReceiveDatagram);

void BM_TripGzip(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(BprotocolReader::gzip(Trip));
    state.SetLabel(std::to_string(Trip.size()) + " bytes");
}
BENCHMARK(BM_TripGzip);

void BM_TripBase64(benchmark::State& state)
{
    const std::string z = BprotocolReader::gzip(Trip);
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::encode(z));
    // The size shown is that of the compressed input, not the 150 characters of the trip text.
    state.SetLabel(std::to_string(z.size()) + " bytes in");
}
BENCHMARK(BM_TripBase64);

uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, the address means any interface and port 0, for which the kernel picks an unused
    // port at bind. getsockname then reads the choice back, and the close releases it for the
    // simulator to bind.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

void BM_GetAppInfoRoundTrip(benchmark::State& state)
{
    Log::setLevel(Log::Info);
    Sim::MonetSimulator::Config cfg;
    cfg.bPort = freePort();
    cfg.nPort = freePort();
    Sim::MonetSimulator sim(cfg);
    if (!sim.start()) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    UDPClient client;
    UDPServer server;
    // The same port number serves both directions: the client sends to it at the simulator's
    // address, and this server listens on it.
    server.listen(cfg.bPort, UDPServer::ANY_ADDRESS);
    client.connect(cfg.address, cfg.bPort);
    BprotocolTransport t(client, server, cfg.address);
    BprotocolReader reader(t);
    std::vector<double> us;
    for (auto _ : state) {
        Info info;
        const auto start = std::chrono::steady_clock::now();
        if (reader.getInfo(info) != 0) {
            state.SkipWithError("no answer");
            // A range loop over the state has to be left at once after SkipWithError. The counters
            // below are then computed from the samples taken so far.
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}
// Most of a round trip may be spent waiting on sockets, which costs little CPU time, so the
// iteration count is chosen by wall time.
BENCHMARK(BM_GetAppInfoRoundTrip)->UseRealTime();

} // namespace
