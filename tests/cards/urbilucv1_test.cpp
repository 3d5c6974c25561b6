// UrbiLUCv1::CardReader against the Ultralight EV1 model and the ZQ SAM model through the
// in-process simulated reader. Keys, passwords, the certificate and every card image come from
// the Python cross-check (golden/urbilucv1.txt), written from the SAM model's documented cipher;
// the expected maps are written out by hand.
#include "cards/UrbiLUCv1/CardReader.h"

#include "Date.h"
#include "Log.h"
#include "String.h"
#include "nfc/NFCLog.h"
#include "nfc/ZQsam.h"
#include "sim/zqsam/ZQSam.h"
#include "support/Golden.h"
#include "support/LimitedUseTesting.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

using LimitedUseTesting::Bench;
using LimitedUseTesting::dump;
using NFC::Bytes;
using NfcTesting::cat;
using NfcTesting::hex;
using Fault = Sim::ReaderCore::Fault;
using Reader = UrbiLUCv1::CardReader;

namespace {

// One card as the cross-check describes it. The 32 pages make 128 bytes, so page p starts at byte
// 4 * (p - 4), and c2 and c3 go into chip counters 1 and 2, one below their names.
struct Image
{
    Bytes pages; // 4 to 35
    uint32_t c2 = 0, c3 = 0;
};

// Everything read from the golden file. The tests share one const copy through fx(), so a test
// that needs a changed card alters the simulated card and not these images.
struct Fixtures
{
    Bytes uid;
    std::map<int, uint32_t> pwd; // by key-set version
    std::map<int, uint16_t> pack;
    Bytes cert;
    std::map<std::string, Image> cards;
    // newPass, newValue and newOD are the enciphered records expected on pages 7 to 10, 25 to 28
    // and 21 to 24 after newMap() is written to the "written" card; sign is the topUpSign that
    // this write returns.
    Bytes newPass, newValue, newOD, sign;
};

const Fixtures& fx()
{
    // The lambda runs on the first call only, so the golden file is parsed once and each later
    // call returns the same object.
    static const Fixtures f = [] {
        Fixtures f;
        for (const GoldenCase& c : readGolden("urbilucv1.txt")) {
            if (c.op == "password") {
                f.uid = c.b("uid");
                const int v = static_cast<int>(c.n("vkset"));
                f.pwd[v] = LimitedUseTesting::word(c.b("pwd"));
                const Bytes pack = c.b("pack");
                // The PACK is stored high byte first: bytes 12 34 become 0x1234. The shift
                // promotes to int, hence the cast back to 16 bits.
                f.pack[v] = static_cast<uint16_t>(pack[0] << 8 | pack[1]);
            } else if (c.op == "cert") {
                f.cert = c.b("cert");
            } else if (c.op == "card") {
                f.cards[c.f.at("tag")] = {c.b("pages"), static_cast<uint32_t>(c.n("c2")), static_cast<uint32_t>(c.n("c3"))};
            } else if (c.op == "write") {
                f.newPass = c.b("tpass");
                f.newValue = c.b("tvalue");
                f.newOD = c.b("od");
                f.sign = c.b("sign");
            }
        }
        return f;
    }();
    return f;
}

// Half-open: byte `to` is not included. There is no bounds check, so the caller must keep from <=
// to <= b.size().
Bytes range(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)); }

// The end page is exclusive, as in writePages, whereas the last page given to readPages is
// inclusive. Pages 7 to 10 are therefore pages(card, 7, 11) here.
Bytes pages(const Sim::UltralightCard& card, int first, int end)
{
    Bytes out;
    for (int p = first; p < end; ++p) out = cat({out, card.page(p)});
    return out;
}

std::string today() { return Date::currentDate().toString("%Y-%m-%d"); }

// The five balance entries that accompany card data, all unsigned zero, which is what these tests
// expect from the simulated SAM. writtenMap() already includes them, so maps derived from it need
// not add them again.
const VariantMap& metadata()
{
    static const VariantMap m = [] {
        VariantMap m;
        for (const char* k : {"samTransSN", "countBal", "daysBal", "minutesBal", "valueBal"})
            m[std::string("samMetadata/") + k] = 0u;
        return m;
    }();
    return m;
}

// The first map is taken by value, so the caller's map stays as it was. Where both maps hold a
// key, the entry of `more` wins.
VariantMap with(VariantMap m, const VariantMap& more)
{
    for (const std::string& k : more.keys()) m[k] = more[k];
    return m;
}

// The written card of the fixtures, by hand.
VariantMap writtenMap()
{
    VariantMap m;
    // The three helpers fix the kind of each Variant: signed, unsigned or string. The kind matters
    // beyond this map, because issuedMap() looks at it to choose the blank value of a field.
    auto i = [&m](const char* k, int v) { m[k] = v; };
    auto u = [&m](const char* k, uint32_t v) { m[k] = v; };
    auto t = [&m](const char* k, const char* v) { m[k] = std::string(v); };
    i("issueData/issueCenter", 1); i("issueData/cardHolder", 17); t("issueData/issueDate", "2024-03-15");
    i("issueData/keyVersion", 1); i("issueData/mapVersion", 2); i("issueData/cardStatus", 1);
    t("issueData/issueCert", "EBAA"); i("issueData/groupCDcodeBackup", 7); i("issueData/typeAccumCntBackup", 5);
    t("issueData/useDateBackup", "1990-01-01T18:28:59Z");
    i("passData/passIndex", 3); i("passData/timeDevision", 2); i("passData/startStatus", 1); i("passData/passType", 0);
    i("passData/permittedPeriod", 30); i("passData/permittedCount", 12); i("passData/transFlag", 1);
    i("passData/discountCode", 5); i("passData/passArea", 30); i("passData/productAgencyId", 4);
    i("passData/productGroupId", 9); i("passData/productCode", 201);
    t("passData/purchaseOrStartDate", "2024-03-15T08:30:00Z");
    i("usageLog/usingIndex", 2); i("usageLog/transNo", 19); i("usageLog/boardingType", 1); i("usageLog/accTransCnt", 3);
    i("usageLog/transGroupCd", 5); i("usageLog/transCode", 17); i("usageLog/passType", 6); i("usageLog/passengersNr", 2);
    i("usageLog/transVer", 1); i("usageLog/firstTrip", 1); i("usageLog/remainDayMin", 200);
    i("usageLog/remainTripCnt", 700); i("usageLog/zoneId", 12); i("usageLog/routeId", 4321); i("usageLog/stationId", 1234);
    t("usageLog/useDateTime", "2024-03-16T07:45:10Z"); i("usageLog/penaltyFare", 9000); i("usageLog/accAmtBackup", 5120);
    t("usageLog/tripStartDtBackup", "2024-03-16T07:40:00Z"); u("usageLog/transDeviceId", 3000000000u);
    i("usageLog/stageId", 77); u("usageLog/vehicleId", 4000000000u); t("usageLog/previousUseDate", "2024-03-15T18:00:00Z");
    m["usageLog/bccResult"] = true;
    t("transOD/tripStartDate", "2024-03-16T07:40:00Z"); i("transOD/tripStartStationId", 1200); i("transOD/accumCntDay", 3);
    i("transOD/accumAmtDay", 2500); i("transOD/startStationId", 1200); i("transOD/endStationId", 1234);
    m["transOD/bccODresult"] = true;
    i("value/valueIndex", 1); i("value/trt", 9); i("value/accumCntBackup", 2); i("value/passRemainTrips", 600);
    i("value/permittedZone", 5); i("value/usedAmount", 1000); u("value/cardBalance", 200000); u("value/counter", 74565);
    i("value/accTopUpCnt", 33); i("value/airportIn", 1); i("value/airportOut", 0);
    i("topupLog/reloadIndex", 2); i("topupLog/trt", 9); i("topupLog/discountProfileCode", 10);
    u("topupLog/reloadOrPassAmt", 150000); t("topupLog/reloadDateTime", "2024-03-10T12:00:00Z");
    u("topupLog/devIDorProdInfo", 3500000000u);
    return with(m, metadata());
}

