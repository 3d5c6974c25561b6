// NFC::DESFireEV2 against the scripted driver: EV2First with the published NXP frames and the
// independent Python transcripts, bad answers, session keys, and MAC-mode messaging with its
// command counter.
#include "Log.h"
#include "String.h"
#include "nfc/DESFireEV2.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "nfc/SensitiveExchange.h"
#include "sim/nfc/FixedRandom.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

using NFC::Bytes;
using NFC::Crypto;
using NFC::DESFire;
using NFC::DESFireEV2;
using NfcTesting::Op;

namespace {

using NfcTesting::filled;
using NfcTesting::hex;

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes slice(const Bytes& b, size_t from, size_t n = std::string::npos)
{
    if (n == std::string::npos || from + n > b.size()) n = b.size() - from;
    return Bytes(b.begin() + from, b.begin() + from + n);
}

std::vector<Bytes> list(const GoldenCase& c, const std::string& key)
{
    std::vector<Bytes> out;
    const std::string& text = c.f.at(key);
    size_t at = 0;
    for (;;) {
        const size_t colon = text.find(':', at);
        out.push_back(String::fromHex(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at)));
        if (colon == std::string::npos) return out;
        at = colon + 1;
    }
}

GoldenCase golden(const std::string& op, const std::string& name)
{
    for (const GoldenCase& c : readGolden("desfire_ev2.txt"))
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    ADD_FAILURE() << "no golden " << op << " " << name;
    return {};
}

// Exposes the counter so the wrap can be reached without 65535 commands.
class ProbeEV2 : public DESFireEV2 {
public:
    using DESFireEV2::DESFireEV2;
    void setCounter(uint16_t value) { m_commandCounter = value; }
};

struct Session
{
    Bytes mac, enc, ti;
    uint16_t counter;
    bool flag;
    bool operator==(const Session& o) const
    {
        return mac == o.mac && enc == o.enc && ti == o.ti && counter == o.counter && flag == o.flag;
    }
};

class DESFireEV2Test : public ::testing::Test {
protected:
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    void step(const Bytes& request, const Bytes& reply) { driver->expect(Op::TDX4).request(request).reply(reply); }
    void failStep(const Bytes& request) { driver->expect(Op::TDX4).request(request).fail(); }

    Session session() const
    {
        return {card->sessionKeyMac(), card->sessionKeyEnc(), card->transactionId(), card->commandCounter(),
                card->ev2Authenticated()};
    }

    // A run of the golden authentication; the card object then holds its session.
    void authenticate(const GoldenCase& c)
    {
        Sim::FixedRandom rnd(c.b("rndA"));
        step(c.b("frame1"), c.b("answer1"));
        step(c.b("frame2"), c.b("answer2"));
        ASSERT_EQ(card->authenticateEV2First(static_cast<uint8_t>(c.n("keyNo")), c.b("key")), DESFire::None);
    }

    // An authentication whose card side is computed here, for a session with a chosen TI.
    void authenticateWithTI(const Bytes& ti, const Bytes& key = Bytes(16, 0))
    {
        const Bytes rndA = filled(16, 0x40), rndB = filled(16, 0x90);
        Crypto c1(Crypto::CBC_AES128, key), c2(Crypto::CBC_AES128, key), c3(Crypto::CBC_AES128, key);
        const Bytes answer1 = cat({0xAF}, c1.encrypt(rndB));
        const Bytes frame2 = cat({0xAF}, c2.encrypt(cat(rndA, Crypto::rotateLeft(rndB, 1))));
        const Bytes answer2 = cat({0x00}, c3.encrypt(cat(cat(ti, Crypto::rotateLeft(rndA, 1)), Bytes(12, 0))));
        Sim::FixedRandom rnd(rndA);
        step(hex("710000"), answer1);
        step(frame2, answer2);
        ASSERT_EQ(card->authenticateEV2First(0, key), DESFire::None);
        ASSERT_EQ(card->transactionId(), ti);
    }

    Bytes mact(const Bytes& input) const { return Crypto::MACt(input, card->sessionKeyMac()); }

    // Inside the session the host asks a file's communication mode once, before the first data
    // or record access: GetFileSettings in MAC mode at counter `ctr`. The default answer is a
    // data file in MAC mode whose rights are all key 0.
    void settingsStep(uint8_t fileNo, uint16_t ctr, const Bytes& settings = hex("00010000A00000"))
    {
        const Bytes ti = card->transactionId();
        const auto counter = [](uint16_t c) { return Bytes{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)}; };
        step(cat(Bytes{0xF5, fileNo}, mact(cat(cat(cat({0xF5}, counter(ctr)), ti), {fileNo}))),
             cat(cat({0x00}, settings), mact(cat(cat(cat({0x00}, counter(static_cast<uint16_t>(ctr + 1))), ti), settings))));
    }

    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<ProbeEV2> card = std::make_shared<ProbeEV2>(std::make_shared<NFC::ISO14443>(driver),
                                                                hex("04112233445566"), hex("067577810280"));
};

// --- published anchors and golden transcripts --------------------------------------------------

