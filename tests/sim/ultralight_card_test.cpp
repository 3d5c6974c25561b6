// NFC::Ultralight against the Ultralight C and EV1 card model, through the in-process front
// end of the simulated reader: memory, access rules, counters, password and 3DES
// authentication (replaying the Python oracle's transcripts), and the card's silence after a NAK.
#include "String.h"
#include "nfc/NFCCrypto.h"
#include "nfc/Ultralight.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/Golden.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using NFC::Bytes;
using NFC::Crypto;
using NFC::Ultralight;
using Sim::UltralightCard;
using E = NFC::Ultralight::Error;

namespace {

// Runs the host-side Ultralight class against a card model in the same process and checks both
// ends: the error and data the host gets, and the pages, keys, counters and flags inside the
// model. place() puts a model on the core, and tap() selects it and builds a new host object from
// what the search returned. A refused command leaves the card mute until the next selection, which
// is why a tap() follows an expected refusal wherever the test goes on. Settings made on the model
// directly skip the air interface and its access rules.
const Bytes Uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

Bytes hex(const std::string& text) { return String::fromHex(text); }
// The authentication proves knowledge of a nonce by returning it turned left by one byte: 00 11 ..
// 77 becomes 11 .. 77 00.
Bytes rotl(const Bytes& b) { return Crypto::rotateLeft(b, 1); }

// Builds the data a read should return from the model's own pages, four bytes each. It does not
// wrap: a test that expects a rollover joins two calls.
Bytes pages(const UltralightCard& card, int first, int count, bool asRead = true)
{
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const int p = first + i;
        // The last two pages of an EV1 hold PWD and PACK and read as zeros, so with 20 pages that
        // is 18 and 19. asRead = false gives the stored bytes instead.
        const bool hidden = asRead && card.chipKind() == UltralightCard::Kind::UltralightEV1 && p >= card.pageCount() - 2;
        const Bytes bytes = hidden ? Bytes(4, 0) : card.page(p);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

class UltralightModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        driver = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        picc = std::make_shared<NFC::ISO14443>(driver);
    }

    // The card is kept in the fixture as well, so that a test can look inside it after talking to
    // it over the air.
    void place(std::shared_ptr<UltralightCard> c)
    {
        card = std::move(c);
        core->placeCard(card);
        tap();
    }

    // A search selects the card, as the card manager's polling does.
    void tap()
    {
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));
        // A fatal check in a helper leaves only the helper; the test that called it runs on.
        ASSERT_EQ(type, NFC::Tag::Ultralight);
        // A new host object for each selection, so nothing the old one held can pass for the
        // card's state.
        ul = std::make_shared<Ultralight>(picc, uid, ats);
    }

    // The host side of the Ultralight C authentication, with one CBC chain.
    E authenticate(const Bytes& key, const Bytes& rndA)
    {
        Bytes ekRndB, ekRndA;
        E e = ul->authenticatePart1(ekRndB);
        if (e != E::None) return e;
        // This one object has to serve all three steps in order, since each step starts from the
        // last cipher block of the one before. A second object would start a new chain and decrypt
        // wrongly.
        Crypto crypto(Crypto::CBC_3DES, key);
        const Bytes rndB = crypto.decrypt(ekRndB);
        e = ul->authenticatePart2(crypto.encrypt(Crypto::concat(rndA, rotl(rndB))), ekRndA);
        if (e != E::None) return e;
        // The card's proof: for RndA 00 11 .. 77 it has to return 11 .. 77 00. The test fails here
        // without changing the returned error.
        EXPECT_EQ(crypto.decrypt(ekRndA), rotl(rndA));
        return E::None;
    }

    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<NFC::ISO14443> picc;
    std::shared_ptr<UltralightCard> card;
    std::shared_ptr<Ultralight> ul;
};

