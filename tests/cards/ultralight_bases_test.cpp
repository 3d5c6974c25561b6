// The Ultralight C and Ultralight EV1 reader bases against the Ultralight card model through
// the in-process simulated reader, card commands counted; the SAM form of the Ultralight C
// authentication against the MIFARE SAM model with the cross-check's diversified key.
#include "cards/UltralightCCardReader.h"
#include "cards/UltralightEV1CardReader.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCLog.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CardModel.h"
#include "support/LimitedUseTesting.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

using LimitedUseTesting::Bench;
using LimitedUseTesting::fixtures;
using NFC::Bytes;
using NfcTesting::cat;
using NfcTesting::hex;
using Fault = Sim::ReaderCore::Fault;

namespace {

// Makes the Ultralight C base constructible for the tests: the card-level create, read and write
// are stubbed with nullptr because the tests call only the page, key and configuration methods
// inherited from the base.
class CReader : public RFID::UltralightCCardReader {
public:
    using UltralightCCardReader::UltralightCCardReader;
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
    // Hands out the base's own map by reference, so a test can plant entries before a call as well
    // as inspect them afterwards.
    std::map<int, Bytes>& cache() { return m_pageCache; }
};

// Same arrangement for the EV1 base, whose page reads go through FAST_READ instead of READ.
class EV1Reader : public RFID::UltralightEV1CardReader {
public:
    using UltralightEV1CardReader::UltralightEV1CardReader;
    std::shared_ptr<RFID::Card> create(bool) override { return nullptr; }
    std::shared_ptr<RFID::Card> read(unsigned int, unsigned int) override { return nullptr; }
    std::shared_ptr<RFID::Card> write(const VariantMap&) override { return nullptr; }
    std::map<int, Bytes>& cache() { return m_pageCache; }
};

// Distinct bytes in every user page: page p holds p, p+1, p+2, p+3 (+ 0x40).
void fillPages(Sim::UltralightCard& card, int first, int end)
{
    // Page 5 gets 45 46 47 48 and page 6 gets 46 47 48 49. The highest page filled here is 39,
    // giving 67 to 6A, so no value wraps. The casts are needed because a braced list of bytes does
    // not accept a narrowing from int.
    for (int p = first; p < end; ++p)
        card.setPage(p, {static_cast<uint8_t>(0x40 + p), static_cast<uint8_t>(0x41 + p),
                         static_cast<uint8_t>(0x42 + p), static_cast<uint8_t>(0x43 + p)});
}

// Takes the bytes straight from the card model, so the expected values do not depend on the reader
// code being tested. The last argument is a page count, whereas fillPages takes an end page.
Bytes pagesOf(const Sim::UltralightCard& card, int first, int count)
{
    Bytes out;
    for (int p = first; p < first + count; ++p) out = cat({out, card.page(p)});
    return out;
}

class UltralightBases : public ::testing::Test {
protected:
    // Several tests search the captured log for messages, so the level is set before each one.
    void SetUp() override { Log::setLevel(Log::Debug); }

    // Uses bench.tag as it stands at the call, so a card has to be placed on the bench first. Each
    // call gives a separate reader with its own cache.
    std::shared_ptr<CReader> cReader(std::shared_ptr<NFC::SAM> sam = nullptr)
    {
        return std::make_shared<CReader>("ULC", bench.tag, std::move(sam));
    }
    std::shared_ptr<EV1Reader> ev1Reader() { return std::make_shared<EV1Reader>("EV1", bench.tag, nullptr); }

