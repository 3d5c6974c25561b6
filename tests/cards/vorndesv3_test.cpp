// The VornDESv3 reader and the NDC carrier test against the DESFire card model and the MIFARE
// SAM model (in process, SAM unlocked by a host key), with card and SAM exchanges counted from
// the reader core's log. Card and SAM images and the expected card maps come from the
// independent Python cross-check.
#include "String.h"
#include "cards/CardUtils.h"
#include "cards/Cards.h"
#include "cards/NDC/CardReader.h"
#include "cards/VornDESv3/CardReader.h"
#include "nfc/MifareSAM.h"
#include "rfid/CardReaderFactory.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/VornDESTesting.h"

#include <gtest/gtest.h>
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

constexpr uint32_t AID = 0xA9C003;
const std::string P = "[VornDESv3] ";

// The card in the reader, the SAM of the key plan in slot 0 (unlocked), and the reader.
class V3 : public VornDESTesting::Format<VornDESv3::CardReader, AID> {
protected:
    void SetUp() override { setUp("vorndesv3"); }
};

nlohmann::json expectedJson(const std::string& name)
{
    return nlohmann::json::parse(goldenText(golden("read", name), "json"));
}

// --- NDC::CardReader::identify -----------------------------------------------------------------------

TEST(NdcIdentify, AnswersForEachKindOfCard)
{
    EXPECT_FALSE(NDC::CardReader::identify(nullptr));
    struct Case
    {
        const char* card;
        bool carrier;
        int failAt;      // card exchange answered with `status` (0: none)
        uint8_t status;
        const char* error; // the error line, or empty
    } const cases[] = {
        {"blank", false, 0, 0, ""},
        {"vorndesv3", false, 0, 0, ""}, // another PICC key, create/delete not free
        {"ndc", true, 0, 0, ""},
        {"ndc_closed", false, 0, 0, ""},
        {"ndc", false, 1, 0xA0, "E [NDC] ERROR: Could not select aid 0 : 160"},
        {"ndc", false, 2, 0x9D, "E [NDC] ERROR: Could not get key settings : 157"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + " fault at " + std::to_string(c.failAt));
        DESFireReaderTesting::Rig rig(image(c.card));
        LogCapture capture;
        if (c.failAt) rig.core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, c.failAt, c.status});
        EXPECT_EQ(NDC::CardReader::identify(std::dynamic_pointer_cast<DESFire>(rig.tag)), c.carrier);
        const auto lines = logged(capture);
        if (*c.error)
            EXPECT_EQ(lines, std::vector<std::string>{c.error});
        else
            EXPECT_TRUE(lines.empty()) << lines.front();
        if (!c.failAt) EXPECT_EQ(rig.model->selected(), 0u);
    }
}

// --- reading ----------------------------------------------------------------------------------------

TEST_F(V3, ReadDecodesEveryFileAsTheCrossCheck)
{
    auto card = read(5, 5);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name(), "VornDESv3");
    const VariantMap& map = card->data();
    EXPECT_EQ(map.toJson(), expectedJson("vorndesv3"));
    // Three usage records, no top-up record: three entries, entry 0 the newest.
    EXPECT_EQ(map["usageLog/_size"].toUInt(), 3u);
    EXPECT_TRUE(map.get("topupLog").isNull());
    EXPECT_FALSE(map.exists("topupLog/_size"));
    // Types: byte and 16-bit fields signed, 32-bit unsigned, flags bools, times texts.
    const std::pair<const char*, Variant::Type> types[] = {
        {"state/status", Variant::Int},         {"state/statusDeviceId", Variant::Int},
        {"info/passengerId", Variant::UInt},    {"usageLog/0/transAmount", Variant::UInt},
        {"balance", Variant::UInt},             {"transactionCounter", Variant::UInt},
        {"state/flags/hasEPurse", Variant::Bool}, {"state/statusTimestamp", Variant::Text},
        {"info/passengerTypeExpiryDate", Variant::Text},
    };
    for (const auto& [key, type] : types) EXPECT_EQ(map[key].type(), type) << key;
    EXPECT_TRUE(logs("Reading Card."));

    // The codec of the timestamps against the published example.
    Bytes dtc(4);
    WriteCursor c(dtc);
    pushDateTimeC(c, DateTime::fromString("2024-03-15T13:45:30Z", "%Y-%m-%dT%H:%M:%SZ"));
    EXPECT_EQ(dtc, (Bytes{0x6F, 0x44, 0xAF, 0x6D}));
    EXPECT_EQ(dtc, golden("dtc", "vorndesv3").b("data"));
}

