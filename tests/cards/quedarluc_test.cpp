// The Ultralight C transit card readers (both versions) through the in-process simulated reader,
// with the Ultralight C card model and MIFARE SAM models in slots 0 and 1 built from the Python
// cross-check's images: reads with and without SAMs, signatures, layout alternation, cut writes,
// personalisation with the card key diversified through the slot-1 SAM, and the key's subkeys.
#include "cards/QuedarLUC/CardReader.h"
#include "cards/QuedarLUCv2/CardReader.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCLog.h"
#include "nfc/SensitiveExchange.h"
#include "rfid/Card.h"
#include "support/LimitedUseTesting.h"
#include "support/LogCapture.h"
#include "support/QuedarLUCTesting.h"

#include <gtest/gtest.h>

#include <functional>

using LimitedUseTesting::Bench;
using LimitedUseTesting::dump;
using NFC::Bytes;
using QuedarLUCTesting::fixtures;
using Fault = Sim::ReaderCore::Fault;
using Sams = std::vector<std::shared_ptr<NFC::SAM>>;

namespace {

Bytes hex(const std::string& text) { return String::fromHex(text); }

// Copies n bytes starting at from. There is no range check, so the caller must keep from + n
// within the buffer.
Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// The reader with its active card in view.
template <class Base>
class Probe : public Base {
public:
    using Base::Base;
    // The base is a template parameter, so m_activeCard has to be reached through this->; the bare
    // name would not be looked up in Base.
    std::shared_ptr<RFID::Card> active() const { return this->m_activeCard; }
};

// One row per reader version. Most tests loop over both rows, so a test body may use only what the
// two readers share and must branch on v2 for the rest.
struct Format
{
    const char* name;
    bool v2;
    // Returns the common base pointer so that one test body drives both versions. The object
    // behind it is a Probe, which activeOf relies on.
    std::function<std::shared_ptr<QuedarLUC::Reader>(std::shared_ptr<NFC::Tag>, const Sams&)> make;
    // The page 13 contents expected after a write or create that ends on layout A or B. The
    // deciding 1 sits in the last byte for v1 (00000001) and in the first byte for v2 (01000000).
    Bytes selectA, selectB;
    // How many data keys a card of this version yields. v2 has one more than v1, and
    // info/riderType is there only in v2.
    size_t keys;

