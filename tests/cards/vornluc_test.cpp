// VornLUC::CardReader against the Ultralight EV1 model and the MIFARE SAM model (offline keys of
// the cross-check's SAM image) through the in-process simulated reader; the card images,
// passwords and certificates come from the Python cross-check.
#include "cards/VornLUC/CardReader.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCLog.h"
#include "support/LimitedUseTesting.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <algorithm>

using LimitedUseTesting::Bench;
using LimitedUseTesting::dump;
using LimitedUseTesting::fixtures;
using NFC::Bytes;
using NfcTesting::cat;
using NfcTesting::hex;
using Fault = Sim::ReaderCore::Fault;

namespace {

// Runs create, read and write against a simulated card and SAM, and checks three things: the
// card's pages, the log of card and SAM exchanges, and the returned map or error. A test sets up
// the bench first and builds the reader afterwards, because the reader is handed the bench's tag
// and SAM at that moment. Where exchanges are counted, the log is cleared just before the step
// under test. A reader keeps pages and activated keys between calls, so a test that must see what
// the card really holds taps it again and builds a new reader.
std::vector<int> range(int first, int end)
{
    std::vector<int> out;
    for (int p = first; p < end; ++p) out.push_back(p);
    return out;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes pages(const Sim::UltralightCard& card, int first, int end)
{
    Bytes out;
    for (int p = first; p < end; ++p) out = cat({out, card.page(p)});
    return out;
}

// The map of a created card: version 1, no product, zeros, null dates.
VariantMap createdMap(const VariantMap& keys)
{
    // Built from the key set of a stored card, so a key that create leaves out or adds makes the
    // comparison fail. The order of the tests matters: the named keys are picked out before the
    // final branch gives the rest integer zero. The search for "imestamp" matches both "timestamp"
    // and "statusTimestamp"-like spellings.
    VariantMap out;
    for (const std::string& key : keys.keys()) {
        if (key == "info/version") out[key] = 1;
        else if (key.rfind("state/cardType/", 0) == 0) out[key] = false;
        else if (key == "info/expiryDate") out[key] = std::string("1990-01-01");
        else if (key.find("imestamp") != std::string::npos) out[key] = std::string("1990-01-01T00:00:00Z");
        else out[key] = 0;
    }
    return out;
}

class VornLUCReader : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevel(Log::Debug); }

    std::shared_ptr<VornLUC::CardReader> reader(std::vector<std::shared_ptr<NFC::SAM>> sams)
    {
        return std::make_shared<VornLUC::CardReader>(bench.tag, sams);
    }
    // Reads bench.sam at the call, so insertSam must come first when a test wants a reader with a
    // SAM.
    std::shared_ptr<VornLUC::CardReader> reader() { return reader({bench.sam}); }

    Bench bench;
    // A shared baseline held by reference; tests that need other values copy it into a map of
    // their own.
    const VariantMap& stored = fixtures().values.at("luc");
};

TEST_F(VornLUCReader, CreateWritesDataCertificateAndConfiguration)
{
    bench.placeEV1();
    bench.insertSam();
    auto r = reader();
    bench.clearLog();
    const auto card = r->create(false);
    ASSERT_TRUE(card) << r->error().what();

    // The order is checked as well as the set: data and certificate upwards from page 4 to 25,
    // then PWD (39), PACK (40), ACCESS (38) and AUTH0 (37).
    EXPECT_EQ(bench.writtenPages(), join(range(4, 26), {39, 40, 38, 37})); // AUTH0 last
    Bytes data(80, 0x00);
    // Offset 8 is byte 0 of page 6 (4 + 8 / 4). Its low four bits carry the version, here 1, and
    // both card type flags in the same byte are clear.
    data[8] = 0x01;
    EXPECT_EQ(pages(*bench.card, 4, 24), data);
    EXPECT_EQ(pages(*bench.card, 24, 26), fixtures().blankCert);
    // AUTH0 is the last byte: 4 asks for the password from page 4 on, while the factory value FF
    // lies past the last page and protects nothing.
    EXPECT_EQ(bench.card->page(37), hex("00000004"));
    EXPECT_EQ(bench.card->page(38), hex("80050000"));
    EXPECT_EQ(LimitedUseTesting::word(bench.card->page(39)), fixtures().pwd.at("blank"));
    const uint16_t pack = fixtures().pack.at("blank");
    // PACK goes out high byte first and fills half a page; a value of 0x1234 would be stored as 12
    // 34 00 00.
    EXPECT_EQ(bench.card->page(40), (Bytes{static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0, 0}));

    EXPECT_EQ(card->data(), createdMap(stored)) << dump(card->data());
    EXPECT_EQ(card->data()["info/version"].type(), Variant::Int);
    EXPECT_EQ(card->data()["state/cardType/hasPeriodPass"].type(), Variant::Bool);

    // A card protected already cannot be created: the first page write fails.
    bench.placeEV1("luc");
    r = reader();
    bench.clearLog();
    EXPECT_FALSE(r->create(false));
    EXPECT_EQ(r->error().what(), "writePages: Error writing page (4): 1");
    // The log counts the attempted write even though the card refused it. The single entry shows
    // that create stops at the first refusal, and the page comparison below shows that the card
    // kept its content.
    EXPECT_EQ(bench.writtenPages(), std::vector<int>{4});
    EXPECT_EQ(pages(*bench.card, 3, 41), fixtures().pages.at("luc"));
}

