// Every line the NFC library writes at debug level, with every trace module on, while it
// authenticates, changes keys and writes key and password pages through the TWN4 simulator on a
// pty, in each framing mode: the chips' own debug lines, the channel traces and the framing
// lines. The capture is searched for every secret the flows used (keys, new keys, session keys,
// random challenges, passwords), as hex in either case with or without spaces, and every hex
// run in it is deciphered and enciphered under each key the test knows: what a reader of the
// log who knows (or guesses) a key gets in one step must not hold a secret either.
#include "Log.h"
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/DESFireEV2.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCLog.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"
#include "nfc/ZQsam.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/desfire/DESFireEV2Card.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/nfc/FixedRandom.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/twn4/Twn4Simulator.h"
#include "sim/ultralight/UltralightCard.h"
#include "sim/zqsam/ZQSam.h"
#include "support/LogCapture.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

using NFC::Bytes;
using NFC::Crypto;
using NFC::DESFire;
using NFC::DESFireEV2;
using NFC::MifareSAM;
using NFC::Ultralight;
using NFC::ZQsam;

namespace {

Bytes hex(const std::string& text) { return String::fromHex(text); }

// --- searching the capture --------------------------------------------------------------------

// The byte runs a line shows as hex: pairs of hex digits, with or without one space between
// pairs. A run is read from every odd or even start, so a run glued to a header is found too.
std::vector<Bytes> hexRuns(const std::string& line)
{
    std::string digits;
    std::vector<std::string> texts;
    auto flush = [&] {
        if (digits.size() >= 16) texts.push_back(digits);
        digits.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (std::isxdigit(c))
            digits += static_cast<char>(std::toupper(c));
        else if (!(c == ' ' && digits.size() % 2 == 0 && i + 1 < line.size() &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 1]))))
            flush();
    }
    flush();
    std::vector<Bytes> runs;
    for (const auto& t : texts)
        for (size_t start : {size_t{0}, size_t{1}}) {
            const size_t n = (t.size() - start) / 2 * 2;
            runs.push_back(String::fromHex(t.substr(start, n)));
        }
    return runs;
}

