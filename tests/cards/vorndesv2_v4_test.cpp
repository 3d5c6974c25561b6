// The VornDESv2 and VornDESv4 readers against the DESFire card model and the MIFARE SAM model
// (in process, SAM unlocked by a host key), with card and SAM exchanges counted from the reader
// core's log. Card images and the expected card maps come from the independent Python
// cross-check; both formats share the key plan (and so the SAM image) of VornDESv3.
#include "String.h"
#include "cards/CardUtils.h"
#include "cards/Cards.h"
#include "cards/VornDESv2/CardReader.h"
#include "cards/VornDESv4/CardReader.h"
#include "nfc/MifareSAM.h"
#include "rfid/CardReaderFactory.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/VornDESTesting.h"

#include <gtest/gtest.h>
#include <functional>
#include <nlohmann/json.hpp>

using NFC::Bytes;
using NFC::DESFire;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;
using DESFireReaderTesting::golden;
using DESFireReaderTesting::goldenText;
using DESFireReaderTesting::image;
using DESFireReaderTesting::logged;

namespace {

// The exact log text of an authentication with card key 2, padding included. Tests look for it to
// prove that a write had to change keys, and for its absence to prove that key 1 was enough.
const std::string Auth2 = "Authenticating         : des=02, sam=13, authMode=11";

using V2 = VornDESTesting::Format<VornDESv2::CardReader, 0xA9C002>;
using V4 = VornDESTesting::Format<VornDESv4::CardReader, 0xA9C004>;

// Parsed rather than kept as text, so the comparison with a card map ignores key order and
// spacing.
nlohmann::json expectedJson(const std::string& name)
{
    return nlohmann::json::parse(goldenText(golden("read", name), "json"));
}

// One row of an expected file table. Which columns count depends on the type: data and cyclic
// files are compared by size, value files by their upper limit, and a row holds 0 where a column
// does not apply.
struct FileSpec
{
    int no;
    int type;
    // Four key numbers, one per hex digit: read, write, read and write, change. 0x1120 lets keys 1
    // and 2 write a data file; on a value file key 1 may debit, but only key 2 may credit. 0x1220
    // leaves writing to key 2. F denies the right to every key.
    uint16_t access;
    uint32_t size; // data size or record size
    int32_t value, upper;
};

// The application as the file table gives it, its keys the SAM entries diversified with the UID.
void expectApplication(Sim::DESFireCard& model, uint32_t aid, const std::vector<FileSpec>& table)
{
    const auto* app = model.application(aid);
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its own
    // checks.
    ASSERT_TRUE(app);
    EXPECT_EQ(app->keySettings, 0x0B);
    EXPECT_EQ(app->numberOfKeys, 3);
    // The names run from vorndesv3_card11 to vorndesv3_card13, so card key 2 belongs to SAM entry
    // 13, the pair seen in the key-2 log line.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(app->keys[k].value, golden("key", String::format("vorndesv3_card%02X", 0x11 + k)).b("key")) << k;
    // Equal counts, together with the lookup of each distinct number below, also rule out a file
    // that the table does not list.
    ASSERT_EQ(app->files.size(), table.size());
    for (const FileSpec& e : table) {
        SCOPED_TRACE(e.no);
        const auto& f = app->files.at(static_cast<uint8_t>(e.no));
        EXPECT_EQ(f.type, e.type);
        EXPECT_EQ(f.commSet, 3);
        EXPECT_EQ(f.accessRights, e.access);
        if (e.type == Sim::DESFireCard::Value) {
            EXPECT_EQ(f.lowerLimit, 0);
            EXPECT_EQ(f.upperLimit, e.upper);
            EXPECT_FALSE(f.limitedCreditEnabled);
            EXPECT_FALSE(f.freeGetValue);
        } else if (e.type == Sim::DESFireCard::CyclicRecord) {
            EXPECT_EQ(f.recordSize, e.size);
            EXPECT_EQ(f.maxRecords, 10u);
        } else {
            EXPECT_EQ(f.data.size(), e.size);
        }
    }
}

constexpr int Backup = Sim::DESFireCard::BackupData, Standard = Sim::DESFireCard::StandardData,
              Value = Sim::DESFireCard::Value, Cyclic = Sim::DESFireCard::CyclicRecord;

// --- VornDESv2 ---------------------------------------------------------------------------------------

TEST_F(V2, ReadFollowsTheFlagsAndDecodesAsTheCrossCheck)
{
    struct Case
    {
        const char* card;
        std::vector<int> dataFiles; // files read with ReadData, in order
        std::vector<int> valueFiles;
        int passes; // "periodPass/_size", 0 none
    } const cases[] = {
        {"vorndesv2_pass1", {0, 1, 3}, {5}, 2},
        {"vorndesv2_journeys", {0, 1, 2, 4}, {5, 6, 7}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        setUp(c.card);
        // Five entries are asked of each log, more than the last card holds, so the sizes checked
        // after the loop are those of the card and not of the request.
        auto card = read(5, 5);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->name(), "VornDESv2");
        const VariantMap& map = card->data();
        EXPECT_EQ(map.toJson(), expectedJson(c.card));
        // 0xBD is ReadData and 0x6C, below, GetValue. The lists are compared in order, so a file
        // read in vain or in another place fails as well.
        EXPECT_EQ(files(0xBD), c.dataFiles);
        EXPECT_EQ(files(0x6C), c.valueFiles);
        if (c.passes) {
            EXPECT_EQ(map["periodPass/_size"].type(), Variant::Int);
            EXPECT_EQ(map["periodPass/_size"].toInt(), c.passes);
        }
        // The size is the highest slot in use plus one, not a count of passes. The first card
        // reads file 3, the second slot, and skips file 2: its size is 2 while entry 0 is null.
        EXPECT_EQ(map.get("periodPass/0").isNull(), c.passes == 2);
        // The number of passes also tells the two cards apart here: the one with size 1 is the one
        // whose value file 7 is read.
        EXPECT_EQ(map.exists("remainingJourneys"), c.passes == 1);
        EXPECT_EQ(map["transactionCounter"].type(), Variant::UInt);
    }
    // Logs of 48-byte records: entry 0 the newest, the top-up entries with ten fields.
    auto card = reader->activeCard();
    // The held card is the one of the last round, vorndesv2_journeys.
    EXPECT_EQ(card->data()["usageLog/_size"].toUInt(), 3u);
    EXPECT_EQ(card->data()["topupLog/_size"].toUInt(), 2u);
    EXPECT_EQ(card->data().get("topupLog/0").toMap().size(), 10u);
    EXPECT_EQ(card->data().get("usageLog/0").toMap().size(), 14u);
}

// The steps run on one card and build on each other. Each starts from the map, the balance and the
// key left by the step before, so moving or removing one changes the commands expected of those
// after it.
TEST_F(V2, WritingUsesKeyOneOnceAndValuesByDifference)
{
    setUp("vorndesv2_journeys");
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    // A second read costs nothing.
    clear();
    ASSERT_TRUE(read(0, 0));
    EXPECT_TRUE(rig->commands().empty());
    EXPECT_EQ(samExchanges(), 0u);
    // Unchanged: the commit only. Its "nothing pending" answer makes the reader start over,
    // so the read again.
    clear();
    ASSERT_TRUE(write(card->data()));
    EXPECT_EQ(rig->commands(), std::vector<uint8_t>{0xC7});
    EXPECT_EQ(samExchanges(), 0u);
    // This read also brings back the session under key 1. Without it the first step would need an
    // authentication, and its list has no 0x0A.
    ASSERT_TRUE(read(0, 0));

    struct Step
    {
        const char* name;
        std::function<void(VariantMap&)> change;
        // The complete exchange in order: 0x3D writes data, 0xDC debits, 0x0C credits, 0xC7
        // commits.
        std::vector<uint8_t> commands;
        bool key2;
    } const steps[] = {
        {"debit 30 under key 1 of the read", [](VariantMap& m) { m["balance"] = 70u; }, {0xDC, 0xC7}, false},
        {"credit 30 under key 2", [](VariantMap& m) { m["balance"] = 100u; }, {0x0A, 0x0C, 0xC7}, true},
        {"journeys down", [](VariantMap& m) { m["remainingJourneys"] = 10u; }, {0x0A, 0xDC, 0xC7}, false},
        // The information file takes key 2; the state file and the pass go under it.
        {"info, state and pass",
         [](VariantMap& m) {
             m["info/version"] = 9;
             m["state/status"] = 4;
             m["periodPass/0/days"] = 30;
         },
         {0x3D, 0x0A, 0x3D, 0x3D, 0xC7},
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Taken afresh from the held card, so only the fields of this step differ. The purse goes
        // from 100 to 70 as a debit of 30, then from 70 to 100 as a credit of 30.
        VariantMap map = reader->activeCard()->data();
        step.change(map);
        clear();
        ASSERT_TRUE(write(map));
        // 0x0A: an authentication (key 1 again after a key-2 step); AF frames left out.
        EXPECT_EQ(rig->commands().back(), 0xC7);
        // 0xAF only continues a command, as in the second half of an authentication, so dropping
        // it leaves one entry per command.
        std::vector<uint8_t> got;
        for (uint8_t c : rig->commands())
            if (c != 0xAF) got.push_back(c);
        EXPECT_EQ(got, step.commands);
        EXPECT_EQ(logs(Auth2), step.key2);
    }
    EXPECT_EQ(file(6).value, 100);
    EXPECT_EQ(file(7).value, 10);
    // These are the writes of the last step. File 0 goes out while key 1 still stands, the change
    // to key 2 comes before file 1, and file 2 follows without another authentication because its
    // access rights admit key 2 too.
    EXPECT_EQ(files(0x3D), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(file(0).data[0], 4);
    EXPECT_EQ(file(0).data[8] & 0xD0, 0); // bits 4, 6 and 7 of the flags written as 0
    EXPECT_EQ(file(1).data[0], 9);

    // A raised counter is a credit the card refuses; the failed write is aborted.
    VariantMap map = reader->activeCard()->data();
    // One above the 65000 on the card, so the difference is a credit of 1. File 5 has access
    // 0x1FF0, which gives no key the right to credit: the counter can only go down.
    map["transactionCounter"] = 65001u;
    clear();
    EXPECT_FALSE(reader->write(map));
    EXPECT_EQ(reader->error().what(), "creditValueFile: " + reader->desfire()->errorstr(DESFire::PermissionDenied));
    EXPECT_EQ(rig->count(0xA7), 1u);
    EXPECT_EQ(file(5).value, 65000);
}

TEST_F(V2, RepeatsCostOnlyWhatTheReaderCannotHold)
{
    setUp("vorndesv2_journeys");
    expectRepeatCosts(8, 9, 1);
}

TEST_F(V2, ValueMissingFromTheHeldCardIsReadFirst)
{
    setUp("vorndesv2_pass1"); // purse of 40 not in use, so not read
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    ASSERT_FALSE(card->data().exists("balance"));
    VariantMap map = card->data();
    map["balance"] = 25u;
    clear();
    auto written = write(map);
    ASSERT_TRUE(written);
    // With no balance in the held card there is nothing to take a difference from, so the writer
    // first fetches the 40 from file 6. Then 40 - 25 = 15 is debited. In this format the balance
    // in the map is enough; the test sets no purse flag.
    EXPECT_EQ(files(0x6C), std::vector<int>{6});
    EXPECT_EQ(files(0xDC), std::vector<int>{6}); // debit 15
    EXPECT_EQ(file(6).value, 25);
}

TEST_F(V2, CreateOnBlankCard)
{
    setUp("blank");
    // Kept from before the creation, which replaces the PICC key but must leave its settings
    // alone.
    const uint8_t piccSettings = rig->model->picc().keySettings;
    auto card = reader->create(false);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_TRUE(logs("New card detected. Writing card master settings."));
    // The PICC key settings stay as they were.
    EXPECT_EQ(rig->count(0x54), 0u);
    EXPECT_EQ(rig->model->picc().keySettings, piccSettings);
    EXPECT_EQ(rig->model->picc().keys[0].value, golden("key", "vorndesv3_card10").b("key"));
    // The order of creation, not of number: file 7 comes before file 6.
    EXPECT_EQ(created(), (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 6, 8, 9}));
    // The counter in file 5 starts at its upper limit of 0xFFFF, which is the 65535 read back
    // below. The purse and journey files exist from the start, but the new state has its flags
    // off, so the map shows no balance.
    expectApplication(*rig->model, 0xA9C002,
                      {{0, Backup, 0x1120, 10, 0, 0},         {1, Standard, 0x1220, 16, 0, 0},
                       {2, Backup, 0x1120, 13, 0, 0},         {3, Backup, 0x1120, 13, 0, 0},
                       {4, Backup, 0x1120, 13, 0, 0},         {5, Value, 0x1FF0, 0, 0xFFFF, 0xFFFF},
                       {6, Value, 0x1120, 0, 0, 0x7FFFFFFF},  {7, Value, 0x1120, 0, 0, 0x7FFFFFFF},
                       {8, Cyclic, 0x1120, 48, 0, 0},         {9, Cyclic, 0x1120, 48, 0, 0}});
    EXPECT_EQ(file(0).data, golden("file", "vorndesv2_new_state").b("data"));
    const VariantMap& map = card->data();
    EXPECT_EQ(map["state/status"].toInt(), 1);
    for (const char* flag : {"hasEPurse", "hasPeriodPass0", "hasPeriodPass1", "hasStoredJourneys", "personalized"})
        EXPECT_FALSE(map[std::string("state/cardType/") + flag].toBool()) << flag;
    EXPECT_EQ(map["transactionCounter"].toUInt(), 65535u);
    EXPECT_TRUE(map.get("periodPass").isNull());
    EXPECT_TRUE(map.get("storedJourneys").isNull());
    EXPECT_FALSE(map.exists("balance"));
}

// Once through the TWN4 simulator on a pty with the SAM in slot 0: create on a blank card, read,
// and a write that changes a contract and the purse, read back by a new reader.
TEST_F(V2, ThroughTheTwn4SimulatorOnAPty)
{
    // The second argument asks for the SAM, the third sets the protocol spoken to the simulator.
    setUp("blank", true, PRS::Binary);
    ASSERT_TRUE(reader->create(false)) << reader->error().what();
    auto card = read(5, 5);
    ASSERT_TRUE(card);
    VariantMap map = card->data();
    // Reading follows these flags. Were they left off, the new reader below would pass over the
    // purse and the pass even with their files written.
    map["state/cardType/hasEPurse"] = true;
    map["state/cardType/hasPeriodPass0"] = true;
    map.set("periodPass/0", VariantMap({{"productId", 7}, {"status", 1}, {"issueTimestamp", "2024-03-15T13:45:30Z"},
                                        {"activationTimestamp", "2024-03-16T08:00:00Z"}, {"days", 30}}));
    map["balance"] = 500u;
    ASSERT_TRUE(write(map));
    // A new reader holds no card and no file data, so what it returns has to come from the card
    // itself.
    reader = std::make_shared<VornDESv2::CardReader>(rig->tag, sam, 0xA9C002);
    auto again = read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data()["balance"].toUInt(), 500u);
    EXPECT_EQ(again->data()["periodPass/0/days"].toInt(), 30);
    EXPECT_EQ(again->data()["periodPass/0/activationTimestamp"].toString(), "2024-03-16T08:00:00Z");
    EXPECT_EQ(again->data()["periodPass/_size"].toInt(), 1);
}

// --- VornDESv4 ---------------------------------------------------------------------------------------

TEST(V4Codecs, ProductByteAndBirthDate)
{
    const auto& fields = VornDESv4::CardReader::productFields(0);
    struct Read
    {
        // The low four bits are the type, the high four the unit: 0x17 is type 7 with unit 1,
        // minutes. Unit 0 is trips, and both 2 and 3 read as days.
        uint8_t byte;
        int type;
        const char* unit;
    } const reads[] = {{0x17, 7, "minutes"}, {0x05, 5, "trips"}, {0x35, 5, "days"}, {0x2F, 15, "days"}};
    for (const Read& r : reads) {
        Bytes record(16, 0);
        record[0] = r.byte;
        const VariantMap map = CardFields::decode(fields, record);
        EXPECT_EQ(map["product0/productType"].toInt(), r.type) << int(r.byte);
        EXPECT_EQ(map["product0/productType"].type(), Variant::Int);
        EXPECT_EQ(map["product0/valueUnit"].toString(), r.unit) << int(r.byte);
    }
    // Decoding a record of zeros fills in the keys of the fields, so only type and unit need
    // setting before each encode.
    VariantMap map = CardFields::decode(fields, Bytes(16, 0));
    // Type 5 with unit 2 gives 0x25. A text that is no known unit, such as "weeks", is stored as
    // days. Days are written as unit 2, so a byte of 0x35 would come back as 0x25 after decoding
    // and encoding.
    const std::pair<const char*, uint8_t> writes[] = {{"days", 0x25}, {"minutes", 0x15}, {"weeks", 0x25}, {"trips", 0x05}};
    for (const auto& [unit, byte] : writes) {
        map["product0/productType"] = 5;
        map["product0/valueUnit"] = unit;
        EXPECT_EQ(CardFields::encode(fields, map, 16)[0], byte) << unit;
    }
    VariantMap info = CardFields::decode(VornDESv4::CardReader::infoFields(), Bytes(16, 0));
    info["info/passengerBirthDate"] = "2024-03-15";
    const Bytes bytes = CardFields::encode(VornDESv4::CardReader::infoFields(), info, 16);
    // Three bytes, lowest first, hold day << 19 | (year - 1900) << 4 | month. Here 15 << 19 is
    // 0x780000 and 124 << 4 | 3 is 0x7C3, together 0x7807C3.
    EXPECT_EQ(Bytes(bytes.begin() + 9, bytes.begin() + 12), (Bytes{0xC3, 0x07, 0x78}));
}

TEST_F(V4, ReadFollowsTheFlagsAndDecodesAsTheCrossCheck)
{
    for (const char* name : {"vorndesv4_all", "vorndesv4_none"}) {
        SCOPED_TRACE(name);
        const bool all = std::string(name) == "vorndesv4_all";
        setUp(name);
        auto card = read(5, 5);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->name(), "VornDESv4");
        const VariantMap& map = card->data();
        EXPECT_EQ(map.toJson(), expectedJson(name));
        // The flags govern the products in files 2 to 4, the token in file 12 and the purse in
        // file 8. State, information, both capping files and the two counters are read from either
        // card.
        EXPECT_EQ(files(0xBD), all ? (std::vector<int>{0, 1, 2, 3, 4, 12, 13, 14}) : (std::vector<int>{0, 1, 13, 14}));
        EXPECT_EQ(files(0x6C), all ? (std::vector<int>{5, 8, 9}) : (std::vector<int>{5, 9}));
        // A product in use is stored as entries below its name, such as "product0/status", so the
        // bare name does not exist. Balance and token are single values and exist under their own
        // names.
        for (const char* key : {"product0", "product1", "product2", "balance", "accountToken"}) {
            // A part not in use: an empty map value under its exact key.
            EXPECT_EQ(map.exists(key), !all || std::string(key) == "balance" || std::string(key) == "accountToken") << key;
            if (!all) {
                EXPECT_EQ(map[key].type(), Variant::Map) << key;
            }
        }
        EXPECT_EQ(map["actionCounter"].type(), Variant::UInt);
    }
    EXPECT_EQ(nlohmann::json::parse(reader->activeCard()->data().toJson().dump())["product1"], nlohmann::json::object());
}