// The card taken away after a configuration page: AUTH0 is written last, so the card is still
// open with its factory password and the next create finishes it.
TEST_F(VornLUCReader, CreateCutInTheConfigurationIsFinishedByTheNext)
{
    bench.insertSam();
    bench.placeEV1();
    bench.clearLog();
    ASSERT_TRUE(reader()->create(false));
    const auto requests = bench.cardRequests();
    // Zero-based position of the PWD write within a complete create. It is measured rather than
    // fixed, so the cut points below follow if the number of earlier exchanges changes.
    const int firstConfig = static_cast<int>(
        std::find_if(requests.begin(), requests.end(), [](const Bytes& r) { return r[0] == 0xA2 && r[1] == 39; }) -
        requests.begin());
    for (const uint8_t page : {39, 40, 38}) {
        SCOPED_TRACE(page);
        auto card = bench.placeEV1();
        auto r = reader();
        // Faults count exchanges from 1, hence the + 1. The offsets 0, 1 and 2 follow the write
        // order 39, 40, 38, not the page numbers.
        bench.cardFault(Fault::Kind::CardLeaves, firstConfig + 1 + (page == 39 ? 0 : page == 40 ? 1 : 2));
        EXPECT_FALSE(r->create(false));
        EXPECT_EQ(card->page(37), hex("000000FF"));
        // Puts the same card object back with its partly written configuration; placeEV1 would
        // supply a new card and the test would prove nothing.
        bench.core->placeCard(card);
        bench.tap();
        r = reader();
        ASSERT_TRUE(r->create(false)) << r->error().what();
        EXPECT_EQ(card->page(37), hex("00000004"));
    }
}

TEST_F(VornLUCReader, ReadsTheCrossCheckedCardAndReadsItAgainWithoutThePages)
{
    bench.placeEV1("luc");
    bench.insertSam();
    auto r = reader();
    const auto card = r->read(5, 5);
    ASSERT_TRUE(card) << r->error().what();
    EXPECT_EQ(card->data(), stored) << dump(card->data());
    EXPECT_EQ(card->name(), "VornLUC");
    // A single FAST_READ fetches data and certificate together.
    EXPECT_EQ(bench.count(0x3A), 1u);

    // The held card: the second read sends PWD_AUTH, reads no page and has the SAM check the
    // certificate only.
    bench.clearLog();
    const auto again = r->read(0, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data(), stored);
    ASSERT_EQ(bench.cardRequests().size(), 1u);
    EXPECT_EQ(bench.cardRequests()[0][0], 0x1B);
    // A single command also means that the password is not derived again and no key is activated
    // again.
    ASSERT_EQ(bench.samCommands().size(), 1u);
    EXPECT_EQ(bench.samCommands()[0][1], 0x5C);
}