TEST_F(V3, ReadTakesProductsAndPurseFromTheFlags)
{
    setUp("vorndesv3_product1");
    auto card = read(5, 5);
    ASSERT_TRUE(card);
    const VariantMap& map = card->data();
    EXPECT_EQ(map.toJson(), expectedJson("vorndesv3_product1"));
    EXPECT_FALSE(map.get("product1").isNull());
    EXPECT_TRUE(map.get("product0").isNull());
    EXPECT_TRUE(map.get("product2").isNull());
    EXPECT_FALSE(map.exists("balance"));
    EXPECT_EQ(map["transactionCounter"].toUInt(), 65535u);
    EXPECT_EQ(map["topupLog/_size"].toUInt(), 2u);
    EXPECT_FALSE(map.exists("usageLog/_size"));
    EXPECT_EQ(rig->count(0x6C), 1u); // the counter only: no purse read
}

TEST_F(V3, ReadWithoutLogsAsksNoSettingsAndRepeatsForFree)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(rig->count(0xF5), 0u);
    EXPECT_TRUE(card->data().get("usageLog").isNull());
    EXPECT_TRUE(card->data().get("topupLog").isNull());
    // A second read: selection, key pair, data and values all held by the reader.
    clear();
    auto again = read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), card->data());
    EXPECT_TRUE(rig->commands().empty());
    EXPECT_EQ(samExchanges(), 0u);
    // Records are never cached: logs cost their reads.
    clear();
    ASSERT_TRUE(read(2, 0));
    EXPECT_EQ(rig->count(0xBB), 2u);
}

TEST_F(V3, RepeatsCostOnlyWhatTheReaderCannotHold) { expectRepeatCosts(10, 11, 1); }

TEST_F(V3, FailedStepGivesNothingAndKeepsTheHeldCard)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    // A failing record read ends the read; the held card stays the one read before.
    rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 2, 0x9D});
    EXPECT_FALSE(reader->read(3, 0));
    EXPECT_EQ(reader->error().code(), 202);
    EXPECT_EQ(reader->error().what(), "readRecord: " + reader->desfire()->errorstr(DESFire::PermissionDenied));
    ASSERT_TRUE(reader->activeCard());
    EXPECT_EQ(reader->activeCard()->data(), card->data());

    // A failing settings query counts as no records, and leaves the next read working.
    ASSERT_TRUE(read(0, 0));
    for (int round = 0; round < 2; ++round) {
        clear();
        if (round == 0) rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 1, 0x9D});
        auto again = read(3, 0);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data().exists("usageLog/_size"), round == 1);
    }

    // A fresh reader whose authentication fails holds nothing.
    reader = std::make_shared<VornDESv3::CardReader>(rig->tag, sam, AID);
    clear();
    rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 2, 0xAE});
    EXPECT_FALSE(reader->read(0, 0));
    EXPECT_FALSE(reader->activeCard());
}

// --- writing ----------------------------------------------------------------------------------------

TEST_F(V3, UnchangedWriteSendsOnlyTheCommit)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    clear();
    auto written = write(card->data());
    ASSERT_TRUE(written);
    EXPECT_EQ(rig->commands(), std::vector<uint8_t>{0xC7}); // answered 0x0C: nothing pending
    EXPECT_EQ(samExchanges(), 0u);
    EXPECT_EQ(written->data(), card->data());
    // The card ended its session with that answer but changed nothing: the next read selects
    // and authenticates again and reads no file the reader already holds.
    clear();
    auto again = read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(rig->commands(), (std::vector<uint8_t>{0x5A, 0x0A, 0xAF}));
    EXPECT_EQ(again->data(), card->data());
}