    Bench bench;
    const Bytes Uid = hex("04A1B2C3D4E5F6");
};

// --- page reads ----------------------------------------------------------------------------------

TEST_F(UltralightBases, ReadDataTakesThePagesOfTheByteRange)
{
    struct Case {
        // Both count bytes, and offset 0 is byte 0 of page 4. Offset 6 is therefore page 4 + 6 / 4
        // = 5, byte 6 % 4 = 2.
        int offset, length;
        std::vector<int> cached;  // pages in the cache before
        int readFrom;             // page of the one READ, -1 none
        std::vector<std::pair<int, int>> bytes; // (page, byte) of each result byte
    };
    // The cases cover a full 16-byte answer, a range inside one page, a range crossing from page 5
    // into page 6, the same range served wholly from the cache, and an empty range. The READ
    // starts at the first page of the range, not at page 4.
    const Case cases[] = {
        {0, 16, {}, 4, {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3},
                        {6, 0}, {6, 1}, {6, 2}, {6, 3}, {7, 0}, {7, 1}, {7, 2}, {7, 3}}},
        {5, 3, {}, 5, {{5, 1}, {5, 2}, {5, 3}}},
        {6, 4, {}, 5, {{5, 2}, {5, 3}, {6, 0}, {6, 1}}},
        {6, 4, {5, 6}, -1, {{5, 2}, {5, 3}, {6, 0}, {6, 1}}},
        {0, 0, {}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        bench.placeUltralightC(Uid);
        fillPages(*bench.card, 4, 40);
        auto reader = cReader();
        // Planted entries equal the card's pages, so the result is the same with or without the
        // cache and only the request count shows which path was taken.
        for (int p : c.cached) reader->cache()[p] = bench.card->page(p);
        // Drops whatever placing the card put in the log, leaving only the requests made by
        // readData.
        bench.clearLog();

        Bytes out;
        ASSERT_TRUE(reader->readData(out, c.offset, c.length));
        Bytes expected;
        for (auto [page, byte] : c.bytes) expected.push_back(bench.card->page(page)[static_cast<size_t>(byte)]);
        EXPECT_EQ(out, expected);
        if (c.readFrom < 0) {
            EXPECT_TRUE(bench.cardRequests().empty());
        } else {
            EXPECT_EQ(bench.cardRequests(), std::vector<Bytes>{Bytes({0x30, static_cast<uint8_t>(c.readFrom)})});
            // One READ answers with four pages and all of them are cached, also those outside the
            // range: offset 5 with length 3 needs only page 5, yet pages 5 to 8 are stored.
            for (int p = c.readFrom; p < c.readFrom + 4; ++p) EXPECT_EQ(reader->cache().at(p), bench.card->page(p));
        }
    }
}

TEST_F(UltralightBases, CacheReadAppendsCachedPagesThenReadsTheRest)
{
    // Ultralight C: the rest with READ, whole answers (pages 6 to 9).
    bench.placeUltralightC(Uid);
    fillPages(*bench.card, 4, 40);
    auto c = cReader();
    c->cache()[4] = bench.card->page(4);
    c->cache()[5] = bench.card->page(5);
    bench.clearLog();
    Bytes out;
    // Four pages are asked for and six come back: 4 and 5 from the cache, then 6 to 9 from one
    // READ. A caller must not take the size of out as count * 4 on this chip.
    ASSERT_TRUE(c->cacheReadPages(4, 4, out));
    EXPECT_EQ(out, pagesOf(*bench.card, 4, 6));
    EXPECT_EQ(bench.cardRequests(), std::vector<Bytes>{hex("3006")});

    // EV1: fastReadPages replaces out and caches; cacheReadPages reads the rest with one
    // FAST_READ of exactly the missing pages.
    bench.placeEV1();
    fillPages(*bench.card, 4, 36);
    auto ev1 = ev1Reader();
    bench.clearLog();
    // The leftover bytes would stay at the front of out if fastReadPages appended instead of
    // replacing.
    out = hex("FFFF");
    ASSERT_TRUE(ev1->fastReadPages(12, 12, out));
    EXPECT_EQ(out, pagesOf(*bench.card, 12, 12));
    for (int p = 12; p < 24; ++p) EXPECT_EQ(ev1->cache().at(p), bench.card->page(p)) << p;
    // Page 24 is the first one past the requested 12 to 23, so the cache must not hold it.
    EXPECT_EQ(ev1->cache().count(24), 0u);

    ev1->cache().clear();
    ev1->cache()[4] = bench.card->page(4);
    ev1->cache()[5] = bench.card->page(5);
    bench.clearLog();
    // Cleared by hand because cacheReadPages appends to what out already holds.
    out.clear();
    ASSERT_TRUE(ev1->cacheReadPages(4, 8, out));
    EXPECT_EQ(out, pagesOf(*bench.card, 4, 8));
    // FAST_READ names its first and last page, both inclusive. Eight pages from 4 end at 11, and
    // with 4 and 5 cached the command is 3A 06 0B.
    EXPECT_EQ(bench.cardRequests(), std::vector<Bytes>{hex("3A060B")});

    // A failing read keeps what the cache gave.
    ev1->cache().erase(6);
    bench.cardFault(Fault::Kind::NoAnswer);
    out.clear();
    EXPECT_FALSE(ev1->cacheReadPages(4, 8, out));
    // The walk through the cache stops at the first gap, page 6, so out holds 8 bytes even though
    // the call returns false. Callers have to check the result, not whether out is empty.
    EXPECT_EQ(out, pagesOf(*bench.card, 4, 2));
    EXPECT_EQ(ev1->error().what(), "fastRead: ERROR: Timeout");
}

// --- page writes -----------------------------------------------------------------------------------

TEST_F(UltralightBases, WritePagesSkipsEqualPagesAndStopsAtAFailure)
{
    // Both chips must follow the same write rules, so the whole sequence runs once for each, with
    // lambdas choosing the reader that matches the placed card.
    for (bool c : {true, false}) {
        SCOPED_TRACE(c ? "Ultralight C" : "EV1");
        c ? bench.placeUltralightC(Uid) : bench.placeEV1();
        fillPages(*bench.card, 4, 12);
        auto cr = cReader();
        auto er = ev1Reader();
        std::map<int, Bytes>& cache = c ? cr->cache() : er->cache();
        auto writePages = [&](int first, int count, const Bytes& data) {
            return c ? cr->writePages(first, count, data) : er->writePages(first, count, data);
        };
        // Returns a reference and is called anew for each check, so it gives the error of the
        // latest operation.
        const auto& error = [&]() -> const RFID::Error& { return c ? cr->error() : er->error(); };

        // Pages 4 and 5 cached as on the card, 6 cached with other bytes, 7 not cached.
        cache[4] = bench.card->page(4);
        cache[5] = bench.card->page(5);
        cache[6] = hex("00000000");
        // Page 4 matches card and cache, page 5 differs from both, page 6 matches the card but not
        // its cache entry, and page 7 matches the card but has no cache entry.
        const Bytes data = cat({bench.card->page(4), hex("11111111"), bench.card->page(6), bench.card->page(7)});
        LogCapture log;
        bench.clearLog();
        ASSERT_TRUE(writePages(4, 4, data));
        // The comparison is with the cache, not with the card. Pages 6 and 7 are written although
        // the card already holds these bytes, and only page 4 is skipped.
        EXPECT_EQ(bench.writtenPages(), (std::vector<int>{5, 6, 7}));
        EXPECT_TRUE(log.contains("[" + std::string(c ? "ULC" : "EV1") + "] [0004] : " +
                                 String::toHex(bench.card->page(4)) + " [SKIP]"));
        EXPECT_EQ(bench.card->page(5), hex("11111111"));
        // A successful write puts the page into the cache, which is what lets the repeated call
        // below send nothing.
        EXPECT_EQ(cache.at(7), bench.card->page(7));

        // Equal data: nothing sent.
        bench.clearLog();
        ASSERT_TRUE(writePages(4, 4, data));
        EXPECT_TRUE(bench.cardRequests().empty());

        // Short data: refused before any WRITE.
        EXPECT_FALSE(writePages(8, 2, hex("0102030405")));
        // Two pages need 8 bytes and only 5 were given. The size is checked before the loop, so
        // not even page 8, for which there was enough data, is written.
        EXPECT_EQ(error().what(), "writePages: Invalid data size");
        EXPECT_TRUE(bench.cardRequests().empty());

        // A failure at the second page: the first stays written, the third is not touched, and
        // the failed page leaves the cache (a lost answer may hide a write).
        cache[9] = bench.card->page(9);
        // The count selects the second card command, which is the WRITE of page 9. The model gets
        // the command, but the reader sees a timeout.
        bench.cardFault(Fault::Kind::LostAnswer, 2);
        EXPECT_FALSE(writePages(8, 3, cat({hex("A0A0A0A0"), hex("A1A1A1A1"), hex("A2A2A2A2")})));
        EXPECT_EQ(error().what(), "writePages: [0009] : ERROR Timeout");
        // Page 9 is listed because its WRITE reached the card. Page 10 was never attempted.
        EXPECT_EQ(bench.writtenPages(), (std::vector<int>{8, 9}));
        EXPECT_EQ(bench.card->page(8), hex("A0A0A0A0"));
        // Still the fill pattern: 0x40 + 10 is 0x4A.
        EXPECT_EQ(bench.card->page(10), hex("4A4B4C4D"));
        EXPECT_EQ(cache.count(9), 0u);
    }
}

TEST_F(UltralightBases, EV1WriteDataChangesOnlyItsPages)
{
    struct Case {
        Bytes data;
        int offset;
        // Pages expected to get a WRITE, in order.
        std::vector<int> written;
    };
    // Offsets count from page 4 as in readData. Offset 5 with three bytes stays in page 5, while
    // offset 6 with four bytes takes the last two bytes of page 5 and the first two of page 6.
    const Case cases[] = {
        {hex("AABBCC"), 5, {5}},
        {hex("AABBCCDD"), 6, {5, 6}},
        {hex("4748"), 6, {}}, // page 5 bytes 2 and 3 as they are: a FAST_READ, no WRITE
        {{}, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(String::toHex(c.data) + " at " + std::to_string(c.offset));
        bench.placeEV1();
        fillPages(*bench.card, 4, 36);
        // Snapshot of pages 4 to 11. Its byte 0 is also offset 0 of writeData, so the new data can
        // be laid over it at the same offset.
        const Bytes before = pagesOf(*bench.card, 4, 8);
        auto reader = ev1Reader();
        bench.clearLog();
        ASSERT_TRUE(reader->writeData(c.data, c.offset));
        EXPECT_EQ(bench.writtenPages(), c.written);
        Bytes expected = before;
        std::copy(c.data.begin(), c.data.end(), expected.begin() + c.offset);
        // Comparing all 32 bytes shows that the rest of a partly changed page is kept: WRITE
        // replaces four bytes at once, so writeData has to read the page and merge first.
        EXPECT_EQ(pagesOf(*bench.card, 4, 8), expected);
        if (c.data.empty()) EXPECT_TRUE(bench.cardRequests().empty());
        else EXPECT_EQ(bench.count(0x3A), 1u);
    }
}

// --- Ultralight C key and authentication ---------------------------------------------------------

TEST_F(UltralightBases, DefaultKeyIsTheChipsFactoryKey)
{
    EXPECT_EQ(RFID::UltralightCCardReader::DefaultKey, Sim::UltralightCard::FactoryKey);
    // A key that is not 16 bytes is refused and the previous default stays in force.
    EXPECT_FALSE(RFID::UltralightCCardReader::setDefaultKey(Bytes(15, 0x11)));
    EXPECT_EQ(RFID::UltralightCCardReader::DefaultKey, Sim::UltralightCard::FactoryKey);
    ASSERT_TRUE(RFID::UltralightCCardReader::setDefaultKey(Bytes(16, 0x11)));
    EXPECT_EQ(RFID::UltralightCCardReader::DefaultKey, Bytes(16, 0x11));
    // DefaultKey is static and outlives this test. Without putting the factory key back, later
    // tests that authenticate with it would use the wrong key.
    ASSERT_TRUE(RFID::UltralightCCardReader::setDefaultKey(Sim::UltralightCard::FactoryKey));
}

TEST_F(UltralightBases, WriteAuthKeyThenAuthenticate)
{
    bench.placeUltralightC(Uid);
    auto reader = cReader();
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");

    // A blank card opens with the default key.
    ASSERT_TRUE(reader->authenticate(RFID::UltralightCCardReader::DefaultKey));
    EXPECT_TRUE(bench.card->authenticated());

    {
        // Switches on the log modules, so that the search for key bytes below also covers their
        // traces.
        NFC::Log::Modules = 0xFF;
        LogCapture log;
        bench.clearLog();
        ASSERT_TRUE(reader->writeAuthKey(key));
        EXPECT_EQ(bench.writtenPages(), (std::vector<int>{44, 45, 46, 47}));
        // The length is shown, but each of the 32 hex digits of the 16-byte key is replaced by a
        // star.
        EXPECT_TRUE(log.contains("[ULC] Writing authentication key : (16) " + std::string(32, '*')));
        // The strings searched for are the contents of pages 45 and 46, the key in the byte order
        // in which it is sent. A trace of the single page writes would expose it in this form.
        for (const auto& line : log.messages()) {
            EXPECT_EQ(line.find("33221100"), std::string::npos) << line;
            EXPECT_EQ(line.find("FFEEDDCC"), std::string::npos) << line;
        }
    }
    // Each 8-byte half of the key is stored reversed. The half 0011223344556677 becomes 77665544
    // 33221100 in pages 44 and 45, and 8899AABBCCDDEEFF becomes FFEEDDCC BBAA9988 in pages 46 and
    // 47.
    EXPECT_EQ(bench.card->page(44), hex("77665544"));
    EXPECT_EQ(bench.card->page(45), hex("33221100"));
    EXPECT_EQ(bench.card->page(46), hex("FFEEDDCC"));
    EXPECT_EQ(bench.card->page(47), hex("BBAA9988"));
    EXPECT_EQ(bench.card->key(), key);
    // Key pages must not stay in the cache, unlike pages written with writePages.
    EXPECT_TRUE(reader->cache().empty());

    // The new key opens the card; the old one fails at part 2 with the card's NAK.
    bench.tap();
    reader = cReader();
    ASSERT_TRUE(reader->authenticate(key));
    bench.tap();
    reader = cReader();
    EXPECT_FALSE(reader->authenticate(RFID::UltralightCCardReader::DefaultKey));
    EXPECT_EQ(reader->error().what(), "authenticate: InvalidArgument");
    EXPECT_EQ(reader->error().code(), 202);

    // A 24-byte key: refused, nothing written.
    bench.tap();
    bench.clearLog();
    EXPECT_FALSE(reader->writeAuthKey(Bytes(24, 0x42)));
    EXPECT_EQ(reader->error().what(), "writeAuthKey: Incorrect key size");
    EXPECT_TRUE(bench.cardRequests().empty());
    EXPECT_EQ(bench.card->key(), key);
}

TEST_F(UltralightBases, AuthenticationTraceHidesThePlainChallenges)
{
    bench.placeUltralightC(Uid);
    // Fixes the card's RndB, so that both its plain and its encrypted form are known and can be
    // searched for in the log.
    bench.card->random().setFixed({hex("0102030405060708")});
    auto reader = cReader();
    LogCapture log;
    {
        // The block limits the fixed random source to the authentication itself.
        Sim::FixedRandom rndA(hex("A1A2A3A4A5A6A7A8"));
        ASSERT_TRUE(reader->authenticate(RFID::UltralightCCardReader::DefaultKey));
    }
    // Under the factory key the card's cryptogram gives RndB away in one step: it is hidden too.
    const std::string rndBenc =
        String::toHex(NFC::Crypto(NFC::Crypto::CBC_3DES, RFID::UltralightCCardReader::DefaultKey).encrypt(hex("0102030405060708")));
    size_t traced = 0;
    for (const auto& line : log.messages()) {
        // rfind with position 0 matches only at the start of the line, and the comparison adds 0
        // or 1.
        traced += line.rfind("-- Rnd", 0) == 0;
        EXPECT_EQ(line.find("A1A2A3A4"), std::string::npos) << line;
        EXPECT_EQ(line.find("01020304"), std::string::npos) << line;
        EXPECT_EQ(line.find(rndBenc), std::string::npos) << line;
    }
    // Guards the loop above, which would also pass if nothing had been traced at all.
    EXPECT_EQ(traced, 9u);
    EXPECT_TRUE(log.contains("-- RndA         : (08) <hidden>"));
    EXPECT_TRUE(log.contains("-- RndB_enc     : (08) <hidden>"));
    EXPECT_TRUE(log.contains("-- RndARndB_enc : (16) <hidden>"));
}

TEST_F(UltralightBases, AuthenticationDetectsAWrongRndA)
{
    // A card that accepts part 2 but answers with a cryptogram of another RndA.
    auto driver = NfcTesting::scriptedDriver();
    // Any 8 bytes decrypt to some RndB, so the reader cannot object yet and goes on to part 2.
    driver->expect(NfcTesting::Op::TDX3).reply(Sim::CardModel::withCrcA(cat({hex("AF"), Bytes(8, 0x5A)})));
    // Status 00 means the card accepted part 2. These 8 bytes do not decrypt to the RndA the
    // reader has just chosen, so only its own comparison can catch the wrong card.
    driver->expect(NfcTesting::Op::TDX3).reply(Sim::CardModel::withCrcA(cat({hex("00"), Bytes(8, 0xA5)})));
    auto tag = std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), Uid, Bytes{});
    CReader reader("ULC", tag, nullptr);
    EXPECT_FALSE(reader.authenticate(RFID::UltralightCCardReader::DefaultKey));
    EXPECT_EQ(reader.error().what(), "authenticate: Authentication error: RndA mismatch");
    // Both scripted exchanges must have been used, which proves the failure came after part 2 and
    // not earlier.
    NfcTesting::expectScriptDone(*driver);
}