TEST_F(VornLUCReader, WriteSendsOnlyTheChangedPages)
{
    bench.placeEV1("luc");
    bench.insertSam();
    auto r = reader();
    ASSERT_TRUE(r->read(0, 0));

    VariantMap changed = stored;
    changed["usageLog/timestamp"] = std::string("2031-12-24T23:58:58Z");
    LogCapture log;
    bench.clearLog();
    ASSERT_TRUE(r->write(changed)) << r->error().what();
    // The timestamp spans pages 15 and 16. The certificate covers the data, so its pages 24 and 25
    // change with it.
    EXPECT_EQ(bench.writtenPages(), (std::vector<int>{15, 16, 24, 25}));
    EXPECT_EQ(log.count("[VornLUC] Skipping page (no changes) : 4"), 1u);
    EXPECT_EQ(log.count("[VornLUC] Skipping page (no changes) : 23"), 1u);
    size_t skipped = 0;
    for (const auto& line : log.messages()) skipped += line.rfind("[VornLUC] Skipping page (no changes) : ", 0) == 0;
    // 22 pages from 4 to 25, less the 4 written.
    EXPECT_EQ(skipped, 18u);

    // The same map again: no page at all.
    bench.clearLog();
    // Passes only if the reader took the pages of the first write as its new basis for comparison,
    // and if equal data give an equal certificate.
    ASSERT_TRUE(r->write(changed));
    EXPECT_TRUE(bench.writtenPages().empty());

    bench.tap();
    r = reader();
    // A new reader has no held pages, so this reads the card itself and has the new certificate
    // checked.
    const auto back = r->read(0, 0);
    ASSERT_TRUE(back) << r->error().what();
    EXPECT_EQ(back->data(), changed) << dump(back->data());
}

