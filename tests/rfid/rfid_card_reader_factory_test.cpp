// RFID::CardReaderFactory: how a detected tag becomes a card-format reader. Ultralight and
// DESFire tags run against the simulated reader with the card models (time-outs by fault
// injection); exact call sequences (the 0x99 answer of a payment terminal, the re-selections)
// against the scripted driver. Recording fake readers stand in for the formats.
#include "rfid/CardReaderFactory.h"
#include "support/RfidTesting.h"

#include "cards/Cards.h"
#include "cards/EMV/CardReader.h"
#include "cards/NDC/CardReader.h"
#include "cards/Pavik/CardReader.h"
#include "cards/PavikAcc/CardReader.h"
#include "cards/PavikFac/CardReader.h"
#include "cards/QuedarDES/CardReader.h"
#include "cards/QuedarLUC/CardReader.h"
#include "cards/QuedarLUCv2/CardReader.h"
#include "cards/TovasDESv1/CardReader.h"
#include "cards/UrbiDESv1/CardReader.h"
#include "cards/UrbiLUCv1/CardReader.h"
#include "cards/VornDESv1/CardReader.h"
#include "cards/VornDESv2/CardReader.h"
#include "cards/VornDESv3/CardReader.h"
#include "cards/VornDESv4/CardReader.h"
#include "cards/VornLUC/CardReader.h"
#include "cards/VornLUCv2/CardReader.h"
#include "nfc/DESFire.h"
#include "nfc/NFCSam.h"
#include "nfc/RawFrame.h"
#include "nfc/Ultralight.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <syslog.h>

using nlohmann::json;
using NfcTesting::Op;
using RFID::CardReaderFactory;
using Fault = Sim::ReaderCore::Fault;

