// The NDC carrier reader against the DESFire card model (in process): preparing blank, prepared
// and foreign cards, listing applications, and creating applications through their own readers
// with the MIFARE SAM model. Card images, the card master key and the expected lists come from
// the independent Python cross-check (golden/ndc.txt); card exchanges are counted from the
// reader core's log.
#include "String.h"
#include "cards/Cards.h"
#include "cards/NDC/CardReader.h"
#include "nfc/MifareSAM.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/DeploymentKeys.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/VornDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

using NFC::Bytes;
using NFC::DESFire;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;
using DESFireReaderTesting::logged;
using DESFireReaderTesting::Rig;

namespace {

GoldenCase ndcGolden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("ndc.txt");
    return findGolden(cases, op, name);
}

std::string ndcImage(const std::string& name) { return DESFireReaderTesting::goldenText(ndcGolden("image", name), "json"); }
nlohmann::json ndcList(const std::string& name)
{
    return nlohmann::json::parse(DESFireReaderTesting::goldenText(ndcGolden("read", name), "json"));
}
Bytes masterKey() { return ndcGolden("key", "ndc_master").b("key"); }

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The card master key in the process's deployment keys (or none), restored to none afterwards.
class Keys {
public:
    explicit Keys(bool withMaster = true)
    {
        nlohmann::json file = nlohmann::json::object();
        if (withMaster) file["ndcCardMasterKey"] = String::toHex(masterKey());
        test::writeFile(m_dir.file("keys.json"), file.dump());
        RFID::DeploymentKeys::load(m_dir.file("keys.json"));
    }
    ~Keys()
    {
        test::writeFile(m_dir.file("keys.json"), "{}");
        RFID::DeploymentKeys::load(m_dir.file("keys.json"));
    }

private:
    test::TempDir m_dir{"vorn-ndc-keys"};
};

class Ndc : public ::testing::Test {
protected:
    void setUp(const std::string& card, bool withSam = false)
    {
        reader.reset();
        sams.clear();
        rig = std::make_unique<Rig>(ndcImage(card));
        if (withSam) {
            auto sam = VornDESTesting::unlockedSam(*rig);
            ASSERT_TRUE(sam);
            sams.push_back(sam);
        }
        reader = std::make_shared<NDC::CardReader>(rig->tag, sams);
        clear();
    }
    void clear()
    {
        rig->clear();
        capture.clear();
    }
    bool logs(const std::string& text, char level = 'I') const
    {
        return logged(capture, std::string(1, level) + " [NDC] " + text);
    }
    const Sim::DESFireCard::Application& picc() const { return rig->model->picc(); }
    // No captured line, from the start of the test, holds the card master key in any case.
    void expectKeyNeverLogged() const
    {
        const std::string hex = String::toHex(masterKey());
        for (const auto& line : whole.lines()) {
            EXPECT_EQ(line.text.find(hex), std::string::npos) << line.text;
            EXPECT_EQ(line.text.find(lower(hex)), std::string::npos) << line.text;
        }
    }

    LogCapture whole;
    LogCapture capture;
    std::unique_ptr<Rig> rig;
    NDC::CardReader::Sams sams;
    std::shared_ptr<NDC::CardReader> reader;
};

// --- applicationName -------------------------------------------------------------------------------

TEST(NdcNames, TableOfApplications)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0x415431, "UrbiDESv1-Dummy"}, {0xA9C002, "VornDESv2"}, {0xA9C003, "VornDESv3"}, {0xA9C004, "VornDESv4"},
        {0xF01010, "UrbiDESv1"},       {0xA9D000, "DRAV#0"},    {0xA9D00C, "DRAV#12"},   {0xA9DFFF, "DRAV#4095"},
        {0xA9CFFF, "Unknown"},         {0xA9E000, "Unknown"},   {0xF0EEF0, "Unknown"},   {0x000005, "Unknown"},
        {0x000000, "Unknown"},
    };
    for (const auto& [aid, name] : cases) EXPECT_EQ(NDC::CardReader::applicationName(aid), name) << std::hex << aid;
}

// --- create ------------------------------------------------------------------------------------------

