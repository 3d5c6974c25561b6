// NFC::DESFire with a ZQ SAM, against the scripted driver: the card on the contactless channel
// and the SAM in contact slot 1 of the same driver, so the script holds both sides in the
// order they happen.
#include "String.h"
#include "nfc/DESFire.h"
#include "nfc/MifareSAM.h"
#include "nfc/ZQsam.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NFC::DESFire;
using NFC::ZQsam;
using NfcTesting::Op;
using Header = NFC::Driver::TPDUHeader;

namespace {

using NfcTesting::cat;
using NfcTesting::filled;
using NfcTesting::hex;

// One driver object serves both the card and the SAM, and its script is a single queue. A test
// therefore lists card and SAM steps in the exact order the code under test makes them; swapping
// two steps changes what the test demands.
class DESFireZQTest : public ::testing::Test {
protected:
    // Every test starts with the ZQ SAM assigned. A test that needs the card without it has to
    // take it away again with a null pointer.
    void SetUp() override { card->assignZQsam(sam); }
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    // The reply is the whole card answer with its status byte in front, so a success with data is
    // written as 00 followed by the data.
    void cardStep(const Bytes& request, const Bytes& reply) { driver->expect(Op::TDX4).request(request).reply(reply); }
    // Scripts a SAM command that answers with a status word and no data. When the SAM has data to
    // hand over, sw is 61xx with the byte count in xx, and a samGet with that same count must
    // follow: 0x6110 pairs with samGet(0x10, ...).
    void samStep(const Header& h, const Bytes& data, int sw)
    {
        driver->expect(Op::ExchangeTPDU).slot(1).tpdu(h).request(data).reply({}, sw);
    }
    // GET RESPONSE, the second half of an exchange that ended in 61xx. The answer given here
    // should hold exactly length bytes, as 16 for 0x10 or 52 for 0x34.
    void samGet(uint8_t length, const Bytes& answer)
    {
        driver->expect(Op::ExchangeTPDU).slot(1).tpdu({0x00, 0xC0, 0x00, 0x00, length}).noData().reply(answer);
    }
    /// File 2 with VKSETissuer at answer byte 7, IDcenter at 8, divinput at 10 to 17.
    static Bytes issuerFile()
    {
        // 49 bytes are one status byte and the 48 bytes that readFile2 asks for. Positions below
        // count from the status byte, so answer byte 7 is byte 6 of the file itself.
        Bytes a = filled(49, 0x40);
        a[0] = 0x00;
        // These two values come back in the SAM's part 1 data in swapped order: 01 from byte 8
        // goes first, then 03 from byte 7.
        a[7] = 0x03;
        a[8] = 0x01;
        std::copy_n(divinput.begin(), 8, a.begin() + 10);
        return a;
    }
    std::vector<Sim::ScriptedDriver::Call> samCalls() const
    {
        std::vector<Sim::ScriptedDriver::Call> out;
        for (const auto& c : driver->calls())
            if (c.op == Op::ExchangeTPDU || c.op == Op::ExchangeAPDU) out.push_back(c);
        return out;
    }

    // Static because the static issuerFile() reads it. Each of the four buffers has its own start
    // value, so a field put in the wrong place shows up as a mismatch in the scripted request.
    static inline const Bytes divinput = filled(8, 0x20);
    static inline const Bytes rndBenc = filled(8, 0x60);
    static inline const Bytes cryptogram = filled(16, 0x70);
    static inline const Bytes cardAnswer = filled(8, 0x90);
    // Command BD, file 02, a three-byte offset of 0 and a three-byte length with the low byte
    // first: 30 00 00 is 48.
    const Bytes readFile2 = hex("BD020000003000" "00");

    // Must stay declared above card and sam: members are initialised in declaration order, and
    // both of those are built from this pointer.
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<DESFire> card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver),
                                                              hex("04112233445566"), hex("067577810280"));
    // Slot 1 has to agree with the slot that samStep and samGet expect, otherwise no SAM step
    // would match.
    std::shared_ptr<ZQsam> sam = std::make_shared<ZQsam>(std::make_shared<NFC::ISO7816>(driver, 1),
                                                         ZQsam::ExpectedATR);
};