// The same card after the write of the fixtures: new TPASS and TVALUE.
VariantMap newMap()
{
    // One trip paid: the permitted count falls from 12 to 11, the used amount rises by 100, the
    // balance falls by 10000 and the value counter advances by one. Only TPASS and TVALUE fields
    // differ, so the other records must come out unchanged.
    VariantMap m = writtenMap();
    m["passData/permittedCount"] = 11;
    m["value/usedAmount"] = 1100;
    m["value/cardBalance"] = 190000u;
    m["value/counter"] = 74566u;
    return m;
}

// What a card issued on `date` with key-set version 1 reads as.
VariantMap issuedMap(const std::string& date, const std::string& cert)
{
    // Starting from writtenMap() keeps the full set of keys; each value is then blanked according
    // to its kind.
    VariantMap m = writtenMap();
    for (const std::string& k : m.keys()) {
        const Variant& v = m[k];
        // Zero bytes decode to 0 for numbers and to the start of 1990 for date-times. The check
        // results become true, not false, because the XOR of an all-zero record is 0 and equals
        // its zero check byte.
        if (v.type() == Variant::Bool) m[k] = true;
        else if (v.type() == Variant::UInt) m[k] = 0u;
        else if (v.type() == Variant::Int) m[k] = 0;
        else if (k != "issueData/issueDate" && k != "issueData/issueCert") m[k] = std::string("1990-01-01T00:00:00Z");
    }
    m["issueData/issueCenter"] = 1;
    m["issueData/cardHolder"] = 1;
    m["issueData/issueDate"] = date;
    m["issueData/keyVersion"] = 1;
    m["issueData/mapVersion"] = 2;
    m["issueData/cardStatus"] = 1;
    m["issueData/issueCert"] = cert;
    return m;
}

class UrbiLUCv1Reader : public ::testing::Test {
protected:
    // Many tests compare the reader's log lines, so the level is set to let debug messages
    // through.
    void SetUp() override { Log::setLevel(Log::Debug); }

    // An EV1 with the UID of the fixtures: blank, or holding a fixture image with its counters
    // and the configuration create writes (password of key set 1, unless another is given).
    std::shared_ptr<Sim::UltralightCard> place(const std::string& name = "", uint32_t pwd = 0, uint16_t pack = 0)
    {
        auto card = Sim::UltralightCard::ultralightEV1(fx().uid, 41);
        if (!name.empty()) {
            const Image& image = fx().cards.at(name);
            // Page p takes four bytes of the image: page 7, for example, takes bytes 12 to 15.
            for (int p = 4; p < 36; ++p) card->setPage(p, range(image.pages, 4 * (p - 4), 4 * (p - 3)));
            card->setCounter(1, image.c2);
            card->setCounter(2, image.c3);
            // A pwd of 0 means "use the fixture values", and pack is then ignored as well. To give
            // the card a wrong PACK, a test must therefore pass the password too.
            card->setPassword(pwd ? pwd : fx().pwd.at(1), pwd ? pack : fx().pack.at(1));
            // Access byte 0 leaves reading open and protects writing only. That is why a plain
            // read in these tests sends no PWD_AUTH while a write begins with one.
            card->setPage(38, hex("00050000"));
            // The last byte is the first page that needs the password, here page 4, so all of the
            // user pages are protected against writing. Tests that want a card without protection
            // put FF there.
            card->setPage(37, hex("00000004"));
        }
        bench.card = card;
        bench.core->placeCard(card);
        bench.tap();
        return card;
    }

    // Each call gives a reader with an empty page cache, which is how the tests make sure that
    // data comes from the card and not from an earlier read. The tag is handed over at
    // construction, so call this after place() or bench.tap().
    std::shared_ptr<Reader> reader() { return std::make_shared<Reader>(bench.tag, std::vector<std::shared_ptr<NFC::SAM>>{bench.zq}); }

    Bench bench;
};

// --- pages -------------------------------------------------------------------------------------

TEST_F(UrbiLUCv1Reader, PagesComeFromOneFastReadThenFromTheCache)
{
    bench.insertZQSam();
    place("written");
    const Bytes image = fx().cards.at("written").pages;
    auto r = reader();
    LogCapture log;
    bench.clearLog();
    Bytes out;
    ASSERT_TRUE(r->readPages(4, 35, out));
    EXPECT_EQ(out, image);
    // 3A is FAST_READ with its first and last page, 04 and 23 hex, which is 35: all 32 pages in a
    // single exchange.
    EXPECT_EQ(bench.cardRequests(), std::vector<Bytes>{hex("3A0423")});
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Reading pages 4 to 35"));

    bench.clearLog();
    log.clear();
    // The buffer is emptied before each call so that bytes left from the previous one cannot
    // satisfy the comparison.
    out.clear();
    ASSERT_TRUE(r->readPages(4, 35, out));
    EXPECT_EQ(out, image);
    EXPECT_TRUE(bench.cardRequests().empty());
    EXPECT_EQ(log.withPrefix("[UrbiLUCv1] [0004] : ").size(), 1u);
    size_t cached = 0;
    // The size test comes first because the subtraction is unsigned and would wrap on a message
    // shorter than the suffix. The 32 matches expected are one for each page from 4 to 35.
    for (const auto& m : log.messages()) cached += m.size() > 9 && m.compare(m.size() - 9, 9, " [Cached]") == 0;
    EXPECT_EQ(cached, 32u);

    // With pages 4 and 5 cached the FAST_READ starts at 6.
    r = reader();
    out.clear();
    ASSERT_TRUE(r->readPages(4, 5, out));
    EXPECT_EQ(out, range(image, 0, 8));
    bench.clearLog();
    out.clear();
    ASSERT_TRUE(r->readPages(4, 35, out));
    EXPECT_EQ(out, image);
    EXPECT_EQ(bench.cardRequests(), std::vector<Bytes>{hex("3A0623")});

    // FAST_READ lost: READ at 4, 8, ... 32; pages 4-5 are exactly 8 bytes though READ fetched 4-7.
    for (const int last : {5, 35}) {
        SCOPED_TRACE(last);
        r = reader();
        bench.clearLog();
        bench.cardFault(Fault::Kind::NoAnswer);
        out.clear();
        ASSERT_TRUE(r->readPages(4, last, out)) << r->error().what();
        EXPECT_EQ(out, range(image, 0, 4 * static_cast<size_t>(last - 3)));
        std::vector<Bytes> expected{cat({hex("3A04"), Bytes{static_cast<uint8_t>(last)}})};
        // READ returns four pages at a time, so the fallback steps by four. For last = 5 the card
        // sees 3A0405 and then 3004; for last = 35 it sees 3A0423 and then eight READs, the final
        // one at page 32.
        for (int p = 4; p <= last; p += 4) expected.push_back(Bytes{0x30, static_cast<uint8_t>(p)});
        EXPECT_EQ(bench.cardRequests(), expected);
        // readPages has returned true here, yet error() still holds the failed FAST_READ. Callers
        // must judge success by the return value and not by an empty error.
        EXPECT_EQ(r->error().what(), "fastRead: Error fast reading pages: 253") << "the FAST_READ report stays";
    }
}

