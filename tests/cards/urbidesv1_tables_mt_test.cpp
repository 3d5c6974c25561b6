// The UrbiDESv1 code tables are built on first use: two threads meeting there for the first
// time in the process must both see whole tables (run under ThreadSanitizer too).
#include "cards/UrbiDESv1/CardReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using UrbiDESv1::CardReader;

TEST(UrbiDESv1TablesMt, FirstUseFromTwoThreads)
{
    std::atomic<int> ready{0};
    const auto lookUps = [&](std::vector<std::string>& out) {
        ++ready;
        while (ready.load() < 2) {
        }
        out.push_back(CardReader::mediaTypeToStr(CardReader::MifareULC));
        out.push_back(CardReader::staffTypeToStr(CardReader::BusDriver));
        out.push_back(CardReader::cardStateToStr(CardReader::Active));
        out.push_back(CardReader::issueStatusToStr(CardReader::Terminated));
        out.push_back(CardReader::profileLanguageToStr(CardReader::Greek));
        out.push_back(CardReader::profileCodeToStr(CardReader::Senior));
        out.push_back(std::to_string(CardReader::issueStatusFromStr("terminated")));
        out.push_back(std::to_string(CardReader::profileLanguageFromStr("Greek")));
        out.push_back(std::to_string(CardReader::profileCodeFromStr("senior")));
    };
    std::vector<std::string> a, b;
    std::thread t1(lookUps, std::ref(a));
    std::thread t2(lookUps, std::ref(b));
    t1.join();
    t2.join();
    const std::vector<std::string> want = {"mifareULC", "busDriver", "active", "terminated", "Greek", "senior",
                                           "3",         "113",       "4"};
    EXPECT_EQ(a, want);
    EXPECT_EQ(b, want);
}