bool holds(const Bytes& haystack, const Bytes& needle)
{
    return needle.size() <= haystack.size() &&
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// What a test remembers of a flow: the secrets it used, and the keys a reader of the log could
// know or guess (delivered keys among them), under which every logged run is tried.
struct Secrets {
    std::vector<Bytes> secrets;
    std::vector<Bytes> keys;

    void secret(const Bytes& b)
    {
        if (!b.empty()) secrets.push_back(b);
    }
    void key(const Bytes& k)
    {
        keys.push_back(k);
        // A delivered all-zero key is no secret to search for as text, but a key to try.
        if (std::any_of(k.begin(), k.end(), [](uint8_t b) { return b != 0; })) secret(k);
    }
};

// The secrets' forms a line must not hold, and 6-byte windows of each secret, which a
// deciphered run must not hold (a rotated challenge keeps most of its bytes in order).
void expectNothingFound(const LogCapture& log, const Secrets& s)
{
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    size_t hidden = 0;
    for (const auto& line : lines) hidden += line.find(NFC::SensitiveExchange::Marker) != std::string::npos;
    EXPECT_GT(hidden, 0u) << "the flows ran without a hidden exchange";

    for (const auto& line : lines)
        for (const auto& secret : s.secrets)
            for (const std::string& form : hexForms(String::toHex(secret)))
                EXPECT_EQ(line.find(form), std::string::npos) << form << " in: " << line;

    std::set<Bytes> runs;
    for (const auto& line : lines)
        for (auto& run : hexRuns(line)) runs.insert(std::move(run));
    std::vector<Bytes> windows;
    for (const auto& secret : s.secrets)
        for (size_t i = 0; i + 6 <= secret.size(); ++i) windows.emplace_back(secret.begin() + i, secret.begin() + i + 6);

    for (const auto& key : s.keys) {
        std::vector<std::pair<Crypto::Mode, size_t>> modes{{Crypto::CBC_3DES, 8}};
        if (key.size() == 16) modes.push_back({Crypto::CBC_AES128, 16});
        for (const auto& [mode, block] : modes)
            for (const auto& run : runs)
                for (size_t from = 0; from < block && from + block <= run.size(); ++from) {
                    const size_t n = (run.size() - from) / block * block;
                    const Bytes part(run.begin() + from, run.begin() + from + n);
                    for (const Bytes& derived : {Crypto(mode, key).decrypt(part), Crypto(mode, key).encrypt(part)})
                        for (const auto& w : windows)
                            EXPECT_FALSE(holds(derived, w)) << "a secret's bytes under key " << String::toHex(key)
                                                            << " from the logged run " << String::toHex(run);
                }
    }
}

// --- the reader ----------------------------------------------------------------------------------

constexpr uint16_t AES128 = 0x2000, DESFireNative = 0x0000, UnlockBit = 0x0400;
const Bytes Zero(16, 0x00);
const Bytes HostKey = hex("3C4B5A69788796A5B4C3D2E1F00F1E2D");

MifareSAM::KeyEntry entry(const Bytes& a, const Bytes& b, const Bytes& c, uint8_t version, uint16_t set)
{
    MifareSAM::KeyEntry e;
    e.keyA = a;
    e.keyB = b;
    e.keyC = c;
    e.va = version;
    e.vb = static_cast<uint8_t>(version + 1);
    e.vc = static_cast<uint8_t>(version + 2);
    e.SET = set;
    e.refNoKUC = 0xFF;
    return e;
}

Bytes pseudoRandom(size_t n, uint32_t seed)
{
    std::mt19937 engine(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(engine());
    return out;
}

class NfcSecrets : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        core = std::make_shared<Sim::ReaderCore>();
        sim = std::make_unique<Sim::Twn4Simulator>(core, GetParam());
        ASSERT_TRUE(sim->start()) << sim->error();
        driver = std::make_shared<ElatecTWN::Driver>();
        std::string error;
        ASSERT_TRUE(driver->open(sim->path(), 115200, &error)) << error;
        Log::setLevel(Log::Debug);
        NFC::Log::Modules = 0xFF;
    }

    void TearDown() override
    {
        if (driver) driver->close();
        if (sim) sim->stop();
    }

    template <class Card> std::shared_ptr<Card> tap(std::shared_ptr<Sim::CardModel> model)
    {
        core->placeCard(std::move(model));
        int type = 0;
        Bytes uid, ats;
        EXPECT_TRUE(driver->searchTag(type, uid, ats, 1000));
        return std::make_shared<Card>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    }

    template <class Sam> std::shared_ptr<Sam> power(int slot, std::shared_ptr<Sim::SamModel> model)
    {
        EXPECT_TRUE(core->insertSam(slot, std::move(model)));
        auto channel = std::make_shared<NFC::ISO7816>(driver, slot);
        Bytes atr;
        EXPECT_TRUE(channel->powerOn(&atr));
        auto sam = std::make_shared<Sam>(channel, atr);
        EXPECT_TRUE(sam->setDefaultPPS());
        return sam;
    }

    // A delivered SAM (AV1 mode, all-zero host key in entry 0) given the AES host key in entry 0,
    // in the enciphered AV1 form, and switched to AV2 with it. The AV1 session key is a secret.
    void personalise(MifareSAM& sam, Secrets& s)
    {
        Bytes session;
        ASSERT_EQ(sam.authenticateHostAV1mode(Zero, 0, 0, session), 0);
        s.key(session);
        // The SET as the client sends it: AES128 | UnlockBit with its bytes exchanged.
        const uint16_t set = AES128 | UnlockBit;
        const auto sent = static_cast<uint16_t>(set >> 8 | (set & 0xFF) << 8);
        ASSERT_EQ(sam.changeKeyEntryAV1Mode(0, entry(HostKey, Zero, Zero, 0, sent), session), 0);
        ASSERT_EQ(sam.lockUnlock(HostKey, 0, 0, true, false), 0);
    }

    // The host's random numbers (RndA, Rnd1, shares): known to the test, secrets to the log.
    void rememberHostRandom(Secrets& s) const
    {
        const Bytes used(randomBytes.begin(), randomBytes.begin() + static_cast<long>(random.used()));
        for (size_t i = 0; i + 8 <= used.size(); i += 8) s.secret(Bytes(used.begin() + i, used.begin() + i + 8));
    }

    std::shared_ptr<Sim::ReaderCore> core;
    Twn4Testing::PatientProbes probes; // the simulated reader answers through a thread and a pty
    std::unique_ptr<Sim::Twn4Simulator> sim;
    std::shared_ptr<ElatecTWN::Driver> driver;
    const Bytes randomBytes = pseudoRandom(1 << 14, 40);
    Sim::FixedRandom random{randomBytes};
};

