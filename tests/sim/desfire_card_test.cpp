// NFC::DESFire against the DESFire card model, through the in-process front end of the
// simulated reader: the whole life of an application, authentication, key changes, access
// rules, chaining, transactions and records.
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/NFCCrypto.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using NFC::Bytes;
using NFC::DESFire;
using Sim::DESFireCard;

namespace {

constexpr uint32_t AID = 0x123456;
const Bytes Zero(16, 0x00);

Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + 3 * i);
    return out;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

DESFire::KeySettings1 openSettings()
{
    DESFire::KeySettings1 s = DESFire::KeySettings1::decode(0x0F);
    s.changeKeyAccessRights = 0;
    return s;
}

class DESFireModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        driver = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        model = std::make_shared<DESFireCard>();
        core->placeCard(model);
        tap();
    }

    // A search selects the card, as the card manager's polling does.
    void tap()
    {
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
        ASSERT_EQ(type, NFC::Tag::DESFire);
        card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    // A fresh application with two keys (all zero) and one file of each kind.
    void makeApplication(uint16_t rights = 0xEEEE)
    {
        ASSERT_EQ(card->selectApplication(0), DESFire::None);
        ASSERT_EQ(card->createApplication(AID, openSettings(), {4}), DESFire::None);
        ASSERT_EQ(card->selectApplication(AID), DESFire::None);
        ASSERT_EQ(card->createDataFile(1, DESFire::Plain, rights, 128), DESFire::None);
        ASSERT_EQ(card->createBackupFile(2, DESFire::Plain, rights, 64), DESFire::None);
        ASSERT_EQ(card->createValueFile(3, DESFire::Plain, rights, 0, 1000, 100, true, false), DESFire::None);
        ASSERT_EQ(card->createLinearRecordFile(4, DESFire::Plain, rights, 16, 3), DESFire::None);
        ASSERT_EQ(card->createCyclicRecordFile(5, DESFire::Plain, rights, 8, 4), DESFire::None);
    }

    DESFire::Error auth(uint8_t keyNo, const Bytes& key)
    {
        return card->authenticate(keyNo, key);
    }

    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<DESFireCard> model;
    std::shared_ptr<DESFire> card;
};