TEST_F(VornLUCReader, SerializeDataOfIncompleteAndFlagMaps)
{
    struct Case {
        const char* name;
        std::vector<std::string> erase;
        std::vector<std::pair<std::string, Variant>> set;
        const char* error; // empty: written
        int page, byte, value; // a byte of the written card
    };
    // In the second case three keys are missing and the erase list starts with another one, so the
    // error must follow the field order. The flag cases share byte 0 of page 6: 0x80 for stored
    // journeys, 0x20 for the period pass, and the version in the low four bits. Period pass with
    // version 3 gives 0x23; both flags with 0x1F cut to 0x0F give 0xAF.
    const Case cases[] = {
        {"without carrier", {"info/carrierId"}, {}, "", 20, 0, 0x00},
        {"first missing key in field order", {"usageLog/routeId", "periodPass/days", "topupLog/productId"}, {},
         "serializeData: Key not found: periodPass/days", 0, 0, 0},
        {"flags and version",
         {},
         {{"state/cardType/hasPeriodPass", true}, {"state/cardType/hasStoredJourneys", false}, {"info/version", 3}},
         "", 6, 0, 0x23},
        {"both flags, version cut to 4 bits",
         {},
         {{"state/cardType/hasPeriodPass", true}, {"state/cardType/hasStoredJourneys", true}, {"info/version", 0x1F}},
         "", 6, 0, 0xAF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench.placeEV1("luc");
        bench.insertSam();
        auto r = reader();
        ASSERT_TRUE(r->read(0, 0));
        VariantMap data = stored;
        for (const auto& key : c.erase) data.erase(key);
        for (const auto& [key, value] : c.set) data[key] = value;
        bench.clearLog();
        const auto card = r->write(data);
        // True for a non-empty text; page, byte and value are not used then.
        if (*c.error) {
            EXPECT_FALSE(card);
            EXPECT_EQ(r->error().what(), c.error);
            // The missing key is found before the first page goes out, so a bad map cannot leave a
            // half-written card.
            EXPECT_TRUE(bench.writtenPages().empty());
            EXPECT_EQ(pages(*bench.card, 3, 41), fixtures().pages.at("luc"));
        } else {
            ASSERT_TRUE(card) << r->error().what();
            EXPECT_EQ(bench.card->page(c.page)[static_cast<size_t>(c.byte)], c.value);
        }
    }
}

TEST_F(VornLUCReader, LostFastReadFallsBackToReads)
{
    bench.placeEV1("luc");
    bench.insertSam();
    auto r = reader();
    bench.clearLog();
    bench.cardFault(Fault::Kind::NoAnswer, 2); // after PWD_AUTH
    const auto card = r->read(0, 0);
    ASSERT_TRUE(card) << r->error().what();
    EXPECT_EQ(card->data(), stored);
    const auto requests = bench.cardRequests();
    // PWD_AUTH, the lost FAST_READ and six READs. The password is not sent again before the
    // fallback.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[0][0], 0x1B);
    EXPECT_EQ(requests[1], hex("3A0419"));
    // One READ returns four pages, so the starts are 4, 8, 12, 16, 20 and 24; the last one is
    // needed for pages 24 and 25 only.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(requests[2 + i], (Bytes{0x30, static_cast<uint8_t>(4 + 4 * i)}));
}

TEST_F(VornLUCReader, WithoutSamTheCardIsUnprotected)
{
    bench.placeEV1();
    auto r = reader({});
    LogCapture log;
    const auto card = r->create(false);
    ASSERT_TRUE(card) << r->error().what();
    EXPECT_EQ(bench.card->page(24), hex("00000000"));
    EXPECT_EQ(bench.card->page(25), hex("00000000"));
    EXPECT_EQ(bench.card->page(37), hex("000000FF")) << "no configuration written";
    EXPECT_EQ(bench.card->page(39), hex("FFFFFFFF"));
    EXPECT_EQ(log.count("[VornLUC] No active SAM"), 2u) << "certificate made, certificate checked";
    for (const auto& line : log.lines()) {
        if (LogCapture::stripPrefix(line.text) == "[VornLUC] No active SAM") {
            // The low three bits are the severity in syslog numbering, where 4 is a warning.
            EXPECT_EQ(line.priority & 7, 4) << "a warning";
        }
    }

    // A reader with a SAM refuses such a card: the chip refuses the derived password, and a card
    // that holds it fails at the certificate.
    bench.insertSam();
    bench.tap();
    r = reader();
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_EQ(r->error().what(), "verifyPassword: Error authenticating password : 1");
    // Sets the password directly in the card model and leaves the zero certificate in place, so
    // the read gets past PWD_AUTH and the failure can only come from the certificate check.
    bench.card->setPassword(fixtures().pwd.at("blank"), fixtures().pack.at("blank"));
    bench.tap();
    r = reader();
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_EQ(r->error().what().rfind("verifyMac: ", 0), 0u) << r->error().what();
}

TEST_F(VornLUCReader, OfflineKeysOncePerReaderOnTheirChannels)
{
    bench.placeEV1("luc");
    bench.insertSam();
    auto r = reader();
    bench.clearLog();
    ASSERT_TRUE(r->read(0, 0));
    ASSERT_TRUE(r->write(stored));
    EXPECT_EQ(bench.sam->logicalChannel(), 0);
    Bytes cipher, plain;
    ASSERT_TRUE(r->encryptData(cipher, hex("0102030405")));
    ASSERT_TRUE(r->decryptData(plain, cipher));
    EXPECT_EQ(plain, hex("0102030405"));
    // Encrypting again after a decryption shows that both directions share one activation; a
    // second one would appear in the list below.
    ASSERT_TRUE(r->encryptData(cipher, hex("0102030405")));
    EXPECT_EQ(bench.sam->logicalChannel(), 0);

    // Activations: CLA 80 + channel, INS 01, P1 01 (a diversification input), entry, version, UID.
    std::vector<Bytes> activations;
    for (const Bytes& c : bench.samCommands())
        if (c[1] == 0x01) activations.push_back(c);
    const Bytes uid = fixtures().uid.at("luc");
    auto activation = [&](uint8_t cla, uint8_t entry) {
        // The length byte 09 counts the entry, the version and the seven UID bytes.
        return cat({Bytes{cla, 0x01, 0x01, 0x00, 0x09, entry, 0x00}, uid});
    };
    // Exact equality proves that a read, a write and three data calls activated each key once: 15
    // for the password on channel 1, 16 for the certificate on channel 2, 17 for the data on
    // channel 3.
    EXPECT_EQ(activations, (std::vector<Bytes>{activation(0x81, 0x15), activation(0x82, 0x16), activation(0x83, 0x17)}));
    // Every other command on the channel of its key.
    for (const Bytes& c : bench.samCommands()) {
        // Password derivation and data encryption share INS 0E and differ by channel only; without
        // this skip the password command would fail the check for channel 3.
        if (c[1] == 0x0E && c[0] == 0x81) continue; // the password
        if (c[1] == 0x7C || c[1] == 0x5C) {
            EXPECT_EQ(c[0], 0x82) << String::toHex(c);
        }
        if (c[1] == 0x0E || c[1] == 0x0D) {
            EXPECT_EQ(c[0], 0x83) << String::toHex(c);
        }
    }

    // A SAM failure leaves the channel as it was too.
    bench.tap();
    // The earlier reader has its keys active already and would send no activation; a new one makes
    // activation its first SAM command, which is the one the fault hits.
    r = reader();
    bench.samFault(Fault::Kind::ReplaceStatus, 1, 0x6A82);
    EXPECT_FALSE(r->read(0, 0));
    EXPECT_EQ(r->error().what().rfind("activateOfflineKey: ", 0), 0u) << r->error().what();
    EXPECT_EQ(bench.sam->logicalChannel(), 0);
}

} // namespace
