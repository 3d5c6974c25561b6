// NFC::DESFireEV2 against the DESFire EV2 card model through the in-process front end of the
// simulated reader: the published EV2First frames from the card's side, MAC-mode file
// operations with the counter on both sides, and the ways a session ends.
#include "String.h"
#include "nfc/DESFireEV2.h"
#include "nfc/NFCCrypto.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "support/Golden.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::DESFire;
using NFC::DESFireEV2;
using Sim::DESFireEV2Card;

namespace {

constexpr uint32_t AID = 0xE20001;
const Bytes Key1 = String::fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");

Bytes hex(const std::string& text) { return String::fromHex(text); }

Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + 7 * i);
    return out;
}

// Lets a test spoil the host's MAC key, as a host with the wrong key would have it.
class HostEV2 : public DESFireEV2 {
public:
    using DESFireEV2::DESFireEV2;
    void spoilMacKey() { m_sessionKeyMac[0] ^= 0x01; }
};

class DESFireEV2Model : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        driver = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        model = std::make_shared<DESFireEV2Card>();
        core->placeCard(model);
        tap();
    }

    void tap()
    {
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        ASSERT_EQ(type, NFC::Tag::DESFire);
        card = std::make_shared<HostEV2>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    // An application whose key 1 (AES, non-zero) guards MAC-mode files of four kinds, and a
    // file in enciphered mode.
    void makeApplication()
    {
        DESFire::KeySettings1 s = DESFire::KeySettings1::decode(0x0F);
        ASSERT_EQ(card->selectApplication(0), DESFire::None);
        ASSERT_EQ(card->createApplication(AID, s, {0x82}), DESFire::None);
        ASSERT_EQ(card->selectApplication(AID), DESFire::None);
        const uint16_t rights = 0x1111;
        ASSERT_EQ(card->createDataFile(1, DESFire::Mac, rights, 160), DESFire::None);
        ASSERT_EQ(card->createBackupFile(2, DESFire::Mac, rights, 32), DESFire::None);
        ASSERT_EQ(card->createLinearRecordFile(4, DESFire::Mac, rights, 16, 4), DESFire::None);
        ASSERT_EQ(card->createCyclicRecordFile(5, DESFire::Mac, rights, 8, 3), DESFire::None);
        ASSERT_EQ(card->createDataFile(6, DESFire::Full, rights, 16), DESFire::None);
        model->application(AID)->keys[1].value = Key1;
    }

    // Both sides count alike.
    void expectCountersAgree()
    {
        EXPECT_EQ(card->commandCounter(), model->ev2Session().counter);
        EXPECT_TRUE(model->ev2Session().active);
    }

    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<DESFireEV2Card> model;
    std::shared_ptr<HostEV2> card;
};

TEST_F(DESFireEV2Model, ReproducesThePublishedCardSide)
{
    GoldenCase an;
    for (const GoldenCase& c : readGolden("desfire_ev2.txt"))
        if (c.op == "auth" && c.f.at("name") == "an12196") an = c;
    model->random().setFixed({an.b("rndB"), an.b("ti")});
    Sim::FixedRandom rnd(an.b("rndA"));
    core->clearLog();
    ASSERT_EQ(card->authenticateEV2First(0, Bytes(16, 0)), DESFire::None);
    const auto log = core->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, hex("710000"));
    EXPECT_EQ(log[0].answer, hex("AFA04C124213C186F22399D33AC2A30215"));
    EXPECT_EQ(log[1].request, an.b("frame2"));
    EXPECT_EQ(log[1].answer, hex("003FA64DB5446D1F34CD6EA311167F5E4985B89690C04A05F17FA7AB2F08120663"));
    EXPECT_EQ(model->ev2Session().macKey, hex("4C6626F5E72EA694202139295C7A7FC7"));
    EXPECT_EQ(model->ev2Session().encKey, hex("1309C877509E5A215007FF0ED19CA564"));
    EXPECT_EQ(card->sessionKeyMac(), model->ev2Session().macKey);

    // The bare-channel version of an EV2.
    const DESFire::Version v = DESFireEV2::version(card->iso14443());
    EXPECT_EQ(v.hwMajorVersion, 0x12);
    EXPECT_EQ(v.uid, model->uid());
}