TEST_F(DESFireEV2Test, EV2FirstReproducesThePublishedAndTheGoldenTranscripts)
{
    Log::setLevel(Log::Debug);
    size_t n = 0;
    for (const GoldenCase& c : readGolden("desfire_ev2.txt")) {
        if (c.op != "auth") continue;
        SCOPED_TRACE(c.f.at("name"));
        ++n;
        card = std::make_shared<ProbeEV2>(std::make_shared<NFC::ISO14443>(driver), hex("04112233445566"), Bytes{});
        LogCapture log;
        authenticate(c);
        EXPECT_EQ(card->sessionKeyMac(), c.b("sesMac"));
        EXPECT_EQ(card->sessionKeyEnc(), c.b("sesEnc"));
        EXPECT_EQ(card->transactionId(), c.b("ti"));
        EXPECT_EQ(card->commandCounter(), 0);
        EXPECT_TRUE(card->ev2Authenticated());

        // The cryptograms give the challenges away under a known key: only their lengths show.
        EXPECT_TRUE(log.contains("-- RndB_enc     : (16) <hidden>"));
        EXPECT_TRUE(log.contains("-- RndARndB_enc : (32) <hidden>"));
        EXPECT_TRUE(log.contains("-- TI           : (04) " + String::toHex(c.b("ti"))));
        EXPECT_TRUE(log.contains("-- PDCap2       : (06) 000000000000"));
        EXPECT_TRUE(log.contains("-- PCDCap2      : (06) 000000000000"));
        // The default-key line belongs to the derivation under the zero key only, once per key.
        EXPECT_EQ(log.count("No SAM. Using default key."), c.b("key") == Bytes(16, 0) ? 2u : 0u);
        // No plain challenge, rotation, key or session key reaches the log.
        const Bytes rndA = c.b("rndA"), rndB = c.b("rndB");
        std::vector<Bytes> secrets = {rndA, rndB, Crypto::rotateLeft(rndA, 1), Crypto::rotateLeft(rndB, 1),
                                      c.b("sesMac"), c.b("sesEnc")};
        if (c.b("key") != Bytes(16, 0)) secrets.push_back(c.b("key"));
        for (const auto& line : log.messages())
            for (const auto& secret : secrets)
                EXPECT_EQ(line.find(String::toHex(slice(secret, 0, 8))), std::string::npos) << line;
    }
    EXPECT_EQ(n, 4u);
}

TEST_F(DESFireEV2Test, PublishedAnchorsOfSessionKeysAndMACs)
{
    const GoldenCase an = golden("auth", "an12196");
    // The published values themselves, not only what the Python side made of them.
    EXPECT_EQ(an.b("answer1"), hex("AFA04C124213C186F22399D33AC2A30215"));
    EXPECT_EQ(an.b("frame2"), hex("AF35C3E05A752E0144BAC0DE51C1F22C56B34408A23D8AEA266CAB947EA8E0118D"));
    EXPECT_EQ(an.b("answer2"), hex("003FA64DB5446D1F34CD6EA311167F5E4985B89690C04A05F17FA7AB2F08120663"));
    authenticate(an);
    EXPECT_EQ(card->sessionKeyEnc(), hex("1309C877509E5A215007FF0ED19CA564"));
    EXPECT_EQ(card->sessionKeyMac(), hex("4C6626F5E72EA694202139295C7A7FC7"));
    EXPECT_EQ(card->transactionId(), hex("9D00C4DF"));

    // The card's answer deciphers to TI, RndA' and twelve zero bytes.
    Crypto aes(Crypto::CBC_AES128, Bytes(16, 0));
    EXPECT_EQ(aes.decrypt(slice(an.b("answer2"), 1)),
              cat(cat(hex("9D00C4DF"), Crypto::rotateLeft(an.b("rndA"), 1)), Bytes(12, 0)));

    EXPECT_EQ(Crypto::MACt(hex("5F01009D00C4DF0261B6D97903566E84C3AE5274467E89EA"), card->sessionKeyMac()),
              hex("D799B7C1A0EF7A04"));
    card->setCounter(2);
    EXPECT_EQ(card->generateResponseMAC(0x00, {}), hex("57BFF87B1241E93D"));
    for (const GoldenCase& c : readGolden("desfire_ev2.txt")) {
        if (c.op == "mact") {
            EXPECT_EQ(Crypto::MACt(c.b("data"), c.b("key")), c.b("mac"));
        }
    }

    // Without a SAM the derivation on its own uses the default key, here the zero key of the run.
    EXPECT_EQ(card->generateSessionKeyMac(an.b("rndA"), an.b("rndB")), hex("4C6626F5E72EA694202139295C7A7FC7"));
    EXPECT_EQ(card->generateSessionKeyEnc(an.b("rndA"), an.b("rndB")), hex("1309C877509E5A215007FF0ED19CA564"));
}

TEST(DESFireEV2Keys, SessionVectors)
{
    size_t n = 0;
    for (const GoldenCase& c : readGolden("desfire_ev2.txt")) {
        if (c.op != "sv") continue;
        ++n;
        EXPECT_EQ(DESFireEV2::sessionVector(false, c.b("rndA"), c.b("rndB")), c.b("sv1"));
        EXPECT_EQ(DESFireEV2::sessionVector(true, c.b("rndA"), c.b("rndB")), c.b("sv2"));
    }
    EXPECT_EQ(n, 3u);
    // The worked example byte for byte.
    EXPECT_EQ(DESFireEV2::sessionVector(true, filled(16), filled(16, 0x10)),
              hex("5AA500010080000112121616121216171819" "1A1B1C1D1E1F08090A0B0C0D0E0F"));
    EXPECT_TRUE(DESFireEV2::sessionVector(true, filled(15), filled(16)).empty());
}