TEST_F(V3, ChangedFilesCostTheirKeyAndWrite)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    VariantMap map = card->data();
    map["state/status"] = 7;
    clear();
    ASSERT_TRUE(write(map));
    // Key 1 still stands from the read: the write and the commit only.
    EXPECT_EQ(rig->commands(), (std::vector<uint8_t>{0x3D, 0xC7}));
    // Bits 4 and 7 of the flags and the bytes behind the fields written as zero.
    EXPECT_EQ(file(0).data, golden("file", "vorndesv3_state7").b("data"));
    EXPECT_TRUE(logs("Skipping file          : id=01, size=  16"));
    EXPECT_EQ(reader->activeCard()->data(), map);
    // The same write again: only the commit.
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_EQ(rig->commands(), std::vector<uint8_t>{0xC7});

    // The information file takes key 2.
    map["info/carrierId"] = 4242;
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_TRUE(logs("Authenticating         : des=02, sam=13, authMode=11"));
    EXPECT_EQ(rig->count(0x3D), 1u);
    EXPECT_EQ(file(1).data[7] | file(1).data[8] << 8, 4242);
}

TEST_F(V3, PurseMovesByDebitOrCreditUnderItsKey)
{
    ASSERT_TRUE(read(0, 0));
    struct Step
    {
        int balance; // -1: no "balance" in the map
        uint8_t command;
        const char* auth; // the authentication logged, or empty
    } const steps[] = {
        {70, 0xDC, ""},                                              // debit 30, key 1 stands
        {100, 0x0C, "Authenticating         : des=02, sam=13, authMode=11"}, // credit 30
        {-1, 0, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.balance);
        VariantMap map = reader->activeCard()->data();
        if (step.balance < 0)
            map.erase("balance");
        else
            map["balance"] = static_cast<unsigned int>(step.balance);
        clear();
        ASSERT_TRUE(write(map));
        if (step.command) {
            EXPECT_EQ(rig->count(step.command), 1u);
            EXPECT_EQ(file(8).value, step.balance);
        } else {
            EXPECT_TRUE(logs("Skipping file          : id=08"));
        }
        if (*step.auth) EXPECT_TRUE(logs(step.auth));
    }
    EXPECT_EQ(file(8).value, 100);
}

TEST_F(V3, RaisedCounterFailsWithThePermissionError)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    VariantMap map = card->data();
    map["transactionCounter"] = 65001u;
    EXPECT_FALSE(reader->write(map));
    EXPECT_EQ(reader->error().what(), "creditValueFile: " + reader->desfire()->errorstr(DESFire::PermissionDenied));
    EXPECT_EQ(file(9).value, 65000);
    // Lowered, it counts down.
    map["transactionCounter"] = 64999u;
    ASSERT_TRUE(write(map));
    EXPECT_EQ(file(9).value, 64999);
}

// A changed branch without all its keys fails before anything reaches the card, whatever
// file comes first.
TEST_F(V3, IncompleteBranchWritesNothing)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    struct Case
    {
        const char* change;
        const char* drop;
        const char* error;
    } const cases[] = {
        {"state/status", "state/statusTimestamp", "writeCardState: Key not found: state/statusTimestamp"},
        {"product1/status", "product1/productId", "writeProductFile: Key not found: product1/productId"},
    };
    const Bytes info = file(1).data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        VariantMap map = card->data();
        map[c.change] = 9;
        map["info/carrierId"] = 1; // written first were it not refused
        map.erase(c.drop);
        clear();
        EXPECT_FALSE(reader->write(map));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), c.error);
        EXPECT_TRUE(rig->commands().empty());
        EXPECT_EQ(file(1).data, info);
    }
}