namespace {

// The three argument lists a maker can have: tag and first SAM, the same plus an application ID,
// or tag and the whole SAM list.
enum class Form { FirstSam, FirstSamAid, AllSams };

// defaultAid matters only for FirstSamAid rows, where it replaces an application ID of 0.
struct Row {
    const char* name;
    Form form;
    unsigned int defaultAid;
};

// The template table, typed in from the factory's description.
const Row Rows[] = {
    {"QuedarDES", Form::FirstSam, 0},         {"QuedarLUC", Form::AllSams, 0},
    {"QuedarLUCv2", Form::AllSams, 0},        {"VornDESv1", Form::FirstSam, 0},
    {"VornDESv2", Form::FirstSamAid, 0xA9C002}, {"VornDESv3", Form::FirstSamAid, 0xA9C003},
    {"VornDESv4", Form::FirstSamAid, 0xA9C004}, {"TovasDESv1", Form::FirstSamAid, 0xF01010},
    {"VornLUC", Form::AllSams, 0},            {"VornLUCv2", Form::AllSams, 0},
    {"EMV", Form::FirstSam, 0},               {"Pavik", Form::AllSams, 0},
    {"PavikAcc", Form::AllSams, 0},           {"PavikFac", Form::AllSams, 0},
    {"UrbiDESv1", Form::FirstSam, 0},         {"UrbiLUCv1", Form::AllSams, 0},
    {"NDC", Form::AllSams, 0},
};

// What a maker received.
struct Made {
    // What a form doesn't pass is stored as null, an empty list or 0, so a test should compare
    // only the fields that belong to the form.
    std::string name;
    Form form;
    CardReaderFactory::Tag tag;
    CardReaderFactory::Sam sam;
    CardReaderFactory::Sams sams;
    unsigned int aid = 0;
};

// Tag at the start of the factory's lines. Two expected lines further down come without it: the
// EMV detection and the time-out of a page read.
const std::string P = "[RFIDCardReaderFactory] ";

// The two halves differ in shape: ultralight is a list of allowed template names, desfire an
// object that maps a hex application ID to a template name.
RFID::Config config(const json& ultralight, const json& desfire)
{
    return RFID::Config(json{{"cardTypes", {{"ultralight", ultralight}, {"desfire", desfire}}}});
}

// Two plain strings in braces become a JSON array; the pairs on the next line become an object.
const json DefaultUltralight = {"VornLUC", "VornLUCv2"};
const json DefaultDesfire = {{"A9C002", "VornDESv2"}, {"A9C003", "VornDESv3"}, {"A9C004", "VornDESv4"}};

// Each test runs with a recording fake in every row of the table, so a test can see which maker
// ran and with what arguments without any card format being read.
class Factory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry outlives the fixture, so it has to be saved before the first fake goes in.
        saved = CardReaderFactory::registry();
        for (const Row& row : Rows)
            ASSERT_TRUE(registerFake(row));
        // The tests compare whole lists of log lines, so one extra debug line would fail them.
        Log::setLevel(Log::Info); // the frame traces are debug lines
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
    }

    void TearDown() override
    {
        // The fakes hold a pointer to this fixture and must leave the registry before it is
        // destroyed. This also undoes the test that empties the registry and fills it with the
        // real readers.
        CardReaderFactory::restore(saved);
        Log::setLevel(Log::Debug);
    }

    // registerReader refuses a maker whose form isn't the row's, so the maker type is chosen from
    // row.form. The result tells whether the row took it.
    bool registerFake(const Row& row)
    {
        // Copied into a string that the lambdas capture by value, since they are called long after
        // this function has returned.
        const std::string name = row.name;
        switch (row.form) {
        case Form::FirstSam:
            // The generic lambda would not say which form it is; wrapping it in SamMaker does.
            return CardReaderFactory::registerReader(name, CardReaderFactory::SamMaker([this, name](auto tag, auto sam) {
                made.push_back({name, Form::FirstSam, tag, sam, {}, 0});
                return std::make_shared<RfidTesting::NamedReader>(name, tag);
            }));
        case Form::FirstSamAid:
            return CardReaderFactory::registerReader(
                name, CardReaderFactory::AidMaker([this, name](auto tag, auto sam, unsigned int aid) {
                    // The ID stored is the one the maker receives, after the factory has put in
                    // the row's default.
                    made.push_back({name, Form::FirstSamAid, tag, sam, {}, aid});
                    return std::make_shared<RfidTesting::NamedReader>(name, tag);
                }));
        case Form::AllSams:
            return CardReaderFactory::registerReader(
                name, CardReaderFactory::SamsMaker([this, name](auto tag, const CardReaderFactory::Sams& sams) {
                    // The list is copied into the record, so it can still be compared after create
                    // has returned.
                    made.push_back({name, Form::AllSams, tag, nullptr, sams, 0});
                    return std::make_shared<RfidTesting::NamedReader>(name, tag);
                }));
        }
        // Reached only with a value outside the three enumerators; SetUp would then stop the test.
        return false;
    }

    // The card in the simulated field, selected and typed as the reader facade does it.
    CardReaderFactory::Tag search(const std::shared_ptr<NFC::Driver>& through)
    {
        // searchTag fills in type, uid and ats, and these decide the class of the tag object.
        int type = 0;
        NFC::Bytes uid, ats;
        EXPECT_TRUE(through->searchTag(type, uid, ats, 100));
        const auto channel = std::make_shared<NFC::ISO14443>(through);
        // The class matters as well as the type: a tag typed Ultralight or DESFire but built by
        // Tag::make is turned down by the factory, as OtherTagTypes shows.
        if (type == NFC::Tag::Ultralight) return std::make_shared<NFC::Ultralight>(channel, uid, ats);
        if (type == NFC::Tag::DESFire) return std::make_shared<NFC::DESFire>(channel, uid, ats);
        return NFC::Tag::make(channel, type, uid, ats);
    }
    // Shorthand for the simulated reader; tests with a scripted driver pass their own.
    CardReaderFactory::Tag search() { return search(driver); }

    // Captured lines as "<E|W|I> text".
    std::vector<std::string> logged() const
    {
        std::vector<std::string> out;
        for (const auto& line : capture.lines()) {
            // A syslog priority may carry facility bits; the mask leaves the level alone to be
            // compared.
            const int p = line.priority & LOG_PRIMASK;
            // Any other level becomes a question mark, which matches no expected line.
            const char level = p == LOG_ERR ? 'E' : p == LOG_WARNING ? 'W' : p == LOG_INFO ? 'I' : '?';
            out.push_back(std::string(1, level) + " " + LogCapture::stripPrefix(line.text));
        }
        return out;
    }

    // Registry as it was before SetUp, put back by TearDown.
    std::shared_ptr<const CardReaderFactory::Registry> saved;
    // Filled by the fakes in call order. Tests that call the factory repeatedly clear it before a
    // call whose record they check.
    std::vector<Made> made;
    // Must stay declared before driver, whose initializer uses it: members are initialized in the
    // order of declaration.
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::shared_ptr<Sim::CoreDriver> driver = std::make_shared<Sim::CoreDriver>(core);
    // Captures from the construction of the fixture on, so lines from SetUp and from the card
    // search are in it too; tests clear it just before the call they check.
    LogCapture capture;
    // Two entries, so that receiving the first SAM and receiving the whole list can be told apart.
    const CardReaderFactory::Sams sams{NFC::SAM::make(nullptr, {0x3B}, 1), NFC::SAM::make(nullptr, {0x3B}, 4)};
};