// --- authentication --------------------------------------------------------------------------

TEST_F(DESFireZQTest, AuthenticationWithIssuerParametersFromFileTwo)
{
    cardStep(readFile2, issuerFile());
    // The first argument of authenticate, 0x02, is the key number sent to the card. AF means the
    // card has more to say, here its 8-byte challenge.
    cardStep({0x1A, 0x02}, cat({{0xAF}, rndBenc}));
    // P1 is the second argument, 0x05. The data is 2 + 8 + 8 = 18 bytes, hence 0x12: issuer
    // values, divinput, then the card's challenge passed on unchanged.
    samStep({0x80, 0x0A, 0x05, 0x00, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x6110);
    samGet(0x10, cryptogram);
    cardStep(cat({{0xAF}, cryptogram}), cat({{0x00}, cardAnswer}));
    // Part 2 gets the 8 bytes of the card's answer without the status byte. Its 9000 is what
    // completes the authentication.
    samStep({0x80, 0x0A, 0x00, 0x00, 0x08}, cardAnswer, 0x9000);
    // Through the dispatch: the other three arguments are not used.
    EXPECT_EQ(card->authenticate(0x02, 0x05, 0x77, true, 0x09), DESFire::None);
    // Success leaves no session key on the card object, so later MACs and enciphering have to be
    // asked of the SAM.
    EXPECT_TRUE(card->sessionKey().empty());
}

// The cases run one after another on the same card object, and each scripts just the steps that
// happen before its failure. An extra exchange by the code would meet the next case's step and
// fail there.
TEST_F(DESFireZQTest, AuthenticationFailures)
{
    // A lone status byte for file 2: nothing more is sent.
    cardStep(readFile2, {0x9D});
    EXPECT_EQ(card->authenticate_ZQsam(2, 5), DESFire::InvalidResponseSize);
    driver->expect(Op::TDX4).request(readFile2).fail();
    EXPECT_EQ(card->authenticate_ZQsam(2, 5), DESFire::Timeout);

    // The card refuses 1A: no SAM exchange.
    cardStep(readFile2, issuerFile());
    cardStep({0x1A, 0x02}, {0x40});
    EXPECT_EQ(card->authenticate_ZQsam(2, 5), DESFire::NoSuchKey);

    // 00 in place of the challenge, alone or with bytes: no success and no SAM exchange.
    for (const Bytes& reply : {Bytes{0x00}, cat({{0x00}, rndBenc})}) {
        // 00 is the card's success status, yet at this point the only useful answer is AF with a
        // challenge. Taking 00 as success would report an authentication that never took place.
        cardStep(readFile2, issuerFile());
        cardStep({0x1A, 0x02}, reply);
        EXPECT_EQ(card->authenticate_ZQsam(2, 5), DESFire::InvalidResponseSize);
    }

    // The SAM refuses part 1: its code is kept.
    cardStep(readFile2, issuerFile());
    cardStep({0x1A, 0x02}, cat({{0xAF}, rndBenc}));
    // A status outside 61xx ends the exchange at once, so no samGet follows and the card gets no
    // cryptogram.
    samStep({0x80, 0x0A, 0x05, 0x00, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x91A2);
    EXPECT_EQ(card->authenticate_ZQsam(2, 5), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), "(91a2) IDCENTER is not exist in the LSAM");

    // After part 1 every failure sends part 2 with 8 zero bytes.
    struct Case
    {
        // The name goes into the trace output, fail selects a lost answer in place of reply, and
        // result is the code the caller must see.
        const char* name;
        bool fail;
        Bytes reply;
        uint32_t result;
    } cases[] = {
        {"refusal", false, {0xAE}, DESFire::AuthenticationError},
        {"short", false, {0x00, 0x01, 0x02}, DESFire::InvalidResponseSize},
        {"lost", true, {}, DESFire::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cardStep(readFile2, issuerFile());
        cardStep({0x1A, 0x02}, cat({{0xAF}, rndBenc}));
        samStep({0x80, 0x0A, 0x05, 0x00, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x6110);
        samGet(0x10, cryptogram);
        if (c.fail)
            driver->expect(Op::TDX4).request(cat({{0xAF}, cryptogram})).fail();
        else
            cardStep(cat({{0xAF}, cryptogram}), c.reply);
        // The SAM has begun an authentication by now and is still sent part 2, with zeros in place
        // of the card's answer. Its 9000 must not hide the failure: the call still returns the
        // card-side result.
        samStep({0x80, 0x0A, 0x00, 0x00, 0x08}, Bytes(8, 0x00), 0x9000);
        EXPECT_EQ(card->authenticate_ZQsam(2, 5), c.result);
    }

    // The SAM refuses the card's answer.
    cardStep(readFile2, issuerFile());
    cardStep({0x1A, 0x02}, cat({{0xAF}, rndBenc}));
    samStep({0x80, 0x0A, 0x05, 0x00, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x6110);
    samGet(0x10, cryptogram);
    cardStep(cat({{0xAF}, cryptogram}), cat({{0x00}, cardAnswer}));
    samStep({0x80, 0x0A, 0x00, 0x00, 0x08}, cardAnswer, 0x901E);
    EXPECT_EQ(card->authenticate_ZQsam(2, 5), DESFire::SAMError);
    // Just the prefix with the code is compared, so the wording after it may change freely.
    EXPECT_EQ(card->errorstr(DESFire::SAMError).substr(0, 6), "(901e)");
}

// --- reload flow -------------------------------------------------------------------------------

TEST_F(DESFireZQTest, ReloadRunsAuthenticationInitAndDebit)
{
    // Transaction count and amount are four bytes with the high byte first, so 000003E8 is 1000.
    // The value commands to the card further down write the same 1000 as E8030000.
    const Bytes transCnt = hex("00000007"), amount = hex("000003E8"), nativeCMD = hex("0C0100");
    // No file 2 is read here, because the caller passes divinput and the issuer value 3 itself.
    cardStep({0x1A, 0x01}, cat({{0xAF}, rndBenc}));
    samStep({0x80, 0x52, 0x04, 0x01, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x6110);
    samGet(0x10, cryptogram);
    cardStep(cat({{0xAF}, cryptogram}), cat({{0x00}, cardAnswer}));
    // The debit data is 2 + 1 + 8 + 4 + 4 + 8 + 3 = 30 bytes, hence 0x1E. Type 9 is sent as a data
    // byte and also leads to P2 = 01.
    samStep({0x80, 0x54, 0x00, 0x01, 0x1E},
            cat({{0x01, 0x03, 0x09}, divinput, transCnt, amount, cardAnswer, nativeCMD}), 0x6134);
    // 0x6134 announces 0x34 = 52 bytes, and all of them are returned in out.
    samGet(0x34, filled(52, 0xA0));
    Bytes out;
    EXPECT_EQ(card->authForReload(1, 4, 3, divinput, 9, transCnt, amount, nativeCMD, out), DESFire::None);
    EXPECT_EQ(out, filled(52, 0xA0));

    // A card refusal after the SAM's init: no abort to the SAM.
    cardStep({0x1A, 0x01}, cat({{0xAF}, rndBenc}));
    samStep({0x80, 0x52, 0x04, 0x01, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x6110);
    samGet(0x10, cryptogram);
    // Unlike plain authentication, which sends zeros as part 2 after such a refusal, the reload
    // flow simply stops here.
    cardStep(cat({{0xAF}, cryptogram}), {0xAE});
    EXPECT_EQ(card->reload_ZQcard(1, 4, 3, divinput, 9, transCnt, amount, nativeCMD, out), DESFire::AuthenticationError);

    // 00 in place of the challenge: no success, the SAM is not asked and nothing comes out.
    for (const Bytes& reply : {Bytes{0x00}, cat({{0x00}, rndBenc})}) {
        // Clearing removes the 52 bytes of the first run, so the check below proves that this call
        // put nothing in.
        out.clear();
        cardStep({0x1A, 0x01}, reply);
        EXPECT_EQ(card->reload_ZQcard(1, 4, 3, divinput, 9, transCnt, amount, nativeCMD, out),
                  DESFire::InvalidResponseSize);
        EXPECT_TRUE(out.empty());
    }

    // A transaction type without P2 is refused by the SAM client before anything reaches it.
    cardStep({0x1A, 0x01}, cat({{0xAF}, rndBenc}));
    EXPECT_EQ(card->reload_ZQcard(1, 4, 3, divinput, 5, transCnt, amount, nativeCMD, out), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), "(6a86) Incorrect value for parameter P1 and/or P2.");

    // The SAM refuses the debit.
    cardStep({0x1A, 0x01}, cat({{0xAF}, rndBenc}));
    samStep({0x80, 0x52, 0x04, 0x01, 0x12}, cat({{0x01, 0x03}, divinput, rndBenc}), 0x6110);
    samGet(0x10, cryptogram);
    cardStep(cat({{0xAF}, cryptogram}), cat({{0x00}, cardAnswer}));
    samStep({0x80, 0x54, 0x00, 0x01, 0x1E},
            cat({{0x01, 0x03, 0x09}, divinput, transCnt, amount, cardAnswer, nativeCMD}), 0x910C);
    EXPECT_EQ(card->reload_ZQcard(1, 4, 3, divinput, 9, transCnt, amount, nativeCMD, out), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), "(910c) LSAM balance is insufficient.");
}

// --- counter, balance, no SAM ------------------------------------------------------------------

TEST_F(DESFireZQTest, CounterSendsFourteenBytesAndTrustsTheSAM)
{
    const Bytes head = hex("DC1A00000001");
    const Bytes mac = filled(8, 0xB0);
    // The card's own verdict does not decide the result: even BE gives None as long as the SAM
    // accepts the answer. The third case adds 8 bytes after the status.
    for (const Bytes& answer : {hex("00"), hex("BE"), cat({{0x00}, filled(8, 0xC0)})}) {
        samStep({0x80, 0x7C, 0x00, 0x00, 0x06}, head, 0x6108);
        samGet(8, mac);
        // Six bytes of command and eight of MAC make the fourteen bytes that are checked at the
        // end of the test.
        cardStep(cat({head, mac}), answer);
        // The SAM checks the card's answer with its status byte included, so the length is 1, 1
        // and 9 for the three cases.
        samStep({0x80, 0x5C, 0x00, 0x00, static_cast<uint8_t>(answer.size())}, answer, 0x9000);
        EXPECT_EQ(card->increaseZQcardCounter(), DESFire::None) << String::toHex(answer);
    }
    samStep({0x80, 0x7C, 0x00, 0x00, 0x06}, head, 0x6108);
    samGet(8, mac);
    cardStep(cat({head, mac}), {0x00});
    samStep({0x80, 0x5C, 0x00, 0x00, 0x01}, {0x00}, 0x6988);
    EXPECT_EQ(card->increaseZQcardCounter(), DESFire::SAMError);

    // Without a MAC there is nothing to send to the card, so the script has no card step here.
    samStep({0x80, 0x7C, 0x00, 0x00, 0x06}, head, 0x6985);
    EXPECT_EQ(card->increaseZQcardCounter(), DESFire::SAMError);
    const auto calls = driver->calls();
    for (const auto& c : calls) {
        if (c.op == Op::TDX4) {
            EXPECT_EQ(c.data.size(), 14u);
        }
    }
}

TEST_F(DESFireZQTest, BalanceInParameterOrder)
{
    // The reply for P2 = n is the number n with the high byte first, so each output shows which
    // query filled it. The queries run in P2 order, which differs from the argument order: value
    // is second here but last in the call.
    for (uint8_t p2 = 1; p2 <= 5; ++p2)
        driver->expect(Op::ExchangeTPDU).tpdu({0x80, 0x56, 0x00, p2, 0x04}).noData().reply({0, 0, 0, p2});
    uint32_t samTransSN = 0, countBal = 0, daysBal = 0, minutesBal = 0, valueBal = 0;
    EXPECT_EQ(card->getSAMbalance(samTransSN, countBal, daysBal, minutesBal, valueBal), DESFire::None);
    EXPECT_EQ(samTransSN, 1u);
    EXPECT_EQ(valueBal, 2u);
    EXPECT_EQ(countBal, 3u);
    EXPECT_EQ(daysBal, 4u);
    EXPECT_EQ(minutesBal, 5u);

    driver->expect(Op::ExchangeTPDU).tpdu({0x80, 0x56, 0x00, 0x01, 0x04}).noData().reply({}, 0x6A82);
    samTransSN = 77;
    EXPECT_EQ(card->getSAMbalance(samTransSN, countBal, daysBal, minutesBal, valueBal), DESFire::SAMError);
    EXPECT_EQ(samTransSN, 77u);

    // A counter answered 00 00 without data is no counter: nothing is read past the answer.
    driver->expect(Op::ExchangeTPDU).tpdu({0x80, 0x56, 0x00, 0x01, 0x04}).noData().reply({0, 0, 0, 9});
    driver->expect(Op::ExchangeTPDU).tpdu({0x80, 0x56, 0x00, 0x02, 0x04}).noData().reply({}, 0x0000);
    EXPECT_EQ(card->getSAMbalance(samTransSN, countBal, daysBal, minutesBal, valueBal), DESFire::SAMError);
    // The status word 0000 is not reported as it came; the client uses its own code FF01 for an
    // answer without the expected data.
    EXPECT_EQ(card->errorstr(DESFire::SAMError), ZQsam::errorToStr(0xFF01));
    EXPECT_EQ(samTransSN, 77u);
    EXPECT_EQ(valueBal, 2u);
}

TEST_F(DESFireZQTest, WithoutZQsamNothingIsSentAndOutputsStay)
{
    card->assignZQsam(nullptr);
    uint32_t a = 1, b = 2, c = 3, d = 4, e = 5;
    EXPECT_EQ(card->getSAMbalance(a, b, c, d, e), DESFire::UnknownError);
    // The sum of the start values, 1 + 2 + 3 + 4 + 5, serves as one check that none of the five
    // was overwritten.
    EXPECT_EQ(a + b + c + d + e, 15u);
    Bytes out{0x01};
    EXPECT_EQ(card->authForReload(1, 4, 3, divinput, 9, {}, {}, {}, out), DESFire::UnknownError);
    EXPECT_EQ(card->increaseZQcardCounter(), DESFire::UnknownError);
    EXPECT_EQ(card->authenticate_ZQsam(1, 1), DESFire::UnknownError);
    EXPECT_EQ(out, Bytes{0x01});
    EXPECT_TRUE(driver->sentNothing());
}

// --- delegating operations and value changes ---------------------------------------------------

TEST_F(DESFireZQTest, DelegatingOperationsGoThroughTheZQsam)
{
    Bytes data = filled(16);
    // Enciphering works in place: the 16 bytes go out as they are and the answer replaces them in
    // data.
    driver->expect(Op::ExchangeAPDU).apdu({0x80, 0xED, 0x00, 0x00, 16, 0, true, false}).request(filled(16))
        .reply(filled(16, 0x50));
    EXPECT_EQ(card->encipherData(data, 0), DESFire::None);
    EXPECT_EQ(data, filled(16, 0x50));

    // Deciphering puts the plain length in front, three bytes with the low byte first, so 12
    // becomes 0C 00 00 and the total is 3 + 16 = 19.
    driver->expect(Op::ExchangeAPDU).apdu({0x80, 0xDD, 0x00, 0x00, 19, 0, true, false})
        .request(cat({{0x0C, 0x00, 0x00}, filled(16, 0x50)})).reply({}, 0x6988);
    EXPECT_EQ(card->decipherData(data, 12), DESFire::SAMError);
    EXPECT_EQ(data, filled(16, 0x50));

    // Debit with the reload MAC; the answer's MAC checked by the SAM.
    const Bytes request = hex("DC02E8030000");
    // INS E2 makes the reload MAC, selected by the fifth argument of debit being true. The credit
    // below passes false there and gets 7C.
    samStep({0x80, 0xE2, 0x00, 0x00, 0x06}, request, 0x6108);
    samGet(8, filled(8, 0xD0));
    cardStep(cat({request, filled(8, 0xD0)}), cat({{0x00}, filled(8, 0xE0)}));
    samStep({0x80, 0x5C, 0x00, 0x00, 0x09}, cat({{0x00}, filled(8, 0xE0)}), 0x9000);
    EXPECT_EQ(card->debit(2, 1000, false, true, true, {}), DESFire::None);

    // Credit with the ordinary MAC.
    const Bytes credit = hex("0C02E8030000");
    samStep({0x80, 0x7C, 0x00, 0x00, 0x06}, credit, 0x6108);
    samGet(8, filled(8, 0xD0));
    cardStep(cat({credit, filled(8, 0xD0)}), {0x00});
    // The card has already answered 00, yet the call fails because the SAM rejects that answer.
    // SAMError after a value command therefore does not mean that the card did nothing.
    samStep({0x80, 0x5C, 0x00, 0x00, 0x01}, {0x00}, 0x6988);
    EXPECT_EQ(card->credit(2, 1000, false, true, false, {}), DESFire::SAMError);
    EXPECT_EQ(card->errorstr(DESFire::SAMError), "(6988) MAC Error.");
}

// With a MIFARE SAM assigned too, authentication and the delegating operations are its
// business; only the reload MAC stays with the ZQ SAM.
TEST_F(DESFireZQTest, BothSAMsReloadMacStaysWithZQ)
{
    // Slot 0 on the same driver, so the slot number of a recorded call tells which SAM was
    // addressed.
    auto mifare = std::make_shared<NFC::MifareSAM>(std::make_shared<NFC::ISO7816>(driver, 0),
                                                   NFC::MifareSAM::ExpectedATR_AV2);
    card->assignMifareSAM(mifare);
    // Standing answers replace the ordered script here. The calls are expected to fail and their
    // results are dropped; what counts is where they were sent.
    driver->always(Op::TDX4).reply({0xAE});
    driver->always(Op::ExchangeAPDU).fail();
    (void)card->authenticate(1, 2, 0, false, 0);
    Bytes data = filled(8);
    (void)card->encipherData(data, 0);
    Bytes mac;
    (void)card->generateMAC(data, mac);
    for (const auto& c : driver->calls()) {
        EXPECT_NE(c.slot, 1) << c.describe();
        if (c.op == Op::TDX4) {
            // BD would be the read of file 2, the opening move of the ZQ authentication, which
            // must not run when the MIFARE SAM is in charge.
            EXPECT_NE(c.data.front(), 0xBD) << c.describe();
        }
    }
    driver->clearCalls();

    // Scripted for slot 1 while both SAMs are assigned, so the call succeeds only if the reload
    // MAC still goes to the ZQ SAM.
    samStep({0x80, 0xE2, 0x00, 0x00, 0x03}, hex("010203"), 0x6108);
    samGet(8, filled(8, 0xD0));
    EXPECT_EQ(card->generateMACforReload(hex("010203"), mac), DESFire::None);
    EXPECT_EQ(mac, filled(8, 0xD0));
}

} // namespace