TEST_F(DESFireEV2Model, MacModeFileOperationsWithANonZeroKey)
{
    makeApplication();
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    expectCountersAgree();

    // 100 bytes out (116 with the MAC: 60, then AF and 56) and back in a chained answer whose
    // MAC trails the last data frame.
    const Bytes data = filled(100, 3);
    core->clearLog();
    ASSERT_EQ(card->writeData(1, 10, data, false, false, {}), DESFire::None);
    auto log = core->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request.size(), 60u);
    EXPECT_EQ(log[1].request.size(), 57u);
    Bytes back;
    ASSERT_EQ(card->readData(1, 10, 100, back, true), DESFire::None);
    EXPECT_EQ(back, data);
    ASSERT_EQ(card->readData(1, 0, 0, back, false), DESFire::None);
    EXPECT_EQ(back.size(), 160u);
    expectCountersAgree();

    // Backup data and records stay pending until commit; then clear and commit once more.
    ASSERT_EQ(card->writeData(2, 0, filled(32, 1), false, false, {}), DESFire::None);
    ASSERT_EQ(card->writeRecord(4, 0, filled(16, 2), false, false), DESFire::None);
    ASSERT_EQ(card->writeRecord(5, 0, filled(8, 4), false, false), DESFire::None);
    ASSERT_EQ(card->readData(2, 0, 32, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(32, 0));
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    ASSERT_EQ(card->readData(2, 0, 32, back, false), DESFire::None);
    EXPECT_EQ(back, filled(32, 1));
    ASSERT_EQ(card->readRecords(4, 0, 1, 16, back, false), DESFire::None);
    EXPECT_EQ(back, filled(16, 2));
    ASSERT_EQ(card->readRecords(5, 0, 0, 8, back, false), DESFire::None);
    EXPECT_EQ(back, filled(8, 4));
    ASSERT_EQ(card->clearRecordFile(4), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_TRUE(model->application(AID)->files[4].records.empty());
    ASSERT_EQ(card->writeRecord(4, 0, filled(16, 9), false, false), DESFire::None);
    ASSERT_EQ(card->abortTransaction(), DESFire::None);
    // Nothing pending: 0C, without a MAC and without a count on either side.
    const uint16_t before = card->commandCounter();
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);
    EXPECT_EQ(card->commandCounter(), before);
    expectCountersAgree();
    EXPECT_EQ(card->commandCounter(), 15);

    // Inherited operations leave the counters where they are.
    DESFire::FileSettings fs;
    ASSERT_EQ(card->getFileSettings(1, fs), DESFire::None);
    EXPECT_EQ(fs.commSet, DESFire::Mac);
    expectCountersAgree();

    // Enciphered mode is not offered.
    EXPECT_EQ(card->readData(6, 0, 16, back, true), DESFire::PermissionDenied);
    EXPECT_FALSE(model->ev2Session().active);
}

TEST_F(DESFireEV2Model, AWrongMacOnEitherSide)
{
    makeApplication();
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    ASSERT_EQ(card->writeData(1, 0, filled(16), false, false, {}), DESFire::None);
    card->spoilMacKey();
    // The card refuses the request MAC and drops the session.
    Bytes back;
    EXPECT_EQ(card->readData(1, 0, 16, back, false), DESFire::IntegrityError);
    EXPECT_FALSE(model->ev2Session().active);
    // A fresh session; then the card's answer MAC fails on the host's side.
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    core->injectFault({Sim::ReaderCore::Fault::Kind::FlipBit, Sim::ReaderCore::Medium::Card, -1, 1, 8 * 20});
    EXPECT_EQ(card->readData(1, 0, 16, back, false), DESFire::CMACMismatch);
    EXPECT_EQ(back, filled(16));
    EXPECT_EQ(card->commandCounter(), 1);
    expectCountersAgree();
}

TEST_F(DESFireEV2Model, SessionsEnd)
{
    makeApplication();
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    // A select ends the card's session; the host still MACs and the card sees a wrong length.
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_FALSE(model->ev2Session().active);
    Bytes back;
    EXPECT_EQ(card->readData(1, 0, 16, back, false), DESFire::LengthError);

    // A failed authentication ends it too; the host keeps its own session as it was.
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    const Bytes mac = card->sessionKeyMac();
    EXPECT_EQ(card->authenticateEV2First(1, Bytes(16, 0x55)), DESFire::AuthenticationError);
    EXPECT_FALSE(model->ev2Session().active);
    EXPECT_EQ(card->sessionKeyMac(), mac);
    EXPECT_EQ(card->authenticateEV2First(9, Key1), DESFire::NoSuchKey);

    // The field drops it; an EV1 authentication replaces it.
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    core->fieldOff();
    tap();
    EXPECT_FALSE(model->ev2Session().active);
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), Bytes(16, 0)), DESFire::None);
    EXPECT_FALSE(model->ev2Session().active);

    // Without a session the operations run plain, as on an EV1 (files with free access).
    ASSERT_EQ(card->createDataFile(7, DESFire::Plain, 0xEEEE, 8), DESFire::None);
    tap();
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    ASSERT_EQ(card->writeData(7, 0, filled(8), false, false, {}), DESFire::None);
    ASSERT_EQ(card->readData(7, 0, 8, back, false), DESFire::None);
    EXPECT_EQ(back, filled(8));
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);
}

} // namespace
