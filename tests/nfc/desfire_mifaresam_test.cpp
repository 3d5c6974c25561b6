// NFC::DESFire with a MIFARE SAM assigned, against the DESFire card model and the MIFARE SAM
// model in the simulated reader: native authentication through the SAM (diversified, aborted,
// refused), MAC and enciphered file access, value changes, key and key-settings changes, the
// number of exchanges each costs; in process and through the TWN4 simulator on a pty with the
// SAM in slot 0.
#include "Log.h"
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "nfc/NFCLog.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::DESFire;
using NFC::MifareSAM;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;

namespace {

constexpr uint32_t AID = 0x0A1B2C;
const Bytes UID = String::fromHex("04A1B2C3D4E5F6");
const Bytes MasterBase = String::fromHex("00112233445566778899AABBCCDDEEFF");
const Bytes Key1 = String::fromHex("1032547698BADCFE0123456789ABCDEF");
const Bytes NewKey1 = String::fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
const Bytes HostKey = String::fromHex("404142434445464748494A4B4C4D4E4F");

Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + 7 * i);
    return out;
}

// Key 0 of the application is diversified from the SAM's entry 11 with 88 || UID; key 1 is
// entry 10 as it is. Files under key 1: 1 enciphered data, 2 MAC data, 3 enciphered value,
// 4 MAC value, 5 enciphered linear records.
std::string cardImage()
{
    const Bytes key0 = Sim::DESFireAuth::diversify2TDEA(MasterBase, NFC::Crypto::concat({0x88}, UID));
    return R"({"uid":")" + String::toHex(UID) + R"(","applications":[{"aid":)" + std::to_string(AID)
        + R"(,"keySettings":15,"numberOfKeys":2,"keys":[{"key":")" + String::toHex(key0)
        + R"(","version":0},{"key":")" + String::toHex(Key1) + R"(","version":0}],"files":[
          {"no":1,"type":"data","commSet":3,"accessRights":4369,"size":64},
          {"no":2,"type":"data","commSet":1,"accessRights":4369,"size":32},
          {"no":3,"type":"value","commSet":3,"accessRights":4369,"lowerLimit":0,"upperLimit":5000,"value":100},
          {"no":4,"type":"value","commSet":1,"accessRights":4369,"lowerLimit":0,"upperLimit":5000,"value":200},
          {"no":5,"type":"linear","commSet":3,"accessRights":4369,"recordSize":16,"maxRecords":3}]}]})";
}

std::string samImage()
{
    return R"({"mode":"av2","entries":[
        {"no":0,"keyA":")" + String::toHex(HostKey) + R"(","set":9216},
        {"no":10,"keyA":")" + String::toHex(Key1) + R"(","keyB":")" + String::toHex(NewKey1) + R"(","vb":1},
        {"no":11,"keyA":")" + String::toHex(MasterBase) + R"("},
        {"no":12,"keyA":")" + String::toHex(filled(16, 3)) + R"("}]})";
}

// The same tests through the in-process front end and through the TWN4 simulator on a pty with
// the real TWN4 driver.
class DESFireMifareSAM : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        cardModel = Sim::DESFireCard::fromJson(cardImage());
        samModel = Sim::MifareSamModel::fromJson(samImage());
        core->placeCard(cardModel);
        ASSERT_TRUE(core->insertSam(0, samModel));
        if (GetParam()) {
            probes = std::make_unique<Twn4Testing::PatientProbes>();
            sim = std::make_unique<Sim::Twn4Simulator>(core, PRS::Binary);
            ASSERT_TRUE(sim->start()) << sim->error();
            auto twn4 = std::make_shared<ElatecTWN::Driver>();
            std::string error;
            ASSERT_TRUE(twn4->open(sim->path(), 115200, &error)) << error;
            driver = twn4;
        } else {
            driver = std::make_shared<Sim::CoreDriver>(core);
            ASSERT_TRUE(driver->open("sim", 0, nullptr));
        }

        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        ASSERT_TRUE(slot->powerOn(&atr));
        sam = std::make_shared<MifareSAM>(slot, atr);
        ASSERT_TRUE(sam->setDefaultPPS());
        ASSERT_EQ(sam->lockUnlock(HostKey, 0, 0, false, false), 0);

        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 1000));
        card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        card->assignMifareSAM(sam);
        ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    }
    void TearDown() override
    {
        if (driver) driver->close();
        if (sim) sim->stop();
    }

    struct Count
    {
        uint64_t card = 0, sam = 0;
    };
    Count counters() const
    {
        const auto c = core->counters();
        return {c.cardExchanges, c.samExchanges};
    }
    Count since(const Count& before) const
    {
        const Count now = counters();
        return {now.card - before.card, now.sam - before.sam};
    }

    DESFire::Error authKey1() { return card->authenticate(1, 10, 0x00, false, 0); }

    std::shared_ptr<Sim::ReaderCore> core;
    std::unique_ptr<Twn4Testing::PatientProbes> probes;
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<NFC::Driver> driver;
    std::shared_ptr<Sim::DESFireCard> cardModel;
    std::shared_ptr<Sim::MifareSamModel> samModel;
    std::shared_ptr<MifareSAM> sam;
    std::shared_ptr<DESFire> card;
};

