// NFC::DESFireEV2 with its card key held in a MIFARE SAM as an offline key, against the EV2 card
// model and the MIFARE SAM model: in-process and once through the TWN4 simulator on a pty, with
// the plaintexts that a careless unpadding would cut, and the SAM's refusals.
#include "Log.h"
#include "String.h"
#include "nfc/DESFireEV2.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <cstdio>

using NFC::Bytes;
using NFC::DESFire;
using NFC::DESFireEV2;
using NFC::MifareSAM;

namespace {

constexpr uint32_t AID = 0xE20002;
constexpr uint8_t SamEntry = 20;
const Bytes UID = String::fromHex("04A1B2C3D4E5F6");
const Bytes Base = String::fromHex("2B7E151628AED2A6ABF7158809CF4F3C");
const Bytes HostKey = String::fromHex("404142434445464748494A4B4C4D4E4F");

Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + 5 * i);
    return out;
}

// Key 1 of the application is the SAM's AES entry 20 diversified with the card's UID; it guards a
// MAC-mode backup file.
std::string cardImage()
{
    const Bytes key1 = Sim::DESFireAuth::diversifyAES128(Base, UID);
    return R"({"kind":"desfire-ev2","uid":")" + String::toHex(UID) + R"(","applications":[{"aid":)" +
           std::to_string(AID) + R"(,"keySettings":15,"numberOfKeys":130,"keys":[{"key":"00000000000000000000000000000000"},
           {"key":")" + String::toHex(key1) + R"("}],"files":[
           {"no":2,"type":"backup","commSet":1,"accessRights":4369,"size":128}]}]})";
}

std::string samImage()
{
    // Entry 0: the host key (AES, LockUnlock allowed); entry 20: the AES base key of the card;
    // entry 21: a MIFARE key entry, which no offline cipher may use.
    return R"({"mode":"av2","entries":[{"no":0,"keyA":")" + String::toHex(HostKey) +
           R"(","set":9216},{"no":20,"keyA":")" + String::toHex(Base) + R"(","set":8192},{"no":21,"set":4096}]})";
}

struct Counts
{
    uint64_t card = 0, sam = 0;
};

class EV2ThroughSam : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        cardModel = Sim::DESFireEV2Card::fromJson(cardImage());
        samModel = Sim::MifareSamModel::fromJson(samImage());
        core->placeCard(cardModel);
        ASSERT_TRUE(core->insertSam(0, samModel));
    }

    // The reader base's start: the SAM powered and unlocked, the card found, the chip object
    // made with the SAM assigned, the application selected.
    void start(std::shared_ptr<NFC::Driver> drv)
    {
        driver = std::move(drv);
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        ASSERT_TRUE(slot->powerOn(&atr));
        sam = std::make_shared<MifareSAM>(slot, atr);
        ASSERT_TRUE(sam->setDefaultPPS());
        ASSERT_EQ(sam->lockUnlock(HostKey, 0, 0, false, false), 0);
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 1000));
        card = std::make_shared<DESFireEV2>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        card->assignMifareSAM(sam);
        ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    }

    void startInProcess()
    {
        auto drv = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(drv->open("sim", 0, nullptr));
        start(drv);
    }

    Counts counters() const { return {core->counters().cardExchanges, core->counters().samExchanges}; }

    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::DESFireEV2Card> cardModel;
    std::shared_ptr<Sim::MifareSamModel> samModel;
    std::shared_ptr<NFC::Driver> driver;
    std::shared_ptr<MifareSAM> sam;
    std::shared_ptr<DESFireEV2> card;
};

