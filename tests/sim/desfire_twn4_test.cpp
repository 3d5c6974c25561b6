// NFC::DESFire and the DESFire card model through the TWN4 simulator on a pty and the real
// TWN4 driver: the same road a card takes in the daemon.
#include "nfc/DESFire.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::DESFire;

namespace {

// The steps form one chain on one card: each works on what the last one left, so a failed call
// ends the test through ASSERT, while wrong contents only EXPECT and let it run on.
TEST(DESFireTwn4, ApplicationFilesValuesAndRecordsOverThePty)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto model = std::make_shared<Sim::DESFireCard>();
    core->placeCard(model);
    Twn4Testing::PatientProbes probes;
    Sim::Twn4Simulator sim(core, PRS::Binary);
    ASSERT_TRUE(sim.start()) << sim.error();
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    ASSERT_TRUE(driver->open(sim.path(), 115200, &error)) << error;
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(driver->searchTag(type, uid, ats, 1000));
    ASSERT_EQ(type, NFC::Tag::DESFire);
    EXPECT_EQ(uid, model->uid());
    DESFire card(std::make_shared<NFC::ISO14443>(driver), uid, ats);

    const Bytes zero(16, 0);
    DESFire::KeySettings1 settings = DESFire::KeySettings1::decode(0x0F);
    ASSERT_EQ(card.authenticate(static_cast<uint8_t>(0), zero), DESFire::None);
    ASSERT_EQ(card.createApplication(0xA1B2C3, settings, {2}), DESFire::None);
    ASSERT_EQ(card.selectApplication(0xA1B2C3), DESFire::None);
    // Selecting an application drops the authentication made at card level, so key 1 of the new
    // application is authenticated before its files are made.
    ASSERT_EQ(card.authenticate(static_cast<uint8_t>(1), zero), DESFire::None);
    // Data file under key 1, the others free.
    ASSERT_EQ(card.createDataFile(1, DESFire::Plain, 0x111E, 200), DESFire::None);
    ASSERT_EQ(card.createBackupFile(2, DESFire::Plain, 0xEEEE, 32), DESFire::None);
    ASSERT_EQ(card.createValueFile(3, DESFire::Plain, 0xEEEE, 0, 500, 10, false, true), DESFire::None);
    ASSERT_EQ(card.createLinearRecordFile(4, DESFire::Plain, 0xEEEE, 12, 4), DESFire::None);
    ASSERT_EQ(card.createCyclicRecordFile(5, DESFire::Plain, 0xEEEE, 12, 3), DESFire::None);

    // XOR with the index gives 100 different bytes, so a lost, repeated or swapped frame shows in
    // the comparison. The range 50 to 149 fits the 200-byte file.
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 ^ i);
    ASSERT_EQ(card.writeData(1, 50, data, false, false, {}), DESFire::None);
    Bytes back;
    ASSERT_EQ(card.readData(1, 50, 100, back, false), DESFire::None);
    EXPECT_EQ(back, data);

    // The file starts at 10 and the committed credit of 90 makes it 100. The debit of 40 is
    // aborted before any commit, so 100 must be read, not 60.
    uint32_t value = 0;
    ASSERT_EQ(card.credit(3, 90, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card.commitTransaction(), DESFire::None);
    ASSERT_EQ(card.debit(3, 40, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card.abortTransaction(), DESFire::None);
    ASSERT_EQ(card.getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 100u);

    // Each record needs its own commit to become a separate entry. The cyclic file is made for 3
    // records, but one place is kept for the record being written, so after four rounds only the
    // last two remain.
    for (uint8_t i = 1; i <= 4; ++i) {
        ASSERT_EQ(card.writeRecord(5, 0, Bytes(12, i), false, false), DESFire::None);
        ASSERT_EQ(card.commitTransaction(), DESFire::None);
    }
    back.clear();
    ASSERT_EQ(card.readRecords(5, 0, 0, 12, back, false), DESFire::None);
    // The oldest remaining record comes first: twelve bytes of 3, then twelve of 4.
    EXPECT_EQ(back, [] {
        Bytes b(12, 3);
        b.insert(b.end(), 12, 4);
        return b;
    }());

    ASSERT_EQ(card.deleteFile(4), DESFire::None);
    // Application 0 is the card level. No authentication follows, so the deletion and the listing
    // run without one.
    ASSERT_EQ(card.selectApplication(0), DESFire::None);
    ASSERT_EQ(card.deleteApplication(0xA1B2C3), DESFire::None);
    std::vector<uint32_t> aids;
    ASSERT_EQ(card.getApplicationIDs(aids), DESFire::None);
    EXPECT_TRUE(aids.empty());
    driver->close();
    sim.stop();
}

} // namespace
