// The limited-use card formats through the TWN4 driver and the TWN4 simulator on a pty, made by
// the card-reader factory as the card manager makes them: the MIFARE SAM model in slot 0, the
// Ultralight EV1 model in the field, the cross-check's fixtures.
#include "cards/Cards.h"
#include "cards/VornLUC/CardReader.h"
#include "cards/VornLUCv2/CardReader.h"

#include "Log.h"
#include "nfc/MifareSAM.h"
#include "nfc/Ultralight.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "rfid/CardReaderFactory.h"
#include "rfid/Config.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/LimitedUseTesting.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

using LimitedUseTesting::dump;
using LimitedUseTesting::fixtures;
using NFC::Bytes;
using RFID::CardReaderFactory;

namespace {

// Each test runs the real driver against a simulated reader, with an unlocked SAM in slot 0.
// `place` puts a card in the field and `tap` finds it through the driver, so a test calls them in
// that order.
class LimitedUseTwn4 : public ::testing::Test {
protected:
    // The steps depend on each other: the registry is saved before registerReaders changes it, the
    // SAM is inserted before its slot is powered, and the ATR from powerOn is needed to build the
    // SAM object.
    void SetUp() override
    {
        Log::setLevel(Log::Info);
        saved = CardReaderFactory::registry();
        Cards::registerReaders();
        core = std::make_shared<Sim::ReaderCore>();
        ASSERT_TRUE(core->insertSam(0, Sim::MifareSamModel::fromJson(fixtures().samImage)));
        sim = std::make_unique<Sim::Twn4Simulator>(core, PRS::Binary);
        ASSERT_TRUE(sim->start()) << sim->error();
        driver = std::make_shared<ElatecTWN::Driver>();
        std::string error;
        ASSERT_TRUE(driver->open(sim->path(), 115200, &error)) << error;
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        ASSERT_TRUE(slot->powerOn(&atr));
        sam = std::make_shared<NFC::MifareSAM>(slot, atr);
        ASSERT_TRUE(sam->setDefaultPPS());
        // lockUnlock returns 0 on success. The SAM is unlocked here because the card readers in
        // the tests use its keys.
        ASSERT_EQ(sam->lockUnlock(fixtures().hostKey, 0, 0, false, false), 0);
    }
    // Runs even when an assertion in SetUp failed, so driver and simulator may still be null. The
    // driver is closed first because it talks over the pty that the simulator provides.
    void TearDown() override
    {
        if (driver) driver->close();
        if (sim) sim->stop();
        CardReaderFactory::restore(saved);
        Log::setLevel(Log::Debug);
    }

    // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value. Every call searches again and wraps the result in a new tag object, as if the card
    // had been presented anew.
    std::shared_ptr<NFC::Ultralight> tap()
    {
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 500));
        EXPECT_EQ(type, NFC::Tag::Ultralight);
        return std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    // An empty name gives a blank card with the "blank" UID; an unknown name throws from `at`.
    std::shared_ptr<Sim::UltralightCard> place(const std::string& fixture)
    {
        const auto& f = fixtures();
        auto card = Sim::UltralightCard::ultralightEV1(f.uid.at(fixture.empty() ? "blank" : fixture), 41);
        if (!fixture.empty()) {
            const Bytes& image = f.pages.at(fixture);
            // The image starts at page 3 with four bytes a page: bytes 0 to 3 go to page 3, bytes
            // 4 to 7 to page 4. Its length must be a multiple of four, or the last slice would run
            // past the end.
            for (size_t i = 0; i < image.size(); i += 4)
                card->setPage(3 + static_cast<int>(i / 4), Bytes(image.begin() + static_cast<long>(i),
                                                                  image.begin() + static_cast<long>(i + 4)));
        }
        core->placeCard(card);
        return card;
    }

    RFID::Config config() const { return RFID::Config(nlohmann::json::object()); }

    std::shared_ptr<const CardReaderFactory::Registry> saved;
    std::shared_ptr<Sim::ReaderCore> core;
    Twn4Testing::PatientProbes probes; // the simulated reader answers through a thread and a pty
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<ElatecTWN::Driver> driver;
    std::shared_ptr<NFC::MifareSAM> sam;
};

TEST_F(LimitedUseTwn4, VornLUCv2CreateReadWrite)
{
    place("");
    // The format is asked for by name because a blank card carries no version byte from which the
    // factory could tell it.
    auto reader = CardReaderFactory::createFromTemplateName("VornLUCv2", tap(), {sam}, 0);
    ASSERT_TRUE(std::dynamic_pointer_cast<VornLUCv2::CardReader>(reader));
    const auto created = reader->create(false);
    ASSERT_TRUE(created) << reader->error().what();
    EXPECT_EQ(created->data()["info/version"], Variant(3));

    // The same map is written and later compared as a whole, so a member lost, added or changed on
    // the way through the card fails the test.
    VariantMap data = fixtures().values.at("v2a");
    ASSERT_TRUE(reader->write(data)) << reader->error().what();

    // Seen again: the factory tells the format by the version byte.
    reader = CardReaderFactory::create(config(), tap(), {sam});
    ASSERT_TRUE(std::dynamic_pointer_cast<VornLUCv2::CardReader>(reader));
    const auto card = reader->read(0, 0);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_EQ(card->data(), data) << dump(card->data());
}

// The card is filled from a stored image instead of by this program's own write, so the read is
// checked independently, and so is the factory's choice of VornLUC over VornLUCv2.
TEST_F(LimitedUseTwn4, VornLUCRead)
{
    place("luc");
    auto reader = CardReaderFactory::create(config(), tap(), {sam});
    ASSERT_TRUE(std::dynamic_pointer_cast<VornLUC::CardReader>(reader));
    const auto card = reader->read(0, 0);
    ASSERT_TRUE(card) << reader->error().what();
    EXPECT_EQ(card->data(), fixtures().values.at("luc")) << dump(card->data());
}

} // namespace