    // Builds the key for the fixture maps: tag() gives "v1" or "v2", and tag("s") gives "v1s" or
    // "v2s", the set used with signed cards.
    std::string tag(const char* suffix = "") const { return std::string(v2 ? "v2" : "v1") + suffix; }
};

// The order matters: PageThirteenSelectsTheLayout indexes this array with the v2 flag, so the v1
// row must stay at 0 and the v2 row at 1.
const Format Formats[] = {
    {"QuedarLUC", false,
     [](std::shared_ptr<NFC::Tag> t, const Sams& s) { return std::make_shared<Probe<QuedarLUC::CardReader>>(t, s); },
     hex("00000000"), hex("00000001"), 28},
    {"QuedarLUCv2", true,
     [](std::shared_ptr<NFC::Tag> t, const Sams& s) { return std::make_shared<Probe<QuedarLUCv2::CardReader>>(t, s); },
     hex("00000000"), hex("01000000"), 29},
};

// The first cast gives null for a v2 reader, which then falls through to the second. That one is
// dereferenced unchecked, so the reader must come from Format::make.
std::shared_ptr<RFID::Card> activeOf(const std::shared_ptr<QuedarLUC::Reader>& r)
{
    if (auto p = std::dynamic_pointer_cast<Probe<QuedarLUC::CardReader>>(r)) return p->active();
    return std::dynamic_pointer_cast<Probe<QuedarLUCv2::CardReader>>(r)->active();
}

// Joins whole pages in order. The tests' usual call with first 4 and count 28 covers pages 4 to
// 31, which is 112 bytes, the same span as the fixture images.
Bytes pagesOf(const Sim::UltralightCard& card, int first, int count)
{
    Bytes out;
    for (int p = first; p < first + count; ++p) {
        const Bytes page = card.page(p);
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

void setPages(Sim::UltralightCard& card, int first, const Bytes& data)
{
    // Four bytes go to each page, so image offset i lands in page first + i / 4: with first 4,
    // offset 36 is page 13. A tail shorter than four bytes is left out.
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        card.setPage(first + static_cast<int>(i / 4), slice(data, i, 4));
}

// Holds one bench for the whole test. A test that loops over formats puts a new card on it each
// time, while tests that need untouched SAMs and counters for each case build their own Bench.
class QuedarLUCReader : public ::testing::Test {
protected:
    // The tests look for log lines through LogCapture, so the level is lowered before each one to
    // let debug lines through as well.
    void SetUp() override { Log::setLevel(Log::Debug); }

    // An Ultralight C in the field holding pages 4-31; keyed and protected (AUTH0 5, reads too)
    // when a key is given.
    void place(const Bytes& uid, const Bytes& pages, const Bytes& key = {})
    {
        bench.placeUltralightC(uid);
        setPages(*bench.card, 4, pages);
        if (!key.empty()) {
            bench.card->setKey(key);
            // AUTH0 5 protects from page 5 upwards, so page 4 stays readable without the key.
            bench.card->protect(0x05, true);
        }
        // The tap comes last, when pages, key and protection are all in place.
        bench.tap();
    }
    // MIFARE SAM models with the image in the given slots.
    Sams sams(const std::vector<int>& slots, const std::string& image = "a")
    {
        Sams out;
        // The list follows the order of slots, not the slot numbers: sams({1}) returns the slot-1
        // SAM at index 0.
        for (int slot : slots)
            out.push_back(bench.insertSam(slot, fixtures().samImage.at(image), fixtures().hostKey.at(image)));
        return out;
    }
    // A card signed under image "a", keyed for its UID, and both SAMs.
    std::shared_ptr<QuedarLUC::Reader> signedCard(const Format& f, Sams& held)
    {
        const auto& k = fixtures().cardKeys.at("a").at("card");
        // held is an output: the caller keeps these SAMs so that it can hand the same ones to
        // fresh() later.
        held = sams({0, 1});
        place(k.uid, fixtures().pages.at(f.tag("s")), k.key);
        return f.make(bench.tag, held);
    }
    // A fresh reader on the card as it is now, after the card was taken away and put back.
    std::shared_ptr<QuedarLUC::Reader> fresh(const Format& f, const Sams& held)
    {
        // The same card object goes back, with the pages and key the last step left on it. The new
        // reader has no active card, so what it returns must come from the chip.
        bench.core->placeCard(bench.card);
        bench.tap();
        return f.make(bench.tag, held);
    }

    Bench bench;
};

// --- key derivation helpers ----------------------------------------------------------------------

TEST(QuedarLUCKey, SubkeysShiftAndXor)
{
    for (const GoldenCase& c : fixtures().subkeys) {
        SCOPED_TRACE(c.f.at("l"));
        Bytes k1, k2;
        QuedarLUC::Reader::generateSubKeys(c.b("l"), k1, k2);
        EXPECT_EQ(k1, c.b("k1"));
        EXPECT_EQ(k2, c.b("k2"));
    }
    // Without a minimum, an empty or shortened fixture list would let the loop above pass without
    // checking anything.
    EXPECT_GE(fixtures().subkeys.size(), 5u);

    // Each byte's top bit carries into the byte before it, and the first byte's top bit is
    // dropped. In 40C0, C0 becomes 80 and carries 1, and 40 becomes 80 plus that carry, giving
    // 8180. The length never changes, even for empty input.
    const struct {
        const char* in;
        const char* out;
    } shifts[] = {{"", ""}, {"80", "00"}, {"01", "02"}, {"0080", "0100"}, {"8000000000000001", "0000000000000002"},
                  {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFE"}, {"40C0", "8180"}};
    for (const auto& s : shifts) EXPECT_EQ(QuedarLUC::Reader::leftShiftOneBit(hex(s.in)), hex(s.out)) << s.in;

    // The length argument decides how much is combined, not the buffers: 80 ^ 01 = 81 and FF ^ EF
    // = 10 at the ends, three bytes give only 812345, and zero gives an empty result.
    const Bytes a = hex("80000000000000FF"), b = hex("0123456789ABCDEF");
    EXPECT_EQ(QuedarLUC::Reader::XOR(a.data(), b.data(), 8), hex("8123456789ABCD10"));
    EXPECT_EQ(QuedarLUC::Reader::XOR(a.data(), b.data(), 3), hex("812345"));
    EXPECT_TRUE(QuedarLUC::Reader::XOR(a.data(), b.data(), 0).empty());
    // Both classes carry the same helpers.
    Bytes k1, k2;
    // The top bit of the input is set, so after the shift to all zeros the constant 1B is XORed
    // into the last byte, which leaves it as the whole first subkey.
    QuedarLUCv2::CardReader::generateSubKeys(hex("8000000000000000"), k1, k2);
    EXPECT_EQ(k1, hex("000000000000001B"));
}

// --- reading -------------------------------------------------------------------------------------

TEST_F(QuedarLUCReader, ReadsWithoutSamsEveryFieldOfTheSelectedLayout)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        const Bytes& pages = fixtures().pages.at(f.tag());
        place(fixtures().cardKeys.at("a").at("card").uid, pages);
        LogCapture log;
        auto r = f.make(bench.tag, {});
        // Cleared after the reader is made, so the counts below cover the read alone.
        bench.clearLog();
        auto card = r->read(7, 9);
        ASSERT_TRUE(card) << r->error().what();
        const VariantMap& expected = fixtures().values.at(f.tag());
        EXPECT_EQ(dump(card->data()), dump(expected));
        // The dumps compare text only. Comparing the maps themselves also catches a value that
        // prints the same but is held as another type.
        EXPECT_FALSE(card->data() != expected) << "types differ";
        EXPECT_EQ(card->data().keys().size(), f.keys);
        EXPECT_EQ(card->name(), f.name);
        // 305419896 is 0x12345678, whose four bytes all differ, so a wrong byte order would show
        // here.
        EXPECT_EQ(card->data()["blockStatusShortNumber"].toUInt(), 305419896u);
        EXPECT_EQ(card->data()["info/cardElectronicId"].toString(), "04112233445566");
        EXPECT_EQ(card->data()["info/merchantShorthNumber"].toInt(), 12345);
        // 3000000000 is above the signed 32-bit limit of 2147483647, so this fails if the field is
        // decoded as a signed number. The key has a different name in each version.
        EXPECT_EQ(card->data()[f.v2 ? "contract/contractExpirationOrStoredValue" : "contract/contractExpirationDateTime"]
                      .toUInt(),
                  3000000000u);
        EXPECT_EQ(f.v2, card->data().exists("info/riderType"));
        // Five READs, no SAM, the default key, and every signature taken as it is.
        EXPECT_EQ(bench.count(0x30), 5u);
        EXPECT_EQ(bench.count(0x1A), 1u);
        EXPECT_TRUE(log.contains(std::string("[") + f.name + "] No active SAMs"));
        EXPECT_TRUE(log.contains(std::string("[") + f.name + "] Using 0 SAM(s)"));
        EXPECT_EQ(r->layout(), 1);
    }
}

TEST_F(QuedarLUCReader, PageThirteenSelectsTheLayout)
{
    // In v1 the last byte of page 13 decides and in v2 the first, whatever the others hold:
    // FEFFFF03 is layout 1 in v1 because of its 03, while 01000000 is layout 0 there but layout 1
    // in v2.
    const struct {
        bool v2;
        const char* page13;
        int layout;
    } cases[] = {
        {false, "00000001", 1}, {false, "00000000", 0}, {false, "01000000", 0}, {false, "FEFFFF03", 1},
        {true, "01000000", 1},  {true, "00000000", 0},  {true, "00000001", 0},  {true, "03FFFFFE", 1},
    };
    for (const auto& c : cases) {
        const Format& f = Formats[c.v2];
        SCOPED_TRACE(std::string(f.name) + " " + c.page13);
        Bytes pages = fixtures().pages.at(f.tag());
        // The image starts at page 4, so page 13 begins at offset (13 - 4) * 4 = 36.
        std::copy_n(hex(c.page13).begin(), 4, pages.begin() + 36);
        place(fixtures().cardKeys.at("a").at("card").uid, pages);
        auto r = f.make(bench.tag, {});
        bench.clearLog();
        auto card = r->read(0, 0);
        ASSERT_TRUE(card);
        EXPECT_EQ(r->layout(), c.layout);
        // Layout 1 starts at page 24, offset (24 - 4) * 4 = 80, and layout 0 at page 16, offset
        // 48. Each takes eight pages, or 32 bytes.
        const Bytes layout = slice(pages, c.layout ? 80 : 48, 32);
        // The field is little-endian in bytes 24 and 25 of the layout, which is the start of its
        // seventh page: page 22 or page 30.
        EXPECT_EQ(card->data()["usageLog/transactionIdShort"].toUInt(), static_cast<unsigned>(layout[24] | layout[25] << 8));
        // The layout is read with two READs from its first page.
        const auto requests = bench.cardRequests();
        ASSERT_EQ(requests.size(), 7u); // two authentication frames, five READs
        // A READ returns four pages, so a layout of eight needs two: from 0x18 (24) and 0x1C (28)
        // for layout 1, or from 0x10 (16) and 0x14 (20) for layout 0.
        EXPECT_EQ(requests[5], hex(c.layout ? "3018" : "3010"));
        EXPECT_EQ(requests[6], hex(c.layout ? "301C" : "3014"));
    }
}

TEST_F(QuedarLUCReader, SignedCardReadsAndAnyFlippedByteFails)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        Sams held;
        auto r = signedCard(f, held);
        bench.clearLog();
        auto card = r->read(0, 0);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(dump(card->data()), dump(fixtures().values.at(f.tag("s"))));
        // Five READs, one authentication through the slot-0 SAM (entry 0x60, mode 0x11, the UID),
        // two MAC checks under 0x61.
        EXPECT_EQ(bench.count(0x30), 5u);
        size_t auths = 0, verifies = 0;
        // In a SAM command, byte 1 is the instruction and byte 2 its first parameter; the data
        // starts at byte 5, after the length.
        for (const Bytes& c : bench.samCommands()) {
            if (c[1] == 0x0A && c[2] == 0x11) {
                ++auths;
                EXPECT_EQ(slice(c, 5, 2), hex("6000"));
                // The seven UID bytes close the data, just before the final length byte, hence the
                // range from end - 8 to end - 1.
                EXPECT_EQ(Bytes(c.end() - 8, c.end() - 1), fixtures().cardKeys.at("a").at("card").uid);
            }
            verifies += c[1] == 0x5C;
        }
        EXPECT_EQ(auths, 1u);
        EXPECT_EQ(verifies, 2u);
        EXPECT_TRUE(bench.samModels[1]->commands() > 0) << "slot 1 was unlocked only";
        // The count is taken after the first read, so the commands that unlocked the slot-1 SAM
        // are already in it and a second read must leave it unchanged.
        const size_t slot1 = bench.samModels[1]->commands();
        ASSERT_TRUE(r->read(0, 0));
        EXPECT_EQ(bench.samModels[1]->commands(), slot1) << "reads leave the slot-1 SAM alone";

        // One byte flipped in the info, in page 13 (not its layout bit), in the selected layout.
        const Bytes good = fixtures().pages.at(f.tag("s"));
        // Offset 6 is page 5. Page 13 covers offsets 36 to 39, and the flipped byte differs by
        // version to stay clear of the one that selects the layout. Offset 90 is page 26, inside
        // layout B, the one the signed image selects.
        for (size_t at : {size_t{6}, size_t{f.v2 ? 38u : 36u}, size_t{90}}) {
            SCOPED_TRACE(at);
            // Each round starts from the good image again, so exactly one byte is wrong at a time.
            Bytes pages = good;
            pages[at] ^= 0x10;
            setPages(*bench.card, 4, pages);
            bench.tap();
            r->resetCardState(); // as the manager does when a card comes again
            EXPECT_FALSE(r->read(0, 0));
            EXPECT_EQ(r->error().what(), "verifySignature: " + NFC::MifareSAM::errorToStr(0x901E));
            // A failed read must not replace or drop the active card: it still holds the values of
            // the good read above.
            ASSERT_TRUE(activeOf(r));
            EXPECT_EQ(dump(activeOf(r)->data()), dump(fixtures().values.at(f.tag("s")))) << "the active card stays";
        }
    }
}

TEST_F(QuedarLUCReader, SamsWithoutOneInSlotZeroFailTheSignatures)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        // With no SAMs at all, signatures are taken as they are. Here the list is not empty, so
        // they have to be checked, but the SAM that checks them belongs in slot 0.
        auto held = sams({1});
        place(fixtures().cardKeys.at("a").at("card").uid, fixtures().pages.at(f.tag()));
        auto r = f.make(bench.tag, held);
        LogCapture log;
        EXPECT_FALSE(r->read(0, 0));
        EXPECT_EQ(r->error().what(), "verifySignature: No active TVM SAM");
        EXPECT_TRUE(log.contains(std::string("[") + f.name + "] No active TVM SAM"));
        EXPECT_TRUE(log.contains(std::string("[") + f.name + "] Authenticating with default key"));
        // A write cannot sign either, and writes nothing.
        bench.clearLog();
        EXPECT_FALSE(r->write(fixtures().values.at(f.tag())));
        EXPECT_TRUE(bench.writtenPages().empty());
    }
}