TEST_F(UrbiLUCv1Reader, WritePagesSendsOnlyPagesTheCacheDoesNotHoldUnchanged)
{
    bench.insertZQSam();
    place();
    auto r = reader();
    Bytes out;
    // This fills the cache for pages 7 to 10 and leaves page 11 unknown, which the first case
    // below depends on.
    ASSERT_TRUE(r->readPages(7, 10, out));
    // One group for each page from 7 to 11. Pages 7, 8 and 10 repeat the zeros of the blank card,
    // page 9 changes, and page 11 has to be sent because nothing is known about it.
    const Bytes data = cat({hex("00000000"), hex("00000000"), hex("11111111"), hex("00000000"), hex("22222222")});
    struct Case {
        const char* name;
        int first, end;
        std::vector<int> written;
        std::vector<std::string> skipped;
    };
    // The cases run in order on one reader. The second expects no write because the first has put
    // pages 9 and 11 into the cache; reordering them would change the expected lists.
    const Case cases[] = {
        {"cached pages equal or changed, page 11 not cached", 7, 12, {9, 11}, {"7", "8", "10"}},
        {"the same again: nothing", 7, 12, {}, {"7", "8", "9", "10", "11"}},
        {"first equal to end", 7, 7, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        bench.clearLog();
        ASSERT_TRUE(r->writePages(c.first, c.end, data));
        EXPECT_EQ(bench.writtenPages(), c.written);
        EXPECT_EQ(log.withPrefix("[UrbiLUCv1] Skipping page (no changes) : "), c.skipped);
    }
    EXPECT_EQ(pages(*bench.card, 7, 12), data);

    // A WRITE whose answer is lost: the card took the page, the cache forgets it, so the same
    // bytes are sent again rather than skipped.
    const Bytes changed = cat({hex("33333333"), hex("00000000")});
    bench.clearLog();
    bench.cardFault(Fault::Kind::LostAnswer);
    EXPECT_FALSE(r->writePages(7, 9, changed));
    EXPECT_EQ(r->error().what(), "writePages: Error writing page (7): 253");
    EXPECT_EQ(bench.card->page(7), hex("33333333"));
    bench.tap();
    bench.clearLog();
    ASSERT_TRUE(r->writePages(7, 9, changed));
    // Page 8 is zero both in the cache and in the request, so page 7 is the only one repeated.
    EXPECT_EQ(bench.writtenPages(), std::vector<int>{7});
}

TEST_F(UrbiLUCv1Reader, CountersAndTheirIncrements)
{
    bench.insertZQSam();
    place("written"); // chip counters 1 = 4, 2 = 6
    auto r = reader();
    LogCapture log;
    bench.clearLog();
    ASSERT_TRUE(r->readCounters());
    // The chip numbers its counters from 0 while the reader's names count from 1: chip counter 1
    // is "counter #2" and chip counter 2 is "counter #3". Requests and card->counter() use the
    // chip number; the log, counter2() and counter3() use the other.
    EXPECT_EQ(bench.cardRequests(), (std::vector<Bytes>{hex("3901"), hex("3902")}));
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Counter #2 value 4"));
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Counter #3 value 6"));

    bench.clearLog();
    ASSERT_TRUE(r->writeCounters());
    // INCR_CNT takes the amount to add, low byte first, so 01000000 adds one. These counters
    // cannot go down again, which is why the order of records and counters in a write matters.
    EXPECT_EQ(bench.cardRequests(), (std::vector<Bytes>{hex("A50101000000"), hex("A50201000000")}));
    EXPECT_EQ(bench.card->counter(1), 5u);
    EXPECT_EQ(bench.card->counter(2), 7u);
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Increasing counter #3 value from 6 to 7"));

    // The second increment unconfirmed: its counter stays as the reader knew it.
    log.clear();
    // The fault is aimed at the second exchange. The first increment is therefore confirmed and
    // counter #2 goes from 5 to 6, while the reader goes on reporting 7 for counter #3.
    bench.cardFault(Fault::Kind::ReplaceStatus, 2, 0x00);
    EXPECT_FALSE(r->writeCounters());
    EXPECT_EQ(r->error().what(), "writeCounters: unconfirmed");
    EXPECT_EQ(r->counter2(), 6u);
    EXPECT_EQ(r->counter3(), 7u);
    const auto lines = log.messages();
    const auto at = std::find(lines.begin(), lines.end(),
                              "[UrbiLUCv1] Last command 'counter #3 increase' failed ===> Set reason to 'unconfirmed'");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "[UrbiLUCv1] ERROR: Operation 'writeCounters' failed: unconfirmed");
}