INSTANTIATE_TEST_SUITE_P(FrontEnds, DESFireMifareSAM, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Twn4Pty" : "InProcess"; });

// --- exact bytes against a scripted reader ----------------------------------------------------

class DESFireMifareSAMScripted : public ::testing::Test {
protected:
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    void cardStep(const Bytes& request, const Bytes& reply)
    {
        driver->expect(NfcTesting::Op::TDX4).request(request).reply(reply);
    }
    void samStep(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, bool le, const Bytes& reply, int sw)
    {
        NFC::Driver::APDUHeader h;
        h.cla = 0x80;
        h.ins = ins;
        h.p1 = p1;
        h.p2 = p2;
        h.lc = static_cast<uint16_t>(data.size());
        h.lePresent = le;
        driver->expect(NfcTesting::Op::ExchangeAPDU).slot(0).apdu(h).request(data).reply(reply, sw);
    }

    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<MifareSAM> sam = std::make_shared<MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 0), Bytes{});
    std::shared_ptr<DESFire> card = [this] {
        auto c = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), UID, Bytes{});
        c->assignMifareSAM(sam);
        return c;
    }();
};

TEST_F(DESFireMifareSAMScripted, AuthenticationBytes)
{
    const Bytes rndBenc = filled(8, 0xB0), crypt = filled(24, 0xC0), cardAnswer = filled(8, 0xD0);
    cardStep({0x0A, 0x03}, NFC::Crypto::concat({0xAF}, rndBenc));
    // Key 0x21 version 5, mode 01: the encrypted RndB, then 88 and the UID as diversification input.
    samStep(0x0A, 0x01, 0x00, NFC::Crypto::concat(NFC::Crypto::concat({0x21, 0x05}, rndBenc), NFC::Crypto::concat({0x88}, UID)),
            true, crypt, 0x90AF);
    cardStep(NFC::Crypto::concat({0xAF}, Bytes(crypt.begin(), crypt.begin() + 16)), NFC::Crypto::concat({0x00}, cardAnswer));
    samStep(0x0A, 0x00, 0x00, cardAnswer, false, {}, 0x9000);
    EXPECT_EQ(card->authenticate(3, 0x21, 0x01, true, 0x05), DESFire::None);
    EXPECT_TRUE(card->sessionKey().empty());

    // The SAM answers 9000 where 90AF was due: its status goes into the SAM error.
    cardStep({0x0A, 0x03}, NFC::Crypto::concat({0xAF}, rndBenc));
    samStep(0x0A, 0x00, 0x00, NFC::Crypto::concat({0x21, 0x05}, rndBenc), true, {}, 0x9000);
    EXPECT_EQ(card->authenticate(3, 0x21, 0x00, false, 0x05), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), "(9000) Unknown error code.");

    // The card refuses the cryptogram: the SAM's part 2 gets 8 zero bytes.
    cardStep({0x0A, 0x03}, NFC::Crypto::concat({0xAF}, rndBenc));
    samStep(0x0A, 0x00, 0x00, NFC::Crypto::concat({0x21, 0x05}, rndBenc), true, crypt, 0x90AF);
    cardStep(NFC::Crypto::concat({0xAF}, Bytes(crypt.begin(), crypt.begin() + 16)), {0xAE});
    samStep(0x0A, 0x00, 0x00, Bytes(8, 0), false, {}, 0x901E);
    EXPECT_EQ(card->authenticate(3, 0x21, 0x00, false, 0x05), DESFire::AuthenticationError);

    // A short challenge: nothing reaches the SAM.
    cardStep({0x0A, 0x03}, {0xAF, 0x01, 0x02});
    EXPECT_EQ(card->authenticate(3, 0x21, 0x00, false, 0x05), DESFire::InvalidResponseSize);
}

