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

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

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
        ASSERT_EQ(card->createApplication(AID, s, {0x02, 0x80}), DESFire::None);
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
    // The example's chip has an AES master key, all zero.
    model->picc().keyType = DESFireEV2Card::KeyType::AES;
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

// EV2First is the AES authentication: a DES or 3DES key (the PICC master key of a card as
// delivered among them) is refused with AE at the first frame, and no session opens.
TEST_F(DESFireEV2Model, EV2FirstTakesAesKeysOnly)
{
    struct Case
    {
        const char* what;
        uint32_t aid; // 0: the card level
        uint8_t keyType;
        DESFire::Error result;
    } const cases[] = {
        {"card level as delivered (DES)", 0, 0x00, DESFire::AuthenticationError},
        {"card level with an AES key", 0, 0x80, DESFire::None},
        {"2K3DES application", 0x010203, 0x00, DESFire::AuthenticationError},
        {"3K3DES application", 0x010204, 0x40, DESFire::AuthenticationError},
        {"AES application", 0x010205, 0x80, DESFire::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model = std::make_shared<DESFireEV2Card>();
        core->placeCard(model);
        tap();
        if (c.aid) {
            ASSERT_EQ(card->createApplication(c.aid, DESFire::KeySettings1::decode(0x0F), {1, c.keyType}), DESFire::None);
            ASSERT_EQ(card->selectApplication(c.aid), DESFire::None);
        } else if (c.keyType == 0x80) {
            model->picc().keyType = DESFireEV2Card::KeyType::AES;
        }
        core->clearLog();
        EXPECT_EQ(card->authenticateEV2First(0, Bytes(16, 0)), c.result);
        EXPECT_EQ(model->ev2Session().active, c.result == DESFire::None);
        if (c.result != DESFire::None) {
            const auto log = core->log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].answer, hex("AE"));
        }
    }
}

// The published ChangeFileSettings of the worked example (Full mode, CmdCtr 1, file 2 of an
// application whose key 0 is the zero key): the model takes the frame and answers the
// published answer, byte for byte.
TEST_F(DESFireEV2Model, ReproducesThePublishedChangeFileSettings)
{
    GoldenCase an, cfs;
    for (const GoldenCase& c : readGolden("desfire_ev2.txt")) {
        if (c.op == "auth" && c.f.at("name") == "an12196") an = c;
        if (c.op == "changefilesettings") cfs = c;
    }
    ASSERT_EQ(cfs.b("frame"), hex("5F02" "61B6D97903566E84C3AE5274467E89EA" "D799B7C1A0EF7A04"));
    ASSERT_EQ(card->createApplication(AID, DESFire::KeySettings1::decode(0x0F), {0x01, 0x80}), DESFire::None);
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    // Read free, write, read-write and change key 0 (the bytes 00 E0 of the example).
    ASSERT_EQ(card->createDataFile(2, DESFire::Plain, 0xE000, 256), DESFire::None);
    model->random().setFixed({an.b("rndB"), an.b("ti")});
    {
        Sim::FixedRandom rnd(an.b("rndA"));
        ASSERT_EQ(card->authenticateEV2First(0, Bytes(16, 0)), DESFire::None);
    }
    const Bytes macKey = hex("4C6626F5E72EA694202139295C7A7FC7");
    ASSERT_EQ(model->ev2Session().macKey, macKey);

    // One command first, as in the example: GetFileSettings, in MAC mode inside the session.
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4(cat(hex("F502"), NFC::Crypto::MACt(hex("F500009D00C4DF02"), macKey)), answer));
    ASSERT_EQ(answer.size(), 1u + 7 + 8);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 8), hex("00000000E0000100"));
    EXPECT_EQ(Bytes(answer.begin() + 8, answer.end()),
              NFC::Crypto::MACt(cat(hex("0001009D00C4DF"), Bytes(answer.begin() + 1, answer.begin() + 8)), macKey));
    ASSERT_EQ(model->ev2Session().counter, 1);

    // 5F, file 2, the settings enciphered under the session's ENC key, MACt of the example.
    ASSERT_TRUE(card->iso14443()->TDX4(cfs.b("frame"), answer));
    EXPECT_EQ(answer, hex("00" "57BFF87B1241E93D"));
    EXPECT_EQ(answer, cfs.b("answer"));
    EXPECT_EQ(model->ev2Session().counter, 2);
    // File option 40 (plain, SDM on), rights 00 E0, the SDM settings after them kept as given.
    const Sim::DESFireCard::File& f = model->application(AID)->files[2];
    const Bytes settings = cfs.b("settings");
    EXPECT_EQ(f.commSet, 0);
    EXPECT_EQ(f.accessRights, 0xE000);
    EXPECT_EQ(f.sdm, Bytes(settings.begin() + 3, settings.end()));

    // The same frame again: the counter moved on, so its MAC no longer fits.
    ASSERT_TRUE(card->iso14443()->TDX4(cfs.b("frame"), answer));
    EXPECT_EQ(answer, hex("1E"));
    EXPECT_FALSE(model->ev2Session().active);
}