// An EV1 card whose first byte of page 3 is chosen by the caller: 2 leads to VornLUCv2, 1 to
// VornLUC or, where that is allowed, UrbiLUCv1.
std::shared_ptr<Sim::UltralightCard> ev1(uint8_t page3Byte)
{
    auto card = Sim::UltralightCard::ultralightEV1({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 41);
    card->setPage(3, {page3Byte, 0x00, 0x00, 0x00});
    return card;
}

std::shared_ptr<Sim::UltralightCard> ultralightC(uint8_t lock0)
{
    auto card = Sim::UltralightCard::ultralightC({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    // setPage takes the whole page, so the page is read first and only lock byte 0, its third
    // byte, is replaced.
    NFC::Bytes page2 = card->page(2);
    page2[2] = lock0;
    card->setPage(2, page2);
    return card;
}

// UrbiLUCv1 is more than a permission: its presence changes the choice for version 1 cards.
// Neither this list nor the default one names a QuedarLUC format, so an Ultralight C gets a reader
// only with WithQuedar.
const json WithUrbi = {"VornLUC", "VornLUCv2", "UrbiLUCv1"};
const json WithQuedar = {"VornLUC", "VornLUCv2", "QuedarLUC", "QuedarLUCv2"};

} // namespace

TEST_F(Factory, UltralightFormatFromGetVersionAndOneCardByte)
{
    // The chip is told apart first, then one byte picks the format. On a C card only the low three
    // lock bits count: 0x04 & 0x07 is 4, so the second version; 0xF8 & 0x07 is 0, so the first.
    // The allowed list is checked last and offers no substitute: an EV1 of version 2 with only
    // VornLUC allowed gets no reader at all.
    const struct {
        const char* what;
        std::shared_ptr<Sim::UltralightCard> card;
        json allowed;
        const char* reader; // empty: none
        std::vector<std::string> lines;
    } cases[] = {
        {"EV1 version 2 beats UrbiLUCv1", ev1(2), WithUrbi, "VornLUCv2",
         {"I " + P + "Detected Ultralight EV1 card.", "I " + P + "Using template name : VornLUCv2"}},
        {"EV1 version 1 with UrbiLUCv1 allowed", ev1(1), WithUrbi, "UrbiLUCv1",
         {"I " + P + "Detected Ultralight EV1 card.", "I " + P + "Template UrbiLUCv1 found!",
          "I " + P + "Using template name : UrbiLUCv1"}},
        {"EV1 version 1 by default", ev1(1), DefaultUltralight, "VornLUC",
         {"I " + P + "Detected Ultralight EV1 card.", "I " + P + "Using template name : VornLUC"}},
        {"EV1 version 2 not allowed", ev1(2), json{"VornLUC"}, "",
         {"I " + P + "Detected Ultralight EV1 card.", "E " + P + "ERROR: Card template not allowed : VornLUCv2"}},
        {"C, lock bits clear", ultralightC(0x00), WithQuedar, "QuedarLUC",
         {"I " + P + "Detected Ultralight C card.", "I " + P + "Using template name : QuedarLUC"}},
        {"C, lock bits set", ultralightC(0x04), WithQuedar, "QuedarLUCv2",
         {"I " + P + "Detected Ultralight C card.", "I " + P + "Using template name : QuedarLUCv2"}},
        {"C, lock bits above the low three", ultralightC(0xF8), WithQuedar, "QuedarLUC",
         {"I " + P + "Detected Ultralight C card.", "I " + P + "Using template name : QuedarLUC"}},
        {"C with the default list", ultralightC(0x00), DefaultUltralight, "",
         {"I " + P + "Detected Ultralight C card.", "E " + P + "ERROR: Card template not allowed : QuedarLUC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The card has to be in the field before search, and the clearing comes after it, so that
        // what is checked below stems from create alone.
        core->placeCard(c.card);
        const auto tag = search();
        capture.clear();
        made.clear();
        // This resets the counters too; otherwise the search above would be counted and an EV1
        // would show one search instead of none.
        core->clearLog();
        const auto reader = CardReaderFactory::create(config(c.allowed, DefaultDesfire), tag, sams);
        EXPECT_EQ(logged(), c.lines);
        // The empty string stands for no reader; then no maker may have been called either.
        if (*c.reader) {
            ASSERT_TRUE(reader);
            EXPECT_EQ(reader->name(), c.reader);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].tag, tag);
            // Every Ultralight format in this table takes all SAMs, so the complete list must
            // arrive.
            EXPECT_EQ(made[0].sams, sams);
        } else {
            EXPECT_FALSE(reader);
            EXPECT_TRUE(made.empty());
        }
        // An Ultralight C is woken once after its NAK to GET_VERSION; an EV1 never.
        const bool isC = c.card->chipKind() == Sim::UltralightCard::Kind::UltralightC;
        EXPECT_EQ(core->counters().searches, isC ? 1u : 0u);
    }
}

TEST_F(Factory, GetVersionTimeOutsAreRetriedThreeTimes)
{
    core->placeCard(ev1(2));
    const auto tag = search();
    // The loop number says which card exchange stays unanswered: the first three, all of them
    // GET_VERSION. The fourth try gets its answer.
    for (int n = 1; n <= 3; ++n)
        core->injectFault({Fault::Kind::NoAnswer, Sim::ReaderCore::Medium::Card, -1, n, 0});
    capture.clear();
    core->clearLog();
    const auto reader = CardReaderFactory::create(config(DefaultUltralight, DefaultDesfire), tag, sams);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "VornLUCv2");
    // The spelling is that of the logged text and must match it letter for letter. The count
    // starts at 0, so the third retry shows 2.
    const std::string retry = "I " + P + "Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: ";
    EXPECT_EQ(logged(), (std::vector<std::string>{retry + "0)", retry + "1)", retry + "2)",
                                                  "I " + P + "Detected Ultralight EV1 card.",
                                                  "I " + P + "Using template name : VornLUCv2"}));
    // One re-selection after each time-out, none after the try that succeeded.
    EXPECT_EQ(core->counters().searches, 3u);
    EXPECT_EQ(core->counters().faultsFired, 3u);
}

TEST_F(Factory, FourthTimeOutTakesTheUltralightCPathWithExactlyFourReselections)
{
    auto scripted = NfcTesting::scriptedDriver();
    // This first search is used up by the test's own search(scripted) call; the later ones belong
    // to create.
    scripted->expect(Op::SearchTag).tag(NFC::Tag::Ultralight, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {});
    const NFC::Bytes getVersion = NFC::RawFrame::seal({0x60});
    // One first try and three retries make four rounds. The re-selections report failure on
    // purpose: the factory must go on to the next step all the same.
    for (int i = 0; i < 4; ++i) {
        scripted->expect(Op::TDX3).request(getVersion).fail();
        scripted->expect(Op::SearchTag).result(false);
    }
    // A READ returns 16 bytes, four pages of four, starting at the page asked for. Asking for page
    // 2 therefore puts lock byte 0 at index 2.
    NFC::Bytes pages2to5(16, 0x00);
    pages2to5[2] = 0x01; // lock byte 0, bit 0: the second version
    // After the fourth time-out the chip is taken for an Ultralight C and read from page 2,
    // command 0x30; no further GET_VERSION is in the script.
    scripted->expect(Op::TDX3).request(NFC::RawFrame::seal({0x30, 0x02})).reply(NFC::RawFrame::seal(pages2to5));

    const auto tag = search(scripted);
    capture.clear();
    const auto reader = CardReaderFactory::create(config(WithQuedar, DefaultDesfire), tag, sams);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "QuedarLUCv2");
    // The steps must all have been used, which rules out a factory that gives up early.
    NfcTesting::expectScriptDone(*scripted);
    // Re-selections only wake the card: time-out 0, results unused.
    const auto calls = scripted->calls();
    int reselections = 0;
    // Starts at 1 because call 0 is the test's own search, which uses another time-out.
    for (size_t i = 1; i < calls.size(); ++i) {
        if (calls[i].op == Op::SearchTag) {
            ++reselections;
            EXPECT_EQ(calls[i].args, std::vector<long>{0});
        }
    }
    EXPECT_EQ(reselections, 4);
    const std::string retry = "I " + P + "Timeout occured during getVersion() ===> Reset card state and retry (Retry cnt: ";
    // Three retry lines for four time-outs: the last one still wakes the card but announces no
    // retry, since none follows.
    EXPECT_EQ(logged(), (std::vector<std::string>{retry + "0)", retry + "1)", retry + "2)",
                                                  "I " + P + "Detected Ultralight C card.",
                                                  "I " + P + "Using template name : QuedarLUCv2"}));
}

