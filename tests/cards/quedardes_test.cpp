// The QuedarDES reader against the DESFire EV2 card model and the MIFARE SAM model in slot 0
// (in process, SAM unlocked by its host key), card and SAM exchanges counted from the reader
// core's log, every card MAC checked by the card model. Card and SAM images, and the records a
// write must produce (with their MACs under the SAM's offline key), come from the independent
// Python cross-check; the map a read gives is written out by hand below.
#include "String.h"
#include "cards/Cards.h"
#include "cards/QuedarDES/CardReader.h"
#include "nfc/MifareSAM.h"
#include "nfc/ZQsam.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Config.h"
#include "support/EV2ReaderTesting.h"
#include "support/Golden.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using NFC::Bytes;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;
using QuedarDES::CardReader;

namespace {

constexpr uint32_t AID = 0x000005;

const GoldenCase& golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("quedardes.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    throw std::runtime_error("no golden line " + op + " " + name);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string image(const std::string& name) { return text(golden("image", name).b("json")); }

// A write request's entry as the cross-check encoded it, and the bytes it gave.
VariantMap entry(const std::string& name)
{
    VariantMap map;
    map.fromJson(nlohmann::json::parse(text(golden("entry", name).b("json"))));
    return map;
}
Bytes entryBytes(const std::string& name) { return golden("entry", name).b("data"); }

// What read(5, 5) gives of the "quedardes_card" image: one usage record, two top-up records
// (entry 0 the newest), the reserved bytes (junk on that card) left out.
const char* const FullCard = R"({
  "info": {"cardElectronicId": "04A1B2C3D4E5F6", "cardIteration": 2, "cardType": 1, "cardVersion": 3,
           "riderTypeExpirationTimestamp": 1798761600, "cardExpirationTimestamp": 4102444800,
           "riderTypeExternalId": 4, "preferredLanguage": 1033, "cardLastInitializationTimestamp": 1704067200,
           "issuerId": 513, "currencyCode": 840, "refundableDeposit": 500},
  "state": {"blockStatus": 1, "blockTimestamp": 1717171717},
  "counters": {"transactionCounter": 42, "alic": 7, "alwc": 9, "countersTimestamp": 1717000000,
               "storedValue": -5, "contractValue2": 5, "contractValue3": 0, "contractValue4": 200,
               "contractValue5": 255, "dailyCumulativeSpending": 250, "weeklyCumulativeSpending": 1250,
               "monthlyCumulativeSpending": 4800, "riderTypeExpirationTimestamp": 1798761600},
  "contract0": {"contractId": 1001, "instanceId": "0102030405", "contractCategory": 1, "contractState": 1,
                "contractStateChangeDateTime": 1704067200, "startDateTime": 1704067200,
                "expirationDateTime": 1735689600},
  "contract1": {"contractId": 0, "instanceId": "0000000000", "contractCategory": 0, "contractState": 0,
                "contractStateChangeDateTime": 0, "startDateTime": 0, "expirationDateTime": 0},
  "contract2": {"contractId": 3003, "instanceId": "A1A2A3A4A5", "contractCategory": 3, "contractState": 2,
                "contractStateChangeDateTime": 1711929600, "startDateTime": 1711929600,
                "expirationDateTime": 1743465600},
  "contract3": {"contractId": 0, "instanceId": "0000000000", "contractCategory": 0, "contractState": 0,
                "contractStateChangeDateTime": 0, "startDateTime": 0, "expirationDateTime": 0},
  "contract4": {"contractId": 4294967295, "instanceId": "FFFFFFFFFF", "contractCategory": 255,
                "contractState": 255, "contractStateChangeDateTime": 4294967295, "startDateTime": 4294967295,
                "expirationDateTime": 4294967295},
  "usageLog": [{"transactionDate": 1717200000, "secondsValid": 5400, "transfersLeft": 2, "contractCategory": 1,
                "contractId": 1001, "usageLogContractPointer": 0, "activeTransitTypeId": 3, "fareItemCategory": 4,
                "fareItemType": 5, "activityType": 6, "boardingActivity": 7,
                "passengerRiderTypeExternalId1": 8, "noOfPassengers1": 1, "passengerRiderTypeExternalId2": 9,
                "noOfPassengers2": 2, "passengerRiderTypeExternalId3": 10, "noOfPassengers3": 3,
                "routeMachineId": 4660, "boardingStopMachineId": 305419896, "journeyId": 2864434397,
                "journeySequenceCounter": 11, "terminalId": 4097, "terminalType": 12, "transactionId": 3000000001,
                "amountDebited": 250, "merchantShortNumber": 8080, "ptoReference": 13,
                "alightingStopMachineId": 305419897, "boardingZoneStageMachineId": 21,
                "alightingZoneStageMachineId": 22, "tripDistanceTraveled": 1500, "tripStagesOrZonesTraveled": 2,
                "journeyDistanceTraveled": 3500, "journeyStagesOrZonesTraveled": 4}],
  "topupLog": [{"transactionDate": 1717100000, "contractCategory": 3, "contractId": 3003,
                "topupLogContractPointer": 2, "fareItemCategory": 7, "fareItemType": 8, "activityType": 9,
                "terminalId": 514, "terminalType": 10, "transactionId": 2000000002, "amountCredited": 3000,
                "merchantShorthNumber": 7071, "ptoReference": 11},
               {"transactionDate": 1716000000, "contractCategory": 1, "contractId": 1001,
                "topupLogContractPointer": 0, "fareItemCategory": 2, "fareItemType": 3, "activityType": 4,
                "terminalId": 513, "terminalType": 5, "transactionId": 2000000001, "amountCredited": 2000,
                "merchantShorthNumber": 7070, "ptoReference": 6}]
})";

