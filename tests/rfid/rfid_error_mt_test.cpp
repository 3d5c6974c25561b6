// The code table of RFID::Error is built on the first what() of the process; several threads
// asking at once must each get the right text from one table.
#include "rfid/Error.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

TEST(RfidErrorThreads, ConcurrentFirstLookupsShareOneTable)
{
    constexpr int Threads = 8;
    const int codes[Threads] = {0, 101, 202, 0x6A82, 0x9153, 0xFF08, 999, -1};
    const std::string texts[Threads] = {
        "No error", "Device not initialized", "Card read/write error", "File not found.", "Pass in use",
        "SAM authentication failed, received RndA does not match calculated RndA.", "Unknown error", "Unknown error"};

    std::latch start(Threads);
    std::vector<std::string> seen(Threads);
    std::vector<const std::string*> where(Threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&, i] {
            const RFID::Error e(codes[i], "", nlohmann::json());
            start.arrive_and_wait();
            where[i] = &e.what();
            seen[i] = e.what();
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < Threads; ++i)
        EXPECT_EQ(seen[i], texts[i]) << codes[i];
    // Both unknown codes point at the one "Unknown error" entry.
    EXPECT_EQ(where[6], where[7]);
}