TEST_F(Factory, TerminalWithoutGetVersionGivesNoReaderAtOnce)
{
    auto scripted = NfcTesting::scriptedDriver();
    scripted->expect(Op::SearchTag).tag(NFC::Tag::Ultralight, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {});
    // A failure that carries eight bytes of 0x99, unlike the plain fail() of a time-out. This
    // answer ends the attempt instead of starting the retries.
    scripted->expect(Op::TDX3).request(NFC::RawFrame::seal({0x60})).failWith(NFC::Bytes(8, 0x99));
    const auto tag = search(scripted);
    capture.clear();
    // Drops the search from the record, so the count below covers create only.
    scripted->clearCalls();
    // The QuedarLUC formats are allowed here, so a wrong turn into the Ultralight C path would
    // show up as further calls or a reader.
    EXPECT_FALSE(CardReaderFactory::create(config(WithQuedar, DefaultDesfire), tag, sams));
    NfcTesting::expectScriptDone(*scripted);
    EXPECT_EQ(scripted->calls().size(), 1u); // no retry, no re-selection
    EXPECT_EQ(logged(), std::vector<std::string>{"E " + P + "ERROR: Error during LUC Get Version command"});
    EXPECT_TRUE(made.empty());
}

TEST_F(Factory, UltralightCWhosePageCannotBeReadCountsAsTheFirstVersion)
{
    // Lock byte 0x07 would mean QuedarLUCv2 if it were read. Getting QuedarLUC below therefore
    // proves that the fallback was taken and not the card's own value.
    core->placeCard(ultralightC(0x07));
    const auto tag = search();
    // The NAK to GET_VERSION is the first exchange; the READ of page 2 the second.
    core->injectFault({Fault::Kind::NoAnswer, Sim::ReaderCore::Medium::Card, -1, 2, 0});
    capture.clear();
    const auto reader = CardReaderFactory::create(config(WithQuedar, DefaultDesfire), tag, sams);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "QuedarLUC");
    // The failed read leaves its own error line between the two lines of the factory, yet a reader
    // is still made.
    EXPECT_EQ(logged(), (std::vector<std::string>{"I " + P + "Detected Ultralight C card.", "E [0002] ERROR  Timeout",
                                                  "I " + P + "Using template name : QuedarLUC"}));
}

