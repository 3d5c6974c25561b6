// The simulated reader core and its in-process driver, through the NFC channels.
#include "nfc/ISO14443.h"
#include "nfc/ISO7816.h"
#include "nfc/NFCTag.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/SimpleSam.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <chrono>

using NFC::Bytes;
using Sim::ReaderCore;
using Fault = ReaderCore::Fault;

namespace {

// Drives the simulated core without a serial line: each test changes the scene on the core (card,
// SAM, fault) and then looks at the effect through the driver and the NFC channel objects built on
// it. The fixture shares one core between test and driver, so a card placed on the core is what
// the next searchTag finds. A card must be selected by searchTag before it answers, and a SAM slot
// is powered before it is used. Checks rest on the answers as well as on the core's own records:
// counters, log, slot states and pending faults.
class Twn4Core : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<ReaderCore>();
        driver = std::make_shared<Sim::CoreDriver>(core);
        // A failed open is fatal here, which also keeps the test body from running on a closed
        // driver.
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        picc = std::make_shared<NFC::ISO14443>(driver);
    }

    std::shared_ptr<ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<NFC::ISO14443> picc;
};

TEST_F(Twn4Core, SearchTypesTheCardInTheField)
{
    int type = 0;
    Bytes uid, ats;
    // With nothing in the field the search fails, yet it still counts as a search.
    EXPECT_FALSE(driver->searchTag(type, uid, ats, 0));
    EXPECT_EQ(core->counters().searches, 1u);

    for (const auto& r : Twn4Testing::typingCases()) {
        core->placeCard(std::make_shared<Sim::SimpleCard>(Bytes{1, 2, 3, 4}, r.atqa, r.sak, r.ats, r.twn4Type));
        // Only the cases with twn4Type 0x80 give an ATS back. The others must leave ats empty, so
        // bytes kept from an earlier round would spoil the check.
        ats.clear();
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        EXPECT_EQ(type, r.type) << int(r.sak) << " " << r.atqa;
        EXPECT_EQ(uid, (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(ats, r.twn4Type == 0x80 ? r.ats : Bytes{});
    }
}

TEST_F(Twn4Core, FramesAndInformationFieldsReachOnlyTheSelectedCard)
{
    auto card = Sim::SimpleCard::ultralight({4, 1, 2, 3, 4, 5, 6});
    core->placeCard(card);
    Bytes answer;
    EXPECT_FALSE(picc->TDX3(Sim::CardModel::withCrcA({0x30, 0x04}), answer)) << "not selected yet";

    int type;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));
    EXPECT_EQ(card->activations(), 1);
    ASSERT_TRUE(picc->TDX3(Sim::CardModel::withCrcA({0x30, 0x04}), answer));
    // The simple card echoes the frame, and TDX3 hands it over raw, with the two CRC bytes still
    // on it.
    EXPECT_EQ(answer, Sim::CardModel::withCrcA({0x30, 0x04}));
    Bytes bad = Sim::CardModel::withCrcA({0x30, 0x04});
    bad.back() ^= 1;
    EXPECT_FALSE(picc->TDX3(bad, answer)) << "a card stays mute on a bad CRC_A";
    EXPECT_FALSE(picc->TDX4({0x60}, answer)) << "no ISO 14443-4 without an ATS";
    // False although the card has not been removed; the DESFire below passes the same check once
    // it is selected.
    EXPECT_FALSE(picc->checkPresence());

    // A swap: the new card must be selected before it answers.
    auto desfire = Sim::SimpleCard::desfire({4, 9, 9, 9, 9, 9, 9});
    core->placeCard(desfire);
    // Placing a card over another one deactivates the old one; no removeCard is needed in between.
    EXPECT_EQ(card->deactivations(), 1);
    EXPECT_FALSE(picc->TDX4({0x60}, answer));
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));
    EXPECT_TRUE(picc->checkPresence());
    ASSERT_TRUE(picc->TDX4({0x60}, answer));
    EXPECT_EQ(answer, Bytes{0x60});

    core->removeCard();
    EXPECT_FALSE(picc->checkPresence());
    EXPECT_FALSE(picc->TDX4({0x60}, answer));

    auto log = core->log();
    size_t cardEntries = 0;
    for (const auto& e : log)
        cardEntries += e.medium == ReaderCore::Medium::Card;
    // Seven is the number of TDX3 and TDX4 calls made above, three plus four, answered or not; the
    // three checkPresence calls are not part of that sum.
    EXPECT_EQ(cardEntries, 7u);
}