// Starts each test with a full card already read, the session standing under key 1 and the counts
// cleared, so commands and SAM exchanges seen in a test are its own. Tests that write several
// times take the current map from the reader's active card.
class V4Write : public V4 {
protected:
    void SetUp() override
    {
        setUp("vorndesv4_all");
        card = read(0, 0);
        ASSERT_TRUE(card);
        clear();
    }
    std::shared_ptr<RFID::Card> card;
};

TEST_F(V4Write, UnchangedAndValueWriters)
{
    // A second read: selection, key pair, data and values all held by the reader.
    ASSERT_TRUE(read(0, 0));
    EXPECT_TRUE(rig->commands().empty());
    EXPECT_EQ(samExchanges(), 0u);
    ASSERT_TRUE(write(card->data()));
    EXPECT_EQ(rig->commands(), std::vector<uint8_t>{0xC7});
    EXPECT_EQ(samExchanges(), 0u);
    // File numbers are logged in hex: 0c to 0e are the files 12 to 14.
    for (const char* id : {"id=05, size=   4", "id=08, size=   4", "id=09, size=   4", "id=0c, size=  16",
                           "id=0d, size=  24", "id=0e, size=  24"})
        EXPECT_TRUE(logs(std::string("Skipping file          : ") + id)) << id;

    VariantMap map = card->data();
    // File 5 has its rights the other way round, 0x2210, so here key 1 is the one that may credit.
    map["actionCounter"] = 9u;   // credit 2 under key 1
    map["balance"] = 70u;        // debit 30
    map["transactionCounter"] = 64999u;
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_EQ(files(0x0C), std::vector<int>{5});
    EXPECT_EQ(files(0xDC), (std::vector<int>{8, 9}));
    // All three moves fit key 1: the credit of file 5, the debit of file 8 under 0x1120 and the
    // debit of file 9 under 0x1FF0.
    EXPECT_FALSE(logs(Auth2));
    EXPECT_EQ(file(5).value, 9);
    EXPECT_EQ(file(8).value, 70);
    EXPECT_EQ(file(9).value, 64999);
}