TEST_F(UltralightBases, SamAuthenticationWithTheDiversifiedEntry)
{
    // The UID has to be the one from the fixtures, because ulcKey was diversified with it and fits
    // no other.
    const Bytes uid = fixtures().uid.at("ulc");
    bench.placeUltralightC(uid);
    auto sam = bench.insertSam();

    // Without a MIFARE SAM nothing is sent.
    auto reader = cReader();
    const auto zq = bench.insertOtherSam();
    bench.clearLog();
    EXPECT_FALSE(reader->authenticate(nullptr, 0x20, 0x11, uid));
    EXPECT_EQ(reader->error().what(), "authenticate: No MIFARE SAM");
    EXPECT_FALSE(reader->authenticate(zq, 0x20, 0x11, uid));
    EXPECT_EQ(reader->error().what(), "authenticate: No MIFARE SAM");
    // Checks the log of the whole reader core, so the refusal has to come before any exchange, for
    // a null SAM as well as for one of another kind.
    EXPECT_TRUE(bench.core->log().empty());

    // A card keyed with entry 0x20 diversified by its UID opens through the SAM.
    bench.card->setKey(fixtures().ulcKey);
    bench.tap();
    reader = cReader(sam);
    ASSERT_TRUE(reader->authenticate(sam, 0x20, 0x11, uid)) << reader->error().what();
    EXPECT_TRUE(bench.card->authenticated());

    // A card with another key refuses part 2: the SAM's handshake is ended with 8 zero bytes
    // first, then the card's error is reported.
    bench.card->setKey(RFID::UltralightCCardReader::DefaultKey);
    // The SAM still derives the diversified key while the card now holds the default one, so the
    // two sides disagree.
    bench.tap();
    EXPECT_FALSE(reader->authenticate(sam, 0x20, 0x11, uid));
    EXPECT_EQ(reader->error().what(), "authenticate: InvalidArgument");
    EXPECT_EQ(bench.samModel->lastPICCPart2(), Bytes(8, 0x00));
}

