// The EMV token reader against the scripted driver standing in for a payment terminal: token
// lists into card data, terminal codes into system errors, the trip data text the terminal
// receives, and the bad requests refused before it is reached; then the automatic read of an
// EMV tag through the card manager.
#include "cards/EMV/CardReader.h"

#include "nfc/EMV.h"
#include "nfc/NFCReader.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Manager.h"
#include "support/LogCapture.h"
#include "support/ManagerTesting.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using NfcTesting::Op;
using Tokens = std::vector<std::string>;

namespace {

// UidText is this array as upper-case hex, two digits a byte, so 0x04 reads "04". The tag is built
// from the bytes and the cards are compared with the text, so change both together.
const NFC::Bytes Uid{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::string UidText = "04A1B2C3D4E5F6";
const std::string P = "[EMV] ";

// Builds one scripted reply. The driver hands `tokens` and `text` back to the reader, so a test
// decides here what the terminal is said to have answered.
Sim::ScriptedDriver::Answer answer(bool ok, int code, Tokens tokens, std::string text = {})
{
    Sim::ScriptedDriver::Answer a;
    a.result = ok;
    a.value = code;
    a.tokens = std::move(tokens);
    a.text = std::move(text);
    return a;
}

// A malformed literal throws from parse and fails the test at once, so a typing error in a request
// cannot pass for a refusal by the reader.
VariantMap fromJson(const std::string& text)
{
    VariantMap map;
    map.fromJson(nlohmann::json::parse(text));
    return map;
}

// The members build on each other in declaration order: the tag needs the driver and the reader
// needs the tag, so they must not be reordered. Every test gets a new set, with no card held and
// no error recorded at its start.
class EmvReaderTest : public ::testing::Test {
protected:
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<NFC::Tag> tag = NFC::EMV::make(std::make_shared<NFC::ISO14443>(driver), Uid, {0x05, 0x78});
    std::shared_ptr<RFID::CardReader> reader = EMV::CardReader::make(tag, nullptr);
    LogCapture log;

    // Queues one successful token answer and reads at once. The write tests also use it to give
    // the reader the held card that a write needs. The result may be null, so callers assert on it
    // where they go on to use it.
    std::shared_ptr<RFID::Card> readWith(const Tokens& tokens)
    {
        driver->expect(Op::EMVGetToken).answer(answer(true, 0, tokens));
        return reader->read(0, 0);
    }
    // The elapsed time differs from run to run, so only the two ends of the line are matched.
    // Searching backwards from position 0 can match only at the start, which makes `rfind(x, 0) ==
    // 0` a prefix test; the resulting bool adds 0 or 1 to the count.
    size_t completedLines() const
    {
        size_t n = 0;
        for (const auto& m : log.messages()) n += m.rfind(P + "Operation completed in ", 0) == 0 && m.ends_with(" msec.");
        return n;
    }
};

std::string field(const RFID::Card& card, const std::string& key) { return card.data().get(key).toString(); }

// Tokens are taken by position: token, expiry, PAN. The brand is not sent by the terminal on a
// read but follows from the start of the PAN.
TEST_F(EmvReaderTest, ReadTurnsTheTokenListIntoCardData)
{
    struct Case
    {
        Tokens tokens;
        const char *token, *expiry, *pan, *brand;
    };
    // "4111..." gives VISA and "5500..." MASTERCARD, while "3400..." and an empty PAN give no
    // brand. A lone "4" is already enough for VISA, a short list leaves the later fields empty,
    // and a fourth token is ignored.
    const Case cases[] = {
        {{"TOK-1", "2712", "4111********1111"}, "TOK-1", "2712", "4111********1111", "VISA"},
        {{"TOK-2", "2801", "5500********0004"}, "TOK-2", "2801", "5500********0004", "MASTERCARD"},
        {{"TOK-3", "2905", "3400********0009"}, "TOK-3", "2905", "3400********0009", ""},
        {{"TOK-4", "2905", ""}, "TOK-4", "2905", "", ""},
        {{"TOK-5"}, "TOK-5", "", "", ""},
        {{}, "", "", "", ""},
        {{"T", "E", "4", "extra"}, "T", "E", "4", "VISA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // Driver, reader and log are shared by all rows, so the log is emptied to let the count of
        // completion lines below be exactly one per read.
        log.clear();
        auto card = readWith(c.tokens);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->type(), 512);
        EXPECT_EQ(card->name(), "EMV");
        EXPECT_EQ(card->uidstr(), UidText);
        EXPECT_EQ(field(*card, "EMVtoken"), c.token);
        EXPECT_EQ(field(*card, "expDate"), c.expiry);
        EXPECT_EQ(field(*card, "PAN"), c.pan);
        EXPECT_EQ(field(*card, "cardBrand"), c.brand);
        // An empty token list still gives all four members, with empty values.
        EXPECT_EQ(card->data().size(), 4u);
        EXPECT_EQ(reader->error().code(), RFID::Error::NoError);
        EXPECT_TRUE(log.contains(P + "Reading EMV Card"));
        EXPECT_EQ(completedLines(), 1u);
        // The reader keeps its own card: the caller's copy is not it.
        card->data().set("PAN", "changed");
        EXPECT_EQ(field(*reader->activeCard(), "PAN"), c.pan);
    }
    NfcTesting::expectScriptDone(*driver);
}

// A failed token request still yields a card built from whatever tokens came along; the failure
// shows only in the reader's error and in the log.
TEST_F(EmvReaderTest, TerminalCodesAreMappedAndTheReadStillGivesACard)
{
    // `code` is what the driver returns and `logged` what the reader reports. They differ only in
    // the last row, where a failure with code 0 is reported as 200.
    struct Case
    {
        bool ok;
        int code;
        int logged;
        int mapped;
    };
    // Codes below 200 map to code + 400, so 5 gives 405 and -3 gives 397. The rows from 200 to 208
    // map to code + 270, so 204 gives 474. 209 and 999 follow neither sum and map to 100 and 900.
    const Case cases[] = {
        {false, 209, 209, 100}, {false, 5, 5, 405},   {false, 204, 204, 474}, {false, 999, 999, 900},
        {false, 200, 200, 470}, {false, 1, 1, 401},   {false, 39, 39, 439},   {false, 208, 208, 478},
        // Outside the terminal's lists: the same rule, no failure of the reader.
        {false, 27, 27, 427},   {false, 40, 40, 440}, {false, 199, 199, 599}, {false, -3, -3, 397},
        // A driver failure without a code is the terminal's general error.
        {false, 0, 200, 470},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A recorded error outlives later successful reads, so each row gets its own reader; the
        // code found afterwards can then only come from this row.
        auto tag2 = NFC::EMV::make(std::make_shared<NFC::ISO14443>(driver), Uid, {});
        auto fresh = EMV::CardReader::make(tag2, nullptr);
        log.clear();
        driver->expect(Op::EMVGetToken).answer(answer(c.ok, c.code, {"PARTIAL"}));
        auto card = fresh->read(0, 0);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(field(*card, "EMVtoken"), "PARTIAL");
        EXPECT_EQ(field(*card, "PAN"), "");
        const std::string text = NFC::EMV::errorstr(static_cast<NFC::EMV::Error>(c.logged));
        EXPECT_EQ(static_cast<int>(fresh->error().code()), c.mapped);
        EXPECT_EQ(fresh->error().what(), "readEMVtoken: " + text);
        // The mapping is also called directly, with the reported code: the last row checks 200 to
        // 470, not 0.
        EXPECT_EQ(EMV::CardReader::mapEMVerror(static_cast<NFC::EMV::Error>(c.logged)), c.mapped);
        EXPECT_TRUE(log.contains(P + "Error received while Reading EMV Token: " + std::to_string(c.logged)));
        EXPECT_TRUE(log.contains(P + "ERROR: Operation 'readEMVtoken' failed: " + text));
        // Counted before the second read below, which would log a completion line of its own. A
        // failed read logs one too.
        EXPECT_EQ(completedLines(), 1u);

        // Success afterwards never clears the recorded error.
        driver->expect(Op::EMVGetToken).answer(answer(true, 0, {"T", "E", "4111"}));
        ASSERT_NE(fresh->read(0, 0), nullptr);
        EXPECT_EQ(static_cast<int>(fresh->error().code()), c.mapped);
        EXPECT_EQ(field(*fresh->activeCard(), "cardBrand"), "VISA");
    }
    NfcTesting::expectScriptDone(*driver);
}

// Two readers on one tag and driver get the same failing answer, one through create and one
// through read. The failure makes the recorded errors part of the comparison as well as the card
// data.
TEST_F(EmvReaderTest, CreateIsARead)
{
    driver->expect(Op::EMVGetToken).answer(answer(false, 204, {"T", "2712", "5100"}));
    auto created = reader->create(true);
    auto other = EMV::CardReader::make(tag, nullptr);
    driver->expect(Op::EMVGetToken).answer(answer(false, 204, {"T", "2712", "5100"}));
    auto read = other->read(0, 0);
    ASSERT_NE(created, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(created->data(), read->data());
    EXPECT_EQ(created->uidstr(), read->uidstr());
    EXPECT_EQ(created->name(), read->name());
    EXPECT_EQ(reader->error().code(), other->error().code());
    EXPECT_EQ(reader->error().what(), other->error().what());
    // Both readers share the driver, so its call list covers both operations: two calls in all
    // means that create sends nothing beyond the token request.
    const auto calls = driver->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, calls[1].op);
}

// On completion the token order is UID, token, brand, PAN, unlike the token, expiry, PAN of a
// read. Positions the terminal leaves out keep their earlier values.
TEST_F(EmvReaderTest, WriteSendsTheTripDataAndTakesTheFinalTokens)
{
    const std::string request = R"({"EMVtoken":"TOK","PAN":"4111","cardBrand":"VISA","expDate":"2712",
        "tripData":{"zone":"Zürich","tk":[{"id":7,"fare":"2.50"},{"id":9,"fare":"1.00"}],"amount":350}})";
    // The text expected at the terminal is compact JSON with the members of each object sorted by
    // name, so "amount" comes first and "fare" precedes "id". The tickets keep their array order,
    // and "ü" goes out as UTF-8, not as an escape.
    const std::string trip = R"({"amount":350,"tk":[{"fare":"2.50","id":7},{"fare":"1.00","id":9}],"zone":"Zürich"})";
    struct Case
    {
        const char* name;
        Tokens answer;
        std::string writtenBack; // empty: the terminal leaves the text
        std::string uid, token, brand, pan;
    };
    const Case cases[] = {
        {"four tokens", {"0A0B0C0D", "FINAL", "MASTERCARD", "5500****0004"}, "", "0A0B0C0D", "FINAL", "MASTERCARD",
         "5500****0004"},
        {"two tokens keep brand and PAN", {"0A0B0C0D", "FINAL"}, "", "0A0B0C0D", "FINAL", "VISA", "4111"},
        {"no tokens", {}, R"({"done":true})", UidText, "TOK", "VISA", "4111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The read gives every row the same starting card, because the previous row's write has
        // replaced the UID and token of the held one. The calls are cleared afterwards so that
        // index 0 below is the transaction.
        ASSERT_NE(readWith({"TOK", "2712", "4111"}), nullptr);
        log.clear();
        driver->clearCalls();
        driver->expect(Op::EMVCompleteTransaction).answer(answer(true, 0, c.answer, c.writtenBack));
        auto card = reader->write(fromJson(request));
        ASSERT_NE(card, nullptr);
        ASSERT_EQ(driver->calls().size(), 1u);
        EXPECT_EQ(driver->calls()[0].text, trip);
        EXPECT_TRUE(log.contains(P + "Sending Trip Data to Monet Reader"));
        EXPECT_TRUE(log.contains(P + R"(Tickets received: [{"fare":"2.50","id":7},{"fare":"1.00","id":9}])"));
        EXPECT_EQ(completedLines(), 1u);

        EXPECT_EQ(card->uidstr(), c.uid);
        EXPECT_EQ(field(*card, "EMVtoken"), c.token);
        EXPECT_EQ(field(*card, "cardBrand"), c.brand);
        EXPECT_EQ(field(*card, "PAN"), c.pan);
        // The expiry is empty after a completed write, although the request carried "2712".
        EXPECT_EQ(field(*card, "expDate"), "");
        // The driver's text goes both ways: "tripData" on the card ends up as the terminal's
        // replacement, or as the text that was sent if there is none.
        const std::string left = c.writtenBack.empty() ? trip : c.writtenBack;
        EXPECT_EQ(card->data().get("tripData").type(), Variant::Text);
        EXPECT_EQ(field(*card, "tripData"), left);
        // The request's members under "tripData" are gone, so the card builds as JSON (where
        // a text that holds a JSON object is that object).
        nlohmann::json json;
        ASSERT_NO_THROW(json = card->data().toJson());
        EXPECT_EQ(json["tripData"], nlohmann::json::parse(left));
        // A completed transaction also updates the reader's held card, unlike a failed one.
        EXPECT_EQ(reader->activeCard()->data(), card->data());
        EXPECT_EQ(reader->error().code(), RFID::Error::NoError);
    }
    NfcTesting::expectScriptDone(*driver);
}

// "tk" missing, "tk" null and no "tripData" at all are treated alike. Other members such as "zone"
// are then not sent either, yet the final tokens are taken as usual.
TEST_F(EmvReaderTest, WithoutTicketsAnEmptyTextIsSentAndTheTransactionCompletes)
{
    const char* requests[] = {
        R"({"EMVtoken":"TOK","expDate":"2712","tripData":{"zone":"A"}})",
        R"({"EMVtoken":"TOK","expDate":"2712","tripData":{"zone":"A","tk":null}})",
        R"({"EMVtoken":"TOK","expDate":"2712"})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        ASSERT_NE(readWith({"TOK", "2712", "4111"}), nullptr);
        log.clear();
        driver->clearCalls();
        driver->expect(Op::EMVCompleteTransaction).answer(answer(true, 0, {"0102", "NEW"}));
        auto card = reader->write(fromJson(request));
        ASSERT_NE(card, nullptr);
        // `at(0)` throws if the terminal was never reached, so the test fails there instead of
        // reading past an empty list.
        EXPECT_EQ(driver->calls().at(0).text, "");
        EXPECT_TRUE(log.contains(P + "Tickets received: null"));
        EXPECT_EQ(field(*card, "EMVtoken"), "NEW");
        EXPECT_EQ(field(*card, "expDate"), "");
        EXPECT_EQ(card->uidstr(), "0102");
        EXPECT_NO_THROW(card->data().toJson());
    }
}

TEST_F(EmvReaderTest, AFailedTransactionOrNoReadLeavesTheCardAlone)
{
    const VariantMap request = fromJson(R"({"tripData":{"tk":[1]}})");
    // No read yet: nothing recorded, nothing sent.
    EXPECT_EQ(reader->write(request), nullptr);
    EXPECT_TRUE(log.contains(P + "m_activeCard is null ===> Return nullptr"));
    EXPECT_EQ(reader->error().code(), RFID::Error::NoError);
    EXPECT_TRUE(driver->calls().empty());

    auto before = readWith({"TOK", "2712", "4111"});
    // The failing answer carries tokens on purpose: "X" and "Y" must not reach the held card.
    driver->expect(Op::EMVCompleteTransaction).answer(answer(false, 206, {"X", "Y"}));
    EXPECT_EQ(reader->write(request), nullptr);
    EXPECT_TRUE(log.contains(P + "Error received while Sending Trip Data: 206"));
    // 206 + 270 = 476, the same mapping as for token reads.
    EXPECT_EQ(static_cast<int>(reader->error().code()), 476);
    EXPECT_EQ(reader->error().what(), "writeTripData: Trip Data Too Big - Select Less Tickets");
    auto after = reader->activeCard();
    EXPECT_EQ(after->data(), before->data());
    EXPECT_EQ(after->uidstr(), before->uidstr());
    NfcTesting::expectScriptDone(*driver);
}

// A refused request must leave three traces: no driver call, InvalidParameter with a
// "writeTripData: " text, and an unchanged held card.
TEST_F(EmvReaderTest, TripDataThatCannotBeSentIsRefusedBeforeTheTerminal)
{
    struct Case
    {
        const char* name;
        VariantMap request;
        std::string what; // empty: the JSON library's text
    };
    // The broken bytes are set afterwards by path, since the JSON parser would reject them in a
    // literal. 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte; 0xFF, used
    // for the tickets, never occurs in UTF-8.
    VariantMap badText = fromJson(R"({"tripData":{"tk":[1]}})");
    badText.set("tripData/zone", Variant(std::string("Z\xC3\x28rich")));
    VariantMap badTicket = fromJson(R"({"tripData":{"zone":"A"}})");
    badTicket.set("tripData/tk", Variant(std::string("\xFF")));
    const std::string notObject = "writeTripData: tripData is not an object";
    // A text that itself holds a JSON object is refused as well: only a real object is accepted as
    // "tripData".
    const Case cases[] = {
        {"a number", fromJson(R"({"tripData":5})"), notObject},
        {"a text", fromJson(R"({"tripData":"{\"tk\":[1]}"})"), notObject},
        {"an array", fromJson(R"({"tripData":[{"tk":1}]})"), notObject},
        {"a boolean", fromJson(R"({"tripData":true})"), notObject},
        {"invalid UTF-8 in a member", badText, ""},
        {"invalid UTF-8 in the tickets", badTicket, ""},
        // An empty key holding an array beside the card's named members: no JSON object.
        {"members that cannot form the card's JSON", fromJson(R"({"":[1,2]})"),
         "writeTripData: Card data does not form a JSON object: "},
    };
    // Without a held card a write returns nullptr and records no error, so the refusals can only
    // be observed after a read.
    ASSERT_NE(readWith({"TOK", "2712", "4111"}), nullptr);
    const auto held = reader->activeCard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->clearCalls();
        EXPECT_EQ(reader->write(c.request), nullptr);
        EXPECT_TRUE(driver->calls().empty());
        EXPECT_EQ(reader->error().code(), RFID::Error::InvalidParameter);
        // The JSON library throws type_error 316 when it serialises invalid UTF-8. The comparison
        // stops after that id because the rest of the message depends on the offending byte and
        // its position.
        if (!c.what.empty())
            EXPECT_EQ(reader->error().what().rfind(c.what, 0), 0u) << reader->error().what();
        else
            EXPECT_EQ(reader->error().what().rfind("writeTripData: [json.exception.type_error.316]", 0), 0u)
                << reader->error().what();
        EXPECT_EQ(reader->activeCard()->data(), held->data());
    }
}

// The manager's automatic read of an EMV tag gives the reader's card with the terminal's error.
TEST(EmvThroughManager, AutomaticReadDeliversTheCardWithTheTerminalError)
{
    using namespace ManagerTesting;
    Log::setLevel(Log::Info);
    auto driver = NfcTesting::scriptedDriver();
    ScriptedDevice device{driver};
    ScriptedFormats formats; // puts the factory's registry back afterwards
    ASSERT_TRUE(RFID::CardReaderFactory::registerReader("EMV", RFID::CardReaderFactory::SamMaker(&EMV::CardReader::make)));
    const std::string firmware = tempDir();
    // The whole script is queued before the manager starts, since the manager consumes it
    // asynchronously: the search finds the tag, the token request fails with 204, and the presence
    // check then reports the tag gone.
    healthy(*driver, describe("Terminal Technologies", "Monet", "3.1"));
    driver->expect(Op::SearchTag).tag(NFC::Tag::EMV, Uid, {});
    driver->expect(Op::EMVGetToken).answer(answer(false, 204, {"TOK"}));
    driver->expect(Op::EMVCheckPresence).result(false);

    // The recorder is declared before the manager and so outlives it, which keeps late events from
    // reaching a destroyed object. It is attached before runAsync so that the first state change
    // is not missed.
    Recorder events;
    RFID::Manager manager(RFID::Config(scriptedSection(firmware)), std::make_shared<NFC::Reader>());
    events.attach(manager);
    manager.runAsync();
    ASSERT_TRUE(events.waitFor("state:1"));
    ASSERT_TRUE(guarded("enableRF", [&] { return manager.enableRF(true, 1, 0); }));
    // 204 arrives as 204 + 270 = 474 together with the reader's own error text, and the card still
    // comes with the event.
    ASSERT_TRUE(events.waitFor("autoread:EMV:474:readEMVtoken: Tap Error. Try Again"));
    auto card = events.lastCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->type(), 512);
    EXPECT_EQ(card->uidstr(), UidText);
    EXPECT_EQ(card->data().get("EMVtoken").toString(), "TOK");
    EXPECT_EQ(card->data().get("cardBrand").toString(), "");
    ASSERT_TRUE(events.waitFor("removed:" + UidText));
    // The terminal's error is still the manager's error after the tag has been removed.
    EXPECT_EQ(static_cast<int>(manager.error().code()), 474);
    std::filesystem::remove_all(firmware);
}

} // namespace
