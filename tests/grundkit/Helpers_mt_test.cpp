// The foundation helpers keep no state of their own: calls from several threads at once
// must neither race nor disturb each other's results.
#include "DateTime.h"
#include "Random.h"
#include "String.h"
#include "TDES.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// glibc's mktime re-reads the zone under its own internal lock (tzset_lock), which
// ThreadSanitizer cannot see in the uninstrumented C library. Likewise the date library
// builds its zone table once behind a function-local static: a later thread passes the
// guard on an inline load in the uninstrumented library, so ThreadSanitizer sees its reads
// of the table (through memcmp) unordered with the first thread's writes.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:tzset_internal\n"
           "race:libdate-tz.so\n";
}

TEST(HelpersMt, ConcurrentCallsGiveTheSameAnswers)
{
    const std::vector<uint8_t> key = String::fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const DateTime noonUtc = DateTime::fromString("2024-07-01 12:00:00", "%Y-%m-%d %H:%M:%S").setUtcOffset(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const char* zone = (t % 2 == 0) ? "Europe/Berlin" : "America/New_York";
            const char* expected = (t % 2 == 0) ? "14:00 CEST" : "08:00 EDT";
            for (int i = 0; i < 200; ++i) {
                std::vector<uint8_t> r = Random::generate(16);
                for (uint8_t b : r)
                    if (__builtin_popcount(b) % 2 != 1) ++failures;
                if (DateTime::toLocal(noonUtc, zone).toString("%H:%M %Z") != expected) ++failures;
                if (String::format("%d-%s", i, "x") != std::to_string(i) + "-x") ++failures;
                if (!Utils::match("vorn/rfid/card/" + std::to_string(i), "vorn/*/card/*")) ++failures;
                std::vector<uint8_t> c;
                std::string back;
                TDES::encryptCBC(key, std::string("thread text"), c);
                TDES::decryptCBC(key, c, back);
                if (back != "thread text") ++failures;
                if (Time::fromString("01:02:03", "%H:%M:%S").toString("%H%M%S") != "010203") ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
