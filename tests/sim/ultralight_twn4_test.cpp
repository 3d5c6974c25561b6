// NFC::Ultralight through the TWN4 driver and the TWN4 simulator on a pty, against the
// Ultralight card model: the frames travel as ISO 14443-3 exchanges (function 1207).
#include "Log.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCLog.h"
#include "nfc/Ultralight.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"
#include "support/LogCapture.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::Crypto;
using Sim::ReaderCore;
using Sim::UltralightCard;
using E = NFC::Ultralight::Error;

namespace {

// Both card models are built with this seven byte UID, and tap() compares what the driver's search
// reports with it.
const Bytes Uid = {0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// The test parameter is the PRS mode, and it goes to the simulator alone. The driver is given just
// the path and the speed, so open() has to succeed in each mode without being told which one it
// meets.
class UltralightTwn4 : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        core = std::make_shared<ReaderCore>();
        sim = std::make_unique<Sim::Twn4Simulator>(core, GetParam());
        // A failed assertion leaves SetUp() early with driver still null; TearDown() runs all the
        // same, hence its null checks.
        ASSERT_TRUE(sim->start()) << sim->error();
        driver = std::make_shared<ElatecTWN::Driver>();
        std::string error;
        ASSERT_TRUE(driver->open(sim->path(), 115200, &error)) << error;
    }
    void TearDown() override
    {
        // The driver lets go of the pty while the simulator still serves the other end.
        if (driver) driver->close();
        if (sim) sim->stop();
    }

    Twn4Testing::PatientProbes probes;

    // Puts the card into the field and selects it through the driver, then wraps the same driver
    // in a new Ultralight object. Tests call it again after a refused command, because the card
    // has to be selected anew before it answers.
    std::shared_ptr<NFC::Ultralight> tap(std::shared_ptr<UltralightCard> card)
    {
        core->placeCard(card);
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 500));
        EXPECT_EQ(type, NFC::Tag::Ultralight);
        EXPECT_EQ(uid, Uid);
        // The search makes reader calls of its own. Dropping them here lets expectOnly1207() count
        // just what follows the latest tap.
        core->clearLog();
        return std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    // Every card frame went out as function 1207.
    void expectOnly1207(size_t frames)
    {
        // Both counters must reach the same number, so a command that took two reader calls for
        // one card frame would fail here even if the card saw the right traffic.
        size_t cardFrames = 0, calls = 0;
        for (const auto& e : core->log()) {
            if (e.medium == ReaderCore::Medium::Card) ++cardFrames;
            if (e.medium == ReaderCore::Medium::Reader) {
                ++calls;
                EXPECT_EQ(e.what, "1207");
            }
        }
        EXPECT_EQ(cardFrames, frames);
        EXPECT_EQ(calls, frames);
    }

    std::shared_ptr<ReaderCore> core;
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<ElatecTWN::Driver> driver;
};

TEST_P(UltralightTwn4, EV1ReadFastReadWritePasswordAndCounter)
{
    auto card = UltralightCard::ultralightEV1(Uid, 41);
    card->setPassword(0x12345678, 0x9ABC);
    // Writes from page 16 on need the password; with false, reads stay free, which is why the
    // fastRead below gets the whole card before authentication.
    card->protect(16, false);
    auto ul = tap(card);

    Bytes version, data;
    EXPECT_EQ(ul->getVersion(version), E::None);
    EXPECT_EQ(version, (Bytes{0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0E, 0x03}));
    EXPECT_EQ(ul->read(0, data), E::None);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 3), (Bytes{0x04, 0x10, 0x20}));
    EXPECT_EQ(ul->write(4, {0xDE, 0xAD, 0xBE, 0xEF}), E::None);
    EXPECT_EQ(ul->fastRead(0, 41, data), E::None);
    // 41 pages of four bytes make 164. Page 4, written just before, starts at byte 4 * 4 = 16.
    ASSERT_EQ(data.size(), 164u);
    EXPECT_EQ(Bytes(data.begin() + 16, data.begin() + 20), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));

    uint16_t pack = 0;
    EXPECT_EQ(ul->write(16, {1, 2, 3, 4}), E::InvalidArgument);
    EXPECT_EQ(ul->authenticatePass(0x12345678, pack), E::Timeout) << "mute after the NAK";
    ul = tap(card);
    {
        // Neither the frame trace nor the reader's framing lines show the password or PACK.
        Log::setLevel(Log::Debug);
        NFC::Log::Modules = 0xFF;
        LogCapture log;
        EXPECT_EQ(ul->authenticatePass(0x12345678, pack), E::None);
        // Without this check the two searches below would pass on an empty log as well.
        EXPECT_FALSE(log.messages().empty());
        for (const auto& line : log.messages()) {
            EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
            EXPECT_EQ(line.find("9ABC"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(pack, 0x9ABC);
    EXPECT_EQ(ul->write(16, {1, 2, 3, 4}), E::None);
    EXPECT_EQ(card->page(16), (Bytes{1, 2, 3, 4}));

    int value = -1;
    // The counter starts at zero, so it must read back as the increment itself; three different
    // bytes make a wrong byte order visible.
    EXPECT_EQ(ul->incrCounter(0, 0x123456), E::None);
    EXPECT_EQ(ul->readCounter(0, value), E::None);
    EXPECT_EQ(value, 0x123456);
    // One frame each for authenticatePass, write, incrCounter and readCounter.
    expectOnly1207(4); // since the second tap
}

TEST_P(UltralightTwn4, UltralightCAuthentication)
{
    auto card = UltralightCard::ultralightC(Uid);
    // Here true covers reads too, so the read of page 4 at the end succeeds on the strength of the
    // authentication.
    card->protect(4, true);
    auto ul = tap(card);
    Bytes data;
    EXPECT_NE(ul->getVersion(data), E::None) << "no GET_VERSION on an Ultralight C";
    ul = tap(card);

    Bytes ekRndB, ekRndA;
    ASSERT_EQ(ul->authenticatePart1(ekRndB), E::None);
    Crypto crypto(Crypto::CBC_3DES, UltralightCard::FactoryKey);
    const Bytes rndA{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    const Bytes rndB = crypto.decrypt(ekRndB);
    // The host proves it knows the key by returning RndB rotated by one byte behind its own RndA.
    // The card's answer must then be RndA rotated the same way: A0 A1 .. A7 comes back as A1 .. A7
    // A0.
    ASSERT_EQ(ul->authenticatePart2(crypto.encrypt(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 1))), ekRndA),
              E::None);
    EXPECT_EQ(crypto.decrypt(ekRndA), Crypto::rotateLeft(rndA, 1));
    EXPECT_TRUE(card->authenticated());
    EXPECT_EQ(ul->read(4, data), E::None);
    expectOnly1207(3);
}

INSTANTIATE_TEST_SUITE_P(Modes, UltralightTwn4,
                         ::testing::Values(PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc),
                         [](const auto& info) { return "mode" + std::to_string(info.param); });

} // namespace