TEST_F(DESFireMifareSAMScripted, DelegatingOperationsReplaceOrKeep)
{
    Bytes v = filled(4);
    samStep(0xED, 0x00, 0x00, filled(4), true, filled(8, 0x90), 0x9000);
    EXPECT_EQ(card->encipherData(v, 0), DESFire::None);
    EXPECT_EQ(v, filled(8, 0x90));
    samStep(0xDD, 0x00, 0x00, NFC::Crypto::concat({0x04, 0x00, 0x00}, v), true, {}, 0x6985);
    EXPECT_EQ(card->decipherData(v, 4), DESFire::SAMError);
    EXPECT_EQ(v, filled(8, 0x90)) << "unchanged on a SAM failure";
    EXPECT_EQ(card->errorstr(DESFire::SAMError), MifareSAM::errorToStr(0x6985));
    Bytes mac;
    samStep(0x7C, 0x00, 0x00, filled(6), true, filled(8, 0x44), 0x9000);
    EXPECT_EQ(card->generateMAC(filled(6), mac), DESFire::None);
    EXPECT_EQ(mac, filled(8, 0x44));
    samStep(0x5C, 0x00, 0x00, filled(9), false, {}, 0x901E);
    EXPECT_EQ(card->verifyMAC(filled(9)), DESFire::SAMError);
    // An answer without a verdict is no verified MAC.
    samStep(0x5C, 0x00, 0x00, filled(9), false, {}, 0x0000);
    EXPECT_EQ(card->verifyMAC(filled(9)), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), MifareSAM::errorToStr(0xFF01));
    // Key settings without a session key: the byte enciphered by the SAM (offset 0), then 54.
    samStep(0xED, 0x00, 0x00, {0x0F}, true, filled(8, 0x77), 0x9000);
    cardStep(NFC::Crypto::concat({0x54}, filled(8, 0x77)), {0x00});
    EXPECT_EQ(card->changeKeySettings(DESFire::KeySettings1::decode(0x0F)), DESFire::None);
    // ChangeKeyPICC: P2 is the key number with 0x10 for the PICC master key; the UID goes along.
    samStep(0xC4, 0x01, 0x12, NFC::Crypto::concat({0x0A, 0x00, 0x0B, 0x01}, UID), true, filled(24, 0x66), 0x9000);
    cardStep(NFC::Crypto::concat({0xC4, 0x02}, filled(24, 0x66)), {0x00});
    EXPECT_EQ(card->changeKeyPICC(0x01, 2, true, 0x0A, 0x00, 0x0B, 0x01), DESFire::None);
}

// --- authentication ------------------------------------------------------------------------

TEST_P(DESFireMifareSAM, NativeAuthenticationThroughTheSam)
{
    const Count before = counters();
    ASSERT_EQ(authKey1(), DESFire::None);
    const Count cost = since(before);
    EXPECT_EQ(cost.card, 2u);
    EXPECT_EQ(cost.sam, 2u);
    EXPECT_TRUE(card->sessionKey().empty()) << "the session lives in the SAM";
    EXPECT_EQ(cardModel->session().kind, Sim::DESFireAuth::Session::Native);
    EXPECT_EQ(cardModel->session().keyNo, 1);

    // Key 0 is diversified with the UID behind 88: without the prefix the SAM's key is wrong,
    // the card refuses the cryptogram, and the SAM's pending authentication is aborted.
    ASSERT_EQ(card->authenticate(0, 11, 0x01, true, 0), DESFire::None);
    EXPECT_EQ(cardModel->session().keyNo, 0);
    EXPECT_EQ(card->authenticate(0, 11, 0x01, false, 0), DESFire::AuthenticationError);
    EXPECT_EQ(samModel->lastPICCPart2(), Bytes(8, 0));
    EXPECT_FALSE(cardModel->session().active());

    // With no SAM the SAM form falls back to key 0 under the default key (refused here).
    card->assignMifareSAM(nullptr);
    EXPECT_EQ(card->authenticate(1, 10, 0, false, 0), DESFire::AuthenticationError);
}