// A SAM lent by another daemon answers with whatever its owner's SAM gave: here three bytes
// for a 4-byte MAC (its session-key MACs for EV2First stay whole).
class ShortMacSam : public NFC::MifareSAM {
public:
    using MifareSAM::MifareSAM;
    ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength) override
    {
        const ErrorCode st = MifareSAM::generateMAC(data, mac, macLength);
        if (macLength == 4) mac.resize(3);
        return st;
    }
};

class QuedarDESTest : public ::testing::Test {
protected:
    void SetUp() override { use("quedardes_card"); }

    /// A fresh rig with the card of this image; the reader with the rig's SAM, or none.
    void use(const std::string& card, bool withSam = true)
    {
        reader.reset();
        rig = std::make_unique<EV2ReaderTesting::Rig>(image(card), image("quedardes_sam"),
                                                       golden("key", "quedardes_host").b("key"));
        reader = std::make_shared<CardReader>(rig->tag, withSam ? std::shared_ptr<NFC::SAM>(rig->sam) : nullptr);
        clear();
    }
    /// Card key 0 all zero, as `create` leaves it: what the reader without a SAM opens.
    void defaultKey0() { rig->card->application(AID)->keys[0].value = Bytes(16, 0); }
    void clear()
    {
        rig->clear();
        capture.clear();
    }
    std::shared_ptr<RFID::Card> read(unsigned int u = 0, unsigned int t = 0)
    {
        auto card = reader->read(u, t);
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    std::shared_ptr<RFID::Card> write(const VariantMap& map)
    {
        auto card = reader->write(map);
        EXPECT_TRUE(card) << reader->error().what();
        return card;
    }
    /// The reader's lines since the last clear, its name cut off.
    std::vector<std::string> lines() const { return capture.withPrefix("[QuedarDES] "); }
    bool logs(const std::string& line) const
    {
        const auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    /// The file number of every card exchange with this command, in order.
    std::vector<int> files(uint8_t command) const
    {
        std::vector<int> out;
        for (const auto& e : rig->core->log())
            if (e.medium == Medium::Card && e.request.size() > 1 && e.request[0] == command) out.push_back(e.request[1]);
        return out;
    }
    /// The card commands that change something or end a transaction (writes, commit, abort), in order.
    std::vector<uint8_t> changes() const
    {
        std::vector<uint8_t> out;
        for (uint8_t c : rig->commands())
            if (c == 0x3D || c == 0x3B || c == 0xC7 || c == 0xA7) out.push_back(c);
        return out;
    }
    size_t samCommands(uint8_t ins) const
    {
        size_t n = 0;
        for (const auto& e : rig->core->log())
            n += e.medium == Medium::Sam && e.what == "apdu" && e.request.size() > 1 && e.request[1] == ins;
        return n;
    }
    Sim::DESFireCard::File& file(uint8_t no) { return rig->card->application(AID)->files.at(no); }

    LogCapture capture;
    std::unique_ptr<EV2ReaderTesting::Rig> rig;
    std::shared_ptr<CardReader> reader;
};

// --- reading ----------------------------------------------------------------------------------------

TEST_F(QuedarDESTest, ReadWithoutLogsReadsTheFourFilesWholeOnce)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name(), "QuedarDES");
    const auto flow = lines();
    ASSERT_FALSE(flow.empty());
    EXPECT_EQ(flow, (std::vector<std::string>{"Reading Card.", "Selecting Application  : 000005",
                                              "Authenticating EV2 (F) : des=0a, sam=3c",
                                              "Reading  'Data' file   : id=01, size=  64",
                                              "Reading  'Data' file   : id=02, size=  32",
                                              "Reading  'Data' file   : id=03, size=  64",
                                              "Reading  'Data' file   : id=06, size= 448", flow.back()}));
    EXPECT_EQ(flow.back().rfind("Operation completed in ", 0), 0u);
    EXPECT_EQ(files(0xBD), (std::vector<int>{1, 2, 3, 6}));
    EXPECT_EQ(rig->count(0xBB), 0u);
    EXPECT_FALSE(card->data().exists("usageLog/_size"));
    EXPECT_FALSE(card->data().exists("topupLog/_size"));
    EXPECT_EQ(reader->activeCard()->data(), card->data());