TEST_F(QuedarLUCReader, BlankCardFailsUnderASlotZeroSamButCreates)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        auto held = sams({0, 1});
        bench.placeUltralightC(fixtures().cardKeys.at("a").at("blank").uid);
        auto r = f.make(bench.tag, held);
        // With a SAM in slot 0 the reader authenticates with the card's diversified key, while a
        // blank card still has the factory key, so the read is refused.
        EXPECT_FALSE(r->read(0, 0));
        // rfind with position 0 tests for a prefix: it returns 0 only when the text starts with
        // "authenticate: ".
        EXPECT_EQ(r->error().what().rfind("authenticate: ", 0), 0u) << r->error().what();
        // The refused authentication left the chip mute: create selects it again first.
        auto card = r->create(false);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(card->data().keys().size(), f.keys);
    }
}

// --- writing -------------------------------------------------------------------------------------

TEST_F(QuedarLUCReader, WriteGoesToTheOtherLayoutAndFlipsPageThirteenLast)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        Sams held;
        auto r = signedCard(f, held);
        const VariantMap& request = fixtures().requests.at(f.tag("s"));
        ASSERT_TRUE(r->read(0, 0)) << r->error().what();
        bench.clearLog();
        auto card = r->write(request);
        ASSERT_TRUE(card) << r->error().what();
        // The cross-check's image: layout A, its MAC in page 14, page 13 selecting A.
        EXPECT_EQ(String::toHex(pagesOf(*bench.card, 4, 28)), String::toHex(fixtures().written.at(f.tag("s"))));
        // Only layout fields changed: the layout, its MAC page, page 13; MACs made first.
        EXPECT_EQ(bench.writtenPages(), (std::vector<int>{16, 17, 18, 19, 20, 21, 22, 23, 14, 13}));
        // Two MACs are made although only page 14 is rewritten: the info fields have not changed,
        // so the info MAC matches what the card already holds and its pages are skipped.
        size_t macs = 0;
        for (const Bytes& c : bench.samCommands()) macs += c[1] == 0x7C;
        EXPECT_EQ(macs, 2u);
        EXPECT_EQ(r->layout(), 0);
        EXPECT_EQ(dump(card->data()), dump(request));

        // The next write on the same reader goes to B and selects it.
        VariantMap next = request;
        next["counters/contractValue"] = 5;
        // The field is a single byte on the card, so 300 is stored as 300 - 256 = 44, in byte 1 of
        // page 11.
        next["info/ptoReference"] = 300; // cut to 44
        // The format has no place for this key. The returned card keeps it, but a fresh reader
        // cannot find it on the chip.
        next["extra/key"] = "kept";
        bench.clearLog();
        card = r->write(next);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(bench.card->page(13), f.selectB);
        const std::vector<int> pages = bench.writtenPages();
        // The iterators at end() - 3 below are valid only with at least three pages, so the test
        // has to stop here otherwise.
        ASSERT_GE(pages.size(), 3u);
        // Layout A is selected by now, so the data goes to B, which starts at page 24.
        EXPECT_EQ(pages.front(), 24);
        EXPECT_EQ(std::vector<int>(pages.end() - 3, pages.end() - 1), (std::vector<int>{11, 12}))
            << "the changed header pages: the field and the info MAC";
        EXPECT_EQ(pages.back(), 13);
        EXPECT_EQ(card->data()["extra/key"].toString(), "kept");
        EXPECT_EQ(bench.card->page(11)[1], 44);

        auto back = fresh(f, held)->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->data()["counters/contractValue"].toInt(), 5);
        EXPECT_EQ(back->data()["info/ptoReference"].toInt(), 44);
        EXPECT_FALSE(back->data().exists("extra/key"));
    }
}

