// The Monet terminal simulator under load from several threads: requests on the side channel
// while the control side places cards, sends notifications and changes the terminal. Every
// frame must come out whole, answers in the order of their requests.
#include "String.h"
#include "sim/monet/MonetControl.h"
#include "sim/monet/MonetSimulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using Bytes = std::vector<uint8_t>;
using Sim::MonetSimulator;

namespace {

// The port in sa stays 0, so bind() lets the kernel choose a free one and getsockname() reads it
// back. The socket is closed before the simulator binds that number, so nothing reserves it in
// between.
uint16_t freeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("no free port");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// recv() may hand over part of a frame, so the loop goes on until n bytes are there. The ten
// seconds hold for each wait, not for the whole read; a closed connection or an error gives false.
bool readAll(int fd, uint8_t* out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

TEST(MonetSimConcurrency, FramesStayWholeWhileTheControlSideWorks)
{
    MonetSimulator::Config config;
    config.bPort = freeUdpPort();
    config.nPort = freeUdpPort();
    auto sim = std::make_shared<MonetSimulator>(config);
    ASSERT_TRUE(sim->start()) << sim->error();
    Sim::MonetControl control(sim);
    ASSERT_TRUE(nlohmann::json::parse(control.handle(R"({"cmd":"set","tapMode":true})"))["ok"]);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(sim->sidePort());
    ::inet_pton(AF_INET, config.address.c_str(), &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(sim->waitConnected(5000));

    constexpr int Requests = 200;
    constexpr int Notices = 100;
    std::atomic<int> notified{0};
    std::thread requester([&] {
        for (int i = 0; i < Requests; ++i) {
            // A body of two bytes: command 00 and the running number. Requests stays below 256, so
            // no number repeats and a lost or swapped answer shows.
            const uint8_t frame[] = {0x00, 0x02, 0x00, static_cast<uint8_t>(i)};
            ::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
        }
    });
    std::thread controller([&] {
        for (int i = 0; i < Notices; ++i) {
            // Of ten rounds one places a card, one taps and the other eight send a 03
            // notification.
            if (i % 10 == 0)
                control.handle(R"({"cmd":"place","card":{"kind":"desfire","uid":"04A1B2C3D4E5F6"}})");
            else if (i % 10 == 5)
                control.handle(R"({"cmd":"tapEmv","token":"0102","then":"nothing"})");
            else if (sim->notify({0x03, static_cast<uint8_t>(i)}))
                notified.fetch_add(1);
            control.handle(R"({"cmd":"state"})");
            control.handle(R"({"cmd":"log"})");
        }
    });

    // Answers to echo come in order; everything else is a whole notification.
    int answers = 0;
    int others = 0;
    while (answers < Requests) {
        uint8_t len[2];
        ASSERT_TRUE(readAll(fd, len, 2)) << answers << " answers";
        Bytes body((size_t(len[0]) << 8) | len[1]);
        ASSERT_TRUE(readAll(fd, body.data(), body.size()));
        ASSERT_FALSE(body.empty());
        if (body[0] == 0x80) {
            // An echo answer is 80, status 00 and the number sent. The count of answers runs in
            // step with the requester's i, so the comparison checks the order too.
            ASSERT_EQ(body.size(), 3u);
            EXPECT_EQ(body[1], 0x00);
            EXPECT_EQ(body[2], static_cast<uint8_t>(answers));
            ++answers;
        } else {
            // 03 comes from notify(), 38 from a placed card and 50 from a tap, which
            // "then":"nothing" keeps to one frame. Another first byte would mean that frames were
            // mixed.
            ASSERT_TRUE(body[0] == 0x03 || body[0] == 0x38 || body[0] == 0x50) << String::toHex(body);
            ++others;
        }
    }
    // Both threads use local variables by reference, so they must end before the socket is closed
    // and the simulator stops.
    requester.join();
    controller.join();
    EXPECT_GT(notified.load(), 0);
    ::close(fd);
    sim->stop();
}

} // namespace
