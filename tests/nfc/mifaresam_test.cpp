// NFC::MifareSAM against the scripted driver: exact APDUs, answer decoding, bad answers, chains,
// and the host authentications against the independent Python golden transcripts.
#include "Log.h"
#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCLog.h"
#include "sim/nfc/FixedRandom.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using NFC::MifareSAM;
using NfcTesting::Op;
using Header = NFC::Driver::APDUHeader;

namespace {

// Takes digits without separators. Longer values are written as adjacent literals, which the
// language joins into one string before the call.
Bytes hex(const std::string& text) { return String::fromHex(text); }

// Counts upwards from first and wraps after 255, so filled(300) holds 255 at index 255 and 0 at
// index 256. Neighbouring bytes differ, which makes a shifted or wrongly cut frame visible in a
// comparison.
Bytes filled(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Whether Le is sent and what it holds are separate: le true with value 0 is a command that
// carries an Le of 0, while le false is a command with no Le at all. Lc is passed by hand, so
// tests state the expected length instead of deriving it from the data.
Header apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t lc, bool le, uint16_t leValue = 0)
{
    Header h;
    h.cla = cla;
    h.ins = ins;
    h.p1 = p1;
    h.p2 = p2;
    h.lc = static_cast<uint16_t>(lc);
    h.lePresent = le;
    h.le = leValue;
    return h;
}

// Each test queues the APDUs it expects, in sending order, and then calls the SAM object, which
// talks to the scripted driver over slot 0. TearDown checks that the script was used up, so an
// operation that stops too early fails even when its result code looks right.
class MifareSAMTest : public ::testing::Test {
protected:
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    // One APDU on slot 0: header, data (none when empty) and the SAM's answer.
    Sim::ScriptedDriver::Step& step(const Header& h, const Bytes& data, const Bytes& answer, int sw = 0x9000)
    {
        auto& s = driver->expect(Op::ExchangeAPDU).slot(0).apdu(h);
        // An empty vector asserts that the command carries no data. It can't be used to mean that
        // any data will do.
        if (data.empty())
            s.noData();
        else
            s.request(data);
        return s.reply(answer, sw);
    }

    // Declared before sam because members are initialised in declaration order and sam's
    // initialiser already uses the driver.
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<MifareSAM> sam =
        std::make_shared<MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 0), MifareSAM::ExpectedATR_AV3);
};

// --- golden transcripts ------------------------------------------------------------------------

// Host authentication and LockUnlock replay the Python transcripts byte for byte, on channel 0
// and 2 (CLA 80 and 82 in every step).
TEST_F(MifareSAMTest, AV2HostAuthenticationAndLockUnlockMatchTheGoldenTranscripts)
{
    // Counts the cases that really ran, so a golden file with no matching records can't let the
    // test pass unnoticed.
    int cases = 0;
    for (const GoldenCase& c : readGolden("mifaresam.txt")) {
        if (c.op != "hostauth" && c.op != "lockunlock") continue;
        for (uint8_t channel : {0, 2}) {
            // Records with a form are labelled by it, the others by their key length in bytes.
            SCOPED_TRACE(c.op + " " + (c.f.count("form") ? c.f.at("form") : std::to_string(c.b("key").size())));
            // The logical channel goes into the low bits of CLA: 0x80 with channel 2 gives 0x82.
            const uint8_t cla = static_cast<uint8_t>(0x80 | channel);
            // P1 from the record applies to the first frame alone; the two frames after it go out
            // with P1 0.
            const uint8_t ins = c.b("ins")[0], p1 = c.b("p1")[0];
            // The exchange takes three passes. The first two must be answered with 90AF, meaning
            // that the SAM expects another frame, and the last with 9000.
            step(apdu(cla, ins, p1, 0, c.b("frame1").size(), true), c.b("frame1"), c.b("answer1"), 0x90AF);
            step(apdu(cla, ins, 0, 0, 20, true), c.b("frame2"), c.b("answer2"), 0x90AF);
            step(apdu(cla, ins, 0, 0, 32, true), c.b("frame3"), c.b("answer3"));
            sam->setLogicalChannel(channel);
            // Supplies the transcript's random bytes for as long as it is in scope. With real
            // random numbers the host's cryptograms would differ on each run and could not match
            // the recorded frames.
            Sim::FixedRandom random(c.b("random"));
            MifareSAM::ErrorCode st;
            if (c.op == "hostauth") {
                st = sam->authenticateHost(c.b("key"), static_cast<uint8_t>(c.n("keyNo")),
                                           static_cast<uint8_t>(c.n("keyVer")));
                EXPECT_EQ(st, 0);
                EXPECT_TRUE(sam->unlocked());
                const Bytes rnd = c.b("random");
                // The host's share of the session key is the first 12 random bytes it drew, the
                // SAM's share is rnd2. Deriving the key separately shows that the helper agrees
                // with the transcript too.
                EXPECT_EQ(MifareSAM::generateSessionKey(c.b("key"), Bytes(rnd.begin(), rnd.begin() + 12), c.b("rnd2")),
                          c.b("session"));
            } else {
                const std::string form = c.f.at("form");
                // The form becomes two flags, switch and lock. A form that is neither leaves both
                // false, which asks for a plain unlock.
                st = sam->lockUnlock(c.b("key"), static_cast<uint8_t>(c.n("keyNo")), static_cast<uint8_t>(c.n("keyVer")),
                                     form == "switch", form == "lock");
                EXPECT_EQ(st, 0);
                // A successful lock also returns 0, so the result alone doesn't tell the state:
                // the flag must be false after it and true after the other forms.
                EXPECT_EQ(sam->unlocked(), form != "lock");
            }
            // One run draws exactly 32 random bytes. Drawing more, fewer or in another order would
            // break the replay of the transcripts.
            EXPECT_EQ(random.used(), 32u);
            NfcTesting::expectScriptDone(*driver);
            driver->clearCalls();
            ++cases;
        }
    }
    // Five records, each run on two channels.
    EXPECT_EQ(cases, 10);
}

