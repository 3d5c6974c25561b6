// The UrbiDESv1 reader against the DESFire card model and the ZQ SAM model in slot 0 (in
// process), card and SAM exchanges counted from the reader core's log. The card and SAM images
// come from the independent Python cross-check, encoded from the layout tables; the map a read
// gives is written out by hand (tests/cards/urbidesv1_card.json).
#include "String.h"
#include "cards/Cards.h"
#include "cards/UrbiDESv1/CardReader.h"
#include "cards/UrbiDESv1/Layout.h"
#include "nfc/MifareSAM.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Config.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "support/DESFireReaderTesting.h"
#include "support/LogCapture.h"
#include "support/UrbiDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

using NFC::Bytes;
using NFC::DESFire;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;
using UrbiDESv1::CardReader;
using json = nlohmann::json;

namespace {

// File lookups in the model use this id, and the factory test spells the same number as the text
// "415431" in its configuration. A change here has to be made there too.
constexpr uint32_t AID = 0x415431;
// LogCapture is filtered by this prefix. The lines that come back are compared without it, as in
// logs("No active SAM!").
const std::string P = "[UrbiDESv1] ";

// The counters expected from the ZQ SAM. They are compared as one JSON object with the samMetadata
// attached to a failed read's error, so an additional or absent key fails as surely as a wrong
// number.
const json Balances = {{"samTransSN", 77}, {"countBal", 100}, {"daysBal", 30}, {"minutesBal", 600},
                       {"valueBal", 50000}};

// The card model with one byte more at the end of every ReadData answer of one file: a card
// that hands out more than it was asked for, which the model itself never does.
class LongReadCard : public Sim::CardModel {
public:
    // The wrapped card is shared with the rig, so whatever a test changed in the model still shows
    // through the wrapper. Apart from the one appended byte, answers are the model's own.
    LongReadCard(std::shared_ptr<Sim::DESFireCard> card, uint8_t file) : m_card(std::move(card)), m_file(file) {}
    NFC::Bytes uid() const override { return m_card->uid(); }
    uint16_t atqa() const override { return m_card->atqa(); }
    uint8_t sak() const override { return m_card->sak(); }
    NFC::Bytes ats() const override { return m_card->ats(); }
    void activate() override { m_card->activate(); }
    void deactivate() override { m_card->deactivate(); }
    std::string kind() const override { return m_card->kind(); }
    bool apdu(const NFC::Bytes& request, NFC::Bytes& answer) override
    {
        // The flag is set by the command that opens a read and left alone by 0xAF, which only asks
        // for the next frame. Without that exception a file sent in several frames, such as file
        // 16, would lose the flag before its last frame arrived.
        if (!request.empty() && request[0] != 0xAF) m_reading = request[0] == 0xBD && request.size() > 1 && request[1] == m_file;
        const bool ok = m_card->apdu(request, answer);
        // Status 0x00 marks the final frame; earlier frames carry another status and pass
        // unchanged. A whole read therefore grows by exactly one byte however many frames it
        // takes: the 50 bytes of file 4 arrive as 51.
        if (ok && m_reading && !answer.empty() && answer[0] == 0x00) answer.push_back(0x5A);
        return ok;
    }

private:
    std::shared_ptr<Sim::DESFireCard> m_card;
    uint8_t m_file;
    // Has to live in the object because a read can span several apdu() calls.
    bool m_reading = false;
};

// Members public: the case tables reach them from lambdas.
class UrbiDESv1Test : public ::testing::Test {
public:
    // Tests start with the full card and the ZQ SAM. Those needing something else call use()
    // again, which replaces the rig, the SAM and the reader.
    void SetUp() override { use(); }