TEST_F(DESFireModel, LifeOfAnApplication)
{
    makeApplication();
    Bytes ids;
    ASSERT_EQ(card->getFileIDs(ids), DESFire::None);
    EXPECT_EQ(ids, (Bytes{1, 2, 3, 4, 5}));
    DESFire::FileSettings fs;
    ASSERT_EQ(card->getFileSettings(4, fs), DESFire::None);
    EXPECT_EQ(fs.fileType, 3u);
    EXPECT_EQ(fs.recordSize, 16u);
    EXPECT_EQ(fs.maxRecords, 3u);
    EXPECT_EQ(fs.currentRecords, 0u);
    ASSERT_EQ(card->getFileSettings(3, fs), DESFire::None);
    EXPECT_EQ(fs.upperLimit, 1000u);
    EXPECT_TRUE(fs.limitedCreditEnabled);

    // 100 bytes out in two frames and back in two.
    const Bytes data = filled(100, 7);
    ASSERT_EQ(card->writeData(1, 10, data, false, false, {}), DESFire::None);
    Bytes back;
    ASSERT_EQ(card->readData(1, 10, 100, back, false), DESFire::None);
    EXPECT_EQ(back, data);
    back.clear();
    ASSERT_EQ(card->readData(1, 0, 0, back, false), DESFire::None);
    EXPECT_EQ(back.size(), 128u);

    // Backup file: visible after commit only.
    ASSERT_EQ(card->writeData(2, 0, filled(64, 1), false, false, {}), DESFire::None);
    back.clear();
    ASSERT_EQ(card->readData(2, 0, 64, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(64, 0));
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    back.clear();
    ASSERT_EQ(card->readData(2, 0, 64, back, false), DESFire::None);
    EXPECT_EQ(back, filled(64, 1));

    // Values with commit and with abort.
    uint32_t value = 0;
    ASSERT_EQ(card->credit(3, 50, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->debit(3, 20, false, true, true, {}), DESFire::None);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 100u);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 130u);
    ASSERT_EQ(card->debit(3, 30, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->abortTransaction(), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::NoChanges);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 130u);

    // Records, newest first by offset, sent oldest first.
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(card->writeRecord(4, 0, Bytes(16, i), false, false), DESFire::None);
        ASSERT_EQ(card->commitTransaction(), DESFire::None);
    }
    back.clear();
    ASSERT_EQ(card->readRecords(4, 0, 2, 16, back, false), DESFire::None);
    EXPECT_EQ(back, cat(Bytes(16, 2), Bytes(16, 3)));
    back.clear();
    ASSERT_EQ(card->readRecords(4, 2, 1, 16, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(16, 1));
    EXPECT_EQ(card->readRecords(4, 3, 1, 16, back, false), DESFire::BoundaryError);
    EXPECT_EQ(card->readRecords(4, 1, 3, 16, back, false), DESFire::BoundaryError);
    // A full linear file takes no more.
    EXPECT_EQ(card->writeRecord(4, 0, Bytes(16, 9), false, false), DESFire::BoundaryError);
    ASSERT_EQ(card->clearRecordFile(4), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_EQ(card->readRecords(4, 0, 0, 16, back, false), DESFire::BoundaryError);

    // Delete the file and the application; the card is as it was.
    ASSERT_EQ(card->deleteFile(5), DESFire::None);
    EXPECT_EQ(card->deleteFile(5), DESFire::FileNotFound);
    ASSERT_EQ(card->selectApplication(0), DESFire::None);
    ASSERT_EQ(card->deleteApplication(AID), DESFire::None);
    std::vector<uint32_t> aids;
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_TRUE(aids.empty());
    EXPECT_EQ(card->selectApplication(AID), DESFire::ApplicationNotFound);

    // Format needs the PICC master key and leaves no application.
    ASSERT_EQ(card->createApplication(AID, openSettings(), {1}), DESFire::None);
    EXPECT_EQ(card->format(), DESFire::AuthenticationError);
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    Bytes uid;
    ASSERT_EQ(card->getCardUID(uid), DESFire::None);
    EXPECT_EQ(uid.size(), 16u); // enciphered with its CRC
    ASSERT_EQ(card->format(), DESFire::None);
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_TRUE(aids.empty());
}

TEST_F(DESFireModel, HostAuthenticationAgreesWithTheCard)
{
    // Fixed randomness on both sides: the session keys must be the rule's.
    const Bytes rndA = String::fromHex("0102030405060708"), rndB = String::fromHex("A1A2A3A4A5A6A7A8");
    model->random().setFixed({rndB});
    {
        Sim::FixedRandom rnd(rndA);
        ASSERT_EQ(auth(0, Zero), DESFire::None);
    }
    EXPECT_EQ(card->sessionKey(), String::fromHex("01020304A1A2A3A401020304A1A2A3A4"));
    EXPECT_EQ(model->session().key, card->sessionKey());

    makeApplication(0x1023); // read key 1, write key 0, read-write key 2, change key 3
    const Bytes key(String::fromHex("00112233445566778899AABBCCDDEEFF"));
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    ASSERT_EQ(card->changeKey(0, key, {}), DESFire::None);
    // The session stood on the old key 0: gone, and the old key no longer works.
    EXPECT_FALSE(model->session().active());
    EXPECT_EQ(auth(0, Zero), DESFire::AuthenticationError);
    ASSERT_EQ(auth(0, key), DESFire::None);
    EXPECT_EQ(model->application(AID)->keys[0].value, key);
    EXPECT_EQ(card->sessionKey(), model->session().key);
    EXPECT_EQ(card->sessionKey().size(), 16u);

    // Key 1 under key 0 (change rights 0): sent XORed with its old value.
    const Bytes key1(String::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0"));
    ASSERT_EQ(card->changeKey(1, key1, Zero), DESFire::None);
    EXPECT_EQ(model->application(AID)->keys[1].value, key1);
    EXPECT_TRUE(model->session().with(0));

    // Key settings under the session; a plain byte is refused.
    DESFire::KeySettings1 s = openSettings();
    s.freeDirectoryList = false;
    ASSERT_EQ(card->changeKeySettings(s), DESFire::None);
    EXPECT_EQ(model->application(AID)->keySettings, 0x0D);
    ASSERT_EQ(auth(1, key1), DESFire::None);
    Bytes ids;
    EXPECT_EQ(card->getFileIDs(ids), DESFire::AuthenticationError);
    EXPECT_FALSE(model->session().active()); // an error status ends it

    // A corrupted cryptogram: 1E, key unchanged.
    ASSERT_EQ(auth(0, key), DESFire::None);
    Bytes crypto = card->encodeDataEV1Full(key1, {0xC4, 0x00});
    crypto[5] ^= 0x40;
    EXPECT_EQ(card->changeKeyCrypto(0, crypto), DESFire::IntegrityError);
    EXPECT_EQ(model->application(AID)->keys[0].value, key);

    // No session: the host refuses; the card refuses a plain settings byte.
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_EQ(card->changeKeySettings(s), DESFire::AuthenticationError);
}

TEST_F(DESFireModel, AccessRules)
{
    makeApplication(0x1023);
    // Settings of the application stay free (bit 1); the files need keys.
    struct Case
    {
        const char* name;
        std::function<DESFire::Error()> call;
        uint32_t status;
    } cases[] = {
        {"read without key", [&] { Bytes d; return card->readData(1, 0, 1, d, false); }, 0xAE},
        {"unknown file", [&] { Bytes d; return card->readData(9, 0, 1, d, false); }, 0xF0},
        {"unknown application", [&] { return card->selectApplication(0x777777); }, 0xA0},
        {"change settings without key", [&] { return card->setFileSettings(1, DESFire::Plain, 0xEEEE); }, 0xAE},
        {"duplicate file", [&] { return card->createDataFile(1, DESFire::Plain, 0xEEEE, 8); }, 0xDE},
        {"key change without session", [&] { return card->changeKeyCrypto(0, {}); }, 0xAE},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.status) << c.name;

    ASSERT_EQ(auth(1, Zero), DESFire::None);
    Bytes d;
    EXPECT_EQ(card->readData(1, 0, 4, d, false), DESFire::None);
    EXPECT_EQ(card->readData(1, 120, 9, d, false), DESFire::BoundaryError);
    // Key 1 may read but not write (write is key 0, read-write key 2).
    ASSERT_EQ(auth(1, Zero), DESFire::None);
    EXPECT_EQ(card->writeData(1, 0, {1}, false, false, {}), DESFire::AuthenticationError);
    ASSERT_EQ(auth(2, Zero), DESFire::None);
    EXPECT_EQ(card->writeData(1, 0, {1}, false, false, {}), DESFire::None);
    EXPECT_EQ(card->credit(3, 1, false, false, false, {}), DESFire::None);
    // Read rights are not credit rights.
    ASSERT_EQ(auth(1, Zero), DESFire::None);
    EXPECT_EQ(card->credit(3, 1, false, false, false, {}), DESFire::AuthenticationError);

    // F never: no key opens it.
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    ASSERT_EQ(card->setFileSettings(1, DESFire::Plain, 0xFFF3), DESFire::None);
    ASSERT_EQ(auth(0, Zero), DESFire::None);
    EXPECT_EQ(card->readData(1, 0, 1, d, false), DESFire::PermissionDenied);
    // A key-protected file in MAC mode answers in the session's secure messaging: the data
    // and the MAC over the data followed by the status.
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    ASSERT_EQ(card->setFileSettings(1, DESFire::Mac, 0x3333), DESFire::None);
    ASSERT_EQ(auth(3, Zero), DESFire::None);
    Bytes macd;
    ASSERT_EQ(card->readData(1, 0, 1, macd, false), DESFire::None);
    EXPECT_EQ(macd, cat(Bytes{0x01}, Sim::DESFireAuth::cmac3DES(model->session().key, {0x01, 0x00})));

    // Malformed requests: a wrong length is 7E, an over-long frame too.
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4({0x5A, 0x00}, answer));
    EXPECT_EQ(answer, Bytes{0x7E});
    ASSERT_TRUE(card->iso14443()->TDX4(Bytes(61, 0x3D), answer));
    EXPECT_EQ(answer, Bytes{0x7E});
    ASSERT_TRUE(card->iso14443()->TDX4({0x99}, answer));
    EXPECT_EQ(answer, Bytes{0x1C});
}

TEST_F(DESFireModel, ChainsAndTheirEnds)
{
    makeApplication();
    ASSERT_EQ(card->writeData(1, 0, filled(128), false, false, {}), DESFire::None);
    // The card sends at most 59 bytes per frame.
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4({0xBD, 0x01, 0, 0, 0, 0x80, 0, 0}, answer));
    EXPECT_EQ(answer.size(), 60u);
    EXPECT_EQ(answer[0], 0xAF);
    // Another command abandons the chain: AF then has nothing to continue.
    ASSERT_TRUE(card->iso14443()->TDX4({0x6E}, answer));
    EXPECT_EQ(answer[0], 0x00);
    ASSERT_TRUE(card->iso14443()->TDX4({0xAF}, answer));
    EXPECT_EQ(answer, Bytes{0x1C});

    // A write chain abandoned after its first frame leaves the file alone.
    ASSERT_TRUE(card->iso14443()->TDX4(cat(Bytes{0x3D, 0x01, 0, 0, 0, 100, 0, 0}, Bytes(52, 0xEE)), answer));
    EXPECT_EQ(answer, Bytes{0xAF});
    ASSERT_TRUE(card->iso14443()->TDX4({0x6E}, answer));
    Bytes back;
    const Bytes written = filled(128);
    ASSERT_EQ(card->readData(1, 0, 52, back, false), DESFire::None);
    EXPECT_EQ(back, Bytes(written.begin(), written.begin() + 52));
    // More bytes than announced: 7E.
    ASSERT_TRUE(card->iso14443()->TDX4(cat(Bytes{0x3D, 0x01, 0, 0, 0, 2, 0, 0}, Bytes(3, 0xEE)), answer));
    EXPECT_EQ(answer, Bytes{0x7E});

    // The version frames, as configured.
    model->version().hw[5] = 0x18;
    DESFire::Version v;
    ASSERT_EQ(card->getVersion(v), DESFire::None);
    EXPECT_EQ(v.uid, model->uid());
    EXPECT_EQ(v.hwStorageSize, 0x18);
    EXPECT_NE(v.toString().find("DESFire EV1 (4K)"), std::string::npos);
    uint32_t free = 0;
    ASSERT_EQ(card->freeMem(free), DESFire::None);
    EXPECT_EQ(free, model->freeMemory());
    EXPECT_LT(free, 4096u);

    // Many applications come back over AF frames.
    ASSERT_EQ(card->selectApplication(0), DESFire::None);
    for (uint32_t aid = 1; aid < 24; ++aid) ASSERT_EQ(card->createApplication(aid, openSettings(), {1}), DESFire::None);
    std::vector<uint32_t> aids;
    ASSERT_EQ(card->getApplicationIDs(aids), DESFire::None);
    EXPECT_EQ(aids.size(), 24u);
}