    // Again: selection, key and files all held by the reader.
    clear();
    auto again = read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), card->data());
    EXPECT_EQ(rig->count(0xBD), 0u);
    EXPECT_EQ(rig->traffic().card + rig->traffic().sam, 0u);
}

TEST_F(QuedarDESTest, FullCardReadsToTheExpectedMap)
{
    auto card = read(5, 5);
    ASSERT_TRUE(card);
    const VariantMap& map = card->data();
    EXPECT_EQ(map.toJson(), nlohmann::json::parse(FullCard)) << map.toJson().dump(1);
    EXPECT_EQ(map["usageLog/_size"], Variant(1u));
    EXPECT_EQ(map["topupLog/_size"], Variant(2u));
    EXPECT_EQ(reader->error().code(), RFID::Error::NoError);
    // Types of the files' fields: 8- and 16-bit signed integers, 32-bit unsigned, the stored
    // value signed, hex fields texts.
    const std::pair<const char*, Variant::Type> types[] = {
        {"info/cardIteration", Variant::Int},         {"info/preferredLanguage", Variant::Int},
        {"info/cardExpirationTimestamp", Variant::UInt}, {"counters/storedValue", Variant::Int},
        {"info/cardElectronicId", Variant::Text},     {"contract2/instanceId", Variant::Text},
        {"contract4/contractId", Variant::UInt},      {"counters/contractValue2", Variant::Int},
    };
    for (const auto& [key, type] : types) EXPECT_EQ(map[key].type(), type) << key;
    EXPECT_EQ(map["counters/storedValue"].toInt(), -5);
    EXPECT_FALSE(map.exists("counters/contractValue1"));
    // One ActivateOfflineKey and VerifyMAC per top-up record; one extra record read where each
    // log ends early, and EV2First again after it (the card drops the key with its error).
    EXPECT_EQ(files(0xBB), (std::vector<int>{7, 7, 8, 8, 8}));
    EXPECT_EQ(rig->count(0x71), 2u);
    EXPECT_EQ(samCommands(0x01), 2u + 2u); // the key of each EV2First, then one per signature
    EXPECT_EQ(samCommands(0x5C), 2u);
}

// Each field at its offset: one byte of the card changed shows in exactly one key.
TEST_F(QuedarDESTest, FieldsSitAtTheirOffsets)
{
    const auto before = read(0, 0)->data();
    struct Case
    {
        uint8_t file;
        size_t offset;
        const char* key;
    } const cases[] = {
        {1, 0, "info/cardElectronicId"},      {1, 19, "info/preferredLanguage"}, {1, 20, "info/preferredLanguage"},
        {1, 32, "info/refundableDeposit"},    {1, 33, nullptr},                  {2, 4, "state/blockTimestamp"},
        {3, 16, "counters/storedValue"},      {3, 20, "counters/contractValue2"}, {3, 39, "counters/riderTypeExpirationTimestamp"},
        {3, 40, nullptr},                     {6, 45, "contract1/expirationDateTime"}, {6, 46, "contract2/contractId"},
        {6, 50, "contract2/instanceId"},      {6, 68, "contract2/expirationDateTime"}, {6, 69, "contract3/contractId"},
        {6, 115, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.file) + "@" + std::to_string(c.offset));
        use("quedardes_card");
        file(c.file).data.at(c.offset) ^= 0x01;
        const auto map = read(0, 0)->data();
        std::vector<std::string> changed;
        for (const auto& key : map.keys())
            if (map[key] != before[key]) changed.push_back(key);
        EXPECT_EQ(changed, c.key ? std::vector<std::string>{c.key} : std::vector<std::string>{});
    }
}

TEST_F(QuedarDESTest, LogsEndAtTheFirstMissingRecord)
{
    struct Case
    {
        const char* card;
        size_t records;
    } const cases[] = {{"quedardes_card", 1}, {"quedardes_badmac", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        use(c.card);
        auto card = read(3, 0);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->data()["usageLog/_size"], Variant(static_cast<unsigned int>(c.records)));
        EXPECT_EQ(card->data().get("usageLog/0").isNull(), c.records == 0);
        EXPECT_TRUE(card->data().get("usageLog/1").isNull());
        EXPECT_TRUE(logs("Record not found. Aborting."));
        EXPECT_EQ(rig->count(0xBB), c.records + 1);
    }
}