// From the delivered DESFire master key to a new one, an application with its keys changed and
// its settings changed under the session.
TEST_P(NfcSecrets, DESFireHostKeyAuthenticationAndKeyChanges)
{
    auto model = std::make_shared<Sim::DESFireCard>();
    model->random().setFixed({hex("1122334455667788"), hex("2132435465768798"), hex("3142536475869708"),
                              hex("4152637485960718")});
    auto card = tap<DESFire>(model);
    const Bytes master = hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    const Bytes appKey = hex("A1B2C3D4E5F60718293A4B5C6D7E8F90");
    Secrets s;
    s.key(Zero);
    s.key(master);
    s.key(appKey);
    for (const auto& rnd : model->random().fixed()) s.secret(rnd);

    LogCapture log;
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), Zero), DESFire::None);
    s.secret(card->sessionKey());
    ASSERT_EQ(card->changeKey(0, master, Zero), DESFire::None);
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), master), DESFire::None);
    s.secret(card->sessionKey());
    ASSERT_EQ(card->createApplication(0x0A0B0C, DESFire::KeySettings1::decode(0x0F), {2}), DESFire::None);
    ASSERT_EQ(card->selectApplication(0x0A0B0C), DESFire::None);
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), Zero), DESFire::None);
    s.secret(card->sessionKey());
    ASSERT_EQ(card->changeKeySettings(DESFire::KeySettings1::decode(0x0B)), DESFire::None);
    // The session's own key: the new key goes as it is, and the session ends.
    ASSERT_EQ(card->changeKey(0, appKey, {}), DESFire::None);
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), appKey), DESFire::None);
    s.secret(card->sessionKey());
    // A refused authentication runs hidden as well.
    EXPECT_EQ(card->authenticate(static_cast<uint8_t>(0), master), DESFire::AuthenticationError);
    rememberHostRandom(s);

    EXPECT_TRUE(log.contains("-- RndB_enc     : (08) <hidden>"));
    EXPECT_TRUE(log.contains("-- Cipher  : (24) <hidden>"));
    expectNothingFound(log, s);
}

// A delivered MIFARE SAM personalised from its all-zero AV1 host key, switched to AV2, given a
// card key entry; then the card authenticated natively with the SAM's key and its key changed by
// the SAM's cryptogram.
TEST_P(NfcSecrets, MifareSamPersonalisationAndDESFireThroughTheSam)
{
    auto samModel = std::make_shared<Sim::MifareSamModel>();
    samModel->random().setFixed({hex("5A5B5C5D5E5F50515253545556575859")});
    auto sam = power<MifareSAM>(0, samModel);
    const Bytes key0 = hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
    const Bytes key1 = hex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
    const Bytes key1New = hex("E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF");
    Secrets s;
    for (const auto& k : {Zero, HostKey, key0, key1, key1New}) s.key(k);
    for (const auto& rnd : samModel->random().fixed()) s.secret(rnd);

    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(personalise(*sam, s));
    ASSERT_EQ(sam->authenticateHost(HostKey, 0, 0), 0);
    ASSERT_EQ(sam->changeKeyEntry(10, entry(key0, key1, key1New, 0, DESFireNative)), 0);
    // A wrong host key fails inside the hidden exchange.
    EXPECT_NE(sam->authenticateHost(key1, 0, 0), 0);

    const std::string image = R"({"kind":"desfire","applications":[{"aid":1,"keySettings":15,"numberOfKeys":2,"keys":[)"
                              R"({"key":")" + String::toHex(key0) + R"(","version":0},{"key":")" + String::toHex(key1) +
                              R"(","version":1}]}]})";
    auto model = Sim::DESFireCard::fromJson(image);
    model->random().setFixed({hex("6162636465666768")});
    s.secret(hex("6162636465666768"));
    auto card = tap<DESFire>(model);
    card->assignMifareSAM(sam);
    ASSERT_EQ(card->selectApplication(1), DESFire::None);
    ASSERT_EQ(card->authenticate(0, 10, 0x00, false, 0), DESFire::None) << card->errorstr(DESFire::SAMError);
    ASSERT_EQ(card->changeKeyPICC(0x00, 1, false, 10, 1, 10, 2), DESFire::None) << card->errorstr(DESFire::SAMError);
    rememberHostRandom(s);
    expectNothingFound(log, s);
}