TEST_F(Factory, DesfireReaderFromTheFirstListedApplicationTheTableKnows)
{
    // AIDs come least significant byte first: F0 EE F0 is F0EEF0, 03 C0 A9 is A9C003.
    auto scripted = NfcTesting::scriptedDriver();
    // This search answers search(scripted) and types the tag as DESFire, so the object is built as
    // NFC::DESFire.
    scripted->expect(Op::SearchTag).tag(NFC::Tag::DESFire, {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
                                        {0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
    // The reply is a status byte 0x00 followed by three bytes for each application: six bytes, so
    // two applications.
    scripted->expect(Op::TDX4).request({0x6A}).reply({0x00, 0xF0, 0xEE, 0xF0, 0x03, 0xC0, 0xA9});
    const auto tag = search(scripted);
    // Without this class the factory would stop at its cast and the listing would not be tested.
    ASSERT_TRUE(std::dynamic_pointer_cast<NFC::DESFire>(tag));
    capture.clear();
    // The default table has no entry for F0EEF0, so the search goes on to the second application.
    const auto reader = CardReaderFactory::create(config(DefaultUltralight, DefaultDesfire), tag, sams);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "VornDESv3");
    ASSERT_EQ(made.size(), 1u);
    // The ID found on the card equals the row's default here; TemplateNamesReachTheirRowsMaker
    // uses 0x123456 to tell the two apart.
    EXPECT_EQ(made[0].aid, 0xA9C003u);
    EXPECT_EQ(made[0].sam, sams[0]);
    NfcTesting::expectScriptDone(*scripted);
    // All applications are listed before one is chosen, numbered from 1, with nothing after the
    // colon where the table has no name.
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "I " + P + "Detected DESFire card", "I " + P + "Application IDs found : 2",
                            "I " + P + "   [1] f0eef0 : ", "I " + P + "   [2] a9c003 : VornDESv3",
                            "I " + P + "Processing App ID   : a9c003", "I " + P + "Using template name : VornDESv3"}));
}