TEST_F(QuedarDESTest, TopupRecordWithAWrongMacEndsTheTopupLogOnly)
{
    use("quedardes_badmac");
    auto card = read(0, 5);
    ASSERT_TRUE(card);
    const VariantMap& map = card->data();
    EXPECT_FALSE(map.get("topupLog/0").isNull());
    EXPECT_EQ(map["topupLog/0/transactionId"].toUInt(), 2000000003u);
    EXPECT_TRUE(map.get("topupLog/1").isNull());
    EXPECT_FALSE(map.exists("topupLog/_size"));
    EXPECT_EQ(reader->error().code(), 202);
    EXPECT_EQ(reader->error().what(), "verifySignature: " + NFC::MifareSAM::errorToStr(0x901E));
    EXPECT_EQ(reader->activeCard()->data(), map);
    EXPECT_TRUE(logs("Verifying MAC signature (size=27, key=71h)"));

    // The signed bytes and the signature the SAM saw: bytes 0-26, then bytes 27-30.
    const Bytes newest = file(8).records.back();
    Bytes verified;
    for (const auto& e : rig->core->log())
        if (e.medium == Medium::Sam && e.request.size() > 5 && e.request[1] == 0x5C)
            verified.assign(e.request.begin() + 5, e.request.begin() + 5 + e.request[4]);
    ASSERT_FALSE(verified.empty());
    EXPECT_EQ(Bytes(verified.begin(), verified.begin() + 27), Bytes(file(8).records[1].begin(), file(8).records[1].begin() + 27));
    EXPECT_NE(newest, file(8).records[1]);

    // Without any SAM every signature is accepted.
    use("quedardes_badmac", false);
    defaultKey0();
    card = read(0, 5);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data()["topupLog/_size"], Variant(3u));
    EXPECT_EQ(card->data()["topupLog/1/transactionId"].toUInt(), 2000000002u);
    EXPECT_TRUE(logs("Authenticating EV2 First (default)"));
    EXPECT_EQ(capture.count("[QuedarDES] No active SAM"), 3u);
    EXPECT_EQ(reader->error().code(), RFID::Error::NoError);
}

// The factory gives the first SAM: a ZQ SAM there cannot check nor make a MAC.
TEST_F(QuedarDESTest, SignaturesNeedAMifareSam)
{
    auto slot = std::make_shared<NFC::ISO7816>(rig->driver, 0);
    CardReader zq(rig->tag, std::make_shared<NFC::ZQsam>(slot, Bytes{}));
    clear();
    EXPECT_FALSE(zq.verifySignature(Bytes(4, 0), Bytes(27, 0)));
    EXPECT_TRUE(capture.contains("[QuedarDES] No active MIFARE SAM"));
    EXPECT_EQ(zq.error().code(), RFID::Error::NoError);
    Bytes signature;
    EXPECT_FALSE(zq.generateSignature(signature, Bytes(27, 0)));
    EXPECT_EQ(zq.error().code(), 202);
    EXPECT_EQ(zq.error().what(), "generateSignature: No active MIFARE SAM");
    EXPECT_EQ(rig->traffic().card + rig->traffic().sam, 0u);
}

TEST_F(QuedarDESTest, UnreadableUsageRecordFailsTheReadAndKeepsTheHeldCard)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    // The first card exchange of the next read is the record read (key and files are held).
    rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 1, 0x9D});
    EXPECT_FALSE(reader->read(1, 0));
    EXPECT_EQ(reader->error().what(), "readRecord: " + reader->desfire()->errorstr(NFC::DESFire::PermissionDenied));
    ASSERT_TRUE(reader->activeCard());
    EXPECT_EQ(reader->activeCard()->data(), card->data());
}

// --- writing ----------------------------------------------------------------------------------------

TEST_F(QuedarDESTest, UnchangedWriteSkipsEveryFileAndSlot)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    clear();
    auto written = write(card->data());
    ASSERT_TRUE(written);
    for (const char* line : {"Skipping file          : id=01, size=  64", "Skipping file          : id=02, size=  32",
                             "Skipping file          : id=03, size=  64", "Commit transaction."})
        EXPECT_TRUE(logs(line)) << line;
    for (int slot = 0; slot < 5; ++slot)
        EXPECT_TRUE(logs(String::format("Skipping 'Data'  file  : id=06, size=  23, offset=%d", 23 * slot)));
    EXPECT_EQ(rig->commands(), std::vector<uint8_t>{0xC7}); // answered 0x0C: nothing pending
    EXPECT_EQ(rig->traffic().sam, 0u);
    EXPECT_EQ(written->data(), card->data());
    EXPECT_EQ(lines().back().rfind("Operation completed in ", 0), 0u);
}