TEST_F(V3, LogEntriesAreAppendedWithCommitsBetween)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    const size_t before = file(10).records.size();
    VariantMap entry;
    entry["transType"] = 1;
    entry["transCounter"] = 3;
    entry["transAmount"] = 250u;
    entry["vehicleId"] = 4660; // no "routeId", no timestamps: zeros
    const Bytes partial = golden("file", "vorndesv3_usage_partial").b("data");

    VariantMap two = card->data();
    two.set("usageLog/0", entry);
    two.set("usageLog/1", entry);
    two["usageLog/1/transType"] = 2;
    two["usageLog/_size"] = 2u;
    clear();
    ASSERT_TRUE(write(two));
    EXPECT_EQ(rig->commands(), (std::vector<uint8_t>{0x3B, 0xC7, 0x3B, 0xC7}));
    ASSERT_EQ(file(10).records.size(), before + 2);
    EXPECT_EQ(file(10).records[before], partial);
    EXPECT_EQ(file(10).records.back()[0], 2); // the last entry is the newest record

    // An empty second entry is skipped; both commits still run.
    VariantMap one = card->data();
    one.set("usageLog/0", entry);
    one["usageLog/_size"] = 2u;
    clear();
    ASSERT_TRUE(write(one));
    EXPECT_TRUE(logs("Skipping file          : id=0a"));
    EXPECT_EQ(rig->count(0x3B), 1u);
    EXPECT_EQ(rig->count(0xC7), 2u);
    EXPECT_EQ(file(10).records.size(), before + 3);
}

TEST_F(V3, WriteWithoutHeldCardReadsFirst)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    VariantMap map = card->data();
    map["state/status"] = 5;
    reader = std::make_shared<VornDESv3::CardReader>(rig->tag, sam, AID);
    clear();
    rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 1, 0xA0});
    EXPECT_FALSE(reader->write(map));
    EXPECT_EQ(reader->error().what(), "selectApplication: " + reader->desfire()->errorstr(DESFire::ApplicationNotFound));
    EXPECT_EQ(rig->count(0x3D), 0u);
    ASSERT_TRUE(write(map));
    EXPECT_EQ(file(0).data[0], 5);
}

// A failure after a debit aborts the transaction: the card keeps its balance, and the retry
// debits once.
TEST_F(V3, FailedRecordWriteAfterDebitLeavesThePurse)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    VariantMap map = card->data();
    map["balance"] = 70u;
    map.set("usageLog/0", VariantMap({{"transType", 1}}));
    map["usageLog/_size"] = 1u;
    // The record write is the card exchange behind the debit.
    clear();
    rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 2, 0x9D});
    EXPECT_FALSE(reader->write(map));
    EXPECT_EQ(rig->commands()[0], 0xDC);
    EXPECT_EQ(rig->count(0xA7), 1u); // abort
    EXPECT_EQ(file(8).value, 100);
    const size_t records = file(10).records.size();
    ASSERT_TRUE(write(map));
    EXPECT_EQ(file(8).value, 70);
    EXPECT_EQ(file(10).records.size(), records + 1);
}

// --- creating ---------------------------------------------------------------------------------------

TEST_F(V3, CreateWithoutSamFails)
{
    setUp("blank", false);
    EXPECT_FALSE(reader->create(false));
    EXPECT_EQ(reader->error().code(), 202);
    EXPECT_EQ(reader->error().what(), "create: No active SAM");
    EXPECT_TRUE(rig->commands().empty());
}

// The application as the file table gives it, its keys the SAM entries diversified with the UID.
void expectApplication(Sim::DESFireCard& model)
{
    const auto* app = model.application(AID);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->keySettings, 0x0B);
    EXPECT_EQ(app->numberOfKeys, 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(app->keys[k].value, golden("key", String::format("vorndesv3_card%02X", 0x11 + k)).b("key")) << k;
    using File = Sim::DESFireCard::File;
    struct Expected
    {
        int no;
        int type;
        uint16_t access;
    };
    const Expected table[] = {
        {0, Sim::DESFireCard::BackupData, 0x1120},   {1, Sim::DESFireCard::StandardData, 0x1220}, {2, Sim::DESFireCard::BackupData, 0x1120},
        {3, Sim::DESFireCard::BackupData, 0x1120},   {4, Sim::DESFireCard::BackupData, 0x1120},   {5, Sim::DESFireCard::Value, 0x1120},
        {6, Sim::DESFireCard::Value, 0x1120},        {7, Sim::DESFireCard::Value, 0x1120},        {8, Sim::DESFireCard::Value, 0x1120},
        {9, Sim::DESFireCard::Value, 0x1FF0},        {10, Sim::DESFireCard::CyclicRecord, 0x1120}, {11, Sim::DESFireCard::CyclicRecord, 0x1120},
    };
    ASSERT_EQ(app->files.size(), std::size(table));
    for (const Expected& e : table) {
        SCOPED_TRACE(e.no);
        const File& f = app->files.at(static_cast<uint8_t>(e.no));
        EXPECT_EQ(f.type, e.type);
        EXPECT_EQ(f.commSet, 3);
        EXPECT_EQ(f.accessRights, e.access);
        if (e.type == Sim::DESFireCard::Value) {
            const bool counter = e.no == 9;
            EXPECT_EQ(f.value, counter ? 0xFFFF : 0);
            EXPECT_EQ(f.lowerLimit, 0);
            EXPECT_EQ(f.upperLimit, counter ? 0xFFFF : 0x7FFFFFFF);
            EXPECT_FALSE(f.limitedCreditEnabled);
            EXPECT_FALSE(f.freeGetValue);
        } else if (e.type == Sim::DESFireCard::CyclicRecord) {
            EXPECT_EQ(f.recordSize, 32u);
            EXPECT_EQ(f.maxRecords, 10u);
            EXPECT_TRUE(f.records.empty());
        } else {
            EXPECT_EQ(f.data, Bytes(16, 0));
        }
    }
}