TEST_F(V4, RepeatsCostOnlyWhatTheReaderCannotHold)
{
    setUp("vorndesv4_all");
    expectRepeatCosts(10, 11, 1);
}

TEST_F(V4Write, AccountToken)
{
    struct Case
    {
        // Hex text for the 16 bytes of file 12. A shorter token is filled up with zeros, so
        // A1B2C3D4 is followed by 12 zero bytes; a longer one is cut, so the 20-byte token loses
        // its last four.
        std::string token;
        std::string stored; // file 12 as hex, or the error
        bool ok;
    } const cases[] = {
        {"A1B2C3D4", "A1B2C3D4000000000000000000000000", true},
        {"00112233445566778899AABBCCDDEEFF01020304", "00112233445566778899AABBCCDDEEFF", true},
        {"A1B2C", "writeABT: Odd length!", false},
        {"A1B2C3GG", "writeABT: Not a hex digit!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        VariantMap map = reader->activeCard()->data();
        map["accountToken"] = c.token;
        map["info/carrierId"] = 77; // would change the card first were the request not checked
        const Bytes before = file(1).data;
        clear();
        auto written = reader->write(map);
        EXPECT_EQ(bool(written), c.ok) << reader->error().what();
        if (c.ok) {
            EXPECT_EQ(String::toHex(file(12).data), c.stored);
            EXPECT_TRUE(logs(Auth2));
        } else {
            EXPECT_EQ(reader->error().what(), c.stored);
            EXPECT_TRUE(rig->commands().empty());
            EXPECT_EQ(file(1).data, before);
        }
    }
}

TEST_F(V4Write, BirthDates)
{
    const struct
    {
        const char* text;
        const char* warning;
        Bytes written;
    } cases[] = {
        {"1885-06-01", "Birthdate is less than epoch. Setting to 1900-01-01", {0x01, 0x00, 0x08}},
        {"", "Birthdate is empty. Setting to 1900-01-01", {0x01, 0x00, 0x08}},
        {"1990-1-1", "Birthdate is invalid. Setting to 1900-01-01", {0x01, 0x00, 0x08}},
        {"2024-03-15", "", {0xC3, 0x07, 0x78}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        VariantMap map = reader->activeCard()->data();
        map["info/passengerBirthDate"] = c.text;
        clear();
        ASSERT_TRUE(write(map));
        EXPECT_EQ(Bytes(file(1).data.begin() + 9, file(1).data.begin() + 12), c.written);
        size_t warnings = 0;
        // The first character of a captured line is its level, so a warning of any other kind
        // would upset the count too.
        for (const auto& l : logged(capture)) warnings += l[0] == 'W';
        EXPECT_EQ(warnings, *c.warning ? 1u : 0u); // once, though the request is checked first
        if (*c.warning) {
            EXPECT_TRUE(logs(c.warning, 'W'));
        }
        // The held card keeps the text as requested, even where 1900-01-01 went to the card. Those
        // bytes are 1 << 19 | 0 << 4 | 1 = 0x080001, lowest byte first.
        EXPECT_EQ(reader->activeCard()->data()["info/passengerBirthDate"].toString(), c.text);
    }
}

TEST_F(V4Write, FlagsDecideWhatIsWritten)
{
    // Copies from before the write. Each part below gets a new value and a cleared flag in the
    // same map, and the flag must win: its file stays as it was.
    const Bytes slot2 = file(4).data, token = file(12).data;
    VariantMap map = card->data();
    map["state/flags/hasProduct2"] = false;
    map["product2/productId"] = 999;
    map["state/flags/hasEPurse"] = false;
    map["balance"] = 5u;
    map["state/flags/hasAbt"] = false;
    map["accountToken"] = "FFFF";
    map["capping-trips/zone0Count"] = 3;
    map["capping-epurse/zone4Id"] = 8;
    ASSERT_TRUE(write(map));
    EXPECT_EQ(file(4).data, slot2);
    EXPECT_EQ(file(8).value, 100);
    EXPECT_EQ(file(12).data, token);
    EXPECT_EQ(files(0x3D), (std::vector<int>{0, 13, 14}));
    // Both fields are 16 bits with the low byte first: the first count at offset 4 of file 13, the
    // last zone id at offset 18 of file 14.
    EXPECT_EQ(file(13).data[4] | file(13).data[5] << 8, 3);
    EXPECT_EQ(file(14).data[18] | file(14).data[19] << 8, 8);

    // The other capping format: a warning, file 13 untouched, the write goes on.
    map = reader->activeCard()->data();
    // This key belongs to the other format, and its presence makes the writer pass over the whole
    // branch. The new count below is therefore lost, while the status change shows that the
    // remaining files are still written.
    map["capping-trips/dailySince"] = "2024-01-01";
    map["capping-trips/zone0Count"] = 4;
    map["state/status"] = 6;
    const Bytes cap = file(13).data;
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_TRUE(logs("Invalid data format in 'capping-trips'. Skipping writing.", 'W'));
    EXPECT_EQ(file(13).data, cap);
    EXPECT_EQ(file(0).data[0], 6);
}

TEST_F(V4Write, MissingFlagOrFieldWritesNothing)
{
    struct Case
    {
        const char* drop;
        // The prefix names the step that missed the key: the flags are looked up by the write
        // itself, the fields by the writer of their file.
        const char* error;
    } const cases[] = {
        {"state/flags/hasAbt", "write: Key not found: state/flags/hasAbt"},
        {"state/flags/hasProduct0", "write: Key not found: state/flags/hasProduct0"},
        {"product1/valueUnit", "writeProductFile: Key not found: product1/valueUnit"},
        {"capping-epurse/date", "writeCap1: Key not found: capping-epurse/date"},
    };
    const std::string before = rig->model->dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        VariantMap map = card->data();
        map["info/carrierId"] = 1; // the information file comes first
        // This and the next change give both branches something to write, so the writer needs the
        // key that is then dropped.
        map["product1/status"] = 9;
        map["capping-epurse/zone0Id"] = 2;
        map.erase(c.drop);
        clear();
        EXPECT_FALSE(reader->write(map));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), c.error);
        EXPECT_TRUE(rig->commands().empty());
        EXPECT_EQ(rig->model->dump(), before);
    }
}