TEST_F(Twn4Core, FaultsFireOnTheChosenExchange)
{
    auto card = Sim::SimpleCard::desfire({4, 1, 1, 1, 1, 1, 1});
    core->placeCard(card);
    int type;
    Bytes uid, ats, answer;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));

    // The last two numbers are the exchange to hit, counted from now, and the fault's value. With
    // 2 and 1 the first exchange passes whole and the second answer shrinks from 01 02 to 01.
    core->injectFault({Fault::Kind::Truncate, ReaderCore::Medium::Card, -1, 2, 1});
    ASSERT_TRUE(picc->TDX4({0x01, 0x02}, answer));
    EXPECT_EQ(answer, (Bytes{0x01, 0x02})) << "armed for the second exchange";
    ASSERT_TRUE(picc->TDX4({0x01, 0x02}, answer));
    EXPECT_EQ(answer, Bytes{0x01});

    // Bits are counted through the answer from the low bit of its first byte: 9 is bit 1 of the
    // second byte, so 0x02 becomes 0x00.
    core->injectFault({Fault::Kind::FlipBit, ReaderCore::Medium::Card, -1, 1, 9});
    ASSERT_TRUE(picc->TDX4({0x01, 0x02}, answer));
    EXPECT_EQ(answer, (Bytes{0x01, 0x00}));

    // On a card exchange the status is the first byte of the answer, so 00 02 turns into AE 02.
    core->injectFault({Fault::Kind::ReplaceStatus, ReaderCore::Medium::Card, -1, 1, 0xAE});
    ASSERT_TRUE(picc->TDX4({0x00, 0x02}, answer));
    EXPECT_EQ(answer, (Bytes{0xAE, 0x02}));

    core->injectFault({Fault::Kind::NoAnswer, ReaderCore::Medium::Card, -1, 1, 0});
    EXPECT_FALSE(picc->TDX4({0x01}, answer));

    core->injectFault({Fault::Kind::Delay, ReaderCore::Medium::Card, -1, 1, 60});
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(picc->TDX4({0x01}, answer));
    // Only a lower bound is checked, as a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));

    core->injectFault({Fault::Kind::CardLeaves, ReaderCore::Medium::Card, -1, 1, 0});
    ASSERT_TRUE(picc->TDX4({0x01}, answer)) << "the exchange itself completes";
    EXPECT_EQ(core->card(), nullptr);
    EXPECT_FALSE(picc->TDX4({0x01}, answer));
    // Six faults were injected so far and each fired once; a fired fault is used up and leaves the
    // pending list.
    EXPECT_EQ(core->counters().faultsFired, 6u);
    EXPECT_EQ(core->pendingFaults(), 0u);

    // The same card object can come back, but it has to be selected again.
    core->placeCard(card);
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 100));
    // Silent lets the exchange that triggers it finish. The fault itself is then spent, but the
    // silence lasts until setSilent(false).
    core->injectFault({Fault::Kind::Silent, ReaderCore::Medium::Any, -1, 1, 0});
    ASSERT_TRUE(picc->TDX4({0x01}, answer));
    EXPECT_FALSE(driver->status());
    EXPECT_FALSE(picc->TDX4({0x01}, answer));
    core->setSilent(false);
    EXPECT_TRUE(driver->status());
}