TEST_F(DESFireEV2Test, DefaultKeyOfTheDerivationCanBeSet)
{
    const Bytes rndA = filled(16), rndB = filled(16, 0x10), key = filled(16, 0xA0);
    card->setDefaultKey(key);
    EXPECT_EQ(card->generateSessionKeyMac(rndA, rndB), Crypto::CMAC(DESFireEV2::sessionVector(true, rndA, rndB), key));
    EXPECT_EQ(card->generateSessionKeyEnc(rndA, rndB), Crypto::CMAC(DESFireEV2::sessionVector(false, rndA, rndB), key));
}

TEST_F(DESFireEV2Test, GoldenCommandRunInTheSessionOfANonZeroKey)
{
    authenticate(golden("auth", "nonzero"));
    size_t n = 0;
    for (const GoldenCase& c : readGolden("desfire_ev2.txt")) {
        if (c.op != "cmd") continue;
        const std::string command = c.f.at("command");
        SCOPED_TRACE(command + " at " + c.f.at("ctr"));
        ++n;
        ASSERT_EQ(card->commandCounter(), c.n("ctr"));
        const auto frames = list(c, "frames"), answers = list(c, "answers");
        ASSERT_EQ(frames.size(), answers.size());
        for (size_t i = 0; i < frames.size(); ++i) step(frames[i], answers[i]);
        const auto fileNo = static_cast<uint8_t>(c.f.count("fileNo") ? c.n("fileNo") : 0);
        const auto offset = static_cast<uint32_t>(c.f.count("offset") ? c.n("offset") : 0);
        Bytes out;
        DESFire::Error result = DESFire::UnknownError;
        if (command == "read") {
            result = card->readData(fileNo, offset, static_cast<uint32_t>(c.n("length")), out, true);
        } else if (command == "records") {
            result = card->readRecords(fileNo, offset, static_cast<uint32_t>(c.n("count")),
                                       static_cast<uint32_t>(c.n("length")), out, false);
        } else if (command == "write") {
            result = card->writeData(fileNo, offset, c.b("data"), true, true, hex("01020304"));
        } else if (command == "writerecord") {
            result = card->writeRecord(fileNo, offset, c.b("data"), false, true);
        } else if (command == "clear") {
            result = card->clearRecordFile(fileNo);
        } else if (command == "commit") {
            result = card->commitTransaction();
        } else if (command == "abort") {
            result = card->abortTransaction();
        }
        EXPECT_EQ(result, DESFire::None);
        EXPECT_EQ(out, c.b("out"));
        EXPECT_EQ(card->commandCounter(), c.n("ctrAfter"));
        for (const auto& frame : frames) EXPECT_LE(frame.size(), 60u);
    }
    EXPECT_EQ(n, 10u);
}

// --- EV2First failures ------------------------------------------------------------------------