TEST_F(Factory, DesfireCardsWithoutAReader)
{
    // Builds a simulated card from a JSON image that gives only the application IDs, in the order
    // of the list.
    const auto image = [](const std::vector<uint32_t>& aids) {
        // Started as an explicit array, so a card without applications gets an empty list and not
        // a null.
        json apps = json::array();
        for (uint32_t aid : aids)
            apps.push_back({{"aid", aid}});
        return Sim::DESFireCard::fromJson(json{{"kind", "desfire"}, {"applications", apps}}.dump());
    };
    // The lines that the cases with two applications have in common; the lambda below returns a
    // copy with the case's own lines added.
    const std::vector<std::string> listed = {
        "I " + P + "Detected DESFire card", "I " + P + "Application IDs found : 2",
    };
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> lines = listed;
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    // The first case fixes the rule that matters most: the first ID with a table entry is final.
    // Its name Nope has no maker, so the result is no reader, although A9C002 behind it would have
    // given VornDESv2. The others end earlier: no ID known is a warning, while an empty card and a
    // failed listing are errors.
    const struct {
        const char* what;
        std::vector<uint32_t> aids;
        json table;
        bool failListing;
        std::vector<std::string> lines;
    } cases[] = {
        {"the first known AID's name makes no reader; the later AID is not tried",
         {0x000001, 0xA9C002},
         {{"000001", "Nope"}, {"A9C002", "VornDESv2"}},
         false,
         with({"I " + P + "   [1] 000001 : Nope", "I " + P + "   [2] a9c002 : VornDESv2",
               "I " + P + "Processing App ID   : 000001", "I " + P + "Using template name : Nope"})},
        {"no AID in the table",
         {0x000001, 0xA9C002},
         {{"F01010", "TovasDESv1"}},
         false,
         with({"I " + P + "   [1] 000001 : ", "I " + P + "   [2] a9c002 : ",
               "W " + P + "WARN: No supported applications found."})},
        {"empty card",
         {},
         DefaultDesfire,
         false,
         {"I " + P + "Detected DESFire card", "I " + P + "Application IDs found : 0",
          "E " + P + "ERROR: This is an empty card"}},
        {"listing fails",
         {0xA9C002},
         DefaultDesfire,
         true,
         {"I " + P + "Detected DESFire card",
          "E " + P + "ERROR: Could not read application IDs : Timeout waiting for transponder response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core->placeCard(image(c.aids));
        const auto tag = search();
        // Injected after the search, so exchange 1 is the request for the application list.
        if (c.failListing)
            core->injectFault({Fault::Kind::NoAnswer, Sim::ReaderCore::Medium::Card, -1, 1, 0});
        capture.clear();
        EXPECT_FALSE(CardReaderFactory::create(config(DefaultUltralight, c.table), tag, sams));
        EXPECT_EQ(logged(), c.lines);
        // Not cleared between the cases, because none of them may call a maker.
        EXPECT_TRUE(made.empty());
    }

    // The same listing through the simulator with the default table picks VornDESv2.
    core->placeCard(image({0x000001, 0xA9C002}));
    // Here 000001 has no table entry, so it is passed over; with an entry, as in the first case
    // above, it would have ended the search.
    const auto tag = search();
    capture.clear();
    // An empty SAM list doesn't prevent the reader: the maker gets a null SAM.
    const auto reader = CardReaderFactory::create(config(DefaultUltralight, DefaultDesfire), tag, {});
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->name(), "VornDESv2");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].aid, 0xA9C002u);
    EXPECT_EQ(made[0].sam, nullptr);
}

TEST_F(Factory, OtherTagTypes)
{
    // Only Ultralight, DESFire and EMV have a path of their own; other types end in an error that
    // shows the type as a decimal number. The last two rows pass the type check but fail the cast
    // to the chip's class.
    const struct {
        int type;
        std::vector<std::string> lines;
        const char* reader;
    } cases[] = {
        {NFC::Tag::ISO14443A, {"E " + P + "ERROR: Card type is not supported : 1"}, ""},
        {NFC::Tag::MifareClassic1K, {"E " + P + "ERROR: Card type is not supported : 4"}, ""},
        {NFC::Tag::Unknown, {"E " + P + "ERROR: Card type is not supported : 32768"}, ""},
        {NFC::Tag::EMV, {"I Detected EMV card", "I " + P + "Using template name : EMV"}, "EMV"},
        // Typed as a chip but not made as its class.
        {NFC::Tag::Ultralight, {"W " + P + "Not an Ultralight card"}, ""},
        {NFC::Tag::DESFire, {"I " + P + "Detected DESFire card", "W " + P + "Not a DESFire card."}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        capture.clear();
        made.clear();
        // No channel stands behind these tags, so the outcome has to come from the type and class
        // alone.
        const auto tag = NFC::Tag::make(nullptr, c.type, {0x01, 0x02, 0x03, 0x04}, {});
        // A default configuration is enough: the EMV reader is made without a list that names it.
        const auto reader = CardReaderFactory::create(RFID::Config(), tag, sams);
        EXPECT_EQ(logged(), c.lines);
        // No reader compares as an empty name, so all rows share one check.
        EXPECT_EQ(reader ? reader->name() : "", c.reader);
        if (reader) {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].sam, sams[0]);
        }
    }
}