TEST_F(EV2ThroughSam, AuthenticatesAndMacsWithTheOfflineKey)
{
    startInProcess();
    Log::setLevel(Log::Debug);
    LogCapture log;
    ASSERT_EQ(card->authenticateEV2First(1, SamEntry, sam), DESFire::None);
    EXPECT_TRUE(log.contains("Authenticating EV2 First with diversified key (desKeyNo=1, samKeyNo=20, samKeyVer=0)"));
    EXPECT_EQ(log.count("No SAM. Using default key."), 0u);
    EXPECT_EQ(card->sessionKeyMac(), cardModel->ev2Session().macKey);
    EXPECT_EQ(card->sessionKeyEnc(), cardModel->ev2Session().encKey);
    EXPECT_EQ(card->transactionId(), cardModel->ev2Session().ti);
    for (const auto& line : log.messages())
        EXPECT_EQ(line.find(String::toHex(cardModel->ev2Session().macKey)), std::string::npos) << line;

    const Bytes data = filled(100, 9);
    ASSERT_EQ(card->writeData(2, 4, data, false, true, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    Bytes back;
    ASSERT_EQ(card->readData(2, 4, 100, back, true), DESFire::None);
    EXPECT_EQ(back, data);
    EXPECT_EQ(card->commandCounter(), cardModel->ev2Session().counter);
}

// RndB ending in 80 (the SAM's 16-byte plaintext), RndA starting with 80 (the card's 32-byte
// plaintext then ends in 80 and twelve zero bytes): both must be used whole.
TEST_F(EV2ThroughSam, PlaintextsThatLookPaddedAreUsedWhole)
{
    startInProcess();
    struct Case
    {
        const char* name;
        Bytes rndB, rndA;
    } cases[] = {
        {"RndB ends in 80", filled(15, 0x11), filled(16, 0x21)},
        {"RndA starts with 80", filled(16, 0x31), filled(16, 0x80)},
    };
    cases[0].rndB.push_back(0x80);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cardModel->random().setFixed({c.rndB, String::fromHex("0A0B0C0D")});
        Sim::FixedRandom rnd(c.rndA);
        ASSERT_EQ(card->authenticateEV2First(1, SamEntry, sam), DESFire::None);
        EXPECT_EQ(card->transactionId(), String::fromHex("0A0B0C0D"));
        EXPECT_EQ(card->sessionKeyMac(), cardModel->ev2Session().macKey);
        ASSERT_EQ(card->commitTransaction(), DESFire::NoChanges);
    }
}

TEST_F(EV2ThroughSam, SamRefusalsGiveItsErrorAndKeepTheSession)
{
    startInProcess();
    ASSERT_EQ(card->authenticateEV2First(1, SamEntry, sam), DESFire::None);
    const Bytes mac = card->sessionKeyMac(), ti = card->transactionId();
    // An entry of a key type the offline cipher does not take (MIFARE), and one beyond the table:
    // the SAM refuses the activation.
    for (uint8_t entry : {uint8_t{21}, uint8_t{200}}) {
        SCOPED_TRACE(static_cast<int>(entry));
        EXPECT_EQ(card->authenticateEV2First(1, entry, sam), DESFire::SAMError);
        EXPECT_NE(card->errorstr(DESFire::SAMError), "Unknown error code.");
        EXPECT_EQ(card->sessionKeyMac(), mac);
        EXPECT_EQ(card->transactionId(), ti);
    }
    // The same key through the SAM as a plain key to the host: the same session keys.
    const Bytes key1 = Sim::DESFireAuth::diversifyAES128(Base, UID);
    ASSERT_EQ(card->authenticateEV2First(1, key1), DESFire::None);
    const Bytes key1Mac = card->sessionKeyMac();
    EXPECT_EQ(key1Mac, cardModel->ev2Session().macKey);
    // The wrong key for the card: the card says AE after the SAM's cryptogram.
    cardModel->application(AID)->keys[1].value = Bytes(16, 0x77);
    EXPECT_EQ(card->authenticateEV2First(1, SamEntry, sam), DESFire::AuthenticationError);
    EXPECT_EQ(card->sessionKeyMac(), key1Mac);
}

TEST_F(EV2ThroughSam, EndToEndThroughTheTwn4Simulator)
{
    Twn4Testing::PatientProbes probes;
    Sim::Twn4Simulator sim(core, PRS::Binary);
    ASSERT_TRUE(sim.start()) << sim.error();
    auto drv = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    ASSERT_TRUE(drv->open(sim.path(), 115200, &error)) << error;
    start(drv);

    Counts before = counters();
    uint64_t requests = sim.requests();
    ASSERT_EQ(card->authenticateEV2First(1, SamEntry, sam), DESFire::None);
    const Counts auth{counters().card - before.card, counters().sam - before.sam};
    const uint64_t authRequests = sim.requests() - requests;

    const Bytes data = filled(100, 3);
    before = counters();
    requests = sim.requests();
    ASSERT_EQ(card->writeData(2, 0, data, false, true, {}), DESFire::None);
    const Counts write{counters().card - before.card, counters().sam - before.sam};
    const uint64_t writeRequests = sim.requests() - requests;
    ASSERT_EQ(card->commitTransaction(), DESFire::None);

    before = counters();
    requests = sim.requests();
    Bytes back;
    ASSERT_EQ(card->readData(2, 0, 100, back, true), DESFire::None);
    const Counts read{counters().card - before.card, counters().sam - before.sam};
    const uint64_t readRequests = sim.requests() - requests;
    EXPECT_EQ(back, data);
    EXPECT_EQ(cardModel->application(AID)->files[2].data, [&] {
        Bytes b(128, 0);
        std::copy(data.begin(), data.end(), b.begin());
        return b;
    }());

    // The SAM does five things in the authentication (activate, two deciphers, encipher, and
    // one MAC per session key); MAC mode itself needs no SAM.
    EXPECT_EQ(auth.card, 2u);
    EXPECT_EQ(auth.sam, 6u);
    // The first access to the file asks its mode (one MAC-mode GetFileSettings), then two frames.
    EXPECT_EQ(write.card, 3u);
    EXPECT_EQ(write.sam, 0u);
    EXPECT_EQ(read.card, 2u);
    EXPECT_EQ(read.sam, 0u);
    std::printf("[ EV2 cost ] SAM-backed EV2First: %llu card + %llu SAM exchanges, %llu TWN4 requests\n",
                static_cast<unsigned long long>(auth.card), static_cast<unsigned long long>(auth.sam),
                static_cast<unsigned long long>(authRequests));
    std::printf("[ EV2 cost ] MAC write of 100 bytes: %llu TWN4 requests; MAC read of 100 bytes: %llu\n",
                static_cast<unsigned long long>(writeRequests), static_cast<unsigned long long>(readRequests));
    drv->close();
    sim.stop();
}

} // namespace