TEST_F(Ndc, CreatePreparesBlankAndPreparedCards)
{
    Keys keys;
    enum Key { Default, Master };
    struct Case
    {
        const char* card;
        bool prePerso;
        bool warned;      // the card refused the default key
        Key key;          // key 0 afterwards
        bool keyChanged;
    } const cases[] = {
        {"ndc_blank", false, false, Master, true},
        {"ndc_blank", true, false, Default, false},
        {"ndc_carrier", true, true, Default, true},
        {"ndc_carrier", false, true, Master, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + (c.prePerso ? " pre-perso" : " final"));
        setUp(c.card);
        auto card = reader->create(c.prePerso);
        ASSERT_TRUE(card) << reader->error().what();
        EXPECT_EQ(card->name(), "NDC");
        EXPECT_EQ(card->data()["templates/_size"].type(), Variant::Int);
        EXPECT_EQ(card->data()["templates/_size"].toInt(), 0);
        EXPECT_EQ(logs("WARN: Card has already been initialized", 'W'), c.warned);
        EXPECT_TRUE(logs(c.warned ? "Current card key : card master, 16 bytes" : "Current card key : default, 16 bytes"));
        EXPECT_EQ(logs("Changing card master key : 16 bytes"), c.keyChanged);
        // Formatted, the settings written, the key changed only when it differs.
        EXPECT_EQ(rig->count(0xFC), 1u);
        EXPECT_EQ(rig->count(0x54), 1u);
        EXPECT_EQ(rig->count(0xC4), c.keyChanged ? 1u : 0u);
        EXPECT_EQ(rig->model->application(0x123456), nullptr);
        EXPECT_EQ(rig->model->application(0xA9D00C), nullptr);
        EXPECT_EQ(picc().keySettings, 0x0F);
        EXPECT_EQ(picc().keys[0].value, c.key == Master ? masterKey() : Bytes(16, 0));
    }
    expectKeyNeverLogged();
}

TEST_F(Ndc, CreateRefusesWhatItCannotFinish)
{
    struct Case
    {
        const char* card;
        bool prePerso;
        bool withKey; // "ndcCardMasterKey" configured
        const char* error; // empty: succeeds
    } const cases[] = {
        // Neither key: fails at the second authentication, nothing formatted.
        {"ndc_foreign", false, true, "authenticate: "},
        {"ndc_foreign", true, true, "authenticate: "},
        // No key configured: refused once it is needed, before the format.
        {"ndc_blank", false, false, "create: No card master key configured"},
        {"ndc_carrier", true, false, "create: No card master key configured"},
        {"ndc_blank", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + (c.prePerso ? " pre-perso" : " final") + (c.withKey ? "" : " no key"));
        Keys keys(c.withKey);
        setUp(c.card);
        const Bytes key = picc().keys[0].value;
        auto card = reader->create(c.prePerso);
        if (!*c.error) {
            ASSERT_TRUE(card) << reader->error().what();
            EXPECT_EQ(picc().keys[0].value, Bytes(16, 0));
            continue;
        }
        EXPECT_FALSE(card);
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what().rfind(c.error, 0), 0u) << reader->error().what();
        EXPECT_EQ(rig->count(0xFC), 0u);
        EXPECT_EQ(rig->count(0xC4), 0u);
        EXPECT_TRUE(rig->model->application(0x123456) || rig->model->application(0xA9D00C));
        EXPECT_EQ(picc().keys[0].value, key);
    }
    expectKeyNeverLogged();
}

// The card taken away after any exchange of a create: the next create on the same reader,
// with the card back, finishes the preparation.
TEST_F(Ndc, CreateCutAtAnyExchangeIsFinishedByTheNext)
{
    Keys keys;
    setUp("ndc_blank");
    ASSERT_TRUE(reader->create(false)) << reader->error().what();
    const size_t exchanges = rig->commands().size();
    ASSERT_GE(exchanges, 8u);
    for (size_t i = 1; i <= exchanges; ++i) {
        SCOPED_TRACE("card leaves after exchange " + std::to_string(i));
        setUp("ndc_blank");
        rig->core->injectFault({Fault::Kind::CardLeaves, Medium::Card, -1, static_cast<int>(i), 0});
        // Cut after its last exchange, the create itself has finished.
        EXPECT_EQ(static_cast<bool>(reader->create(false)), i == exchanges);
        rig->core->placeCard(rig->model);
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(rig->driver->searchTag(type, uid, ats, 1000));
        clear();
        auto card = reader->create(false);
        ASSERT_TRUE(card) << reader->error().what();
        EXPECT_EQ(rig->commands().front(), 0x5A);
        EXPECT_EQ(card->data()["templates/_size"].toInt(), 0);
        EXPECT_EQ(picc().keySettings, 0x0F);
        EXPECT_EQ(picc().keys[0].value, masterKey());
        EXPECT_EQ(rig->model->application(0x123456), nullptr);
    }
    expectKeyNeverLogged();
}

// --- read --------------------------------------------------------------------------------------------

