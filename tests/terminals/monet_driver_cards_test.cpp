// The Monet driver with cards the terminal lends (DESFire, Ultralight), long record writes split
// by the card's version, SAMs classified by their ATR, and the delayed enabling failing.

#include "MonetDriverTesting.h"
#include "support/LogCapture.h"

#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCTag.h"
#include "sim/twn4/ModelFactory.h"
#include "sim/twn4/SamModel.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using test::SimDriver;
using test::Tapping;
using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) { return String::fromHex(text); }

std::shared_ptr<Sim::CardModel> card(const std::string& json)
{
    std::string error;
    auto model = Sim::ModelFactory::card(json, error);
    if (!model)
        throw std::runtime_error(error);
    return model;
}

std::vector<Bytes> hostFrames(const SimDriver& s, uint8_t code)
{
    std::vector<Bytes> out;
    for (const auto& f : s.sim->sideFrames())
        if (f.fromHost && !f.body.empty() && f.body[0] == code)
            out.push_back(f.body);
    return out;
}

// A DESFire card whose version names hardware major version `major`, with one record file of
// 80-byte records in application 1, free to write.
std::string desfire(const std::string& major)
{
    return R"({"kind":"desfire","uid":"04A1B2C3D4E5F6",
        "version":{"hw":"040101)" + major + R"(001A05","sw":"04010101041A05","batch":"BA34A1B2C3","week":1,"year":25},
        "applications":[{"aid":1,"files":[{"no":1,"type":"linear","recordSize":80,"maxRecords":4}]}]})";
}

// Searches until the card lent by the terminal is reported.
bool found(Tapping& s, int& type, Bytes& uid, Bytes& ats)
{
    for (int i = 0; i < 5; ++i) {
        type = 0;
        uid.clear();
        ats.clear();
        if (s.driver->searchTag(type, uid, ats, 1000) && type != 0)
            return true;
    }
    return false;
}

// A lent card: found with its type, UID (and the ATS of an ISO 14443-4 card), kept present by
// the way its kind is watched, and handed back to the terminal (NonEMVcardOver 02) once gone.
// The LEDs are only set on the terminal while such a card is present, and never to state 1.
TEST(MonetCards, LentCardsAreFoundWatchedAndHandedBack)
{
    struct Case
    {
        const char* name;
        std::string image;
        int type;
        Bytes uid;
        Bytes ats;
        bool desfire; // watched by the presence check (91 1C); else by searchTag (GET_VERSION)
    };
    const std::vector<Case> cases = {
        {"DESFire", desfire("01"), NFC::Tag::DESFire, hex("04A1B2C3D4E5F6"), hex("7577810280"), true},
        {"Ultralight EV1", R"({"kind":"ultralight-ev1","uid":"04112233445566"})", NFC::Tag::Ultralight,
         hex("04112233445566"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tapping s;
        s.sim->clearSideFrames();
        EXPECT_TRUE(s.driver->setLEDs(3)); // no card yet
        EXPECT_TRUE(hostFrames(s, 0x0C).empty());

        s.sim->placeCard(card(c.image));
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(found(s, type, uid, ats));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(uid, c.uid);
        EXPECT_EQ(ats, c.ats);

        s.sim->clearSideFrames();
        EXPECT_TRUE(s.driver->setLEDs(1));
        EXPECT_TRUE(hostFrames(s, 0x0C).empty());
        EXPECT_TRUE(s.driver->setLEDs(3));
        EXPECT_EQ(hostFrames(s, 0x0C), (std::vector<Bytes>{{0x0C, 0x03}}));

        s.sim->clearSideFrames();
        if (c.desfire) {
            EXPECT_TRUE(s.driver->ISO14443_checkPresence());
            EXPECT_EQ(hostFrames(s, 0x41), (std::vector<Bytes>{{0x41, 0x90, 0x20, 0x00, 0x00, 0x00}}));
        } else {
            type = 0;
            uid.clear();
            EXPECT_TRUE(s.driver->searchTag(type, uid, ats, 1000));
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(uid, c.uid);
            const auto frames = hostFrames(s, 0x4F);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].back(), 0x60) << String::toHex(frames[0]); // GET_VERSION, CRC_A left out
        }
        EXPECT_TRUE(hostFrames(s, 0x39).empty());

        s.sim->core()->removeCard();
        s.sim->clearSideFrames();
        if (c.desfire) {
            EXPECT_FALSE(s.driver->ISO14443_checkPresence());
        } else {
            EXPECT_FALSE(s.driver->searchTag(type, uid, ats, 1000));
        }
        EXPECT_EQ(hostFrames(s, 0x39), (std::vector<Bytes>{{0x39, 0x02}}));

        // Gone: the LEDs stay on the host, and the next search waits for the next tap.
        s.sim->clearSideFrames();
        EXPECT_TRUE(s.driver->setLEDs(3));
        EXPECT_TRUE(hostFrames(s, 0x0C).empty());
        type = 0;
        s.driver->searchTag(type, uid, ats, 200);
        EXPECT_EQ(type, 0);
    }
}

