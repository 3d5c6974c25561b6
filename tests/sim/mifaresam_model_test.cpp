// The MIFARE SAM model through the in-process reader front end, driven by NFC::MifareSAM: its
// life cycle, the Python golden transcripts from the SAM's side, key entries and counters, the
// PICC and offline services, logical channels, and the shared key-world module's diversification.
#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ModelFactory.h"
#include "sim/twn4/ReaderCore.h"
#include "support/Golden.h"

#include <gtest/gtest.h>

#include <map>

using NFC::Bytes;
using NFC::MifareSAM;
using Sim::MifareSamModel;

namespace {

Bytes hex(const std::string& text) { return String::fromHex(text); }

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

constexpr uint16_t AES128 = 0x2000, AES192 = 0x2800, UnlockBit = 0x0400;

MifareSAM::KeyEntry aesEntry(const Bytes& key, uint8_t version = 0, uint16_t set = AES128 | UnlockBit)
{
    MifareSAM::KeyEntry e;
    e.keyA = key.size() == 24 ? Bytes(key.begin(), key.begin() + 16) : key;
    e.keyB = Bytes(16, 0);
    if (key.size() == 24) std::copy(key.begin() + 16, key.end(), e.keyB.begin());
    e.keyC = Bytes(16, 0);
    e.va = version;
    e.vb = e.vc = static_cast<uint8_t>(version + 0x10);
    e.SET = set;
    e.refNoKUC = 0xFF;
    return e;
}

class MifareSamModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        driver = std::make_shared<Sim::CoreDriver>(core);
        ASSERT_TRUE(driver->open("sim", 0, nullptr));
        ASSERT_TRUE(core->insertSam(0, model));
        powerUp();
    }

    // Power-on and PPS, as the reader facade does.
    void powerUp()
    {
        auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
        Bytes atr;
        ASSERT_TRUE(slot->powerOn(&atr));
        ASSERT_EQ(atr, MifareSAM::ExpectedATR_AV3);
        sam = std::make_shared<MifareSAM>(slot, atr);
        ASSERT_TRUE(sam->setDefaultPPS());
    }

    // The model's answers (data and status word) since the last call.
    std::vector<Bytes> answers()
    {
        std::vector<Bytes> out;
        for (const auto& e : core->log())
            if (e.medium == Sim::ReaderCore::Medium::Sam && e.what == "apdu" && e.seq > m_seen) out.push_back(e.answer);
        for (const auto& e : core->log()) m_seen = std::max(m_seen, e.seq);
        return out;
    }

    void switchToAV2(const Bytes& key)
    {
        model->setEntry(0, aesEntry(key));
        ASSERT_EQ(sam->lockUnlock(key, 0, 0, true, false), 0);
    }

    std::shared_ptr<MifareSamModel> model = std::make_shared<MifareSamModel>();
    std::shared_ptr<Sim::ReaderCore> core;
    std::shared_ptr<Sim::CoreDriver> driver;
    std::shared_ptr<MifareSAM> sam;
    uint64_t m_seen = 0;
};