// A failure after a debit aborts the transaction: the purse stays, the retry debits once.
TEST_F(V4Write, FailedWriteIsAbortedAndRetriedOnce)
{
    VariantMap map = card->data();
    map["balance"] = 70u;
    // An id above the signed 32-bit range: 4000000000 is 0xEE6B2800, stored low byte first as 00
    // 28 6B EE at offset 16 of the record.
    map.set("topupLog/0", VariantMap({{"transType", 2}, {"actionId", 4000000000u}}));
    map["topupLog/_size"] = 1u;
    const size_t records = file(11).records.size();
    // The second card exchange is answered with 0x9D, permission denied. This hits the record
    // write only because key 1 still stands from the read and the debit is the first exchange; an
    // authentication before it would shift the count.
    rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 2, 0x9D}); // the record write
    EXPECT_FALSE(reader->write(map));
    EXPECT_EQ(rig->commands()[0], 0xDC);
    EXPECT_EQ(rig->count(0xA7), 1u);
    // A debit stays pending until the commit, so the abort drops it and the retry again starts
    // from 100.
    EXPECT_EQ(file(8).value, 100);
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_EQ(rig->count(0xDC), 1u);
    EXPECT_EQ(file(8).value, 70);
    ASSERT_EQ(file(11).records.size(), records + 1);
    const Bytes& record = file(11).records.back();
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(Bytes(record.begin() + 16, record.begin() + 20), (Bytes{0x00, 0x28, 0x6B, 0xEE}));
}