// --- configuration, OTP, lock bytes, password ---------------------------------------------------

TEST_F(UltralightBases, UltralightCDirectPagesLeaveTheCacheAlone)
{
    bench.placeUltralightC(Uid);
    auto reader = cReader();
    ASSERT_TRUE(reader->writeConfig({0x30, 0x01}));
    RFID::UltralightCCardReader::Configuration config;
    ASSERT_TRUE(reader->readConfig(config));
    EXPECT_EQ(config.auth0, 0x30);
    EXPECT_EQ(config.auth1, 0x01);
    // Each setting takes byte 0 of its own page, with the other three bytes written as zero.
    EXPECT_EQ(bench.card->page(42), hex("30000000"));
    EXPECT_EQ(bench.card->page(43), hex("01000000"));

    // Must come before the lock bytes: the 0x08 written to lock byte 0 further down locks the OTP
    // page against writing.
    ASSERT_TRUE(reader->writeOTP(hex("0F000001")));
    Bytes otp;
    ASSERT_TRUE(reader->readOTP(otp));
    // OTP bits can only be set, so reading back exactly the written value relies on the page
    // having been zero.
    EXPECT_EQ(otp, hex("0F000001"));

    ASSERT_TRUE(reader->writeLockBytes01(0x08, 0x00));
    ASSERT_TRUE(reader->writeLockBytes23(0x01, 0x02));
    uint8_t l0 = 0, l1 = 0, l2 = 0, l3 = 0;
    ASSERT_TRUE(reader->readLockBytes01(l0, l1));
    ASSERT_TRUE(reader->readLockBytes23(l2, l3));
    EXPECT_EQ((std::vector<int>{l0, l1, l2, l3}), (std::vector<int>{0x08, 0x00, 0x01, 0x02}));
    // Lock bytes 2 and 3 are the first two bytes of page 40, while lock bytes 0 and 1 share page 2
    // with other data.
    EXPECT_EQ(bench.card->page(40), hex("01020000"));
    EXPECT_TRUE(reader->cache().empty());

    // A failure names the page and the chip.
    bench.cardFault(Fault::Kind::NoAnswer);
    EXPECT_FALSE(reader->readOTP(otp));
    EXPECT_EQ(reader->error().what(), "readOTP: [0003] ERROR  Timeout");
    // Lets the WRITE of page 42 through and fails the one of page 43.
    bench.cardFault(Fault::Kind::NoAnswer, 2);
    EXPECT_FALSE(reader->writeConfig({0x10, 0x00}));
    EXPECT_EQ(reader->error().what(), "writeConfig: Error writing page (43): 253");
    // writeConfig does not roll back: after the failure auth0 already has its new value while
    // auth1 keeps the old one.
    EXPECT_EQ(bench.card->page(42), hex("10000000"));
}

