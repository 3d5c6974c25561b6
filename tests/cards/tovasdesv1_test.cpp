// The TovasDESv1 bit-stream codecs on the worked examples of the format, and the reader against
// the DESFire card model and the MIFARE SAM model (in process). Card images and 29-byte record
// fixtures come from the cross-check's own bit encoder; the maps, layouts and images expected
// of the reader are written here by hand. Dates are decoded in a zone with summer time, and the
// fixtures hold days on both sides of a change.
#include "String.h"
#include "cards/Cards.h"
#include "cards/TovasDESv1/CardReader.h"
#include "cards/TovasDESv1/TovasUtils.h"
#include "rfid/CardReaderFactory.h"
#include "support/DESFireReaderTesting.h"
#include "support/LogCapture.h"
#include "support/TovasTesting.h"
#include "support/VornDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using NFC::Bytes;
using NFC::DESFire;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;
using DESFireReaderTesting::logged;
using TovasTesting::record;

namespace {

constexpr uint32_t AID = 0xF01010;
const std::string P = "[TovasDESv1] ";

// The process in a zone with summer time while a test runs.
class ZonePin {
public:
    ZonePin()
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        m_saved = old ? old : "";
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    ~ZonePin()
    {
        if (m_had)
            ::setenv("TZ", m_saved.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_saved;
};

class Bits : public ::testing::Test {
    ZonePin m_zone;
};

Variant U(unsigned int v) { return Variant(v); }
Variant T(const std::string& text) { return Variant(text); }
// A raw text field: the characters, then NULs to n characters.
Variant Raw(const std::string& text, size_t n) { return Variant(text + std::string(n - text.size(), '\0')); }

Bytes zeros(size_t n) { return Bytes(n, 0x00); }

std::string hexOf(const Bytes& b) { return String::toHex(b); }

Date day(const char* text) { return Date::fromString(text, "%Y-%m-%d"); }

// --- popping -------------------------------------------------------------------------------------------

TEST_F(Bits, PopsTakeTheirFieldOffTheFront)
{
    using Pop = std::function<std::string(Bytes&)>;
    const auto bits = [](int n) -> Pop { return [n](Bytes& s) { return std::to_string(popBits(s, n)); }; };
    const auto vector = [](int n) -> Pop { return [n](Bytes& s) { return hexOf(popVector(s, n)); }; };
    const Pop dateC = [](Bytes& s) { return popDateDataC(s).toString("%Y-%m-%d %H:%M:%S"); };
    const Pop time2 = [](Bytes& s) { return popTime2(s).toString("%H:%M:%S"); };
    const Pop dateF = [](Bytes& s) { return popDateDataF(s).toString("%Y-%m-%d"); };
    const Pop extract3 = [](Bytes& s) {
        Bytes out{0x55, 0x55};
        extractLeftmostBits(s, 3, out);
        return hexOf(out);
    };
    struct Case
    {
        const char* what;
        Bytes stream;
        Pop pop;
        std::string value;
        Bytes left;
    } const cases[] = {
        {"6 bits: the other 10 move up, zeros behind", {0xFC, 0x12}, bits(6), "63", {0x04, 0x80}},
        {"0 bits", {0xFC, 0x12}, bits(0), "0", {0xFC, 0x12}},
        {"33 bits: nothing taken", {0xFC, 0x12}, bits(33), "0", {0xFC, 0x12}},
        {"32 bits", {0x12, 0x34, 0x56, 0x78, 0x9A}, bits(32), "305419896", {0x9A}},
        {"12 bits: big-endian across bytes", {0xAB, 0xCD, 0xEF}, bits(12), "2748", {0xDE, 0xF0}},
        {"10 bits as bytes: the last two right-aligned", {0xAB, 0xC0}, vector(10), "AB03", {0x00}},
        {"0 bits as bytes", {0xAB}, vector(0), "", {0xAB}},
        {"16 bits as bytes", {0xAB, 0xCD, 0xEF}, vector(16), "ABCD", {0xEF}},
        {"3 bits extracted replace the output", {0xE0}, extract3, "07", {0x00}},
        {"day count 0", {0x00, 0x00}, dateC, "1997-01-01 00:00:00", {0x00}},
        {"day count 16383", {0xFF, 0xFC}, dateC, "2041-11-09 00:00:00", {0x00}},
        {"day count 10286, then the rest shifted", {0xA0, 0xB8, 0xF7}, dateC, "2025-03-01 00:00:00", {0x3D, 0xC0}},
        {"720 minutes", {0x5A, 0x00}, time2, "12:00:00", {0x00}},
        {"2047 minutes wrap past midnight", {0xFF, 0xE0}, time2, "10:07:00", {0x00}},
        {"BCD date", {0x20, 0x25, 0x12, 0x31}, dateF, "2025-12-31", {}},
        {"BCD month and day 00 read as the 1st of January", {0x20, 0x25, 0x00, 0x00}, dateF, "2025-01-01", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stream = c.stream;
        EXPECT_EQ(c.pop(stream), c.value);
        EXPECT_EQ(hexOf(stream), hexOf(c.left));
    }

    // Three fields of 4, 3 and 5 bits: the stream keeps its two bytes, the last four data bits
    // first.
    Bytes stream{0xAB, 0xCD};
    EXPECT_EQ(popBits(stream, 4), 10u);
    EXPECT_EQ(popBits(stream, 3), 5u);
    EXPECT_EQ(popBits(stream, 5), 28u);
    EXPECT_EQ(stream, (Bytes{0xD0, 0x00}));
}

TEST_F(Bits, ShortStreamsAndNegativeWidthsThrowAndKeepTheStream)
{
    using Pop = std::function<void(Bytes&)>;
    struct Case
    {
        Bytes stream;
        Pop pop;
        const char* text; // empty: std::invalid_argument
    } const cases[] = {
        {{0xFF}, [](Bytes& s) { popBits(s, 14); }, "popBits: 2 bytes needed for 14 bits, 1 left"},
        {{1, 2, 3}, [](Bytes& s) { popBits(s, 32); }, "popBits: 4 bytes needed for 32 bits, 3 left"},
        {{0xFF}, [](Bytes& s) { popVector(s, 9); }, "popVector: 2 bytes needed for 9 bits, 1 left"},
        {{}, [](Bytes& s) { Bytes o; extractLeftmostBits(s, 1, o); }, "extractLeftmostBits: 1 bytes needed for 1 bits, 0 left"},
        {{0xFF}, [](Bytes& s) { popDateDataC(s); }, "popDateDataC: 2 bytes needed for 14 bits, 1 left"},
        {{0xFF}, [](Bytes& s) { popTime2(s); }, "popTime2: 2 bytes needed for 11 bits, 1 left"},
        {{1, 2, 3}, [](Bytes& s) { popDateDataF(s); }, "popDateDataF: 4 bytes needed for 32 bits, 3 left"},
        {{0xFF}, [](Bytes& s) { popBits(s, -1); }, ""},
        {{0xFF}, [](Bytes& s) { popVector(s, -8); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes stream = c.stream;
        if (*c.text) {
            try {
                c.pop(stream);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(std::string(e.what()), c.text);
            }
        } else {
            EXPECT_THROW(c.pop(stream), std::invalid_argument);
        }
        EXPECT_EQ(stream, c.stream);
    }
}

// --- pushing -------------------------------------------------------------------------------------------

// One push and the destination after it, on the process-wide buffer, in order.
TEST_F(Bits, PushesRepackTheWholeBufferAfterEveryField)
{
    LogCapture capture;
    Bytes d;
    Bytes other;
    struct Step
    {
        const char* what;
        std::function<void()> push;
        Bytes& destination;
        Bytes after;
    } const steps[] = {
        {"0x2A in 6 bits, reset", [&] { pushBits(d, 0x2A, 6, true); }, d, {0xA8}},
        {"3 in 2 bits: a zero byte after the whole one", [&] { pushBits(d, 3, 2, false); }, d, {0xAB, 0x00}},
        {"33 bits: nothing at all", [&] { pushBits(d, 1, 33, false); }, d, {0xAB, 0x00}},
        {"bits above the width ignored", [&] { pushBits(d, 0xFFFFFFFF, 4, true); }, d, {0xF0}},
        {"empty record", [&] { pushBits(d, 0, 0, true); }, d, {0x00}},
        {"10 bits of 03 AB: 11 10101011", [&] { pushVector(d, {0x03, 0xAB}, 10); }, d, {0xEA, 0xC0}},
        {"20 bits", [&] { pushBits(d, 0xABCDE, 20, true); }, d, {0xAB, 0xCD, 0xE0}},
        {"2041-11-10: 16384 days, 14 zero bits", [&] { pushDateDataC(d, day("2041-11-10")); }, d,
         {0xAB, 0xCD, 0xE0, 0x00, 0x00}},
        {"empty record", [&] { pushBits(d, 0, 0, true); }, d, {0x00}},
        {"1997-01-01: 14 zero bits", [&] { pushDateDataC(d, day("1997-01-01")); }, d, {0x00, 0x00}},
        {"2041-11-09: 14 one bits", [&] { pushDateDataC(d, day("2041-11-09")); }, d, {0x00, 0x03, 0xFF, 0xF0}},
        {"1996-12-31: -1 in two's complement", [&] { pushDateDataC(d, day("1996-12-31")); }, d,
         {0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xC0}},
        {"BCD date",
         [&] {
             pushBits(d, 0, 0, true);
             pushDateDataF(d, day("2025-12-31"));
         },
         d,
         {0x20, 0x25, 0x12, 0x31, 0x00}},
        {"another destination continues the record", [&] { pushBits(other, 1, 1, false); }, other,
         {0x20, 0x25, 0x12, 0x31, 0x80}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        testing::internal::CaptureStdout();
        s.push();
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(hexOf(s.destination), hexOf(s.after));
        EXPECT_EQ(trace.empty(), std::string(s.what) == "33 bits: nothing at all") << trace;
    }
    // The trace goes to standard output only.
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Bits, DayCountsHoldAcrossSummerTimeChanges)
{
    for (const char* text : {"2024-03-30", "2024-03-31", "2024-10-27", "2024-10-28", "2025-03-30", "2025-07-01",
                             "1997-01-02", "2041-11-09"}) {
        SCOPED_TRACE(text);
        Bytes d;
        testing::internal::CaptureStdout();
        pushBits(d, 0, 0, true);
        pushDateDataC(d, day(text));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(popDateDataC(d).toString("%Y-%m-%d %H:%M:%S"), std::string(text) + " 00:00:00");
    }
}

TEST_F(Bits, EachPushTracesItsElevenLines)
{
    Bytes d;
    testing::internal::CaptureStdout();
    pushBits(d, 0x2A, 6, true);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    pushBits(d, 3, 2, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bitCount: 2\n"
                                                      "byteCount: 0\n"
                                                      "pushedBits: 03000000\n"
                                                      "bitsNr: 2\n"
                                                      "buffer before: A8\n"
                                                      "firstByte: 11\n"
                                                      "remainingBytes: \n"
                                                      "bitBuffer: 10101011\n"
                                                      "bitBufferByteCount: 1\n"
                                                      "bitBufferBitCount: 0\n"
                                                      "buffer after: AB00\n");
    testing::internal::CaptureStdout();
    pushDateDataC(d, day("1997-01-03"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "daysFromZeroDate: 2\n"
                                                      "bitCount: 6\n"
                                                      "byteCount: 1\n"
                                                      "pushedBits: 00020000\n"
                                                      "bitsNr: 14\n"
                                                      "buffer before: AB00\n"
                                                      "firstByte: 000000\n"
                                                      "remainingBytes: 00000010\n"
                                                      "bitBuffer: 1010101100000000000010\n"
                                                      "bitBufferByteCount: 2\n"
                                                      "bitBufferBitCount: 6\n"
                                                      "buffer after: AB0008\n");
    testing::internal::CaptureStdout();
    pushDateDataF(d, day("2025-01-01"));
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.rfind("bitCount: 0\nbyteCount: 4\npushedBits: 20250101\nbitsNr: 32\nbuffer before: AB0008\n", 0), 0u)
        << trace;
}

TEST_F(Bits, BadPushesChangeNothing)
{
    Bytes d;
    testing::internal::CaptureStdout();
    pushBits(d, 0x5, 3, true);
    testing::internal::GetCapturedStdout();
    const Bytes before = d;
    const std::function<void()> bad[] = {
        [&] { pushVector(d, {0x01}, 10); },              // 2 source bytes needed
        [&] { pushBitsToBuf(d, 9, {0xFF}, true); },      // and no reset either
        [&] { pushBits(d, 1, -1, true); },
        [&] { pushBitsToBuf(d, -8, {0xFF}, true); },
    };
    for (const auto& push : bad) {
        testing::internal::CaptureStdout();
        EXPECT_THROW(push(), std::invalid_argument);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(d, before);
    }
    // The buffer still holds the record's three bits.
    testing::internal::CaptureStdout();
    pushBits(d, 1, 1, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d, (Bytes{0xB0}));
}

// --- the reader ----------------------------------------------------------------------------------------

// The production card (or another image of the cross-check) in the reader, the SAM of the
// format in slot 0 (unlocked), and the reader.
class Tovas : public VornDESTesting::Format<TovasDESv1::CardReader, AID> {
protected:
    void SetUp() override { setUp("tovasdesv1"); }
    std::string cardImage(const std::string& name) const override { return TovasTesting::image(name); }
    std::shared_ptr<NFC::MifareSAM> insertSam() override
    {
        return VornDESTesting::unlockedSam(*rig, TovasTesting::image("tovasdesv1_sam"), TovasTesting::hostKey());
    }
    Sim::DESFireCard::Application& app() { return *rig->model->application(AID); }
    /// The card in the field again, found anew, with a new reader: as the manager does.
    void newReader()
    {
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(rig->driver->searchTag(type, uid, ats, 1000));
        rig->tag = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(rig->driver), uid, ats);
        reader = std::make_shared<TovasDESv1::CardReader>(rig->tag, sam, AID);
    }
    std::string error() const { return reader->error().what(); }
    std::string chipText(DESFire::Error e) const { return reader->desfire()->errorstr(e); }

    ZonePin m_zone;
};

nlohmann::json handWrittenCard()
{
    std::ifstream in(VORN_SOURCE_DIR "/tests/cards/tovasdesv1_card.json");
    return nlohmann::json::parse(in);
}

// The keys of the map that begin with one of the prefixes.
VariantMap branches(const VariantMap& map, const std::vector<std::string>& prefixes)
{
    VariantMap out;
    for (const std::string& key : map.keys())
        for (const std::string& p : prefixes)
            if (key.rfind(p, 0) == 0) out[key] = map[key];
    return out;
}

TEST_F(Tovas, ReadsTheProductionCardWithOneAuthentication)
{
    auto card = read(5, 7);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name(), "TovasDESv1");
    EXPECT_EQ(card->data().toJson(), handWrittenCard());
    // One select, the 17 records of 29 bytes, one authentication (two frames), four values.
    EXPECT_EQ(rig->count(0x5A), 1u);
    EXPECT_EQ(files(0xBD), (std::vector<int>{0, 2, 3, 4, 5, 6, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}));
    EXPECT_EQ(files(0x6C), (std::vector<int>{12, 13, 14, 15}));
    EXPECT_EQ(rig->count(0x0A), 1u);
    EXPECT_EQ(rig->commands().size(), 1u + 17 + 2 + 4);
    EXPECT_TRUE(logs("Authenticating         : des=03, sam=22, authMode=01"));
    EXPECT_TRUE(logs("Reading Card."));
    // Numbers are unsigned but for the two counts of entries.
    for (const std::string& key : card->data().keys()) {
        const Variant::Type type = card->data()[key].type();
        if (key == "holder/profilesNr" || key == "activeContracts/contractsNr")
            EXPECT_EQ(type, Variant::Int) << key;
        else
            EXPECT_TRUE(type == Variant::UInt || type == Variant::Text) << key;
    }
    EXPECT_EQ(card->data()["counter4"], U(2147483647u));

    // Again on the same reader: nothing goes to the card or the SAM, whatever the counts.
    clear();
    auto again = read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), card->data());
    EXPECT_TRUE(rig->commands().empty());
    EXPECT_EQ(samExchanges(), 0u);
}

// Each record kind decoded from the cross-check's fixtures, on the card read without a SAM
// (application key 0 the default, free GetValue).
TEST_F(Tovas, DecodesEveryRecordAsTabled)
{
    struct Case
    {
        const char* fixture; // or "zeros"
        uint8_t file;
        std::vector<std::string> prefixes;
        VariantMap expected;
    } const cases[] = {
        {"list", 2, {"activeContracts/"},
         VariantMap({{"activeContracts/contractsNr", 1},
                     {"activeContracts/contractList/0/providerId", U(1)},
                     {"activeContracts/contractList/0/type", U(71)},
                     {"activeContracts/contractList/0/priority", U(9)},
                     {"activeContracts/contractList/0/index", U(1)}})},
        // Entry bit 0 announces nothing: priority and index right behind the bitmap.
        {"list_entry_bit0", 2, {"activeContracts/"},
         VariantMap({{"activeContracts/contractsNr", 1},
                     {"activeContracts/contractList/0/priority", U(9)},
                     {"activeContracts/contractList/0/index", U(1)}})},
        {"zeros", 2, {"activeContracts/"}, VariantMap({{"activeContracts/contractsNr", 0}})},
        {"event_log1", 3, {"eventLog1/"},
         VariantMap({{"eventLog1/eventDateStamp", T("2025-03-01")},
                     {"eventLog1/eventTimeStamp", T("08:15:00")},
                     {"eventLog1/eventCode", U(33)},
                     {"eventLog1/specialEventNumber", U(0)}})},
        {"event_log2", 6, {"eventLog4/"},
         VariantMap({{"eventLog4/eventDateStamp", T("2024-10-27")},
                     {"eventLog4/eventTimeStamp", T("23:59:00")},
                     {"eventLog4/eventDisplayData", U(255)},
                     {"eventLog4/eventNetworkId", U(592)},
                     {"eventLog4/eventResult", U(1)},
                     {"eventLog4/eventSerialNumber", U(16777215)},
                     {"eventLog4/eventLocationType", U(31)},
                     {"eventLog4/eventEmployee", U(1023)},
                     {"eventLog4/eventContractPointer", U(17)},
                     {"eventLog4/eventData/dateFirstStamp", T("2024-10-26")},
                     {"eventLog4/eventData/timeFirstStamp", T("00:01:00")},
                     {"eventLog4/eventData/simulation", U(1)},
                     {"eventLog4/eventData/trip", U(3)},
                     {"eventLog4/eventData/routeDirection", U(2)},
                     {"eventLog4/specialEventNumber", U(2)},
                     {"eventLog4/specialEvent/networkId", U(1)},
                     {"eventLog4/specialEvent/provider", U(200)},
                     {"eventLog4/specialEvent/seriousness", U(3)},
                     {"eventLog4/specialEvent/pointer", U(31)}})},
        {"zeros", 5, {"eventLog3/"},
         VariantMap({{"eventLog3/eventDateStamp", T("1997-01-01")},
                     {"eventLog3/eventTimeStamp", T("00:00:00")},
                     {"eventLog3/specialEventNumber", U(0)}})},
        {"special_event1", 11, {"specialEvent3/"},
         VariantMap({{"specialEvent3/eventDateStamp", T("2041-11-09")},
                     {"specialEvent3/eventTimeStamp", T("12:00:00")},
                     {"specialEvent3/eventCode", U(7)},
                     {"specialEvent3/eventDestination", U(65535)},
                     {"specialEvent3/eventLocationId", U(1234)},
                     {"specialEvent3/eventLocationGate", U(5)},
                     {"specialEvent3/eventDevice", U(4321)},
                     {"specialEvent3/eventRouteNumber", U(77)},
                     {"specialEvent3/eventRouteVariant", U(2)},
                     {"specialEvent3/eventJourneyRun", U(999)},
                     {"specialEvent3/eventVehicleId", U(4242)},
                     {"specialEvent3/eventVehicleClass", U(3)}})},
        // The tail's bits read as a special event's would not: the record has none.
        {"event_log1", 10, {"specialEvent2/"},
         VariantMap({{"specialEvent2/eventDateStamp", T("2025-03-01")},
                     {"specialEvent2/eventTimeStamp", T("08:15:00")},
                     {"specialEvent2/eventCode", U(33)}})},
        {"zeros", 9, {"specialEvent1/"},
         VariantMap({{"specialEvent1/eventDateStamp", T("1997-01-01")},
                     {"specialEvent1/eventTimeStamp", T("00:00:00")}})},
        {"contract1", 23, {"contract8/"},
         VariantMap({{"contract8/tariff", U(4660)},
                     {"contract8/serialNumber", U(3735928559u)},
                     {"contract8/passengerClass", U(2)},
                     {"contract8/validityEndDate", T("2026-02-28")},
                     {"contract8/status", U(1)},
                     {"contract8/dataValidityZones48_1", U(1)},
                     {"contract8/dataValidityZones48_2", U(2)},
                     {"contract8/dataValidityZones48_3", U(3)},
                     {"contract8/dataSaleDate", T("2025-12-24")},
                     {"contract8/dataSaleDevice", U(513)},
                     {"contract8/dataSaleAgent", U(9)},
                     {"contract8/dataVehicleAllowed", U(15)},
                     {"contract8/dataLinkedContract", U(4)},
                     {"contract8/validityEndTime", T("23:30:00")},
                     {"contract8/dataValidityJourneys", U(60)}})},
        // "dataEndPeriod" is a number, not a day count.
        {"contract2", 17, {"contract2/"},
         VariantMap({{"contract2/provider", U(18)},
                     {"contract2/validityStartDate", T("2025-01-01")},
                     {"contract2/validityEndDate", T("2025-12-31")},
                     {"contract2/dataEndPeriod", U(1000)},
                     {"contract2/dataSoldPeriod2", U(12)},
                     {"contract2/validityStartTime", T("06:30:00")}})},
        {"zeros", 16, {"contract1/"}, VariantMap()},
        {"zeros", 0, {"env/", "holder/"}, VariantMap({{"env/applicationVersionNumber", U(0)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " in file " + std::to_string(c.file));
        setUp("tovasdesv1_free", false);
        app().files.at(c.file).data = std::string(c.fixture) == "zeros" ? zeros(29) : record(c.fixture);
        auto card = read(0, 0);
        ASSERT_TRUE(card);
        EXPECT_EQ(branches(card->data(), c.prefixes), c.expected) << card->data().toString();
    }
}

// Each file-0 fixture decodes to its map, and writeEnvFile encodes that map back into the
// fixture's first floor(L/8) + 1 bytes (L the bits of the record), the rest of the file zero.
TEST_F(Tovas, File0DecodesAndEncodesBackBitForBit)
{
    struct Case
    {
        const char* fixture;
        size_t bits;
        VariantMap expected;
    } const cases[] = {
        {"env_network", 45, VariantMap({{"env/applicationVersionNumber", U(5)}, {"env/networkId", T("250")}})},
        {"env_profile", 161,
         VariantMap({{"env/applicationVersionNumber", U(1)},
                     {"holder/surname", Raw("ABC", 11)},
                     {"holder/profilesNr", 1},
                     {"holder/profiles/0/networkId", U(592)},
                     {"holder/profiles/0/profileNumber", U(3)},
                     {"holder/profiles/0/profileValidityEndDate", T("2030-12-31")}})},
        {"env_full", 204,
         VariantMap({{"env/applicationVersionNumber", U(63)},
                     {"env/networkId", T("A1B2C3")},
                     {"env/applicationIssuerId", U(200)},
                     {"env/applicationValidityEndDate", T("2031-06-30")},
                     {"env/payMethod", U(2047)},
                     {"env/authenticator", U(48879)},
                     {"env/selectList", U(2147483649u)},
                     {"env/dataCardStatus", U(1)},
                     {"env/data2", T("AB03")},
                     {"holder/dataCardStatus", U(9)},
                     {"holder/dataTeleReglement", U(15)},
                     {"holder/dataResidence", U(131071)},
                     {"holder/dataProfileStartDate1", T("2024-10-27")},
                     {"holder/dataProfileStartDate4", T("2025-03-30")}})},
        {"env_birth", 226,
         VariantMap({{"env/applicationVersionNumber", U(3)},
                     {"holder/birthDate", T("1985-07-14")},
                     {"holder/birthPlace", Raw("LYON", 15)},
                     {"holder/idNumber", U(123456789)},
                     {"holder/countryAlpha", U(0x465241)}})},
        // The eleventh character keeps its low five bits: 'E' (0x45) reads as 0x05.
        {"env_names", 225,
         VariantMap({{"env/applicationVersionNumber", U(4)},
                     {"holder/forename", T("JEAN-PIERR\x05")},
                     {"holder/birthName", Raw("DUPONT", 11)},
                     {"holder/company", U(4000000000u)}})},
        // Profile 1 announces nothing and leaves no key.
        {"env_profiles", 80,
         VariantMap({{"env/applicationVersionNumber", U(0)},
                     {"holder/profilesNr", 3},
                     {"holder/profiles/0/profileNumber", U(1)},
                     {"holder/profiles/2/networkId", U(16777215)},
                     {"holder/profiles/2/profileValidityEndDate", T("2041-11-09")}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        setUp("tovasdesv1_free", false);
        const Bytes fixture = record(c.fixture);
        app().files.at(0).data = fixture;
        auto card = read(0, 0);
        ASSERT_TRUE(card);
        EXPECT_EQ(branches(card->data(), {"env/", "holder/"}), c.expected) << card->data().toString();

        // A reader without a held card encodes every branch given.
        reader = std::make_shared<TovasDESv1::CardReader>(rig->tag, nullptr, AID);
        testing::internal::CaptureStdout();
        const bool built = reader->writeEnvFile(c.expected);
        const std::string trace = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(built) << error();
        EXPECT_NE(trace.find("buffer after: "), std::string::npos);
        const size_t n = c.bits / 8 + 1;
        ASSERT_LE(n, fixture.size());
        EXPECT_EQ(hexOf(reader->envImage()), hexOf(Bytes(fixture.begin(), fixture.begin() + static_cast<long>(n))));
        EXPECT_EQ(Bytes(fixture.begin() + static_cast<long>(n), fixture.end()), zeros(fixture.size() - n));
    }
}

TEST_F(Tovas, WriteEnvFileSkipsEqualBranchesAndRefusesBeforeAnyPush)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    clear();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(reader->writeEnvFile(card->data()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(reader->envImage().empty());
    EXPECT_EQ(capture.count(P + "Skipping file          : id=00, size=  29"), 2u);
    EXPECT_TRUE(rig->commands().empty());

    // Only the holder changed: the whole record is encoded, with the new profile number.
    VariantMap map = card->data();
    map["holder/profiles/0/profileNumber"] = 4u;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(reader->writeEnvFile(map)) << error();
    testing::internal::GetCapturedStdout();
    Bytes image = reader->envImage();
    image.resize(29, 0);
    Bytes expected = record("env_profile");
    expected[18] = 0x98; // the profile number's last three bits: 100 instead of 011
    EXPECT_EQ(hexOf(image), hexOf(expected));
    app().files.at(0).data = image;
    reader = std::make_shared<TovasDESv1::CardReader>(rig->tag, sam, AID);
    auto back = read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["holder/profiles/0/profileNumber"], U(4));

    struct Bad
    {
        const char* key;
        Variant value;
        const char* error;
    } const bad[] = {
        {"env/networkId", T("1234567"), "writeEnvFile: Network identifier of more than 6 hex digits"},
        {"env/networkId", T("12G"), "writeEnvFile: Not a hex digit!"},
        {"env/data2", T("AB"), "writeEnvFile: Environment data 2 of fewer than 2 bytes"},
        {"env/data2", T("ABC"), "writeEnvFile: Odd length!"},
        {"holder/profilesNr", 16, "writeEnvFile: More than 15 profiles"},
        {"holder/profilesNr", -1, "writeEnvFile: More than 15 profiles"},
        {"env/applicationVersionNumber", Variant(), "writeEnvFile: Key not found: env/applicationVersionNumber"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.error);
        VariantMap request = card->data();
        if (b.value.isNull())
            request.erase(b.key);
        else
            request[b.key] = b.value;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(reader->writeEnvFile(request));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(error(), b.error);
    }

    // A held card with text that is no UTF-8 (the bytes as a card may hold them) cannot be
    // compared: refused, not thrown.
    VariantMap odd = card->data();
    odd["holder/surname"] = T(std::string("\xE9T\xC9", 3));
    ASSERT_TRUE(write(odd));
    EXPECT_FALSE(reader->writeEnvFile(card->data()));
    EXPECT_EQ(error().rfind("writeEnvFile: ", 0), 0u) << error();
}

TEST_F(Tovas, PushHolderProfileWithOnlyTheEndDate)
{
    Bytes image;
    testing::internal::CaptureStdout();
    pushBits(image, 0, 0, true);
    const bool pushed = reader->pushHolderProfile(VariantMap({{"profileValidityEndDate", T("1997-01-03")}}), image, 7);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pushed);
    // Bitmap 100, then the day count 2 in 14 bits.
    EXPECT_EQ(image, (Bytes{0x80, 0x01, 0x00}));
}

TEST_F(Tovas, ReadFailuresKeepThePreviousCard)
{
    struct Case
    {
        const char* what;
        std::function<void(Sim::DESFireCard::Application&)> change;
        std::string error;
    } const cases[] = {
        {"no file 0", [](auto& a) { a.files.erase(0); }, "readDataFile: " + chipText(DESFire::FileNotFound)},
        {"event log 1 all ones", [](auto& a) { a.files.at(3).data = Bytes(29, 0xFF); },
         "fillEventLog: popBits: 2 bytes needed for 16 bits, 1 left"},
        {"contract 1 all ones", [](auto& a) { a.files.at(16).data = Bytes(29, 0xFF); },
         "fillContractData: popBits: 2 bytes needed for 11 bits, 0 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUp("tovasdesv1");
        const auto previous = read(0, 0);
        ASSERT_TRUE(previous);
        // The reader forgets selection and key, so the next read goes to the changed card.
        reader->setError("test", "card changed");
        c.change(app());
        EXPECT_FALSE(reader->read(0, 0));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(error(), c.error);
        ASSERT_TRUE(reader->activeCard());
        EXPECT_EQ(reader->activeCard()->data(), previous->data());
    }
}

TEST_F(Tovas, CountersNeedEntry0x22)
{
    app().keys[3].value = Bytes(16, 0x33);
    EXPECT_FALSE(reader->read(0, 0));
    EXPECT_EQ(error(), "authenticate: " + chipText(DESFire::AuthenticationError));
    EXPECT_TRUE(logged(capture, "E " + P + "ERROR: Operation 'authenticate' failed: " + chipText(DESFire::AuthenticationError)));
    // No counter and no contract read.
    EXPECT_EQ(rig->count(0x6C), 0u);
    EXPECT_EQ(files(0xBD), (std::vector<int>{0, 2, 3, 4, 5, 6, 9, 10, 11}));
    EXPECT_FALSE(reader->activeCard());
}

// --- writing ---------------------------------------------------------------------------------------------

TEST_F(Tovas, WriteReplacesTheHeldCardAndSendsNothing)
{
    const VariantMap request({{"anything", T("goes")}, {"counter1", U(5)}});
    // Without a held card it reads first.
    auto written = write(request);
    ASSERT_TRUE(written);
    EXPECT_EQ(rig->count(0xBD), 17u);
    EXPECT_EQ(written->data(), request);
    // With one: no exchange, exactly the request.
    clear();
    const VariantMap other({{"env/applicationVersionNumber", U(9)}});
    written = write(other);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->data(), other);
    EXPECT_EQ(reader->activeCard()->data(), other);
    EXPECT_TRUE(rig->commands().empty());
    EXPECT_EQ(samExchanges(), 0u);
    EXPECT_TRUE(logs("Writing Card."));
    EXPECT_EQ(app().files.at(12).value, 1000);

    // A read that fails leaves the write without a card.
    setUp("tovasdesv1");
    app().files.erase(0);
    EXPECT_FALSE(reader->write(request));
    EXPECT_EQ(error(), "readDataFile: " + chipText(DESFire::FileNotFound));
}

TEST_F(Tovas, ContractListIsWrittenWithMacAndCommitted)
{
    const Bytes fixed = record("list");
    EXPECT_EQ(hexOf(fixed), "1C28F210" + std::string(50, '0'));
    // Card key 3 of this card is entry 0x22 in version 0, diversified with the plain UID.
    setUp("tovasdesv1_list");
    app().files.at(2).data = zeros(29);
    EXPECT_TRUE(reader->writeContractListFile(VariantMap({{"activeContracts/contractsNr", 7}})));
    EXPECT_EQ(rig->commands(), (std::vector<uint8_t>{0x5A, 0x0A, 0xAF, 0x3D, 0xC7}));
    EXPECT_TRUE(logs("Authenticating         : des=03, sam=22, authMode=11"));
    EXPECT_EQ(hexOf(app().files.at(2).data), hexOf(fixed));

    // The commit lost: the write is aborted and the card keeps its list.
    setUp("tovasdesv1_list");
    app().files.at(2).data = zeros(29);
    rig->core->injectFault({Fault::Kind::NoAnswer, Medium::Card, -1, 5, 0});
    EXPECT_FALSE(reader->writeContractListFile(VariantMap()));
    EXPECT_EQ(error().rfind("commitTransaction: ", 0), 0u) << error();
    EXPECT_EQ(rig->commands().back(), 0xA7);
    EXPECT_EQ(app().files.at(2).data, zeros(29));
}

// --- creating --------------------------------------------------------------------------------------------

struct LayoutRow
{
    int no;
    const char* type;
    int size;     // bytes; record size; initial value of a value file
    int access;
};

// The application as the model dumps it, from a table of its files.
nlohmann::json application(int keys, int keySettings, int commSet, const std::vector<LayoutRow>& rows, bool test)
{
    nlohmann::json files = nlohmann::json::array();
    for (const LayoutRow& r : rows) {
        nlohmann::json f = {{"no", r.no}, {"type", r.type}, {"commSet", commSet}, {"accessRights", r.access}};
        const std::string type = r.type;
        if (type == "data" || type == "backup") {
            f["size"] = r.size;
            f["data"] = std::string(2 * static_cast<size_t>(r.size), '0');
        } else if (type == "value") {
            f.update({{"lowerLimit", 0}, {"upperLimit", test ? 0xFFFFFF : 0x7FFFFFFF}, {"value", r.size},
                      {"limitedCreditValue", 0}, {"limitedCreditEnabled", test}, {"freeGetValue", test}});
        } else {
            f.update({{"recordSize", r.size}, {"maxRecords", 10}, {"records", nlohmann::json::array()}});
        }
        files.push_back(f);
    }
    nlohmann::json keyList = nlohmann::json::array();
    for (int k = 0; k < keys; ++k) keyList.push_back({{"key", std::string(32, '0')}, {"version", 0}});
    return {{"aid", AID}, {"keySettings", keySettings}, {"numberOfKeys", keys}, {"keys", keyList}, {"files", files}};
}

nlohmann::json productionLayout()
{
    std::vector<LayoutRow> rows = {{0, "backup", 29, 0xE11F}, {1, "linear", 1, 0xE31F}, {2, "backup", 29, 0xE32F},
                                   {3, "backup", 29, 0xE32F}, {4, "backup", 29, 0xE32F}, {5, "backup", 29, 0xE32F},
                                   {6, "backup", 29, 0xE32F}, {8, "data", 32, 0xEFFF},   {9, "backup", 29, 0xE32F},
                                   {10, "backup", 29, 0xE32F}, {11, "backup", 29, 0xE32F}};
    for (int no = 12; no <= 15; ++no) rows.push_back({no, "value", 0, 0x332F});
    for (int no = 16; no <= 23; ++no) rows.push_back({no, "backup", 29, 0xE22F});
    rows.insert(rows.end(), {{24, "backup", 31, 0xE32F}, {25, "backup", 30, 0xE32F}, {27, "backup", 32, 0x344F},
                             {28, "backup", 32, 0x344F}, {29, "linear", 1, 0xE34F}, {30, "data", 2, 0xE32F}});
    return application(6, 0x0B, 1, rows, false);
}

const std::vector<int> ProductionOrder = {0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15,
                                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 28, 29, 30};

nlohmann::json applicationOf(const Sim::DESFireCard& model)
{
    const nlohmann::json dump = nlohmann::json::parse(model.dump());
    for (const auto& a : dump["applications"])
        if (a["aid"] == AID) return a;
    return nullptr;
}

TEST_F(Tovas, WithoutSamCreateBuildsTheTestLayoutThatItsReadCannotRead)
{
    setUp("tovasdesv1_blank", false);
    EXPECT_FALSE(reader->create(false));
    EXPECT_EQ(error(), "readDataFile: " + chipText(DESFire::FileNotFound));
    const std::vector<LayoutRow> rows = {{1, "data", 16, 0xEEEE},   {2, "backup", 16, 0xEEEE}, {3, "backup", 16, 0xEEEE},
                                         {4, "backup", 16, 0xEEEE}, {5, "value", 0, 0xEEEE},   {8, "value", 0, 0xEEEE},
                                         {9, "value", 0xFFFF, 0xEEEE}, {10, "cyclic", 32, 0xEEEE},
                                         {11, "cyclic", 32, 0xEEEE}, {12, "data", 32, 0xEEEE},
                                         {13, "backup", 24, 0xEEEE}, {14, "backup", 24, 0xEEEE}};
    EXPECT_EQ(applicationOf(*rig->model), application(1, 0x0F, 0, rows, true));
    EXPECT_EQ(created(), (std::vector<int>{1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(rig->count(0xFC), 1u);
    EXPECT_TRUE(logs("Creating Card."));
}

TEST_F(Tovas, ResetNeedsKey5OfEntry0x13)
{
    const std::string before = rig->model->dump();
    EXPECT_FALSE(reader->create(false));
    EXPECT_EQ(error(), "authenticate: " + chipText(DESFire::AuthenticationError));
    EXPECT_EQ(rig->model->dump(), before);
    EXPECT_EQ(rig->count(0x3D), 0u);
}

TEST_F(Tovas, PrePersonalisationBuildsTheProductionLayout)
{
    struct Case
    {
        const char* card;
        std::string line; // the branch taken
        bool built;
    } const cases[] = {
        {"tovasdesv1_blank", "I " + P + "Successful authentication with fixed zeros key ===> This is an empty card!",
         true},
        {"tovasdesv1_picc06",
         "I " + P + "Successful authentication with 0x06 SAM key ===> This is an already personalized card!", true},
        {"tovasdesv1", "E " + P + "Authentication failed ===> Pre-personalization aborted!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        setUp(c.card);
        const std::string before = rig->model->dump();
        EXPECT_FALSE(reader->create(true));
        EXPECT_TRUE(logged(capture, c.line));
        if (!c.built) {
            EXPECT_EQ(rig->model->dump(), before);
            continue;
        }
        EXPECT_EQ(applicationOf(*rig->model), productionLayout());
        EXPECT_EQ(created(), ProductionOrder);
        EXPECT_EQ(rig->model->application(AID)->keySettings, 0x0B);
        // The application keys are still the defaults: the closing read fails at the counters.
        EXPECT_EQ(error(), "authenticate: " + chipText(DESFire::AuthenticationError));
        // The closing read finds the new files' zero bytes in the reader's cache.
        EXPECT_EQ(files(0xBD), std::vector<int>{});
        const auto lines = capture.withPrefix(P);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("Operation completed in ", 0) == 0; }),
                  lines.end());
    }
}

// The card taken away after any exchange of pre-personalisation: the next create on the card
// builds the whole layout.
TEST_F(Tovas, PrePersonalisationInterruptedAnywhereIsRebuiltWhole)
{
    setUp("tovasdesv1_blank");
    EXPECT_FALSE(reader->create(true));
    const size_t exchanges = rig->commands().size();
    ASSERT_GT(exchanges, 35u);
    for (size_t k = 1; k <= exchanges; ++k) {
        SCOPED_TRACE("card leaves after exchange " + std::to_string(k));
        setUp("tovasdesv1_blank");
        rig->core->injectFault({Fault::Kind::CardLeaves, Medium::Card, -1, static_cast<int>(k), 0});
        EXPECT_FALSE(reader->create(true));
        rig->core->placeCard(rig->model);
        newReader();
        EXPECT_FALSE(reader->create(true));
        EXPECT_EQ(error(), "authenticate: " + chipText(DESFire::AuthenticationError));
        EXPECT_EQ(applicationOf(*rig->model), productionLayout());
    }
}

// The configured AID reaches the reader through the factory, with the first SAM.
TEST_F(Tovas, MadeByTheFactoryFromTheCardsApplication)
{
    const auto saved = RFID::CardReaderFactory::registry();
    RFID::CardReaderFactory::restore(nullptr);
    Cards::registerReaders();
    RFID::Config config;
    config.setDesfireCardTemplates({{static_cast<int>(AID), "TovasDESv1"}});
    const auto made = RFID::CardReaderFactory::create(config, rig->tag, {sam});
    const auto byName = RFID::CardReaderFactory::createFromTemplateName("TovasDESv1", rig->tag, {}, 0);
    RFID::CardReaderFactory::restore(saved);
    const auto tovas = std::dynamic_pointer_cast<TovasDESv1::CardReader>(made);
    ASSERT_TRUE(tovas);
    EXPECT_EQ(tovas->aid(), AID);
    ASSERT_TRUE(std::dynamic_pointer_cast<TovasDESv1::CardReader>(byName));
    EXPECT_EQ(std::dynamic_pointer_cast<TovasDESv1::CardReader>(byName)->aid(), AID);
    auto card = made->read(0, 0);
    ASSERT_TRUE(card) << made->error().what();
    EXPECT_EQ(card->data().toJson(), handWrittenCard());
}

} // namespace
