// The Monet driver's debug traces under a secret-bearing exchange: the SAM APDU and the card
// pass-through keep their lengths and command bytes and never show their data; outside one
// the same exchanges show it.
#include "MonetDriverTesting.h"
#include "support/LogCapture.h"

#include "Log.h"
#include "nfc/SensitiveExchange.h"
#include "sim/twn4/ModelFactory.h"

#include <gtest/gtest.h>

namespace {

using test::SimDriver;
using Bytes = std::vector<uint8_t>;

// Bytes no header or length byte of these exchanges holds.
const Bytes Secret = {0x5E, 0xC2, 0xE7, 0x5E, 0xC2, 0xE7, 0x5E, 0xC2};
// The first six bytes of Secret as adjoining capital hex digits; six are enough to tell the data
// from header and length bytes.
const std::string SecretHex = "5EC2E75EC2E7";

// Looks at one message at a time, so data split over two messages would not be found.
bool shows(const LogCapture& log)
{
    for (const auto& m : log.messages())
        if (m.find(SecretHex) != std::string::npos)
            return true;
    return false;
}

TEST(MonetTrace, SecretBearingExchangesHideTheirData)
{
    SimDriver s;
    std::string error;
    auto sam = Sim::ModelFactory::sam(R"({"kind":"mifaresam","variant":"av2"})", error);
    ASSERT_TRUE(sam) << error;
    ASSERT_TRUE(s.sim->core()->insertSam(0, sam));
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    Bytes atr;
    ASSERT_TRUE(s.driver->ISO7816_powerOn(0, &atr));
    // Raised after the port is open and the SAM has power, so a failed ASSERT above leaves the
    // level as it was.
    Log::setLevel(Log::Debug);

    struct Case {
        const char* name;
        std::function<void()> exchange;
    };
    const std::vector<Case> cases{
        {"SAM APDU",
         [&] {
             NFC::Driver::APDUHeader h;
             h.cla = 0x80;
             h.ins = 0x0A;
             h.lc = static_cast<uint16_t>(Secret.size());
             h.lePresent = true;
             Bytes answer;
             int sw = 0;
             s.driver->ISO7816_exchangeAPDU(0, h, &Secret, &answer, sw);
         }},
        {"card pass-through",
         [&] {
             Bytes request{0xAF};
             request.insert(request.end(), Secret.begin(), Secret.end());
             Bytes response;
             s.driver->ISO14443_TDX4(request, response);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // This plain run proves that SecretHex matches the way the trace prints data; the
            // EXPECT_FALSE below would otherwise pass on a mere change of format.
            LogCapture log;
            c.exchange();
            EXPECT_TRUE(shows(log)) << "the trace of a plain exchange shows its data";
        }
        LogCapture log;
        {
            // Lives in its own block so that hiding ends with the exchange, and the next case's
            // plain run shows its data again.
            NFC::SensitiveExchange hide;
            c.exchange();
        }
        EXPECT_FALSE(shows(log));
        // Absence of the secret alone would also hold for an empty log, so one driver line has to
        // carry the marker.
        bool marked = false;
        for (const auto& m : log.messages())
            marked |= m.rfind("[Monet] ", 0) == 0 && m.find(NFC::SensitiveExchange::Marker) != std::string::npos;
        EXPECT_TRUE(marked);
    }
    Log::setLevel(Log::Info);
}

} // namespace