TEST_F(MifareSAMTest, AV1ModeAuthenticationAndKeyEntryMatchTheGoldens)
{
    int cases = 0;
    for (const GoldenCase& c : readGolden("mifaresam.txt")) {
        if (c.op == "av1auth") {
            SCOPED_TRACE(c.f.at("cipher"));
            const Bytes frame1 = c.b("frame1");
            // This older mode needs two passes instead of three. The first frame is just the key
            // number and the key version, which is why its two bytes are also the arguments of the
            // call.
            step(apdu(0x80, 0xA4, 0, 0, 2, true), frame1, c.b("answer1"), 0x90AF);
            step(apdu(0x80, 0xA4, 0, 0, c.b("frame2").size(), true), c.b("frame2"), c.b("answer2"));
            Sim::FixedRandom random(c.b("random"));
            Bytes session;
            EXPECT_EQ(sam->authenticateHostAV1mode(c.b("key"), frame1[0], frame1[1], session), 0);
            EXPECT_EQ(session, c.b("session"));
            EXPECT_TRUE(sam->unlocked());
            ++cases;
        } else if (c.op == "av1entry") {
            const Bytes e = c.b("entry");
            MifareSAM::KeyEntry entry;
            // The record is the entry as it is sent: three keys of 16 bytes fill offsets 0 to 47,
            // the AID takes 48 to 50, and the single fields follow up to offset 60.
            entry.keyA.assign(e.begin(), e.begin() + 16);
            entry.keyB.assign(e.begin() + 16, e.begin() + 32);
            entry.keyC.assign(e.begin() + 32, e.begin() + 48);
            // Given as a constant instead of being read from offsets 48 to 50, so the comparison
            // with the record's bytes also checks the order in which the AID is written.
            entry.DF_AID = 0x123456;
            entry.DF_KeyNo = e[51];
            entry.keyNoCEK = e[52];
            entry.keyVCEK = e[53];
            entry.refNoKUC = e[54];
            // SET is sent high byte first, so the bytes 21 00 would be 0x2100. A read from the SAM
            // delivers it the other way round, as the key entry test shows.
            entry.SET = static_cast<uint16_t>(e[55] << 8 | e[56]);
            entry.va = e[57];
            entry.vb = e[58];
            entry.vc = e[59];
            entry.extSET = e[60];
            // Under the session key the 61 plain bytes grow to 64, a whole number of cipher
            // blocks. Neither form asks for an answer, so no Le is sent.
            step(apdu(0x80, 0xC1, 0x05, 0xFF, 64, false), c.b("blob"), {});
            EXPECT_EQ(sam->changeKeyEntryAV1Mode(5, entry, c.b("session")), 0);
            // The plain form of the same entry is the golden's 61 bytes.
            step(apdu(0x80, 0xC1, 0x05, 0xFF, 61, false), e, {});
            EXPECT_EQ(sam->changeKeyEntry(5, entry), 0);
            ++cases;
        }
    }
    EXPECT_EQ(cases, 3);
}

TEST(MifareSAMHelpers, SessionKeysRotationsAndMACt)
{
    const Bytes key = filled(16, 0x40);
    // AV2: the SV block of the known example, enciphered under the key.
    const Bytes sv = hex("0708090A0B1718191A1B1010101010" "91");
    EXPECT_EQ(MifareSAM::generateSessionKey(key, filled(12, 0x00), filled(12, 0x10)),
              NFC::Crypto(NFC::Crypto::CBC_AES128, key).encrypt(sv));

    // Both halves are equal, which makes this a single-DES key. The session key then repeats one
    // half: the first four bytes of each random number, twice over.
    const Bytes single = hex("0011223344556677" "0011223344556677");
    EXPECT_EQ(MifareSAM::generateSessionKeyAV1mode(single, filled(8, 0xA0), filled(8, 0xB0)),
              hex("A0A1A2A3B0B1B2B3A0A1A2A3B0B1B2B3"));
    // With two different halves the second half comes from the last four bytes of each random
    // number, index 12 to 15: AC to AF and BC to BF.
    EXPECT_EQ(MifareSAM::generateSessionKeyAV1mode(key, filled(16, 0xA0), filled(16, 0xB0)),
              hex("A0A1A2A3B0B1B2B3ACADAEAFBCBDBEBF"));

    // The SAM's MACt always MACs exactly one block.
    const Bytes twelve = filled(12, 1);
    Bytes padded = twelve;
    padded.resize(16, 0);
    // Twelve bytes are filled up with zeros to 16 before the MAC is taken.
    EXPECT_EQ(MifareSAM::MACt(twelve, key), NFC::Crypto::MACt(padded, key));
    // Twenty bytes are cut to the first 16, so the last four don't influence the result.
    EXPECT_EQ(MifareSAM::MACt(filled(20, 1), key), NFC::Crypto::MACt(filled(16, 1), key));
    EXPECT_EQ(MifareSAM::MACt(twelve, key).size(), 8u);

    Bytes r = filled(5);
    // Rotates in place: 00 01 02 03 04 moved left by two becomes 02 03 04 00 01, and the rotation
    // to the right undoes it.
    MifareSAM::rotateLeft(r, 2);
    EXPECT_EQ(r, hex("0203040001"));
    MifareSAM::rotateRight(r, 2);
    EXPECT_EQ(r, filled(5));
    EXPECT_EQ(MifareSAM::crc16(hex("313233343536373839")), NFC::Crypto::crc16(hex("313233343536373839")));
    EXPECT_TRUE(MifareSAM::isSingleDESKey(single));
    EXPECT_FALSE(MifareSAM::isSingleDESKey(key));
}

// --- host authentication failures ----------------------------------------------------------------

TEST_F(MifareSAMTest, HostAuthenticationFirstStepOutcomes)
{
    struct Case
    {
        // The rows cover an answer one byte short (FF02), a refusal passed on unchanged, an end of
        // the exchange that comes too early, and a driver failure (FF01). In the third row the
        // result is 0x9000, which is not 0 and so counts as a failure for callers, although the
        // status word itself means success.
        Bytes answer;
        int sw;
        bool fail;
        MifareSAM::ErrorCode result;
    } cases[] = {
        {filled(11), 0x90AF, false, 0xFF02},
        {{}, 0x6A82, false, 0x6A82},
        {filled(12), 0x9000, false, 0x9000},
        {{}, 0, true, 0xFF01},
    };
    for (const auto& c : cases) {
        auto& s = driver->expect(Op::ExchangeAPDU).apdu(apdu(0x80, 0xA4, 0, 0, 3, true)).request({0, 0, 0});
        if (c.fail)
            s.fail();
        else
            s.reply(c.answer, c.sw);
        EXPECT_EQ(sam->authenticateHost(filled(16), 0, 0), c.result);
        EXPECT_FALSE(sam->unlocked());
        NfcTesting::expectScriptDone(*driver); // nothing more was sent
    }
}

