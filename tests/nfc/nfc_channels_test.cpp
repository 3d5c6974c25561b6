// Channels, frame traces, tags, SAM base and the scripted driver seam.
#include "Log.h"
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/NFCError.h"
#include "nfc/NFCLog.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NfcTesting::Op;

namespace {

// Drives the contactless and contact channels, tags, the SAM base and the error record against a
// scripted driver, with no reader behind it. A test queues the driver calls it expects together
// with their answers, then calls the channel and compares the returned values and the captured log
// lines. The fixture shares one driver between a contactless channel and contact slot 1, so both
// record into one call list, and its teardown checks that the script was used up. Steps have to be
// queued before the calls that consume them, and in the same order. The last tests check the
// scripted driver itself.
class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Log level and module mask are global state, so each test starts from full output
        // whatever ran before it.
        Log::setLevel(Log::Debug);
        NFC::Log::Modules = 0xFF;
        driver = NfcTesting::scriptedDriver();
        picc = std::make_shared<NFC::ISO14443>(driver);
        slot1 = std::make_shared<NFC::ISO7816>(driver, 1);
    }
    void TearDown() override
    {
        // A step still waiting here means the channel skipped a driver call, which the return
        // values alone might not show.
        NfcTesting::expectScriptDone(*driver);
        // Mask and level are put back because a test body may have narrowed them and stopped
        // before its own restore.
        NFC::Log::Modules = 0xFF;
        Log::setLevel(Log::Debug);
    }

    // Declared first and so destroyed last: the capture is still in place while the channels and
    // the driver go away.
    LogCapture log;
    std::shared_ptr<Sim::ScriptedDriver> driver;
    std::shared_ptr<NFC::ISO14443> picc;
    std::shared_ptr<NFC::ISO7816> slot1;
};

using Lines = std::vector<std::string>;

