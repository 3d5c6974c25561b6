// Two threads use one cVend driver at once: each TDX4 gets the answer to its own request.
#include "support/T2151Testing.h"
#include "terminals/cvend/Driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace terminaltest;
using nlohmann::json;

// Both workers share one driver without a lock of their own. Once the two replies of open() are
// sent, the peer echoes, so a right answer equals its request.
TEST(CvendDriverMt, TwoThreadsEachGetTheirOwnReply)
{
    auto info = cvend::Message::make();
    info->pushInt(2, 1, 0);
    info->pushInt(3, 1, 4);
    info->pushInt(4, 1, 3);
    info->pushStr(5, "1.0.6");
    info->pushStr(6, "FEIG");
    info->pushStr(7, "cVend");
    Peer peer(LinkKind::Tcp, json::array({json{{"expect", "frame"}}, json{{"send", "02000100"}}, json{{"expect", "frame"}},
                                          json{{"send", hex(info->serialize())}}, json{{"serve", "echo"}}}));
    CVendRemote::Driver driver;
    ASSERT_TRUE(driver.open("127.0.0.1", peer.port(), nullptr));
    // Both threads count here, so the counters are atomic; the asserts wait for the joins.
    std::atomic<int> wrong{0}, failed{0};
    auto worker = [&](uint8_t id) {
        for (int i = 0; i < 100; ++i) {
            // The id and the loop count make all 200 requests differ, so an answer that went to
            // the other thread or to a later request counts as wrong.
            const Bytes data{id, static_cast<uint8_t>(i), id};
            Bytes response;
            if (!driver.ISO14443_TDX4(data, response))
                ++failed;
            else if (response != data)
                ++wrong;
        }
    };
    std::thread a(worker, 0xA1), b(worker, 0xB2);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}