TEST_F(QuedarLUCReader, WriteWithoutSamsSignsWithZerosAndAlternates)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        place(fixtures().cardKeys.at("a").at("card").uid, fixtures().pages.at(f.tag()));
        auto r = f.make(bench.tag, {});
        VariantMap data = fixtures().values.at(f.tag());
        data["counters/alicShort"] = 9;
        // No read yet: the write reads first.
        ASSERT_TRUE(r->write(data)) << r->error().what();
        // The image had layout B selected, so the first write must end on A.
        EXPECT_EQ(bench.card->page(13), f.selectA);
        EXPECT_EQ(bench.card->page(14), Bytes(4, 0x00));
        // The same field sits at the same place in either layout: byte 2 of the second page, page
        // 17 in A and page 25 in B.
        EXPECT_EQ(bench.card->page(17)[2], 9);
        // The data is the same as before, yet the write still moves to the other layout:
        // alternation does not depend on a change.
        ASSERT_TRUE(r->write(data));
        EXPECT_EQ(bench.card->page(13), f.selectB);
        EXPECT_EQ(bench.card->page(25)[2], 9);
    }
}

TEST_F(QuedarLUCReader, IncompleteRequestWritesNothing)
{
    for (const Format& f : Formats) {
        Sams held;
        auto r = signedCard(f, held);
        ASSERT_TRUE(r->read(0, 0));
        const VariantMap& request = fixtures().requests.at(f.tag("s"));
        struct Case {
            std::string drop, id, error;
        };
        std::vector<Case> cases;
        // Each key is left out once, so every field of the format is shown to be required, and the
        // error must name the missing one.
        for (const std::string& key : request.keys()) cases.push_back({key, "", "encodeCardData: Key not found: " + key});
        // Twelve hex digits are six bytes, one short of the seven-byte UID.
        cases.push_back({"", "041122334455", ""});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.drop + c.id);
            VariantMap data;
            for (const std::string& key : request.keys())
                if (key != c.drop) data[key] = request[key];
            if (!c.id.empty()) data["info/cardElectronicId"] = c.id;
            bench.clearLog();
            std::shared_ptr<RFID::Card> out;
            EXPECT_NO_THROW(out = r->write(data));
            EXPECT_FALSE(out);
            if (!c.error.empty()) {
                EXPECT_EQ(r->error().what(), c.error);
            } else {
                EXPECT_EQ(r->error().what().rfind("encodeCardData: pushHexString", 0), 0u) << r->error().what();
            }
            EXPECT_TRUE(bench.writtenPages().empty());
            // Encoding fails before any MAC is requested. It also shows that the failed write
            // before this one did not cost the reader its active card, as a new read would have
            // sent SAM commands.
            EXPECT_TRUE(bench.samCommands().empty());
        }
    }
}