TEST_F(UrbiLUCv1Reader, PasswordFromTheSamAndItsChecks)
{
    bench.insertZQSam();
    place("written");
    auto r = reader();
    // With every NFC log module on, the search for passwords below also covers what the lower
    // layers log. The setting is global, so it is put back to 0 after that search, or later tests
    // would log with it too.
    NFC::Log::Modules = 0xFF;
    LogCapture log;
    for (const int version : {0, 1}) {
        SCOPED_TRACE(version);
        uint32_t pwd = 0;
        uint16_t pack = 0;
        bench.clearLog();
        ASSERT_TRUE(r->generatePassword(fx().uid, static_cast<uint8_t>(version), pwd, pack)) << r->error().what();
        EXPECT_EQ(pwd, fx().pwd.at(version));
        EXPECT_EQ(pack, fx().pack.at(version));
        // 80 E4, P1 IDkey 35, P2 00, IDcenter 1, the version, IDep (prefix 00, UID) twice.
        const Bytes idep = cat({Bytes{0x00}, fx().uid});
        ASSERT_EQ(bench.zqCommands().size(), 1u);
        // The length byte 12 hex is 18: one byte of centre, one of version and twice the eight
        // bytes of prefix and UID.
        EXPECT_EQ(bench.zqCommands()[0], cat({hex("80E4230012"), Bytes{0x01, static_cast<uint8_t>(version)}, idep, idep}));
    }
    // The arguments are the key version and the map version. Map version 2 asks the SAM and
    // authenticates; below that there is no password, so the call succeeds without a command to
    // either the card or the SAM.
    ASSERT_TRUE(r->sendPassword(1, 2));
    for (const int mapVersion : {0, 1}) {
        bench.clearLog();
        EXPECT_TRUE(r->sendPassword(1, static_cast<uint8_t>(mapVersion)));
        EXPECT_TRUE(bench.cardRequests().empty());
        EXPECT_TRUE(bench.zqCommands().empty());
    }
    const std::string secrets[] = {String::format("%08X", fx().pwd.at(1)), String::format("%04X", fx().pack.at(1)),
                                   String::format("%08X", fx().pwd.at(0))};
    for (const auto& line : log.messages())
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    NFC::Log::Modules = 0;

    // The card answers another PACK: PWD_AUTH passed, the password does not.
    place("written", fx().pwd.at(1), 0x1234);
    r = reader();
    EXPECT_FALSE(r->sendPassword(1, 2));
    EXPECT_EQ(r->error().what(), String::format("verifyPassword: PACK mismatch : expected %04X, received 1234", fx().pack.at(1)));

    // The SAM refuses.
    bench.zqModel->injectStatus(0x6A82, 0xE4);
    uint32_t pwd = 0;
    uint16_t pack = 0;
    log.clear();
    EXPECT_FALSE(r->generatePassword(fx().uid, 1, pwd, pack));
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Failed generate password"));
    EXPECT_EQ(r->error().what(), "generatePassword: " + NFC::ZQsam::errorToStr(0x6A82));
}

// --- records -----------------------------------------------------------------------------------

TEST_F(UrbiLUCv1Reader, RecordFieldsBothWays)
{
    bench.insertZQSam();
    place();
    auto r = reader();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Variant>> set;
        // Offset 0 is page 4. The offsets used below therefore fall in TISSUE (0), TPASS (17, in
        // page 8) and TVALUE (88 and 92, pages 26 and 27).
        size_t at;       // image offset
        const char* bytes;
        std::vector<std::pair<std::string, Variant>> read; // empty: as set
    };
    // Fields are packed high bit first across byte borders. Used amount 1000 in 14 bits is
    // 00001111101000 and balance 200000 in 18 bits is 110000110101000000; joined they give 0F A3
    // 0D 40. In D9 hex, or 11 01 1001, the key version is 3, the map version 1 and the status 9.
    const Case cases[] = {
        {"used amount and balance", {{"value/usedAmount", 1000}, {"value/cardBalance", 200000u}}, 88, "0FA30D40", {}},
        {"value counter", {{"value/counter", 74565u}}, 92, "012345", {}},
        {"value counter keeps 24 bits", {{"value/counter", 0x01012345u}}, 92, "012345", {{"value/counter", 74565u}}},
        {"pass area in tens", {{"passData/passArea", 37}, {"passData/productAgencyId", 0}}, 17, "30",
         {{"passData/passArea", 30}}},
        {"card holder and centre",
         {{"issueData/cardHolder", 17}, {"issueData/issueCenter", 1}, {"issueData/issueDate", "2024-03-15"}}, 0,
         "189C6F", {}},
        {"key and map version, status",
         {{"issueData/keyVersion", 3}, {"issueData/mapVersion", 1}, {"issueData/cardStatus", 9}}, 3, "D9", {}},
    };
    const VariantMap base = writtenMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VariantMap request = base;
        for (const auto& [k, v] : c.set) request[k] = v;
        Bytes image(128, 0x00);
        ASSERT_TRUE(r->serializeIssueData(image, request) && r->serializePassData(image, request) &&
                    r->serializeValueData(image, request))
            << r->error().what();
        // In 189C6F the centre is 0001 and the holder 10001, which is 17. The remaining 15 bits,
        // 001110 0011 01111, hold 14 for the year 2024, month 3 and day 15.
        const Bytes expected = hex(c.bytes);
        EXPECT_EQ(range(image, c.at, c.at + expected.size()), expected);
        const VariantMap back = Reader::deserializeData(image);
        // `read` is filled only where packing loses something: a pass area of 37 is stored as 3
        // tens and comes back as 30, and a 25-bit counter value comes back without its top bit.
        for (const auto& [k, v] : c.read.empty() ? c.set : c.read) EXPECT_EQ(back[k], v) << k;
    }

    // Fields that do not fit are refused by their encoder, naming field and value.
    struct Refused {
        const char* key;
        Variant value;
        const char* error;
    };
    // Each value lies just outside its field: 32 needs a sixth bit, 262144 is 2 to the power 18,
    // and 160 makes 16 tens where four bits end at 15. The counter above differs: it is cut to 24
    // bits and not refused.
    const Refused refused[] = {
        {"issueData/cardHolder", 32, "serializeIssueData: Value out of range for issueData/cardHolder: 32"},
        {"value/cardBalance", 262144u, "serializeValueData: Value out of range for value/cardBalance: 262144"},
        {"passData/passArea", 160, "serializePassData: Value out of range for passData/passArea: 160"},
        {"value/usedAmount", -1, "serializeValueData: Value out of range for value/usedAmount: -1"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.key);
        VariantMap request = base;
        request[c.key] = c.value;
        Bytes image(128, 0x00);
        // The && stops at the first encoder that refuses, so error() is that encoder's report and
        // a later call cannot replace it.
        EXPECT_FALSE(r->serializeIssueData(image, request) && r->serializePassData(image, request) &&
                     r->serializeValueData(image, request));
        EXPECT_EQ(r->error().what(), c.error);
    }
}