TEST_F(MifareSAMTest, WrongRndAOrShortSecondAnswerFailAndLeaveTheSamLocked)
{
    // Picks the record by position, so the check after it stops the test if the golden file is
    // reordered.
    const GoldenCase c = readGolden("mifaresam.txt")[1];
    ASSERT_EQ(c.op, "hostauth");
    // First a good unlock, so the flag visibly drops.
    step(apdu(0x80, 0xA4, 0, 0, 3, true), c.b("frame1"), c.b("answer1"), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 20, true), c.b("frame2"), c.b("answer2"), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 32, true), c.b("frame3"), c.b("answer3"));
    {
        // The block ends this random source before the next one is created, so each attempt starts
        // again from the transcript's first byte and produces the same frames.
        Sim::FixedRandom random(c.b("random"));
        ASSERT_EQ(sam->authenticateHost(c.b("key"), 0, 0), 0);
    }
    ASSERT_TRUE(sam->unlocked());

    Bytes wrong = c.b("answer3");
    // One flipped bit in the last answer is enough. The SAM reports 9000, but the host compares
    // the returned random number itself and answers FF08, clearing the unlocked flag it had set
    // before.
    wrong[0] ^= 1;
    step(apdu(0x80, 0xA4, 0, 0, 3, true), c.b("frame1"), c.b("answer1"), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 20, true), c.b("frame2"), c.b("answer2"), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 32, true), c.b("frame3"), wrong);
    {
        Sim::FixedRandom random(c.b("random"));
        EXPECT_EQ(sam->authenticateHost(c.b("key"), 0, 0), 0xFF08);
    }
    EXPECT_FALSE(sam->unlocked());

    // A second answer of 23 bytes, and a refusal of the cryptogram.
    step(apdu(0x80, 0xA4, 0, 0, 3, true), c.b("frame1"), c.b("answer1"), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 20, true), c.b("frame2"), filled(23), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 3, true), c.b("frame1"), c.b("answer1"), 0x90AF);
    step(apdu(0x80, 0xA4, 0, 0, 20, true), c.b("frame2"), {}, 0x901E);
    // Two full runs are already queued, and the codes are listed in the same order: the short
    // answer gives FF02, the SAM's refusal 901E comes back unchanged. Neither run scripts a third
    // frame, because the host must stop after the second.
    for (MifareSAM::ErrorCode expected : {0xFF02, 0x901E}) {
        Sim::FixedRandom random(c.b("random"));
        EXPECT_EQ(sam->authenticateHost(c.b("key"), 0, 0), expected);
        EXPECT_FALSE(sam->unlocked());
    }
}

TEST_F(MifareSAMTest, AV1ModeRefusesAnEncipheredRndBOfNoWholeBlocks)
{
    // Under a single-DES key a short or ragged answer would decipher into a RndB of that length.
    const Bytes single = hex("0011223344556677" "0011223344556677");
    // DES works on blocks of 8 bytes: 3 is less than one block, 12 is one and a half. Both must be
    // refused before deciphering, so no session key is written and no second frame goes out.
    for (const Bytes& encRndB : {filled(3), filled(12)}) {
        step(apdu(0x80, 0xA4, 0, 0, 2, true), {1, 0}, encRndB, 0x90AF);
        Bytes session;
        EXPECT_EQ(sam->authenticateHostAV1mode(single, 1, 0, session), MifareSAM::WrongSize);
        EXPECT_TRUE(session.empty());
        EXPECT_FALSE(sam->unlocked());
        NfcTesting::expectScriptDone(*driver);
    }
}

TEST_F(MifareSAMTest, KeysOfUnusableLengthAreRefusedBeforeAnythingIsSent)
{
    Bytes session;
    // Other tests use 16 and 24 bytes with these two calls. A length of 32 is refused as well,
    // although AES itself knows such keys.
    for (size_t n : {0, 8, 15, 17, 32}) {
        EXPECT_EQ(sam->authenticateHost(filled(n), 0, 0), MifareSAM::BadKeyLength);
        EXPECT_EQ(sam->lockUnlock(filled(n), 0, 0, false, false), MifareSAM::BadKeyLength);
    }
    // The older mode is stricter: it also refuses 24 bytes, which the two calls above accept.
    for (size_t n : {0, 8, 24}) EXPECT_EQ(sam->authenticateHostAV1mode(filled(n), 0, 0, session), MifareSAM::BadKeyLength);
    EXPECT_TRUE(driver->sentNothing());
    EXPECT_TRUE(session.empty());
}

TEST_F(MifareSAMTest, LockUnlockFirstFrames)
{
    // P1 tells the forms apart: 00 unlocks, 01 locks, 03 switches. The switch frame adds three
    // zero bytes to key number and version, five in all. The SAM refuses each first frame, so the
    // calls end there, in the order of the steps.
    step(apdu(0x80, 0x10, 0x00, 0, 2, true), {7, 3}, {}, 0x6982);
    step(apdu(0x80, 0x10, 0x03, 0, 5, true), {7, 3, 0, 0, 0}, {}, 0x6982);
    step(apdu(0x80, 0x10, 0x03, 0, 5, true), {7, 3, 0, 0, 0}, {}, 0x6982); // switch wins over lock
    step(apdu(0x80, 0x10, 0x01, 0, 2, true), {7, 3}, {}, 0x6982);
    EXPECT_EQ(sam->lockUnlock(filled(16), 7, 3, false, false), 0x6982);
    EXPECT_EQ(sam->lockUnlock(filled(16), 7, 3, true, false), 0x6982);
    EXPECT_EQ(sam->lockUnlock(filled(24), 7, 3, true, true), 0x6982);
    EXPECT_EQ(sam->lockUnlock(filled(16), 7, 3, false, true), 0x6982);
    EXPECT_FALSE(sam->unlocked());
}

// --- single commands -----------------------------------------------------------------------