TEST_F(QuedarLUCReader, WriteCutAtAnyPageLeavesTheOldOrTheNewCard)
{
    // A write of layout fields only, one that also changes page 4 (one header page), and one
    // that changes pages 4 and 5: only a cut between those two leaves the card unreadable.
    struct Change {
        const char* name;
        std::function<void(VariantMap&)> apply;
        // WRITEs in an uncut v1 write. The layout alone takes 8 pages, its MAC page and page 13,
        // which makes 10. Page 4 adds one; pages 4 and 5 with the info MAC in 11 and 12 add four.
        size_t writes;
    };
    const Change changes[] = {
        {"layout", [](VariantMap&) {}, 10},
        {"page 4", [](VariantMap& m) { m["blockStatusShortNumber"] = 77u; }, 11},
        {"pages 4 and 5", [](VariantMap& m) {
             m["blockStatusShortNumber"] = 77u;
             m["info/cardExpirationTimestamp"] = 88u;
         }, 14}, // 4, 5 and the info MAC in pages 11 and 12 (v1) or 12 alone (v2)
    };
    for (const Format& f : Formats) {
        for (const Change& ch : changes) {
            VariantMap request = fixtures().requests.at(f.tag("s"));
            ch.apply(request);
            const VariantMap before = fixtures().values.at(f.tag("s"));
            // With LostAnswer the card has stored the page although the reader sees a failure, so
            // what the reader believes and what the card holds can differ.
            for (Fault::Kind kind : {Fault::Kind::CardLeaves, Fault::Kind::LostAnswer}) {
                size_t writes = 0, fallbacks = 0;
                // The loop has no upper bound of its own: it moves the fault one exchange further
                // each time until the write completes before reaching it.
                for (int at = 1;; ++at) {
                    SCOPED_TRACE(std::string(f.name) + " " + ch.name + " " + Sim::ReaderCore::faultName(kind) + " at " +
                                 std::to_string(at));
                    Sams held;
                    auto r = signedCard(f, held);
                    ASSERT_TRUE(r->read(0, 0));
                    bench.clearLog();
                    bench.cardFault(kind, at);
                    const bool done = r->write(request) != nullptr;
                    writes = bench.writtenPages().size();
                    // The fault was never reached here, so it is still armed and has to be cleared
                    // before the shared bench is used again. In this last pass writes holds the
                    // full count, which is checked after the loop.
                    if (done && static_cast<size_t>(at) > writes) { // past the last WRITE
                        bench.core->clearFaults();
                        break;
                    }
                    auto again = fresh(f, held)->read(0, 0);
                    const std::vector<int> pages = bench.writtenPages();
                    // Exchanges 1-9 are the layout and its MAC, 10 on the changed header pages.
                    const int headerPages = f.v2 ? 3 : 4;
                    // Exchange 10 writes page 4 and the last header page comes 3 (v1) or 2 (v2)
                    // exchanges later. So cuts at 10 to 12 in v1, or 10 to 11 in v2, leave new and
                    // old header pages mixed. From the last header page on, the new card reads.
                    const bool betweenHeaderPages =
                        std::string(ch.name) == "pages 4 and 5" && at >= 10 && at < 10 + headerPages - 1;
                    if (betweenHeaderPages) {
                        EXPECT_FALSE(again) << "a cut between two changed header pages";
                        continue;
                    }
                    ASSERT_TRUE(again) << at;
                    const std::string got = dump(again->data());
                    // A readable card must match the old or the new data as a whole; a mixture of
                    // the two is a failure.
                    EXPECT_TRUE(got == dump(before) || got == dump(request)) << got;
                    // The new layout taken while page 13 still names the old one.
                    fallbacks += got == dump(request) && bench.card->page(13) == f.selectB;
                }
                // When only the layout changes, the old one stays valid until page 13 is written,
                // so the new one is never taken early. When the header changes too, there is one
                // point, after its last page and before page 13, where only the new layout fits.
                EXPECT_EQ(fallbacks, std::string(ch.name) == "layout" ? 0u : 1u);
                if (f.v2 && std::string(ch.name) == "pages 4 and 5")
                    EXPECT_EQ(writes, ch.writes - 1);
                else
                    EXPECT_EQ(writes, ch.writes);
            }
        }
    }
}