TEST_P(DESFireMifareSAM, FailuresAfterPartOneAbortTheSamAndSamFailuresGiveItsText)
{
    struct Case
    {
        const char* name;
        Fault fault;
        DESFire::Error result;
    } cases[] = {
        {"card refuses", {Fault::Kind::ReplaceStatus, Medium::Card, -1, 2, 0xAE}, DESFire::AuthenticationError},
        {"no answer", {Fault::Kind::NoAnswer, Medium::Card, -1, 2, 0}, DESFire::Timeout},
        {"short answer", {Fault::Kind::Truncate, Medium::Card, -1, 2, 1}, DESFire::InvalidResponseSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(authKey1(), DESFire::None);
        EXPECT_NE(samModel->lastPICCPart2(), Bytes(8, 0));
        core->injectFault(c.fault);
        const Count before = counters();
        EXPECT_EQ(authKey1(), c.result);
        EXPECT_EQ(samModel->lastPICCPart2(), Bytes(8, 0));
        EXPECT_EQ(since(before).sam, 2u) << "part 1 and the abort";
        ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    }

    // The SAM refuses part 1 (no key version 5): 0xFFFC and the SAM's own text.
    EXPECT_EQ(card->authenticate(1, 10, 0, false, 5), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), MifareSAM::errorToStr(0x6A82));
    // A card that answers 00 in place of the challenge has not authenticated anyone.
    core->injectFault({Fault::Kind::ReplaceStatus, Medium::Card, -1, 1, 0x00});
    EXPECT_EQ(authKey1(), DESFire::InvalidResponseSize);
}

// --- file data and values --------------------------------------------------------------------