TEST_F(MifareSAMTest, VersionCheckAndPPS)
{
    // Byte i holds i + 1, so each value below names its own offset: hwProtocol 7 was at offset 6,
    // and the uid starts at offset 14 with value 15. The last two bytes get values that can't be
    // mistaken for a neighbour.
    Bytes answer = filled(31, 1);
    answer[29] = 0x5A;
    answer[30] = 0xA3;
    step(apdu(0x80, 0x60, 0, 0, 0, true), {}, answer);
    MifareSAM::Version v;
    ASSERT_EQ(sam->getVersion(v), 0);
    EXPECT_EQ(v.hwVendorID, 1);
    EXPECT_EQ(v.hwProtocol, 7);
    EXPECT_EQ(v.swVendorID, 8);
    EXPECT_EQ(v.swProtocol, 14);
    EXPECT_EQ(v.uid, filled(7, 15));
    EXPECT_EQ(v.batchNo, filled(5, 22));
    EXPECT_EQ(v.productionDay, 27);
    EXPECT_EQ(v.productionMonth, 28);
    EXPECT_EQ(v.productionYear, 29);
    EXPECT_EQ(v.reserved, 0x5A);
    EXPECT_EQ(v.mode, 0xA3);

    step(apdu(0x80, 0x60, 0, 0, 0, true), {}, filled(30));
    // A fresh record stays empty when the answer is one byte short, because the length is checked
    // before any field is filled.
    MifareSAM::Version untouched;
    EXPECT_EQ(sam->getVersion(untouched), 0xFF02);
    EXPECT_TRUE(untouched.uid.empty());
    step(apdu(0x80, 0x60, 0, 0, 0, true), {}, filled(30));
    EXPECT_FALSE(sam->check());
    // The length is a minimum: 32 bytes, one more than needed, still pass, while 30 bytes failed
    // just before.
    step(apdu(0x80, 0x60, 0, 0, 0, true), {}, filled(32));
    EXPECT_TRUE(sam->check());

    // The PPS answer differs from the request: still a success.
    driver->expect(Op::Transceive).slot(0).request({0xFF, 0x11, 0x18, 0xF6}).reply({0xFF, 0x01, 0xFE});
    // The settings change is scripted after the exchange, since both sides must agree before the
    // reader switches. The values are checked inside the callback, while the call is being made.
    driver->expect(Op::SetCommSettings).slot(0).respond([](const auto& call, auto&) {
        EXPECT_EQ(call.settings.protocol, 1);
        EXPECT_EQ(call.settings.commCode, 5);
        EXPECT_EQ(Bytes(call.settings.protocolData, call.settings.protocolData + 7), hex("18000043" "00FE00"));
    });
    EXPECT_TRUE(sam->setDefaultPPS());
    // No settings call is queued here: when the exchange fails, the reader has to keep its old
    // settings.
    driver->expect(Op::Transceive).slot(0).fail();
    EXPECT_FALSE(sam->setDefaultPPS());
}

TEST_F(MifareSAMTest, KeyEntriesCountersAndRandom)
{
    // A 12-byte answer: extSET 0; the AID most significant byte first; SET low byte first.
    step(apdu(0x80, 0x64, 0x11, 0, 0, true), {}, hex("000A0B123456030405FF0021"));
    MifareSAM::KeyEntry e;
    // Set to a value the answer doesn't contain, to prove that a 12-byte answer sets the field to
    // 0 instead of leaving it as it was.
    e.extSET = 9;
    ASSERT_EQ(sam->getKeyEntry(0x11, e), 0);
    EXPECT_EQ(e.va, 0x00);
    EXPECT_EQ(e.vb, 0x0A);
    EXPECT_EQ(e.vc, 0x0B);
    EXPECT_EQ(e.DF_AID, 0x123456u);
    EXPECT_EQ(e.DF_KeyNo, 3);
    EXPECT_EQ(e.keyNoCEK, 4);
    EXPECT_EQ(e.keyVCEK, 5);
    EXPECT_EQ(e.refNoKUC, 0xFF);
    EXPECT_EQ(e.SET, 0x2100);
    EXPECT_EQ(e.extSET, 0);
    // The type sits in bits 11 to 13 of SET: 0x2100 shifted right by 11 leaves 4, which is AES128.
    EXPECT_EQ(e.keyType(), "AES128");

    MifareSAM::KeyEntry kept = e;
    step(apdu(0x80, 0x64, 0x11, 0, 0, true), {}, filled(11));
    // Eleven bytes are one too few, and the copy must keep its earlier values instead of being
    // filled in part.
    EXPECT_EQ(sam->getKeyEntry(0x11, kept), 0xFF02);
    EXPECT_EQ(kept.SET, 0x2100);
    EXPECT_EQ(kept.DF_AID, 0x123456u);

    // Written back: AID 12 34 56, SET as 21 00 (high byte first).
    e.keyA = filled(16, 0xA0);
    e.keyB = filled(16, 0xB0);
    e.keyC = filled(16, 0xC0);
    Bytes expected = filled(16, 0xA0);
    // The keys take 48 bytes and the last 13 bytes hold the rest, which gives the Lc of 61. The
    // three version bytes 00 0A 0B come first in a read but stand near the end in a write,
    // followed by extSET.
    for (const Bytes& k : {filled(16, 0xB0), filled(16, 0xC0), hex("1234560304" "05FF2100000A0B00")})
        expected.insert(expected.end(), k.begin(), k.end());
    step(apdu(0x80, 0xC1, 0x11, 0xFF, 61, false), expected, {});
    EXPECT_EQ(sam->changeKeyEntry(0x11, e), 0);

    // Counters: the read keeps the low nibble of the reference, the write the whole byte.
    step(apdu(0x80, 0x6C, 0x03, 0, 0, true), {}, hex("E8030000" "0102" "0A000000"));
    MifareSAM::KUCEntry kuc;
    ASSERT_EQ(sam->getKUCEntry(0x13, kuc), 0);
    EXPECT_EQ(kuc.limit, 1000u);
    EXPECT_EQ(kuc.keyNoCKUC, 1);
    EXPECT_EQ(kuc.keyVCKUC, 2);
    EXPECT_EQ(kuc.curVal, 10u);
    step(apdu(0x80, 0x6C, 0x03, 0, 0, true), {}, filled(9));
    EXPECT_EQ(sam->getKUCEntry(0x13, kuc), 0xFF02);
    EXPECT_EQ(kuc.limit, 1000u);
    // The write sends the limit, key number and key version, six bytes. The current value stays
    // out of the frame, and P1 is the full 0x13 this time.
    step(apdu(0x80, 0xCC, 0x13, 0x80, 6, false), hex("E80300000102"), {});
    EXPECT_EQ(sam->changeKUCEntry(0x13, kuc), 0);
    // This overload sends the caller's bytes as they are, without checking their number, and
    // returns the SAM's refusal.
    step(apdu(0x80, 0xCC, 0x13, 0x80, 3, false), hex("010203"), {}, 0x6982);
    EXPECT_EQ(sam->changeKUCEntry(0x13, hex("010203")), 0x6982);

    // Random: big-endian, then one more draw whose outcome does not matter.
    step(apdu(0x80, 0x84, 0, 0, 0, true, 4), {}, hex("12345678"));
    step(apdu(0x80, 0x84, 0, 0, 0, true, 4), {}, {}, 0x6F00);
    int value = 0;
    EXPECT_EQ(sam->getRandom(value), 0);
    EXPECT_EQ(value, 0x12345678);
    // Three bytes are too few for the number. The call ends without the second draw, and value
    // keeps the earlier result.
    step(apdu(0x80, 0x84, 0, 0, 0, true, 4), {}, hex("123456"));
    EXPECT_EQ(sam->getRandom(value), 0xFF02);
    EXPECT_EQ(value, 0x12345678);
}