TEST_F(QuedarLUCReader, FailedWriteReadsTheCardBeforeTheNext)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        Sams held;
        auto r = signedCard(f, held);
        ASSERT_TRUE(r->read(0, 0));
        VariantMap request = fixtures().requests.at(f.tag("s"));
        // The card takes page 13, its answer is lost: the card selects A, the reader cannot know.
        bench.cardFault(Fault::Kind::LostAnswer, 10);
        EXPECT_FALSE(r->write(request));
        EXPECT_EQ(bench.card->page(13), f.selectA);
        // The failed write drops the active card, which forces the next one to read first. If the
        // reader still took B as selected, it would write over A, the layout the card now uses.
        EXPECT_FALSE(activeOf(r));
        bench.tap();
        r->resetCardState();
        request["counters/contractValue"] = 5;
        bench.clearLog();
        ASSERT_TRUE(r->write(request)) << r->error().what();
        EXPECT_EQ(bench.count(0x30), 5u) << "read first";
        EXPECT_EQ(bench.card->page(13), f.selectB);
        auto back = fresh(f, held)->read(0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->data()["counters/contractValue"].toInt(), 5);
    }
}

// --- personalisation -----------------------------------------------------------------------------

TEST_F(QuedarLUCReader, CreateKeysTheCardWithTheDiversifiedKey)
{
    for (const Format& f : Formats) {
        for (const std::string image : {"a", "b"}) {
            for (const std::string tag : {"blank", "card", "other"}) {
                SCOPED_TRACE(std::string(f.name) + " SAM " + image + " " + tag);
                // A new bench for each combination, as every run needs a blank card and SAMs with
                // the chosen image.
                Bench b;
                const auto& k = fixtures().cardKeys.at(image).at(tag);
                // Slot 1 listed first: SAMs go by slot, not by place in the list.
                const Sams held = {b.insertSam(1, fixtures().samImage.at(image), fixtures().hostKey.at(image)),
                                   b.insertSam(0, fixtures().samImage.at(image), fixtures().hostKey.at(image))};
                b.placeUltralightC(k.uid);
                auto r = f.make(b.tag, held);
                // Turns the traces of all modules on, so that the search for key bytes below
                // covers the most detailed output.
                NFC::Log::Modules = 0xFF;
                LogCapture log;
                auto card = r->create(true);
                // Switched off before the ASSERT, which would leave the function on failure and
                // keep tracing on for later tests.
                NFC::Log::Modules = 0;
                ASSERT_TRUE(card) << r->error().what();
                EXPECT_EQ(b.card->key(), k.key);
                // The chip stores each 8-byte half of the key in reverse: pages 44 and 45 hold
                // bytes 7 down to 0, pages 46 and 47 bytes 15 down to 8.
                EXPECT_EQ(b.card->page(44), (Bytes{k.key[7], k.key[6], k.key[5], k.key[4]}));
                EXPECT_EQ(b.card->page(47), (Bytes{k.key[11], k.key[10], k.key[9], k.key[8]}));
                EXPECT_EQ(b.card->page(42), hex("05000000"));
                // With zero here, the protection from page 5 covers reads as well as writes.
                EXPECT_EQ(b.card->page(43), hex("00000000"));
                if (image == "a") {
                    EXPECT_EQ(String::toHex(pagesOf(*b.card, 4, 28)), String::toHex(fixtures().defaults.at(f.tag())));
                }
                EXPECT_EQ(card->data().keys().size(), f.keys);
                for (const std::string& key : card->data().keys())
                    EXPECT_EQ(card->data()[key].toUInt(), 0u) << key;
                EXPECT_EQ(r->layout(), 1);
                // Byte 2 of page 2 is the first lock byte. Only v2 sets bits in it.
                EXPECT_EQ(b.card->page(2)[2], f.v2 ? 0x07 : 0x00);
                b.tap();
                // The version check is static and works on cards of either kind: 5 for a v2 card
                // and 2 for a v1 card.
                EXPECT_EQ(QuedarLUCv2::CardReader::readCardVersion(b.tag), f.v2 ? 5 : 2);
                // The key comes last, after data, configuration and lock bits.
                const std::vector<int> pages = b.writtenPages();
                ASSERT_GE(pages.size(), 4u);
                EXPECT_EQ(std::vector<int>(pages.end() - 4, pages.end()), (std::vector<int>{44, 45, 46, 47}));

                // No key material in any line or trace: only names and lengths.
                Bytes lastBlock = hex("8000000000000000");
                // A short message ends in a padding block of 80 and zeros, XORed with the second
                // subkey. This value differs from that subkey in one bit, so it must stay out of
                // the log too.
                for (size_t i = 0; i < 8; ++i) lastBlock[i] ^= k.k2[i];
                std::vector<Bytes> secrets = {k.key, slice(k.key, 0, 8), slice(k.key, 8, 8), k.l, k.k1, k.k2, lastBlock};
                for (int p = 44; p < 48; ++p) secrets.push_back(b.card->page(p)); // the key as written
                for (const auto& line : log.messages())
                    for (const Bytes& s : secrets)
                        for (const std::string& form : hexForms(String::toHex(s)))
                            EXPECT_EQ(line.find(form), std::string::npos) << line;
                EXPECT_TRUE(log.contains("[" + std::string(f.name) + "] Kd (16 bytes)"));
                // Finding no key bytes would also be true of an empty log. At least 3 * 2 + 4 = 10
                // lines with the marker prove that the exchanges were traced and their contents
                // hidden.
                size_t hidden = 0;
                for (const auto& line : log.messages()) hidden += line.find(NFC::SensitiveExchange::Marker) != std::string::npos;
                EXPECT_GE(hidden, 3u * 2 + 4) << "the traces were on: three encipherments, four key pages";

                // A fresh reader authenticates through slot 0.
                auto again = f.make(b.tag, held)->read(0, 0);
                ASSERT_TRUE(again);
                EXPECT_TRUE(b.card->authenticated());
            }
        }
    }
}