Bytes withSW(Bytes data, int sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

// --- life cycle ------------------------------------------------------------------------------

TEST_F(MifareSamModelTest, PersonalisationFromAV1ToAV2AndLocking)
{
    MifareSAM::Version v;
    ASSERT_EQ(sam->getVersion(v), 0);
    EXPECT_EQ(v.mode, 0xA1);
    MifareSAM::KeyEntry e;
    EXPECT_EQ(sam->loadInitVector(Bytes(16, 0)), 0x6985) << "locked as delivered";
    // Entry attributes and counters stay readable while locked: the host reads them to choose
    // how to unlock and to find the SAM's template.
    ASSERT_EQ(sam->getKeyEntry(0, e), 0);
    MifareSAM::KUCEntry counter;
    ASSERT_EQ(sam->getKUCEntry(12, counter), 0);

    // AV1: authenticate with the delivered all-zero 3DES entry 0, then give entry 0 an AES key
    // that may unlock, in the enciphered AV1 form. The SAM reads the SET low byte first and the
    // client sends it high byte first: 0x0024 written is 0x2400 (AES-128, may unlock) read.
    Bytes session;
    ASSERT_EQ(sam->authenticateHostAV1mode(Bytes(16, 0), 0, 0, session), 0);
    EXPECT_TRUE(sam->unlocked());
    const Bytes key = filled(16, 0x30);
    MifareSAM::KeyEntry fresh = aesEntry(key, 1, 0x0024);
    EXPECT_EQ(sam->changeKeyEntryAV1Mode(0, fresh, filled(16)), 0x6A80) << "wrong session key: CRC fails";
    ASSERT_EQ(sam->changeKeyEntryAV1Mode(0, fresh, session), 0);
    ASSERT_EQ(sam->getKeyEntry(0, e), 0);
    EXPECT_EQ(e.SET, AES128 | UnlockBit);
    EXPECT_EQ(model->entry(0).SET, AES128 | UnlockBit);
    EXPECT_EQ(e.va, 1);
    EXPECT_EQ(model->entry(0).keyA, key);
    answers();
    ASSERT_EQ(sam->getKeyEntry(0, e), 0);
    EXPECT_EQ(answers().back().size(), 12u + 2) << "AV1 answers without extSET";

    // Switch to AV2: the mode byte follows, and the entry now answers 13 bytes.
    ASSERT_EQ(sam->lockUnlock(key, 0, 1, true, false), 0);
    EXPECT_TRUE(sam->unlocked());
    ASSERT_EQ(sam->getVersion(v), 0);
    EXPECT_EQ(v.mode, 0xA3);
    EXPECT_EQ(sam->lockUnlock(key, 0, 1, true, false), 0x6986) << "already switched";

    // A power cycle locks it again; LockUnlock unlocks and locks.
    core->removeSam(0);
    core->insertSam(0, model);
    powerUp();
    EXPECT_EQ(sam->loadInitVector(Bytes(16, 0)), 0x6985);
    EXPECT_EQ(sam->lockUnlock(filled(16, 0x31), 0, 1, false, false), 0x6982) << "wrong key: wrong MAC";
    EXPECT_FALSE(sam->unlocked());
    EXPECT_EQ(sam->lockUnlock(key, 0, 7, false, false), 0x6A82);
    ASSERT_EQ(sam->lockUnlock(key, 0, 1, false, false), 0);
    EXPECT_TRUE(sam->unlocked());
    answers();
    ASSERT_EQ(sam->getKeyEntry(0, e), 0);
    EXPECT_EQ(answers().back().size(), 13u + 2);
    ASSERT_EQ(sam->lockUnlock(key, 0, 1, false, true), 0);
    EXPECT_FALSE(sam->unlocked());
    EXPECT_EQ(sam->loadInitVector(Bytes(16, 0)), 0x6985);

    // Only entries with the unlock bit may unlock.
    model->setEntry(3, aesEntry(key, 1, AES128));
    EXPECT_EQ(sam->lockUnlock(key, 3, 1, false, false), 0x6986);
    // Host authentication unlocks too; a wrong key fails in the SAM or in the RndA check.
    ASSERT_EQ(sam->authenticateHost(key, 3, 1), 0);
    EXPECT_TRUE(sam->unlocked());
    const MifareSAM::ErrorCode wrong = sam->authenticateHost(filled(16, 0x99), 3, 1);
    EXPECT_TRUE(wrong == 0x6982 || wrong == 0xFF08) << std::hex << wrong;
    EXPECT_FALSE(sam->unlocked());
}

// --- the golden transcripts, from the SAM's side ----------------------------------------------

TEST_F(MifareSamModelTest, AnswersMatchTheGoldenTranscripts)
{
    int cases = 0;
    for (const GoldenCase& c : readGolden("mifaresam.txt")) {
        if (c.op != "hostauth" && c.op != "lockunlock" && c.op != "av1auth") continue;
        SCOPED_TRACE(c.op + " " + (c.f.count("form") ? c.f.at("form") : ""));
        model->powerOn();
        const Bytes key = c.b("key");
        const uint8_t keyNo = static_cast<uint8_t>(c.n("keyNo")), keyVer = static_cast<uint8_t>(c.n("keyVer"));
        Sim::FixedRandom random(c.b("random"));
        answers();
        if (c.op == "av1auth") {
            model->setMode(MifareSamModel::AV1);
            MifareSAM::KeyEntry e = aesEntry(key, keyVer, c.f.at("cipher") == "aes" ? AES128 : 0);
            model->setEntry(keyNo, e);
            model->random().setFixed({c.b("rndB")});
            Bytes session;
            ASSERT_EQ(sam->authenticateHostAV1mode(key, keyNo, keyVer, session), 0);
            EXPECT_EQ(session, c.b("session"));
            EXPECT_EQ(answers(), (std::vector<Bytes>{withSW(c.b("answer1"), 0x90AF), withSW(c.b("answer2"), 0x9000)}));
        } else {
            const std::string form = c.f.count("form") ? c.f.at("form") : "";
            // The switch of an AV1-mode SAM and the activation of an AV3 one are the same exchange.
            for (const bool activation : form == "switch" ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
                SCOPED_TRACE(activation ? "activation" : "");
                Sim::FixedRandom hostRandom(c.b("random"));
                model->powerOn();
                model->setMode(form == "switch" && !activation ? MifareSamModel::AV1 : MifareSamModel::AV3);
                model->setActivated(!activation);
                model->setEntry(keyNo, aesEntry(key, keyVer, (key.size() == 24 ? AES192 : AES128) | UnlockBit));
                model->random().setFixed({c.b("rnd2"), c.b("rndB")});
                answers();
                const MifareSAM::ErrorCode st = c.op == "hostauth"
                    ? sam->authenticateHost(key, keyNo, keyVer)
                    : sam->lockUnlock(key, keyNo, keyVer, form == "switch", form == "lock");
                ASSERT_EQ(st, 0);
                EXPECT_EQ(model->locked(), form == "lock");
                EXPECT_TRUE(model->activated());
                EXPECT_EQ(answers(), (std::vector<Bytes>{withSW(c.b("answer1"), 0x90AF), withSW(c.b("answer2"), 0x90AF),
                                                         withSW(c.b("answer3"), 0x9000)}));
            }
        }
        ++cases;
    }
    EXPECT_EQ(cases, 7);
}

// --- key entries, counters, channels --------------------------------------------------------

TEST_F(MifareSamModelTest, KeyEntriesNeedTheirChangeKeyPerChannel)
{
    const Bytes key = filled(16, 0x40);
    switchToAV2(key);
    model->setEntry(1, aesEntry(filled(16, 0x50), 2));

    // SET 0x2000 (AES-128), as the client sends it: bytes exchanged (see the AV1 form above).
    MifareSAM::KeyEntry e = aesEntry(filled(16, 0x60), 4, 0x0020);
    e.DF_AID = 0x123456;
    e.DF_KeyNo = 3;
    e.keyNoCEK = 1;
    e.keyVCEK = 2;
    e.extSET = 0x04;
    EXPECT_EQ(sam->changeKeyEntry(5, e), 0x6982) << "unlocked, but no host authentication on the channel";
    ASSERT_EQ(sam->authenticateHost(key, 0, 0), 0);
    ASSERT_EQ(sam->changeKeyEntry(5, e), 0) << "entry 5's change key is still entry 0";
    EXPECT_EQ(sam->changeKeyEntry(5, e), 0x6982) << "now it is entry 1, version 2";

    // Channel 1 authenticates with entry 1; channel 0 keeps its own (entry 0) state.
    sam->setLogicalChannel(1);
    ASSERT_EQ(sam->authenticateHost(filled(16, 0x50), 1, 2), 0);
    e.va = 5;
    ASSERT_EQ(sam->changeKeyEntry(5, e), 0);
    sam->setLogicalChannel(0);
    EXPECT_EQ(sam->changeKeyEntry(5, e), 0x6982);

    // The SET reads back with its bytes exchanged; the AID most significant byte first.
    MifareSAM::KeyEntry read;
    ASSERT_EQ(sam->getKeyEntry(5, read), 0);
    EXPECT_EQ(read.SET, AES128);
    EXPECT_EQ(model->entry(5).SET, AES128);
    EXPECT_EQ(read.keyType(), "AES128");
    EXPECT_EQ(read.keyClass(), "OfflineCrypto");
    EXPECT_EQ(read.DF_AID, 0x123456u);
    EXPECT_EQ(read.va, 5);

    // KillAuthentication ends channel 1's host authentication.
    sam->setLogicalChannel(1);
    ASSERT_EQ(sam->killAuthentication(), 0);
    EXPECT_EQ(sam->changeKeyEntry(5, e), 0x6982);

    // Counters, with their own change key.
    sam->setLogicalChannel(0);
    MifareSAM::KUCEntry kuc;
    kuc.limit = 1000;
    ASSERT_EQ(sam->changeKUCEntry(2, kuc), 0);
    MifareSAM::KUCEntry back;
    ASSERT_EQ(sam->getKUCEntry(2, back), 0);
    EXPECT_EQ(back.limit, 1000u);
    EXPECT_EQ(sam->getKUCEntry(0x12, back), 0) << "the client keeps the low nibble";
    kuc.keyNoCKUC = 9;
    ASSERT_EQ(sam->changeKUCEntry(2, kuc), 0);
    EXPECT_EQ(sam->changeKUCEntry(2, kuc), 0x6982);
    EXPECT_EQ(sam->changeKUCEntry(0x12, kuc), 0x6503);

    int value = 0;
    model->random().setFixed({hex("CAFEBABE")});
    EXPECT_EQ(sam->getRandom(value), 0);
    EXPECT_EQ(static_cast<uint32_t>(value), 0xCAFEBABEu);
}

TEST_F(MifareSamModelTest, ImageLoadsAndDumps)
{
    auto loaded = MifareSamModel::fromJson(
        R"({"variant":"av2","mode":"av2","random":["0102"],
            "entries":[{"no":7,"keyA":"000102030405060708090A0B0C0D0E0F","va":3,"set":9216,"extSet":4,"aid":1193046}],
            "kucs":[{"no":1,"limit":500,"value":7}]})");
    EXPECT_EQ(loaded->atr(), MifareSAM::ExpectedATR_AV2);
    EXPECT_EQ(loaded->mode(), 0xA2);
    EXPECT_EQ(loaded->entry(7).SET, 0x2400);
    EXPECT_EQ(loaded->entry(7).DF_AID, 0x123456u);
    EXPECT_EQ(loaded->kuc(1).curVal, 7u);
    auto again = MifareSamModel::fromJson(loaded->dump());
    EXPECT_EQ(again->dump(), loaded->dump());
    std::string error;
    auto made = Sim::ModelFactory::sam(loaded->dump(), error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made->kind(), "mifaresam");
    EXPECT_EQ(made->dump(), loaded->dump());
    for (const char* bad : {R"({"entries":[{"no":128}]})", R"({"entries":[{"no":1,"keyA":"00"}]})",
                            R"({"variant":"av1"})", "[", R"({"kucs":[{"no":16}]})", R"({"mode":"av3"})",
                            R"({"variant":"av2","mode":"inactive"})"})
        EXPECT_THROW(MifareSamModel::fromJson(bad), std::invalid_argument) << bad;
}

