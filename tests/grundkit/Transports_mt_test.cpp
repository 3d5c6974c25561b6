// Transports of different owners used on several threads at once: address texts and name
// lookups must not share buffers between threads, and the pty helper's timed writer runs
// beside the reading thread.
#include "SerialPort.h"
#include "TCPClient.h"
#include "TCPServer.h"
#include "UDPClient.h"
#include "UDPServer.h"
#include "support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 15;

TEST(TransportsConcurrent, SocketsOnSeveralThreads)
{
    // Workers only count their failures here; the main thread checks the sum once, after the
    // joins, so the counter outlives every thread that refers to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes its variable while the
        // worker is already running.
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < kRounds; ++round) {
                try {
                    TCPServer server;
                    // Port 0 lets the system pick a free port, so the workers never compete for
                    // one; server.port() then tells the client where to go.
                    server.listen(0, "127.0.0.1");
                    server.setTimeout(5000);
                    TCPClient client;
                    client.setReadTimeout(5000);
                    // One thread can connect before it accepts, because the system completes the
                    // handshake for a listening socket on its own.
                    client.connect("127.0.0.1", server.port());
                    TCPClient peer = server.accept();
                    std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
                    std::string line;
                    // println reports the text plus two bytes of line end: "thread 0 round 0" has
                    // 16 characters, so 18 is expected. getline must return the line without that
                    // ending.
                    if (!peer.connected() || peer.println(text) != static_cast<int>(text.size() + 2) ||
                        !client.getline(line) || line != text || client.address() != "127.0.0.1" ||
                        client.port() != server.port() || peer.address() != "127.0.0.1")
                        ++failures;
                    peer.close();
                    client.close();
                    server.close();

                    UDPServer udp;
                    UDPServer answer;
                    // The order matters: both sockets must be bound before the send, and the wait
                    // comes last. The single byte is the worker's own number, so data from another
                    // thread would show.
                    if (!udp.listen(0, "127.0.0.1") || !answer.listen(0, "127.0.0.1") ||
                        !answer.send({static_cast<uint8_t>(t)}, "localhost", udp.port()) || !udp.available(5000)) {
                        ++failures;
                        continue;
                    }
                    std::vector<uint8_t> data;
                    std::string from;
                    uint16_t port = 0;
                    if (!udp.receive(data, from, port, 16) || data != std::vector<uint8_t>{static_cast<uint8_t>(t)} ||
                        from != "127.0.0.1" || port != answer.port())
                        ++failures;
                } catch (const std::exception&) {
                    // An exception leaving a thread function would end the whole process, so it
                    // becomes one failure and the worker goes on with its next round.
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(TransportsConcurrent, SerialPortsFedByTimedWriters)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            testsupport::Pty pty;
            SerialPort port;
            if (!port.open(pty.path(), 115200, 2000, 8, 1, 0)) {
                ++failures;
                return;
            }
            for (int i = 0; i < 10; ++i)
                pty.writeLater(1ms, "line " + std::to_string(t * 100 + i) + "\r\n");
            for (int i = 0; i < 10; ++i)
                if (port.getline() != "line " + std::to_string(t * 100 + i))
                    ++failures;
            pty.waitWrites();
            if (port.writeBytes(std::string("bye")) != 3 || pty.readText(3) != "bye")
                ++failures;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