TEST_F(QuedarLUCReader, CreateRefusesWhatItCannotFinish)
{
    for (const Format& f : Formats) {
        const auto& k = fixtures().cardKeys.at("a").at("blank");
        struct Case {
            const char* name;
            // A function rather than a ready list, because each case inserts its SAMs into its own
            // bench.
            std::function<Sams(Bench&)> sams;
            const char* error;
        };
        const Case cases[] = {
            {"one SAM", [](Bench& b) {
                 return Sams{b.insertSam(0, fixtures().samImage.at("a"), fixtures().hostKey.at("a"))};
             }, "generateAuthKey: SAM missing: minimum required is 2"},
            {"two, none in slot 1", [](Bench& b) {
                 // The same SAM listed twice satisfies the minimum of two, but neither entry is in
                 // slot 1, so no key is derived and the failure shows up only at the key size
                 // check.
                 auto s = b.insertSam(0, fixtures().samImage.at("a"), fixtures().hostKey.at("a"));
                 return Sams{s, s};
             }, "writeAuthKey: Incorrect key size"},
            {"a MIFARE SAM and another kind", [](Bench& b) {
                 // The second entry is not a MIFARE SAM and does not count towards the two
                 // required.
                 return Sams{b.insertSam(0, fixtures().samImage.at("a"), fixtures().hostKey.at("a")), b.insertOtherSam()};
             }, "generateAuthKey: SAM missing: minimum required is 2"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.name);
            Bench b;
            const Sams held = c.sams(b);
            b.placeUltralightC(k.uid);
            auto r = f.make(b.tag, held);
            b.clearLog();
            EXPECT_FALSE(r->create(false));
            EXPECT_EQ(r->error().what(), c.error);
            // Both the key and the MACs are worked out before the first WRITE, so a refusal leaves
            // the card as it was.
            EXPECT_TRUE(b.writtenPages().empty());
        }
        // SAM answers of the wrong size: the encipherment (cut one byte), the MAC (cut to 3).
        // SAM commands of create on slot 1: activate, encipher x3; slot 0: activate, MAC x2.
        for (const auto& [slot, command, error] :
             {std::tuple{1, 2, "generateAuthKey: Invalid SAM response size"}, std::tuple{1, 4, "generateAuthKey: Invalid SAM response size"},
              std::tuple{0, 2, "generateSignature: Invalid SAM response size"}}) {
            SCOPED_TRACE(std::string(f.name) + " slot " + std::to_string(slot) + " command " + std::to_string(command));
            Bench b;
            const Sams held = {b.insertSam(0, fixtures().samImage.at("a"), fixtures().hostKey.at("a")),
                               b.insertSam(1, fixtures().samImage.at("a"), fixtures().hostKey.at("a"))};
            b.placeUltralightC(k.uid);
            auto r = f.make(b.tag, held);
            b.clearLog();
            // Command 1 on each slot is its activation, so on slot 1 command 2 is the first
            // encipherment and 4 the third, while on slot 0 command 2 is the first MAC.
            b.samFault(Fault::Kind::Truncate, command, 1, slot);
            EXPECT_FALSE(r->create(false));
            EXPECT_EQ(r->error().what(), error);
            EXPECT_TRUE(b.writtenPages().empty());
        }
        {
            SCOPED_TRACE(std::string(f.name) + " no SAMs");
            Bench b;
            b.placeUltralightC(k.uid);
            auto r = f.make(b.tag, {});
            auto card = r->create(false);
            ASSERT_TRUE(card) << r->error().what();
            // With no SAM there is nothing to derive a key from, so the card keeps the factory
            // key.
            EXPECT_EQ(b.card->key(), RFID::UltralightCCardReader::DefaultKey);
            // 0x30 is page 48, past the last page 47, so nothing on the card is protected.
            EXPECT_EQ(b.card->page(42)[0], 0x30) << "AUTH0 as the chip comes";
            // Without SAMs, v2 leaves the lock byte alone too, unlike a create with both SAMs,
            // which sets it to 07.
            EXPECT_EQ(b.card->page(2)[2], 0x00);
            EXPECT_EQ(b.card->page(13), f.selectB);
            EXPECT_EQ(b.card->page(14), Bytes(4, 0x00));
        }
        {
            SCOPED_TRACE(std::string(f.name) + " another card in the field");
            Bench b;
            b.placeUltralightC(k.uid);
            auto r = f.make(b.tag, {});
            // The reader was made for the first card's tag, so create must notice that a different
            // UID now answers, and write nothing to it.
            b.placeUltralightC(fixtures().cardKeys.at("a").at("other").uid);
            b.clearLog();
            EXPECT_FALSE(r->create(false));
            EXPECT_EQ(r->error().what(), "create: Card not found");
            EXPECT_TRUE(b.writtenPages().empty());
        }
        {
            SCOPED_TRACE(std::string(f.name) + " another key");
            Bench b;
            const Sams held = {b.insertSam(0, fixtures().samImage.at("a"), fixtures().hostKey.at("a")),
                               b.insertSam(1, fixtures().samImage.at("a"), fixtures().hostKey.at("a"))};
            b.placeUltralightC(k.uid);
            // A key that is neither the factory one nor the one derived for this UID. Create
            // starts from the factory key, so any other counts as an initialised card.
            b.card->setKey(hex("00112233445566778899AABBCCDDEEFF"));
            auto r = f.make(b.tag, held);
            b.clearLog();
            EXPECT_FALSE(r->create(false));
            EXPECT_EQ(r->error().what(), "create: Card already initialized");
            EXPECT_TRUE(b.writtenPages().empty());
        }
    }
}

