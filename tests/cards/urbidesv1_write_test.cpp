// UrbiDESv1 writes against the DESFire card model and the ZQ SAM model in slot 0 (in process):
// the card checks every MAC, the SAM runs the reload and keeps the session's MAC chain, so a
// write that passes here passed the card's own secure messaging. Card and SAM images come from
// the cross-check; record and command bytes are written out by hand from the layout tables.
#include "String.h"
#include "cards/UrbiDESv1/CardReader.h"
#include "cards/UrbiDESv1/Layout.h"
#include "support/DESFireReaderTesting.h"
#include "support/LogCapture.h"
#include "support/UrbiDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

using NFC::Bytes;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;
using UrbiDESv1::CardReader;
using json = nlohmann::json;

namespace {

constexpr uint32_t AID = 0x415431;
const std::string P = "[UrbiDESv1] ";

Bytes hex(const std::string& text) { return String::fromHex(text); }

// Members public: the case tables reach them from lambdas.
class UrbiDESv1Write : public ::testing::Test {
public:
    void SetUp() override { use(); }

    void use(bool withSam = true)
    {
        reader.reset();
        rig = std::make_unique<DESFireReaderTesting::Rig>(UrbiDESTesting::image("urbidesv1_card"));
        sam = withSam ? UrbiDESTesting::insertZqSam(*rig->core, rig->driver) : nullptr;
        reader = std::make_shared<CardReader>(rig->tag, sam);
        auto card = reader->read(0, 0);
        ASSERT_TRUE(card) << reader->error().what();
        held = card->data();
        clear();
    }
    void clear()
    {
        rig->clear();
        capture.clear();
    }
    /// The held map with a top-up branch of this type (and the branch's "balance").
    VariantMap request(int transType, uint32_t balance = 1000) const
    {
        VariantMap m = held;
        m["topupLog/_size"] = 1u;
        m["topupLog/0/transType"] = transType;
        m["topupLog/0/balance"] = balance;
        m["topupLog/0/transSN"] = 10u;
        m["topupLog/0/amount"] = 500;
        m["topupLog/0/samId"] = "0102030405060708";
        m["topupLog/0/samTransSN"] = 78u;
        m["topupLog/0/loadingTime"] = "2026-12-17T10:00:00Z";
        m["topupLog/0/productCode"] = 9;
        return m;
    }
    Sim::DESFireCard::File& file(uint8_t no) { return rig->model->application(AID)->files.at(no); }
    std::shared_ptr<Sim::ZQSam> samModel() const { return std::dynamic_pointer_cast<Sim::ZQSam>(rig->core->sam(0)); }
    std::vector<std::string> lines() const { return capture.withPrefix(P); }
    bool logs(const std::string& line) const
    {
        const auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    /// Card requests (first bytes) and SAM instructions in the order they happened: "C:3D" or
    /// "S:54" (GET RESPONSE left out).
    std::vector<std::string> flow() const
    {
        std::vector<std::string> out;
        for (const auto& e : rig->core->log()) {
            if (e.medium == Medium::Card && !e.request.empty())
                out.push_back(String::format("C:%02X", e.request[0]));
            else if (e.medium == Medium::Sam && e.request.size() > 1 && e.request[1] != 0xC0)
                out.push_back(String::format("S:%02X", e.request[1]));
        }
        return out;
    }
    /// The data of SAM commands with this instruction (after the 5-byte header).
    std::vector<Bytes> samData(uint8_t ins) const
    {
        std::vector<Bytes> out;
        for (const auto& e : rig->core->log())
            if (e.medium == Medium::Sam && e.request.size() > 5 && e.request[1] == ins)
                out.emplace_back(e.request.begin() + 5, e.request.end());
        return out;
    }
    /// The answer of the GET RESPONSE that fetched the 52-byte reload answer.
    Bytes reloadAnswer() const
    {
        bool after = false;
        for (const auto& e : rig->core->log()) {
            if (e.medium != Medium::Sam || e.request.size() < 2) continue;
            if (e.request[1] == 0x54) after = true;
            else if (after && e.request[1] == 0xC0) return Bytes(e.answer.begin(), e.answer.begin() + 52);
        }
        return {};
    }
    size_t samCount(uint8_t ins) const { return samData(ins).size() + 0; }

    LogCapture capture;
    std::unique_ptr<DESFireReaderTesting::Rig> rig;
    std::shared_ptr<NFC::SAM> sam;
    std::shared_ptr<CardReader> reader;
    VariantMap held;
};

std::string between(const std::vector<std::string>& flow, const std::string& from, const std::string& to)
{
    const auto a = std::find(flow.begin(), flow.end(), from);
    if (a == flow.end()) return "<none>";
    const auto b = std::find(a + 1, flow.end(), to);
    std::string out;
    for (auto it = a + 1; it != b; ++it) out += *it + " ";
    return out;
}

// --- the purse --------------------------------------------------------------------------------

TEST_F(UrbiDESv1Write, TransactionCountWithoutTransSN)
{
    VariantMap m = request(2, 1500);
    m["balance"] = 1500u;
    m.erase("topupLog/0/transSN");
    ASSERT_TRUE(reader->write(m)) << reader->error().what();
    const Bytes d = samData(0x54).at(0);
    EXPECT_EQ(String::toHex(Bytes(d.begin() + 11, d.begin() + 15)), "FFFFFFFF");
}

TEST_F(UrbiDESv1Write, PurseTopUpThroughTheReload)
{
    VariantMap m = request(2, 1500);
    m["balance"] = 1500u;
    auto card = reader->write(m);
    ASSERT_TRUE(card) << reader->error().what();

    // What the SAM was given: the command, the branch's balance and transSN - 1, MSB first.
    const auto reload = samData(0x54);
    ASSERT_EQ(reload.size(), 1u);
    const Bytes& d = reload[0];
    EXPECT_EQ(String::toHex(Bytes(d.begin(), d.begin() + 3)), "010202"); // IDcenter, key version, trt
    EXPECT_EQ(String::toHex(Bytes(d.begin() + 3, d.begin() + 11)), "0102030405060708");
    EXPECT_EQ(String::toHex(Bytes(d.begin() + 11, d.begin() + 15)), "00000009");
    EXPECT_EQ(String::toHex(Bytes(d.begin() + 15, d.begin() + 19)), "000005DC");
    EXPECT_EQ(String::toHex(Bytes(d.end() - 6, d.end())), "0C05F4010000");
    EXPECT_EQ(samData(0x52).at(0)[0], 0x01); // IDcenter first; P1 the entry
    EXPECT_EQ(samModel()->balance().value, 50000u - 1500u);

    // The card: purse, counter and the new newest record.
    EXPECT_EQ(file(5).value, 1500);
    EXPECT_EQ(file(26).value, 2099999989);
    EXPECT_EQ(String::toHex(file(20).records.back()),
              "0824" "02" "000005DC" "0000000A" "000001F4" "0102030405060708" "0000004E"
              "4322A000" "000000000009" "00");

    // The result: the signature of the reload answer, the balances, the counter as on the card.
    const Bytes answer = reloadAnswer();
    ASSERT_EQ(answer.size(), 52u);
    EXPECT_EQ(card->data()["topUpSign"], Variant(String::toHex(Bytes(answer.begin() + 39, answer.begin() + 43))));
    // The signature as the independent cross-check computes it from the SAM's sign key.
    EXPECT_EQ(card->data()["topUpSign"],
              Variant(String::toHex(UrbiDESTesting::golden("sign", "urbidesv1_purse_1500").b("sign"))));
    EXPECT_EQ(card->data()["samMetadata/valueBal"], Variant(48500u));
    EXPECT_EQ(card->data()["samMetadata/samTransSN"], Variant(78u));
    EXPECT_EQ(card->data()["counter"], Variant(11u));
    EXPECT_TRUE(logs("Transaction type received: 0x02"));
    EXPECT_TRUE(logs("Credit value: 500"));

    // Secure messaging: only the credit between the reload and the first commit; only the record
    // and the debit between the key-3 authentication and the second commit.
    const auto f = flow();
    EXPECT_EQ(between(f, "S:54", "C:C7"), "C:0C S:5C ");
    const auto second = std::find(f.begin(), f.end(), "C:C7");
    EXPECT_EQ(between(std::vector<std::string>(second + 1, f.end()), "S:0A", "C:C7"), "C:AF S:0A S:7C C:3B S:5C S:7C C:DC S:5C ")
        << ::testing::PrintToString(f);
    EXPECT_EQ(std::count(f.begin(), f.end(), "C:6C"), 0);

    // A read by the same reader shows it all.
    auto again = reader->read(0, 1);
    ASSERT_TRUE(again) << reader->error().what();
    EXPECT_EQ(again->data()["balance"], Variant(1500u));
    EXPECT_EQ(again->data()["counter"], Variant(11u));
    EXPECT_EQ(again->data()["topupLog/0/balance"].toString(), "1500");
    EXPECT_EQ(again->data()["topupLog/0/samId"], Variant("0102030405060708"));
}

// --- products ----------------------------------------------------------------------------------

TEST_F(UrbiDESv1Write, ProductSaleWithItsCountAndStartDate)
{
    VariantMap m = request(10);
    m["products/1/permtDaysCnt"] = 31;
    m["products/1/zone/type"] = "normal";
    m["products/1/zone/allowedCount"] = 4;
    m["productCount1"] = 5u;
    m["prodStartDate1"] = "2025-04-01T00:00:00Z";
    auto card = reader->write(m);
    ASSERT_TRUE(card) << reader->error().what();

    const Bytes record = hex("2000010203043B3F7EFA014621001F00020003FF04000A0000002A000000FFFF");
    const auto reload = samData(0x54);
    ASSERT_EQ(reload.size(), 1u);
    EXPECT_EQ(String::toHex(Bytes(reload[0].end() - 40, reload[0].end())), "3D102000002000" "00" + String::toHex(record));
    EXPECT_EQ(String::toHex(Bytes(reload[0].begin() + 15, reload[0].begin() + 19)), "000001F4");
    EXPECT_EQ(String::toHex(Bytes(file(16).data.begin() + 32, file(16).data.end())), String::toHex(record));
    EXPECT_EQ(file(13).value, 5);
    EXPECT_EQ(static_cast<uint32_t>(file(15).value), 0x3D020000u);
    EXPECT_TRUE(logs("Found changed product 1 ===> EF_Update PASS_ISSUE file"));
    EXPECT_TRUE(logs("Credit value: 2"));
    // One MAC of the SAM per reload-flagged value change.
    EXPECT_EQ(samCount(0xE2), 2u);
    EXPECT_EQ(between(flow(), "S:54", "C:C7"), "C:3D S:5C S:E2 C:0C S:5C S:E2 C:0C S:5C ");
}

// The command handed to the SAM and the slot written, by product; count and start-date moves by
// transaction type.
TEST_F(UrbiDESv1Write, ValueStepsByTransactionType)
{
    struct Case
    {
        int transType;
        std::function<void(VariantMap&)> change;
        std::string header; // of the WriteData handed to the SAM; empty: no reload
        int32_t count0, start0;
        std::vector<std::string> logged;
    } const cases[] = {
        {9, [](VariantMap& m) { m["products/0/permitMins"] = 91; m["productCount0"] = 3u; }, "3D100000002000 00",
         3, 0x3CC2A780, {"Debit value: 2"}},
        {9, [](VariantMap& m) { m["productCount0"] = 5u; }, "", 5, 0x3CC2A780,
         {"No changed products found! ===> EF_PASS_ISSUE file will not be updated",
          "Credit value == 0 ===> Skipping file: id=0c"}},
        {8, [](VariantMap& m) { m["prodStartDate0"] = "2025-04-01T10:30:00Z"; m["products/0/groupId"] = 6; },
         "3D100000002000 00", 5, 0x3D02A780, {"Credit value: 4194304"}},
        {11, [](VariantMap& m) { m["prodStartDate0"] = "2025-02-01T10:30:00Z"; m["products/0/productType"] = "AB"; },
         "3D100000002000 00", 5, 0x3C82A780, {"Debit value: 4194304"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transType);
        use();
        VariantMap m = request(c.transType);
        c.change(m);
        ASSERT_TRUE(reader->write(m)) << reader->error().what();
        const auto reload = samData(0x54);
        if (c.header.empty()) {
            EXPECT_TRUE(reload.empty());
        } else {
            ASSERT_EQ(reload.size(), 1u);
            std::string header = c.header;
            header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
            EXPECT_EQ(String::toHex(Bytes(reload[0].end() - 40, reload[0].end() - 32)), header);
            // Sent even where the record equals the card's: the SAM has MACed it.
            EXPECT_EQ(rig->count(0x3D), 1u);
        }
        EXPECT_EQ(file(12).value, c.count0);
        EXPECT_EQ(file(14).value, c.start0);
        for (const auto& l : c.logged) EXPECT_TRUE(logs(l)) << l;
    }
}

TEST(UrbiDESv1Encoders, ProductRecord)
{
    VariantMap base;
    base.fromJson(json::parse(R"({"mapVersion": 1, "lokomar": {"allowPassInURBI": true, "startStationId": 1001,
        "stopStationId": 1002}, "productType": "A", "regionCode": 3, "agencyId": 4, "groupId": 5, "productCode": 6,
        "issueDate": "2025-03-01T10:30:00Z", "useStartDate": true, "startDate": "2025-03-01", "permtDaysCnt": 30,
        "permtTripsCnt": 60, "permitMins": 90, "zone": {"type": "normal", "allowedCount": 3}, "expDaysCnt": 365,
        "deviceId": 2695938256, "discountCode": 7})"));
    struct Case
    {
        const char* what;
        std::function<void(VariantMap&)> change;
        size_t offset;
        std::string bytes;
    } const cases[] = {
        {"as read", [](VariantMap&) {}, 0, "1141030405063CC2A780004661001E003C005AFF03016DA0B0C0D00703E903EA"},
        {"limited 2 to 5", [](VariantMap& m) { m["zone/type"] = "limited"; m["zone/start"] = 2; m["zone/end"] = 5; }, 19, "0205"},
        {"Normal is not normal", [](VariantMap& m) { m["zone/type"] = "Normal"; m["zone/start"] = 7; m["zone/end"] = 8; }, 19, "0708"},
        {"useStartDate false", [](VariantMap& m) { m["useStartDate"] = false; }, 10, "01"},
        {"productType AB", [](VariantMap& m) { m["productType"] = "AB"; }, 1, "41"},
        {"productType empty", [](VariantMap& m) { m["productType"] = ""; }, 1, "00"},
        {"mapVersion 2, no rail pass", [](VariantMap& m) { m["mapVersion"] = 18; m["lokomar/allowPassInURBI"] = false; }, 0, "20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VariantMap product = base;
        c.change(product);
        Bytes out;
        // The encoder touches no reader state; a reader without a card is not needed.
        CardReader::encodeProduct(product, out);
        const Bytes want = hex(c.bytes);
        EXPECT_EQ(String::toHex(Bytes(out.begin() + static_cast<long>(c.offset),
                                      out.begin() + static_cast<long>(c.offset + want.size()))),
                  c.bytes);
    }
    VariantMap missing = base;
    missing.erase("deviceId");
    Bytes out;
    try {
        CardReader::encodeProduct(missing, out);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "Key not found: deviceId");
    }
}

// --- the holder profile and the top-up record ----------------------------------------------------

TEST_F(UrbiDESv1Write, HolderProfileAndTopupRecordBytes)
{
    const Bytes before = file(4).data;
    VariantMap m = request(0);
    m["profileInfo/saleStatus"] = "unknown";
    m["profileInfo/issueStatus"] = "FirstIssued";
    m["profileInfo/language"] = "German";
    m["profileInfo/profileCode"] = "Adult";
    m["profileInfo/birthDate"] = "1990-05-17";
    m["topupLog/0/balance"] = -5;
    ASSERT_TRUE(reader->write(m)) << reader->error().what();
    const Bytes& after = file(4).data;
    EXPECT_EQ(String::toHex(Bytes(after.begin(), after.begin() + 17)), "B230FF446F519F00000348DE044A3FFF09");
    EXPECT_EQ(String::toHex(Bytes(after.begin() + 34, after.begin() + 42)), "1234567819900517");
    EXPECT_EQ(Bytes(after.begin() + 17, after.begin() + 34), Bytes(before.begin() + 17, before.begin() + 34));
    EXPECT_EQ(Bytes(after.begin() + 42, after.end()), Bytes(before.begin() + 42, before.end()));
    // Two MACed writes, 17 bytes at 0 and 8 at 34, after the key-2 authentication.
    std::vector<std::string> writes;
    for (const auto& e : rig->core->log())
        if (e.medium == Medium::Card && e.request.size() > 7 && e.request[0] == 0x3D)
            writes.push_back(String::toHex(Bytes(e.request.begin(), e.request.begin() + 8)));
    EXPECT_EQ(writes, (std::vector<std::string>{"3D04000000110000", "3D04220000080000"}));
    const Bytes& record = file(20).records.back();
    EXPECT_EQ(String::toHex(Bytes(record.begin() + 3, record.begin() + 7)), "FFFFFFFB");
    EXPECT_EQ(String::toHex(Bytes(record.begin() + 15, record.begin() + 23)), "0102030405060708");
    EXPECT_EQ(record[37], 0x00);
    EXPECT_TRUE(logs("Not a topup transaction ===> Continue!"));
    EXPECT_EQ(samCount(0x54), 0u);
}

// --- requests refused before anything is sent --------------------------------------------------------

TEST_F(UrbiDESv1Write, RefusedRequestsSendNothing)
{
    struct Case
    {
        const char* what;
        std::function<void(VariantMap&)> change;
        std::string error;
        bool withSam = true;
    };
    const auto type = [](int t) { return [t](VariantMap& m) { m["topupLog/0/transType"] = t; }; };
    const std::string unsupported = "write: Unsupported transaction type received!";
    const Case cases[] = {
        {"type 1", type(1), unsupported},
        {"type 3", type(3), unsupported},
        {"type 5", type(5), unsupported},
        {"type 12", type(12), unsupported},
        {"type 255", type(255), unsupported},
        {"two products sold", [](VariantMap& m) { m["products/0/permitMins"] = 1; m["products/1/permitMins"] = 1; },
         "writeCardProducts: More than one changed product"},
        {"two top-up records", [](VariantMap& m) { m["topupLog/_size"] = 2u; },
         "writeTopupLogs: More than one records received (2)"},
        {"profile without birth date", [](VariantMap& m) { m["profileInfo/agencyId"] = 1; m.erase("profileInfo/birthDate"); },
         "updateCardholderProfile: Key not found: profileInfo/birthDate"},
        {"bad sam id", [](VariantMap& m) { m["topupLog/0/samId"] = "01"; }, ""},
        {"balance with a sale", [](VariantMap& m) { m["balance"] = 2000u; },
         "write: 'balance' changed, but transaction type 9 does not write it"},
        {"product with a top-up", [](VariantMap& m) { m["topupLog/0/transType"] = 2; m["products/0/permitMins"] = 1; },
         "write: 'products/0' changed, but transaction type 2 does not write it"},
        {"balance without a type", [](VariantMap& m) { m.erase("topupLog/0/transType"); m["balance"] = 2000u; },
         "write: 'balance' changed, but transaction type (none) does not write it"},
        {"start date with type 9", [](VariantMap& m) { m["prodStartDate0"] = "2026-01-01T00:00:00Z"; },
         "write: 'prodStartDate0' changed, but transaction type 9 does not write it"},
        {"count of the other product", [](VariantMap& m) { m["products/1/permitMins"] = 1; m["productCount0"] = 9u; },
         "write: 'productCount0' changed, but transaction type 9 does not write it"},
        {"count without its sale", [](VariantMap& m) { m["productCount1"] = 9u; },
         "write: 'productCount1' changed, but transaction type 9 does not write it"},
        {"sale without card id", [](VariantMap& m) { m["products/0/permitMins"] = 1; m.erase("cardInfo/cardId"); },
         "writeCardProducts: Key not found: cardInfo/cardId"},
        {"product missing a key", [](VariantMap& m) { m["products/0/permitMins"] = 1; m.erase("products/0/deviceId"); },
         "prepareProductData: Key not found: deviceId"},
        {"sale without a SAM", [](VariantMap& m) { m["products/0/permitMins"] = 1; }, "authForReload: No active SAM!",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.withSam);
        VariantMap m = request(9);
        c.change(m);
        EXPECT_FALSE(reader->write(m));
        EXPECT_EQ(reader->error().code(), 202);
        if (!c.error.empty()) {
            EXPECT_EQ(reader->error().what(), c.error);
        } else {
            EXPECT_EQ(reader->error().what().rfind("writeTopupLog: ", 0), 0u) << reader->error().what();
        }
        // No card command, and of the SAM only the balances of the error.
        EXPECT_TRUE(rig->commands().empty()) << ::testing::PrintToString(flow());
        for (const auto& step : flow()) EXPECT_EQ(step, "S:56");
        if (c.withSam) {
            EXPECT_EQ(reader->error().samMetadata()["valueBal"], 50000);
        }
    }
}

// --- without a top-up branch ---------------------------------------------------------------------------

TEST_F(UrbiDESv1Write, NoTopupBranchStillCountsTheTransaction)
{
    VariantMap m = held;
    auto card = reader->write(m);
    ASSERT_TRUE(card) << reader->error().what();
    for (const char* line : {"Transaction type not found! ===> Continue!", "Not a topup transaction ===> Continue!",
                             "No topUpSign data found!", "Skipping file          : id=04, size=  50"})
        EXPECT_TRUE(logs(line)) << line;
    EXPECT_EQ(file(26).value, 2099999989);
    EXPECT_EQ(card->data()["counter"], Variant(11u));
    EXPECT_FALSE(card->data().exists("topUpSign"));
    // Empty first commit, key 3 (never key 2), the debit, the second commit.
    const auto f = flow();
    EXPECT_EQ(std::count(f.begin(), f.end(), "C:C7"), 2);
    EXPECT_EQ(std::count(f.begin(), f.end(), "C:3D") + std::count(f.begin(), f.end(), "C:3B"), 0);
    EXPECT_EQ(samData(0x0A).size(), 2u); // part 1 and part 2 of one authentication
    EXPECT_EQ(samData(0x0A)[0].size(), 18u);

    // "_size" 1 with an empty branch: skipped, the counter still debited.
    m["topupLog/_size"] = 1u;
    clear();
    ASSERT_TRUE(reader->write(m)) << reader->error().what();
    EXPECT_TRUE(logs("Skipping file          : id=14"));
    EXPECT_EQ(file(26).value, 2099999988);
    EXPECT_EQ(file(20).records.size(), 3u);
}

// --- failures after the card was touched -----------------------------------------------------------------

TEST_F(UrbiDESv1Write, UnconfirmedWriteIsCompletedByTheSameRequestAfterARead)
{
    // The card exchange of the second commit, counted on a successful run.
    VariantMap m = request(2, 1500);
    m["balance"] = 1500u;
    size_t commits = 0, at = 0;
    ASSERT_TRUE(reader->write(m));
    for (const auto& e : rig->core->log()) {
        if (e.medium != Medium::Card) continue;
        ++at;
        if (!e.request.empty() && e.request[0] == 0xC7 && ++commits == 2) break;
    }
    ASSERT_EQ(commits, 2u);
    use();
    rig->core->injectFault({Fault::Kind::NoAnswer, Medium::Card, -1, static_cast<int>(at), 0});
    EXPECT_FALSE(reader->write(m));
    EXPECT_EQ(reader->error().what(), "write: unconfirmed");
    EXPECT_TRUE(logs("Last command 'commit' failed ===> Set reason to 'unconfirmed'"));
    EXPECT_EQ(reader->error().samMetadata()["valueBal"], 48500);
    EXPECT_FALSE(reader->activeCard());
    EXPECT_EQ(file(5).value, 1500);
    EXPECT_EQ(file(20).records.size(), 3u);
    EXPECT_EQ(file(26).value, 2099999990);

    // Sent again after a read: the record and the debit, no second reload or credit.
    ASSERT_TRUE(reader->read(0, 0));
    clear();
    auto card = reader->write(m);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_EQ(samData(0x54).size(), 0u);
    EXPECT_EQ(rig->count(0x0C), 0u);
    EXPECT_EQ(file(20).records.size(), 4u);
    EXPECT_EQ(file(26).value, 2099999989);
    EXPECT_EQ(samModel()->balance().value, 48500u);
}

// Wherever the card leaves during a top-up, the card holds none of it, its value part, or all of
// it; and the same request sent again after a new read completes it.
TEST_F(UrbiDESv1Write, CardLeavingKeepsWholeTransactions)
{
    VariantMap m = request(2, 1500);
    m["balance"] = 1500u;
    ASSERT_TRUE(reader->write(m));
    const size_t exchanges = rig->core->counters().cardExchanges;
    size_t failed = 0;
    for (size_t cut = 1; cut <= exchanges; ++cut) {
        SCOPED_TRACE(cut);
        use();
        rig->core->injectFault({Fault::Kind::CardLeaves, Medium::Card, -1, static_cast<int>(cut), 0});
        const bool ok = reader->write(m) != nullptr;
        const int32_t purse = file(5).value;
        const size_t records = file(20).records.size();
        const int32_t counter = file(26).value;
        const bool none = purse == 1000 && records == 3 && counter == 2099999990;
        const bool value = purse == 1500 && records == 3 && counter == 2099999990;
        const bool all = purse == 1500 && records == 4 && counter == 2099999989;
        EXPECT_TRUE(none || value || all) << purse << " " << records << " " << counter;
        if (ok) {
            EXPECT_TRUE(all);
            continue;
        }
        ++failed;
        // Back in the field: a new read and the same request complete it, crediting once.
        rig->core->placeCard(rig->model);
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(rig->driver->searchTag(type, uid, ats, 1000));
        ASSERT_TRUE(reader->read(0, 0)) << reader->error().what();
        ASSERT_TRUE(reader->write(m)) << reader->error().what();
        EXPECT_EQ(file(5).value, 1500);
        EXPECT_EQ(file(20).records.size(), 4u);
        EXPECT_EQ(file(26).value, 2099999989);
        // A value part already on the card is not reloaded again.
        if (value) {
            EXPECT_EQ(samModel()->balance().value, 48500u);
        }
    }
    EXPECT_GT(failed, 5u);
}

} // namespace