TEST_F(Ndc, ReadListsTheApplicationsInCardOrder)
{
    struct Case
    {
        const char* card;
        std::vector<uint8_t> commands; // select, GetApplicationIDs and its further frames
    } const cases[] = {
        {"ndc_two", {0x5A, 0x6A}},
        {"ndc_twenty", {0x5A, 0x6A, 0xAF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        setUp(c.card);
        auto card = reader->read(3, 3);
        ASSERT_TRUE(card) << reader->error().what();
        EXPECT_EQ(card->name(), "NDC");
        EXPECT_EQ(card->data().toJson(), ndcList(c.card)) << card->data().toJson().dump();
        EXPECT_EQ(card->data()["templates/_size"].type(), Variant::Int);
        EXPECT_EQ(rig->commands(), c.commands);
        EXPECT_TRUE(logs("Reading Card."));
    }
    // The pair of the issue, spelled out.
    setUp("ndc_two");
    auto card = reader->read(0, 0);
    ASSERT_TRUE(card);
    const VariantMap& map = card->data();
    EXPECT_EQ(map["templates/_size"].toInt(), 2);
    EXPECT_EQ(map["templates/0/name"].toString(), "VornDESv3");
    EXPECT_EQ(map["templates/0/aid"].toString(), "a9c003");
    EXPECT_EQ(map["templates/1/name"].toString(), "DRAV#12");
    EXPECT_EQ(map["templates/1/aid"].toString(), "a9d00c");
    EXPECT_EQ(ndcList("ndc_twenty")["templates"].size(), 20u);
}

TEST_F(Ndc, ReadFailuresAreReported)
{
    struct Case
    {
        int failAt;     // card exchange answered with `status`
        uint8_t status;
        const char* operation;
        DESFire::Error error;
    } const cases[] = {
        {1, 0xA0, "selectApplication", DESFire::ApplicationNotFound},
        {2, 0x9D, "getApplicationIds", DESFire::PermissionDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        setUp("ndc_two");
        ASSERT_TRUE(reader->read(0, 0));
        rig->core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, c.failAt, c.status});
        EXPECT_FALSE(reader->read(0, 0));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(reader->error().what(), std::string(c.operation) + ": " + reader->desfire()->errorstr(c.error));
        // The card read before stays held.
        ASSERT_TRUE(reader->activeCard());
        EXPECT_EQ(reader->activeCard()->data()["templates/_size"].toInt(), 2);
    }
    // Another kind of tag.
    auto other = std::make_shared<NDC::CardReader>(NFC::Tag::make(nullptr, NFC::Tag::Ultralight, {0x04}, {}),
                                                   NDC::CardReader::Sams{});
    EXPECT_FALSE(other->read(0, 0));
    EXPECT_EQ(other->error().code(), 202);
    EXPECT_EQ(other->error().what(), "read: Not a DESFire card");
}

// --- write -------------------------------------------------------------------------------------------

// The built-in registration for the applications' readers, put back afterwards.
class NdcWrite : public Ndc {
protected:
    void SetUp() override
    {
        RFID::CardReaderFactory::restore(nullptr);
        Cards::registerReaders();
    }
    void TearDown() override { RFID::CardReaderFactory::restore(saved); }

    static VariantMap request(const nlohmann::json& templates)
    {
        VariantMap map;
        map.fromJson(nlohmann::json{{"templates", templates}});
        return map;
    }
    // The SAM of the key plan in slot 1, powered but not unlocked: its keys cannot be used.
    std::shared_ptr<NFC::MifareSAM> lockedSamInSlot1()
    {
        EXPECT_TRUE(rig->core->insertSam(1, Sim::MifareSamModel::fromJson(DESFireReaderTesting::image("vorndesv3_sam"))));
        auto slot = std::make_shared<NFC::ISO7816>(rig->driver, 1);
        Bytes atr;
        EXPECT_TRUE(slot->powerOn(&atr));
        auto sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        EXPECT_TRUE(sam->setDefaultPPS());
        return sam;
    }

    std::shared_ptr<const RFID::CardReaderFactory::Registry> saved = RFID::CardReaderFactory::registry();
    Keys keys;
};

TEST_F(NdcWrite, CreatesTheListedApplicationBesideTheOthers)
{
    setUp("ndc_carrier", true);
    const auto before = picc();
    // No card held yet: the write lists the card first.
    auto card = reader->write(request({{{"name", "VornDESv3"}, {"aid", "a9c003"}, {"sam", 0}}}));
    ASSERT_TRUE(card) << reader->error().what();
    const VariantMap& map = card->data();
    EXPECT_EQ(map["templates/_size"].toInt(), 1);
    EXPECT_EQ(map["templates/_size"].type(), Variant::Int);
    EXPECT_EQ(map["templates/0/name"].toString(), "VornDESv3");
    EXPECT_EQ(map["templates/0/aid"].toString(), "a9c003");
    EXPECT_EQ(map["templates/0/sam"], Variant(0));
    EXPECT_TRUE(logs("WARN: Creating Application VornDESv3 with aid : A9C003", 'W'));
    // Created and initialised by its own reader, beside the other one; the card level untouched.
    const auto* app = rig->model->application(0xA9C003);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->files.at(0).data[0], 1); // "state/status"
    EXPECT_TRUE(rig->model->application(0xA9D00C));
    EXPECT_EQ(picc().keySettings, before.keySettings);
    EXPECT_EQ(picc().keys[0].value, before.keys[0].value);
    EXPECT_EQ(rig->count(0xFC), 0u);
    EXPECT_EQ(rig->count(0x54), 0u);
    auto listed = reader->read(0, 0);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->data()["templates/0/name"].toString(), "VornDESv3");
    EXPECT_EQ(listed->data()["templates/1/name"].toString(), "DRAV#12");

    // The manager's order: create, then write (the first SAM when the entry names none); a
    // later create starts again from a select of the card level, not from what the
    // application's reader left selected.
    ASSERT_TRUE(reader->create(false)) << reader->error().what();
    ASSERT_TRUE(reader->write(request({{{"name", "VornDESv4"}, {"aid", "a9c004"}}}))) << reader->error().what();
    EXPECT_TRUE(rig->model->application(0xA9C004));
    EXPECT_EQ(rig->model->application(0xA9C003), nullptr);
    clear();
    ASSERT_TRUE(reader->create(true)) << reader->error().what();
    ASSERT_FALSE(rig->commands().empty());
    EXPECT_EQ(rig->commands().front(), 0x5A);
    EXPECT_EQ(picc().keys[0].value, Bytes(16, 0));
    EXPECT_EQ(rig->model->application(0xA9C004), nullptr);
    expectKeyNeverLogged();
}

