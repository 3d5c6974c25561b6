// The Monet driver's tap flow against the terminal simulator: the delayed first enabling, EMV
// taps with their completion timer, non-EMV cards, and the timers racing the manager's calls.

#include "MonetDriverTesting.h"
#include "support/LogCapture.h"

#include "nfc/NFCTag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using test::SimDriver;
using test::Tapping;
using Sim::MonetSimulator;
using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int count(const SimDriver& s, int command)
{
    int n = 0;
    for (const auto& c : s.commands())
        n += c.first == 'B' && c.second == command;
    return n;
}

// The first enabling at its real length: true at once without traffic, TapModeStart about
// 3000 ms later from the timer, an enable in between ignored.
TEST(MonetTapFlow, FirstEnableIsDelayedThreeSeconds)
{
    SimDriver s;
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    s.sim->clearRequests();
    const auto start = Clock::now();
    EXPECT_TRUE(s.driver->enableRF());
    EXPECT_TRUE(s.commands().empty());
    sleepMs(1000);
    EXPECT_TRUE(s.driver->enableRF());
    EXPECT_TRUE(s.commands().empty());
    // Acknowledgements of the terminal's start-up messages may still come in; only commands
    // count.
    ASSERT_TRUE(s.waitCommands(1, 15000));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2990));
    EXPECT_LE(took, std::chrono::milliseconds(10000));
    EXPECT_EQ(s.commands(), (std::vector<std::pair<char, int>>{{'B', 0x85}}));
}

TEST(MonetTapFlow, DisableDuringTheDelayCancelsIt)
{
    SimDriver s;
    s.driver->tapTiming().initialisationMs = 600;
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    s.sim->clearRequests();
    EXPECT_TRUE(s.driver->enableRF());
    sleepMs(200);
    EXPECT_TRUE(s.driver->disableRF());
    sleepMs(900);
    EXPECT_EQ(count(s, 0x85), 0);
    EXPECT_TRUE(s.driver->enableRF());
    EXPECT_EQ(count(s, 0x85), 1);
}

TEST(MonetTapFlow, EmvTapTokenAndTimerEnd)
{
    Tapping s;
    ASSERT_TRUE(s.emvTap());
    std::vector<std::string> tokens;
    int result = -1;
    EXPECT_TRUE(s.driver->EMV_getToken(tokens, result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tokens, (std::vector<std::string>{"0011223344556677"}));
    EXPECT_TRUE(s.driver->EMV_checkPresence());
    EXPECT_TRUE(s.driver->status()); // no traffic while the transaction is pending
    EXPECT_TRUE(s.commands().empty());
    // No completion: one TapModePoll without trip data from the timer.
    sleepMs(1200);
    EXPECT_EQ(count(s, 0x87), 1);
    for (const auto& r : s.sim->requests())
        for (const auto& f : r.fields)
            EXPECT_NE(f.first, 'F');
    EXPECT_FALSE(s.driver->EMV_checkPresence());

    // A tap with error 12: false and 12, the token still handed on.
    s.driver->enableRF();
    ASSERT_TRUE(s.emvTap(1, 256 - 12));
    tokens.clear();
    EXPECT_FALSE(s.driver->EMV_getToken(tokens, result));
    EXPECT_EQ(result, 12);
    EXPECT_EQ(tokens.size(), 1u);
}

TEST(MonetTapFlow, CompletionInTimeStopsTheTimer)
{
    Tapping s;
    ASSERT_TRUE(s.emvTap());
    std::string trip = "T1;Z2;2025-01-01";
    std::vector<std::string> data;
    int result = -1;
    EXPECT_TRUE(s.driver->EMV_completeTransaction(trip, data, result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(s.sim->tripTexts(), (std::vector<std::string>{trip}));
    EXPECT_FALSE(s.driver->EMV_checkPresence());
    sleepMs(1000);
    EXPECT_EQ(count(s, 0x87), 1);
}

// A completion met by silence is sent once more, then aborted with empty trip data: 202.
TEST(MonetTapFlow, SilentCompletionAbortsWith202)
{
    Tapping s(100, 5000);
    ASSERT_TRUE(s.emvTap());
    s.driver->bReader().timing().replyMs = 200;
    s.sim->setSilent(MonetSimulator::Channel::B, true);
    std::string trip = "T1";
    std::vector<std::string> data;
    int result = -1;
    EXPECT_FALSE(s.driver->EMV_completeTransaction(trip, data, result));
    EXPECT_EQ(result, 202);
    EXPECT_EQ(count(s, 0x87), 3);
    EXPECT_FALSE(s.driver->EMV_checkPresence());
}

// enableRF with a transaction pending: TapModePoll without trip data, TapModeStop, TapModeStart.
TEST(MonetTapFlow, EnableWithATransactionPendingEndsIt)
{
    Tapping s(100, 5000);
    ASSERT_TRUE(s.emvTap());
    s.sim->clearRequests();
    EXPECT_TRUE(s.driver->enableRF());
    std::vector<int> b;
    for (const auto& c : s.commands())
        if (c.first == 'B')
            b.push_back(c.second);
    EXPECT_EQ(b, (std::vector<int>{0x87, 0x86, 0x85}));
    EXPECT_FALSE(s.driver->EMV_checkPresence());
}

// Completion and expiry racing: a completion that went out first is never followed by the
// timer's TapModePoll without trip data, and the timer sends at most one.
TEST(MonetTapFlow, CompletionRacingExpirySendsOnePoll)
{
    Tapping s(100, 200);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        s.driver->enableRF();
        ASSERT_TRUE(s.emvTap());
        s.sim->clearRequests();
        sleepMs(170 + round * 5);
        std::string trip = "T1";
        std::vector<std::string> data;
        int result = 0;
        s.driver->EMV_completeTransaction(trip, data, result);
        sleepMs(400);
        std::vector<bool> withTrip;
        for (const auto& r : s.sim->requests())
            if (r.protocol == 'B' && r.command == 0x87) {
                bool f = false;
                for (const auto& field : r.fields)
                    f |= field.first == 'F';
                withTrip.push_back(f);
            }
        ASSERT_FALSE(withTrip.empty());
        if (withTrip.front())
            EXPECT_EQ(withTrip.size(), 1u);
        else
            EXPECT_LE(withTrip.size(), 2u);
        EXPECT_FALSE(s.driver->EMV_checkPresence());
    }
}

TEST(MonetTapFlow, FirmwareDownloadSkipsDisable)
{
    SimDriver s;
    MonetSimulator::Datagram notice;
    notice.type = 0;
    notice.fields = {{'R', "099"}, {'g', "Might reboot"}};
    s.sim->script(0x90, {notice});
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    ASSERT_TRUE(s.driver->firmwareDownload());
    s.sim->clearRequests();
    EXPECT_TRUE(s.driver->disableRF());
    EXPECT_TRUE(s.commands().empty());
}

} // namespace