TEST(MifareSAMKeyEntry, ClassAndTypeNames)
{
    const char* classes[8] = {"Host", "PICC", "OfflineChange", "Unknown", "OfflineCrypto", "OfflineUpload",
                              "OfflinePerso", "Unknown"};
    const char* types[8] = {"TDEA DESFire4", "TDEA ISO10116", "MIFARE", "3TDEA ISO10116", "AES128", "AES192",
                            "TDEA ISO10116", "Unknown"};
    MifareSAM::KeyEntry e;
    for (unsigned i = 0; i < 8; ++i) {
        // The high five bits are all set to show that they are ignored: the class depends on the
        // low three bits alone.
        e.extSET = static_cast<uint8_t>(0xF8 | i);
        // 0xC7FF has every bit set except 11 to 13, where i goes. For i = 4 this gives 0xE7FF,
        // which must still read as AES128.
        e.SET = static_cast<uint16_t>(0xC7FF | (i << 11));
        EXPECT_EQ(e.keyClass(), classes[i]);
        EXPECT_EQ(e.keyType(), types[i]);
    }
    // 0x0B ends in the bits 011, class 3, and 0x0C in 100, class 4, so bit 3 has no influence
    // either.
    e.extSET = 0x0B;
    EXPECT_EQ(e.keyClass(), "Unknown");
    e.extSET = 0x0C;
    EXPECT_EQ(e.keyClass(), "OfflineCrypto");
}

TEST_F(MifareSAMTest, PICCAuthenticationOfflineCryptoAndKeyChange)
{
    const Bytes rndB = filled(8, 0x50), div = hex("04112233445566");
    // Key number 02 and version 01 go in front of the random number, although the version is the
    // last argument of the call. That makes 10 bytes, and 17 with the 7 bytes of diversification
    // input.
    Bytes noDiv = hex("0201");
    noDiv.insert(noDiv.end(), rndB.begin(), rndB.end());
    Bytes withDiv = noDiv;
    withDiv.insert(withDiv.end(), div.begin(), div.end());

    // Mode 00 leaves the diversification input out, mode 01 sends it and Lc counts it.
    step(apdu(0x80, 0x0A, 0x00, 0, 10, true), noDiv, filled(16, 0xC0), 0x90AF);
    Bytes out;
    EXPECT_EQ(sam->authenticatePICCPart1(2, 0x00, rndB, div, out, 1), 0);
    EXPECT_EQ(out, filled(16, 0xC0));
    step(apdu(0x80, 0x0A, 0x01, 0, 17, true), withDiv, filled(15), 0x90AF);
    EXPECT_EQ(sam->authenticatePICCPart1(2, 0x01, rndB, div, out, 1), 0xFF02);
    EXPECT_EQ(out, filled(15)); // the answer stays in the out vector on error
    // The first part accepts nothing but 90AF. A plain 9000 would mean that no second part
    // follows, so it comes back as a nonzero result.
    step(apdu(0x80, 0x0A, 0x00, 0, 10, true), noDiv, {}, 0x9000);
    EXPECT_EQ(sam->authenticatePICCPart1(2, 0x00, rndB, div, out, 1), 0x9000);
    step(apdu(0x80, 0x0A, 0x00, 0, 8, false), Bytes(8, 0), {});
    EXPECT_EQ(sam->authenticatePICCPart2(Bytes(8, 0)), 0);

    // Key change: P2 is the key number's low nibble, OR 0x10 for the PICC master key.
    Bytes cryptogram;
    Bytes keyData = hex("01020304");
    keyData.insert(keyData.end(), div.begin(), div.end());
    // Key number 3 with the master key flag gives P2 0x13. In the second call key number 0x13
    // without the flag loses its high nibble and gives 0x03.
    step(apdu(0x80, 0xC4, 0x21, 0x13, 11, true), keyData, filled(24, 0x30));
    EXPECT_EQ(sam->changeKeyPICC(0x21, 3, true, 1, 2, 3, 4, div, cryptogram), 0);
    EXPECT_EQ(cryptogram, filled(24, 0x30));
    step(apdu(0x80, 0xC4, 0x00, 0x03, 4, true), hex("01020304"), {}, 0x6A82);
    EXPECT_EQ(sam->changeKeyPICC(0x00, 0x13, false, 1, 2, 3, 4, {}, cryptogram), 0x6A82);
    // Unlike the record reads, a refusal here empties the output, so the cryptogram of the
    // previous key change can't be used again by mistake.
    EXPECT_TRUE(cryptogram.empty());

    // Offline keys and IV.
    step(apdu(0x80, 0x01, 0x01, 0, 9, false), hex("0507" "04112233445566"), {});
    EXPECT_EQ(sam->activateOfflineKey(5, 7, div), 0);
    step(apdu(0x80, 0x01, 0x00, 0, 2, false), hex("0507"), {});
    EXPECT_EQ(sam->activateOfflineKey(5, 7, {}), 0);
    step(apdu(0x80, 0x71, 0, 0, 16, false), filled(16), {});
    EXPECT_EQ(sam->loadInitVector(filled(16)), 0);
    step(apdu(0x80, 0xCA, 0, 0, 0, false), {}, {});
    EXPECT_EQ(sam->killAuthentication(), 0);

    // Offline encipherment pads only unaligned data.
    Bytes padded = filled(5);
    padded.push_back(0x80);
    padded.resize(16, 0);
    step(apdu(0x80, 0x0E, 0, 0, 16, true), padded, filled(16, 0x90));
    Bytes cipher;
    EXPECT_EQ(sam->encipherOfflineData(filled(5), cipher), 0);
    EXPECT_EQ(cipher, filled(16, 0x90));
    step(apdu(0x80, 0x0E, 0, 0, 32, true), filled(32), filled(32, 0x90));
    EXPECT_EQ(sam->encipherOfflineData(filled(32), cipher), 0);

    // Offline decipherment removes the padding only on the pattern; the whole form keeps it.
    struct Case
    {
        Bytes answer;
        Bytes plain;
    } cases[] = {
        {padded, filled(5)},
        {filled(16), filled(16)},   // no 80 00.. ending
        {Bytes(padded.begin(), padded.begin() + 15), Bytes(padded.begin(), padded.begin() + 15)}, // not whole blocks
    };
    // Each answer runs through both forms. The first row loses its 80 and zeros and gives back
    // five bytes. The third ends in the same pattern, but with 15 bytes it can't be padded data,
    // so it is returned as it came.
    for (const auto& c : cases) {
        step(apdu(0x80, 0x0D, 0, 0, 16, true), filled(16, 0x90), c.answer);
        Bytes plain;
        EXPECT_EQ(sam->decipherOfflineData(filled(16, 0x90), plain), 0);
        EXPECT_EQ(plain, c.plain);
        step(apdu(0x80, 0x0D, 0, 0, 16, true), filled(16, 0x90), c.answer);
        EXPECT_EQ(sam->decipherOfflineDataWhole(filled(16, 0x90), plain), 0);
        EXPECT_EQ(plain, c.answer);
    }
    step(apdu(0x80, 0x0D, 0, 0, 16, true), filled(16, 0x90), filled(16), 0x6982);
    // Filled beforehand to show that a refusal leaves the caller's plain text alone.
    Bytes plain = filled(3);
    EXPECT_EQ(sam->decipherOfflineData(filled(16, 0x90), plain), 0x6982);
    EXPECT_EQ(plain, filled(3));
}