TEST_F(UltralightModel, UltralightCAuthenticationReplaysTheOracle)
{
    const auto cases = readGolden("ultralight.txt");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_GE(cases.size(), 2u);
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.f.at("cardkey"));
        place(UltralightCard::ultralightC(Uid));
        card->setKey(c.b("cardkey"));
        // With RndB fixed the card's answers are the same on every run and can be compared byte by
        // byte with the transcript.
        card->random().setFixed({c.b("rndb")});
        // The core is shared by all cases, so entries from the previous one must go before the
        // count of two below can hold.
        core->clearLog();

        Bytes ekRndB;
        ASSERT_EQ(ul->authenticatePart1(ekRndB), E::None);
        Crypto crypto(Crypto::CBC_3DES, c.b("hostkey"));
        const Bytes rndB = crypto.decrypt(ekRndB);
        Bytes rndA;
        {
            // Random numbers are fixed only inside this block, where the host draws the RndA of
            // the transcript.
            Sim::FixedRandom fixed(c.b("rnda"));
            rndA = Crypto::random(8);
        }
        const Bytes token = crypto.encrypt(Crypto::concat(rndA, rotl(rndB)));
        // A marker: on failure the output must be left as it was, which an empty value would not
        // show.
        Bytes ekRndA{0x55};
        const E e = ul->authenticatePart2(token, ekRndA);

        const auto log = core->log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].request, c.b("req1"));
        EXPECT_EQ(log[0].answer, c.b("ans1"));
        EXPECT_EQ(log[1].request, c.b("req2"));
        EXPECT_EQ(log[1].answer, c.b("ans2"));
        // The transcripts also tell what a wrong key looks like: the card refuses the token, goes
        // mute and stays unauthenticated.
        if (c.b("hostkey") == c.b("cardkey")) {
            EXPECT_EQ(e, E::None);
            EXPECT_EQ(crypto.decrypt(ekRndA), rotl(rndA));
            EXPECT_TRUE(card->authenticated());
        } else {
            EXPECT_EQ(e, E::InvalidArgument);
            EXPECT_EQ(ekRndA, Bytes{0x55});
            EXPECT_FALSE(card->authenticated());
            EXPECT_TRUE(card->mute());
        }
    }
}

TEST_F(UltralightModel, UltralightCFactoryKeyAndKeyPages)
{
    place(UltralightCard::ultralightC(Uid));
    EXPECT_EQ(card->key(), hex("49454D4B41455242214E4143554F5946"));
    // The key is stored with each half reversed: "BREAKMEIFYOUCAN!" in pages 44 to 47.
    EXPECT_EQ(pages(*card, 44, 4), Bytes({'B', 'R', 'E', 'A', 'K', 'M', 'E', 'I', 'F', 'Y', 'O', 'U', 'C', 'A', 'N', '!'}));

    EXPECT_EQ(authenticate(UltralightCard::FactoryKey, hex("0011223344556677")), E::None);

    // A new key goes to pages 44 to 47 in the card's layout; the next authentication needs it.
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
    // Each eight-byte half of the key is turned around: 00 .. 77 becomes 77 .. 00 in pages 44 and
    // 45, and 88 .. FF becomes FF .. 88 in pages 46 and 47.
    const Bytes layout = hex("7766554433221100FFEEDDCCBBAA9988");
    for (int p = 0; p < 4; ++p) EXPECT_EQ(ul->write(44 + p, Bytes(layout.begin() + 4 * p, layout.begin() + 4 * p + 4)), E::None);
    EXPECT_EQ(card->key(), key);
    // Selecting again drops the authentication made with the old key, so the next attempts really
    // test the new one.
    tap();
    EXPECT_EQ(authenticate(UltralightCard::FactoryKey, hex("0011223344556677")), E::InvalidArgument);
    tap();
    EXPECT_EQ(authenticate(key, hex("0011223344556677")), E::None);

    // Key pages are never read: a READ from them is refused, one before them rolls over to page 0.
    Bytes data;
    EXPECT_EQ(ul->read(42, data), E::None);
    // A READ returns four pages: 42 and 43, then 0 and 1 in place of the key pages.
    EXPECT_EQ(data, Crypto::concat(pages(*card, 42, 2), pages(*card, 0, 2)));
    EXPECT_EQ(ul->read(44, data), E::InvalidArgument);
}