TEST_F(DESFireModel, TransactionsEndWithSelectFieldAndCommit)
{
    makeApplication();
    uint32_t value = 0;
    // Limits: above the upper limit and below the lower one.
    EXPECT_EQ(card->credit(3, 901, false, false, false, {}), DESFire::BoundaryError);
    EXPECT_EQ(card->debit(3, 101, false, false, false, {}), DESFire::BoundaryError);
    // Limited credit gives back at most what the last transaction debited.
    EXPECT_EQ(card->limitedCredit(3, 1), DESFire::BoundaryError);
    ASSERT_EQ(card->debit(3, 40, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_EQ(card->limitedCredit(3, 41), DESFire::BoundaryError);
    ASSERT_EQ(card->limitedCredit(3, 40), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    ASSERT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 100u);

    // A select drops what is pending.
    ASSERT_EQ(card->credit(3, 5, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);
    // So does the card leaving the field.
    ASSERT_EQ(card->writeRecord(5, 0, Bytes(8, 1), false, false), DESFire::None);
    core->removeCard();
    core->placeCard(model);
    tap();
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);

    // A cyclic file of 4 keeps 3 records: the oldest goes.
    for (uint8_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(card->writeRecord(5, 0, Bytes(8, i), false, false), DESFire::None);
        // Two writes in one transaction fill one record.
        ASSERT_EQ(card->writeRecord(5, 4, Bytes(4, 0x80 | i), false, false), DESFire::None);
        ASSERT_EQ(card->commitTransaction(), DESFire::None);
    }
    Bytes back;
    ASSERT_EQ(card->readRecords(5, 0, 0, 8, back, false), DESFire::None);
    ASSERT_EQ(back.size(), 24u);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[4], 0x83);
    EXPECT_EQ(back[16], 5);
}

TEST_F(DESFireModel, CardImageRoundTrip)
{
    makeApplication();
    ASSERT_EQ(card->writeData(1, 0, filled(20), false, false, {}), DESFire::None);
    ASSERT_EQ(card->writeRecord(4, 0, Bytes(16, 0x42), false, false), DESFire::None);
    ASSERT_EQ(card->credit(3, 7, false, false, false, {}), DESFire::None);
    ASSERT_EQ(card->commitTransaction(), DESFire::None);
    model->random().setFixed({String::fromHex("1122334455667788")});
    const std::string image = model->dump();
    auto copy = DESFireCard::fromJson(image);
    EXPECT_EQ(copy->dump(), image);
    const auto j = nlohmann::json::parse(image);
    EXPECT_EQ(j["kind"], "desfire");
    EXPECT_EQ(j["applications"][0]["aid"], AID);
    EXPECT_EQ(j["applications"][0]["files"][2]["value"], 107);

    // The copy answers as the original: same data, same fixed card challenge.
    core->placeCard(copy);
    tap();
    ASSERT_EQ(card->selectApplication(AID), DESFire::None);
    Bytes back;
    ASSERT_EQ(card->readData(1, 0, 20, back, false), DESFire::None);
    EXPECT_EQ(back, filled(20));
    Bytes answer;
    ASSERT_TRUE(card->iso14443()->TDX4({0x1A, 0x00}, answer));
    Bytes expect{0xAF};
    NFC::Crypto c(NFC::Crypto::CBC_3DES, Zero);
    const Bytes enc = c.encrypt(String::fromHex("1122334455667788"));
    EXPECT_EQ(answer, cat(expect, enc));

    for (const char* bad : {"{", R"({"applications":[{"aid":0}]})", R"({"applications":[{"aid":1,"numberOfKeys":0}]})",
                            R"({"applications":[{"aid":1,"files":[{"no":40}]}]})",
                            R"({"applications":[{"aid":1,"files":[{"no":1,"type":"nope"}]}]})",
                            R"({"version":{"hw":"0102"}})"})
        EXPECT_THROW(DESFireCard::fromJson(bad), std::invalid_argument) << bad;
}

TEST(DESFireAuthModule, HostAndCardHalvesMeet)
{
    const Bytes key = String::fromHex("F930C2561FCEE9CA755B55034A357080");
    Sim::DESFireAuth::CardHandshake cardSide;
    Sim::DESFireAuth::HostHandshake host;
    const Bytes rndBenc = cardSide.begin(key, String::fromHex("B98E48BAA141EBBE"));
    const Bytes cryptogram = host.respond(key, rndBenc, String::fromHex("3399EE501C6F405E"));
    Bytes answer, cardSession, hostSession;
    ASSERT_TRUE(cardSide.finish(cryptogram, answer, cardSession));
    ASSERT_TRUE(host.verify(answer, hostSession));
    EXPECT_EQ(cardSession, hostSession);
    // The golden transcript of the same case.
    EXPECT_EQ(cat({0xAF}, rndBenc), String::fromHex("AF75BEDFA678727BD8"));
    EXPECT_EQ(cat({0xAF}, cryptogram), String::fromHex("AF6C72AAD4328393EF4D08F9BFA9BF507C"));
    EXPECT_EQ(cardSession, String::fromHex("3399EE50B98E48BA1C6F405EA141EBBE"));

    Bytes value;
    const Bytes enc = Sim::DESFireAuth::encodeFull(cardSession, {0x54}, {0x0F});
    EXPECT_TRUE(Sim::DESFireAuth::decodeFull(cardSession, {0x54}, enc, 1, value));
    EXPECT_EQ(value, Bytes{0x0F});
    EXPECT_FALSE(Sim::DESFireAuth::decodeFull(cardSession, {0x55}, enc, 1, value));
    EXPECT_FALSE(Sim::DESFireAuth::decodeFull(cardSession, {0x54}, enc, 5, value));
}

} // namespace