// --- chains ----------------------------------------------------------------------------------

TEST_F(MifareSAMTest, MACChains)
{
    // A frame takes up to 255 bytes, so 300 are split into 255 and 45. P1 is AF while more follows
    // and 00 in the last frame, which alone carries Le and the MAC length.
    const Bytes data = filled(300);
    step(apdu(0x80, 0x7C, 0xAF, 0x00, 255, false), Bytes(data.begin(), data.begin() + 255), {}, 0x90AF);
    step(apdu(0x80, 0x7C, 0x00, 0x08, 45, true), Bytes(data.begin() + 255, data.end()), filled(8, 0x77));
    Bytes mac;
    // Bit 0x20 of the argument doesn't reach the SAM: 0x28 goes out as P2 08, while 16 passes
    // unchanged as 10.
    EXPECT_EQ(sam->generateMAC(data, mac, 0x28), 0);
    EXPECT_EQ(mac, filled(8, 0x77));

    // Exactly 255 bytes still fit one frame, so no empty frame may follow. The new MAC replaces
    // the old one and isn't appended to it.
    step(apdu(0x80, 0x7C, 0x00, 0x10, 255, true), filled(255), filled(16, 0x11));
    EXPECT_EQ(sam->generateMAC(filled(255), mac, 16), 0);
    EXPECT_EQ(mac, filled(16, 0x11));

    // verifyMAC never sends Le; a refusal in the middle ends the chain.
    step(apdu(0x80, 0x5C, 0xAF, 0x00, 255, false), Bytes(data.begin(), data.begin() + 255), {}, 0x90AF);
    step(apdu(0x80, 0x5C, 0x00, 0x00, 45, false), Bytes(data.begin() + 255, data.end()), {});
    EXPECT_EQ(sam->verifyMAC(data, 0), 0);
    // One frame is scripted for a message that needs two: after a refusal the rest must not be
    // sent.
    step(apdu(0x80, 0x5C, 0xAF, 0x00, 255, false), Bytes(data.begin(), data.begin() + 255), {}, 0x6982);
    EXPECT_EQ(sam->verifyMAC(data, 0), 0x6982);
    driver->expect(Op::ExchangeAPDU).fail();
    EXPECT_EQ(sam->verifyMAC(data, 0), 0xFF01);

    // With no data there is nothing to send. Both calls return 0 without an APDU, so a result of 0
    // from verifyMAC on an empty message says nothing about a MAC.
    EXPECT_EQ(sam->generateMAC({}, mac, 0), 0);
    EXPECT_EQ(sam->verifyMAC({}, 0), 0);
}

TEST_F(MifareSAMTest, EncipherAndDecipherChainsAppend)
{
    // One byte more than the 246 that fit an encipher frame, which forces a second frame of a
    // single byte. Each frame carries Le, because the SAM answers each with a piece of the cipher
    // text.
    const Bytes plain = filled(247);
    step(apdu(0x80, 0xED, 0xAF, 0x05, 246, true), Bytes(plain.begin(), plain.begin() + 246), filled(240, 1), 0x90AF);
    step(apdu(0x80, 0xED, 0x00, 0x05, 1, true), Bytes(plain.begin() + 246, plain.end()), filled(16, 2));
    Bytes cipher = {0xEE};
    EXPECT_EQ(sam->encipherData(plain, cipher, 0x25), 0);
    // The answers are appended to what the caller had: 1 + 240 + 16 bytes. Callers who want the
    // result alone must clear the vector first, as done below.
    ASSERT_EQ(cipher.size(), 257u);
    EXPECT_EQ(cipher[0], 0xEE);
    EXPECT_EQ(Bytes(cipher.end() - 16, cipher.end()), filled(16, 2));

    step(apdu(0x80, 0xED, 0x00, 0x00, 246, true), filled(246), filled(248));
    cipher.clear();
    EXPECT_EQ(sam->encipherData(filled(246), cipher, 0), 0);

    const Bytes data = filled(500);
    // The first frame starts with the plain length in three bytes, low byte first: 480 is 0x1E0,
    // so E0 01 00. With 248 data bytes its Lc is 251. The later frames have no such prefix, so 500
    // bytes split into 248, 248 and 4.
    Bytes first = hex("E00100");
    first.insert(first.end(), data.begin(), data.begin() + 248);
    step(apdu(0x80, 0xDD, 0x00, 0x00, 251, true), first, filled(240, 1), 0x90AF);
    step(apdu(0x80, 0xDD, 0x00, 0x00, 248, true), Bytes(data.begin() + 248, data.begin() + 496), filled(240, 2), 0x90AF);
    step(apdu(0x80, 0xDD, 0x00, 0x00, 4, true), Bytes(data.begin() + 496, data.end()), Bytes(0));
    Bytes out = {0x55};
    EXPECT_EQ(sam->decipherData(data, out, 480), 0);
    // One byte from the caller plus two answers of 240. The last answer is empty under 9000 and
    // still ends the chain with success.
    EXPECT_EQ(out.size(), 481u);

    // A failure in the middle keeps what was answered before.
    step(apdu(0x80, 0xDD, 0x00, 0x00, 251, true), first, filled(240, 1), 0x90AF);
    step(apdu(0x80, 0xDD, 0x00, 0x00, 248, true), Bytes(data.begin() + 248, data.begin() + 496), {}, 0x6883);
    out.clear();
    EXPECT_EQ(sam->decipherData(data, out, 480), 0x6883);
    // The caller gets the first 240 bytes together with the error, so the result must be tested
    // before the output is used.
    EXPECT_EQ(out, filled(240, 1));

    out.clear();
    EXPECT_EQ(sam->decipherData({}, out, 0), 0);
    EXPECT_EQ(sam->encipherData({}, out, 0), 0);
    EXPECT_TRUE(out.empty());
}