// EV2First with a host-held AES key and with the SAM's offline key diversified for the card.
TEST_P(NfcSecrets, DESFireEV2FirstWithHostAndSamKeys)
{
    const Bytes uid = hex("04A1B2C3D4E5F6");
    const Bytes base = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes key0 = hex("7071727374757677F8F9FAFBFCFDFEFF");
    const Bytes key1 = Sim::DESFireAuth::diversifyAES128(base, uid);
    auto samModel = std::make_shared<Sim::MifareSamModel>();
    auto sam = power<MifareSAM>(0, samModel);
    Secrets s;
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(personalise(*sam, s));
    samModel->setEntry(20, entry(base, Zero, Zero, 0, AES128));

    const std::string image = R"({"kind":"desfire-ev2","uid":")" + String::toHex(uid) +
                              R"(","applications":[{"aid":14811138,"keySettings":15,"numberOfKeys":130,"keys":[{"key":")" +
                              String::toHex(key0) + R"("},{"key":")" + String::toHex(key1) +
                              R"("}],"files":[{"no":2,"type":"backup","commSet":1,"accessRights":4369,"size":32}]}]})";
    auto model = Sim::DESFireEV2Card::fromJson(image);
    auto card = tap<DESFireEV2>(model);
    ASSERT_EQ(card->selectApplication(0xE20002), DESFire::None);
    for (const auto& k : {Zero, HostKey, base, key0, key1}) s.key(k);
    ASSERT_EQ(card->authenticateEV2First(0, key0), DESFire::None);
    s.key(card->sessionKeyMac());
    s.key(card->sessionKeyEnc());
    ASSERT_EQ(card->authenticateEV2First(1, 20, sam), DESFire::None) << card->errorstr(DESFire::SAMError);
    s.key(card->sessionKeyMac());
    s.key(card->sessionKeyEnc());
    ASSERT_EQ(card->writeData(2, 0, Bytes(20, 0x5A), false, true, {}), DESFire::None);
    rememberHostRandom(s);
    expectNothingFound(log, s);
}

// The ZQ SAM: the card authenticated with the SAM's diversified key, the reload flow, and key
// sets loaded into the SAM.
TEST_P(NfcSecrets, ZQSamAuthenticationReloadAndKeySets)
{
    const Bytes divinput = hex("0011223344556677");
    const Bytes authKey = hex("404142434445464748494A4B4C4D4E4F");
    const Bytes reloadKey = hex("505152535455565758595A5B5C5D5E5F");
    auto samModel = Sim::ZQSam::fromJson(R"({"kind":"zqsam","uid":"5A51000000000042","productionDate":"20231105",
        "batchNo":7,"mode":2,"version":"0302","hostSN":"0A0B0C0D","issuerKeyVersions":"0304","samTransSN":10,
        "balances":{"value":5000,"valueMax":10000,"count":3,"countMax":10,"days":0,"daysMax":366,
                    "minutes":0,"minutesMax":600}})");
    samModel->setKey(1, 3, 5, authKey);
    samModel->setKey(1, 3, 4, reloadKey);
    auto sam = power<ZQsam>(1, samModel);
    ZQsam::SAMinfo info;
    ASSERT_EQ(sam->selectFile(info), 0);

    Bytes file(48, 0x00);
    file[6] = 0x03;
    file[7] = 0x01;
    std::copy(divinput.begin(), divinput.end(), file.begin() + 9);
    const Bytes cardReload = Sim::ZQSam::cardKey(reloadKey, divinput);
    const Bytes cardAuth = Sim::ZQSam::cardKey(authKey, divinput);
    const std::string image =
        std::string(R"({"kind":"desfire","applications":[{"aid":1193046,"keySettings":15,)") +
        R"("numberOfKeys":3,"keys":[{"key":"00000000000000000000000000000000","version":0},)" + R"({"key":")" +
        String::toHex(cardReload) + R"(","version":0},)" + R"({"key":")" + String::toHex(cardAuth) +
        R"(","version":0}],)" + R"("files":[{"no":2,"type":"data","commSet":0,"accessRights":61166,"size":48,"data":")" +
        String::toHex(file) + R"("}]}]})";
    auto model = Sim::DESFireCard::fromJson(image);
    auto card = tap<DESFire>(model);
    ASSERT_EQ(card->selectApplication(0x123456), DESFire::None);
    card->assignZQsam(sam);
    Secrets s;
    for (const auto& k : {authKey, reloadKey, cardReload, cardAuth}) s.key(k);
    const Bytes loaded = pseudoRandom(56, 7);
    s.key(Bytes(loaded.begin(), loaded.begin() + 16));
    s.key(Bytes(loaded.begin() + 28, loaded.begin() + 44));

    LogCapture log;
    ASSERT_EQ(card->authenticate(2, 5, 0, false, 0), DESFire::None) << card->errorstr(DESFire::SAMError);
    s.key(samModel->session().key());
    Bytes out;
    ASSERT_EQ(card->authForReload(1, 4, 3, divinput, 10, hex("00000001"), hex("00000064"), hex("0C0364000000"), out),
              DESFire::None)
        << card->errorstr(DESFire::SAMError);
    s.key(samModel->session().key());
    ZQsam::SAMinitData init;
    ASSERT_EQ(sam->initializeSAM(4, init), 0);
    ASSERT_EQ(sam->addUpdateKeySet(true, true, 5, samModel->uid(), 1, 1, 2, 6, 2, loaded, out), 0);
    EXPECT_EQ(samModel->key(5, 2, 0), Bytes(loaded.begin(), loaded.begin() + 16));
    rememberHostRandom(s);
    expectNothingFound(log, s);
}

