// Two threads share one cVend connection: each exchange holds the transport from its
// request to its reply, so every thread gets the answer to its own request.
#include "support/T2151Testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace terminaltest;
using nlohmann::json;

TEST(CvendTransportMt, TwoThreadsEachGetTheirOwnReply)
{
    Peer peer(LinkKind::Tcp, json::array({json{{"serve", "echo"}}}));
    TcpLink link(peer.port());
    std::atomic<int> wrong{0}, missing{0};
    auto worker = [&](uint8_t id) {
        for (int i = 0; i < 100; ++i) {
            const Bytes data{id, static_cast<uint8_t>(i), id};
            auto request = cvend::Message::make();
            request->pushInt(1, 1, 9);
            request->pushVec(21, data);
            auto reply = link.transport.transceive(request, 5000);
            if (!reply) {
                ++missing;
                continue;
            }
            if (reply->popInt(2) != 0 || reply->popVec(21) != data)
                ++wrong;
        }
    };
    std::thread a(worker, 0xA1), b(worker, 0xB2);
    a.join();
    b.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}