// An AV3 SAM not activated: GET VERSION says AV3 and A4 is the AV2 form already; LockUnlock
// P1 03 with an unlock-capable entry activates it, once. The image keeps the state both ways.
TEST_F(MifareSamModelTest, InactiveAV3IsActivatedOnce)
{
    const Bytes factory = filled(16, 0x30), other = filled(16, 0x50);
    const std::string image = R"({"variant":"av3","mode":"inactive","entries":[{"no":0,"keyA":")" + String::toHex(factory) +
                              R"(","set":9216},{"no":1,"keyA":")" + String::toHex(other) + R"(","set":8192}]})";
    model = MifareSamModel::fromJson(image);
    auto reloaded = MifareSamModel::fromJson(model->dump());
    EXPECT_FALSE(reloaded->activated());
    EXPECT_EQ(reloaded->dump(), model->dump());
    EXPECT_NE(model->dump().find(R"("mode":"inactive")"), std::string::npos);
    core->removeSam(0);
    ASSERT_TRUE(core->insertSam(0, model));
    powerUp();

    MifareSAM::Version v;
    ASSERT_EQ(sam->getVersion(v), 0);
    EXPECT_EQ(v.mode, 0xA3);
    EXPECT_EQ(sam->loadInitVector(Bytes(16, 0)), 0x6985) << "locked";
    Bytes session;
    EXPECT_NE(sam->authenticateHostAV1mode(factory, 0, 0, session), 0) << "no AV1 form";
    ASSERT_EQ(sam->authenticateHost(other, 1, 0), 0);
    EXPECT_EQ(sam->lockUnlock(other, 1, 0, true, false), 0x6986) << "entry 1 may not unlock";
    EXPECT_EQ(sam->lockUnlock(other, 0, 0, true, false), 0x6982) << "wrong key";
    EXPECT_FALSE(model->activated());

    core->removeSam(0);
    ASSERT_TRUE(core->insertSam(0, model));
    powerUp();
    ASSERT_EQ(sam->lockUnlock(factory, 0, 0, true, false), 0);
    EXPECT_TRUE(model->activated());
    EXPECT_FALSE(model->locked());
    ASSERT_EQ(sam->getVersion(v), 0);
    EXPECT_EQ(v.mode, 0xA3);
    EXPECT_EQ(sam->lockUnlock(factory, 0, 0, true, false), 0x6986) << "activated once";
    EXPECT_NE(model->dump().find(R"("mode":"av2")"), std::string::npos);
    reloaded = MifareSamModel::fromJson(model->dump());
    EXPECT_TRUE(reloaded->activated());
    EXPECT_EQ(reloaded->mode(), 0xA3);

    // An AV3 image in AV2 mode counts as activated.
    auto av2Mode = MifareSamModel::fromJson(R"({"variant":"av3","mode":"av2","entries":[{"no":0,"keyA":")" +
                                            String::toHex(factory) + R"(","set":9216}]})");
    core->removeSam(0);
    ASSERT_TRUE(core->insertSam(0, av2Mode));
    powerUp();
    EXPECT_EQ(sam->lockUnlock(factory, 0, 0, true, false), 0x6986);
    ASSERT_EQ(sam->lockUnlock(factory, 0, 0, false, false), 0);
}