TEST_F(Twn4Core, SamSlotsPowerSpeakTheirProtocolAndCanBePulled)
{
    const Bytes atr{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};
    auto sam = std::make_shared<Sim::SimpleSam>(atr);
    EXPECT_EQ(driver->ISO7816_slotState(0), 0);
    ASSERT_TRUE(core->insertSam(0, sam));
    EXPECT_EQ(core->slotState(0), ReaderCore::Present);

    NFC::ISO7816 slot0(driver, 0);
    EXPECT_EQ(slot0.state(), 2) << "asking powers it, as the TWN4 driver does";
    // The core's slotState only reports, so it shows Present and Powered without changing them,
    // unlike the driver's question.
    EXPECT_EQ(core->slotState(0), ReaderCore::Powered);
    EXPECT_EQ(sam->powerOns(), 1);

    Bytes answer;
    // A PPS request ends in PCK, the XOR of the bytes before it: FF ^ 10 ^ 18 = F7. The SAM
    // accepts by echoing the request; F6 breaks the sum.
    ASSERT_TRUE(slot0.transceive({0xFF, 0x10, 0x18, 0xF7}, answer));
    EXPECT_EQ(answer, (Bytes{0xFF, 0x10, 0x18, 0xF7}));
    EXPECT_FALSE(slot0.transceive({0xFF, 0x10, 0x18, 0xF6}, answer)) << "bad PCK: mute";

    NFC::Driver::CommSettings t0;
    t0.protocol = 0;
    ASSERT_TRUE(slot0.setCommSettings(t0));
    int sw = 0;
    Bytes data{1, 2, 3};
    // P3 is 3, the length of data, which the SAM sends back with 0x9000.
    NFC::Driver::TPDUHeader th{0x80, 0x10, 0, 0, 3};
    ASSERT_TRUE(slot0.exchangeTPDU(th, &data, &answer, sw));
    EXPECT_EQ(answer, data);
    EXPECT_EQ(sw, 0x9000);
    // A T=0 slot carries an APDU as a TPDU (case 2: Le as P3), as a contact reader does.
    int seenP3 = -1;
    // The handler takes the place of the SAM's own TPDU answer and keeps the P3 it was given,
    // which shows how the APDU was translated.
    sam->onTpdu = [&](const NFC::Driver::TPDUHeader& h, const Bytes&, Bytes& response, int& status) {
        seenP3 = h.p3;
        response = {0x01, 0x02};
        status = 0x9000;
        return true;
    };
    NFC::Driver::APDUHeader ah{0x80, 0xCA, 0x00, 0x00, 0, 2, true, false};
    EXPECT_TRUE(slot0.exchangeAPDU(ah, nullptr, &answer, sw)) << "T=0 slot";
    EXPECT_EQ(seenP3, 2);
    EXPECT_EQ(answer, (Bytes{0x01, 0x02}));
    sam->onTpdu = nullptr;

    // For a SAM the fault value replaces the whole two-byte status word. Slot 0 is named here; the
    // -1 in the next fault matches without naming a slot.
    core->injectFault({Fault::Kind::ReplaceStatus, ReaderCore::Medium::Sam, 0, 1, 0x6A82});
    ASSERT_TRUE(slot0.exchangeTPDU(th, &data, &answer, sw));
    EXPECT_EQ(sw, 0x6A82);

    core->injectFault({Fault::Kind::SamPulled, ReaderCore::Medium::Sam, -1, 1, 0});
    // The exchange still completes, and the slot is empty only afterwards.
    ASSERT_TRUE(slot0.exchangeTPDU(th, &data, &answer, sw));
    EXPECT_EQ(core->slotState(0), ReaderCore::Empty);
    EXPECT_FALSE(slot0.exchangeTPDU(th, &data, &answer, sw));
    EXPECT_EQ(slot0.state(), 2) << "the driver remembers the state, as the TWN4 driver does";

    // This core has slots 0 and 1, so slot 2 reads as empty and can't be powered.
    EXPECT_EQ(driver->ISO7816_slotState(2), 0);
    EXPECT_FALSE(driver->ISO7816_powerOn(2, nullptr));

    auto log = core->log();
    ASSERT_FALSE(log.empty());
    // The failed exchange on the empty slot is logged too, and the later state and power calls add
    // no entry after it.
    EXPECT_EQ(log.back().what, "tpdu");
    EXPECT_EQ(log.back().answered, false);
}

// A core has the slot count it was made with: the TWN4's two by default, four for a terminal.
// Every way in (the core, the driver, the control commands) takes exactly those slots.
TEST(ReaderCoreSlots, EachCoreTakesItsOwnSlotsEverywhere)
{
    const Bytes atr{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};
    for (const int slots : {ReaderCore::DefaultSlots, 4}) {
        SCOPED_TRACE(slots);
        // The default constructor is used for the default count, so that the default itself is
        // tested.
        auto core = slots == ReaderCore::DefaultSlots ? std::make_shared<ReaderCore>()
                                                      : std::make_shared<ReaderCore>(slots);
        ASSERT_EQ(core->slots(), slots);
        auto driver = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        EXPECT_EQ(driver->ISO7816_slots(), slots);
        EXPECT_EQ(driver->info().numberOfSlots, slots);

        const int last = slots - 1;
        // Slots count from 0: with four slots, 3 is taken and 4 is refused.
        EXPECT_TRUE(core->insertSam(last, std::make_shared<Sim::SimpleSam>(atr)));
        EXPECT_FALSE(core->insertSam(slots, std::make_shared<Sim::SimpleSam>(atr)));
        EXPECT_EQ(driver->ISO7816_slotState(last), 2);
        EXPECT_FALSE(driver->ISO7816_powerOn(slots, nullptr));

        Sim::Control control(core);
        const std::string sam = R"("sam":{"kind":"simple","atr":"3B72180000AADD"})";
        EXPECT_NE(control.handle(R"({"cmd":"removeSam","slot":)" + std::to_string(last) + "}").find(R"("ok":true)"),
                  std::string::npos);
        EXPECT_EQ(core->slotState(last), ReaderCore::Empty);
        const std::string refused =
            control.handle(R"({"cmd":"insertSam","slot":)" + std::to_string(slots) + "," + sam + "}");
        // The error names the range of this very core, "0 to 1" or "0 to 3", so a fixed limit in
        // the command code would fail one round.
        EXPECT_NE(refused.find("slot must be 0 to " + std::to_string(last)), std::string::npos) << refused;
        const std::string state = control.handle(R"({"cmd":"state"})");
        EXPECT_NE(state.find(R"("slots")"), std::string::npos) << state;
    }
}

} // namespace