// Ultralight C: the 3DES authentication with the factory key, then a new key written into pages
// 44 to 47 (WRITE and COMPATIBILITY_WRITE). Ultralight EV1: PWD and PACK written, then the
// password used.
TEST_P(NfcSecrets, UltralightKeyPasswordAndPackPages)
{
    const Bytes uid = {0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    const Bytes newKey = hex("9A8B7C6D5E4F30211203F4E5D6C7B8A9");
    auto c = Sim::UltralightCard::ultralightC(uid);
    auto ul = tap<Ultralight>(c);
    Secrets s;
    s.key(Sim::UltralightCard::FactoryKey);
    s.key(newKey);

    LogCapture log;
    Bytes ekRndB, ekRndA;
    ASSERT_EQ(ul->authenticatePart1(ekRndB), Ultralight::None);
    Crypto crypto(Crypto::CBC_3DES, Sim::UltralightCard::FactoryKey);
    const Bytes rndA = hex("A0A1A2A3A4A5A6A7");
    const Bytes rndB = crypto.decrypt(ekRndB);
    s.secret(rndA);
    s.secret(rndB);
    ASSERT_EQ(ul->authenticatePart2(crypto.encrypt(Crypto::concat(rndA, Crypto::rotateLeft(rndB, 1))), ekRndA),
              Ultralight::None);
    ASSERT_TRUE(c->authenticated());
    for (int p = 0; p < 3; ++p)
        ASSERT_EQ(ul->write(44 + p, Bytes(newKey.begin() + 4 * p, newKey.begin() + 4 * p + 4)), Ultralight::None);
    ASSERT_EQ(ul->compWrite(47, Bytes(newKey.begin() + 12, newKey.end())), Ultralight::None);

    auto ev1 = Sim::UltralightCard::ultralightEV1(uid, 41);
    ul = tap<Ultralight>(ev1);
    const Bytes pwd = hex("5EC2E7A1"), pack = hex("C3A50000");
    s.secret(pwd);
    s.secret(pack);
    ASSERT_EQ(ul->write(39, pwd), Ultralight::None);
    ASSERT_EQ(ul->compWrite(40, pack), Ultralight::None);
    Bytes ack;
    ASSERT_EQ(ul->authenticatePass(pwd, ack), Ultralight::None);
    EXPECT_EQ(ack, hex("C3A5"));
    // The pages beside them still show their bytes.
    ASSERT_EQ(ul->write(38, hex("0A0B0C0D")), Ultralight::None);
    const auto lines = log.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("A2260A0B0C0D") != std::string::npos; }));
    expectNothingFound(log, s);
}

INSTANTIATE_TEST_SUITE_P(Modes, NfcSecrets, ::testing::Values(PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc),
                         [](const auto& info) { return "mode" + std::to_string(info.param); });

} // namespace