TEST_F(V4, CreateOnBlankCard)
{
    setUp("blank");
    auto card = reader->create(false);
    ASSERT_TRUE(card) << reader->error().what();
    // Unlike VornDESv2, creating this format does set the PICC key settings.
    EXPECT_EQ(rig->model->picc().keySettings, 0x0B);
    // This format has no files 6 and 7, and the rest are created in the order of their numbers.
    EXPECT_EQ(created(), (std::vector<int>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14}));
    // The two counters run in opposite directions. File 5 starts at 0 and key 1 may credit it;
    // file 9 starts at 0xFFFF and no key may.
    expectApplication(*rig->model, 0xA9C004,
                      {{0, Backup, 0x1120, 16, 0, 0},          {1, Standard, 0x1220, 16, 0, 0},
                       {2, Backup, 0x1120, 16, 0, 0},          {3, Backup, 0x1120, 16, 0, 0},
                       {4, Backup, 0x1120, 16, 0, 0},          {5, Value, 0x2210, 0, 0, 0x7FFFFFFF},
                       {8, Value, 0x1120, 0, 0, 0x7FFFFFFF},   {9, Value, 0x1FF0, 0, 0xFFFF, 0xFFFF},
                       {10, Cyclic, 0x1120, 32, 0, 0},         {11, Cyclic, 0x1120, 32, 0, 0},
                       {12, Standard, 0x1220, 16, 0, 0},       {13, Backup, 0x1120, 24, 0, 0},
                       {14, Backup, 0x1120, 24, 0, 0}});
    const VariantMap& map = card->data();
    EXPECT_EQ(map["transactionCounter"].toUInt(), 65535u);
    EXPECT_EQ(map["actionCounter"].toUInt(), 0u);
    // A new card has its product flags off, so the product is an empty map although file 2 exists.
    // The capping files depend on no flag and give their zeros.
    EXPECT_EQ(map["product0"].type(), Variant::Map);
    EXPECT_EQ(map["capping-trips/zone0Id"].toInt(), 0);
}