TEST_F(V3, CreateOnBlankAndPersonalisedCards)
{
    for (const char* name : {"blank", "vorndesv3"}) {
        SCOPED_TRACE(name);
        const bool blank = std::string(name) == "blank";
        setUp(name);
        auto card = reader->create(false);
        ASSERT_TRUE(card) << reader->error().what();
        EXPECT_EQ(logs("New card detected. Writing card master settings."), blank);
        EXPECT_EQ(logs("WARN: Card already initialized. Formatting card."), !blank);
        EXPECT_EQ(rig->count(0xFC), blank ? 0u : 1u);
        EXPECT_EQ(rig->model->picc().keys[0].value, golden("key", "vorndesv3_card10").b("key"));
        EXPECT_EQ(rig->model->picc().keySettings, 0x0B);
        expectApplication(*rig->model);
        EXPECT_EQ(card->data()["transactionCounter"].toUInt(), 65535u);
        EXPECT_EQ(card->data()["state/status"].toInt(), 0);
        // The card reads and writes under its new keys.
        VariantMap map = card->data();
        map["info/version"] = 3;
        ASSERT_TRUE(write(map));
    }
}

TEST_F(V3, CreateOnNationalDisabilityCards)
{
    // With the application: nothing changes, the card is read (also after an earlier read).
    setUp("ndc_v3");
    ASSERT_TRUE(read(0, 0));
    const std::string before = rig->model->dump();
    clear();
    auto card = reader->create(false);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_TRUE(logged(capture, "W " + P + "WARN: National disability card detected"));
    EXPECT_TRUE(logged(capture, "W " + P + "WARN: Application already present. Skipping creation."));
    EXPECT_EQ(rig->model->dump(), before);
    EXPECT_EQ(card->data()["transactionCounter"].toUInt(), 65000u);

    // Without it: added beside the other application, the PICC untouched.
    setUp("ndc");
    const auto picc = rig->model->picc();
    card = reader->create(false);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_TRUE(logged(capture, "W " + P + "WARN: National disability card detected"));
    EXPECT_EQ(rig->model->picc().keys[0].value, picc.keys[0].value);
    EXPECT_EQ(rig->model->picc().keySettings, picc.keySettings);
    EXPECT_TRUE(rig->model->application(0x4E4443));
    EXPECT_EQ(rig->count(0xFC), 0u);
    expectApplication(*rig->model);
}

// The default "cardTypes" entry "A9C003" reaches the reader, with the first SAM.
TEST_F(V3, MadeByTheFactoryFromTheCardsApplication)
{
    const auto saved = RFID::CardReaderFactory::registry();
    RFID::CardReaderFactory::restore(nullptr);
    Cards::registerReaders();
    const auto made = RFID::CardReaderFactory::create(RFID::Config(), rig->tag, {sam});
    RFID::CardReaderFactory::restore(saved);
    ASSERT_TRUE(std::dynamic_pointer_cast<VornDESv3::CardReader>(made));
    auto card = made->read(5, 0);
    ASSERT_TRUE(card) << made->error().what();
    EXPECT_EQ(card->data()["usageLog/_size"].toUInt(), 3u);
}

} // namespace