TEST_F(Factory, TemplateNamesReachTheirRowsMaker)
{
    // One DESFire tag serves every row, the Ultralight formats included: with the template name
    // given, the tag's type plays no part.
    const auto tag = NFC::Tag::make(nullptr, NFC::Tag::DESFire, {0x01}, {});
    for (const Row& row : Rows) {
        // Every row is tried with two SAM lists and two application IDs, 17 x 2 x 2 = 68 calls.
        for (const auto& list : {sams, CardReaderFactory::Sams{}}) {
            for (unsigned int aid : {0u, 0x123456u}) {
                SCOPED_TRACE(std::string(row.name) + " sams " + std::to_string(list.size()) + " aid " + std::to_string(aid));
                capture.clear();
                made.clear();
                const auto reader = CardReaderFactory::createFromTemplateName(row.name, tag, list, aid);
                ASSERT_TRUE(reader);
                EXPECT_EQ(reader->name(), row.name);
                EXPECT_EQ(logged(), std::vector<std::string>{"I " + P + "Using template name : " + row.name});
                ASSERT_EQ(made.size(), 1u);
                const Made& m = made[0];
                EXPECT_EQ(m.name, row.name);
                // The fake stores its own form, so this shows that the row called the kind of
                // maker it declares.
                EXPECT_EQ(m.form, row.form);
                EXPECT_EQ(m.tag, tag);
                // front() on an empty vector is undefined, so the empty list is handled first;
                // such a list must reach the maker as a null SAM.
                const CardReaderFactory::Sam first = list.empty() ? nullptr : list.front();
                switch (row.form) {
                case Form::FirstSam: EXPECT_EQ(m.sam, first); break;
                case Form::FirstSamAid:
                    EXPECT_EQ(m.sam, first);
                    // An ID of 0 means that none was given: VornDESv3 then gets 0xA9C003, while
                    // 0x123456 is passed on unchanged.
                    EXPECT_EQ(m.aid, aid ? aid : row.defaultAid);
                    break;
                case Form::AllSams: EXPECT_EQ(m.sams, list); break;
                }
            }
        }
    }

    // Names must match exactly: other letter case, a trailing space or empty text finds no row.
    for (const char* name : {"vornDESv3", "VORNDESV3", "", "VornDESv3 ", "Unknown"}) {
        capture.clear();
        made.clear();
        EXPECT_FALSE(CardReaderFactory::createFromTemplateName(name, tag, sams, 0)) << name;
        // The name is logged before the lookup, so this line doesn't show that a reader was made.
        EXPECT_EQ(logged(), std::vector<std::string>{"I " + P + "Using template name : " + name});
        EXPECT_TRUE(made.empty());
    }
}

