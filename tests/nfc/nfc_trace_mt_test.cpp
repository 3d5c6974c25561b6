// The sensitive-exchange scope belongs to the thread that set it.
#include "Log.h"
#include "nfc/ISO14443.h"
#include "nfc/NFCLog.h"
#include "nfc/SensitiveExchange.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <thread>

using NfcTesting::Op;

// Two threads trace the same kind of exchange at the same time, each on its own driver and channel
// with its own marker byte. Only one opens the hiding scope, so its marker must never appear in
// the log while the other's appears in every round.
TEST(SensitiveExchangeThreads, ScopeHidesOnlyTheThreadThatSetIt)
{
    Log::setLevel(Log::Debug);
    LogCapture log;
    constexpr int Rounds = 50;
    auto run = [](uint8_t marker, bool hide) {
        auto driver = NfcTesting::scriptedDriver();
        driver->always(Op::TDX4).reply({0x00});
        NFC::ISO14443 picc(driver);
        NFC::Bytes response;
        for (int i = 0; i < Rounds; ++i) {
            if (hide) {
                NFC::SensitiveExchange scope;
                picc.TDX4({0xC4, marker, marker}, response);
            } else {
                picc.TDX4({0xC4, marker, marker}, response);
            }
        }
    };
    std::thread secret(run, 0xAA, true);
    std::thread open(run, 0xBB, false);
    secret.join();
    open.join();

    EXPECT_EQ(log.count("[ISO14443]  > (  3) C4<hidden>"), size_t(Rounds));
    EXPECT_EQ(log.count("[ISO14443]  > (  3) C4BBBB"), size_t(Rounds));
    // An answer of one byte has nothing behind its first byte to hide, so both threads log it in
    // full: 2 * 50 = 100 lines.
    EXPECT_EQ(log.count("[ISO14443]  < (  1) 00"), size_t(2 * Rounds));
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("AAAA"), std::string::npos) << m;
}