    // Zq answers the balance commands, Mifare is a SAM that has no such counters, and None builds
    // the reader with a null SAM.
    enum class Sam { Zq, Mifare, None };
    /// A fresh rig with the full card and the reader on it.
    void use(Sam kind = Sam::Zq, int mode = 0, const std::string& image = UrbiDESTesting::image("urbidesv1_card"))
    {
        // The old reader is let go before the rig it was built on. A new reader also means empty
        // caches, so a test may change the card after use() and be sure that the first read sees
        // the change.
        reader.reset();
        rig = std::make_unique<DESFireReaderTesting::Rig>(image, mode);
        // Cleared here because Sam::None takes neither branch below. Without this the SAM of the
        // previous rig would be handed to the new reader.
        sam = nullptr;
        if (kind == Sam::Zq) {
            sam = UrbiDESTesting::insertZqSam(*rig->core, rig->driver);
        } else if (kind == Sam::Mifare) {
            // The model goes into slot 0 before the ISO7816 object for that slot powers it on. The
            // order matters, since MifareSAM is constructed from the ATR that powerOn() fills in.
            EXPECT_TRUE(rig->core->insertSam(
                0, Sim::MifareSamModel::fromJson(DESFireReaderTesting::image("mifaresam_sam"))));
            Bytes atr;
            auto slot = std::make_shared<NFC::ISO7816>(rig->driver, 0);
            EXPECT_TRUE(slot->powerOn(&atr));
            sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        }
        makeReader();
    }
    void makeReader()
    {
        // Building the rig, the SAM and the reader may leave exchanges and log lines behind. They
        // are dropped last, so that the counts in a test begin with its own first read.
        reader = std::make_shared<CardReader>(rig->tag, sam);
        clear();
    }
    /// The card replaced by one that answers a byte too many for a read of file.
    void longReads(uint8_t file)
    {
        // Only the card in the field changes; the reader object stays, with the card it holds. The
        // search afterwards is needed to activate the newly placed card before the reader talks to
        // it.
        rig->core->placeCard(std::make_shared<LongReadCard>(rig->model, file));
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(rig->driver->searchTag(type, uid, ats, 1000));
        // The reader's chip object talks through the same driver: it now reaches the wrapper.
    }
    // Empties both records together, the exchanges and the log lines, so that counts and messages
    // checked afterwards belong to the same stretch of the test.
    void clear()
    {
        rig->clear();
        capture.clear();
    }
    std::shared_ptr<RFID::Card> read(unsigned int u = 0, unsigned int t = 0)
    {
        // Reports a failure without stopping, because ASSERT macros cannot be used in a function
        // that returns a value. The caller has to test the pointer before using it. Tests that
        // expect a failure call reader->read() directly.
        auto card = reader->read(u, t);
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    // Gives access to the model's own file, so writing through the reference changes the card. The
    // reference belongs to the current rig: fetch it again after use(). A file number the
    // application lacks makes at() throw.
    Sim::DESFireCard::File& file(uint8_t no) { return rig->model->application(AID)->files.at(no); }
    std::vector<std::string> lines() const { return capture.withPrefix(P); }
    bool logs(const std::string& line) const
    {
        // Compares whole lines. A message with a changing part, such as the duration in the
        // closing line, needs a prefix test on lines() instead.
        const auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    /// The file number of every card exchange with this command, in order.
    std::vector<int> files(uint8_t command) const
    {
        std::vector<int> out;
        // Looks only at the byte after the command, so a file sent in two frames counts once: the
        // 0xAF request for the second frame is not matched. For select (0x5A) that byte is part of
        // the application id, and only the length of the list means anything.
        for (const auto& e : rig->core->log())
            if (e.medium == Medium::Card && e.request.size() > 1 && e.request[0] == command) out.push_back(e.request[1]);
        return out;
    }
    size_t samCommands(uint8_t ins) const
    {
        size_t n = 0;
        // In a SAM APDU the instruction is the second byte, after the class, whereas a native card
        // command comes first in its request. Each match adds true, which counts as 1.
        for (const auto& e : rig->core->log())
            n += e.medium == Medium::Sam && e.request.size() > 1 && e.request[1] == ins;
        return n;
    }

    // Members are destroyed in reverse order: the reader goes first, then the SAM, the rig and
    // finally the log capture. Keep this order when adding members, so that nothing outlives what
    // it was built on.
    LogCapture capture;
    std::unique_ptr<DESFireReaderTesting::Rig> rig;
    std::shared_ptr<NFC::SAM> sam;
    std::shared_ptr<CardReader> reader;
};

// --- reading the whole card --------------------------------------------------------------------

TEST_F(UrbiDESv1Test, FullCardReadsToTheExpectedMap)
{
    auto card = read(2, 2);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name(), "UrbiDESv1");
    const VariantMap& map = card->data();
    EXPECT_EQ(map.toJson(), UrbiDESTesting::expectedCard()) << map.toJson().dump(1);
    EXPECT_EQ(map["topupLog/_size"], Variant(2u));
    EXPECT_EQ(map["usageLog/_size"], Variant(2u));
    EXPECT_EQ(reader->error().code(), RFID::Error::NoError);
    EXPECT_EQ(reader->activeCard()->data(), map);
    // 8- and 16-bit fields signed, 32-bit fields and value files unsigned, flags bool, codes
    // and dates text. A product or log record is stored as one map, through its JSON form: its
    // numbers come back unsigned.
    const std::pair<const char*, Variant::Type> types[] = {
        {"cardInfo/version", Variant::Int},           {"cardInfo/productCode", Variant::Int},
        {"cardInfo/maxBalance", Variant::UInt},       {"cardInfo/extraInfo", Variant::Bool},
        {"cardInfo/mediaType", Variant::Text},        {"profileInfo/issueStatusCode", Variant::Int},
        {"profileInfo/profileId", Variant::UInt},     {"profileInfo/birthDate", Variant::Text},
        {"products/0/productNr", Variant::UInt},      {"products/0/zone/start", Variant::UInt},
        {"products/1/zone/end", Variant::UInt},       {"products/0/deviceId", Variant::UInt},
        {"products/0/useStartDate", Variant::Bool},   {"counter", Variant::UInt},
        {"balance", Variant::UInt},                   {"prodStartDate0", Variant::Text},
        {"usageLog/0/accTripAmount", Variant::UInt},  {"topupLog/0/balance", Variant::UInt},
        {"samMetadata/valueBal", Variant::UInt},      {"busTramInfo/routeId", Variant::Int},
    };
    // The JSON comparison above cannot tell an Int from a UInt holding the same number, so the
    // types are checked separately.
    for (const auto& [key, type] : types) EXPECT_EQ(map[key].type(), type) << key;

    // The budget: one select, four ReadData, six GetValue in the order of the files, one
    // record per asked entry, five balance commands; no authentication.
    EXPECT_EQ(files(0x5A).size(), 1u);
    // This order is what the fault positions in FailuresKeepTheHeldCardAndTheirOwnError count on.
    // If the reader changes it, those positions have to move as well.
    EXPECT_EQ(files(0xBD), (std::vector<int>{2, 4, 16, 27}));
    EXPECT_EQ(files(0x6C), (std::vector<int>{26, 5, 12, 13, 14, 15}));
    EXPECT_EQ(files(0xBB), (std::vector<int>{20, 20, 6, 6}));
    // These are the three DESFire authentication commands (ISO, AES and the older DES form order
    // aside), summed so that one check covers them all.
    EXPECT_EQ(rig->count(0x1A) + rig->count(0x0A) + rig->count(0xAA), 0u);
    EXPECT_EQ(samCommands(0x56), 5u);
    EXPECT_EQ(lines().back().rfind("Operation completed in ", 0), 0u);

    // Again: the files from the caches, records and balances afresh.
    clear();
    auto again = read(2, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), map);
    // No select either: a successful read leaves the application selected for the next one. The
    // value files count as cached too, so a balance changed on the card between two such reads
    // would not be seen by the second.
    EXPECT_EQ(rig->count(0x5A) + rig->count(0xBD) + rig->count(0x6C), 0u);
    EXPECT_EQ(files(0xBB), (std::vector<int>{20, 20, 6, 6}));
    EXPECT_EQ(samCommands(0x56), 5u);
}

// Each case changes the card and looks at what one key reads.
TEST_F(UrbiDESv1Test, FieldCases)
{
    // A row names the change, the one key it should affect and the value expected there. Two rows
    // may make the same change to look at two keys, as with zone bytes 02 05.
    struct Case
    {
        const char* what;
        std::function<void(UrbiDESv1Test&)> change;
        const char* key;
        Variant value;
    };
    // Overwrites bytes in place, so the file keeps its length and still passes the reader's length
    // checks. The returned lambda captures by copy, as it runs long after this call has ended. In
    // file 16 a product takes 32 bytes: offset 10 in product 0 is offset 42 in product 1, and 19
    // is 51.
    const auto bytes = [](uint8_t no, size_t offset, Bytes b) {
        return [=](UrbiDESv1Test& t) { std::copy(b.begin(), b.end(), t.file(no).data.begin() + offset); };
    };
    // The model holds a signed value while the reader reports an unsigned one. 0x80000000 is
    // stored as a negative number and must come back as 2147483648. The counter is reported as its
    // distance below 2100000000, so 2099999990 reads as 10.
    const auto value = [](uint8_t no, uint32_t v) {
        return [=](UrbiDESv1Test& t) { t.file(no).value = static_cast<int32_t>(v); };
    };
    // The last record is the newest, and it is the one that read(1, 0) returns as usageLog/0.
    const auto usage = [](size_t offset, Bytes b) {
        return [=](UrbiDESv1Test& t) {
            Bytes& r = t.file(6).records.back();
            std::copy(b.begin(), b.end(), r.begin() + offset);
        };
    };
    // Packed fields, traced: 44 6F is 0x446F, which is 7 bits of year 34, 4 of month 3 and 5 of
    // day 15, giving 2024-03-15 from 1990. In 0x3CC2A780 the groups are 6, 4, 5, 5 and 6 bits: 15,
    // 3, 1, 10 and 30, giving 2025-03-01 10:30. A month or day of 0 reads as 1. Usage bytes 34 12
    // are low byte first, 0x1234: the top 4 bits are the count 1, the other 12 the amount 0x234,
    // or 564.
    const Case cases[] = {
        {"extraInfo byte 2", bytes(2, 46, {2}), "cardInfo/extraInfo", Variant(false)},
        {"extraInfo byte 1", bytes(2, 46, {1}), "cardInfo/extraInfo", Variant(true)},
        {"card state 4", bytes(2, 31, {4}), "cardInfo/cardState", Variant("unknown")},
        {"media nibble 10", bytes(2, 3, {0xA2}), "cardInfo/mediaType", Variant("unknown")},
        {"media nibble 9", bytes(2, 3, {0x92}), "cardInfo/mediaType", Variant("NFC")},
        {"staff nibble 9", bytes(2, 4, {0x91}), "cardInfo/staffType", Variant("unknown")},
        {"algorithm AES", bytes(2, 5, {0x01}), "cardInfo/algorithm", Variant("AES")},
        {"algorithm other", bytes(2, 5, {0x02}), "cardInfo/algorithm", Variant("unknown")},
        {"BCD month and day 00", bytes(2, 22, {0x20, 0x24, 0x00, 0x00}), "cardInfo/issueDate", Variant("2024-01-01")},
        {"start date 44 6F", bytes(4, 3, {0x44, 0x6F}), "profileInfo/startDate", Variant("2024-03-15")},
        {"start date 00 00", bytes(4, 3, {0x00, 0x00}), "profileInfo/startDate", Variant("1990-01-01")},
        {"language 1", bytes(4, 7, {0x01}), "profileInfo/language", Variant("unknown")},
        {"language 0x9B", bytes(4, 7, {0x9B}), "profileInfo/language", Variant("Spanish")},
        {"profile 8", bytes(4, 8, {0x08}), "profileInfo/profileCode", Variant("unknown")},
        {"sale status 0", bytes(4, 15, {0}), "profileInfo/saleStatus", Variant("no sale")},
        {"sale status 7", bytes(4, 15, {7}), "profileInfo/saleStatus", Variant("unknown")},
        {"sale status 7, raw", bytes(4, 15, {7}), "profileInfo/saleStatusCode", Variant(7)},
        {"issue status 6", bytes(4, 2, {6}), "profileInfo/issueStatus", Variant("unknown")},
        {"issue status 6, raw", bytes(4, 2, {6}), "profileInfo/issueStatusCode", Variant(6)},
        {"issue status 5", bytes(4, 2, {5}), "profileInfo/issueStatus", Variant("anonymousIssuedCharged")},
        {"profile id", bytes(4, 34, {0xFF, 0xFF, 0xFF, 0xFE}), "profileInfo/profileId", Variant(4294967294u)},
        {"product 1 use start byte 0", bytes(16, 42, {0}), "products/1/useStartDate", Variant(true)},
        {"product 0 use start byte 5", bytes(16, 10, {5}), "products/0/useStartDate", Variant(false)},
        {"product 0 type 0", bytes(16, 1, {0}), "products/0/productType", Variant("")},
        {"product 1 zone FF 07: normal", bytes(16, 51, {0xFF, 0x07}), "products/1/zone/allowedCount", Variant(7)},
        {"product 0 zone 02 05: limited", bytes(16, 19, {0x02, 0x05}), "products/0/zone/type", Variant("limited")},
        {"product 0 zone 02 05: no count", bytes(16, 19, {0x02, 0x05}), "products/0/zone/allowedCount", Variant(0)},
        {"product 0 head", bytes(16, 0, {0xFE}), "products/0/lokomar/allowPassInURBI", Variant(false)},
        {"product 0 issued in year field 0", bytes(16, 6, {0x00, 0x00, 0xA7, 0x80}), "products/0/issueDate",
         Variant("1990-01-01T10:30:00Z")},
        {"counter at its start", value(26, 2100000000u), "counter", Variant(0u)},
        {"counter 10 down", value(26, 2099999990u), "counter", Variant(10u)},
        {"start date value", value(15, 0x3CC2A780u), "prodStartDate1", Variant("2025-03-01T10:30:00Z")},
        {"start date year field 0", value(14, 0x0000A780u), "prodStartDate0", Variant("1990-01-01T10:30:00Z")},
        {"purse above 2^31", value(5, 0x80000000u), "balance", Variant(2147483648u)},
        {"accumulated trips 34 12", usage(48, {0x34, 0x12}), "usageLog/0/accTripCount", Variant(1)},
        {"accumulated amount 34 12", usage(48, {0x34, 0x12}), "usageLog/0/accTripAmount", Variant(564)},
        {"accumulated FF F0", usage(48, {0xFF, 0xF0}), "usageLog/0/accTripCount", Variant(15)},
        {"airport byte FE", usage(50, {0xFE}), "usageLog/0/airport/pass2/checkOut", Variant(false)},
        {"airport byte FF: pass 1", usage(50, {0xFF}), "usageLog/0/airport/pass1/checkIn", Variant(false)},
        {"airport byte 01", usage(50, {0x01}), "usageLog/0/airport/pass2/checkOut", Variant(true)},
        {"usage head 0xDF", usage(2, {0xDF}), "usageLog/0/checkOut", Variant(false)},
        {"usage head 0xDF: version", usage(2, {0xDF}), "usageLog/0/mapVersion", Variant(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each row, since changes would otherwise pile up on the card and the
        // reader would answer from the files it has cached.
        use();
        c.change(*this);
        // One usage record is asked for because some keys lie under usageLog/0; no row looks at
        // the top-up log.
        auto card = read(1, 0);
        ASSERT_TRUE(card);
        // Compared as text: the type of a field inside a stored record is its JSON form's.
        EXPECT_EQ(card->data()[c.key].toString(), c.value.toString());
    }
}

TEST(UrbiDESv1Tables, EveryRowBothWaysAndTheUnknowns)
{
    const std::vector<std::string> media = {"none",        "smartCard",       "mifareClassic", "mifarePlus",
                                            "mifareULStandard", "mifareULC",  "mifareULEV148", "mifareULEV128",
                                            "mifareDESFire", "NFC"};
    // Media and staff codes are nibbles, so 0 to 15 is the full range. The other tables are keyed
    // by a byte and are tried with all 256 values. The casts deliberately produce codes that have
    // no enumerator.
    for (int code = 0; code < 16; ++code)
        EXPECT_EQ(CardReader::mediaTypeToStr(static_cast<CardReader::MediaType>(code)),
                  code < 10 ? media[static_cast<size_t>(code)] : "unknown");
    const std::vector<std::string> staff = {"none",         "cashOperator", "inspector",     "busDriver",
                                            "CIToperator",  "supervisor",   "stationStaff",  "administrator",
                                            "maintenanceMan"};
    for (int code = 0; code < 16; ++code)
        EXPECT_EQ(CardReader::staffTypeToStr(static_cast<CardReader::StaffType>(code)),
                  code < 9 ? staff[static_cast<size_t>(code)] : "unknown");
    const std::vector<std::string> states = {"issued", "active", "deactivated", "disposed"};
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(CardReader::cardStateToStr(static_cast<CardReader::CardState>(code)),
                  code < 4 ? states[static_cast<size_t>(code)] : "unknown");

    // The tables that convert both ways: every row, then codes and texts they lack.
    const std::vector<std::string> issue = {"firstIssued", "reIssuedNoCharge", "reIssuedCharged", "terminated",
                                            "anonymousIssuedFree", "anonymousIssuedCharged"};
    for (int code = 0; code < 256; ++code) {
        const auto text = CardReader::issueStatusToStr(static_cast<CardReader::IssueStatus>(code));
        EXPECT_EQ(text, code < 6 ? issue[static_cast<size_t>(code)] : "unknown");
        // Only texts of known codes are converted back. "unknown" stands for many codes and cannot
        // return the one it came from.
        if (code < 6) {
            EXPECT_EQ(CardReader::issueStatusFromStr(text), code);
        }
    }
    const std::pair<int, std::string> languages[] = {{0, "none"},     {0x2C, "English"}, {0x33, "France"},
                                                     {0x58, "Korean"}, {0x71, "Greek"},  {0x8A, "Russian"},
                                                     {0x9B, "Spanish"}};
    // Language codes are sparse, so the expected text is looked up by code instead of by position.
    // A code missing from the list keeps "unknown".
    for (int code = 0; code < 256; ++code) {
        std::string want = "unknown";
        for (const auto& [c, t] : languages)
            if (c == code) want = t;
        EXPECT_EQ(CardReader::profileLanguageToStr(static_cast<CardReader::ProfileLanguage>(code)), want) << code;
        if (want != "unknown") {
            EXPECT_EQ(CardReader::profileLanguageFromStr(want), code);
        }
    }
    const std::vector<std::string> profiles = {"none",   "adult",    "children", "teenagers",
                                               "senior", "disabled", "student",  "beneficiary"};
    for (int code = 0; code < 256; ++code) {
        const auto text = CardReader::profileCodeToStr(static_cast<CardReader::ProfileCode>(code));
        EXPECT_EQ(text, code < 8 ? profiles[static_cast<size_t>(code)] : "unknown");
        if (code < 8) {
            EXPECT_EQ(CardReader::profileCodeFromStr(text), code);
        }
    }
    // Matching is case-sensitive, and the fallbacks differ: an unmatched issue status gives 255,
    // which is no valid code, while an unmatched language or profile gives 0, the same as "none".
    // A caller cannot tell a misspelt language from a card with none set.
    EXPECT_EQ(CardReader::issueStatusFromStr("FirstIssued"), 255);
    EXPECT_EQ(CardReader::issueStatusFromStr("unknown"), 255);
    EXPECT_EQ(CardReader::profileLanguageFromStr("German"), 0);
    EXPECT_EQ(CardReader::profileLanguageFromStr("english"), 0);
    EXPECT_EQ(CardReader::profileCodeFromStr(""), 0);
    EXPECT_EQ(CardReader::profileCodeFromStr("Adult"), 0);
}

// --- logs ----------------------------------------------------------------------------------------

TEST_F(UrbiDESv1Test, LogsAreBoundedByTheAskTheLimitAndTheCard)
{
    // The top-up log (file 20) is read before the usage log (file 6), up to 9 records each. Asking
    // 20 of 3 top-ups sends four reads, the fourth finding nothing; asking 20 of 12 usages stops
    // after nine. A log that was not asked for sends no read and leaves no key, while an empty one
    // leaves a key of size 0.
    struct Case
    {
        unsigned int usage, topup;
        size_t usageOnCard, topupOnCard;
        int usageSize, topupSize; // -1: no key
        std::vector<int> records; // the files of the ReadRecords sent
    } const cases[] = {
        {0, 0, 12, 3, -1, -1, {}},
        {1, 0, 5, 3, 1, -1, {6}},
        {20, 20, 12, 3, 9, 3, {20, 20, 20, 20, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
        {20, 20, 0, 0, 0, 0, {20, 6}},
        {9, 9, 9, 9, 9, 9, {20, 20, 20, 20, 20, 20, 20, 20, 20, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.usage << "/" << c.topup);
        use();
        auto& usage = file(6).records;
        auto& topup = file(20).records;
        // Drops the oldest records and keeps the newest. The min() keeps the iterator from moving
        // before the start when the image holds fewer records than the row wants.
        usage.erase(usage.begin(), usage.end() - static_cast<std::ptrdiff_t>(std::min(c.usageOnCard, usage.size())));
        while (topup.size() < c.topupOnCard) topup.insert(topup.begin(), topup.front());
        topup.erase(topup.begin(), topup.end() - static_cast<std::ptrdiff_t>(c.topupOnCard));
        auto card = read(c.usage, c.topup);
        ASSERT_TRUE(card);
        const VariantMap& map = card->data();
        for (const auto& [key, size] : {std::pair{"usageLog", c.usageSize}, std::pair{"topupLog", c.topupSize}}) {
            SCOPED_TRACE(key);
            if (size < 0) {
                EXPECT_TRUE(map.get(key).isNull());
                continue;
            }
            EXPECT_EQ(map[std::string(key) + "/_size"], Variant(static_cast<unsigned int>(size)));
            // For size 0 the index would be -1; the second half of the condition makes the check
            // pass then. Together with the next line it shows that entries stop exactly at the
            // size reported.
            EXPECT_FALSE(map.get(String::format("%s/%d", key, size - 1)).toMap().empty() && size > 0);
            EXPECT_TRUE(map.get(String::format("%s/%d", key, size)).isNull());
        }
        EXPECT_EQ(files(0xBB), c.records);
        // True when a log ran out before reaching the number asked or the limit of 9. Three
        // top-ups of 20 asked is 3 < 9, so the message is due; nine of nine is not. The test for
        // >= 0 has to come before the cast, which would turn -1 into a huge number.
        const bool ended = (c.usageSize >= 0 && static_cast<unsigned>(c.usageSize) < std::min(c.usage, 9u))
                        || (c.topupSize >= 0 && static_cast<unsigned>(c.topupSize) < std::min(c.topup, 9u));
        EXPECT_EQ(logs("Record not found. Aborting."), ended);
    }
    // Usage 1 of five records: the newest.
    use();
    auto& usage = file(6).records;
    usage.erase(usage.begin(), usage.end() - 5);
    auto card = read(1, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data()["usageLog/0/serialNo"].toString(), "11");
}

// --- the SAM's balances --------------------------------------------------------------------------

TEST_F(UrbiDESv1Test, BalancesNeedTheZqSam)
{
    // The ZQ SAM: the five counters (FullCardReadsToTheExpectedMap has their values).
    auto card = read();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data().get("samMetadata").toMap().keys().size(), 5u);

    // A MIFARE SAM has none: the card without them, the balance query's error kept.
    use(Sam::Mifare);
    card = read();
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->data().get("samMetadata").isNull());
    EXPECT_TRUE(logs("Failed to get samMetadata after successful card reading!"));
    // The read succeeded although an error is set. Callers have to judge by the returned card, not
    // by error(), which here tells only about the balances.
    EXPECT_EQ(reader->error().code(), 202);
    EXPECT_EQ(reader->error().what(), "getSAMbalanceData: " + reader->desfire()->errorstr(DESFire::UnknownError));
    EXPECT_EQ(reader->activeCard()->data(), card->data());

    // No SAM: only the warning.
    use(Sam::None);
    card = read();
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->data().get("samMetadata").isNull());
    EXPECT_TRUE(logs("No active SAM!"));
    EXPECT_TRUE(logs("Failed to get samMetadata after successful card reading!"));
    // Unlike a SAM that fails the query, an absent one leaves no error behind.
    EXPECT_EQ(reader->error().code(), 0);
}

// --- failures ------------------------------------------------------------------------------------

// After a good read the selection is dropped, so the failing read starts from the card; it
// returns nothing, keeps the held card and reports the failing step with the SAM's balances; the
// next read selects again.
TEST_F(UrbiDESv1Test, FailuresKeepTheHeldCardAndTheirOwnError)
{
    struct Case
    {
        const char* what;
        std::function<void(UrbiDESv1Test&)> arm;
        std::string error;
        Sam sam = Sam::Zq;
    };
    // The position counts card exchanges from the moment the fault is armed, so it has to be armed
    // after the successful read and directly before the one meant to fail.
    const auto fault = [](Fault::Kind kind, int after, int value) {
        return [=](UrbiDESv1Test& t) { t.rig->core->injectFault({kind, Medium::Card, -1, after, value}); };
    };
    const auto longer = [](uint8_t no) { return [=](UrbiDESv1Test& t) { t.longReads(no); }; };
    // Both texts are copied out now, because use() replaces this reader for each case.
    const std::string text = reader->desfire()->errorstr(DESFire::PermissionDenied);
    const std::string absent = reader->desfire()->errorstr(DESFire::ApplicationNotFound);
    // Continuing the count: 6 is file 27, 7 to 12 are the value files starting with 26, 13 is the
    // top-up record and 14 the usage record, as read(1, 1) asks for one of each. Position 7 thus
    // hits the first GetValue and 14 the last exchange. A surplus byte is caught by the step that
    // knows the file's length, so those errors name that step.
    const Case cases[] = {
        // Exchanges of the read: 1 select, 2-5 ReadData 2, 4, 16 (two frames), 27 ...
        {"holder profile short", fault(Fault::Kind::Truncate, 3, 1), "readDataFile: Invalid response size"},
        {"holder profile long", longer(4),
         "readCardholderProfile: Wrong HOLDER_PROFILE file length received (expected: 50 - received: 51)"},
        {"card info long", longer(2), "readCardInfo: Wrong CARD_INFO file length received (expected: 48 - received: 49)"},
        {"products long", longer(16),
         "readCardProducts: Wrong PASS_ISSUE file length received (expected: 64 - received: 65)"},
        {"util1 long", longer(27), "readUtil1File: Wrong Util1 file length received (expected: 32 - received: 33)"},
        {"no application", fault(Fault::Kind::ReplaceStatus, 1, 0xA0), "selectApplication: " + absent},
        {"value file refused", fault(Fault::Kind::ReplaceStatus, 7, 0x9D), "readValueFile: " + text},
        {"record refused", fault(Fault::Kind::ReplaceStatus, 14, 0x9D), "readRecord: " + text},
        {"record refused, MIFARE SAM", fault(Fault::Kind::ReplaceStatus, 14, 0x9D), "readRecord: " + text, Sam::Mifare},
        {"record refused, no SAM", fault(Fault::Kind::ReplaceStatus, 14, 0x9D), "readRecord: " + text, Sam::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.sam);
        auto held = read(1, 1);
        ASSERT_TRUE(held);
        // Without this the second read would use its caches and send only the two record reads, so
        // faults placed on the select, the files or the values would not be reached.
        reader->setError("test", "drop the selection");
        c.arm(*this);
        clear();
        EXPECT_FALSE(reader->read(1, 1));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), c.error);
        // Only the ZQ SAM can supply balances. With the other two kinds the error's metadata stays
        // a null JSON value.
        EXPECT_EQ(reader->error().samMetadata(), c.sam == Sam::Zq ? Balances : json()) << reader->error().samMetadata();
        if (c.sam == Sam::Mifare) {
            EXPECT_TRUE(logs("Failed to get samMetadata after a card reading/writing error!"));
        }
        EXPECT_EQ(reader->activeCard()->data(), held->data());
        // The next read goes to the card again (a fault still armed fires there: re-arm none).
        rig->core->clearFaults();
        clear();
        // The wrapper is still in the field and would spoil the next read too, as clearFaults()
        // does not remove it. The cases are recognised by the word "long" in their name, so a new
        // one using longer() has to contain it.
        if (std::string(c.what).find("long") != std::string::npos) continue;
        auto again = read(1, 1);
        ASSERT_TRUE(again);
        // One select shows that the failed read did not leave the application marked as selected;
        // the read started over from the card.
        EXPECT_EQ(rig->count(0x5A), 1u);
        EXPECT_EQ(again->data(), held->data());
    }
}

// Wherever the card leaves, the read gives the whole card or an error.
TEST_F(UrbiDESv1Test, CardLeavingGivesTheWholeCardOrAnError)
{
    const json full = UrbiDESTesting::expectedCard();
    read(2, 2);
    // Taken from a complete read, this bounds the loop below, which then follows the reader if its
    // number of exchanges changes.
    const size_t exchanges = rig->core->counters().cardExchanges;
    ASSERT_GT(exchanges, 10u);
    for (size_t at = 1; at <= exchanges; ++at) {
        SCOPED_TRACE(at);
        use();
        rig->core->injectFault({Fault::Kind::CardLeaves, Medium::Card, -1, static_cast<int>(at), 0});
        // Called directly, since read() of the fixture would report the expected null as a
        // failure.
        auto card = reader->read(2, 2);
        if (card) {
            // A complete card is accepted only when the departure falls on the last exchange.
            // Anywhere earlier, a returned card would mean that missing data had gone unnoticed.
            EXPECT_EQ(at, exchanges);
            EXPECT_EQ(card->data().toJson(), full);
        } else {
            EXPECT_EQ(reader->error().code(), 202);
            // The reader is new in each round, so there is no earlier card to keep. A half-read
            // one must not appear here.
            EXPECT_FALSE(reader->activeCard());
        }
    }
}

TEST_F(UrbiDESv1Test, CreateGivesNothingAndTouchesNothing)
{
    // An error is planted first so that the test can tell whether create() leaves it alone; an
    // empty error would look the same if create() had reset it.
    reader->setError("earlier", "failure");
    clear();
    for (bool prePerso : {true, false}) {
        EXPECT_FALSE(reader->create(prePerso));
        EXPECT_EQ(reader->error().what(), "earlier: failure");
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(rig->commands().empty());
}

TEST_F(UrbiDESv1Test, ACardWithoutTheApplication)
{
    use(Sam::Zq, 0, DESFireReaderTesting::image("blank"));
    EXPECT_FALSE(reader->read(0, 0));
    EXPECT_EQ(reader->error().what(), "selectApplication: " + reader->desfire()->errorstr(DESFire::ApplicationNotFound));
    // The SAM is asked even though the card failed at the very first step, because its balances do
    // not depend on the card.
    EXPECT_EQ(reader->error().samMetadata(), Balances);
}

// --- the factory -----------------------------------------------------------------------------------

TEST_F(UrbiDESv1Test, MadeByTheFactoryForTheConfiguredApplication)
{
    // The registry is shared by the whole process, so it is saved here and replaced by one holding
    // only what registerReaders() adds.
    const auto saved = RFID::CardReaderFactory::registry();
    RFID::CardReaderFactory::restore(nullptr);
    Cards::registerReaders();
    const RFID::Config config(json{{"cardTypes", {{"desfire", {{"415431", "UrbiDESv1"}}}}}});
    const auto configured = RFID::CardReaderFactory::create(config, rig->tag, {sam});
    const auto named = RFID::CardReaderFactory::createFromTemplateName("UrbiDESv1", rig->tag, {sam}, 0);
    const auto bare = RFID::CardReaderFactory::createFromTemplateName("UrbiDESv1", rig->tag, {}, 0);
    // Put back before the first ASSERT, which leaves the function on failure and would otherwise
    // hand the altered registry to later tests. The readers already made do not need it.
    RFID::CardReaderFactory::restore(saved);
    ASSERT_TRUE(std::dynamic_pointer_cast<CardReader>(configured));
    ASSERT_TRUE(std::dynamic_pointer_cast<CardReader>(named));
    ASSERT_TRUE(std::dynamic_pointer_cast<CardReader>(bare));
    // The first SAM is handed over, or none.
    auto card = configured->read(0, 0);
    ASSERT_TRUE(card) << configured->error().what();
    EXPECT_EQ(card->data()["samMetadata/samTransSN"], Variant(77u));
    ASSERT_TRUE(named->read(0, 0));
    // Drops the lines of the two readers that have a SAM, so the warning looked for below can only
    // come from the one without.
    clear();
    card = bare->read(0, 0);
    ASSERT_TRUE(card) << bare->error().what();
    EXPECT_TRUE(card->data().get("samMetadata").isNull());
    EXPECT_TRUE(logs("No active SAM!"));
}

} // namespace