// Each exchange gives two debug lines, one per direction, and the answer line is written even when
// the driver fails.
TEST_F(Trace, ContactlessExchangesTraceBothWaysAndReturnTheDriversResult)
{
    driver->expect(Op::TDX4).request({0x5A, 0x34, 0x12, 0x00}).reply({0x00});
    driver->expect(Op::TDX4).request({0x60}).fail();
    driver->expect(Op::TDX3).request({0x30, 0x04, 0x26, 0xEE}).reply({0x0A});
    // A failing step can still deliver bytes; the channel has to hand them to the caller along
    // with the false result.
    driver->expect(Op::TDX3).request({}).failWith({0x01, 0x02});

    // Starts with a leftover byte, so the next check shows that the answer replaces the old
    // contents instead of being appended.
    Bytes response{0xEE};
    EXPECT_TRUE(picc->TDX4({0x5A, 0x34, 0x12, 0x00}, response));
    EXPECT_EQ(response, Bytes{0x00});
    // The response still holds 00 from the call before. The trace of this failure shows zero
    // bytes, so stale data does not reach the log.
    EXPECT_FALSE(picc->TDX4({0x60}, response));
    EXPECT_TRUE(picc->TDX3({0x30, 0x04, 0x26, 0xEE}, response));
    EXPECT_FALSE(picc->TDX3({}, response));
    EXPECT_EQ(response, (Bytes{0x01, 0x02}));

    // The number is the byte count, right-aligned in three columns, followed by the bytes in hex:
    // 5A 34 12 00 gives "(  4) 5A341200". An empty frame keeps the space after the bracket.
    EXPECT_EQ(log.messages(), (Lines{
                                  "[ISO14443]  > (  4) 5A341200",
                                  "[ISO14443]  < (  1) 00",
                                  "[ISO14443]  > (  1) 60",
                                  "[ISO14443]  < (  0) ",
                                  "[ISO14443]  > (  4) 300426EE",
                                  "[ISO14443]  < (  1) 0A",
                                  "[ISO14443]  > (  0) ",
                                  "[ISO14443]  < (  2) 0102",
                              }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.priority, 7); // LOG_DEBUG
}

// The outgoing line is built from the four header bytes, the low byte of lc, the data and, if
// present, the low byte of le. The incoming line is the response followed by the two status bytes.
TEST_F(Trace, ContactExchangesTraceHeaderDataLeAndStatusWord)
{
    using H = NFC::Driver::APDUHeader;
    struct Case
    {
        const char* name;
        H header;
        // Tells a null data pointer from a pointer to data; the driver must see the same
        // difference.
        bool withData;
        Bytes data;
        Bytes response;
        // Passes a null response pointer, in which case the trace shows the status word alone.
        bool nullResponse;
        int sw;
        // The driver's own result. A status word such as 6A80 is still a successful exchange.
        bool ok;
        Lines lines;
    };
    // The printed length counts the bytes shown, not lc. With lc 0x0105 and two data bytes it is 4
    // + 1 + 2 = 7. An le of 0x0100 prints as 00 and 0x1234 as 34, while lc is printed even when it
    // is zero, which makes the last case 5 bytes long.
    const Case cases[] = {
        {"le only", H{0x80, 0x60, 0x00, 0x00, 0, 0x0100, true, false}, false, {}, {0x04, 0x01}, false, 0x9000, true,
         {"[ISO7816]   > (  6) 806000000000", "[ISO7816]   < (  4) 04019000"}},
        {"16-bit lc prints its low byte", H{0x80, 0xAF, 0x01, 0x02, 0x0105, 0, false, false}, true, {0xAA, 0xBB},
         {}, false, 0x6A80, true, {"[ISO7816]   > (  7) 80AF010205AABB", "[ISO7816]   < (  2) 6A80"}},
        {"data and le", H{0x00, 0xA4, 0x04, 0x00, 2, 0x1234, true, false}, true, {0x3F, 0x00}, {}, true, 0x9000,
         true, {"[ISO7816]   > (  8) 00A40400023F0034", "[ISO7816]   < (  2) 9000"}},
        {"failure is traced too", H{0x80, 0x10, 0, 0, 0, 0, false, false}, false, {}, {}, false, 0, false,
         {"[ISO7816]   > (  5) 8010000000", "[ISO7816]   < (  2) 0000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's log and driver, so without clearing, the lines of earlier
        // cases would be compared again.
        log.clear();
        driver->clearCalls();
        // The reference points at the queued step, so the answer and the data check can still be
        // added below, as long as that happens before the exchange.
        auto& step = driver->expect(Op::ExchangeAPDU).slot(1).apdu(c.header);
        if (c.ok) step.reply(c.response, c.sw);
        else step.failWith(c.response, c.sw);
        if (c.withData) {
            step.request(c.data);
        } else {
            step.noData();
        }

        Bytes response;
        // Starts at a value that no case expects, so the failing case proves that the status word
        // is written on failure too.
        int sw = -1;
        EXPECT_EQ(slot1->exchangeAPDU(c.header, c.withData ? &c.data : nullptr,
                                      c.nullResponse ? nullptr : &response, sw),
                  c.ok);
        EXPECT_EQ(sw, c.sw);
        // With a null pointer nothing was handed over, so there is no response to compare.
        if (!c.nullResponse) {
            EXPECT_EQ(response, c.response);
        }
        EXPECT_EQ(log.messages(), c.lines);
    }
}

// A TPDU header has five bytes that are all printed, with no separate lc or le: 5 + 2 data bytes
// give the 7 in the first line.
TEST_F(Trace, TpduTraceWithAndWithoutData)
{
    const NFC::Driver::TPDUHeader header{0x80, 0xA4, 0x00, 0x00, 0x02};
    const Bytes data{0x3F, 0x00};
    driver->expect(Op::ExchangeTPDU).slot(1).tpdu(header).request(data).reply({}, 0x6110);
    driver->expect(Op::ExchangeTPDU).slot(1).tpdu({0x00, 0xC0, 0x00, 0x00, 0x10}).noData().reply({0x01, 0x02},
                                                                                                   0x9000);
    Bytes response;
    int sw = 0;
    // True reports that the exchange took place; a status such as 6110 is left for the caller to
    // act on.
    EXPECT_TRUE(slot1->exchangeTPDU(header, &data, &response, sw));
    EXPECT_EQ(sw, 0x6110);
    EXPECT_TRUE(slot1->exchangeTPDU({0x00, 0xC0, 0x00, 0x00, 0x10}, nullptr, &response, sw));
    EXPECT_EQ(log.messages(), (Lines{
                                  "[ISO7816]   > (  7) 80A40000023F00",
                                  "[ISO7816]   < (  2) 6110",
                                  "[ISO7816]   > (  5) 00C0000010",
                                  "[ISO7816]   < (  4) 01029000",
                              }));
}

// Runs with every module and the debug level on, so an empty log at the end means that these
// operations do not trace at all, not even the raw transceive.
TEST_F(Trace, OtherOperationsPassThroughUntraced)
{
    // The calls further down follow this order exactly, because each one is matched against the
    // next step in the queue.
    driver->expect(Op::CheckPresence).result(false);
    driver->expect(Op::GetATS).reply({0x06, 0x75});
    driver->expect(Op::GetATQA).value(0x0344);
    driver->expect(Op::GetSAK).value(0x20);
    driver->expect(Op::GetATQB).fail();
    driver->expect(Op::SlotState).slot(1).value(2);
    driver->expect(Op::PowerOn).slot(1).atr({0x3B, 0x00});
    // Has no ATR to give, and pairs with the power-on call that passes a null pointer.
    driver->expect(Op::PowerOn).slot(1);
    driver->expect(Op::PowerOff).slot(1);
    driver->expect(Op::SetCommSettings).slot(1).result(false);
    driver->expect(Op::Transceive).slot(1).request({0xFF, 0x00, 0xFF}).reply({0xFF, 0x00, 0xFF});

    EXPECT_FALSE(picc->checkPresence());
    Bytes bytes;
    EXPECT_TRUE(picc->getATS(bytes));
    EXPECT_EQ(bytes, (Bytes{0x06, 0x75}));
    uint16_t atqa = 0;
    EXPECT_TRUE(picc->getATQA(atqa));
    EXPECT_EQ(atqa, 0x0344);
    uint8_t sak = 0;
    EXPECT_TRUE(picc->getSAK(sak));
    EXPECT_EQ(sak, 0x20);
    // The failure comes from the script; the channel passes it on unchanged.
    EXPECT_FALSE(picc->getATQB(bytes));
    EXPECT_EQ(slot1->state(), 2);
    Bytes atr;
    EXPECT_TRUE(slot1->powerOn(&atr));
    EXPECT_EQ(atr, (Bytes{0x3B, 0x00}));
    EXPECT_TRUE(slot1->powerOn(nullptr));
    EXPECT_TRUE(slot1->powerOff());
    EXPECT_FALSE(slot1->setCommSettings({}));
    EXPECT_TRUE(slot1->transceive({0xFF, 0x00, 0xFF}, bytes));
    // Slot and driver are answered by the channel itself, so no step is queued for them.
    EXPECT_EQ(slot1->slot(), 1);
    EXPECT_EQ(picc->driver(), driver);
    EXPECT_EQ(slot1->driver(), driver);

    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(driver->calls()[8].hasOutput); // power-on with a null ATR pointer reached the driver as such
}

// A line has to pass two gates, the module mask and the log level. Each gate is closed in turn
// while the other stays open.
TEST_F(Trace, ModuleMaskAndLevelDecideWhatIsWritten)
{
    // A standing answer serves any number of calls and takes no place in the queue, which suits a
    // test that looks at the log alone.
    driver->always(Op::TDX4).reply({0x00});
    Bytes response;

    NFC::Log::disable(NFC::Log::ISO14443);
    picc->TDX4({0x01}, response);
    EXPECT_TRUE(log.lines().empty());
    // A direct print obeys the mask in the same way as the channel's own trace.
    NFC::Log::print(NFC::Log::ISO14443, "hidden %d", 1);
    EXPECT_TRUE(log.lines().empty());

    NFC::Log::enable(NFC::Log::ISO14443);
    // The module is enabled again, so from here the level alone holds the debug lines back.
    Log::setLevel(Log::Info);
    picc->TDX4({0x01}, response);
    EXPECT_TRUE(log.lines().empty());
    // Debug comes back before the prints below, which leaves the mask as the deciding gate.
    Log::setLevel(Log::Debug);

    // Two modules at once: any shared bit lets the line through, and no prefix fits it.
    NFC::Log::Modules = NFC::Log::NFCCrypto;
    NFC::Log::print(3, "both %s", "modules");
    // The Card bit is not part of 3, so the next line shares no bit with the mask and is dropped.
    NFC::Log::Modules = NFC::Log::Card;
    NFC::Log::print(3, std::string("dropped %d"));
    NFC::Log::Modules = 0xFF;
    NFC::Log::print(NFC::Log::NFCReader, "Device %s opened", "/dev/ttyACM0");
    // The string form is written as it stands. A percent sign in it is not read as a format,
    // unlike in the call above.
    NFC::Log::print(NFC::Log::SAM, std::string("100% ready"));
    NFC::Log::print(NFC::Log::Card, std::string("card"));
    NFC::Log::print(NFC::Log::NFCCrypto, std::string("crypto"));

    // The prefix is filled up to 12 columns so that messages line up: "[SAM]" is followed by seven
    // spaces, "[NFCReader]" by one.
    EXPECT_EQ(log.messages(), (Lines{
                                  "both modules",
                                  "[NFCReader] Device /dev/ttyACM0 opened",
                                  "[SAM]       100% ready",
                                  "[Card]      card",
                                  "[NFCCrypto] crypto",
                              }));
}

// While a SensitiveExchange object lives, traces keep the length, the header and the status but
// replace the payload with a marker.
TEST_F(Trace, SensitiveExchangeHidesDataButKeepsHeadersAndStatus)
{
    const Bytes key{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
    Bytes frame{0xC4, 0x00};
    frame.insert(frame.end(), key.begin(), key.end());
    driver->expect(Op::TDX4).request(frame).reply({0x00, 0x99, 0x88});
    driver->expect(Op::ExchangeAPDU).reply(key, 0x90AF);
    driver->expect(Op::TDX4).request({0x5A}).reply({0x00});

    Bytes response;
    int sw = 0;
    {
        NFC::SensitiveExchange hide;
        {
            // The inner scope ends before the exchanges below, and hiding must still be on
            // afterwards: leaving a nested scope may not switch it off for the outer one.
            NFC::SensitiveExchange nested;
        }
        EXPECT_TRUE(NFC::SensitiveExchange::active());
        // Of a contactless frame the first byte stays visible in both directions. The length is
        // still the real one, 2 + 16 = 18.
        picc->TDX4(frame, response);
        // Here lc 16 prints as 10 and le as 00 around the marker, and the length is 5 + 16 + 1 =
        // 22. The answer counts 16 + 2 = 18.
        const NFC::Driver::APDUHeader header{0x80, 0xC4, 0x00, 0x01, 16, 0, true, false};
        slot1->exchangeAPDU(header, &key, &response, sw);
    }
    EXPECT_FALSE(NFC::SensitiveExchange::active());
    // The scope has ended, so this frame is traced in full again.
    picc->TDX4({0x5A}, response);

    EXPECT_EQ(log.messages(), (Lines{
                                  "[ISO14443]  > ( 18) C4<hidden>",
                                  "[ISO14443]  < (  3) 00<hidden>",
                                  "[ISO7816]   > ( 22) 80C4000110<hidden>00",
                                  "[ISO7816]   < ( 18) <hidden>90AF",
                                  "[ISO14443]  > (  1) 5A",
                                  "[ISO14443]  < (  1) 00",
                              }));
    // Searches for the first eight key bytes in every captured line, a check that does not depend
    // on the exact layout compared above.
    const std::string keyHex = "1122334455667788";
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(keyHex), std::string::npos) << line.text;
}

TEST(Tag, MakeKeepsWhatItWasMadeWithAndTheChannelAlive)
{
    auto driver = NfcTesting::scriptedDriver();
    auto channel = std::make_shared<NFC::ISO14443>(driver);
    auto tag = NFC::Tag::make(channel, NFC::Tag::MifareClassic1K, {0x04, 0xA1, 0xB2, 0xC3}, {});
    // Drops the test's own reference. The tag has to hold a share of the channel, or the lookups
    // below would find nothing.
    channel.reset();
    EXPECT_EQ(tag->type(), 4);
    EXPECT_EQ(tag->uid(), (Bytes{0x04, 0xA1, 0xB2, 0xC3}));
    EXPECT_TRUE(tag->ats().empty());
    ASSERT_TRUE(tag->iso14443());
    EXPECT_EQ(tag->iso14443()->driver(), driver);

    const int types[] = {NFC::Tag::ISO14443A, NFC::Tag::ISO14443B, NFC::Tag::MifareClassic1K,
                         NFC::Tag::MifareClassic4K, NFC::Tag::MifarePlus2K, NFC::Tag::MifarePlus4K,
                         NFC::Tag::Ultralight, NFC::Tag::MifareMini, NFC::Tag::DESFire, NFC::Tag::EMV,
                         NFC::Tag::Unknown};
    // Pins the numeric values, compared by position with the list above: single bits from 1 to
    // 512, and 0x8000 for Unknown. A new enumerator that shifts the others is noticed here.
    const int values[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 0x8000};
    for (size_t i = 0; i < std::size(types); ++i) EXPECT_EQ(types[i], values[i]);
}

// The channel number is reduced to its low two bits instead of being refused: 5 is binary 101 and
// becomes 1, and 0xFF becomes 3.
TEST(Sam, LogicalChannelKeepsTwoBits)
{
    auto sam = NFC::SAM::make(std::make_shared<NFC::ISO7816>(NfcTesting::scriptedDriver(), 0), {0x3B}, 0);
    EXPECT_EQ(sam->logicalChannel(), 0);
    const std::pair<uint8_t, uint8_t> cases[] = {{5, 1}, {4, 0}, {7, 3}, {2, 2}, {0xFF, 3}};
    // One object takes all the values in turn. Going from 3 to 2 shows that the old bits are
    // replaced, not merged.
    for (auto [in, out] : cases) {
        sam->setLogicalChannel(in);
        EXPECT_EQ(sam->logicalChannel(), out) << int(in);
    }
}

// The request is FF, a byte with the protocol in its low bits and 0x10 set when PPS1 follows, PPS1
// itself, and the XOR of all bytes before: FF ^ 11 ^ 18 = F6. Success needs a working transport
// and an answer equal to the request byte for byte.
TEST(Sam, BaseAnswersAndPps)
{
    struct Case
    {
        const char* name;
        int protocol;
        bool withPps1;
        uint8_t pps1;
        Bytes sent;
        // The driver's result, kept apart from the echo so that a correct echo with a failed
        // transport can be tried.
        bool transported;
        Bytes echo;
        bool ok;
    };
    // The different answer carries a correct check byte, FF ^ 11 ^ 13 = FD, so it is refused for
    // its content and not for a bad checksum.
    const Case cases[] = {
        {"T=1 with PPS1, exact echo", 1, true, 0x18, {0xFF, 0x11, 0x18, 0xF6}, true, {0xFF, 0x11, 0x18, 0xF6}, true},
        {"T=0 without PPS1", 0, false, 0, {0xFF, 0x00, 0xFF}, true, {0xFF, 0x00, 0xFF}, true},
        {"different answer", 1, true, 0x18, {0xFF, 0x11, 0x18, 0xF6}, true, {0xFF, 0x11, 0x13, 0xFD}, false},
        {"answer cut short", 1, true, 0x18, {0xFF, 0x11, 0x18, 0xF6}, true, {0xFF, 0x11, 0x18}, false},
        {"answer longer", 0, false, 0, {0xFF, 0x00, 0xFF}, true, {0xFF, 0x00, 0xFF, 0x00}, false},
        {"transport failure with the echo", 1, true, 0x18, {0xFF, 0x11, 0x18, 0xF6}, false,
         {0xFF, 0x11, 0x18, 0xF6}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver per case keeps the call count at the end of the loop independent of earlier
        // cases.
        auto driver = NfcTesting::scriptedDriver();
        // Anything but the one transceive (setCommSettings above all) fails the test.
        auto& step = driver->expect(Op::Transceive).slot(1).request(c.sent);
        if (c.transported) step.reply(c.echo);
        else step.failWith(c.echo);
        const Bytes atr{0x3B, 0xDF, 0x18};
        auto sam = NFC::SAM::make(std::make_shared<NFC::ISO7816>(driver, 1), atr, NFC::SAM::Generic);
        // A null PPS1 pointer leaves the byte out of the request.
        EXPECT_EQ(sam->setPPS(static_cast<NFC::SAM::Protocol>(c.protocol), c.withPps1 ? &c.pps1 : nullptr), c.ok);
        NfcTesting::expectScriptDone(*driver);
        EXPECT_EQ(sam->slot(), 1);
        EXPECT_EQ(sam->type(), 0);
        EXPECT_EQ(sam->atr(), atr);
        EXPECT_TRUE(sam->check());
        EXPECT_TRUE(sam->setDefaultPPS());
        // Still one call: check and setDefaultPPS of the base succeed without touching the driver.
        EXPECT_EQ(driver->calls().size(), 1u);
    }
}

TEST(Error, PlainRecord)
{
    const NFC::Error none;
    EXPECT_EQ(none.code(), 0);
    EXPECT_TRUE(none.operation().empty());
    EXPECT_TRUE(none.what().empty());
    const NFC::Error e("open", -1, "NFC device not found");
    EXPECT_EQ(e.operation(), "open");
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.what(), "NFC device not found");
}

TEST(ScriptedDriver, ReportsUnexpectedAndMismatchingCallsAndRecordsEverything)
{
    Sim::ScriptedDriver driver;
    std::vector<std::string> failures;
    // Collects the reports instead of failing the test, so that their wording can be compared.
    driver.setFailureHandler([&](const std::string& m) { failures.push_back(m); });
    driver.expect(Op::TDX4).request({0x5A, 0x01});
    // Not part of the queue: done() below is true with this entry still active, and it answers
    // both before and after the queued steps.
    driver.always(Op::IsOpen);
    driver.expect(Op::Beep).result(false);

    EXPECT_TRUE(driver.sentNothing());
    EXPECT_TRUE(driver.isOpen());
    Bytes response;
    EXPECT_TRUE(driver.ISO14443_TDX4({0x5A, 0x02}, response)); // answered, but reported
    EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
    // The mismatching call used up its step as well, so the script counts as finished.
    EXPECT_TRUE(driver.done());
    int sw = 0;
    // The queue is empty, so the call is reported and answered with false.
    EXPECT_FALSE(driver.ISO7816_exchangeAPDU(0, {0x80, 0x60, 0, 0, 0, 0, true, false}, nullptr, nullptr, sw));
    EXPECT_TRUE(driver.isOpen());

    ASSERT_EQ(failures.size(), 2u);
    // Reports number calls from 1 and count the standing ones: isOpen is 1, TDX4 is 2, beep is 3
    // and the APDU is 4.
    EXPECT_EQ(failures[0], "ScriptedDriver: call #2 ISO14443_TDX4: request 5A02 instead of 5A01;");
    EXPECT_EQ(failures[1], "ScriptedDriver: unexpected call #4: ISO7816_exchangeAPDU slot=0 header=80600000 lc=0 "
                           "le=0 lePresent=1 secondFlag=0 data=null; next expected: nothing");
    EXPECT_EQ(driver.calls().size(), 5u);
    // TDX4 and the APDU count as exchanges; isOpen and beep are recorded as calls but send nothing
    // to a card.
    ASSERT_EQ(driver.exchanges().size(), 2u);
    EXPECT_FALSE(driver.sentNothing());
    EXPECT_EQ(driver.calls()[2].args, (std::vector<long>{50, 2600, 70, 0}));

    Sim::ScriptedDriver strict; // no handler: an unexpected call cannot pass unnoticed
    EXPECT_THROW(strict.enableRF(), std::logic_error);
}

TEST(ScriptedDriver, ComputedAnswersAndDriverOutputs)
{
    auto driver = NfcTesting::scriptedDriver();
    driver->expect(Op::SearchTag).tag(NFC::Tag::DESFire, {0x04, 0x11}, {0x06, 0x75, 0x77});
    // The callback sees the recorded call and fills in the answer. It returns 00 and then the
    // request reversed, so 01 02 comes back as 00 02 01.
    driver->expect(Op::TDX4).respond([](const Sim::ScriptedDriver::Call& call, Sim::ScriptedDriver::Answer& a) {
        a.response = Bytes{0x00};
        a.response.insert(a.response.end(), call.data.rbegin(), call.data.rend());
    });
    // The text of a failing step is what the driver writes through the caller's error pointer.
    driver->expect(Op::Open).fail().text("No such file or directory");

    int type = 0;
    Bytes uid, ats, response;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 1000));
    EXPECT_EQ(type, 256);
    EXPECT_EQ(uid, (Bytes{0x04, 0x11}));
    EXPECT_EQ(ats, (Bytes{0x06, 0x75, 0x77}));
    // Numeric arguments are recorded in args, and the device path further down in text.
    EXPECT_EQ(driver->calls()[0].args, std::vector<long>{1000});
    ASSERT_TRUE(driver->ISO14443_TDX4({0x01, 0x02}, response));
    EXPECT_EQ(response, (Bytes{0x00, 0x02, 0x01}));
    std::string error;
    EXPECT_FALSE(driver->open("/dev/none", 115200, &error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(driver->calls()[2].text, "/dev/none");
    NfcTesting::expectScriptDone(*driver);
}

} // namespace