TEST_F(QuedarLUCReader, CreateAgainAfterARead)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        Sams held;
        auto r = signedCard(f, held);
        ASSERT_TRUE(r->read(0, 0));
        // The reader has already read this keyed card, so create may reset it. A reader without
        // that read refuses such a card with "Card already initialized", as the next test shows.
        auto card = r->create(false);
        ASSERT_TRUE(card) << r->error().what();
        EXPECT_EQ(card->data()["counters/contractValue"].toInt(), 0);
        // The UID and the SAM image are the same, so the derived key comes out the same as before.
        EXPECT_EQ(bench.card->key(), fixtures().cardKeys.at("a").at("card").key);
        EXPECT_EQ(String::toHex(pagesOf(*bench.card, 4, 28)), String::toHex(fixtures().defaults.at(f.tag())));
    }
}

TEST_F(QuedarLUCReader, CreateCutAtAnyWriteIsFinishedByTheNext)
{
    // The key goes last, so a cut before it leaves the factory key and the next create finishes
    // the card; a cut after it leaves a finished card. The chip takes the key a page at a time:
    // a cut between its pages (three exchanges) leaves a key nobody knows.
    for (const Format& f : Formats) {
        const auto& k = fixtures().cardKeys.at("a").at("blank");
        int insideKey = 0, finished = 0, redone = 0;
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(f.name) + " card leaves at exchange " + std::to_string(at));
            Bench b;
            const Sams held = {b.insertSam(0, fixtures().samImage.at("a"), fixtures().hostKey.at("a")),
                               b.insertSam(1, fixtures().samImage.at("a"), fixtures().hostKey.at("a"))};
            b.placeUltralightC(k.uid);
            auto r = f.make(b.tag, held);
            b.clearLog();
            b.cardFault(Fault::Kind::CardLeaves, at);
            // Success means the fault lies beyond the last exchange of create, which ends the
            // search. The bench belongs to this round, so the unused fault goes with it.
            if (r->create(false))
                break;
            const Bytes key = b.card->key();
            // Neither the factory key nor the derived one: the cut fell between key pages. No
            // reader can authenticate to this card, so there is nothing more to try on it.
            if (key != RFID::UltralightCCardReader::DefaultKey && key != k.key) {
                ++insideKey;
                continue;
            }
            b.core->placeCard(b.card);
            b.tap();
            auto next = f.make(b.tag, held);
            auto card = next->create(false);
            // The whole key was stored before create failed, so the next create sees a finished
            // card and refuses it.
            if (key == k.key) {
                ++finished;
                EXPECT_FALSE(card);
                EXPECT_EQ(next->error().what(), "create: Card already initialized");
                // The refused authentication left the chip mute, so it is tapped again before the
                // read below.
                b.tap();
            } else {
                ++redone;
                ASSERT_TRUE(card) << next->error().what();
                EXPECT_EQ(b.card->key(), k.key);
            }
            auto read = f.make(b.tag, held)->read(0, 0);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->data()["counters/contractValue"].toInt(), 0);
        }
        // The key takes four page writes, and a cut after the first, second or third leaves it
        // incomplete.
        EXPECT_EQ(insideKey, 3);
        EXPECT_GE(finished, 1);
        // At least one cut for each write before the key: 28 data pages (4 to 31), the two
        // configuration pages 42 and 43, and in v2 the lock bits.
        EXPECT_GE(redone, 28 + 2 + (f.v2 ? 1 : 0));
    }
}

} // namespace