TEST_F(NdcWrite, NoEntriesLeaveAnEmptyMap)
{
    setUp("ndc_carrier", true);
    ASSERT_TRUE(reader->read(0, 0));
    clear();
    auto card = reader->write(VariantMap());
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_TRUE(card->data().empty());
    EXPECT_TRUE(rig->commands().empty());
}

// Every refusal: an empty result with code 202, nothing created by the failing entry, and the
// applications created before it still on the card.
TEST_F(NdcWrite, FailuresStopTheWrite)
{
    const nlohmann::json v3 = {{"name", "VornDESv3"}, {"aid", "a9c003"}, {"sam", 0}};
    struct Case
    {
        const char* what;
        nlohmann::json templates;
        bool withSam;      // the unlocked SAM in slot 0
        bool lockedSlot1;  // a SAM in slot 1 that cannot be used
        const char* error; // the whole error, or its start when it ends with ':'
        bool v3Created;    // VornDESv3 created before the failing entry
    } const cases[] = {
        {"no SAM in the slot", {{{"name", "VornDESv3"}, {"aid", "a9c003"}, {"sam", 3}}}, true, false,
         "write: No active SAM in slot : 3", false},
        {"no SAM at all", {{{"name", "VornDESv3"}, {"aid", "a9c003"}}}, false, false, "write: No active SAM in slot : 0",
         false},
        {"unknown template", {v3, {{"name", "Foo"}, {"aid", "123456"}}}, true, false,
         "createApplication: Could not find template : Foo", false},
        {"the carrier itself", {v3, {{"name", "NDC"}, {"aid", "000000"}}}, true, false,
         "write: NDC cannot be created on a carrier", false},
        {"failing creation", {v3, {{"name", "VornDESv4"}, {"aid", "a9c004"}, {"sam", 1}}}, true, true, "authenticate:",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUp("ndc_carrier", c.withSam);
        if (c.lockedSlot1) {
            auto locked = lockedSamInSlot1();
            ASSERT_TRUE(locked);
            sams.push_back(locked);
            reader = std::make_shared<NDC::CardReader>(rig->tag, sams);
        }
        ASSERT_TRUE(reader->read(0, 0));
        const auto held = reader->activeCard()->data();
        clear();
        EXPECT_FALSE(reader->write(request(c.templates)));
        EXPECT_EQ(reader->error().code(), 202);
        const std::string error = c.error;
        if (error.back() == ':')
            EXPECT_EQ(reader->error().what().rfind(error, 0), 0u) << reader->error().what();
        else
            EXPECT_EQ(reader->error().what(), error);
        EXPECT_EQ(static_cast<bool>(rig->model->application(0xA9C003)), c.v3Created);
        if (!c.v3Created) EXPECT_TRUE(rig->commands().empty());
        EXPECT_TRUE(rig->model->application(0xA9D00C));
        EXPECT_EQ(reader->activeCard()->data(), held);
    }
}

} // namespace