// --- PICC and offline services ----------------------------------------------------------------

// The SAM on the host's side of the independent transcripts of the card's sessions: the
// entry's key type picks the authentication (DESFire4 native, ISO10116 ISO, AES128 AES), and
// every MAC, cipher and key-change cryptogram of the session must be the transcript's.
TEST_F(MifareSamModelTest, PICCSessionsOfTheGoldenTranscripts)
{
    switchToAV2(filled(16, 0x40));
    const std::map<std::string, uint16_t> types = {{"0A", 0x0000}, {"1A2K", 0x0800}, {"AA", 0x2000}};
    size_t sessions = 0;
    for (const GoldenCase& c : readGolden("desfire_chip.txt")) {
        if (c.op != "session" || !types.count(c.f.at("kind"))) continue;
        SCOPED_TRACE(c.f.at("kind"));
        ++sessions;
        const bool legacy = c.f.at("kind") == "0A";
        const auto frames = c.list("frames"), answers = c.list("answers");
        auto data = [](const Bytes& b) { return Bytes(b.begin() + 1, b.end()); };
        // Entry 10: card key 0 (version 0), key 1 as it is (1) and as it becomes (42).
        MifareSAM::KeyEntry e;
        e.keyA = c.b("key0");
        e.keyB = c.b("key1");
        e.keyC = c.b("newKey1");
        e.va = 0;
        e.vb = 1;
        e.vc = static_cast<uint8_t>(c.n("newVersion1"));
        e.SET = types.at(c.f.at("kind"));
        e.refNoKUC = 0xFF;
        model->setEntry(10, e);
        model->random().setFixed({c.b("rndA")});

        Bytes out;
        ASSERT_EQ(sam->authenticatePICCPart1(10, 0x00, data(answers[1]), {}, out, 0), 0);
        EXPECT_EQ(out, data(frames[2]));
        ASSERT_EQ(sam->authenticatePICCPart2(data(answers[2])), 0);

        // Every plain command and answer passes through the SAM in an EV1 session, so that it
        // keeps the running IV; a legacy session has nothing on plain commands.
        auto passPlain = [&](size_t i) {
            if (legacy) return;
            Bytes mac;
            ASSERT_EQ(sam->generateMAC(frames[i], mac, 0), 0);
            EXPECT_EQ(sam->verifyMAC(answers[i], 0), 0);
        };
        passPlain(3);
        // The enciphered read: the command enters the chain first (EV1), then the answer.
        if (!legacy) {
            Bytes mac;
            ASSERT_EQ(sam->generateMAC(frames[4], mac, 0), 0);
        }
        Bytes plain;
        ASSERT_EQ(sam->decipherData(data(answers[4]), plain, 20), 0);
        const Bytes file1 = c.b("file1");
        EXPECT_EQ(plain, Bytes(file1.begin() + 4, file1.begin() + 24));
        // The MACed write: 4 bytes over the data (legacy), 8 over the whole command (EV1).
        const size_t macSize = legacy ? 4 : 8;
        const Bytes write(frames[5].begin(), frames[5].end() - static_cast<long>(macSize));
        Bytes mac;
        ASSERT_EQ(sam->generateMAC(legacy ? Bytes(write.begin() + 8, write.end()) : write, mac, 0), 0);
        EXPECT_EQ(mac, Bytes(frames[5].end() - static_cast<long>(macSize), frames[5].end()));
        if (!legacy) {
            EXPECT_EQ(sam->verifyMAC(answers[5], 0), 0);
        }
        // The enciphered credit: command and header stay plain (and in the EV1 CRC).
        Bytes cipher;
        ASSERT_EQ(sam->encipherData({0x0C, 0x03, 0xFA, 0x00, 0x00, 0x00}, cipher, 2), 0);
        EXPECT_EQ(cipher, frames[6]);
        if (!legacy) {
            EXPECT_EQ(sam->verifyMAC(answers[6], 0), 0);
        }
        passPlain(7);
        // ChangeKey of key 1, another key than the authenticated one: XORed with entry 10's
        // key B, the CRC of the new key after it.
        Bytes cryptogram;
        ASSERT_EQ(sam->changeKeyPICC(0x00, 1, false, 10, 1, 10, e.vc, {}, cryptogram), 0);
        EXPECT_EQ(cat({0xC4, 0x01}, cryptogram), frames[8]);
        if (!legacy) {
            EXPECT_EQ(sam->verifyMAC(answers[8], 0), 0);
        }
        passPlain(9);
        // A spoiled answer MAC is refused.
        if (!legacy) {
            Bytes spoiled = answers[9];
            spoiled.back() ^= 0x01;
            ASSERT_EQ(sam->generateMAC(frames[9], mac, 0), 0);
            EXPECT_EQ(sam->verifyMAC(spoiled, 0), 0x901E);
        }
    }
    EXPECT_EQ(sessions, 3u);
}