TEST_P(DESFireMifareSAM, EncipheredAndMACedFilesAndValues)
{
    // A native (0A) session: the legacy scheme, as the chip runs it.
    ASSERT_EQ(authKey1(), DESFire::None);

    // Enciphered data file: written enciphered, read back deciphered; bytes already in the
    // caller's vector stay in front, untouched.
    const Bytes data = filled(50, 1);
    ASSERT_EQ(card->writeData(1, 4, data, true, false, {}), DESFire::None);
    Bytes back{0xEE, 0xFF};
    ASSERT_EQ(card->readData(1, 4, 50, back, true), DESFire::None);
    EXPECT_EQ(back, NFC::Crypto::concat({0xEE, 0xFF}, data));
    EXPECT_EQ(Bytes(cardModel->application(AID)->files[1].data.begin() + 4,
                    cardModel->application(AID)->files[1].data.begin() + 54),
              data);

    // Records and values enciphered through the SAM.
    ASSERT_EQ(card->writeRecord(5, 0, filled(16, 5), true, false), DESFire::None);
    uint32_t value = 0;
    ASSERT_EQ(card->getValue(3, value, true), DESFire::None);
    EXPECT_EQ(value, 100u);
    ASSERT_EQ(card->credit(3, 25, true, false, false, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    back.clear();
    ASSERT_EQ(card->readRecords(5, 0, 1, 16, back, true), DESFire::None);
    EXPECT_EQ(back, filled(16, 5));
    ASSERT_EQ(card->getValue(3, value, true), DESFire::None);
    EXPECT_EQ(value, 125u);

    // MAC file: a legacy read delivers the data and the 4-byte MAC over them; the value of a MAC
    // file likewise.
    back.clear();
    ASSERT_EQ(card->readData(2, 0, 20, back, false), DESFire::None);
    ASSERT_EQ(back.size(), 24u);
    ASSERT_EQ(card->getValue(4, value, false), DESFire::None);
    EXPECT_EQ(value, 200u);

    // MACed write, record and credit: in a native session the SAM MACs the data alone (4 bytes),
    // as the card does, and the card answers with its status alone. The requests carry exactly
    // the legacy MAC of their data.
    core->clearLog();
    ASSERT_EQ(card->writeData(2, 0, filled(20, 9), false, true, {}), DESFire::None);
    ASSERT_EQ(card->credit(4, 30, false, true, false, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_EQ(Bytes(cardModel->application(AID)->files[2].data.begin(),
                    cardModel->application(AID)->files[2].data.begin() + 20),
              filled(20, 9));
    ASSERT_EQ(card->getValue(4, value, false), DESFire::None);
    EXPECT_EQ(value, 230u);
    const Sim::DESFireAuth::Messaging& session = cardModel->session().sm;
    ASSERT_TRUE(session.legacy());
    size_t maced = 0;
    for (const auto& e : core->log()) {
        if (e.medium != Medium::Card || e.request.empty()) continue;
        if (e.request[0] == 0x3D) {
            EXPECT_EQ(e.request, NFC::Crypto::concat(NFC::Crypto::concat(NfcTesting::hex("3D02000000140000"), filled(20, 9)),
                                                     session.legacyMac(filled(20, 9))));
            EXPECT_EQ(e.answer, Bytes{0x00});
            ++maced;
        } else if (e.request[0] == 0x0C) {
            EXPECT_EQ(e.request, NFC::Crypto::concat(NfcTesting::hex("0C041E000000"), session.legacyMac(NfcTesting::hex("1E000000"))));
            ++maced;
        }
    }
    EXPECT_EQ(maced, 2u);

    // Plain access to a protected file: the card waits for the MAC.
    ASSERT_EQ(authKey1(), DESFire::None);
    EXPECT_EQ(card->writeData(2, 0, filled(4), false, false, {}), DESFire::AdditionalFrame);
}

TEST_P(DESFireMifareSAM, TamperedAnswersAndRequestsAreCaught)
{
    ASSERT_EQ(authKey1(), DESFire::None);
    // One bit of an enciphered answer flipped: the SAM's CRC check refuses it.
    core->injectFault({Fault::Kind::FlipBit, Medium::Card, -1, 1, 12});
    Bytes back;
    EXPECT_EQ(card->readData(1, 0, 16, back, true), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), MifareSAM::errorToStr(0x901E));

    // A wrong caller MAC: the card refuses the write with an integrity error.
    ASSERT_EQ(authKey1(), DESFire::None);
    EXPECT_EQ(card->writeData(2, 0, filled(8), false, true, Bytes(4, 0x55)), DESFire::IntegrityError);
}

// --- keys ------------------------------------------------------------------------------------

TEST_P(DESFireMifareSAM, KeyChangesThroughTheSam)
{
    // Key 1 is changed under key 0 (the application's change key): key compilation bit 0 clear,
    // another key than the authenticated one, so the SAM XORs the new key (entry 10, version 1:
    // key B) with the current one (entry 10, version 0) and adds the CRC of the new key. The new
    // key carries its version in its parity bits.
    ASSERT_EQ(card->authenticate(0, 11, 0x01, true, 0), DESFire::None);
    ASSERT_EQ(card->changeKeyPICC(0x00, 1, false, 10, 0, 10, 1), DESFire::None);
    EXPECT_EQ(cardModel->application(AID)->keys[1].value, Sim::DESFireAuth::withDESVersion(NewKey1, 1));
    EXPECT_EQ(cardModel->application(AID)->keys[1].version, 1);
    ASSERT_EQ(card->authenticate(1, 10, 0x00, false, 1), DESFire::None);

    // Key settings without a session key go through the SAM's encipherment.
    ASSERT_EQ(card->authenticate(0, 11, 0x01, true, 0), DESFire::None);
    DESFire::KeySettings1 settings = DESFire::KeySettings1::decode(0x0B);
    ASSERT_EQ(card->changeKeySettings(settings), DESFire::None);
    EXPECT_EQ(cardModel->application(AID)->keySettings, 0x0B);

    // Bit 0 set names the key authenticated with: for key 1 under key 0 the card finds no CRC of
    // the new key where it wants one.
    EXPECT_EQ(card->changeKeyPICC(0x01, 1, false, 10, 1, 10, 0), DESFire::IntegrityError);

    // A SAM that fails the key change: 0xFFFC with its text; without a SAM, 0xFFFC and nothing sent.
    ASSERT_EQ(card->authenticate(0, 11, 0x01, true, 0), DESFire::None);
    EXPECT_EQ(card->changeKeyPICC(0x00, 1, false, 10, 7, 10, 1), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), MifareSAM::errorToStr(0x6A82));
    card->assignMifareSAM(nullptr);
    const Count before = counters();
    EXPECT_EQ(card->changeKeyPICC(0x00, 1, false, 10, 0, 10, 1), DESFire::SAMError);
    EXPECT_EQ(since(before).card, 0u);
}

TEST_P(DESFireMifareSAM, ExchangesOfOneKiBMACAndEncipherment)
{
    ASSERT_EQ(authKey1(), DESFire::None);
    Bytes data = filled(1024), mac;
    Count before = counters();
    ASSERT_EQ(card->generateMAC(data, mac), DESFire::None);
    EXPECT_EQ(mac.size(), 4u) << "the legacy MAC";
    EXPECT_EQ(since(before).sam, 5u); // 4 x 255 + 4
    before = counters();
    ASSERT_EQ(card->encipherData(data, 0), DESFire::None);
    EXPECT_EQ(data.size(), 1032u); // 1024, CRC16, zeros to a block
    EXPECT_EQ(since(before).sam, 5u); // 4 x 246 + 40
    // What the host enciphers to send, the card reads back: the legacy directions differ, so
    // the card's own answer form (a 64-byte file read enciphered) is the test of decipherment.
    const Bytes content = filled(64, 3);
    ASSERT_EQ(card->writeData(1, 0, content, true, false, {}), DESFire::None);
    Bytes back;
    before = counters();
    ASSERT_EQ(card->readData(1, 0, 64, back, true), DESFire::None);
    EXPECT_EQ(back, content);
    EXPECT_EQ(since(before).sam, 1u); // 3 + 72 bytes in one frame
}

// --- through the TWN4 simulator --------------------------------------------------------------

TEST(MifareSAMTwn4, KeyEntriesStayOutOfTheTraces)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    auto samModel = Sim::MifareSamModel::fromJson(samImage());
    ASSERT_TRUE(core->insertSam(0, samModel));
    Twn4Testing::PatientProbes probes;
    Sim::Twn4Simulator sim(core, PRS::Binary);
    ASSERT_TRUE(sim.start()) << sim.error();
    auto driver = std::make_shared<ElatecTWN::Driver>();
    std::string error;
    ASSERT_TRUE(driver->open(sim.path(), 115200, &error)) << error;
    auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    ASSERT_TRUE(slot->powerOn(&atr));
    ASSERT_EQ(atr, MifareSAM::ExpectedATR_AV3);
    auto sam = std::make_shared<MifareSAM>(slot, atr);
    ASSERT_TRUE(sam->setDefaultPPS());
    ASSERT_TRUE(sam->check());

    // A key entry written in the clear reaches the SAM, and neither the channel trace nor the
    // framing's lines show its keys.
    Log::setLevel(Log::Debug);
    NFC::Log::Modules = 0xFF;
    LogCapture log;
    ASSERT_EQ(sam->authenticateHost(HostKey, 0, 0), 0);
    EXPECT_TRUE(sam->unlocked());
    MifareSAM::KeyEntry entry;
    entry.keyA = String::fromHex("A1A2A3A4A5A6A7A8A9AAABACADAEAFA0");
    entry.keyB = entry.keyA;
    entry.keyC = entry.keyA;
    ASSERT_EQ(sam->changeKeyEntry(13, entry), 0);
    EXPECT_EQ(samModel->entry(13).keyA, entry.keyA);
    size_t prs = 0;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("A1A2A3A4"), std::string::npos) << line.text;
        if (line.text.find("[PRS]") != std::string::npos) ++prs;
    }
    EXPECT_GT(prs, 0u);
    driver->close();
    sim.stop();
}

} // namespace