TEST_F(DESFireEV2Model, MacModeFileOperationsWithANonZeroKey)
{
    makeApplication();
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    expectCountersAgree();

    // The file's mode first (GetFileSettings in MAC mode: 2 + 8 bytes, the answer 1 + 7 + 8);
    // then 100 bytes out (116 with the MAC: 60, then AF and 56) and back in a chained answer
    // whose MAC trails the last data frame.
    const Bytes data = filled(100, 3);
    core->clearLog();
    ASSERT_EQ(card->writeData(1, 10, data, false, false, {}), DESFire::None);
    auto log = core->log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].request.size(), 10u);
    EXPECT_EQ(log[0].answer.size(), 16u);
    EXPECT_EQ(log[1].request.size(), 60u);
    EXPECT_EQ(log[2].request.size(), 57u);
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
    EXPECT_EQ(card->commandCounter(), 19); // 15 commands, and the modes of files 1, 2, 4 and 5

    // Enciphered mode is not offered: the host learns the file's mode and sends no read.
    core->clearLog();
    EXPECT_EQ(card->readData(6, 0, 16, back, true), DESFire::UnknownError);
    EXPECT_EQ(core->log().size(), 1u);
    expectCountersAgree();

    // A plain file with free rights is read and written in plain inside the session; both
    // sides still count the pair.
    model->application(AID)->files[7] = model->application(AID)->files[1];
    model->application(AID)->files[7].commSet = 0;
    model->application(AID)->files[7].accessRights = 0xEEEE;
    ASSERT_EQ(card->writeData(7, 0, filled(8, 5), false, false, {}), DESFire::None);
    core->clearLog();
    ASSERT_EQ(card->readData(7, 0, 8, back, false), DESFire::None);
    EXPECT_EQ(back, filled(8, 5));
    ASSERT_EQ(core->log().size(), 1u);
    EXPECT_EQ(core->log()[0].request, hex("BD07000000080000"));
    EXPECT_EQ(core->log()[0].answer, cat({0x00}, filled(8, 5)));
    expectCountersAgree();
    EXPECT_EQ(card->commandCounter(), 23);

    // The EV1 form of GetFileSettings inside the session: the card wants it in MAC mode (a
    // listed flow), and the error ends the session.
    DESFire::FileSettings fs;
    EXPECT_EQ(card->getFileSettings(1, fs), DESFire::LengthError);
    EXPECT_FALSE(model->ev2Session().active);
}