TEST_F(V4, ThroughTheTwn4SimulatorOnAPty)
{
    setUp("blank", true, PRS::Binary);
    ASSERT_TRUE(reader->create(false)) << reader->error().what();
    auto card = read(5, 5);
    ASSERT_TRUE(card);
    VariantMap map = card->data();
    map["state/flags/hasEPurse"] = true;
    map["state/flags/hasProduct0"] = true;
    // The empty map stands under the exact key: replace it by the branch.
    map.erase("product0");
    map.set("product0", VariantMap({{"productType", 5}, {"valueUnit", "minutes"}, {"productId", 12}, {"status", 1},
                                    {"issueTimestamp", "2024-03-15T13:45:30Z"},
                                    {"activationTimestamp", "2024-03-16T08:00:00Z"}, {"initialValue", 90},
                                    {"remainingValue", 60}}));
    map["balance"] = 500u;
    ASSERT_TRUE(write(map));
    // Minutes are unit 1 in the high four bits and the type is 5, hence 0x15.
    EXPECT_EQ(file(2).data[0], 0x15);
    reader = std::make_shared<VornDESv4::CardReader>(rig->tag, sam, 0xA9C004);
    auto again = read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data()["balance"].toUInt(), 500u);
    EXPECT_EQ(again->data()["product0/valueUnit"].toString(), "minutes");
    EXPECT_EQ(again->data()["product0/remainingValue"].toInt(), 60);
    EXPECT_EQ(again->data()["product1"].type(), Variant::Map);
}