TEST_F(MifareSamModelTest, PICCDiversifiedAndAbortedAuthentications)
{
    switchToAV2(filled(16, 0x40));
    const Bytes cardKey = filled(16, 0x70), uid = hex("04A1B2C3D4E5F6");
    MifareSAM::KeyEntry picc;
    picc.keyA = cardKey;
    picc.keyB = picc.keyC = Bytes(16, 0);
    picc.va = 1;
    picc.vb = picc.vc = 9;
    model->setEntry(10, picc);

    // Bit 0 of P1: the card's key is the AN10922 2TDEA diversification of the entry's.
    for (uint8_t mode : {0x00, 0x01}) {
        SCOPED_TRACE(mode);
        Sim::DESFireAuth::CardHandshake card;
        const Bytes k = mode ? Sim::DESFireAuth::diversify2TDEA(cardKey, uid) : cardKey;
        const Bytes encRndB = card.begin(Sim::DESFireAuth::AuthKind::Native, k, filled(8, 0xB0));
        Bytes out, answer;
        Sim::DESFireAuth::Messaging session;
        ASSERT_EQ(sam->authenticatePICCPart1(10, mode, encRndB, uid, out, 1), 0);
        ASSERT_EQ(out.size(), 16u);
        ASSERT_TRUE(card.finish(out, answer, session));
        ASSERT_EQ(sam->authenticatePICCPart2(answer), 0);
        EXPECT_TRUE(session.legacy());
        // Encipherment over several frames comes back whole.
        const Bytes plain = filled(300, 0x11);
        Bytes cipher, back;
        ASSERT_EQ(sam->encipherData(plain, cipher, 0), 0);
        EXPECT_EQ(cipher, session.sealRequest({}, plain));
        ASSERT_EQ(sam->decipherData(session.sealAnswer(plain), back, 0), 0);
        EXPECT_EQ(back, plain);
    }

    // An aborted authentication: part 2 with 8 zero bytes is refused and seen by the model.
    Sim::DESFireAuth::CardHandshake card;
    Bytes out;
    ASSERT_EQ(sam->authenticatePICCPart1(10, 0, card.begin(Sim::DESFireAuth::AuthKind::Native, cardKey, filled(8)), {},
                                         out, 1),
              0);
    EXPECT_EQ(sam->authenticatePICCPart2(Bytes(8, 0)), 0x901E);
    EXPECT_EQ(model->lastPICCPart2(), Bytes(8, 0));
    Bytes mac;
    EXPECT_EQ(sam->generateMAC(filled(4), mac, 0), 0x6985) << "no session left";
    // Key types the PICC side does not take.
    MifareSAM::KeyEntry other = picc;
    other.SET = 0x3000; // 3TDEA
    model->setEntry(11, other);
    EXPECT_EQ(sam->authenticatePICCPart1(11, 0, filled(16), {}, out, 1), 0x6986);
}