TEST_F(UltralightModel, UltralightCAccessFromAuth0)
{
    place(UltralightCard::ultralightC(Uid));
    Bytes version{0x77};
    // The Ultralight C has no GET_VERSION. The call fails, leaves version untouched and makes the
    // card mute.
    EXPECT_NE(ul->getVersion(version), E::None);
    EXPECT_EQ(version, Bytes{0x77});
    EXPECT_TRUE(card->mute());
    tap();

    // AUTH0 = 0x10, AUTH1 bit 0 set: only writes need the authentication.
    // AUTH1 first: once AUTH0 is down, page 43 is protected too.
    EXPECT_EQ(ul->write(43, hex("01000000")), E::None);
    EXPECT_EQ(ul->write(42, hex("10000000")), E::None);
    // Page 43 lies above the new AUTH0 of 0x10, so the write that worked a moment ago is refused
    // now.
    EXPECT_EQ(ul->write(43, hex("00000000")), E::InvalidArgument);
    tap();
    const Bytes before = card->page(0x10);
    EXPECT_EQ(ul->write(0x10, hex("01020304")), E::InvalidArgument);
    EXPECT_EQ(card->page(0x10), before);
    tap();
    Bytes data;
    EXPECT_EQ(ul->read(0x10, data), E::None);
    // Page 0x0F is the last one below AUTH0 and stays writable without authentication.
    EXPECT_EQ(ul->write(0x0F, hex("01020304")), E::None);

    // AUTH1 bit 0 clear: reads too; a READ below AUTH0 rolls over there.
    card->protect(0x10, true);
    // Pages 0x0E and 0x0F are open and the next would be AUTH0, so the four pages are 0x0E, 0x0F,
    // 0 and 1. Starting at 0x10 itself is refused and does not roll over.
    EXPECT_EQ(ul->read(0x0E, data), E::None);
    EXPECT_EQ(data, Crypto::concat(pages(*card, 0x0E, 2), pages(*card, 0, 2)));
    EXPECT_EQ(ul->read(0x10, data), E::InvalidArgument);
    tap();
    EXPECT_EQ(authenticate(UltralightCard::FactoryKey, hex("A0A1A2A3A4A5A6A7")), E::None);
    EXPECT_EQ(ul->read(0x10, data), E::None);
    EXPECT_EQ(ul->write(0x10, hex("01020304")), E::None);
    EXPECT_EQ(card->page(0x10), hex("01020304"));

    // A new selection ends the authentication, as the field does.
    tap();
    EXPECT_FALSE(card->authenticated());
    EXPECT_EQ(ul->read(0x10, data), E::InvalidArgument);
}

TEST_F(UltralightModel, EV1MemoryCommands)
{
    for (int count : {20, 41}) {
        SCOPED_TRACE(count);
        place(UltralightCard::ultralightEV1(Uid, count));
        Bytes version;
        EXPECT_EQ(ul->getVersion(version), E::None);
        // The two sizes differ in a single byte of the version, 0B for 20 pages and 0E for 41.
        EXPECT_EQ(version, count == 20 ? hex("0004030101000B03") : hex("0004030101000E03"));

        // Pages 0 to 2: UID with its check bytes.
        Bytes data;
        EXPECT_EQ(ul->read(0, data), E::None);
        // Check bytes are XOR sums: 88 ^ 04 ^ A1 ^ B2 = 9F after the first three UID bytes, and C3
        // ^ D4 ^ E5 ^ F6 = 04 after the last four.
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 9), hex("04A1B29FC3D4E5F604"));

        EXPECT_EQ(ul->write(5, hex("CAFEBABE")), E::None);
        // Of the eight bytes given here the first four are what page 6 must hold afterwards.
        EXPECT_EQ(ul->compWrite(6, hex("0102030405060708")), E::None);
        EXPECT_EQ(ul->read(4, data), E::None);
        EXPECT_EQ(Bytes(data.begin() + 4, data.begin() + 12), hex("CAFEBABE01020304"));

        // The whole memory in one FAST_READ, PWD and PACK as zeros.
        card->setPassword(0x11223344, 0xABCD);
        // The second argument is a number of pages, not a last page: count pages give 4 * count
        // bytes.
        EXPECT_EQ(ul->fastRead(0, count, data), E::None);
        EXPECT_EQ(data.size(), 4u * count);
        EXPECT_EQ(data, pages(*card, 0, count));
        // A password and PACK were set just before, so these zeros show that the pages are hidden
        // and not merely blank.
        EXPECT_EQ(Bytes(data.end() - 8, data.end()), Bytes(8, 0x00));
        // With 20 pages this asks for 18, 19 and 20, one too many. FAST_READ refuses where READ
        // would wrap.
        EXPECT_EQ(ul->fastRead(count - 2, 3, data), E::InvalidArgument) << "beyond the memory";
        tap();

        // READ wraps at the end of memory.
        EXPECT_EQ(ul->read(count - 3, data), E::None);
        EXPECT_EQ(data, Crypto::concat(pages(*card, count - 3, 3), pages(*card, 0, 1)));

        // OTP and lock bytes only gain bits; pages 0 and 1 are not writable.
        EXPECT_EQ(ul->write(3, hex("F0000001")), E::None);
        EXPECT_EQ(ul->write(3, hex("0F000000")), E::None);
        // A write is ORed into the page: F0 | 0F = FF in the first byte, and the 01 in the last
        // byte survives a write of 00.
        EXPECT_EQ(card->page(3), hex("FF000001"));
        EXPECT_EQ(ul->write(2, hex("00000F01")), E::None);
        EXPECT_EQ(ul->write(2, hex("0000F000")), E::None);
        // The first two bytes, a UID check byte and 48, ignore the write. The lock bytes gather
        // bits: 0F | F0 = FF, and 01 stays.
        EXPECT_EQ(card->page(2), hex("0448FF01"));
        EXPECT_EQ(ul->write(1, hex("00000000")), E::InvalidArgument);
        tap();

        Bytes signature;
        EXPECT_EQ(ul->readSignature(signature), E::None);
        EXPECT_EQ(signature.size(), 32u);
        uint8_t flag = 0, vctid = 0;
        EXPECT_EQ(ul->checkTearingEvent(1, flag), E::None);
        EXPECT_EQ(flag, 0xBD);
        EXPECT_EQ(ul->vcsl(Bytes(16, 0x01), 0x01, vctid), E::None);
        EXPECT_EQ(vctid, 0x05);
    }
}