TEST_F(UrbiLUCv1Reader, DecodedKindsBackupsAndCheckBytes)
{
    Bytes image(128, 0x00);
    // The low 17 bits of these three bytes are a time of day in 5, 6 and 6 bits: 18 * 4096 + 28 *
    // 64 + 59 = 75579, which is 01273B hex. The date part has no source here and stays at
    // 1990-01-01.
    image[9] = 0x01;
    image[10] = 0x27;
    image[11] = 0x3B;
    // The field counts tens: 2FF hex is 767, which reads as 7670.
    image[28 + 17] = 0x02; // accAmtBackup 10 bits: 0x2FF
    image[28 + 18] = 0xFF;
    // The usage log starts at byte 28, and its check byte, number 39, is the XOR of the others.
    // With two bytes set it is 02 ^ FF, or FD hex.
    image[28 + 39] = 0x02 ^ 0xFF;
    VariantMap m = Reader::deserializeData(image);
    EXPECT_EQ(m["issueData/useDateBackup"], Variant("1990-01-01T18:28:59Z"));
    EXPECT_EQ(m["usageLog/accAmtBackup"], Variant(7670));
    EXPECT_EQ(m["usageLog/bccResult"], Variant(true));
    EXPECT_EQ(m["transOD/bccODresult"], Variant(true));
    EXPECT_EQ(m["passData/purchaseOrStartDate"], Variant("1990-01-01T00:00:00Z"));
    EXPECT_EQ(m["issueData/issueDate"], Variant("1990-01-01"));

    // A wrong check byte: false, the record decoded all the same.
    image[28 + 39] ^= 0x01;
    image[68 + 8] = 0x04; // tripStartStationId 0x04B0, TTRANS_OD check byte 7 left at 0
    image[68 + 9] = 0xB0;
    m = Reader::deserializeData(image);
    EXPECT_EQ(m["usageLog/bccResult"], Variant(false));
    EXPECT_EQ(m["usageLog/accAmtBackup"], Variant(7670));
    EXPECT_EQ(m["transOD/bccODresult"], Variant(false));
    EXPECT_EQ(m["transOD/tripStartStationId"], Variant(1200));
    image[68 + 7] = 0x04 ^ 0xB0;
    EXPECT_EQ(Reader::deserializeData(image)["transOD/bccODresult"], Variant(true));

    // Kinds: U for the wide numbers, I for the other integers.
    const VariantMap written = writtenMap();
    // These six numbers use the full range of an unsigned field or are declared so in the map.
    // 3000000000 and 4000000000, for example, would not fit a signed 32-bit integer.
    const std::set<std::string> unsignedKeys{"usageLog/transDeviceId", "usageLog/vehicleId", "value/cardBalance",
                                             "value/counter", "topupLog/reloadOrPassAmt", "topupLog/devIDorProdInfo"};
    for (const std::string& k : m.keys()) {
        if (m[k].type() == Variant::Int || m[k].type() == Variant::UInt) {
            EXPECT_EQ(m[k].type(), unsignedKeys.count(k) ? Variant::UInt : Variant::Int) << k;
        }
        EXPECT_TRUE(written.exists(k)) << k;
    }
    // The loop shows that each decoded key is in the hand-written map. The count then shows that
    // the hand-written map has nothing more than the SAM balance entries, so a field missing from
    // the decoder is noticed as well.
    EXPECT_EQ(m.keys().size() + metadata().keys().size(), written.keys().size());
}