TEST_F(MifareSamModelTest, OfflineKeyMACAndCipher)
{
    const Bytes hostKey = filled(16, 0x40), offline = filled(16, 0x20), div = filled(16, 0x80);
    switchToAV2(hostKey);
    MifareSAM::KeyEntry e = aesEntry(offline, 2, AES128);
    e.extSET = 4;
    model->setEntry(20, e);

    ASSERT_EQ(sam->activateOfflineKey(20, 2, div), 0);
    const Bytes k = Sim::DESFireAuth::diversifyAES128(offline, div);
    const Bytes data = filled(40);
    const Bytes full = NFC::Crypto::CMAC(data, k);
    Bytes mac;
    ASSERT_EQ(sam->generateMAC(data, mac, 16), 0);
    EXPECT_EQ(mac, full);
    ASSERT_EQ(sam->generateMAC(data, mac, 0), 0);
    EXPECT_EQ(mac, Bytes(full.begin(), full.begin() + 8));
    ASSERT_EQ(sam->generateMAC(data, mac, 4), 0);
    EXPECT_EQ(mac, Bytes(full.begin(), full.begin() + 4));
    Bytes signed_ = data;
    signed_.insert(signed_.end(), full.begin(), full.begin() + 8);
    EXPECT_EQ(sam->verifyMAC(signed_, 0), 0);

    ASSERT_EQ(sam->activateOfflineKey(20, 2, {}), 0);
    ASSERT_EQ(sam->loadInitVector(filled(16, 0x01)), 0);
    Bytes cipher, plain;
    ASSERT_EQ(sam->encipherOfflineData(filled(5), cipher), 0);
    ASSERT_EQ(cipher.size(), 16u);
    ASSERT_EQ(sam->decipherOfflineData(cipher, plain), 0);
    EXPECT_EQ(plain, filled(5));
    ASSERT_EQ(sam->decipherOfflineDataWhole(cipher, plain), 0);
    EXPECT_EQ(plain.size(), 16u);
    EXPECT_EQ(sam->activateOfflineKey(20, 7, {}), 0x6A82);
    EXPECT_EQ(sam->activateOfflineKey(0, 0, {}) == 0, true) << "entry 0 is AES too";
}