TEST_F(DESFireEV2Test, FailedAuthenticationsChangeNoSessionMember)
{
    const GoldenCase an = golden("auth", "an12196");
    authenticate(an);
    card->setCounter(7);
    const Session before = session();
    const Bytes key(16, 0);
    const Bytes answer1 = an.b("answer1"), frame2 = an.b("frame2"), answer2 = an.b("answer2");
    Bytes wrongRndA = answer2;
    wrongRndA[10] ^= 0x01;

    struct Case
    {
        const char* name;
        std::vector<Bytes> answers; // the last one fails the exchange when failLast
        bool failLast;
        uint32_t result;
    } cases[] = {
        {"no such key", {hex("40")}, false, 0x40},
        {"AF with 10 bytes", {cat({0xAF}, filled(10))}, false, 0xFFFE},
        {"AF with 17 bytes", {cat({0xAF}, filled(17))}, false, 0xFFFE},
        {"AF with 31 bytes", {cat({0xAF}, filled(31))}, false, 0xFFFE},
        {"lone AF", {hex("AF")}, false, 0xFFFE},
        {"00 with a challenge", {cat({0x00}, filled(16))}, false, 0xFFFE},
        {"empty", {{}}, false, 0xFFFE},
        {"first lost", {{}}, true, 0xFFFD},
        {"second refused", {answer1, hex("AE")}, false, 0xAE},
        {"second 00 with 40 bytes", {answer1, cat({0x00}, filled(40))}, false, 0xFFFE},
        {"second 00 with 31 bytes", {answer1, cat({0x00}, filled(31))}, false, 0xFFFE},
        {"second AF with 32 bytes", {answer1, cat({0xAF}, filled(32))}, false, 0xAF},
        {"second lone 00", {answer1, hex("00")}, false, 0xFFFE},
        {"second lost", {answer1, {}}, true, 0xFFFD},
        {"wrong RndA'", {answer1, wrongRndA}, false, 0xFFFA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::FixedRandom rnd(an.b("rndA"));
        for (size_t i = 0; i < c.answers.size(); ++i) {
            auto& s = driver->expect(Op::TDX4).request(i == 0 ? hex("710000") : frame2);
            if (c.failLast && i + 1 == c.answers.size())
                s.fail();
            else
                s.reply(c.answers[i]);
        }
        EXPECT_EQ(card->authenticateEV2First(0, key), c.result);
        EXPECT_TRUE(session() == before);
    }

    // A key the cipher cannot take, or no SAM for the SAM form: nothing sent, nothing changed.
    driver->clearCalls();
    EXPECT_EQ(card->authenticateEV2First(0, Bytes(24, 0)), DESFire::UnknownError);
    EXPECT_EQ(card->authenticateEV2First(0, 1, nullptr), DESFire::SAMError);
    EXPECT_TRUE(driver->sentNothing());
    EXPECT_TRUE(session() == before);
    // No SAM code was stored: the text is that of a card object that never saw a SAM.
    EXPECT_EQ(card->errorstr(DESFire::SAMError), DESFire(nullptr, {}, {}).errorstr(DESFire::SAMError));
}

TEST_F(DESFireEV2Test, ANewAuthenticationReplacesTheSession)
{
    authenticate(golden("auth", "an12196"));
    card->setCounter(9);
    authenticate(golden("auth", "nonzero"));
    const GoldenCase nz = golden("auth", "nonzero");
    EXPECT_EQ(card->sessionKeyMac(), nz.b("sesMac"));
    EXPECT_EQ(card->transactionId(), nz.b("ti"));
    EXPECT_EQ(card->commandCounter(), 0);
}

// --- secure messaging -----------------------------------------------------------------------

TEST_F(DESFireEV2Test, ReadOfTheWorkedExample)
{
    Log::setLevel(Log::Debug);
    authenticateWithTI(hex("01020304"));
    // The file's mode first (CmdCtr 0), then the read in MAC mode at CmdCtr 1.
    settingsStep(2, 0);
    const Bytes input = hex("BD0100010203040200000020" "0000");
    const Bytes data = filled(32, 0x61);
    // The answer's 40 bytes over two frames.
    const Bytes answer = cat(data, mact(cat(hex("00020001020304"), data)));
    step(cat(hex("BD02000000200000"), mact(input)), cat({0xAF}, slice(answer, 0, 25)));
    step({0xAF}, cat({0x00}, slice(answer, 25)));
    LogCapture log;
    Bytes out = {0x77};
    EXPECT_EQ(card->readData(2, 0, 32, out, true), DESFire::None);
    EXPECT_EQ(out, data);
    EXPECT_EQ(card->commandCounter(), 2);
    EXPECT_TRUE(log.contains("Data for CMAC : (8) F500000102030402"));
    EXPECT_TRUE(log.contains("Data for CMAC : (14) BD01000102030402000000200000"));
    EXPECT_TRUE(log.contains("Data for CMAC : (39) 00020001020304" + String::toHex(data)));
    EXPECT_TRUE(log.contains("Reading  'Data' file   : id=02, offset=   0, size=  32"));

    // The next command uses CmdCtr 2; a second read of the file asks its mode no more.
    step(cat(hex("C7"), mact(hex("C7020001020304"))), cat({0x00}, mact(hex("00030001020304"))));
    EXPECT_EQ(card->commitTransaction(), DESFire::None);
    EXPECT_EQ(card->commandCounter(), 3);
    step(cat(hex("BD02000000200000"), mact(hex("BD0300010203040200000020" "0000"))),
         cat(cat({0x00}, data), mact(cat(hex("00040001020304"), data))));
    EXPECT_EQ(card->readData(2, 0, 32, out, true), DESFire::None);
    EXPECT_EQ(card->commandCounter(), 4);
}

TEST_F(DESFireEV2Test, WithoutASessionEverythingGoesPlain)
{
    Bytes out;
    step(hex("BD02000000200000"), cat({0xAF}, filled(20)));
    step({0xAF}, cat({0x00}, filled(12, 20)));
    EXPECT_EQ(card->readData(2, 0, 32, out, false), DESFire::None);
    EXPECT_EQ(out, filled(32));

    step(hex("BB04020000010000"), hex("00AABB"));
    EXPECT_EQ(card->readRecords(4, 2, 1, 16, out, true), DESFire::None);
    EXPECT_EQ(out, hex("AABB"));

    const Bytes data = filled(100);
    const Bytes request = cat(hex("3D01050000640000"), data);
    driver->clearCalls();
    step(slice(request, 0, 60), {0xAF});
    step(cat({0xAF}, slice(request, 60)), {0x00});
    EXPECT_EQ(card->writeData(1, 5, data, true, true, hex("0102")), DESFire::None);
    auto sent = driver->exchanges();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data.size() + sent[1].data.size() - 1, 108u);

    step(cat(hex("3B01000000340000"), filled(52)), {0x00});
    EXPECT_EQ(card->writeRecord(1, 0, filled(52), true, true), DESFire::None);

    step(hex("EB03"), {0x00});
    EXPECT_EQ(card->clearRecordFile(3), DESFire::None);
    step(hex("C7"), {0x00});
    EXPECT_EQ(card->commitTransaction(), DESFire::None);
    step(hex("A7"), {0x00});
    EXPECT_EQ(card->abortTransaction(), DESFire::None);
    EXPECT_FALSE(card->ev2Authenticated());
}