// --- answers that prove nothing ----------------------------------------------------------------

// Every operation that fills a record or an output from the SAM's answer, run against a SAM
// that answers every APDU alike: one byte short under the success status word gives 0xFF02,
// the complete answer under 00 00 gives 0xFF01, and either way the record keeps what the
// caller had in it.
TEST(MifareSAMAnswers, ShortOrStatusZeroAnswersFillNothing)
{
    struct Row
    {
        const char* name;
        int success;   // the status word of a good answer
        // The shortest complete answer. The runs below use it to build one answer that is a single
        // byte too short and one that is complete.
        size_t length; // its data length
        // Runs the operation; `untouched` tells whether its output still holds the caller's value.
        std::function<MifareSAM::ErrorCode(MifareSAM&, bool& untouched)> run;
    };
    const Row rows[] = {
        {"getVersion", 0x9000, 31,
         [](MifareSAM& s, bool& untouched) {
             MifareSAM::Version v;
             // Presets differ from any value the scripted answer could put there, as its bytes
             // start at 0x30 and count up.
             v.mode = 0xEE;
             const auto rc = s.getVersion(v);
             untouched = v.mode == 0xEE && v.uid.empty() && v.batchNo.empty();
             return rc;
         }},
        {"getKeyEntry", 0x9000, 12,
         [](MifareSAM& s, bool& untouched) {
             MifareSAM::KeyEntry e;
             e.DF_AID = 0xABCDEF;
             e.SET = 0x1234;
             e.extSET = 0x77;
             const auto rc = s.getKeyEntry(1, e);
             untouched = e.DF_AID == 0xABCDEF && e.SET == 0x1234 && e.extSET == 0x77;
             return rc;
         }},
        {"getKUCEntry", 0x9000, 10,
         [](MifareSAM& s, bool& untouched) {
             MifareSAM::KUCEntry k;
             k.limit = 7;
             k.curVal = 9;
             const auto rc = s.getKUCEntry(1, k);
             untouched = k.limit == 7 && k.curVal == 9;
             return rc;
         }},
        {"getRandom", 0x9000, 4,
         [](MifareSAM& s, bool& untouched) {
             int value = -5;
             const auto rc = s.getRandom(value);
             untouched = value == -5;
             return rc;
         }},
        {"authenticateHost", 0x90AF, 12,
         [](MifareSAM& s, bool& untouched) {
             const auto rc = s.authenticateHost(filled(16), 0, 0);
             // This operation has no output record. The unlocked flag takes its place and must
             // still be false.
             untouched = !s.unlocked();
             return rc;
         }},
        {"lockUnlock", 0x90AF, 12,
         [](MifareSAM& s, bool& untouched) {
             const auto rc = s.lockUnlock(filled(16), 0, 0, false, false);
             untouched = !s.unlocked();
             return rc;
         }},
        {"authenticatePICCPart1", 0x90AF, 16,
         [](MifareSAM& s, bool& untouched) {
             // The out vector takes the SAM's answer, whatever the status: only the result counts.
             Bytes out;
             untouched = true;
             return s.authenticatePICCPart1(1, 0, filled(8), {}, out, 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first variant has the right status and one byte too few. The second has all its
        // bytes but no valid status, and gives the same FF01 as a failed driver call. Checking the
        // length alone would let it through.
        struct Variant
        {
            int sw;
            size_t length;
            MifareSAM::ErrorCode expected;
        } variants[] = {{row.success, row.length - 1, 0xFF02}, {0x0000, row.length, 0xFF01}};
        for (const Variant& v : variants) {
            auto driver = NfcTesting::scriptedDriver();
            // Answers each APDU the same way, so the operation itself decides how many frames it
            // sends.
            driver->always(Op::ExchangeAPDU).reply(filled(v.length, 0x30), v.sw);
            MifareSAM sam(std::make_shared<NFC::ISO7816>(driver, 0), MifareSAM::ExpectedATR_AV3);
            bool untouched = false;
            EXPECT_EQ(row.run(sam, untouched), v.expected) << "sw " << std::hex << v.sw;
            EXPECT_TRUE(untouched) << "sw " << std::hex << v.sw;
        }
    }
}

// A check whose answer holds no verdict fails: 00 00 is never success, for any command, single
// or chained, and a SAM that is not there is not there.
TEST(MifareSAMAnswers, StatusZeroIsNoSuccessForAnyCommand)
{
    using Run = std::function<MifareSAM::ErrorCode(MifareSAM&)>;
    const std::pair<const char*, Run> commands[] = {
        {"verifyMAC", [](MifareSAM& s) { return s.verifyMAC(filled(16), 0); }},
        {"verifyMAC chained", [](MifareSAM& s) { return s.verifyMAC(filled(300), 0); }},
        {"authenticatePICCPart2", [](MifareSAM& s) { return s.authenticatePICCPart2(filled(8)); }},
        {"changeKeyEntry",
         [](MifareSAM& s) {
             MifareSAM::KeyEntry e;
             e.keyA = e.keyB = e.keyC = filled(16);
             return s.changeKeyEntry(1, e);
         }},
        {"changeKeyEntryAV1Mode",
         [](MifareSAM& s) {
             MifareSAM::KeyEntry e;
             e.keyA = e.keyB = e.keyC = filled(16);
             return s.changeKeyEntryAV1Mode(1, e, filled(16));
         }},
        {"changeKUCEntry", [](MifareSAM& s) { return s.changeKUCEntry(1, MifareSAM::KUCEntry{}); }},
        {"activateOfflineKey", [](MifareSAM& s) { return s.activateOfflineKey(1, 0, filled(7)); }},
        {"loadInitVector", [](MifareSAM& s) { return s.loadInitVector(filled(16)); }},
        {"killAuthentication", [](MifareSAM& s) { return s.killAuthentication(); }},
        {"generateMAC", [](MifareSAM& s) { Bytes mac; return s.generateMAC(filled(16), mac, 8); }},
        {"encipherData", [](MifareSAM& s) { Bytes out; return s.encipherData(filled(16), out, 0); }},
        {"decipherData", [](MifareSAM& s) { Bytes out; return s.decipherData(filled(16), out, 16); }},
        {"encipherOfflineData", [](MifareSAM& s) { Bytes out; return s.encipherOfflineData(filled(16), out); }},
        {"decipherOfflineData",
         [](MifareSAM& s) {
             Bytes plain = filled(2);
             const auto rc = s.decipherOfflineData(filled(16), plain);
             EXPECT_EQ(plain, filled(2));
             return rc;
         }},
        {"changeKeyPICC", [](MifareSAM& s) { Bytes c; return s.changeKeyPICC(0, 1, false, 1, 0, 2, 0, {}, c); }},
        {"authenticateHostAV1mode",
         [](MifareSAM& s) {
             // A session key filled in beforehand must survive the failure, and the SAM must not
             // count as unlocked.
             Bytes session = filled(3);
             const auto rc = s.authenticateHostAV1mode(filled(16), 0, 0, session);
             EXPECT_EQ(session, filled(3));
             EXPECT_FALSE(s.unlocked());
             return rc;
         }},
    };
    for (const auto& [name, run] : commands) {
        SCOPED_TRACE(name);
        // A new driver and SAM for each command, so the count of exchanges below belongs to that
        // command alone.
        auto driver = NfcTesting::scriptedDriver();
        driver->always(Op::ExchangeAPDU).reply(filled(16, 0x40), 0x0000);
        MifareSAM sam(std::make_shared<NFC::ISO7816>(driver, 0), MifareSAM::ExpectedATR_AV3);
        EXPECT_EQ(run(sam), 0xFF01);
        // A chain stops at its first frame.
        EXPECT_EQ(driver->exchanges().size(), 1u);
    }

    auto driver = NfcTesting::scriptedDriver();
    // The 31 bytes would be a complete version record, so the status is the sole reason for the
    // check to fail.
    driver->always(Op::ExchangeAPDU).reply(filled(31), 0x0000);
    MifareSAM sam(std::make_shared<NFC::ISO7816>(driver, 0), MifareSAM::ExpectedATR_AV3);
    EXPECT_FALSE(sam.check());
}

// --- texts, traces and the channel-less object -----------------------------------------------

TEST(MifareSAMText, ErrorToStr)
{
    EXPECT_EQ(MifareSAM::errorToStr(0x6982), "(6982) Security status not satisfied (cryptogram incorrect).");
    EXPECT_NE(MifareSAM::errorToStr(0x6985), MifareSAM::errorToStr(0x6986));
    EXPECT_EQ(MifareSAM::errorToStr(0x6986), "(6986) Command not allowed in current conditions.");
    // The table describes failures, so the success status has no text of its own. Codes are
    // printed as four hex digits with leading zeros, as the next line shows for 0x0001.
    EXPECT_EQ(MifareSAM::errorToStr(0x9000), "(9000) Unknown error code.");
    EXPECT_EQ(MifareSAM::errorToStr(0x0001), "(0001) Unknown error code.");
    // Searching backwards from position 0 can match at the start only, so this tests the beginning
    // of the text and leaves the rest open.
    EXPECT_EQ(MifareSAM::errorToStr(0xFF08).rfind("(ff08) SAM authentication failed", 0), 0u);
}

TEST_F(MifareSAMTest, ChangeKeyEntryKeepsKeysOutOfTheTrace)
{
    // Tracing has to be fully on. Otherwise nothing would be logged and the search for key bytes
    // would succeed without proving anything.
    Log::setLevel(Log::Debug);
    NFC::Log::Modules = 0xFF;
    LogCapture log;
    MifareSAM::KeyEntry e;
    e.keyA = hex("1122334455667788" "99AABBCCDDEEFF00");
    // All three keys share the same bytes, so one search text covers each of them.
    e.keyB = e.keyA;
    e.keyC = e.keyA;
    driver->expect(Op::ExchangeAPDU).reply({});
    EXPECT_EQ(sam->changeKeyEntry(1, e), 0);
    // Guards the loop below, which would pass without checking a thing if no line had been
    // captured.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("1122334455667788"), std::string::npos) << line.text;
}

TEST(MifareSAMWithoutChannel, SendsNothing)
{
    // A null channel is allowed: operations then report FF01, the code of a failed exchange,
    // instead of using the pointer.
    MifareSAM sam(nullptr, {});
    MifareSAM::Version v;
    MifareSAM::KeyEntry e;
    Bytes out, session;
    int value = 0;
    EXPECT_FALSE(sam.check());
    EXPECT_FALSE(sam.setDefaultPPS());
    EXPECT_EQ(sam.getVersion(v), 0xFF01);
    EXPECT_EQ(sam.getKeyEntry(0, e), 0xFF01);
    EXPECT_EQ(sam.getRandom(value), 0xFF01);
    // The key has a usable length, so the result comes from the lack of a channel and not from the
    // key check, which would give BadKeyLength.
    EXPECT_EQ(sam.authenticateHost(filled(16), 0, 0), 0xFF01);
    EXPECT_EQ(sam.authenticateHostAV1mode(filled(16), 0, 0, session), 0xFF01);
    // The data must not be empty here, because an empty message returns 0 on a SAM that has a
    // channel.
    EXPECT_EQ(sam.generateMAC(filled(4), out, 0), 0xFF01);
    EXPECT_EQ(sam.encipherData(filled(4), out, 0), 0xFF01);
    EXPECT_EQ(sam.killAuthentication(), 0xFF01);
    EXPECT_FALSE(sam.unlocked());
}

} // namespace