TEST_F(UltralightBases, EV1ConfigurationAndPassword)
{
    bench.placeEV1();
    auto reader = ev1Reader();
    RFID::UltralightEV1CardReader::Configuration config;
    config.mod = 0x00;
    config.auth0 = 0x04;
    config.access = 0x80;
    config.vctid = 0x05;
    config.pwd = 0x12345678;
    config.pack = 0x9ABC;
    {
        NFC::Log::Modules = 0xFF;
        LogCapture log;
        bench.clearLog();
        ASSERT_TRUE(reader->writeConfig(config));
        // The order matters: password (page 0x27), PACK (0x28), access and vctid (0x26), and last
        // the page with auth0 (0x25). Protection is thus switched on only once the password is in
        // place, and a break in between cannot lock the card behind a password that was never
        // written. PWD and PACK go out with the most significant byte first.
        EXPECT_EQ(bench.cardRequests(), (std::vector<Bytes>{hex("A22712345678"), hex("A2289ABC0000"),
                                                            hex("A22680050000"), hex("A22500000004")}));
        for (const auto& line : log.messages()) {
            EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
            EXPECT_EQ(line.find("9ABC"), std::string::npos) << line;
        }
    }
    RFID::UltralightEV1CardReader::Configuration back;
    ASSERT_TRUE(reader->readConfig(back)) << "still open: the configuration applies from the next selection";
    EXPECT_EQ((std::vector<int>{back.mod, back.auth0, back.access, back.vctid}),
              (std::vector<int>{0x00, 0x04, 0x80, 0x05}));
    EXPECT_EQ(back.pwd, 0u) << "PWD reads as 00";
    EXPECT_EQ(back.pack, 0u);

    struct Case {
        uint32_t pwd;
        uint16_t pack;
        const char* error; // empty: verified
    };
    // The second case sends the right password but expects another PACK, so the card accepts and
    // the reader itself must refuse. The third differs from the password in the last bit only and
    // is refused by the card.
    const Case cases[] = {
        {0x12345678, 0x9ABC, ""},
        {0x12345678, 0x1111, "verifyPassword: PACK mismatch : expected 1111, received 9ABC"},
        {0x12345679, 0x9ABC, "verifyPassword: Password mismatch : (1) InvalidArgument"},
    };
    for (const Case& c : cases) {
        bench.tap();
        // Every case gets a new tap and a new reader, so no state from the case before can affect
        // it.
        reader = ev1Reader();
        LogCapture log;
        // The first character of the expected error decides: an empty string means verification
        // must succeed.
        EXPECT_EQ(reader->verifyPassword(c.pwd, c.pack), *c.error == 0);
        if (*c.error) EXPECT_EQ(reader->error().what(), c.error);
        else EXPECT_EQ(reader->error().code(), 0);
        if (!*c.error) {
            EXPECT_TRUE(log.contains("[EV1] Password verified"));
            Bytes otp;
            ASSERT_TRUE(reader->writeOTP(hex("02000000")));
            ASSERT_TRUE(reader->readOTP(otp));
            EXPECT_EQ(otp, hex("02000000"));
        }
    }
}

} // namespace