TEST_F(DESFireEV2Test, WriteFramesWithASession)
{
    authenticateWithTI(hex("01020304"));
    settingsStep(1, 0);
    const Bytes data = filled(100);
    const Bytes header = hex("3D01050000640000");
    const Bytes request = cat(cat(header, data), mact(cat(cat(hex("3D010001020304"), slice(header, 1)), data)));
    ASSERT_EQ(request.size(), 116u);
    step(slice(request, 0, 60), {0xAF});
    step(cat({0xAF}, slice(request, 60)), cat({0x00}, mact(hex("00020001020304"))));
    EXPECT_EQ(card->writeData(1, 5, data, false, false, {}), DESFire::None);
    EXPECT_EQ(card->commandCounter(), 2);

    // 52 bytes: 68 with the MAC, so a second frame of AF and the last 8 MAC bytes. A 00 on an
    // inner frame lets the next one go too.
    const Bytes h52 = hex("3D01000000340000");
    const Bytes r52 = cat(cat(h52, filled(52)), mact(cat(cat(hex("3D020001020304"), slice(h52, 1)), filled(52))));
    step(slice(r52, 0, 60), {0x00});
    step(cat({0xAF}, slice(r52, 60)), cat({0x00}, mact(hex("00030001020304"))));
    EXPECT_EQ(card->writeData(1, 0, filled(52), false, false, {}), DESFire::None);
    EXPECT_EQ(slice(r52, 60).size(), 8u);
    EXPECT_EQ(card->commandCounter(), 3);
}

TEST_F(DESFireEV2Test, CounterRules)
{
    authenticateWithTI(hex("01020304"));
    const Bytes commit = cat(hex("C7"), mact(hex("C7000001020304")));

    // 0C: returned as it is, no MAC check, no advance.
    step(commit, hex("0C"));
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);
    EXPECT_EQ(card->commandCounter(), 0);
    // Error statuses and failed exchanges leave it alone too.
    step(commit, hex("9D"));
    EXPECT_EQ(card->commitTransaction(), DESFire::PermissionDenied);
    failStep(commit);
    EXPECT_EQ(card->commitTransaction(), DESFire::Timeout);
    step(commit, hex("00010203"));
    EXPECT_EQ(card->commitTransaction(), DESFire::InvalidResponseSize);
    EXPECT_EQ(card->commandCounter(), 0);
    // A lone 00 reaches the decoding: too short for a MAC, counted.
    step(commit, hex("00"));
    EXPECT_EQ(card->commitTransaction(), DESFire::InvalidResponseSize);
    EXPECT_EQ(card->commandCounter(), 1);

    // A wrong answer MAC counts too; the read data stay in out; the next request uses CmdCtr 3
    // (the file's mode was asked at 1).
    settingsStep(1, 1);
    const Bytes data = filled(16);
    Bytes mac = mact(cat(hex("00030001020304"), data));
    mac[7] ^= 0x01;
    step(cat(hex("BD01000000100000"), mact(hex("BD02000102030401000000100000"))), cat(cat({0x00}, data), mac));
    Bytes out;
    EXPECT_EQ(card->readData(1, 0, 16, out, false), DESFire::CMACMismatch);
    EXPECT_EQ(out, data);
    EXPECT_EQ(card->commandCounter(), 3);
    step(cat(hex("A7"), mact(hex("A7030001020304"))), cat({0x00}, mact(hex("00040001020304"))));
    EXPECT_EQ(card->abortTransaction(), DESFire::None);

    // The wrap: 0xFFFF in the request, 0 in the answer, and then on from 0.
    card->setCounter(0xFFFF);
    step(cat(hex("EB05"), mact(hex("EBFFFF0102030405"))), cat({0x00}, mact(hex("00000001020304"))));
    EXPECT_EQ(card->clearRecordFile(5), DESFire::None);
    EXPECT_EQ(card->commandCounter(), 0);
    step(cat(hex("C7"), mact(hex("C7000001020304"))), cat({0x00}, mact(hex("00010001020304"))));
    EXPECT_EQ(card->commitTransaction(), DESFire::None);

    // A read with a short collected answer, and one whose read is refused.
    const Bytes bd = hex("BD01000000100000");
    step(cat(bd, mact(hex("BD01000102030401000000100000"))), hex("00010203"));
    EXPECT_EQ(card->readData(1, 0, 16, out, false), DESFire::InvalidResponseSize);
    EXPECT_EQ(card->commandCounter(), 2);
    step(cat(bd, mact(hex("BD02000102030401000000100000"))), hex("BE"));
    EXPECT_EQ(card->readData(1, 0, 16, out, false), DESFire::BoundaryError);
    EXPECT_EQ(card->commandCounter(), 2);
}

TEST_F(DESFireEV2Test, CommitWithoutASession)
{
    step(hex("C7"), hex("00"));
    EXPECT_EQ(card->commitTransaction(), DESFire::None);
    step(hex("C7"), hex("0C"));
    EXPECT_EQ(card->commitTransaction(), DESFire::NoChanges);
}

TEST_F(DESFireEV2Test, WritesThatDoNotFinish)
{
    const Bytes data = filled(70);
    const Bytes request = cat(hex("3D01000000460000"), data);
    // Refused half-way: that status, nothing more sent.
    step(slice(request, 0, 60), hex("9D"));
    EXPECT_EQ(card->writeData(1, 0, data, false, false, {}), DESFire::PermissionDenied);
    step(slice(request, 0, 60), {0xAF});
    failStep(cat({0xAF}, slice(request, 60)));
    EXPECT_EQ(card->writeData(1, 0, data, false, false, {}), DESFire::Timeout);
    // The card still asks for more after the last byte: no success, with or without a session.
    step(slice(request, 0, 60), {0xAF});
    step(cat({0xAF}, slice(request, 60)), {0xAF});
    EXPECT_EQ(card->writeData(1, 0, data, false, false, {}), DESFire::AdditionalFrame);

    authenticateWithTI(hex("01020304"));
    settingsStep(2, 0, hex("04010000010000050000000000"));
    const Bytes small = hex("3B0200000001000011");
    const Bytes req = cat(small, mact(hex("3B01000102030402000000010000" "11")));
    step(req, {0xAF});
    EXPECT_EQ(card->writeRecord(2, 0, hex("11"), false, false), DESFire::InvalidResponseSize);
    EXPECT_EQ(card->commandCounter(), 2);
}