// The default "cardTypes" entries reach both readers, with the first SAM.
TEST(VornDESFactory, DefaultCardTypesReachBothFormats)
{
    // The registry is shared by the whole process, so it is saved here and put back after the loop
    // for the tests that follow.
    const auto saved = RFID::CardReaderFactory::registry();
    RFID::CardReaderFactory::restore(nullptr);
    Cards::registerReaders();
    for (const char* name : {"vorndesv2_journeys", "vorndesv4_all"}) {
        SCOPED_TRACE(name);
        DESFireReaderTesting::Rig rig(image(name));
        const auto sam = VornDESTesting::unlockedSam(rig);
        ASSERT_TRUE(sam);
        const auto made = RFID::CardReaderFactory::create(RFID::Config(), rig.tag, {sam});
        ASSERT_TRUE(made);
        auto card = made->read(5, 0);
        ASSERT_TRUE(card) << made->error().what();
        // The read asked for usage entries alone, and both images hold three of them. The name
        // below then tells which reader the factory chose for the application on the card.
        EXPECT_EQ(card->data()["usageLog/_size"].toUInt(), 3u);
        EXPECT_EQ(card->name(), std::string(name) == "vorndesv4_all" ? "VornDESv4" : "VornDESv2");
    }
    RFID::CardReaderFactory::restore(saved);
}

} // namespace