TEST_F(UltralightModel, EV1Counters)
{
    place(UltralightCard::ultralightEV1(Uid));
    int value = -1;
    EXPECT_EQ(ul->incrCounter(2, 0x010203), E::None);
    // Only three bytes of the amount go out, so FF000001 counts as 1 and 010203 becomes 010204.
    EXPECT_EQ(ul->incrCounter(2, static_cast<int>(0xFF000001u)), E::None) << "the top byte is not sent";
    EXPECT_EQ(ul->readCounter(2, value), E::None);
    EXPECT_EQ(value, 0x010204);
    // The counters are separate: counting up number 2 leaves number 0 alone.
    EXPECT_EQ(card->counter(0), 0u);

    // One step below the 24-bit maximum: the first increment reaches FFFFFF, and the second is
    // refused without wrapping or changing the value.
    card->setCounter(0, 0xFFFFFE);
    EXPECT_EQ(ul->incrCounter(0, 1), E::None);
    EXPECT_EQ(ul->incrCounter(0, 1), E::CounterOverflow);
    EXPECT_EQ(card->counter(0), 0xFFFFFFu);
    // Mute after the NAK, until selected again.
    EXPECT_EQ(ul->readCounter(0, value), E::Timeout);
    tap();
    EXPECT_EQ(ul->readCounter(0, value), E::None);
    EXPECT_EQ(value, 0xFFFFFF);
    // Counters are numbered 0 to 2, so 3 is refused.
    EXPECT_EQ(ul->readCounter(3, value), E::InvalidArgument);
}

TEST_F(UltralightModel, EV1PasswordProtection)
{
    place(UltralightCard::ultralightEV1(Uid, 20));
    card->setPassword(0xC0FFEE11, 0x8080);
    // Protects writes from page 8 on and leaves reads open. Set on the model, it holds at once,
    // without a new selection.
    card->protect(8, false);

    uint16_t pack = 0;
    EXPECT_EQ(ul->write(8, hex("01020304")), E::InvalidArgument);
    tap();
    Bytes data;
    EXPECT_EQ(ul->read(8, data), E::None) << "reads stay open";
    EXPECT_EQ(ul->authenticatePass(0xC0FFEE12, pack), E::InvalidArgument);
    // Only the wrong password counts as a failed attempt; the refused write before it does not.
    EXPECT_EQ(card->failedAuthentications(), 1);
    tap();
    EXPECT_EQ(ul->authenticatePass(0xC0FFEE11, pack), E::None);
    EXPECT_EQ(pack, 0x8080);
    EXPECT_EQ(ul->write(8, hex("01020304")), E::None);
    EXPECT_EQ(card->page(8), hex("01020304"));

    // Reads protected too; the byte form of PWD_AUTH.
    card->protect(8, true);
    // The new selection ends the authentication from above, so the reads below start without
    // rights.
    tap();
    EXPECT_EQ(ul->read(6, data), E::None);
    EXPECT_EQ(data, Crypto::concat(pages(*card, 6, 2), pages(*card, 0, 2))) << "rolls over at AUTH0";
    // FAST_READ does not roll over: pages 6 to 8 touch the protected page 8, so the whole command
    // is refused.
    EXPECT_EQ(ul->fastRead(6, 3, data), E::InvalidArgument);
    tap();
    Bytes packBytes;
    EXPECT_EQ(ul->authenticatePass(hex("C0FFEE11"), packBytes), E::None);
    EXPECT_EQ(packBytes, hex("8080"));
    EXPECT_EQ(ul->fastRead(6, 3, data), E::None);
    EXPECT_EQ(ul->read(18, data), E::None);
    // Even after authentication pages 18 and 19 give zeros, and the READ then wraps to pages 0 and
    // 1.
    EXPECT_EQ(data, Crypto::concat(Bytes(8, 0x00), pages(*card, 0, 2))) << "PWD and PACK read as 00";
}

