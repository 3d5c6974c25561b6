// EMV hand-off: the driver's results become the terminal's codes, and every code has a text.
#include "nfc/EMV.h"
#include "nfc/elatec/ElatecDriver.h"
#include "sim/twn4/CoreDriver.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::EMV;
using NfcTesting::Op;

namespace {

using Tokens = std::vector<std::string>;

// Each row scripts one driver answer and plays it through both read and write, so the two must
// share one mapping: success gives 0 whatever the value, failure gives the driver's value. The
// last row is the exception, where a failure carrying 0 would read as success and becomes 200.
TEST(Emv, DriverResultsBecomeCodes)
{
    struct Case
    {
        const char* name;
        bool ok;
        int code;
        int result;
    };
    // A driver that fails without a code must not look like success.
    const Case cases[] = {
        {"success", true, 0, 0},
        {"success whatever the code", true, 202, 0},
        {"failure with its code", false, 202, 202},
        {"failure with a negative code", false, -3, -3},
        {"failure without a code", false, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = NfcTesting::scriptedDriver();
        auto emv = EMV::make(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 1), Bytes{});
        Sim::ScriptedDriver::Answer read;
        read.result = c.ok;
        read.value = c.code;
        read.tokens = {"T1", "T2"};
        // The answer has to be queued before the call that uses it. Every row, failing ones
        // included, expects the tokens to be handed over.
        driver->expect(Op::EMVGetToken).answer(read);
        Tokens tokens;
        EXPECT_EQ(emv->read(tokens), c.result);
        EXPECT_EQ(tokens, (Tokens{"T1", "T2"}));

        Sim::ScriptedDriver::Answer complete = read;
        complete.text = "trip written back";
        driver->expect(Op::EMVCompleteTransaction).answer(complete);
        std::string trip = "trip";
        EXPECT_EQ(emv->write(trip, tokens), c.result);
        // The driver must have received the trip as it was before the call, since the answer's
        // text then replaces it in the caller's string.
        EXPECT_EQ(driver->calls().back().text, "trip");
        EXPECT_EQ(trip, "trip written back");
        NfcTesting::expectScriptDone(*driver);
    }
}

TEST(Emv, LocalReaderSucceedsAndTouchesNothing)
{
    // The TWN4 driver, and the in-process simulated reader that stands in for it.
    const std::shared_ptr<NFC::Driver> drivers[] = {
        std::make_shared<ElatecTWN::Driver>(),
        std::make_shared<Sim::CoreDriver>(std::make_shared<Sim::ReaderCore>()),
    };
    for (const auto& driver : drivers) {
        EMV emv(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 1), Bytes{});
        // Both outputs start filled, so a reader that clears or overwrites them shows up even
        // though the result is 0.
        Tokens tokens{"keep"};
        std::string trip = "trip data";
        EXPECT_EQ(emv.read(tokens), 0);
        EXPECT_EQ(emv.write(trip, tokens), 0);
        EXPECT_EQ(tokens, Tokens{"keep"});
        EXPECT_EQ(trip, "trip data");
    }
}

TEST(Emv, MakeKeepsIdentity)
{
    auto driver = NfcTesting::scriptedDriver();
    // The two values differ in length, 7 bytes against 3, so a swap inside make would be noticed.
    const Bytes uid{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, ats{0x05, 0x78, 0x80};
    auto emv = EMV::make(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    EXPECT_EQ(emv->type(), 512);
    EXPECT_EQ(emv->uid(), uid);
    EXPECT_EQ(emv->ats(), ats);
    // Building the object and reading its identity back must cause no traffic with the reader.
    EXPECT_TRUE(driver->sentNothing());
}

TEST(Emv, ErrorTexts)
{
    const std::pair<int, const char*> rows[] = {
        {0, "None"},
        {1, "Transaction terminated buy USER"},
        {23, "Signs don't match"},
        {26, "EMV card from MENU"},
        {28, "Retry transaction"},
        {32, "No denylist in terminal (Older than 24 hours)"},
        {35, "JUST TOKEN, no TRANSACTION"},
        {37, "ON_DENYLIST with time (Card has a time coupon on it)"},
        {39, "PSD2 SCA 2nd TAP (on Device CVM)"},
        {200, "General Error"},
        {204, "Tap Error. Try Again"},
        {206, "Trip Data Too Big - Select Less Tickets"},
        {209, "IO Error"},
    };
    for (const auto& [code, text] : rows) EXPECT_EQ(EMV::errorstr(static_cast<EMV::Error>(code)), text) << code;

    // 49 defined codes, each with a text of its own; every other code gets the one fallback.
    const std::string fallback = EMV::errorstr(static_cast<EMV::Error>(27));
    EXPECT_FALSE(fallback.empty());
    int defined = 0;
    for (int code = -300; code <= 1200; ++code) {
        const std::string text = EMV::errorstr(static_cast<EMV::Error>(code));
        // The first range holds 40 codes less the gap, 39, and the second holds 10, which gives
        // the 49 counted below. The loop runs well past both ranges on either side, so their edges
        // are tested too.
        const bool known = (code >= 0 && code <= 39 && code != 27) || (code >= 200 && code <= 209);
        if (known) {
            ++defined;
            EXPECT_NE(text, fallback) << code;
        } else {
            EXPECT_EQ(text, fallback) << code;
        }
    }
    EXPECT_EQ(defined, 49);
    EXPECT_EQ(EMV::errorstr(static_cast<EMV::Error>(999)), fallback);
    // The smallest 32-bit value lies far outside the loop and must still get a text.
    EXPECT_EQ(EMV::errorstr(static_cast<EMV::Error>(INT32_MIN)), fallback);
}

} // namespace