TEST_F(QuedarDESTest, ChangedFilesAndSlotsAreWrittenWithTheirOwnBytes)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    const Bytes contracts = file(6).data;
    const Bytes state = file(2).data;

    // Only contract 3 in the map: 23 bytes at offset 69 of file 6, nothing else.
    VariantMap slot;
    slot.set("contract3", entry("quedardes_contract3"));
    clear();
    ASSERT_TRUE(write(slot));
    EXPECT_EQ(files(0x3D), std::vector<int>{6});
    Bytes expected = contracts;
    const Bytes bytes = entryBytes("quedardes_contract3");
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 69);
    EXPECT_EQ(file(6).data, expected);
    EXPECT_EQ(reader->activeCard()->data(), slot); // the request, as it came

    // Counters: the stored value as its two's complement, a number wider than its field cut to
    // its low bits, the reserved bytes written 0; information, state and slots untouched. (The
    // held card is the request now: a new reader compares with the card.)
    reader = std::make_shared<CardReader>(rig->tag, rig->sam);
    card = read(0, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data()["contract3/contractId"].toUInt(), 5005u);
    VariantMap map = card->data();
    map["counters/storedValue"] = -5;
    map["counters/contractValue2"] = 261; // 0x105
    map["counters/alic"] = "0x1000000FF";
    map["counters/alwc"] = "010";          // octal, as every request number
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_EQ(files(0x3D), std::vector<int>{3});
    const Bytes& counters = file(3).data;
    EXPECT_EQ(Bytes(counters.begin() + 16, counters.begin() + 21), (Bytes{0xFB, 0xFF, 0xFF, 0xFF, 0x05}));
    EXPECT_EQ(Bytes(counters.begin() + 4, counters.begin() + 12), (Bytes{0xFF, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(Bytes(counters.begin() + 40, counters.end()), Bytes(24, 0));
    EXPECT_EQ(file(2).data, state);
    // Read back by a new reader, from the card.
    reader = std::make_shared<CardReader>(rig->tag, rig->sam);
    auto back = read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["counters/storedValue"].toInt(), -5);
    EXPECT_EQ(back->data()["contract3/contractId"].toUInt(), 5005u);
    EXPECT_EQ(back->data()["info"], card->data()["info"]);
}

// A changed file or a present slot without all its keys fails before anything reaches the card,
// whatever comes before it in the request.
TEST_F(QuedarDESTest, IncompleteBranchWritesNothing)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    struct Case
    {
        const char* change;
        const char* drop;
        const char* error;
    } const cases[] = {
        {"info/cardType", "info/issuerId", "writeCardInfo: Key not found: info/issuerId"},
        {"counters/alic", "counters/alwc", "writeCardCounters: Key not found: counters/alwc"},
        {"state/blockStatus", "state/blockTimestamp", "writeCardState: Key not found: state/blockTimestamp"},
        {"contract1/contractState", "contract1/instanceId", "writeContracts: Key not found: contract1/instanceId"},
    };
    const std::string before = rig->card->dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        VariantMap map = card->data();
        map[c.change] = 9;
        map.erase(c.drop);
        map["state/blockStatus"] = 7; // written before the counters were it not refused
        map.set("topupLog/0", entry("quedardes_topup"));
        map["topupLog/_size"] = 1u;
        clear();
        EXPECT_FALSE(reader->write(map));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), c.error);
        EXPECT_TRUE(changes().empty());
        EXPECT_EQ(rig->card->dump(), before);
        EXPECT_EQ(reader->activeCard()->data(), card->data());
    }
}

TEST_F(QuedarDESTest, LogEntriesAreAppendedOneTransactionEach)
{
    auto card = read(0, 0);
    ASSERT_TRUE(card);
    const VariantMap partial = entry("quedardes_usage_partial");
    const Bytes partialBytes = entryBytes("quedardes_usage_partial");

    // Two entries: entry 0, a commit, entry 1, the final commit. Entry 1 is then the newest.
    VariantMap two;
    two.set("usageLog/0", partial);
    two.set("usageLog/1", partial);
    two["usageLog/1/ptoReference"] = 77;
    two["usageLog/_size"] = 2u;
    two.set("topupLog/0", entry("quedardes_topup")); // no "topupLog/_size": not written
    clear();
    ASSERT_TRUE(write(two));
    EXPECT_EQ(changes(), (std::vector<uint8_t>{0x3B, 0xC7, 0x3B, 0xC7}));
    EXPECT_EQ(files(0x3B), (std::vector<int>{7, 7}));
    ASSERT_EQ(file(7).records.size(), 3u);
    EXPECT_EQ(file(7).records[1], partialBytes); // a field the entry lacks is 0, one too wide keeps its low bits
    EXPECT_EQ(file(7).records[2][48], 77);
    EXPECT_EQ(file(8).records.size(), 2u);
    auto back = read(1, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["usageLog/0/ptoReference"].toUInt(), 77u);
    EXPECT_EQ(back->data()["usageLog/0/secondsValid"].toUInt(), 4464u);

    // Only entry 1 of two: the skip, the commit, entry 1.
    VariantMap one;
    one.set("usageLog/1", partial);
    one["usageLog/_size"] = 2u;
    clear();
    ASSERT_TRUE(write(one));
    const auto l = lines();
    const auto skip = std::find(l.begin(), l.end(), "Skipping file          : id=07");
    ASSERT_NE(skip, l.end());
    EXPECT_EQ(std::find(skip, l.end(), "Commit transaction.") + 1,
              std::find(skip, l.end(), "Writing  'Record' file : id=07, size=  64"));
    EXPECT_EQ(changes(), (std::vector<uint8_t>{0xC7, 0x3B, 0xC7}));
    EXPECT_EQ(file(7).records.size(), 4u);

    // Five records hold four: the chip keeps one free.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write(one));
    EXPECT_EQ(read(5, 0)->data()["usageLog/_size"], Variant(4u));
}