// The value commands as the chip takes them in an EV2 session: the file's mode, MAC or Full
// through a key, plain through a free right; the counter moves with every pair.
TEST_F(DESFireEV2Model, ValueCommandsFollowTheFileMode)
{
    makeApplication();
    auto& files = model->application(AID)->files;
    for (uint8_t no : {8, 9, 10}) {
        files[no].type = Sim::DESFireCard::Value;
        files[no].upperLimit = 1000;
        files[no].value = 100;
        files[no].accessRights = no == 10 ? 0xEEEE : 0x1111;
    }
    files[8].commSet = 1;
    files[9].commSet = 3;
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    const auto& s = model->ev2Session();
    auto ctr = [&](int add) {
        const auto c = static_cast<uint16_t>(s.counter + add);
        return Bytes{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    };
    auto requestMac = [&](const Bytes& body) {
        return NFC::Crypto::MACt(cat(cat(cat({body[0]}, ctr(0)), s.ti), Bytes(body.begin() + 1, body.end())), s.macKey);
    };
    auto answerMac = [&](const Bytes& data) { return NFC::Crypto::MACt(cat(cat(cat({0x00}, ctr(1)), s.ti), data), s.macKey); };
    Bytes answer;
    auto send = [&](const Bytes& frame) {
        EXPECT_TRUE(card->iso14443()->TDX4(frame, answer));
        return answer;
    };

    // MAC file: GetValue, Credit and Commit with MACs both ways.
    Bytes expected = cat(cat({0x00}, hex("64000000")), answerMac(hex("64000000")));
    EXPECT_EQ(send(cat(hex("6C08"), requestMac(hex("6C08")))), expected);
    expected = cat({0x00}, answerMac({}));
    EXPECT_EQ(send(cat(hex("0C0819000000"), requestMac(hex("0C0819000000")))), expected);
    expected = cat({0x00}, answerMac({}));
    EXPECT_EQ(send(cat(hex("C7"), requestMac(hex("C7")))), expected);
    EXPECT_EQ(files[8].value, 125);

    // Full file: the value enciphered under the ENC key from the answer's vector, padded 80 00..,
    // the MAC over the cipher text; a debit carries the enciphered amount.
    auto vector = [&](const Bytes& label, int add) {
        return NFC::Crypto(NFC::Crypto::CBC_AES128, s.encKey).encrypt(cat(cat(cat(label, s.ti), ctr(add)), Bytes(8, 0)));
    };
    auto cbc = [&](const Bytes& iv, const Bytes& data, bool encrypt) {
        Bytes first = data, out;
        for (size_t i = 0; i < 16; ++i) first[i] ^= iv[i];
        NFC::Crypto aes(NFC::Crypto::CBC_AES128, s.encKey);
        if (encrypt) return aes.encrypt(first);
        out = aes.decrypt(data);
        for (size_t i = 0; i < 16; ++i) out[i] ^= iv[i];
        return out;
    };
    const Bytes answerIv = vector(hex("5AA5"), 1);
    send(cat(hex("6C09"), requestMac(hex("6C09"))));
    ASSERT_EQ(answer.size(), 1u + 16 + 8);
    const Bytes cipher(answer.begin() + 1, answer.begin() + 17);
    EXPECT_EQ(cbc(answerIv, cipher, false), hex("64000000800000000000000000000000"));
    EXPECT_EQ(Bytes(answer.begin() + 17, answer.end()),
              NFC::Crypto::MACt(cat(cat(cat({0x00}, ctr(0)), s.ti), cipher), s.macKey)); // the counter has moved
    const Bytes debit = cat(hex("DC09"), cbc(vector(hex("A55A"), 0), hex("0A000000800000000000000000000000"), true));
    EXPECT_EQ(send(cat(debit, requestMac(debit))), cat({0x00}, answerMac({})));
    // The same amount in plain on the Full file: the wrong length for its mode.
    EXPECT_EQ(send(cat(hex("DC090A000000"), requestMac(hex("DC090A000000")))), hex("7E"));
    EXPECT_FALSE(s.active);

    // Free right: plain, no MAC either way, and the counter still moves.
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    EXPECT_EQ(send(hex("6C0A")), hex("0064000000"));
    EXPECT_EQ(s.counter, 1);
    // The debit still pending (an error ends the session, not the transaction) is dropped.
    expected = cat({0x00}, answerMac({}));
    EXPECT_EQ(send(cat(hex("A7"), requestMac(hex("A7")))), expected);
    EXPECT_EQ(send(cat(hex("C7"), requestMac(hex("C7")))), hex("0C"));
    EXPECT_EQ(files[9].value, 100);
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
    // The fault hits the first card answer after the authentication: the file's mode, asked
    // anew in the new session.
    EXPECT_EQ(card->readData(1, 0, 16, back, false), DESFire::CMACMismatch);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(card->commandCounter(), 1);
    expectCountersAgree();
    // Not kept after a failed check: asked again, then the read's answer is spoiled.
    core->injectFault({Sim::ReaderCore::Fault::Kind::FlipBit, Sim::ReaderCore::Medium::Card, -1, 2, 8 * 20});
    EXPECT_EQ(card->readData(1, 0, 16, back, false), DESFire::CMACMismatch);
    EXPECT_EQ(back, filled(16));
    EXPECT_EQ(card->commandCounter(), 3);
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

    // The field drops it; an EV1 authentication ends it (here the ISO form, which the AES key
    // refuses).
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    core->fieldOff();
    tap();
    EXPECT_FALSE(model->ev2Session().active);
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    ASSERT_EQ(card->authenticateEV2First(1, Key1), DESFire::None);
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), Bytes(16, 0)), DESFire::AuthenticationError);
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
