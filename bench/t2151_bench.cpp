// The T2151 protocol's costs: the TLV codec and the frame CRC over 64 KiB, a TDX4 round trip
// of 60 bytes through the command layer over a pty (at 9600 and 115200 baud as set on the
// line; a pty moves bytes at memory speed whatever the setting, so the two figures show the
// host's own cost, not the wire's), and 256 KiB of firmware by ZMODEM to lrzsz's rz behind
// the Python terminal.
#include "Log.h"
#include "TlvAnswerer.h"
#include "SerialPort.h"
#include "support/Process.h"
#include "support/T2151Testing.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"
#include "terminals/TlvFrame.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// serialize and deserialize of 64 KiB of payload cut into elements of the given size.
void BM_TlvCodec(benchmark::State& state)
{
    const size_t element = static_cast<size_t>(state.range(0));
    const size_t count = 65536 / (element + 3);
    T2151::Message m;
    for (size_t i = 0; i < count; ++i)
        m.pushVec(21, Bytes(element, static_cast<uint8_t>(i)));
    const Bytes wire = m.serialize();
    for (auto _ : state) {
        T2151::Message back(m.serialize());
        benchmark::DoNotOptimize(back.valid());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()) * 2);
}
BENCHMARK(BM_TlvCodec)->Arg(16)->Arg(1024)->Arg(65500);

void BM_Crc16(benchmark::State& state)
{
    Bytes data(65536);
    std::mt19937 rng(1);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (auto _ : state)
        benchmark::DoNotOptimize(TLV::crc16(0xFFFF, data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Crc16);

using Answerer = bench::TlvAnswerer;

void BM_Tdx4RoundTrip(benchmark::State& state)
{
    int master = -1, slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    Bytes payload{0x02, 0x00, 0x01, 0x00, 0x15, 0x00, 60};
    for (int i = 0; i < 60; ++i)
        payload.push_back(static_cast<uint8_t>(i));
    SerialPort port;
    port.open(name, static_cast<int>(state.range(0)), 1000, 8, 1, 0);
    T2151::Transport transport(port);
    T2151::Reader reader(transport);
    const Bytes command(60, 0x5A);
    Bytes response;
    {
        Answerer terminal(master, TLV::frame(payload));
        for (auto _ : state) {
            if (reader.TDX4(command, response) != 0 || response.size() != 60)
                state.SkipWithError("no answer");
        }
    }
    state.counters["round trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    port.close();
    ::close(master);
    ::close(slave);
}
BENCHMARK(BM_Tdx4RoundTrip)->Arg(9600)->Arg(115200)->UseRealTime();

// 256 KiB to rz through the Python terminal, then its result frame. Only updateFirmware is
// timed; the peer's start is not.
void BM_Firmware256k(benchmark::State& state)
{
    test::TempDir work("t2151-bench");
    const std::string file = work.file("yarus.bin");
    std::string image(256 * 1024, '\0');
    std::mt19937 rng(3);
    for (auto& c : image)
        c = static_cast<char>(rng());
    test::writeFile(file, image);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir store("t2151-bench-store");
        nlohmann::json script = nlohmann::json::array(
            {nlohmann::json{{"zmodem", store.path()}}, nlohmann::json{{"send", "02000100"}}});
        terminaltest::Peer peer(terminaltest::LinkKind::Serial, script);
        SerialPort port;
        port.open(peer.path(), 115200, 1000, 8, 1, 0);
        T2151::Transport transport(port);
        T2151::Reader reader(transport);
        bool reboot = false;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        // The transfer stands the line in for standard output meanwhile.
        const int result = reader.updateFirmware(file, 30, reboot, [](int, int, int) {});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (result != 0 || test::readFile(store.file("yarus.bin")) != image)
            state.SkipWithError("transfer failed");
        state.ResumeTiming();
    }
    state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 256 * 1024 / seconds);
}
BENCHMARK(BM_Firmware256k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