TEST_F(Factory, RegistrySeam)
{
    const auto tag = NFC::Tag::make(nullptr, NFC::Tag::DESFire, {0x01}, {});
    // Fits all three maker forms and makes nothing. If one of the refused registrations below took
    // effect, its row would return null and the two creations after them would fail.
    const auto other = [](auto...) -> CardReaderFactory::Reader { return nullptr; };
    // A name outside the table, or a maker of another form, changes nothing.
    EXPECT_FALSE(CardReaderFactory::registerReader("Foo", CardReaderFactory::SamMaker(other)));
    // VornDESv3 takes an application ID and EMV doesn't, so each of these three makers has the
    // wrong form for its row.
    EXPECT_FALSE(CardReaderFactory::registerReader("VornDESv3", CardReaderFactory::SamMaker(other)));
    EXPECT_FALSE(CardReaderFactory::registerReader("VornDESv3", CardReaderFactory::SamsMaker(other)));
    EXPECT_FALSE(CardReaderFactory::registerReader("EMV", CardReaderFactory::AidMaker(other)));
    // Both rows must still hold the fakes from SetUp.
    EXPECT_TRUE(CardReaderFactory::createFromTemplateName("VornDESv3", tag, sams, 0));
    EXPECT_TRUE(CardReaderFactory::createFromTemplateName("EMV", tag, sams, 0));

    // A row without a maker makes no reader, exactly as an unknown name.
    EXPECT_TRUE(CardReaderFactory::registerReader("VornDESv3", CardReaderFactory::AidMaker()));
    // The two creations above left lines and records behind, which would spoil the checks that
    // follow.
    capture.clear();
    made.clear();
    EXPECT_FALSE(CardReaderFactory::createFromTemplateName("VornDESv3", tag, sams, 0));
    EXPECT_EQ(logged(), std::vector<std::string>{"I " + P + "Using template name : VornDESv3"});
    EXPECT_TRUE(made.empty());
    // knows answers what createFromTemplateName would do, without making a reader.
    EXPECT_FALSE(CardReaderFactory::knows("VornDESv3"));
    // Needs a row with a maker in it; a name in the table isn't enough, as VornDESv3 has just
    // shown.
    EXPECT_TRUE(CardReaderFactory::knows("EMV"));
    EXPECT_FALSE(CardReaderFactory::knows("Foo"));
    EXPECT_TRUE(made.empty());

    // The built-in registration makes the readers of the formats built so far, and only those.
    CardReaderFactory::restore(nullptr);
    // The registry is emptied just before this. Otherwise a row that registerReaders leaves out
    // would keep its fake and still give a reader.
    Cards::registerReaders();
    for (const Row& row : Rows) {
        // Goes through the same call as the fakes did, so the real makers are also checked for the
        // form of their rows.
        const auto reader = CardReaderFactory::createFromTemplateName(row.name, tag, sams, 0);
        const std::string name = row.name;
        if (name == "VornDESv1") {
            // The cast gives null both for a missing reader and for one of another class, so each
            // branch checks presence and type at once.
            EXPECT_TRUE(std::dynamic_pointer_cast<VornDESv1::CardReader>(reader));
        } else if (name == "VornDESv2") {
            EXPECT_TRUE(std::dynamic_pointer_cast<VornDESv2::CardReader>(reader));
        } else if (name == "VornDESv3") {
            EXPECT_TRUE(std::dynamic_pointer_cast<VornDESv3::CardReader>(reader));
        } else if (name == "VornDESv4") {
            EXPECT_TRUE(std::dynamic_pointer_cast<VornDESv4::CardReader>(reader));
        } else if (name == "VornLUC") {
            EXPECT_TRUE(std::dynamic_pointer_cast<VornLUC::CardReader>(reader));
        } else if (name == "VornLUCv2") {
            EXPECT_TRUE(std::dynamic_pointer_cast<VornLUCv2::CardReader>(reader));
        } else if (name == "EMV") {
            EXPECT_TRUE(std::dynamic_pointer_cast<EMV::CardReader>(reader));
        } else if (name == "QuedarDES") {
            EXPECT_TRUE(std::dynamic_pointer_cast<QuedarDES::CardReader>(reader));
        } else if (name == "QuedarLUC") {
            EXPECT_TRUE(std::dynamic_pointer_cast<QuedarLUC::CardReader>(reader));
        } else if (name == "QuedarLUCv2") {
            EXPECT_TRUE(std::dynamic_pointer_cast<QuedarLUCv2::CardReader>(reader));
        } else if (name == "TovasDESv1") {
            EXPECT_TRUE(std::dynamic_pointer_cast<TovasDESv1::CardReader>(reader));
        } else if (name == "NDC") {
            EXPECT_TRUE(std::dynamic_pointer_cast<NDC::CardReader>(reader));
        } else if (name == "UrbiLUCv1") {
            EXPECT_TRUE(std::dynamic_pointer_cast<UrbiLUCv1::CardReader>(reader));
        } else if (name == "UrbiDESv1") {
            EXPECT_TRUE(std::dynamic_pointer_cast<UrbiDESv1::CardReader>(reader));
        } else if (name == "Pavik") {
            EXPECT_TRUE(std::dynamic_pointer_cast<Pavik::CardReader>(reader));
        } else if (name == "PavikFac") {
            EXPECT_TRUE(std::dynamic_pointer_cast<PavikFac::CardReader>(reader));
        } else if (name == "PavikAcc") {
            EXPECT_TRUE(std::dynamic_pointer_cast<PavikAcc::CardReader>(reader));
        } else {
            // A row added to the table without a branch above ends here and is expected to make no
            // reader.
            EXPECT_FALSE(reader) << name;
        }
        // knows must agree with what was really made, row by row, for the real makers as well.
        EXPECT_EQ(CardReaderFactory::knows(name), static_cast<bool>(reader)) << name;
    }
    // The list was last cleared before the registry was emptied, so a fake that had survived and
    // run in this loop would show here.
    EXPECT_TRUE(made.empty());
}
