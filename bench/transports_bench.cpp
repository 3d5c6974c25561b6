// Throughput of the transports on loopback and a pty.
#include "SerialPort.h"
#include "TCPClient.h"
#include "TCPServer.h"
#include "UDPClient.h"
#include "UDPServer.h"

#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Client writes blocks of the given size; a reader thread takes them as they come.
void BM_TcpWrite(benchmark::State& state)
{
    const size_t block = static_cast<size_t>(state.range(0));
    TCPServer server;
    // Port 0 lets the system choose a free port, which server.port() then reports to the client.
    server.listen(0, "127.0.0.1");
    TCPClient client;
    // Connecting before accept works on one thread because the kernel completes the handshake for
    // a listening socket.
    client.connect("127.0.0.1", server.port());
    TCPClient peer = server.accept();
    std::atomic<bool> stop{false};
    // Drains the peer so that full socket buffers do not stall the writer. The loop ends when recv
    // returns 0 at the client's close, or a negative value on error.
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        while (::recv(*peer.getNative(), buf.data(), buf.size(), 0) > 0) {
        }
    });
    std::vector<uint8_t> data(block, 0xA5);
    for (auto _ : state) {
        if (client.write(data) != static_cast<int>(block))
            state.SkipWithError("short write");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
    // The order matters: closing the client ends the reader's recv loop, so join can return, and
    // peer is closed only when the thread no longer uses its descriptor.
    client.close();
    reader.join();
    peer.close();
    server.close();
}
BENCHMARK(BM_TcpWrite)->Arg(4096)->Arg(65536)->UseRealTime();

// One datagram sent and received per iteration (64 bytes).
void BM_UdpReceive(benchmark::State& state)
{
    UDPServer server;
    server.listen(0, "127.0.0.1");
    UDPClient client;
    client.connect("127.0.0.1", server.port());
    std::vector<uint8_t> out(64, 0x5A), in;
    std::string from;
    uint16_t port = 0;
    for (auto _ : state) {
        client.send(out);
        // The wait comes first and has a limit, so a lost datagram ends in an error and receive is
        // not called with nothing waiting.
        if (!server.available(1000) || !server.receive(in, from, port, 4096))
            state.SkipWithError("lost datagram");
    }
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UdpReceive)->UseRealTime();

// getline over a pty: batches of 32-byte lines written to the far end, then read back.
void BM_SerialGetline(benchmark::State& state)
{
    int master = -1, slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    SerialPort port;
    port.open(name, 115200, 1000, 8, 1, 0);
    // One thread both writes and reads, so a whole batch has to fit in the pty's buffer: 64 lines
    // of 32 bytes are 2048 bytes. A much larger batch could block in write before the first
    // getline.
    const int batch = 64;
    std::string text;
    for (int i = 0; i < batch; ++i)
        text += "0123456789ABCDEF0123456789ABCD\r\n";  // 32 bytes with CR LF
    int64_t lines = 0;
    for (auto _ : state) {
        if (::write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            state.SkipWithError("pty write");
        // Takes as many lines as were written, so the next iteration starts with an empty line
        // buffer.
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(port.getline());
        lines += batch;
    }
    // kIsRate divides the total by the elapsed time: 10 iterations make 640 lines, and over 0.1 s
    // that is 6400 lines/s.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    state.counters["lines"] = static_cast<double>(lines);
    port.close();
    ::close(slave);
    ::close(master);
}
BENCHMARK(BM_SerialGetline)->UseRealTime();

}  // namespace
