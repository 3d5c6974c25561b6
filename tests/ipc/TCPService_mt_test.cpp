/*
 * Sets up a card manager on a simulated reader, a TCP service over it and one client, then lets a
 * tapper thread place and remove a card six times while the main thread keeps 0xEA commands in
 * flight. The client's first command, 0xE1, must bring the manager to state:2 before the taps
 * begin. Each frame read is rebuilt and compared, and the totals are checked once the tapper has
 * joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Log.h"
#include "ipc/tcp/TCPService.h"
#include "nfc/NFCReader.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/TCPTesting.h"

using namespace ManagerTesting;
using namespace TCPTesting;

// Card found frames pushed from the manager thread while the client's commands are answered
// from the service thread: every frame on the wire arrives whole, with a valid checksum.
TEST(TCPServiceConcurrency, FramesOfTheTwoThreadsNeverInterleave)
{
    Log::setLevel(Log::Info);
    auto saved = RFID::CardReaderFactory::registry();
    auto memory = std::make_shared<CardMemory>();
    memory->state = freshCard();
    registerStoredValueReader(memory);
    {
        Twn4 twn4;
        LogCapture log;
        RFID::Manager manager(RFID::Config(twn4.section({{"cardTypes",
                                                          {{"ultralight", nlohmann::json::array()},
                                                           {"desfire", {{"A9C002", "VornDESv1"}}}}}})),
                              std::make_shared<NFC::Reader>());
        Recorder events(manager);
        manager.runAsync();
        // A Search before the reader is open would be refused.
        ASSERT_TRUE(events.waitFor("state:1"));
        IPC::TCP::Config config;
        const int port = freePort();
        config.setListenPort(port);
        IPC::TCP::Service service(config, manager);
        service.run(false);
        ASSERT_TRUE(log.waitFor("[TCP] Waiting for clients to connect."));
        Client c(port);
        ASSERT_TRUE(c.connected());
        c.send(frame(0xE1));
        ASSERT_EQ(c.readFrame(), Ack);
        ASSERT_TRUE(events.waitFor("state:2"));

        constexpr int Taps = 6;
        std::thread tapper([&] {
            for (int i = 0; i < Taps; ++i) {
                twn4.place(desfireImage(Uid));
                // The second argument is a running total: 0xE1 has already produced one state:2,
                // so removing the first card must produce the second.
                events.waitFor("state:3", static_cast<size_t>(i + 1));
                twn4.remove();
                events.waitFor("state:2", static_cast<size_t>(i + 2));
            }
        });
        int versions = 0, acks = 0, found = 0, commands = 0;
        // A flag instead of an ASSERT, because returning while the tapper is still joinable would
        // end the process.
        bool whole = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((found < Taps || versions < commands) && std::chrono::steady_clock::now() < end) {
            // At most two commands are unanswered at a time, and sending stops after the last find
            // so the remaining answers can drain.
            if (found < Taps && commands - versions < 2) {
                c.send(frame(0xEA));
                ++commands;
            }
            Bytes f = c.readFrame(std::chrono::seconds(2));
            if (f.empty())
                continue;
            Bytes body(f.begin(), f.end() - 2);
            // The length byte leaves out the two checksum bytes, hence the + 2. Rebuilding the
            // frame from its own code and data checks the third byte and the checksum too.
            whole = whole && f.size() == size_t(f[0]) + 2 && frame(f[1], Bytes(body.begin() + 3, body.end()), 0x04) == f;
            if (!whole)
                break;
            acks += f[1] == 0xD0;
            versions += f[1] == 0xC8;
            found += f[1] == 0xC1;
        }
        tapper.join();
        EXPECT_TRUE(whole);
        EXPECT_EQ(found, Taps);
        EXPECT_EQ(versions, commands);
        EXPECT_EQ(acks, commands);
        service.stop();
        service.waitStop();
        manager.stop();
    }
    RFID::CardReaderFactory::restore(saved);
}