TEST_F(UrbiLUCv1Reader, TransactionTypeOfTheWrite)
{
    bench.insertZQSam();
    place("written");
    struct Case {
        const char* name;
        Variant trt; // null: absent
        const char* error;
        const char* logged;
        uint8_t remain; // remaining value sent to 80 F6
    };
    // Type 9 sends the permitted count of newMap(), 11; types 8, 10 and 11 send its permitted
    // period, 30. An unknown or absent type must stop the write while the records are still being
    // enciphered, before the card is touched.
    const Case cases[] = {
        {"trt 12", 12, "encryptPassData: Unsupported transaction type received!", "Unsupported transaction type received: 12", 0},
        {"trt 7", 7, "encryptPassData: Unsupported transaction type received!", "Unsupported transaction type received: 7", 0},
        {"trt absent", Variant(), "encryptPassData: Key not found: topupLog/trt", nullptr, 0},
        {"trt 9: the permitted count", 9, nullptr, "Remained Value (cnt): 11", 11},
        {"trt 8: the permitted period", 8, nullptr, "Remained Value (period): 30", 30},
        {"trt 10", 10, nullptr, "Remained Value (period): 30", 30},
        {"trt 11", 11, nullptr, "Remained Value (period): 30", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful write changes pages and advances the counters, so each case gets its own
        // card and reader.
        place("written");
        auto r = reader();
        ASSERT_TRUE(r->read(0, 0)) << r->error().what();
        VariantMap request = newMap();
        // The type is taken from topupLog/trt. value/trt stays in the request and does not stand
        // in for it when it is missing.
        if (c.trt.isNull()) request.erase("topupLog/trt");
        else request["topupLog/trt"] = c.trt;
        LogCapture log;
        bench.clearLog();
        const auto card = r->write(request);
        if (c.logged) {
            EXPECT_TRUE(log.contains(std::string("[UrbiLUCv1] ") + c.logged));
        }
        if (c.error) {
            EXPECT_FALSE(card);
            EXPECT_EQ(r->error().what(), c.error);
            EXPECT_TRUE(bench.writtenPages().empty());
            EXPECT_FALSE(r->error().samMetadata().is_null()) << "the SAM balance comes with the error";
            continue;
        }
        ASSERT_TRUE(card) << r->error().what();
        for (const Bytes& cmd : bench.zqCommands())
            if (cmd[1] == 0xF6) {
                // The command data starts at byte 5, after the four header bytes and the length;
                // the type is byte 2 of that data. The remaining value is four bytes at data
                // offset 14, high byte first, so 11 is sent as 00 00 00 0B.
                EXPECT_EQ(cmd[4 + 1 + 2], static_cast<uint8_t>(c.trt.toInt())) << "trt";
                EXPECT_EQ(range(cmd, 5 + 14, 5 + 18), (Bytes{0, 0, 0, c.remain}));
            }
    }
}

// --- read --------------------------------------------------------------------------------------

TEST_F(UrbiLUCv1Reader, ReadsIssuedAndWrittenCards)
{
    bench.insertZQSam();
    place("issued");
    auto r = reader();
    LogCapture log;
    bench.clearLog();
    auto card = r->read(3, 3);
    ASSERT_TRUE(card) << r->error().what();
    EXPECT_TRUE(log.contains("[UrbiLUCv1] New (issued) card ===> Skip data decryption"));
    EXPECT_EQ(card->data(), with(issuedMap("2024-03-15", String::toHex(fx().cert)), metadata())) << dump(card->data());
    // Create leaves the other records blank and not enciphered, so decrypting them would fail. An
    // issued card must be recognised before any of these SAM commands is sent.
    EXPECT_EQ(bench.zqCount(0xFA) + bench.zqCount(0xF4) + bench.zqCount(0xE4), 0u);

    place("written");
    r = reader();
    bench.clearLog();
    card = r->read(0, 0);
    ASSERT_TRUE(card) << r->error().what();
    EXPECT_EQ(card->data(), writtenMap()) << dump(card->data());
    EXPECT_EQ(card->name(), "UrbiLUCv1");
    EXPECT_EQ(bench.cardRequests(), (std::vector<Bytes>{hex("3A0423"), hex("3901"), hex("3902")}));
    EXPECT_EQ(bench.zqCount(0x10), 1u);
    EXPECT_EQ(bench.zqCount(0xFA), 1u);
    EXPECT_EQ(bench.zqCount(0xE4), 1u);
    EXPECT_EQ(bench.zqCount(0xF4), 1u);
    // 56 is the SAM balance query; there is one for each of the five samMetadata entries.
    EXPECT_EQ(bench.zqCount(0x56), 5u);
    const auto cmds = bench.zqCommands();
    // The size is asserted first because the next check indexes the first four commands. The
    // certificate check, 10, leads, so data of a card with a bad certificate is never passed on
    // for decryption.
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ((std::vector<uint8_t>{cmds[0][1], cmds[1][1], cmds[2][1], cmds[3][1]}),
              (std::vector<uint8_t>{0x10, 0xFA, 0xE4, 0xF4}));

    // Again by the same reader: no page command.
    bench.clearLog();
    // The pages now come from the reader's cache. The check covers page commands only and says
    // nothing about the counters.
    ASSERT_TRUE(r->read(0, 0));
    EXPECT_EQ(bench.count(0x3A) + bench.count(0x30), 0u);

    // A refused certificate.
    auto copy = place("written");
    Bytes p5 = copy->page(5);
    // The first two bytes of page 5 hold the issuer certificate, so inverting one of them is
    // enough for the SAM to refuse the card.
    p5[0] ^= 0xFF;
    copy->setPage(5, p5);
    r = reader();
    log.clear();
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Failed to check issuer certificate"));
    EXPECT_EQ(r->error().what(), "verifyIssuerCert: " + NFC::ZQsam::errorToStr(0x9131));
    EXPECT_EQ(r->error().code(), 202);
}

// A cut write can leave a record enciphered for the next counter value, or torn with its copy in
// TBACKUP. The read tries TPASS with the counter and then with counter + 1, and after that
// TBACKUP. A match on counter + 1 raises the chip counter, and a match in TBACKUP is copied back,
// so the card is consistent again.
TEST_F(UrbiLUCv1Reader, RecoveryOfCutWrites)
{
    struct Case {
        const char* name;
        const char* image;
        int mapVersion;
        std::function<void(Bench&)> arm;
        std::vector<std::string> logged;
        std::vector<int> written; // restored pages
        uint32_t c2, c3;          // chip counters after the read
        const char* error;        // empty: read
        size_t passwords;         // PWD_AUTH sent
    };
    const std::string restorePass = "TBACKUP data successfully decrypted ===> Restore TPASS data";
    // In the torn TPASS case only pages 9 and 10 are rewritten, because pages 7 and 8 already
    // equal the backup. The last case uses an intact image: a single refusal of F4 makes the first
    // TVALUE attempt fail, the second is accepted, and chip counter 1 goes from 4 to 5.
    const Case cases[] = {
        {"TPASS for counter #3 + 1", "pass_next", 2, nullptr,
         {"Failed to decrypt TPASS data using 'counter3' value ===> Try 'counter3 + 1' value",
          "TPASS data successfully decrypted using 'counter3 + 1' value ===> Increase 'counter3' value"},
         {}, 4, 7, "", 1},
        {"the same on map version 1", "pass_next", 1, nullptr,
         {"TPASS data successfully decrypted using 'counter3 + 1' value ===> Increase 'counter3' value"}, {}, 4, 7, "", 0},
        {"torn TPASS, complete TBACKUP", "pass_torn", 2, nullptr,
         {"Failed to decrypt TPASS data using 'counter3 + 1' value ===> Try TBACKUP data using 'counter3' value",
          "Failed to decrypt TBACKUP data using 'counter3' value ===> Try 'counter3 + 1' value",
          "TBACKUP data successfully decrypted using 'counter3 + 1' value ===> Increase 'counter3' value", restorePass},
         {9, 10}, 4, 7, "", 1},
        {"neither", "both_torn", 2, nullptr,
         {"Failed to decrypt TBACKUP data using 'counter3 + 1' value ===> Card Reading FAILED!"}, {}, 4, 6,
         "decryptData: (9101)", 1},
        {"torn TVALUE", "value_torn", 2, nullptr,
         {"Failed to decrypt TVALUE data using 'counter2' value ===> Try 'counter2 + 1' value",
          "Failed to decrypt TVALUE data using 'counter2 + 1' value ===> Try TBACKUP data using 'counter2' value",
          "TBACKUP data successfully decrypted ===> Restore TVALUE data"},
         {27, 28}, 4, 7, "", 2},
        {"TVALUE for counter #2 + 1", "written", 2, [](Bench& b) { b.zqModel->injectStatus(0x9101, 0xF4); },
         {"TVALUE data successfully decrypted using 'counter2 + 1' value ===> Increase 'counter2' value"}, {}, 5, 6, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench.insertZQSam();
        auto card = place(c.image);
        if (c.mapVersion != 2) {
            Bytes p4 = card->page(4);
            // The map version sits in bits 4 and 5, between key version and status. The mask CF
            // clears just those bits: 61 hex becomes 41, and map version 1 makes it 51.
            p4[3] = static_cast<uint8_t>((p4[3] & 0xCF) | c.mapVersion << 4);
            card->setPage(4, p4);
            card->setPage(37, hex("000000FF")); // a card of map version 1 has no password
        }
        if (c.arm) c.arm(bench);
        auto r = reader();
        LogCapture log;
        bench.clearLog();
        const auto read = r->read(0, 0);
        for (const std::string& line : c.logged) EXPECT_TRUE(log.contains("[UrbiLUCv1] " + line)) << line;
        EXPECT_EQ(bench.count(0x1B), c.passwords);
        EXPECT_EQ(bench.writtenPages(), c.written);
        EXPECT_EQ(card->counter(1), c.c2);
        EXPECT_EQ(card->counter(2), c.c3);
        if (*c.error) {
            EXPECT_FALSE(read);
            // rfind from position 0 tests for a prefix, so the case can name the method and status
            // without the text that follows. The rest of the loop is skipped because there is no
            // recovered card to compare.
            EXPECT_EQ(r->error().what().rfind(c.error, 0), 0u) << r->error().what();
            continue;
        }
        ASSERT_TRUE(read) << r->error().what();
        if (!c.written.empty()) {
            // A first restored page below 25 means TPASS, pages 7 to 10; otherwise it is TVALUE,
            // pages 25 to 28. The whole record is compared with TBACKUP, pages 29 to 32, not just
            // the pages that were sent.
            EXPECT_EQ(pages(*card, c.written[0] < 25 ? 7 : 25, c.written[0] < 25 ? 11 : 29),
                      pages(*card, 29, 33)) << "restored from TBACKUP";
        }
        const bool isNew = std::string(c.image) != "written";
        // Only value_torn ends with both new records. The pass images have the new TPASS beside
        // the old TVALUE, so they are the written card with a permitted count of 11, and the plain
        // written image keeps its old data.
        VariantMap expected = isNew && std::string(c.image) != "pass_next" && std::string(c.image) != "pass_torn"
                                  ? newMap()
                                  : writtenMap();
        if (std::string(c.image) == "pass_next" || std::string(c.image) == "pass_torn")
            expected["passData/permittedCount"] = 11;
        expected["issueData/mapVersion"] = c.mapVersion;
        EXPECT_EQ(read->data(), expected) << dump(read->data());

        // The next read, by a new reader, recovers nothing.
        bench.tap();
        r = reader();
        log.clear();
        bench.clearLog();
        ASSERT_TRUE(r->read(0, 0)) << r->error().what();
        EXPECT_TRUE(bench.writtenPages().empty());
        EXPECT_EQ(bench.count(0xA5), 0u);
        // One FA and one F4 mean that both records decrypted at the first attempt, so the recovery
        // has settled the counters as well as the pages.
        EXPECT_EQ(bench.zqCount(0xFA) + bench.zqCount(0xF4), 2u);
    }
}

// --- create ------------------------------------------------------------------------------------

TEST_F(UrbiLUCv1Reader, CreateIssuesABlankCard)
{
    // Versions are the key sets loaded into the SAM. With 0 and 1 present the card is issued under
    // key set 1; with 0 alone it falls back to 0, which the reader does not log as production.
    struct Case {
        Bytes versions;
        int keyVersion;
        bool production;
    };
    for (const Case& c : {Case{{0x00, 0x01}, 1, true}, Case{{0x00}, 0, false}}) {
        SCOPED_TRACE(c.keyVersion);
        bench.insertZQSam(c.versions);
        place();
        auto r = reader();
        LogCapture log;
        bench.clearLog();
        const auto card = r->create(false);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(log.contains("[UrbiLUCv1] Production keyset 1 found in LSAM!"), c.production);
        EXPECT_TRUE(log.contains("[UrbiLUCv1] Empty card ===> Skip password verification"));
        EXPECT_EQ(bench.count(0x1B), 0u);
        // The data comes first, then the password (39), the PACK (40), the access byte (38) and
        // last page 37, which turns protection on. Written earlier, page 37 could lock a
        // half-issued card behind a password that is not yet complete.
        const std::vector<int> written{4, 5, 39, 40, 38, 37};
        EXPECT_EQ(bench.writtenPages(), written);

        const Bytes p4 = bench.card->page(4), p5 = bench.card->page(5);
        // Centre 1 fills the high four bits. Holder 1 is 00001 in five bits, so it leaves the low
        // half of this byte zero and sets the top bit of the next, whose other bits belong to the
        // date.
        EXPECT_EQ(p4[0], 0x10);
        EXPECT_EQ(p4[1] & 0x80, 0x80);
        // The key version takes the top two bits; 21 hex is map version 2 with status 1. Key
        // version 1 gives 61 hex and key version 0 gives 21.
        EXPECT_EQ(p4[3], c.keyVersion * 64 + 0x21);
        EXPECT_EQ(range(p5, 2, 4), hex("0000"));
        EXPECT_EQ(bench.card->page(37), hex("00000004"));
        EXPECT_EQ(bench.card->page(38), hex("00050000"));
        EXPECT_EQ(LimitedUseTesting::word(bench.card->page(39)), fx().pwd.at(c.keyVersion));
        const uint16_t pack = fx().pack.at(c.keyVersion);
        EXPECT_EQ(bench.card->page(40), (Bytes{static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0, 0}));

        // The card is issued with the current date, so the golden certificate does not apply here.
        // The expected one is taken from the two bytes just written to page 5.
        VariantMap expected = with(issuedMap(today(), String::toHex(range(p5, 0, 2))), metadata());
        expected["issueData/keyVersion"] = c.keyVersion;
        EXPECT_EQ(card->data(), expected) << dump(card->data());

        // A later write, by a new reader, sends the password first.
        bench.tap();
        r = reader();
        ASSERT_TRUE(r->read(0, 0));
        bench.clearLog();
        VariantMap request = newMap();
        // newMap() describes the fixture card. These fields are set to those of the card just
        // issued, so that the request carries the right issue date, holder and key version for it.
        request["issueData/issueDate"] = today();
        request["issueData/cardHolder"] = 1;
        request["issueData/keyVersion"] = c.keyVersion;
        ASSERT_TRUE(r->write(request)) << r->error().what();
        EXPECT_EQ(bench.cardRequests()[0][0], 0x1B);
    }

    // Data under another password: nothing written.
    bench.insertZQSam();
    place("written", 0x01020304, 0x0506);
    auto r = reader();
    bench.clearLog();
    EXPECT_FALSE(r->create(false));
    // A card that already holds data must prove its password before create may overwrite it. The
    // message ends with the key version that was tried.
    EXPECT_EQ(r->error().what(), "verifyPassword: Error authenticating password : 1");
    EXPECT_TRUE(bench.writtenPages().empty());
    EXPECT_EQ(pages(*bench.card, 4, 36), fx().cards.at("written").pages);
}

TEST_F(UrbiLUCv1Reader, CreateCutAfterAnyWriteIsFinishedByTheNext)
{
    for (int cut = 1; cut <= 6; ++cut) {
        SCOPED_TRACE(cut);
        bench.insertZQSam();
        auto card = place();
        auto r = reader();
        // Exchanges of a create on a blank card: FAST_READ of 4-5, then the six WRITEs.
        bench.cardFault(Fault::Kind::CardLeaves, 1 + cut);
        EXPECT_FALSE(r->create(false));
        bench.core->placeCard(card);
        bench.tap();
        r = reader();
        const auto created = r->create(false);
        ASSERT_TRUE(created) << r->error().what();
        EXPECT_EQ(created->data()["issueData/mapVersion"], Variant(2));
        bench.tap();
        r = reader();
        ASSERT_TRUE(r->read(0, 0)) << r->error().what();
        // Whatever the first attempt left behind, the second must also finish the configuration,
        // since page 37 is what puts the password in force.
        EXPECT_EQ(bench.card->page(37), hex("00000004"));
    }
}

// --- write -------------------------------------------------------------------------------------

TEST_F(UrbiLUCv1Reader, WriteSendsChangedPagesInOrderThenTheCounters)
{
    bench.insertZQSam();
    place("written");
    auto r = reader();
    ASSERT_TRUE(r->read(0, 0));
    LogCapture log;
    bench.clearLog();
    const auto card = r->write(newMap());
    ASSERT_TRUE(card) << r->error().what();
    // Password, the SAM work, then the pages: TBACKUP and TPASS, TBACKUP and TVALUE; TISSUE,
    // TTRANS_OD and TRELOAD are unchanged. Then the counters.
    EXPECT_EQ(bench.cardRequests()[0][0], 0x1B);
    // Each record goes to TBACKUP before its own pages are touched, so a cut at any point leaves
    // one complete copy of it. TBACKUP is used twice and ends up holding TVALUE.
    EXPECT_EQ(bench.writtenPages(), (std::vector<int>{29, 30, 31, 32, 7, 8, 9, 10, 29, 30, 31, 32, 25, 26, 27, 28}));
    const auto requests = bench.cardRequests();
    // The counters move last. The new TPASS is enciphered for counter #3 + 1, so until the
    // increment arrives a read finds it through its second attempt.
    EXPECT_EQ(requests[requests.size() - 2], hex("A50101000000"));
    EXPECT_EQ(requests.back(), hex("A50201000000"));
    EXPECT_EQ(pages(*bench.card, 7, 11), fx().newPass);
    EXPECT_EQ(pages(*bench.card, 25, 29), fx().newValue);
    EXPECT_EQ(pages(*bench.card, 29, 33), fx().newValue);
    EXPECT_EQ(pages(*bench.card, 21, 25), fx().newOD) << "TTRANS_OD enciphers as before";
    EXPECT_TRUE(log.contains("[UrbiLUCv1] Key Version: 1, Map Version: 2"));
    // Every record, cryptogram and signature is made before the first WRITE: the SAM is asked
    // for its balance only once the card has been written.
    bool writing = false;
    for (const auto& e : bench.core->log()) {
        if (e.medium == Sim::ReaderCore::Medium::Card && !e.request.empty() && e.request[0] == 0xA2) writing = true;
        // C0 only fetches the rest of an earlier SAM answer, so it is not counted as a new
        // command. The size test guards the access to the instruction byte.
        if (writing && e.medium == Sim::ReaderCore::Medium::Sam && e.request.size() > 1 && e.request[1] != 0xC0) {
            EXPECT_EQ(e.request[1], 0x56) << String::toHex(e.request);
        }
    }

    VariantMap expected = newMap();
    // The signature is part of the result of write only. It is not stored on the card, and the
    // read further down returns newMap() without it.
    expected["topUpSign"] = String::toHex(fx().sign);
    EXPECT_EQ(card->data(), expected) << dump(card->data());

    // The same request again by the same reader: TPASS moves with the counter, TVALUE not.
    bench.clearLog();
    ASSERT_TRUE(r->write(newMap()));
    // Counter #3 has moved from 6 to 7, so the same TPASS fields encipher to different bytes.
    // TVALUE comes out the same, and both its pages and its backup are skipped.
    EXPECT_EQ(bench.writtenPages(), (std::vector<int>{29, 30, 31, 32, 7, 8, 9, 10, 29, 30, 31, 32}));

    bench.tap();
    r = reader();
    const auto back = r->read(0, 0);
    ASSERT_TRUE(back) << r->error().what();
    EXPECT_EQ(back->data(), newMap()) << dump(back->data());
    EXPECT_EQ(bench.card->counter(2), 8u);
}

TEST_F(UrbiLUCv1Reader, WriteCutAtAnyExchangeReadsBack)
{
    // A write of the fixtures by a reader that has read the card: PWD_AUTH, 16 WRITEs, 2 INCR_CNT.
    for (int cut = 1; cut <= 19; ++cut) {
        SCOPED_TRACE(cut);
        bench.insertZQSam();
        auto card = place("written");
        auto r = reader();
        // Reading first fills the page cache, which makes PWD_AUTH exchange 1 of the write.
        // Without it the cut numbers would fall on page reads.
        ASSERT_TRUE(r->read(0, 0));
        bench.clearLog();
        bench.cardFault(Fault::Kind::CardLeaves, cut);
        // The result is ignored on purpose: what counts is the state in which the card is left,
        // not what the interrupted call reports.
        r->write(newMap());
        bench.core->placeCard(card);
        bench.tap();
        r = reader();
        const auto back = r->read(0, 0);
        ASSERT_TRUE(back) << r->error().what();
        const VariantMap& m = back->data();
        SCOPED_TRACE(dump(m));
        const bool newPass = m["passData/permittedCount"] == Variant(11);
        EXPECT_TRUE(newPass || m["passData/permittedCount"] == Variant(12));
        const bool newValue = m["value/counter"] == Variant(74566u);
        EXPECT_TRUE(newValue || m["value/counter"] == Variant(74565u));
        // Counter and used amount belong to one record and must be both old or both new: 74566
        // with 1100, or 74565 with 1000.
        EXPECT_EQ(m["value/usedAmount"], Variant(newValue ? 1100 : 1000));
        EXPECT_TRUE(newPass || !newValue) << "TPASS is written first";

        bench.tap();
        r = reader();
        bench.clearLog();
        // The first read may have restored pages or raised a counter. This one must find nothing
        // left to repair.
        ASSERT_TRUE(r->read(0, 0)) << r->error().what();
        EXPECT_TRUE(bench.writtenPages().empty());
        EXPECT_EQ(bench.count(0xA5), 0u);
    }
}

// --- failures the manager must see -------------------------------------------------------------

TEST_F(UrbiLUCv1Reader, FailuresAreReportedWithTheSamBalance)
{
    // No ZQ SAM.
    bench.insertZQSam();
    place("written");
    // The SAM list is empty although the bench has a SAM inserted: the reader uses only what it is
    // given.
    auto r = std::make_shared<Reader>(bench.tag, std::vector<std::shared_ptr<NFC::SAM>>{});
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_EQ(r->error().what(), "read: No active SAM");
    EXPECT_EQ(r->error().code(), 202);
    EXPECT_FALSE(r->write(writtenMap()));
    EXPECT_EQ(r->error().what(), "write: No active SAM");

    // The key-set query fails.
    place();
    r = reader();
    // 78 is the query for the key-set versions in the SAM. Create needs the answer to choose the
    // key set, so it must stop before the first WRITE.
    bench.zqModel->injectStatus(0x6A82, 0x78);
    EXPECT_FALSE(r->create(false));
    EXPECT_EQ(r->error().what(), "create: Unable to retrieve VKSETissuer from LSAM");
    EXPECT_EQ(r->error().samMetadata()["valueBal"], 0);
    EXPECT_TRUE(bench.writtenPages().empty());

    // A write after a failed read still enciphers TPASS for the card's counter.
    // Its own read fails at the pages, so it goes on with a fresh card (map version 0: no
    // password; this card has none in force).
    place("written")->setPage(37, hex("000000FF"));
    r = reader();
    bench.cardFault(Fault::Kind::NoAnswer, 1);
    // The first fault takes the FAST_READ and the second the READ that replaces it; with only one
    // of them the fallback would deliver the pages and the read would not fail.
    bench.cardFault(Fault::Kind::NoAnswer, 2);
    ASSERT_TRUE(r->write(newMap())) << r->error().what();
    EXPECT_EQ(bench.card->counter(2), 7u);
    bench.tap();
    r = reader();
    LogCapture log;
    ASSERT_TRUE(r->read(0, 0)) << r->error().what();
    // The missing line is the proof: TPASS decrypted with the counter value 7 itself, so the write
    // had used the card's real counter, 6, plus one and not a counter starting at zero.
    EXPECT_FALSE(log.contains("[UrbiLUCv1] Failed to decrypt TPASS data using 'counter3' value ===> Try 'counter3 + 1' value"));
}

} // namespace