// The version answer's fifth byte (hardware major version) decides whether a long record write
// is split by the driver: 01 (EV1) splits a 72-byte write in two pass-throughs, 40 bytes less
// the last 16 first, then AF and the last 16; the flag is gone after one split. A card of
// another version (12) gets it whole, kept by the side channel for its own chaining. Exactly 56
// bytes are always split.
TEST(MonetCards, LongRecordWritesFollowTheCardsVersion)
{
    struct Step
    {
        size_t length;
        std::vector<int> lcs; // the Lc of each 3B/AF pass-through that went out
    };
    struct Case
    {
        const char* name;
        const char* major;
        bool ev1;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"EV1", "01", true, {{72, {55, 16}}, {72, {}}}},
        {"version 12", "12", false, {{72, {}}, {56, {39, 16}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tapping s;
        s.sim->placeCard(card(desfire(c.major)));
        int type = 0;
        Bytes uid, ats, answer;
        ASSERT_TRUE(found(s, type, uid, ats));
        ASSERT_TRUE(s.driver->ISO14443_TDX4({0x5A, 0x01, 0x00, 0x00}, answer));
        EXPECT_EQ(answer, Bytes{0x00});
        LogCapture log;
        ASSERT_TRUE(s.driver->ISO14443_TDX4({0x60}, answer));
        ASSERT_GE(answer.size(), 5u);
        EXPECT_EQ(answer[0], 0xAF);
        EXPECT_EQ(log.contains("[Monet] DESFire EV1 card!"), c.ev1);

        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.length);
            // 3B, file 1, offset 0, the data length, the data.
            const size_t data = step.length - 8;
            Bytes cmd{0x3B, 0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(data), 0x00, 0x00};
            for (size_t i = 0; i < data; ++i)
                cmd.push_back(static_cast<uint8_t>(i + 1));
            s.sim->clearSideFrames();
            answer.clear();
            ASSERT_TRUE(s.driver->ISO14443_TDX4(cmd, answer));
            std::vector<int> lcs;
            for (const auto& f : hostFrames(s, 0x41))
                lcs.push_back(f.size() > 5 ? f[5] : -1);
            EXPECT_EQ(lcs, step.lcs);
            const auto frames = hostFrames(s, 0x41);
            if (step.lcs.empty()) {
                // Kept whole by the side channel, which asks for the rest.
                EXPECT_EQ(answer, Bytes{0xAF});
                continue;
            }
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[0][2], 0x3B);
            EXPECT_EQ(frames[1][2], 0xAF);
            // The second frame carries the command's last 16 bytes.
            EXPECT_TRUE(std::equal(cmd.end() - 16, cmd.end(), frames[1].begin() + 6));
            EXPECT_EQ(answer, Bytes{0x00}); // the card's answer to the last frame
            Bytes abort{0xA7};
            s.driver->ISO14443_TDX4(abort, answer);
        }
    }
}

// A SAM of this terminal's own: its ATR decides what the daemon is handed. The reference MIFARE
// texts give the AV2 ATR; an ATR of neither kind is asked for once more.
struct ChangingSam : Sim::SamModel
{
    std::vector<Bytes> atrs;
    size_t powerOns = 0;
    Bytes atr() const override { return atrs[powerOns == 0 ? 0 : std::min(powerOns, atrs.size()) - 1]; }
    void powerOn() override { ++powerOns; }
};

// A T=0 ATR (no check byte) whose 15 historical bytes are the text.
Bytes textAtr(const std::string& text)
{
    Bytes atr{0x3B, 0x0F};
    atr.insert(atr.end(), text.begin(), text.end());
    return atr;
}

TEST(MonetSlots, SamsByTheirAtrWithASecondPowerOn)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> atrs;
        bool ok;
        size_t powerOns;
    };
    const Bytes av30 = textAtr("MIFARE SAM AV30");
    const Bytes plus = textAtr("MIFARE Plus SAM");
    const Bytes other = textAtr("Some other SAM!");
    const std::vector<Case> cases = {
        {"AV30 at once", {av30}, true, 1},
        {"Plus at once", {plus}, true, 1},
        {"AV30 at the second power-on", {other, av30}, true, 2},
        {"neither twice", {other, other}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDriver s;
        auto sam = std::make_shared<ChangingSam>();
        sam->atrs = c.atrs;
        ASSERT_TRUE(s.sim->core()->insertSam(1, sam));
        ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
        s.sim->clearSideFrames();
        Bytes atr;
        EXPECT_EQ(s.driver->ISO7816_powerOn(1, &atr), c.ok);
        EXPECT_EQ(hostFrames(s, 0x60), std::vector<Bytes>(c.powerOns, Bytes{0x60, 0x02}));
        EXPECT_EQ(sam->powerOns, c.powerOns);
        if (c.ok) {
            EXPECT_EQ(atr, NFC::MifareSAM::ExpectedATR_AV2);
            s.sim->clearSideFrames();
            EXPECT_EQ(s.driver->ISO7816_slotState(1), 2);
            EXPECT_TRUE(s.sim->sideFrames().empty());
        }
    }
}

// TapModeStart refused after the delayed first enabling, and again on its retry: the next
// status is false, once; the one after asks the terminal again.
TEST(MonetCards, DelayedEnablingFailingTwiceFailsStatusOnce)
{
    SimDriver s;
    s.driver->tapTiming().initialisationMs = 100;
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    Sim::MonetSimulator::Datagram refused;
    refused.fields = {{'R', "E01"}};
    s.sim->script(0x85, {refused});
    s.sim->script(0x85, {refused});
    s.sim->clearRequests();
    EXPECT_TRUE(s.driver->enableRF());
    ASSERT_TRUE(s.waitCommands(2, 10000));
    s.driver->isOpen(); // the callback is done
    EXPECT_EQ(s.commands(), (std::vector<std::pair<char, int>>{{'B', 0x85}, {'B', 0x85}}));
    s.sim->clearRequests();
    EXPECT_FALSE(s.driver->status());
    EXPECT_TRUE(s.commands().empty());
    EXPECT_TRUE(s.driver->status());
    EXPECT_EQ(s.commands(), (std::vector<std::pair<char, int>>{{'B', 0x80}}));
}

} // namespace