TEST_F(DESFireEV2Test, RecordsSendTheirCount)
{
    authenticateWithTI(hex("01020304"));
    settingsStep(4, 0, hex("03010000100000040000010000"));
    const Bytes rec = filled(16, 0x30);
    step(cat(hex("BB04000000010000"), mact(hex("BB01000102030404000000010000"))),
         cat(cat({0x00}, rec), mact(cat(hex("00020001020304"), rec))));
    Bytes out;
    EXPECT_EQ(card->readRecords(4, 0, 1, 16, out, true), DESFire::None);
    EXPECT_EQ(out, rec);
}

// A card takes a data or record access in the file's mode: plain for a plain file or a free
// right that the access may use, MAC otherwise. The host asks the mode once per session.
TEST_F(DESFireEV2Test, FileModeDecidesTheFormAndIsAskedOncePerSession)
{
    const struct
    {
        const char* name;
        const char* settings;
        bool write;
        bool mac;
    } cases[] = {
        {"MAC file, key rights", "00010000200000", false, true},
        {"plain file, key rights", "00000000200000", false, false},
        {"MAC file, free read", "000100E0200000", false, false},
        {"MAC file, free read-write", "0001E000200000", false, false},
        {"MAC file, free write, read", "0001000E200000", false, true},
        {"MAC file, free write, write", "0001000E200000", true, false},
        {"MAC file, free read, write", "000100E0200000", true, true},
        {"enciphered file, free read", "000300E0200000", false, false},
    };
    const Bytes data = filled(4, 0x20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        authenticateWithTI(hex("01020304"));
        settingsStep(1, 0, hex(c.settings));
        // Two accesses: the mode is asked before the first only.
        for (uint16_t ctr : {1, 2}) {
            const Bytes c0{static_cast<uint8_t>(ctr), 0}, c1{static_cast<uint8_t>(ctr + 1), 0};
            const Bytes ti = card->transactionId();
            if (c.write) {
                const Bytes request = cat(hex("3D01000000040000"), data);
                const Bytes mac = mact(cat(cat(cat({0x3D}, c0), ti), slice(request, 1)));
                step(c.mac ? cat(request, mac) : request, c.mac ? cat({0x00}, mact(cat(cat({0x00}, c1), ti))) : hex("00"));
                EXPECT_EQ(card->writeData(1, 0, data, false, false, {}), DESFire::None);
            } else {
                const Bytes request = hex("BD01000000040000");
                const Bytes mac = mact(cat(cat(cat({0xBD}, c0), ti), slice(request, 1)));
                step(c.mac ? cat(request, mac) : request,
                     c.mac ? cat(cat({0x00}, data), mact(cat(cat(cat({0x00}, c1), ti), data))) : cat({0x00}, data));
                Bytes out;
                EXPECT_EQ(card->readData(1, 0, 4, out, false), DESFire::None);
                EXPECT_EQ(out, data);
            }
            // Plain or not, every command/answer pair counts.
            EXPECT_EQ(card->commandCounter(), ctr + 1);
        }
    }

    // The class offers no Full mode: an enciphered file through a key is refused before
    // anything is sent (in MAC mode the card would answer cipher text that passes the MAC).
    authenticateWithTI(hex("01020304"));
    settingsStep(1, 0, hex("00030000200000"));
    Bytes none;
    EXPECT_EQ(card->readData(1, 0, 4, none, false), DESFire::UnknownError);
    EXPECT_EQ(card->writeRecord(1, 0, data, false, false), DESFire::UnknownError);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(card->commandCounter(), 1);

    // The question fails: the card's status, or the MAC check, and nothing else is sent.
    authenticateWithTI(hex("01020304"));
    step(cat(hex("F501"), mact(hex("F500000102030401"))), hex("9D"));
    Bytes out;
    EXPECT_EQ(card->readData(1, 0, 4, out, false), DESFire::PermissionDenied);
    EXPECT_EQ(card->commandCounter(), 0);
    Bytes spoiled = mact(hex("00010001020304" "00010000200000"));
    spoiled[0] ^= 0x01;
    step(cat(hex("F501"), mact(hex("F500000102030401"))), cat(hex("0000010000200000"), spoiled));
    EXPECT_EQ(card->readData(1, 0, 4, out, false), DESFire::CMACMismatch);
    EXPECT_EQ(card->commandCounter(), 1);
    step(cat(hex("F501"), mact(hex("F501000102030401"))), hex("00000100"));
    EXPECT_EQ(card->readData(1, 0, 4, out, false), DESFire::InvalidResponseSize);
    EXPECT_TRUE(out.empty());
}

