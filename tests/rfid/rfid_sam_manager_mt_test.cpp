// The SAM manager's slot map under threads: signal slots that read the map back, and client
// threads reading the map while the manager thread probes and changes statuses.
#include "rfid/SAMManager.h"

#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using nlohmann::json;

// glibc's mktime (behind every Date of a SAM description) re-reads the zone under its own
// internal lock (tzset_lock), which ThreadSanitizer cannot see in the uninstrumented C library.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:tzset_internal\n";
}

TEST(RfidSamManagerMt, SlotsReadingTheMapFromSignalsAndOtherThreads)
{
    SamTesting::WorkDir dir;
    SamTesting::SimReader sim;
    sim.insert(0, SamTesting::zqImage("1122334455667788"));
    sim.insert(1, SamTesting::zqImage("8877665544332211"));
    RFID::Config config(json{{"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
    RFID::SAMManager manager(sim.reader, config);

    // A slot asks the map while the signal is emitted: the mutex is not held then.
    std::vector<size_t> seen;
    manager.added.connect([&](std::shared_ptr<RFID::SAM> sam) {
        seen.push_back(manager.sams().size());
        EXPECT_EQ(manager.findSAM(sam->info().uid), sam);
    });
    manager.changed.connect([&](std::shared_ptr<RFID::SAM>) { seen.push_back(manager.slots().size()); });

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            for (const auto& sam : manager.sams()) (void)sam->info().toJson();
            (void)manager.slots();
            (void)manager.sam(1);
        }
    });
    for (int round = 0; round < 3; ++round) {
        manager.probe();
        ASSERT_FALSE(manager.disableSam(1));
        ASSERT_FALSE(manager.enableSam(1));
        sim.core->removeSam(0);
        manager.probe();
        sim.insert(0, SamTesting::zqImage("1122334455667788"));
    }
    stop = true;
    reader.join();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], 1u) << "each SAM is in the map when it is announced";
    EXPECT_EQ(seen[1], 2u);
}