TEST_F(MifareSamModelTest, OfflineTripleDESKey)
{
    // 2TDEA entries (DESFire4 and ISO 10116) serve the offline commands with 8-byte blocks and
    // the 3DES CMAC; the cross-check's lines are the expected values.
    const Bytes hostKey = filled(16, 0x40);
    switchToAV2(hostKey);
    int cases = 0;
    for (const GoldenCase& c : readGolden("quedarluc.txt")) {
        if (c.op != "offline") continue;
        SCOPED_TRACE(c.f.at("data"));
        for (uint16_t set : {uint16_t{0x0000}, uint16_t{0x0800}}) {
            MifareSAM::KeyEntry e = aesEntry(c.b("key"), 0, set);
            model->setEntry(0x61, e);
            ASSERT_EQ(sam->activateOfflineKey(0x61, 0, {}), 0);
            if (c.b("iv") != Bytes(8, 0)) ASSERT_EQ(sam->loadInitVector(c.b("iv")), 0);
            Bytes cipher, plain;
            ASSERT_EQ(sam->encipherOfflineData(c.b("data"), cipher), 0);
            EXPECT_EQ(cipher, c.b("enc"));
            ASSERT_EQ(sam->activateOfflineKey(0x61, 0, {}), 0);
            if (c.b("iv") != Bytes(8, 0)) ASSERT_EQ(sam->loadInitVector(c.b("iv")), 0);
            ASSERT_EQ(sam->decipherOfflineDataWhole(cipher, plain), 0);
            EXPECT_EQ(plain, c.b("data"));

            const Bytes expected = c.b("mac");
            Bytes mac;
            ASSERT_EQ(sam->generateMAC(c.b("data"), mac, 0), 0);
            EXPECT_EQ(mac, expected);
            ASSERT_EQ(sam->generateMAC(c.b("data"), mac, 4), 0);
            EXPECT_EQ(mac, Bytes(expected.begin(), expected.begin() + 4));
            ASSERT_EQ(sam->generateMAC(c.b("data"), mac, 16), 0);
            EXPECT_EQ(mac, c.b("mac")) << "no longer than the block";
            Bytes signed_ = cat(c.b("data"), mac);
            EXPECT_EQ(sam->verifyMAC(cat(c.b("data"), Bytes(mac.begin(), mac.begin() + 4)), 4), 0);
            signed_.back() ^= 0x01;
            EXPECT_EQ(sam->verifyMAC(signed_, 8), 0x901E);
        }
        ++cases;
    }
    EXPECT_EQ(cases, 3);

    // Diversified with an input: AN10922 2TDEA, as the cross-check's Ultralight C keys.
    int keys = 0;
    std::map<std::string, Bytes> base;
    for (const GoldenCase& c : readGolden("quedarluc.txt"))
        if (c.op == "sam_entry" && c.n("no") == 0x60) base[c.f.at("sam")] = c.b("key");
    for (const GoldenCase& c : readGolden("quedarluc.txt")) {
        if (c.op != "card_key") continue;
        model->setEntry(0x60, aesEntry(base.at(c.f.at("sam")), 0, 0x0800));
        ASSERT_EQ(sam->activateOfflineKey(0x60, 0, c.b("uid")), 0);
        // The diversified key is the offline key now: its MAC shows it.
        Bytes mac;
        ASSERT_EQ(sam->generateMAC(filled(8), mac, 0), 0);
        EXPECT_EQ(mac, Sim::DESFireAuth::cmac3DES(Sim::DESFireAuth::diversify2TDEA(base.at(c.f.at("sam")), c.b("uid")),
                                                  filled(8)));
        const Bytes key = Sim::DESFireAuth::diversify2TDEA(base.at(c.f.at("sam")), c.b("uid")), golden = c.b("key");
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(key[i] & 0xFE, golden[i] & 0xFE) << i;
        ++keys;
    }
    EXPECT_EQ(keys, 6);

    // Data of whole 8-byte blocks only; other key types still refused.
    ASSERT_EQ(sam->activateOfflineKey(0x60, 0, {}), 0);
    Bytes out;
    EXPECT_EQ(sam->decipherOfflineDataWhole(filled(12), out), 0x6700);
    MifareSAM::KeyEntry other = aesEntry(filled(16), 0, 0x3000);
    model->setEntry(0x62, other);
    EXPECT_EQ(sam->activateOfflineKey(0x62, 0, {}), 0x6986);
}