// The EV1 takes AUTH0 and ACCESS when it is selected: a host writes AUTH0 first and the rest of
// the configuration after it in the same session.
TEST_F(UltralightModel, EV1ConfigurationWrittenOnAirAppliesFromTheNextSelection)
{
    place(UltralightCard::ultralightEV1(Uid, 41));
    // On 41 pages the configuration starts at page 37, and its last byte is AUTH0. If 04 applied
    // at once, the writes to pages 38 to 40 below would be refused.
    EXPECT_EQ(ul->write(37, hex("00000004")), E::None);
    // The first byte, 80, extends the protection to reads. Pages 39 and 40 then take the password
    // and, in the first two bytes, PACK.
    EXPECT_EQ(ul->write(38, hex("80050000")), E::None);
    EXPECT_EQ(ul->write(39, hex("11223344")), E::None);
    EXPECT_EQ(ul->write(40, hex("55660000")), E::None);
    Bytes data;
    EXPECT_EQ(ul->read(4, data), E::None) << "still open";
    tap();
    EXPECT_EQ(ul->read(4, data), E::InvalidArgument) << "reads protected from page 4";
    tap();
    uint16_t pack = 0;
    EXPECT_EQ(ul->authenticatePass(0x11223344, pack), E::None);
    EXPECT_EQ(pack, 0x5566);
    EXPECT_EQ(ul->read(4, data), E::None);
}

TEST_F(UltralightModel, BadCrcGetsNak1AndSilence)
{
    place(UltralightCard::ultralightEV1(Uid));
    Bytes answer;
    // A READ of page 4 with zeros in place of its CRC_A. TDX3 still succeeds, because the one-byte
    // NAK is an answer; the correct frame after it gets none, as the card is mute by then.
    ASSERT_TRUE(picc->TDX3(hex("30040000"), answer));
    EXPECT_EQ(answer, Bytes{0x01});
    EXPECT_FALSE(picc->TDX3(Sim::CardModel::withCrcA({0x30, 0x04}), answer));
    tap();
    ASSERT_TRUE(picc->TDX3(Sim::CardModel::withCrcA({0x30, 0x04}), answer));
    // Four pages make 16 bytes, plus two of CRC_A.
    EXPECT_EQ(answer.size(), 18u);
    EXPECT_TRUE(Sim::CardModel::checkCrcA(answer));
    ASSERT_TRUE(picc->TDX3(Sim::CardModel::withCrcA({0x77}), answer));
    EXPECT_EQ(answer, Bytes{0x00}) << "unknown command";
}