TEST_F(QuedarDESTest, TopupEntryCarriesTheSamMac)
{
    ASSERT_TRUE(read(0, 0));
    VariantMap map;
    map.set("topupLog/0", entry("quedardes_topup"));
    map["topupLog/_size"] = 1u;
    clear();
    ASSERT_TRUE(write(map));
    EXPECT_EQ(samCommands(0x01), 1u);
    EXPECT_EQ(samCommands(0x7C), 1u);
    ASSERT_EQ(file(8).records.size(), 3u);
    EXPECT_EQ(file(8).records.back(), entryBytes("quedardes_topup"));
    EXPECT_TRUE(logs("Generating MAC signature for 045A6B7C8D9EAF (size=27, key=71h)"));
    // Read back, its MAC verified.
    clear();
    auto back = read(0, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["topupLog/_size"], Variant(1u));
    EXPECT_EQ(back->data().get("topupLog/0").toMap().toJson(), entry("quedardes_topup").toJson());
    EXPECT_EQ(samCommands(0x5C), 1u);
    EXPECT_EQ(reader->error().code(), RFID::Error::NoError);

    // Without any SAM: four zero bytes.
    use("quedardes_card", false);
    defaultKey0();
    ASSERT_TRUE(read(0, 0));
    ASSERT_TRUE(write(map));
    EXPECT_EQ(file(8).records.back(), entryBytes("quedardes_topup_nosam"));
    EXPECT_TRUE(logs("No active SAM"));
}

// A request or a SAM that fails leaves the card as it was: every record is encoded and signed
// before the first write.
TEST_F(QuedarDESTest, FailedSignatureWritesNothing)
{
    VariantMap map;
    map["state/blockStatus"] = 3;
    map["state/blockTimestamp"] = 1u;
    map.set("usageLog/0", entry("quedardes_usage_partial"));
    map["usageLog/_size"] = 1u;
    map.set("topupLog/0", entry("quedardes_topup"));
    map["topupLog/_size"] = 1u;
    struct Case
    {
        const char* what;
        int status; // SAM status of GenerateMAC; 0: the short-MAC SAM
        std::string error;
    } const cases[] = {
        {"SAM refuses", 0x6985, "generateSignature: " + NFC::MifareSAM::errorToStr(0x6985)},
        {"short MAC", 0, "generateSignature: Invalid MAC size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use("quedardes_card");
        if (!c.status) {
            auto sam = std::make_shared<ShortMacSam>(std::make_shared<NFC::ISO7816>(rig->driver, 0), rig->sam->atr());
            ASSERT_TRUE(sam->setDefaultPPS());
            reader = std::make_shared<CardReader>(rig->tag, sam);
        }
        ASSERT_TRUE(read(0, 0));
        const std::string before = rig->card->dump();
        clear();
        // After the read the key stands: ActivateOfflineKey, then GenerateMAC.
        if (c.status) rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Sam, 0, 2, c.status});
        EXPECT_FALSE(reader->write(map));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), c.error);
        EXPECT_TRUE(changes().empty());
        EXPECT_EQ(rig->card->dump(), before);
    }
}

// --- failures and card removal ----------------------------------------------------------------------