// --- the shared key-world module -----------------------------------------------------------

TEST(KeyWorld, AN10922Diversification)
{
    const Bytes k = hex("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(Sim::DESFireAuth::diversifyAES128(k, hex("04782E21801D803042F54E585020416275")),
              hex("A8DD63A3B89D54B37CA802473FDA9175"));
    Bytes tdea = Sim::DESFireAuth::diversify2TDEA(k, hex("04782E21801D803042F54E58502041"));
    Bytes expected = hex("16F9587D9E8910C96B9649D007107DD6");
    ASSERT_EQ(tdea.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(tdea[i] & 0xFE, expected[i] & 0xFE) << i;
    int cases = 0;
    for (const GoldenCase& c : readGolden("mifaresam.txt")) {
        if (c.op != "div_aes128") continue;
        EXPECT_EQ(Sim::DESFireAuth::diversifyAES128(c.b("key"), c.b("m")), c.b("out")) << c.f.at("m");
        ++cases;
    }
    EXPECT_EQ(cases, 5);
    cases = 0;
    for (const GoldenCase& c : readGolden("mifaresam.txt")) {
        if (c.op == "div_2tdea")
            EXPECT_EQ(Sim::DESFireAuth::diversify2TDEA(c.b("key"), c.b("m")), c.b("out")) << c.f.at("m");
        else if (c.op == "cmac3des")
            EXPECT_EQ(Sim::DESFireAuth::cmac3DES(c.b("key"), c.b("data")), c.b("mac")) << c.f.at("data");
        else
            continue;
        ++cases;
    }
    EXPECT_EQ(cases, 9);
    EXPECT_TRUE(Sim::DESFireAuth::diversifyAES128(k, filled(32)).empty());
    EXPECT_TRUE(Sim::DESFireAuth::diversify2TDEA(k, filled(16)).empty());
}

TEST(KeyWorld, AuthenticationHalvesMeetForEveryKind)
{
    using Sim::DESFireAuth::AuthKind;
    const struct
    {
        AuthKind kind;
        size_t keySize, randomSize;
    } kinds[] = {{AuthKind::Native, 16, 8}, {AuthKind::Iso, 16, 8}, {AuthKind::Iso, 24, 16}, {AuthKind::Aes, 16, 16}};
    for (const auto& k : kinds) {
        const Bytes key = filled(k.keySize, 0x21);
        Sim::DESFireAuth::CardHandshake card;
        Sim::DESFireAuth::HostHandshake host;
        const Bytes rndBenc = card.begin(k.kind, key, filled(k.randomSize, 0xB0));
        const Bytes hostCrypt = host.respond(k.kind, key, rndBenc, filled(k.randomSize, 0xA0));
        Bytes answer;
        Sim::DESFireAuth::Messaging cardSession, hostSession;
        ASSERT_TRUE(card.finish(hostCrypt, answer, cardSession));
        ASSERT_TRUE(host.verify(answer, hostSession));
        EXPECT_EQ(cardSession.key(), hostSession.key());
        EXPECT_EQ(cardSession.key().size(), k.keySize);
        if (k.kind == AuthKind::Native) {
            EXPECT_EQ(cardSession.key(), hex("A0A1A2A3B0B1B2B3A4A5A6A7B4B5B6B7"));
        }

        card.begin(k.kind, key, filled(k.randomSize, 0xB0));
        Bytes bad = hostCrypt;
        bad[bad.size() - 3] ^= 1;
        EXPECT_FALSE(card.finish(bad, answer, cardSession));
    }
}

} // namespace