TEST_F(UltralightModel, ImagesLoadAndDumpAsJson)
{
    place(UltralightCard::ultralightEV1(Uid, 20));
    EXPECT_EQ(ul->write(4, hex("DEADBEEF")), E::None);
    EXPECT_EQ(ul->incrCounter(1, 7), E::None);
    card->setPassword(0x01020304, 0x0506);
    // Queued random values belong to the image too, so a restored card answers an authentication
    // with the same nonce.
    card->random().setFixed({hex("0102030405060708")});
    const std::string image = card->dump();
    const auto copy = UltralightCard::fromJson(image);
    // Comparing the two dumps covers every dumped field at once; the checks below pick out a few
    // by value.
    EXPECT_EQ(copy->dump(), image);
    EXPECT_EQ(copy->page(4), hex("DEADBEEF"));
    EXPECT_EQ(copy->counter(1), 7u);
    EXPECT_EQ(copy->pageCount(), 20);
    EXPECT_EQ(copy->kind(), "ultralight-ev1");

    const auto c = UltralightCard::fromJson(
        R"({"kind":"ultralight-c","uid":"04A1B2C3D4E5F6","pages":["00000000","00000000","00000000","AA000000","11223344"],
            "key":"00112233445566778899AABBCCDDEEFF","random":["1111111111111111"]})");
    // The image lists only five pages; the model fills up to the full 48, and the dump below
    // writes all of them out.
    EXPECT_EQ(c->pageCount(), 48);
    EXPECT_EQ(c->page(0), hex("04A1B29F")) << "pages 0 to 2 follow the UID";
    EXPECT_EQ(c->page(3), hex("AA000000"));
    EXPECT_EQ(c->page(4), hex("11223344"));
    EXPECT_EQ(c->key(), hex("00112233445566778899AABBCCDDEEFF"));
    const auto json = nlohmann::json::parse(c->dump());
    EXPECT_EQ(json.at("pages").size(), 48u);
    EXPECT_EQ(json.at("random").at(0), "1111111111111111");

    // Besides broken JSON and missing members, these hold a page count other than 20 or 41, a page
    // that is too short or not hex, a counter of 2^24, which is one above the maximum, a nonce of
    // two bytes, and a key or password given to the chip that has none.
    const char* bad[] = {
        "", "[]", R"({"uid":"04A1B2C3D4E5F6"})", R"({"kind":"ultralight-c"})",
        R"({"kind":"ultralight-x","uid":"04A1B2C3D4E5F6"})", R"({"kind":"ultralight-c","uid":"04A1B2"})",
        R"({"kind":"ultralight-ev1","uid":"04A1B2C3D4E5F6","pageCount":48})",
        R"({"kind":"ultralight-ev1","uid":"04A1B2C3D4E5F6","pages":["0011"]})",
        R"({"kind":"ultralight-ev1","uid":"04A1B2C3D4E5F6","pages":["zz112233"]})",
        R"({"kind":"ultralight-ev1","uid":"04A1B2C3D4E5F6","counters":[16777216]})",
        R"({"kind":"ultralight-ev1","uid":"04A1B2C3D4E5F6","key":"00112233445566778899AABBCCDDEEFF"})",
        R"({"kind":"ultralight-c","uid":"04A1B2C3D4E5F6","pwd":"00112233"})",
        R"({"kind":"ultralight-c","uid":"04A1B2C3D4E5F6","random":["0011"]})",
    };
    // Whatever is wrong with the image, the caller has one exception type to catch, JSON syntax
    // errors included.
    for (const char* text : bad) EXPECT_THROW(UltralightCard::fromJson(text), std::invalid_argument) << text;
}

TEST_F(UltralightModel, ScenarioPlacesAndDumpsTheCard)
{
    // The card enters through the control commands and not through place(), so the fixture's card
    // pointer stays null and only ul can be used here.
    Sim::Control control(core);
    std::string error;
    ASSERT_TRUE(control.runScenario(
        R"([{"cmd":"place","card":{"kind":"ultralight-ev1","uid":"04A1B2C3D4E5F6","pageCount":20,
                                   "pages":["00000000","00000000","00000000","00000000","C0FFEE00"],
                                   "pwd":"11223344","pack":"5566"}}])",
        error))
        << error;
    tap();
    Bytes data;
    EXPECT_EQ(ul->read(4, data), E::None);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), hex("C0FFEE00"));
    uint16_t pack = 0;
    EXPECT_EQ(ul->authenticatePass(0x11223344, pack), E::None);
    EXPECT_EQ(pack, 0x5566);

    // The dump is an image the factory takes back.
    const auto dumped = nlohmann::json::parse(control.handle(R"({"cmd":"dump","target":"card"})"));
    ASSERT_TRUE(dumped.at("ok").get<bool>()) << dumped.dump();
    const auto state = dumped.at("state");
    EXPECT_EQ(state.at("kind"), "ultralight-ev1");
    EXPECT_EQ(state.at("pages").at(4), "C0FFEE00");
    // The dump reports the session state as well, here set by the password check above.
    EXPECT_TRUE(state.at("authenticated").get<bool>());
    // The state goes back in unchanged, so the factory has to accept members such as
    // "authenticated" that an image does not need.
    const auto again = nlohmann::json::parse(
        control.handle(nlohmann::json{{"cmd", "place"}, {"card", state}}.dump()));
    EXPECT_TRUE(again.at("ok").get<bool>()) << again.dump();
    // An image without a UID is answered with ok false; the exception the factory throws does not
    // leave handle().
    EXPECT_FALSE(nlohmann::json::parse(control.handle(R"({"cmd":"place","card":{"kind":"ultralight-c"}})"))
                     .at("ok")
                     .get<bool>());
}

} // namespace