// The write of each case, cut after each of its card exchanges by the card leaving: what the
// card keeps is one of the states its commits allow, never a torn one.
TEST_F(QuedarDESTest, CardLeavingDuringAWriteKeepsWholeTransactionsOnly)
{
    struct Case
    {
        const char* what;
        unsigned int entries; // per log
        // (files changed, usage records, top-up records) the card may keep, in commit order.
        std::vector<std::tuple<bool, size_t, size_t>> states;
    } const cases[] = {
        {"one entry per log", 1, {{false, 0, 0}, {true, 1, 1}}},
        // usage 0 | usage 1 with top-up 0 | top-up 1
        {"two entries per log", 2, {{false, 0, 0}, {true, 1, 0}, {true, 2, 1}, {true, 2, 2}}},
    };
    for (const Case& c : cases) {
        VariantMap map;
        map["state/blockStatus"] = 3;
        map["state/blockTimestamp"] = 99u;
        map.set("contract1", entry("quedardes_contract3"));
        for (unsigned int i = 0; i < c.entries; ++i) {
            map.set(String::format("usageLog/%u", i), entry("quedardes_usage_partial"));
            map.set(String::format("topupLog/%u", i), entry("quedardes_topup"));
        }
        map["usageLog/_size"] = c.entries;
        map["topupLog/_size"] = c.entries;
        // The uncut write: how many card exchanges it takes.
        use("quedardes_card");
        ASSERT_TRUE(read(0, 0));
        const size_t usage = file(7).records.size(), topup = file(8).records.size();
        const Bytes state = file(2).data;
        clear();
        ASSERT_TRUE(write(map));
        const size_t exchanges = rig->traffic().card;
        ASSERT_GT(exchanges, 4u);
        for (size_t cut = 1; cut <= exchanges; ++cut) {
            SCOPED_TRACE(std::string(c.what) + ", card gone after exchange " + std::to_string(cut));
            use("quedardes_card");
            ASSERT_TRUE(read(0, 0));
            rig->core->injectFault({Fault::Kind::CardLeaves, Medium::Card, -1, static_cast<int>(cut), 0});
            const bool ok = reader->write(map) != nullptr;
            EXPECT_EQ(ok, cut == exchanges);
            const bool changed = file(2).data != state;
            EXPECT_EQ(changed, file(6).data[23] == 0x8D); // slot 1 goes with the state (contractId 5005)
            const std::tuple<bool, size_t, size_t> kept{changed, file(7).records.size() - usage,
                                                        file(8).records.size() - topup};
            EXPECT_NE(std::find(c.states.begin(), c.states.end(), kept), c.states.end())
                << std::get<0>(kept) << " " << std::get<1>(kept) << " " << std::get<2>(kept);
            if (ok) {
                EXPECT_EQ(kept, c.states.back());
            }
            for (size_t i = usage; i < file(7).records.size(); ++i) EXPECT_EQ(file(7).records[i], entryBytes("quedardes_usage_partial"));
            for (size_t i = topup; i < file(8).records.size(); ++i) EXPECT_EQ(file(8).records[i], entryBytes("quedardes_topup"));
        }
    }
}

