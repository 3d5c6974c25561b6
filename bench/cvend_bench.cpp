// The cVend terminal's link over loopback TCP: frames received per second through the cvend
// transport for 1 KiB and 64 KiB payloads, with the receive calls each frame costs (the
// transport reads one byte per call; the calls are counted at recv); a TDX4 round trip of 60
// bytes through the command layer, p50 and p99, beside the same round trip of the Yarus
// terminal's layer over a pty; and 1 MiB of firmware by ZMODEM to the simulator's rz.
#include "Counters.h"
#include "Log.h"
#include "TlvAnswerer.h"
#include "SerialPort.h"
#include "TCPClient.h"
#include "sim/cvend/CVendSimulator.h"
#include "support/Process.h"
#include "terminals/T2151/Reader.h"
#include "terminals/T2151/Transport.h"
#include "terminals/TlvFrame.h"
#include "terminals/cvend/Reader.h"
#include "terminals/cvend/Transport.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {
thread_local uint64_t recvCalls = 0;
}

// Every recv of this program passes here and is counted for the calling thread.
extern "C" ssize_t recv(int fd, void* buffer, size_t count, int flags)
{
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const Recv real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    ++recvCalls;
    return real(fd, buffer, count, flags);
}

namespace {

using Bytes = std::vector<uint8_t>;

// A loopback listener and one accepted connection, the client side through TCPClient.
struct Loopback
{
    int listenFd = -1;
    int server = -1;
    TCPClient client;

    bool open()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd, 1) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        try {
            client.connect("127.0.0.1", ntohs(a.sin_port));
        } catch (const std::exception&) {
            return false;
        }
        server = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        return server >= 0;
    }
    ~Loopback()
    {
        client.close();
        if (server >= 0)
            ::close(server);
        if (listenFd >= 0)
            ::close(listenFd);
    }
};

bool writeAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Frames of the given payload size, sent back to back by a thread while the transport receives
// them; 65535 bytes, the most a frame carries, stands for 64 KiB.
void BM_CvendReceiveFrames(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    const size_t size = static_cast<size_t>(state.range(0));
    Loopback link;
    if (!link.open()) {
        state.SkipWithError("no loopback");
        return;
    }
    auto m = cvend::Message::make();
    m->pushVec(21, Bytes(size - 3, 0x5A));
    const Bytes frame = TLV::frame(m->serialize());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop && writeAll(link.server, frame)) {
        }
    });
    cvend::Transport transport(link.client);
    uint64_t calls = 0;
    for (auto _ : state) {
        const uint64_t before = recvCalls;
        auto got = transport.receive(2000);
        calls += recvCalls - before;
        if (!got || got->serialize().size() != size) {
            state.SkipWithError("frame lost");
            break;
        }
    }
    stop = true;
    ::shutdown(link.server, SHUT_RDWR);
    sender.join();
    const double n = static_cast<double>(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["recv calls/frame"] = static_cast<double>(calls) / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_CvendReceiveFrames)->Arg(1024)->Arg(65535)->UseRealTime();

using Answerer = bench::TlvAnswerer;

Bytes tdx4Reply()
{
    Bytes payload{0x02, 0x00, 0x01, 0x00, 0x15, 0x00, 60};
    for (int i = 0; i < 60; ++i)
        payload.push_back(static_cast<uint8_t>(i));
    return TLV::frame(payload);
}

void roundTrips(benchmark::State& state, const std::function<int(Bytes&)>& tdx4)
{
    std::vector<double> us;
    Bytes response;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int r = tdx4(response);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (r != 0 || response.size() != 60) {
            state.SkipWithError("no answer");
            break;
        }
    }
    report(state, "us_", us);
}

void BM_Tdx4RoundTripCvend(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    Loopback link;
    if (!link.open()) {
        state.SkipWithError("no loopback");
        return;
    }
    cvend::Transport transport(link.client);
    cvend::Reader reader(transport);
    const Bytes command(60, 0x5A);
    Answerer terminal(link.server, tdx4Reply());
    roundTrips(state, [&](Bytes& response) { return reader.TDX4(command, response); });
}
BENCHMARK(BM_Tdx4RoundTripCvend)->UseRealTime();

// The Yarus terminal's layer on a pty at 115200 (a pty moves bytes at memory speed).
void BM_Tdx4RoundTripYarus(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    int master = -1, slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    SerialPort port;
    port.open(name, 115200, 1000, 8, 1, 0);
    T2151::Transport transport(port);
    T2151::Reader reader(transport);
    const Bytes command(60, 0x5A);
    {
        Answerer terminal(master, tdx4Reply());
        roundTrips(state, [&](Bytes& response) { return reader.TDX4(command, response); });
    }
    port.close();
    ::close(master);
    ::close(slave);
}
BENCHMARK(BM_Tdx4RoundTripYarus)->UseRealTime();

// 1 MiB to the simulator's rz over TCP, then its result frame (sent at once: the simulator's
// pause before it is set to 0). Only updateFirmware is timed.
void BM_CvendFirmware1MiB(benchmark::State& state)
{
    Log::setLevel(Log::Warning);
    test::TempDir work("cvend-bench");
    const std::string file = work.file("app-2.0.tar.gz");
    std::string image(1024 * 1024, '\0');
    std::mt19937 rng(3);
    for (auto& c : image)
        c = static_cast<char>(rng());
    test::writeFile(file, image);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir store("cvend-bench-store");
        Sim::CVendSimulator sim;
        sim.setStore(store.path());
        sim.setResultDelay(0);
        if (!sim.start()) {
            state.SkipWithError("no simulator");
            break;
        }
        TCPClient client;
        client.connect("127.0.0.1", static_cast<uint16_t>(sim.port()));
        cvend::Transport transport(client);
        cvend::Reader reader(transport);
        bool reboot = false;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        // The transfer stands the connection in for standard output meanwhile.
        const int result = reader.updateFirmware(file, 90, reboot, [](int, int, int) {});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        const bool intact = test::readFile(store.file("app-2.0.tar.gz")) == image;
        client.close();
        sim.stop();
        if (result != 0 || !intact) {
            state.SkipWithError("transfer failed");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CvendFirmware1MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