TEST_F(DESFireEV2Test, InheritedOperationsNeitherUseNorAdvanceTheSession)
{
    authenticateWithTI(hex("01020304"));
    card->setCounter(5);
    const Session before = session();
    uint32_t value = 0;
    step(hex("6C03"), hex("00E8030000"));
    EXPECT_EQ(card->getValue(3, value, true), DESFire::None);
    step(hex("0C03E8030000"), hex("00"));
    EXPECT_EQ(card->credit(3, 1000, false, false, false, {}), DESFire::None);
    step(hex("5A563412"), hex("00"));
    EXPECT_EQ(card->selectApplication(0x123456), DESFire::None);
    DESFire::FileSettings fs;
    step(hex("F501"), hex("00000132E02C0100"));
    EXPECT_EQ(card->getFileSettings(1, fs), DESFire::None);
    // Through the base interface the overrides still apply.
    DESFire& base = *card;
    step(cat(hex("C7"), mact(hex("C7050001020304"))), cat({0x00}, mact(hex("00060001020304"))));
    EXPECT_EQ(base.commitTransaction(), DESFire::None);
    EXPECT_EQ(card->commandCounter(), 6);
    card->setCounter(5);
    EXPECT_TRUE(session() == before);
}

TEST_F(DESFireEV2Test, EndlessChainsStop)
{
    authenticateWithTI(hex("01020304"));
    settingsStep(1, 0);
    driver->always(Op::TDX4).reply(cat({0xAF}, filled(59)));
    const auto start = std::chrono::steady_clock::now();
    Bytes out;
    EXPECT_EQ(card->readData(1, 0, 0, out, false), DESFire::InvalidResponseSize);
    EXPECT_TRUE(out.empty());
    EXPECT_LE(driver->exchanges().size(), DESFire::MaxChainFrames + 1);
    EXPECT_EQ(card->commandCounter(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// --- through a MIFARE SAM offline key ----------------------------------------------------------

// The part of a MIFARE SAM that EV2First uses: one offline AES key, activated, deciphering and
// enciphering whole blocks from a zero vector, and the full CMAC for the session keys. It can
// refuse the n-th command of one kind, or cut an answer short.
struct OfflineKeySam
{
    Bytes key;
    Bytes activation; // key number, version, diversification input
    std::map<int, int> count;
    int failIns = -1, failAt = 1, failSw = 0x6A82;
    bool shortAnswer = false;

    void answer(const Sim::ScriptedDriver::Call& call, Sim::ScriptedDriver::Answer& a)
    {
        const int ins = call.apdu.ins;
        a.sw = 0x9000;
        if (ins == failIns && ++count[ins] == failAt) {
            a.sw = failSw;
            return;
        }
        Crypto aes(Crypto::CBC_AES128, key);
        switch (ins) {
        case 0x01: activation = call.data; break;
        case 0x0D: a.response = aes.decrypt(call.data); break;
        case 0x0E: a.response = aes.encrypt(call.data); break;
        case 0x7C: a.response = Crypto::CMAC(call.data, key); break;
        default: a.sw = 0x6D00; break;
        }
        if (shortAnswer && ins != 0x01) a.response.pop_back();
    }
};

class DESFireEV2SamTest : public DESFireEV2Test {
protected:
    void SetUp() override
    {
        driver->always(Op::ExchangeAPDU).respond(
            [this](const Sim::ScriptedDriver::Call& call, Sim::ScriptedDriver::Answer& a) { fake.answer(call, a); });
    }

    OfflineKeySam fake;
    std::shared_ptr<NFC::MifareSAM> sam =
        std::make_shared<NFC::MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 0), NFC::MifareSAM::ExpectedATR_AV3);
};

TEST_F(DESFireEV2SamTest, GoldenTranscriptsThroughTheSam)
{
    Log::setLevel(Log::Debug);
    // Among them RndB ending in 80, and RndA starting with 80 (the card's plaintext then ends
    // in 80 and twelve zero bytes): both deciphered whole.
    for (const char* name : {"an12196", "nonzero", "rndb80", "rnda80"}) {
        SCOPED_TRACE(name);
        const GoldenCase c = golden("auth", name);
        fake = OfflineKeySam{};
        fake.key = c.b("key");
        card = std::make_shared<ProbeEV2>(std::make_shared<NFC::ISO14443>(driver), hex("04112233445566"), Bytes{});
        Sim::FixedRandom rnd(c.b("rndA"));
        step(c.b("frame1"), c.b("answer1"));
        step(c.b("frame2"), c.b("answer2"));
        LogCapture log;
        const auto keyNo = static_cast<uint8_t>(c.n("keyNo"));
        // The SAM is passed, not assigned: the keys still come from it.
        ASSERT_EQ(card->authenticateEV2First(keyNo, 0x21, sam), DESFire::None);
        EXPECT_EQ(card->sessionKeyMac(), c.b("sesMac"));
        EXPECT_EQ(card->sessionKeyEnc(), c.b("sesEnc"));
        EXPECT_EQ(card->transactionId(), c.b("ti"));
        EXPECT_TRUE(card->ev2Authenticated());
        EXPECT_EQ(fake.activation, hex("2100" "04112233445566"));
        EXPECT_TRUE(log.contains("Authenticating EV2 First with diversified key (desKeyNo=" + std::to_string(keyNo) +
                                 ", samKeyNo=33, samKeyVer=0)"));
        EXPECT_EQ(log.count("No SAM. Using default key."), 0u);
        // Plain challenges and session keys stay out of every line, SAM traces included.
        size_t hidden = 0;
        for (const auto& line : log.messages()) hidden += line.find(NFC::SensitiveExchange::Marker) != std::string::npos;
        EXPECT_GE(hidden, 6u); // two deciphers, one encipher, two MACs: the answers at least
        const Bytes rndA = c.b("rndA"), rndB = c.b("rndB");
        for (const Bytes& secret : {rndB, Crypto::rotateLeft(rndB, 1), rndA, Crypto::rotateLeft(rndA, 1),
                                    c.b("sesMac"), c.b("sesEnc")})
            for (const auto& line : log.messages())
                EXPECT_EQ(line.find(String::toHex(slice(secret, 0, 8))), std::string::npos) << line;

        // Assigned, the SAM computes the keys of the derivation on its own too.
        card->assignMifareSAM(sam);
        EXPECT_EQ(card->generateSessionKeyMac(rndA, rndB), c.b("sesMac"));
        EXPECT_EQ(card->generateSessionKeyEnc(rndA, rndB), c.b("sesEnc"));
    }
}

TEST_F(DESFireEV2SamTest, SamFailuresGiveSamErrorAndKeepTheSession)
{
    const GoldenCase c = golden("auth", "nonzero");
    fake.key = c.b("key");
    {
        Sim::FixedRandom rnd(c.b("rndA"));
        step(c.b("frame1"), c.b("answer1"));
        step(c.b("frame2"), c.b("answer2"));
        ASSERT_EQ(card->authenticateEV2First(3, 0x21, sam), DESFire::None);
    }
    card->setCounter(4);
    const Session before = session();
    struct Case
    {
        const char* name;
        int ins, at;
        bool secondFrame;
        bool shortAnswer;
    } cases[] = {
        {"activation", 0x01, 1, false, false},     {"RndB decipher", 0x0D, 1, false, false},
        {"encipher", 0x0E, 1, false, false},       {"card answer decipher", 0x0D, 2, true, false},
        {"MAC key", 0x7C, 1, true, false},         {"ENC key", 0x7C, 2, true, false},
        {"short RndB", 0x00, 1, false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fake.count.clear();
        fake.failIns = k.ins;
        fake.failAt = k.at;
        fake.shortAnswer = k.shortAnswer;
        Sim::FixedRandom rnd(c.b("rndA"));
        step(c.b("frame1"), c.b("answer1"));
        if (k.secondFrame) step(c.b("frame2"), c.b("answer2"));
        EXPECT_EQ(card->authenticateEV2First(3, 0x21, sam), DESFire::SAMError);
        EXPECT_TRUE(session() == before);
        // The SAM's own code is what the text of 0xFFFC tells.
        const auto code = static_cast<NFC::MifareSAM::ErrorCode>(k.shortAnswer ? NFC::MifareSAM::WrongSize : 0x6A82);
        EXPECT_EQ(card->errorstr(DESFire::SAMError), NFC::MifareSAM::errorToStr(code));
    }

    // Called on its own with a failing SAM assigned, a derivation gives an empty key.
    card->assignMifareSAM(sam);
    fake.count.clear();
    fake.failIns = 0x7C;
    fake.failAt = 1;
    fake.shortAnswer = false;
    EXPECT_TRUE(card->generateSessionKeyMac(c.b("rndA"), c.b("rndB")).empty());
}

// --- GetVersion on a bare channel ----------------------------------------------------------

TEST_F(DESFireEV2Test, VersionOnABareChannel)
{
    auto channel = std::make_shared<NFC::ISO14443>(driver);
    const Bytes hw = hex("AF04010112001A05"), sw = hex("AF04010102011A05");
    step({0x60}, hw);
    step({0xAF}, sw);
    step({0xAF}, hex("0004112233445566BA34A1B2C34120"));
    DESFire::Version v = DESFireEV2::version(channel);
    EXPECT_EQ(v.hwMajorVersion, 0x12);
    EXPECT_EQ(v.swMajorVersion, 0x02);
    EXPECT_EQ(v.uid, hex("04112233445566"));
    EXPECT_EQ(v.batchNo, hex("BA34A1B2C3"));
    EXPECT_EQ(v.productionWeek, 0x41);
    EXPECT_EQ(v.productionYear, 0x20);

    // A failing channel: a zeroed record.
    failStep({0x60});
    v = DESFireEV2::version(channel);
    EXPECT_TRUE(v.uid.empty());
    EXPECT_TRUE(v.batchNo.empty());
    EXPECT_EQ(v.hwVendorID + v.hwStorageSize + v.swVendorID + v.productionYear, 0);

    // A third frame of 14 bytes: hardware and software filled, the rest not.
    step({0x60}, hw);
    step({0xAF}, sw);
    step({0xAF}, hex("0004112233445566BA34A1B2C341"));
    v = DESFireEV2::version(channel);
    EXPECT_EQ(v.hwStorageSize, 0x1A);
    EXPECT_EQ(v.swProtocol, 0x05);
    EXPECT_TRUE(v.uid.empty());
    EXPECT_TRUE(v.batchNo.empty());
    EXPECT_EQ(v.productionWeek, 0);
    EXPECT_EQ(v.productionYear, 0);

    // A lone AF, and another status, end it early.
    step({0x60}, hex("AF"));
    v = DESFireEV2::version(channel);
    EXPECT_EQ(v.hwVendorID, 0);
    step({0x60}, hw);
    step({0xAF}, hex("0004010102011A05"));
    v = DESFireEV2::version(channel);
    EXPECT_EQ(v.hwVendorID, 4);
    EXPECT_EQ(v.swVendorID, 0);
    EXPECT_TRUE(DESFireEV2::version(nullptr).uid.empty());
}

} // namespace