// A write that fails after it touched the card ends with an abort: nothing it left pending is
// committed by the next operation on that card.
TEST_F(QuedarDESTest, FailedWriteLeavesNothingPending)
{
    VariantMap map;
    map["state/blockStatus"] = 3;
    map["state/blockTimestamp"] = 99u;
    map.set("usageLog/0", entry("quedardes_usage_partial"));
    map["usageLog/_size"] = 1u;
    struct Case
    {
        const char* what;
        Fault::Kind kind;
        uint8_t command; // the exchange the fault hits
        const char* error;
    } const cases[] = {
        {"record write refused", Fault::Kind::ReplaceStatus, 0x3B, "writeRecord: "},
        {"commit unanswered", Fault::Kind::NoAnswer, 0xC7, "commitTransaction: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use("quedardes_card");
        auto card = read(0, 0);
        ASSERT_TRUE(card);
        const std::string before = rig->card->dump();
        // Where that exchange falls in the uncut write, counted on a copy of the card.
        size_t at = 0;
        {
            use("quedardes_card");
            ASSERT_TRUE(read(0, 0));
            clear();
            ASSERT_TRUE(write(map));
            const auto commands = rig->commands();
            at = static_cast<size_t>(std::find(commands.begin(), commands.end(), c.command) - commands.begin()) + 1;
            ASSERT_LE(at, commands.size());
        }
        use("quedardes_card");
        ASSERT_TRUE(read(0, 0));
        clear();
        rig->core->injectFault({c.kind, Medium::Card, -1, static_cast<int>(at), 0x9D});
        EXPECT_FALSE(reader->write(map));
        EXPECT_EQ(reader->error().what().rfind(c.error, 0), 0u) << reader->error().what();
        EXPECT_EQ(changes().back(), 0xA7);
        EXPECT_EQ(rig->card->dump(), before);
        // The next write of the card as it was commits nothing of it.
        ASSERT_TRUE(write(card->data()));
        EXPECT_EQ(rig->card->dump(), before);
        EXPECT_EQ(read(1, 0)->data()["state/blockStatus"].toInt(), 1);
    }
}

// --- creating ---------------------------------------------------------------------------------------

TEST_F(QuedarDESTest, CreateWithASamChangesNothing)
{
    const std::string before = rig->card->dump();
    auto card = reader->create(false);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_EQ(card->data()["counters/storedValue"].toInt(), -5);
    EXPECT_EQ(rig->card->dump(), before);
    EXPECT_EQ(rig->count(0xFC), 0u);
    ASSERT_GE(lines().size(), 3u);
    EXPECT_EQ(lines()[0], "Creating Card.");
    EXPECT_EQ(lines()[1].rfind("Operation completed in ", 0), 0u);
    EXPECT_EQ(lines()[2], "Reading Card.");

    use("quedardes_blank");
    const std::string blank = rig->card->dump();
    EXPECT_FALSE(reader->create(false));
    EXPECT_EQ(reader->error().what().rfind("selectApplication: ", 0), 0u) << reader->error().what();
    EXPECT_EQ(rig->card->dump(), blank);
}

TEST_F(QuedarDESTest, CreateWithoutSamMakesTheApplicationThenReadsAndWritesIt)
{
    use("quedardes_blank", false);
    auto card = reader->create(false);
    ASSERT_TRUE(card) << reader->error().what();
    // Card level opened with the default key by the ISO authentication (EV2First takes no DES
    // key), formatted, the application and its files made; then the read.
    const std::vector<uint8_t> expected = {0x5A, 0x1A, 0xAF, 0xFC, 0xCA, 0x5A, 0xCB, 0xCB, 0xCB, 0xCB, 0xC0, 0xC0, 0x71, 0xAF};
    const auto commands = rig->commands();
    ASSERT_GE(commands.size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(commands.begin(), commands.begin() + expected.size()), expected);
    EXPECT_EQ(rig->count(0xBD), 0u); // the files are known to be zero
    EXPECT_TRUE(logs("Authenticating (default)"));
    EXPECT_TRUE(logs("Authenticating EV2 First (default)"));
    EXPECT_EQ(card->data()["info/cardElectronicId"], Variant("00000000000000"));
    EXPECT_EQ(card->data()["counters/storedValue"].toInt(), 0);

    // What the card holds, as the model dumps it.
    const auto dump = nlohmann::json::parse(rig->card->dump());
    ASSERT_EQ(dump["applications"].size(), 1u);
    const auto& app = dump["applications"][0];
    EXPECT_EQ(app["aid"], 5);
    EXPECT_EQ(app["keySettings"], 0x0F);
    EXPECT_EQ(app["numberOfKeys"], 0x81);
    struct File
    {
        int no;
        const char* type;
        int size, records;
    } const table[] = {{1, "backup", 64, 0}, {2, "backup", 32, 0}, {3, "backup", 64, 0},
                       {6, "backup", 448, 0}, {7, "cyclic", 64, 5}, {8, "cyclic", 64, 5}};
    ASSERT_EQ(app["files"].size(), std::size(table));
    for (size_t i = 0; i < std::size(table); ++i) {
        const auto& f = app["files"][i];
        SCOPED_TRACE(f.dump());
        EXPECT_EQ(f["no"], table[i].no);
        EXPECT_EQ(f["type"], table[i].type);
        EXPECT_EQ(f["commSet"], 0);
        EXPECT_EQ(f["accessRights"], 0xEEEE);
        if (table[i].records) {
            EXPECT_EQ(f["recordSize"], table[i].size);
            EXPECT_EQ(f["maxRecords"], table[i].records);
        } else {
            EXPECT_EQ(f["size"], table[i].size);
        }
    }

    // The card is written and read by a reader without a SAM.
    VariantMap map = card->data();
    map["counters/storedValue"] = 1200;
    map.set("topupLog/0", entry("quedardes_topup"));
    map["topupLog/_size"] = 1u;
    ASSERT_TRUE(write(map));
    reader = std::make_shared<CardReader>(rig->tag, nullptr);
    auto back = read(0, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data()["counters/storedValue"].toInt(), 1200);
    EXPECT_EQ(back->data()["topupLog/0/amountCredited"].toUInt(), 1500u);
    EXPECT_EQ(file(8).records.back(), entryBytes("quedardes_topup_nosam"));
}

// --- the factory ------------------------------------------------------------------------------------

TEST_F(QuedarDESTest, MadeByTheFactoryByNameOrByTheConfiguredApplication)
{
    const auto saved = RFID::CardReaderFactory::registry();
    RFID::CardReaderFactory::restore(nullptr);
    Cards::registerReaders();
    const auto builtIn = RFID::CardReaderFactory::create(RFID::Config(), rig->tag, {rig->sam});
    const RFID::Config config(nlohmann::json{{"cardTypes", {{"desfire", {{"000005", "QuedarDES"}}}}}});
    const auto configured = RFID::CardReaderFactory::create(config, rig->tag, {rig->sam});
    const auto named = RFID::CardReaderFactory::createFromTemplateName("QuedarDES", rig->tag, {}, 0);
    RFID::CardReaderFactory::restore(saved);
    EXPECT_FALSE(std::dynamic_pointer_cast<CardReader>(builtIn));
    ASSERT_TRUE(std::dynamic_pointer_cast<CardReader>(configured));
    ASSERT_TRUE(std::dynamic_pointer_cast<CardReader>(named));
    auto card = configured->read(0, 2);
    ASSERT_TRUE(card) << configured->error().what();
    EXPECT_EQ(card->data()["topupLog/_size"], Variant(2u));
}

} // namespace
