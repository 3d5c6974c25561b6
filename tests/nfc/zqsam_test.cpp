// NFC::ZQsam against the scripted driver: exact T=0 and APDU bytes of every command, the
// transport rules (case 2, 3 and 4), bad answers, local refusals, record decoding and the
// status texts. No published reference exists for this SAM, so the literal bytes are the
// reference.
#include "Log.h"
#include "String.h"
#include "nfc/ZQsam.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using NFC::ZQsam;
using NfcTesting::Op;
using Header = NFC::Driver::TPDUHeader;

namespace {

using NfcTesting::cat;
using NfcTesting::filled;
using NfcTesting::hex;

// The fixture is one chain: the SAM object talks through the ISO7816 channel, which talks to the
// scripted driver on slot 1. A test first queues the exchanges it expects, in order, then calls
// the SAM method, and the driver compares the bytes with the queue. Tests that need a null channel
// or a fresh driver per round use plain TEST and build their own objects.
class ZQsamTest : public ::testing::Test {
protected:
    // Runs after each test body, so an exchange that was queued but not made fails the test even
    // when the return values all matched.
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    /// A command with data, answered with no data and `sw`.
    void command(const Header& h, const Bytes& data, int sw)
    {
        // The status word is all the SAM gives here. For a case 4 command it is 61 xx, and the
        // answer bytes need a getResponse() queued right after it.
        driver->expect(Op::ExchangeTPDU).slot(1).tpdu(h).request(data).reply({}, sw);
    }
    /// A command without data, answered with `answer` and `sw`.
    void command(const Header& h, const Bytes& answer, int sw, bool noData)
    {
        // The bool is not read. It is there to select this overload, because header, bytes and
        // status word alone would match the one above, which sends the bytes instead of receiving
        // them.
        driver->expect(Op::ExchangeTPDU).slot(1).tpdu(h).noData().reply(answer, sw);
    }
    // `length` is the P3 of the GET RESPONSE and must equal the xx of the 61 xx queued before. The
    // answer may have another size on purpose, which is how the wrong-size cases are built.
    void getResponse(uint8_t length, const Bytes& answer, int sw = 0x9000)
    {
        driver->expect(Op::ExchangeTPDU).slot(1).tpdu({0x00, 0xC0, 0x00, 0x00, length}).noData().reply(answer, sw);
    }

    // Declaration order matters: members are initialised from top to bottom, the channel takes the
    // driver and the SAM takes the channel. Driver and channel are shared pointers, so the tests
    // can go on scripting the same driver object that the SAM uses.
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<NFC::ISO7816> channel = std::make_shared<NFC::ISO7816>(driver, 1);
    ZQsam sam{channel, ZQsam::ExpectedATR};
};

// A complete answer to the selection: 81 bytes, the 0x51 announced by 61 51. Byte i is 0x40 + i
// except where it is overwritten below, so a field read from the wrong offset shows a wrong value;
// offset 4, for example, must give 0x44.
Bytes samInfoAnswer()
{
    Bytes a = filled(81, 0x40);
    a[7] = 0x07;                                             // batch
    // Taking begin() of the temporary is valid because it lives to the end of the full expression,
    // and the copy is finished by then.
    std::copy_n(hex("1122334455667788").begin(), 8, a.begin() + 8); // UID
    // The date is one decimal digit per half byte: 20 23 11 05. getVersion() turns the last three
    // bytes into the numbers 23, 11 and 5 and leaves out the century.
    std::copy_n(hex("20231105").begin(), 4, a.begin() + 16);        // production date
    a[24] = 0x5A;                                            // mode
    return a;
}

// --- construction, PPS, transport ----------------------------------------------------------

TEST_F(ZQsamTest, MadeAsTypeFourLockedAndSendsNothing)
{
    // Construction stores type and ATR without any traffic. The unlocked state starts false and is
    // set by a successful selectFile(), directly or through getVersion().
    EXPECT_EQ(sam.type(), NFC::SAM::ZQ);
    EXPECT_EQ(sam.atr(), hex("3B72180000AADD"));
    EXPECT_FALSE(sam.unlocked());
    EXPECT_TRUE(driver->sentNothing());
}

TEST_F(ZQsamTest, DefaultPPSSendsRequestThenT0SettingsWhateverTheAnswer)
{
    // The echo of the request, an error-like pair and an empty answer all count as success. What
    // decides is whether the two driver calls succeed, not what the SAM replied.
    for (const Bytes& answer : {hex("FF1018F7"), hex("6F00"), Bytes{}}) {
        // The last byte of the request is the XOR of the ones before it, as the PPS format
        // demands: FF ^ 10 ^ 18 = F7. A change to one of the other bytes has to change it too.
        driver->expect(Op::Transceive).slot(1).request(hex("FF1018F7")).reply(answer);
        driver->expect(Op::SetCommSettings).slot(1);
        EXPECT_TRUE(sam.setDefaultPPS());
        // The call list is copied, so the reference taken on the next line stays valid to the end
        // of the round, whatever happens to the driver's own list.
        const auto calls = driver->calls();
        const auto& settings = calls.back().settings;
        EXPECT_EQ(settings.protocol, 0);
        EXPECT_EQ(settings.commCode, 5);
        EXPECT_EQ(settings.param1, 0);
        EXPECT_EQ(settings.param2, 0);
        EXPECT_EQ(calls.back().data, hex("1800000A000000"));
        // Emptying the list each round makes sure that back() shows a call of that round and not
        // the settings left by the previous answer.
        driver->clearCalls();
    }
    // A failed transceive ends the sequence. No settings call is queued here, so making one would
    // break the script.
    driver->expect(Op::Transceive).fail();
    EXPECT_FALSE(sam.setDefaultPPS());
    driver->expect(Op::Transceive).reply({});
    // The second step counts as well: with the PPS answered but the settings refused by the
    // driver, the result is still false.
    driver->expect(Op::SetCommSettings).result(false);
    EXPECT_FALSE(sam.setDefaultPPS());
}

TEST(ZQsamNoChannel, AdapterBaseSendsNothingAndAnswersTransmitFailed)
{
    // Without a channel the methods must return before they touch it. The lengths passed below are
    // ones the commands accept, so 0xFF01 cannot be confused with a 0x6700 length refusal.
    ZQsam sam(nullptr, {});
    Bytes out;
    ZQsam::SAMinfo info;
    ZQsam::SAMbalanceData balance;
    EXPECT_FALSE(sam.check());
    EXPECT_FALSE(sam.setDefaultPPS());
    EXPECT_EQ(sam.selectFile(info), 0xFF01);
    EXPECT_EQ(sam.getIssuerKeyVersion(out), 0xFF01);
    EXPECT_EQ(sam.getSAMbalance(balance), 0xFF01);
    EXPECT_EQ(sam.generateMAC(filled(6), out), 0xFF01);
    EXPECT_EQ(sam.verifyMAC(filled(6)), 0xFF01);
    // The data must not be empty here: an empty input needs no frame and gives 0, which would hide
    // the missing channel.
    EXPECT_EQ(sam.encipherData(filled(8), out, 0), 0xFF01);
    EXPECT_EQ(sam.decipherData(filled(8), out, 8), 0xFF01);
    EXPECT_TRUE(out.empty());
}

// A false exchange ends every case at once with 0xFF01; the GET RESPONSE follows only the
// announced 61 xx, and its own status word is not looked at.
TEST_F(ZQsamTest, TransportCases)
{
    // The marker byte 0xEE makes a write visible. While `mac` still holds it, the call has not
    // touched the caller's output.
    Bytes mac{0xEE};
    // P3 is the number of data bytes, 6 for filled(6). In a case 4 command it does not describe
    // the answer, whose length comes from the SAM as 61 xx.
    const Header genMac{0x80, 0x7C, 0x00, 0x00, 0x06};

    driver->expect(Op::ExchangeTPDU).tpdu(genMac).fail();
    EXPECT_EQ(sam.generateMAC(filled(6), mac), 0xFF01);

    command(genMac, filled(6), 0x9000); // 90 00 where 61 08 is due: an error, mac untouched
    // Note the two meanings: the methods return 0 for success and the raw status word otherwise,
    // so a returned 0x9000 is a failure here, although the SAM reported no error.
    EXPECT_EQ(sam.generateMAC(filled(6), mac), 0x9000);
    EXPECT_EQ(mac, Bytes{0xEE});

    command(genMac, filled(6), 0x6108);
    driver->expect(Op::ExchangeTPDU).tpdu({0x00, 0xC0, 0x00, 0x00, 0x08}).fail();
    // A break in the second exchange gives the same 0xFF01 as one in the first. The caller cannot
    // tell whether the SAM has already executed the command.
    EXPECT_EQ(sam.generateMAC(filled(6), mac), 0xFF01);

    command(genMac, filled(6), 0x6108);
    getResponse(8, filled(8, 0xA0), 0x6F00);
    EXPECT_EQ(sam.generateMAC(filled(6), mac), 0);
    EXPECT_EQ(mac, filled(8, 0xA0));

    // Case 2: exactly P3 bytes with 90 00.
    Bytes serial{0x01};
    // In case 2 no data goes out and P3 is the expected answer length, here the four bytes of the
    // serial number.
    const Header hostSN{0x00, 0xCA, 0x01, 0x02, 0x04};
    command(hostSN, hex("01020304"), 0x6A82, true);
    // The status word is judged before the size: four bytes, the right number, still give 0x6A82.
    // Three bytes under 90 00 then give 0xFF02.
    EXPECT_EQ(sam.getHostSN(serial), 0x6A82);
    command(hostSN, hex("010203"), 0x9000, true);
    EXPECT_EQ(sam.getHostSN(serial), 0xFF02);
    driver->expect(Op::ExchangeTPDU).tpdu(hostSN).fail();
    EXPECT_EQ(sam.getHostSN(serial), 0xFF01);
    // Checked after all three failures, so none of them may have written to `serial`.
    EXPECT_EQ(serial, Bytes{0x01});
    command(hostSN, hex("0A0B0C0D"), 0x9000, true);
    EXPECT_EQ(sam.getHostSN(serial), 0);
    EXPECT_EQ(serial, hex("0A0B0C0D"));

    // check: the host serial number, dropped.
    command(hostSN, hex("0A0B0C"), 0x9000, true);
    // A successful status word is not enough for check(): with three bytes instead of four the SAM
    // counts as absent.
    EXPECT_FALSE(sam.check());
    command(hostSN, hex("0A0B0C0D"), 0x9000, true);
    EXPECT_TRUE(sam.check());

    // Case 3 passes no response vector.
    command({0x80, 0x5C, 0x00, 0x00, 0x03}, hex("010203"), 0x6300);
    EXPECT_EQ(sam.verifyMAC(hex("010203")), 0x6300);
    // The list still holds every call of this test, so the case 4 commands are covered too: their
    // first exchange carries data and offers no output, and the answer is collected by the GET
    // RESPONSE.
    for (const auto& c : driver->calls()) {
        if (c.hasData) {
            EXPECT_FALSE(c.hasOutput) << c.describe();
        }
    }
}

// --- identity ------------------------------------------------------------------------------

TEST_F(ZQsamTest, SelectFileAndItsFailures)
{
    // P3 0x0A is the length of the ten-byte identifier below. The selection is a case 4 command
    // and must be answered with 61 51.
    const Header select{0x00, 0xA4, 0x04, 0x00, 0x0A};
    const Bytes aid = hex("A0000006930103000103");
    ZQsam::SAMinfo info;
    // A value that the good answer does not contain at this field (that one has 0x07), so it shows
    // whether a failed selection wrote to the record.
    info.batchNo = 0x99;

    command(select, aid, 0x9000);
    EXPECT_EQ(sam.selectFile(info), 0x9000);
    command(select, aid, 0x6151);
    getResponse(0x51, filled(80));
    // 0x51 announces 81 bytes and 80 arrive. The size is checked before decoding, so the record
    // stays as it was and the SAM is not marked unlocked.
    EXPECT_EQ(sam.selectFile(info), 0xFF02);
    EXPECT_EQ(info.batchNo, 0x99);
    EXPECT_FALSE(sam.unlocked());

    const Bytes answer = samInfoAnswer();
    command(select, aid, 0x6151);
    getResponse(0x51, answer);
    EXPECT_EQ(sam.selectFile(info), 0);
    EXPECT_TRUE(sam.unlocked());
    EXPECT_EQ(info.info4, 0x44);
    EXPECT_EQ(info.info6, 0x46);
    EXPECT_EQ(info.batchNo, 0x07);
    EXPECT_EQ(info.uid, hex("1122334455667788"));
    EXPECT_EQ(info.productionDate, hex("20231105"));
    // The multi-byte fields are compared with slices of the answer. The end is exclusive: info20
    // is bytes 20 to 23, and the mode byte follows at 24.
    EXPECT_EQ(info.info20, Bytes(answer.begin() + 20, answer.begin() + 24));
    EXPECT_EQ(info.mode, 0x5A);
    EXPECT_EQ(info.info25, Bytes(answer.begin() + 25, answer.begin() + 29));
    EXPECT_EQ(info.info57, Bytes(answer.begin() + 57, answer.begin() + 61));
    EXPECT_EQ(info.info71, answer[71]);
    EXPECT_EQ(info.info72, Bytes(answer.begin() + 72, answer.begin() + 76));
    EXPECT_EQ(info.info76, Bytes(answer.begin() + 76, answer.begin() + 80));
    EXPECT_EQ(info.info80, answer[80]);

    // Never cleared, also not by a later failure.
    command(select, aid, 0x6A82);
    EXPECT_EQ(sam.selectFile(info), 0x6A82);
    EXPECT_TRUE(sam.unlocked());
}

TEST_F(ZQsamTest, GetVersionReadsVersionThenSelectsAndAppends)
{
    ZQsam::Version version;
    // Given a value beforehand to show that getVersion() appends to this field: 01 becomes 01 07.
    // A caller that reuses a record collects one more batch byte per call.
    version.batchNo = {0x01};
    // The version is read first with a two-byte case 2 command, and the selection follows. The
    // queue fixes this order.
    command({0x00, 0xCA, 0x02, 0x00, 0x02}, hex("0302"), 0x9000, true);
    command({0x00, 0xA4, 0x04, 0x00, 0x0A}, hex("A0000006930103000103"), 0x6151);
    getResponse(0x51, samInfoAnswer());
    EXPECT_EQ(sam.getVersion(version), 0);
    EXPECT_EQ(version.major, 3);
    EXPECT_EQ(version.minor, 2);
    EXPECT_EQ(version.productionYear, 23);
    EXPECT_EQ(version.productionMonth, 11);
    EXPECT_EQ(version.productionDay, 5);
    EXPECT_EQ(version.uid, hex("1122334455667788"));
    EXPECT_EQ(version.batchNo, hex("0107"));
    EXPECT_EQ(version.mode, hex("5A"));
    // The selection inside getVersion() has the same side effect as a direct selectFile().
    EXPECT_TRUE(sam.unlocked());

    // A failing selection keeps the version bytes already written.
    ZQsam::Version other;
    command({0x00, 0xCA, 0x02, 0x00, 0x02}, hex("0405"), 0x9000, true);
    command({0x00, 0xA4, 0x04, 0x00, 0x0A}, hex("A0000006930103000103"), 0x6A82);
    // The version bytes are stored as soon as the first exchange succeeds, so after an error a
    // record may be half filled. The caller must go by the return value and not by the fields.
    EXPECT_EQ(sam.getVersion(other), 0x6A82);
    EXPECT_EQ(other.major, 4);
    EXPECT_EQ(other.minor, 5);
    EXPECT_TRUE(other.batchNo.empty());
}

TEST_F(ZQsamTest, IssuerKeyVersionsOneOrTwo)
{
    const Header h{0x00, 0x78, 0x02, 0x00, 0x01};
    Bytes versions{0xEE};
    // Just 61 01 and 61 02 are accepted here. 61 03 comes back as an error although it announces
    // data, and no GET RESPONSE is sent for it.
    command(h, {0x01}, 0x6103);
    EXPECT_EQ(sam.getIssuerKeyVersion(versions), 0x6103);
    command(h, {0x01}, 0x6102);
    getResponse(2, {0x01});
    // The announced length is binding: one byte would be a valid answer after 61 01, but after 61
    // 02 it is the wrong size.
    EXPECT_EQ(sam.getIssuerKeyVersion(versions), 0xFF02);
    EXPECT_EQ(versions, Bytes{0xEE});
    command(h, {0x01}, 0x6101);
    getResponse(1, {0x04});
    EXPECT_EQ(sam.getIssuerKeyVersion(versions), 0);
    EXPECT_EQ(versions, Bytes{0x04});
    command(h, {0x01}, 0x6102);
    getResponse(2, {0x04, 0x05});
    EXPECT_EQ(sam.getIssuerKeyVersion(versions), 0);
    EXPECT_EQ(versions, hex("0405"));
}

TEST_F(ZQsamTest, SAMbalanceMostSignificantFirstStopsAtFirstFailure)
{
    ZQsam::SAMbalanceData balance;
    // These two belong to later reads than the one that breaks, so they must keep 77 and 78.
    balance.countBal = 77;
    balance.minutesBal = 78;
    // Each balance is its own four-byte read, chosen by P2 from 1 to 5. 00 00 01 02 gives 0x102
    // and 00 00 03 E8 gives 1000, so the first byte is the most significant.
    command({0x80, 0x56, 0x00, 0x01, 0x04}, hex("00000102"), 0x9000, true);
    command({0x80, 0x56, 0x00, 0x02, 0x04}, hex("000003E8"), 0x9000, true);
    // The third read breaks. The fourth and fifth must not be sent, while the two values already
    // read stay in the record.
    driver->expect(Op::ExchangeTPDU).tpdu({0x80, 0x56, 0x00, 0x03, 0x04}).fail();
    EXPECT_EQ(sam.getSAMbalance(balance), 0xFF01);
    EXPECT_EQ(balance.samTransSN, 0x102u);
    EXPECT_EQ(balance.valueBal, 1000u);
    EXPECT_EQ(balance.countBal, 77u);
    EXPECT_EQ(balance.minutesBal, 78u);

    // The last byte repeats P2, so each field gets a value of its own, such as 0x01000003 for the
    // third read. Two fields filled from the wrong reads would show at once.
    for (uint8_t p2 = 1; p2 <= 5; ++p2)
        command({0x80, 0x56, 0x00, p2, 0x04}, {0x01, 0x00, 0x00, p2}, 0x9000, true);
    EXPECT_EQ(sam.getSAMbalance(balance), 0);
    EXPECT_EQ(balance.samTransSN, 0x01000001u);
    EXPECT_EQ(balance.valueBal, 0x01000002u);
    EXPECT_EQ(balance.countBal, 0x01000003u);
    EXPECT_EQ(balance.daysBal, 0x01000004u);
    EXPECT_EQ(balance.minutesBal, 0x01000005u);
}

TEST(ZQsamText, EveryStatusText)
{
    const std::pair<int, const char*> table[] = {
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6981, "Command incompatible with file structure."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6983, "Authentication method blocked."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6988, "MAC Error."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A81, "Function not supported."},
        {0x6A82, "File not found."},
        {0x6A83, "Record not found."},
        {0x6A84, "There is insufficient memory space in record or file."},
        {0x6A85, "Lc inconsistent with TLV structure."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0x9101, "Incorrect data."},
        {0x9103, "Command order error."},
        {0x9104, "Transaction count exceeded."},
        {0x9105, "Duplication process error(Parameter update, PIN Update)."},
        {0x910B, "Chargeable amount exceeded."},
        {0x910C, "LSAM balance is insufficient."},
        {0x910D, "Transaction amount error."},
        {0x9110, "Unregistered algorithm."},
        {0x9111, "Key version inconsistence."},
        {0x9112, "Algorithm error."},
        {0x9113, "Encrypted/Decrypted data length."},
        {0x9114, "TRT value error by transaction type."},
        {0x9120, "Transaction status error"},
        {0x9131, "CERTISSUE error"},
        {0x9132, "CERTTRANS error"},
        {0x9133, "CERTLOAD error"},
        {0x9141, "Inconsistence between TYPESAM and command use"},
        {0x9151, "Pass applicable Zone error"},
        {0x9152, "Pass remaining count error"},
        {0x9153, "Pass in use"},
        {0x9154, "Error in amount before UL"},
        {0x9155, "Error in transaction count before UL"},
        {0x9156, "UL transaction amount error"},
        {0x9157, "UL EV1 PACK verification error"},
        {0x9158, "CSN inconsistent error"},
        {0x9159, "UL128 remaining count integrity error"},
        {0x915A, "UL128 remaining balance integrity error"},
        {0x915B, "Inconsistence error between UL128 data and card data"},
        {0x915C, "UL128 pass remained data error"},
        {0x91A1, "IDCENTER error"},
        {0x91A2, "IDCENTER is not exist in the LSAM"},
        {0x91A3, "Data element over flow error"},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    // The loop below can check just what is in the table, so the fixed count catches a row that
    // was dropped by mistake.
    EXPECT_EQ(std::size(table), 66u);
    for (const auto& [code, text] : table)
        EXPECT_EQ(ZQsam::errorToStr(code), "(" + String::fromInteger(code, 16, 4, '0') + ") " + text);
    // The loop builds its expected prefix with the String helper; these literals fix the format on
    // their own: four hex digits, lower case, in brackets.
    EXPECT_EQ(ZQsam::errorToStr(0x6A86), "(6a86) Incorrect value for parameter P1 and/or P2.");
    EXPECT_EQ(ZQsam::errorToStr(0x1234), "(1234) Unknown error code.");
    // 90 AF is what the bulk commands accept between frames, yet it has no text of its own.
    EXPECT_EQ(ZQsam::errorToStr(0x90AF), "(90af) Unknown error code.");
    // 0 is the success result of the commands, but it has no text either, so a caller should ask
    // for one just after a failure.
    EXPECT_EQ(ZQsam::errorToStr(0), "(0000) Unknown error code.");
    EXPECT_EQ(ZQsam::errorToStr(0x6A), "(006a) Unknown error code.");
}

// --- card-facing commands ------------------------------------------------------------------

struct Row
{
    // One row describes one command completely: the call, the exact header and data it must
    // produce, and the status word that means success for it. The test loop derives all its cases
    // from these fields.
    const char* name;
    // The second argument is the output of the command. Rows without answer data ignore it, so the
    // loop can expect it unchanged.
    std::function<int(ZQsam&, Bytes&)> call;
    Header header;
    Bytes data;
    int announced; // 0x61xx, or 0x9000 for a command without answer data
};

// The fields start at different values and their ranges do not overlap: 10 to 17, 20 to 27, 30 to
// 3F, then 50 to 56 and 60 to 63. Two swapped fields therefore change the expected bytes. The
// lambdas need no capture because these are namespace-scope objects.
const Bytes rndB = filled(8, 0x10), divinput = filled(8, 0x20), enc16 = filled(16, 0x30);
const Bytes uid7 = filled(7, 0x50), counter4 = filled(4, 0x60);

std::vector<Row> cardRows()
{
    using S = ZQsam;
    // The fifth header byte must equal the size of the data next to it: the first row has 2 + 8 +
    // 8 = 18 = 0x12. The order of the arguments is not that of the bytes: rndB is passed before
    // divinput but sent after it.
    return {
        {"authenticatePICCPart1", [](S& s, Bytes& o) { return s.authenticatePICCPart1(5, rndB, divinput, 1, 2, o); },
         {0x80, 0x0A, 0x05, 0x00, 0x12}, cat({{0x01, 0x02}, divinput, rndB}), 0x6110},
        {"authenticatePICCPart2", [](S& s, Bytes&) { return s.authenticatePICCPart2(enc16); },
         {0x80, 0x0A, 0x00, 0x00, 0x10}, enc16, 0x9000},
        {"initSAMforCardReload trt 9",
         [](S& s, Bytes& o) { return s.initSAMforCardReload(5, rndB, divinput, 1, 2, 9, o); },
         {0x80, 0x52, 0x05, 0x01, 0x12}, cat({{0x01, 0x02}, divinput, rndB}), 0x6110},
        {"initSAMforCardReload trt 2",
         [](S& s, Bytes& o) { return s.initSAMforCardReload(6, rndB, divinput, 1, 2, 2, o); },
         {0x80, 0x52, 0x06, 0x00, 0x12}, cat({{0x01, 0x02}, divinput, rndB}), 0x6110},
        {"debitSAMforCardReload trt 7",
         [](S& s, Bytes& o) {
             // Three single bytes, then 8 + 4 + 4 + 8 + 2 make 29 = 0x1D. With the last field
             // empty, as in the type 11 row, two bytes go and P3 is 0x1B. Type 7 has no P2 of its
             // own and is sent with 0xFF, where initSAMforCardReload() refuses it.
             return s.debitSAMforCardReload(1, 2, 7, divinput, counter4, hex("000003E8"), rndB, hex("DC01"), o);
         },
         {0x80, 0x54, 0x00, 0xFF, 0x1D}, cat({{0x01, 0x02, 0x07}, divinput, counter4, hex("000003E8"), rndB,
                                              hex("DC01")}),
         0x6134},
        {"debitSAMforCardReload trt 11",
         [](S& s, Bytes& o) { return s.debitSAMforCardReload(1, 2, 11, divinput, counter4, counter4, rndB, {}, o); },
         {0x80, 0x54, 0x00, 0x03, 0x1B}, cat({{0x01, 0x02, 0x0B}, divinput, counter4, counter4, rndB}), 0x6134},
        {"verifyMAC", [](S& s, Bytes&) { return s.verifyMAC(filled(9)); }, {0x80, 0x5C, 0x00, 0x00, 0x09}, filled(9),
         0x9000},
        {"generateMAC", [](S& s, Bytes& o) { return s.generateMAC(filled(6), o); }, {0x80, 0x7C, 0x00, 0x00, 0x06},
         filled(6), 0x6108},
        {"generateMACforReload", [](S& s, Bytes& o) { return s.generateMACforReload(filled(6), o); },
         {0x80, 0xE2, 0x00, 0x00, 0x06}, filled(6), 0x6108},
        {"getSAMsign",
         [](S& s, Bytes& o) { return s.getSAMsign(1, 2, 3, counter4, counter4, filled(4), filled(8), o); },
         {0x80, 0x18, 0x00, 0x00, 0x17}, cat({{1, 2, 3}, counter4, counter4, filled(4), filled(8)}), 0x612C},
        {"checkIssueCertUL48",
         [](S& s, Bytes&) { return s.checkIssueCertUL48(3, 1, 2, uid7, hex("2301"), hex("ABCD")); },
         {0x80, 0x10, 0x03, 0x00, 0x0D}, cat({{1, 2}, uid7, hex("2301ABCD")}), 0x9000},
        {"encryptDecryptData decrypt",
         [](S& s, Bytes& o) { return s.encryptDecryptData(3, 1, 2, filled(8, 0x70), false, filled(8), o); },
         {0x80, 0xE4, 0x03, 0x01, 0x12}, cat({{1, 2}, filled(8, 0x70), filled(8)}), 0x6108},
        {"encryptDecryptData encrypt",
         [](S& s, Bytes& o) { return s.encryptDecryptData(4, 1, 2, filled(8, 0x70), true, filled(24), o); },
         {0x80, 0xE4, 0x04, 0x00, 0x22}, cat({{1, 2}, filled(8, 0x70), filled(24)}), 0x6118},
        {"generateIssuerCert", [](S& s, Bytes& o) { return s.generateIssuerCert(0xB1, 0xB2, 0xB3, filled(11), o); },
         {0x80, 0x7E, 0x00, 0x00, 0x10}, cat({{0xB1, 0xB2, 0x02, 0xB3, 0x0B}, filled(11)}), 0x6102},
        {"encryptTpassData trt 2",
         [](S& s, Bytes& o) { return s.encryptTpassData(3, 1, 2, 2, uid7, counter4, filled(12), o); },
         {0x80, 0xFC, 0x03, 0xFF, 0x1A}, cat({{1, 2, 2}, uid7, counter4, filled(12)}), 0x6110},
        {"encryptTpassData trt 8",
         [](S& s, Bytes& o) { return s.encryptTpassData(3, 1, 2, 8, uid7, counter4, filled(12), o); },
         {0x80, 0xFC, 0x03, 0x02, 0x1A}, cat({{1, 2, 8}, uid7, counter4, filled(12)}), 0x6110},
        {"decryptTpassData", [](S& s, Bytes& o) { return s.decryptTpassData(3, 1, 2, uid7, counter4, enc16, o); },
         {0x80, 0xFA, 0x03, 0x00, 0x1D}, cat({{1, 2}, uid7, counter4, enc16}), 0x610C},
        {"encryptTvalueData trt 11",
         [](S& s, Bytes& o) { return s.encryptTvalueData(3, 1, 2, 11, uid7, counter4, counter4, filled(12), o); },
         {0x80, 0xF6, 0x03, 0x03, 0x1E}, cat({{1, 2, 11}, uid7, counter4, counter4, filled(12)}), 0x613C},
        {"encryptTvalueData trt 5",
         [](S& s, Bytes& o) { return s.encryptTvalueData(3, 1, 2, 5, uid7, counter4, counter4, filled(12), o); },
         {0x80, 0xF6, 0x03, 0xFF, 0x1E}, cat({{1, 2, 5}, uid7, counter4, counter4, filled(12)}), 0x613C},
        {"decryptTvalueData", [](S& s, Bytes& o) { return s.decryptTvalueData(3, 1, 2, uid7, counter4, enc16, o); },
         {0x80, 0xF4, 0x03, 0x00, 0x1D}, cat({{1, 2}, uid7, counter4, enc16}), 0x610C},
    };
}

// For every row: its exact bytes and answer; a refusal; a false exchange; and for case 4 a
// GET RESPONSE of the wrong size (which lands in the output all the same, except for the
// issuer certificate).
TEST_F(ZQsamTest, CardFacingCommandsRowByRow)
{
    // Set to a value other than zero on purpose: on channel 0 the class check at the end of the
    // loop would prove nothing.
    sam.setLogicalChannel(3); // TPDUs never carry it
    for (const Row& row : cardRows()) {
        SCOPED_TRACE(row.name);
        // 61 xx marks a command with an answer to fetch. For the rows with 90 00 there is no GET
        // RESPONSE and the output must stay at its marker.
        const bool case4 = (row.announced & 0xFF00) == 0x6100;
        const uint8_t xx = static_cast<uint8_t>(row.announced & 0xFF);
        Bytes out{0xEE};

        command(row.header, row.data, row.announced);
        if (case4) getResponse(xx, filled(xx, 0xC0), 0x9000);
        EXPECT_EQ(row.call(sam, out), 0);
        EXPECT_EQ(out, case4 ? filled(xx, 0xC0) : Bytes{0xEE});

        out = {0xEE};
        // The refusal arrives where the announcement is due, so the command ends here and its
        // status word is passed on.
        command(row.header, row.data, 0x6982);
        EXPECT_EQ(row.call(sam, out), 0x6982);
        EXPECT_EQ(out, Bytes{0xEE});

        driver->expect(Op::ExchangeTPDU).tpdu(row.header).fail();
        EXPECT_EQ(row.call(sam, out), 0xFF01);

        if (case4) {
            command(row.header, row.data, row.announced);
            // One byte too many, for example 9 after 61 08. The size must match exactly, so a
            // longer answer is as wrong as a short one.
            getResponse(xx, filled(xx + 1, 0xD0));
            EXPECT_EQ(row.call(sam, out), 0xFF02);
            // This command checks the size in a buffer of its own before it copies. The others
            // receive straight into the output, so after 0xFF02 their output holds bytes that must
            // not be used.
            if (std::string(row.name) == "generateIssuerCert")
                EXPECT_EQ(out, Bytes{0xEE});
            else
                EXPECT_EQ(out, filled(xx + 1, 0xD0));
        }
        // Asked per row, so a leftover exchange is reported under the row's name and not at the
        // end of the test.
        EXPECT_TRUE(driver->done());
        // The lowest two bits of the class byte carry the logical channel. They must be zero in
        // all TPDUs, the GET RESPONSE included.
        for (const auto& c : driver->calls()) EXPECT_EQ(c.tpdu.cla & 0x03, 0) << c.describe();
        driver->clearCalls();
    }
}

TEST_F(ZQsamTest, LocalRefusalsSendNothing)
{
    Bytes out{0xEE};
    sam.setLogicalChannel(2);
    // No P2 for the transaction type.
    EXPECT_EQ(sam.initSAMforCardReload(5, rndB, divinput, 1, 2, 5, out), 0x6A86);
    EXPECT_EQ(sam.initSAMforCardReload(5, rndB, divinput, 1, 2, 7, out), 0x6A86);

    // Lengths that disagree with the length byte.
    const std::pair<const char*, std::function<int()>> cases[] = {
        {"debit divinput 7",
         [&] { return sam.debitSAMforCardReload(1, 2, 9, filled(7), counter4, counter4, rndB, {}, out); }},
        {"debit amount 5",
         [&] { return sam.debitSAMforCardReload(1, 2, 9, divinput, counter4, filled(5), rndB, {}, out); }},
        {"encryptDecryptData IDep 7", [&] { return sam.encryptDecryptData(3, 1, 2, filled(7), true, filled(8), out); }},
        {"encryptDecryptData IDep 9", [&] { return sam.encryptDecryptData(3, 1, 2, filled(9), true, filled(8), out); }},
        {"checkIssueCertUL48 uid 8",
         [&] { return sam.checkIssueCertUL48(3, 1, 2, filled(8), hex("2301"), hex("ABCD")); }},
        {"encryptTpassData 27", [&] { return sam.encryptTpassData(3, 1, 2, 8, uid7, counter4, filled(13), out); }},
        {"decryptTpassData 28", [&] { return sam.decryptTpassData(3, 1, 2, uid7, counter4, filled(15), out); }},
        {"encryptTvalueData 29",
         [&] { return sam.encryptTvalueData(3, 1, 2, 8, uid7, counter4, counter4, filled(11), out); }},
        {"decryptTvalueData 30", [&] { return sam.decryptTvalueData(3, 1, 2, uid7, counter4, filled(17), out); }},
        {"getSAMsign 22", [&] { return sam.getSAMsign(1, 2, 3, counter4, counter4, counter4, filled(7), out); }},
        {"authenticatePICCPart1 P3 over 255",
         [&] { return sam.authenticatePICCPart1(5, filled(246), divinput, 1, 2, out); }},
        {"generateIssuerCert P3 over 255", [&] { return sam.generateIssuerCert(1, 2, 3, filled(251), out); }},
        {"verifyMAC 256", [&] { return sam.verifyMAC(filled(256)); }},
        {"updateParameter 92",
         [&] { return sam.updateParameter(filled(8), 1, filled(33), filled(34), filled(8), filled(4), filled(4), out); }},
        {"updateIssuer 12", [&] { return sam.updateIssuer(filled(7), 1, filled(4), out); }},
        {"onlineAuth 21", [&] { return sam.onlineAuth(filled(8), filled(9), filled(4), out); }},
        {"addUpdateKeySet short key data",
         [&] { return sam.addUpdateKeySet(true, false, 1, filled(8), 1, 1, 1, 1, 2, filled(55), out); }},
        {"addUpdateKeySet samId 9",
         [&] { return sam.addUpdateKeySet(true, false, 1, filled(9), 1, 1, 1, 1, 1, filled(28), out); }},
        {"addUpdateKeySet 29 bytes per key",
         [&] { return sam.addUpdateKeySet(true, true, 1, filled(8), 1, 1, 1, 1, 2, filled(58), out); }},
    };
    // The calls run here, not when the table is built. The numbers in the names are the resulting
    // totals, mostly one off the fixed length: getSAMsign has 3 + 4 + 4 + 4 + 7 = 22 where 23 are
    // due. The P3 cases reach 256, as in 2 + 8 + 246, which does not fit into the one length byte.
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), 0x6700) << name;

    ZQsam::SAMinitData init;
    // An operation without a known layout is a parameter error, 0x6A86, and not a length error,
    // because the expected answer length depends on the operation.
    EXPECT_EQ(sam.initializeSAM(8, init), 0x6A86);
    EXPECT_EQ(sam.initializeSAM(0, init), 0x6A86);
    ZQsam::SAMreloadReq request;
    ZQsam::SAMreloadResp response;
    request.date = filled(7);
    request.sign2 = filled(4);
    // One byte too long: 20 bytes of numbers plus 7 + 4 + 9 make 40, and the body has room for 39.
    // Shorter fields are accepted.
    request.hostRandom = filled(9);
    EXPECT_EQ(sam.reloadSAM(true, 1, request, response), 0x6700);
    // Zero keys with empty key data agree in length, so this is no refusal: there is nothing to
    // send and the result is success.
    EXPECT_EQ(sam.addUpdateKeySet(true, true, 1, filled(8), 1, 1, 1, 1, 0, {}, out), 0);

    EXPECT_TRUE(driver->sentNothing());
    // All the refused calls shared this output, so one check shows that none of them wrote to it.
    EXPECT_EQ(out, Bytes{0xEE});
}

TEST_F(ZQsamTest, P2ByTransactionType)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int trt = 0; trt < 256; ++trt) {
        const uint8_t expected = trt == 2 ? 0x00 : trt == 8 || trt == 10 ? 0x02 : trt == 9 ? 0x01 : trt == 11 ? 0x03
                                                                                                                : 0xFF;
        EXPECT_EQ(sam.getP2transType(static_cast<uint8_t>(trt)), expected) << trt;
        // The two mappings differ for type 2 alone: 0x00 in the first, 0xFF in this one. That is
        // why encryptTpassData() sends type 2 with 0xFF and initSAMforCardReload() sends it with
        // 0x00.
        EXPECT_EQ(sam.getP2transTypeUL(static_cast<uint8_t>(trt)), trt == 2 ? 0xFF : expected) << trt;
    }
}

// --- bulk ----------------------------------------------------------------------------------

TEST_F(ZQsamTest, EncipherFramesOf246WithChainingP1AndChannelInClass)
{
    // Bulk commands go out as APDUs and, unlike the TPDUs, carry the channel in the class byte:
    // 0x80 becomes 0x81.
    sam.setLogicalChannel(1);
    // Exactly 246 bytes fit into one frame, which is then also the last one, with P1 0x00. No
    // empty frame follows. The 0x35 passed below reaches P2 as 0x05.
    const NFC::Driver::APDUHeader last{0x81, 0xED, 0x00, 0x05, 246, 0, true, false};
    driver->expect(Op::ExchangeAPDU).apdu(last).request(filled(246)).reply(filled(8, 0x90));
    Bytes out{0x01};
    EXPECT_EQ(sam.encipherData(filled(246), out, 0x35), 0);
    // The answer is appended, so the byte that was already in the output stays in front. Callers
    // that want just the new data must clear it first.
    EXPECT_EQ(out, cat({{0x01}, filled(8, 0x90)}));

    const Bytes data = filled(247);
    // 247 bytes need two frames of 246 and 1. P1 0xAF tells the SAM that more follows, and 90 AF
    // is its matching answer, not an error.
    driver->expect(Op::ExchangeAPDU).apdu({0x81, 0xED, 0xAF, 0x05, 246, 0, true, false})
        .request(Bytes(data.begin(), data.begin() + 246)).reply(filled(3, 0xA0), 0x90AF);
    driver->expect(Op::ExchangeAPDU).apdu({0x81, 0xED, 0x00, 0x05, 1, 0, true, false}).request({data[246]})
        .reply(filled(2, 0xB0));
    out.clear();
    EXPECT_EQ(sam.encipherData(data, out, 0x05), 0);
    EXPECT_EQ(out, cat({filled(3, 0xA0), filled(2, 0xB0)}));

    // A refusal in a later frame keeps the earlier answers.
    const Bytes big = filled(600);
    // 600 bytes would take frames of 246, 246 and 108. The second one is refused and no third is
    // queued, so the chain has to stop there.
    driver->expect(Op::ExchangeAPDU).reply(filled(4, 0xA0));
    driver->expect(Op::ExchangeAPDU).reply({}, 0x6988);
    out.clear();
    EXPECT_EQ(sam.encipherData(big, out, 0), 0x6988);
    EXPECT_EQ(out, filled(4, 0xA0));
    driver->expect(Op::ExchangeAPDU).fail();
    EXPECT_EQ(sam.encipherData(big, out, 0), 0xFF01);

    out = {0x07};
    // Empty input needs no frame: the result is success and the output stays as it is.
    EXPECT_EQ(sam.encipherData({}, out, 0), 0);
    EXPECT_EQ(out, Bytes{0x07});
}

TEST_F(ZQsamTest, DecipherFramesLengthFirstAndP1StaysZero)
{
    sam.setLogicalChannel(3);
    // The first frame starts with the length in three bytes, least significant first: 248 is F8 00
    // 00. With up to 248 data bytes this makes an Lc of 251.
    driver->expect(Op::ExchangeAPDU).apdu({0x83, 0xDD, 0x00, 0x00, 251, 0, true, false})
        .request(cat({{0xF8, 0x00, 0x00}, filled(248)})).reply(filled(240, 0x01));
    Bytes out;
    EXPECT_EQ(sam.decipherData(filled(248), out, 248), 0);
    EXPECT_EQ(out, filled(240, 0x01));

    const Bytes data = filled(300);
    // 300 is 0x12C, sent as 2C 01 00. The first frame takes 248 data bytes and the second the
    // remaining 52 without a length in front. P1 is 0x00 even while more follows, unlike in
    // encipherData().
    driver->expect(Op::ExchangeAPDU).apdu({0x83, 0xDD, 0x00, 0x00, 251, 0, true, false})
        .request(cat({{0x2C, 0x01, 0x00}, Bytes(data.begin(), data.begin() + 248)})).reply({0x01}, 0x90AF);
    driver->expect(Op::ExchangeAPDU).apdu({0x83, 0xDD, 0x00, 0x00, 52, 0, true, false})
        .request(Bytes(data.begin() + 248, data.end())).reply({0x02});
    out.clear();
    EXPECT_EQ(sam.decipherData(data, out, 300), 0);
    EXPECT_EQ(out, hex("0102"));

    // The length sent is the caller's argument and not the size of the data: 0x123456 goes out as
    // 56 34 12 in front of eight bytes.
    driver->expect(Op::ExchangeAPDU).request(cat({{0x56, 0x34, 0x12}, filled(8)})).reply({}, 0x6700);
    EXPECT_EQ(sam.decipherData(filled(8), out, 0x123456), 0x6700);
    // With no data nothing is sent, even though the length argument is 5.
    EXPECT_EQ(sam.decipherData({}, out, 5), 0);
}

// --- administration ------------------------------------------------------------------------

TEST_F(ZQsamTest, InitializeSAMLayoutsByOperation)
{
    // Operation 4: key type at 3, SAM type at 4.
    Bytes a29 = filled(29, 0x01);
    // Put at offset 17, after five single bytes, 8 bytes of samId and 4 of sign1. The rest of the
    // answer counts up from 0x01, so byte i holds i + 1.
    std::copy_n(hex("00010203").begin(), 4, a29.begin() + 17); // transSeq
    command({0x80, 0x22, 0x04, 0x00, 0x1D}, a29, 0x9000, true);
    ZQsam::SAMinitData data;
    // Operation 4 has no such fields in its answer, so these values must survive the call.
    data.authRequired = 9;
    data.authMaxCnt = 99;
    EXPECT_EQ(sam.initializeSAM(4, data), 0);
    EXPECT_EQ(data.issuerId, 0x01);
    EXPECT_EQ(data.keyVer, 0x02);
    EXPECT_EQ(data.algoId, 0x03);
    EXPECT_EQ(data.keyType, 0x04);
    EXPECT_EQ(data.samType, 0x05);
    EXPECT_EQ(data.samId, filled(8, 0x06));
    EXPECT_EQ(data.sign1, filled(4, 0x0E));
    EXPECT_EQ(data.transSeq, 0x00010203u);
    EXPECT_EQ(data.randomNum, filled(8, 0x16));
    EXPECT_EQ(data.authRequired, 9);
    EXPECT_EQ(data.authMaxCnt, 99u);

    // Operation 2: no key type.
    ZQsam::SAMinitData two;
    two.keyType = 0x77;
    two.authRequired = 1;
    two.authMaxCnt = 2;
    // One byte less than for operation 4. Without the key type all later fields move down by one:
    // the SAM type is at offset 3 and samId at 4, which is why samId starts with 0x05.
    command({0x80, 0x22, 0x02, 0x00, 0x1C}, filled(28, 0x01), 0x9000, true);
    EXPECT_EQ(sam.initializeSAM(2, two), 0);
    EXPECT_EQ(two.samType, 0x04);
    EXPECT_EQ(two.samId, filled(8, 0x05));
    EXPECT_EQ(two.sign1, filled(4, 0x0D));
    EXPECT_EQ(two.transSeq, 0x11121314u);
    EXPECT_EQ(two.randomNum, filled(8, 0x15));
    EXPECT_EQ(two.keyType, 0x77);
    EXPECT_EQ(two.authRequired, 1);
    EXPECT_EQ(two.authMaxCnt, 2u);

    // Operation 10: the online-authentication fields.
    ZQsam::SAMinitData ten;
    ten.keyType = 0x66;
    // 33 bytes: the 28 of operation 2 plus five inserted after samId. authRequired is at offset 12
    // and authMaxCnt at 13 to 16, so sign1 starts at 17 with the value 0x12.
    command({0x80, 0x22, 0x0A, 0x00, 0x21}, filled(33, 0x01), 0x9000, true);
    EXPECT_EQ(sam.initializeSAM(10, ten), 0);
    EXPECT_EQ(ten.samType, 0x04);
    EXPECT_EQ(ten.authRequired, 0x0D);
    EXPECT_EQ(ten.authMaxCnt, 0x0E0F1011u);
    EXPECT_EQ(ten.sign1, filled(4, 0x12));
    EXPECT_EQ(ten.transSeq, 0x16171819u);
    EXPECT_EQ(ten.randomNum, filled(8, 0x1A));
    EXPECT_EQ(ten.keyType, 0x66);

    // Wrong size or status: the record keeps what it held.
    const ZQsam::SAMinitData before = ten;
    // Operation 7 has the 28-byte layout, so 29 bytes are too many. The surplus is not cut off;
    // the answer is rejected.
    command({0x80, 0x22, 0x07, 0x00, 0x1C}, filled(29), 0x9000, true);
    EXPECT_EQ(sam.initializeSAM(7, ten), 0xFF02);
    command({0x80, 0x22, 0x03, 0x00, 0x1D}, {}, 0x9103, true);
    EXPECT_EQ(sam.initializeSAM(3, ten), 0x9103);
    EXPECT_EQ(ten.samId, before.samId);
    EXPECT_EQ(ten.transSeq, before.transSeq);
}

TEST_F(ZQsamTest, AddUpdateKeySetOneCommandPerKeyWithKeysHidden)
{
    LogCapture log;
    // The bytes sent have to reach the log for this test to mean anything, so the level is raised
    // before the calls.
    Log::setLevel(Log::Debug);
    const Bytes samId = filled(8, 0x80);
    // Two keys of 28 bytes. Each gets its own command, bytes 0 to 27 first and then 28 to 55.
    const Bytes keys = filled(56, 0x11);
    // 0x2A is 8 + 6 + 28 = 42 bytes. With a first argument of false the instruction is 0x76 and
    // the body includes the 0x09.
    const Header h{0x80, 0x76, 0x01, 0x03, 0x2A};
    for (int i = 0; i < 2; ++i)
        command(h, cat({samId, {0x09, 0x01, 0x02, 0x04, 0x03, 0x01}, Bytes(keys.begin() + 28 * i,
                                                                            keys.begin() + 28 * (i + 1))}),
                0x9000);
    Bytes out{0x42};
    EXPECT_EQ(sam.addUpdateKeySet(false, true, 0x09, samId, 0x01, 0x02, 0x04, 0x03, 2, keys, out), 0);
    EXPECT_EQ(out, Bytes{0x42});
    // The level is global and would stay raised for later tests. An EXPECT that fails above does
    // not leave the function, so this line is still reached.
    Log::setLevel(Log::Info);
    // Without this the search below would pass on an empty log and prove nothing.
    EXPECT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(String::toHex(Bytes(keys.begin(), keys.begin() + 8))), std::string::npos)
            << line.text;
        EXPECT_EQ(line.text.find(String::toHex(Bytes(keys.begin() + 28, keys.begin() + 36))), std::string::npos)
            << line.text;
    }

    // Common key set, add: 41 bytes; the first refusal ends it.
    const Header common{0x80, 0x74, 0x01, 0x03, 0x29};
    // Two keys are passed but a single command is queued: after the refusal the second key must
    // not be sent.
    command(common, cat({samId, {0x01, 0x02, 0x04, 0x03, 0x01}, Bytes(keys.begin(), keys.begin() + 28)}), 0x6982);
    EXPECT_EQ(sam.addUpdateKeySet(true, false, 0x09, samId, 0x01, 0x02, 0x04, 0x03, 2, keys, out), 0x6982);
    driver->expect(Op::ExchangeTPDU).tpdu(common).fail();
    EXPECT_EQ(sam.addUpdateKeySet(true, false, 0x09, samId, 0x01, 0x02, 0x04, 0x03, 2, keys, out), 0xFF01);
}

TEST_F(ZQsamTest, HostSignedCommands)
{
    Bytes out{0xEE};
    const Bytes samId = filled(8, 0x80), hostRandom = filled(8, 0x90), sign2 = filled(4, 0xA0);
    // The fields are sent in the order of the arguments: 8 + 1 + 2 + 64 + 8 + 4 + 4 = 91 = 0x5B.
    // The third and fourth may vary in length, but the total must stay at 91.
    command({0x80, 0x26, 0x00, 0x00, 0x5B},
            cat({samId, {0x01}, filled(2), filled(64), hostRandom, filled(4, 0x30), sign2}), 0x6104);
    getResponse(4, hex("01020304"));
    EXPECT_EQ(sam.updateParameter(samId, 1, filled(2), filled(64), hostRandom, filled(4, 0x30), sign2, out), 0);
    EXPECT_EQ(out, hex("01020304"));

    command({0x80, 0x72, 0x00, 0x00, 0x0D}, cat({samId, {0x07}, sign2}), 0x6104);
    getResponse(4, hex("0102"));
    EXPECT_EQ(sam.updateIssuer(samId, 7, sign2, out), 0xFF02);
    // The output still holds the answer of the command before. Two bytes where four were announced
    // are dropped, not written over it.
    EXPECT_EQ(out, hex("01020304"));

    command({0x80, 0x2C, 0x00, 0x00, 0x14}, cat({samId, hostRandom, sign2}), 0x6104);
    getResponse(4, hex("05060708"));
    EXPECT_EQ(sam.onlineAuth(samId, hostRandom, sign2, out), 0);
    EXPECT_EQ(out, hex("05060708"));
}

Bytes initReloadAnswer()
{
    // The length is the 0x73 of the command. Byte i holds i + 1, so the expected values below give
    // the offset directly: samId starts with 0x04 at offset 3.
    Bytes a = filled(115, 0x01);
    // valueBal at 15, lastLoadRec.valueBal at 52 + 2 + 8.
    std::copy_n(hex("000003E8").begin(), 4, a.begin() + 15);
    // The nested last load record begins at offset 52: two type bytes, 8 bytes of counters, then
    // its own valueBal at 62. It is given another value than the outer one, 0x10000 against 1000,
    // to tell the two apart.
    std::copy_n(hex("00010000").begin(), 4, a.begin() + 62);
    return a;
}

TEST_F(ZQsamTest, InitReloadSAMRecord)
{
    ZQsam::SAMinitReloadData data;
    // The first argument selects the instruction: 0xB4 for false here, 0x34 for true below. The
    // second goes into P1.
    command({0x80, 0xB4, 0x03, 0x00, 0x73}, initReloadAnswer(), 0x9000, true);
    EXPECT_EQ(sam.initReloadSAM(false, 3, data), 0);
    EXPECT_EQ(data.issuerId, 0x01);
    EXPECT_EQ(data.algoId, 0x03);
    EXPECT_EQ(data.samId, filled(8, 0x04));
    EXPECT_EQ(data.samTransSN, 0x0C0D0E0Fu);
    EXPECT_EQ(data.valueBal, 1000u);
    EXPECT_EQ(data.minutesMaxBal, 0x2C2D2E2Fu);
    EXPECT_EQ(data.transSubType, 0x30);
    EXPECT_EQ(data.sign1, filled(4, 0x31));
    EXPECT_EQ(data.lastLoadRec.transType, 0x35);
    EXPECT_EQ(data.lastLoadRec.transSubType, 0x36);
    EXPECT_EQ(data.lastLoadRec.samTransSN, 0x3738393Au);
    EXPECT_EQ(data.lastLoadRec.valueBal, 0x10000u);
    EXPECT_EQ(data.lastLoadRec.transMinutesBal, 0x5B5C5D5Eu);
    EXPECT_EQ(data.lastLoadRec.date, filled(7, 0x5F));
    EXPECT_EQ(data.lastLoadRec.keyVer, 0x66);
    EXPECT_EQ(data.lastLoadRec.algoId, 0x67);
    EXPECT_EQ(data.slLlog, filled(4, 0x68));
    EXPECT_EQ(data.random, filled(8, 0x6C));

    const auto before = data.samId;
    // One byte short of the 115. The record still holds the values decoded above, and the checks
    // at the end show that they survived.
    command({0x80, 0x34, 0x01, 0x00, 0x73}, filled(114), 0x9000, true);
    EXPECT_EQ(sam.initReloadSAM(true, 1, data), 0xFF02);
    command({0x80, 0x34, 0x01, 0x00, 0x73}, {}, 0x910C, true);
    EXPECT_EQ(sam.initReloadSAM(true, 1, data), 0x910C);
    EXPECT_EQ(data.samId, before);
    EXPECT_EQ(data.valueBal, 1000u);
}

TEST_F(ZQsamTest, ReloadSAMBodyAndAnswer)
{
    ZQsam::SAMreloadReq request;
    request.valueBal = 1000;
    request.countBal = 0x01020304;
    request.hostTransSN = 7;
    request.date = hex("20231105123000");
    request.sign2 = hex("AABBCCDD");
    request.hostRandom = filled(8, 0x10);
    // The body starts with five four-byte numbers: valueBal 1000 as 00 00 03 E8, countBal, two
    // that were not set and go out as zeros, and hostTransSN 7. Date, sign2 and hostRandom follow
    // with 7 + 4 + 8 bytes.
    const Bytes body = cat({hex("000003E8010203040000000000000000000000" "07"), request.date, request.sign2,
                            request.hostRandom});
    // An ASSERT, because all the exchanges below rely on this body: with another size than P3 0x27
    // each of them would fail for the wrong reason.
    ASSERT_EQ(body.size(), 39u);

    ZQsam::SAMreloadResp response;
    response.transType = 0x55;
    // The instruction is 0xB6 for false and 0x36 for true. The second argument goes into P2 here,
    // whereas initReloadSAM() puts it into P1.
    command({0x80, 0xB6, 0x00, 0x02, 0x27}, body, 0x9000);
    EXPECT_EQ(sam.reloadSAM(false, 2, request, response), 0x9000);
    command({0x80, 0x36, 0x00, 0x02, 0x27}, body, 0x6143);
    getResponse(0x43, filled(66));
    EXPECT_EQ(sam.reloadSAM(true, 2, request, response), 0xFF02);
    command({0x80, 0x36, 0x00, 0x02, 0x27}, body, 0x6143);
    driver->expect(Op::ExchangeTPDU).tpdu({0x00, 0xC0, 0x00, 0x00, 0x43}).fail();
    EXPECT_EQ(sam.reloadSAM(true, 2, request, response), 0xFF01);
    // Three different failures came before: no announcement, 66 of 67 bytes, and a broken GET
    // RESPONSE. None may have written to the response.
    EXPECT_EQ(response.transType, 0x55);

    Bytes answer = filled(67, 0x01);
    // Offset 18 comes from 2 type bytes, 8 of samId and two counters of 4. 00 00 07 D0 is 2000.
    std::copy_n(hex("000007D0").begin(), 4, answer.begin() + 18); // valueBal after two counters
    command({0x80, 0x36, 0x00, 0x02, 0x27}, body, 0x6143);
    getResponse(0x43, answer);
    EXPECT_EQ(sam.reloadSAM(true, 2, request, response), 0);
    EXPECT_EQ(response.transType, 0x01);
    EXPECT_EQ(response.loadType, 0x02);
    EXPECT_EQ(response.samId, filled(8, 0x03));
    EXPECT_EQ(response.samTransSN, 0x0B0C0D0Eu);
    EXPECT_EQ(response.hostTransSN, 0x0F101112u);
    EXPECT_EQ(response.valueBal, 2000u);
    EXPECT_EQ(response.transMinutesBal, 0x2F303132u);
    EXPECT_EQ(response.date, filled(7, 0x33));
    EXPECT_EQ(response.keyVer, 0x3A);
    EXPECT_EQ(response.algoId, 0x3B);
    EXPECT_EQ(response.signInd, filled(4, 0x3C));
    EXPECT_EQ(response.sign3, filled(4, 0x40));

    // Short byte fields leave zeros at the end of the body.
    ZQsam::SAMreloadReq shortReq;
    shortReq.sign2 = hex("01");
    // The byte fields are packed one after the other and not put at fixed places: with an empty
    // date, sign2 moves to offset 20, where the date would start. The 18 zeros after it fill the
    // body to 39.
    command({0x80, 0x36, 0x00, 0x01, 0x27}, cat({Bytes(20, 0), {0x01}, Bytes(18, 0)}), 0x9000);
    EXPECT_EQ(sam.reloadSAM(true, 1, shortReq, response), 0x9000);
}

// --- answers that prove nothing ----------------------------------------------------------------

// Every command that fills a record or an output from the SAM's answer: one byte short under
// the success status word gives 0xFF02, the complete answer under 00 00 gives 0xFF01 without a
// GET RESPONSE, and either way the record keeps what the caller had in it. (The card-facing
// commands read their GET RESPONSE straight into the output, so only their result counts on
// a short answer.)
TEST(ZQsamAnswers, ShortOrStatusZeroAnswersFillNothing)
{
    struct Row
    {
        // This local type hides the Row of the card-facing table. Each entry prepares its own
        // output with a marker, runs the command and reports through `untouched` whether the
        // marker is still there.
        const char* name;
        int announced;  // 61 xx of a case-4 command; 0 for case 2, whose answer comes with 90 00
        size_t length;  // the complete answer
        bool keepsShort; // the output holds a short GET RESPONSE answer
        std::function<int(ZQsam&, bool& untouched)> run;
    };
    const Row rows[] = {
        {"getHostSN", 0, 4, false,
         [](ZQsam& s, bool& untouched) {
             Bytes serial{0xEE};
             const int rc = s.getHostSN(serial);
             untouched = serial == Bytes{0xEE};
             return rc;
         }},
        {"getVersion", 0, 2, false,
         [](ZQsam& s, bool& untouched) {
             ZQsam::Version v;
             v.major = 0xEE;
             // Both rounds end at the first exchange, the version read, so no selection is queued
             // for this row.
             const int rc = s.getVersion(v);
             untouched = v.major == 0xEE && v.uid.empty() && v.batchNo.empty();
             return rc;
         }},
        {"getSAMbalance", 0, 4, false,
         [](ZQsam& s, bool& untouched) {
             ZQsam::SAMbalanceData b;
             b.samTransSN = 0xEE;
             // The first of the five reads already fails, so its field is the one to watch.
             const int rc = s.getSAMbalance(b);
             untouched = b.samTransSN == 0xEE;
             return rc;
         }},
        {"initializeSAM", 0, 33, false,
         [](ZQsam& s, bool& untouched) {
             ZQsam::SAMinitData d;
             d.transSeq = 0xEE;
             const int rc = s.initializeSAM(10, d);
             untouched = d.transSeq == 0xEE && d.samId.empty() && d.randomNum.empty();
             return rc;
         }},
        {"initReloadSAM", 0, 115, false,
         [](ZQsam& s, bool& untouched) {
             ZQsam::SAMinitReloadData d;
             d.valueBal = 0xEE;
             const int rc = s.initReloadSAM(true, 1, d);
             untouched = d.valueBal == 0xEE && d.samId.empty() && d.random.empty();
             return rc;
         }},
        {"selectFile", 0x6151, 81, false,
         [](ZQsam& s, bool& untouched) {
             ZQsam::SAMinfo info;
             info.batchNo = 0xEE;
             const int rc = s.selectFile(info);
             // A rejected selection must also leave the SAM locked, not just the record alone.
             untouched = info.batchNo == 0xEE && info.uid.empty() && !s.unlocked();
             return rc;
         }},
        {"getIssuerKeyVersion", 0x6101, 1, false,
         [](ZQsam& s, bool& untouched) {
             Bytes versions{0xEE};
             const int rc = s.getIssuerKeyVersion(versions);
             untouched = versions == Bytes{0xEE};
             return rc;
         }},
        {"reloadSAM", 0x6143, 67, false,
         [](ZQsam& s, bool& untouched) {
             ZQsam::SAMreloadResp r;
             r.transType = 0xEE;
             const int rc = s.reloadSAM(true, 1, ZQsam::SAMreloadReq{}, r);
             untouched = r.transType == 0xEE && r.samId.empty() && r.sign3.empty();
             return rc;
         }},
        {"generateIssuerCert", 0x6102, 2, false,
         [](ZQsam& s, bool& untouched) {
             Bytes cert{0xEE};
             const int rc = s.generateIssuerCert(1, 2, 3, filled(11), cert);
             untouched = cert == Bytes{0xEE};
             return rc;
         }},
        {"updateIssuer", 0x6104, 4, false,
         [](ZQsam& s, bool& untouched) {
             Bytes out{0xEE};
             const int rc = s.updateIssuer(filled(8), 1, filled(4), out);
             untouched = out == Bytes{0xEE};
             return rc;
         }},
        {"authenticatePICCPart1", 0x6110, 16, true,
         [](ZQsam& s, bool& untouched) {
             Bytes out{0xEE};
             const int rc = s.authenticatePICCPart1(1, filled(8), filled(8), 1, 3, out);
             untouched = out == Bytes{0xEE};
             return rc;
         }},
        {"generateMAC", 0x6108, 8, true,
         [](ZQsam& s, bool& untouched) {
             Bytes mac{0xEE};
             const int rc = s.generateMAC(filled(6), mac);
             untouched = mac == Bytes{0xEE};
             return rc;
         }},
        {"decryptTpassData", 0x610C, 12, true,
         [](ZQsam& s, bool& untouched) {
             Bytes out{0xEE};
             const int rc = s.decryptTpassData(1, 1, 3, filled(7), filled(4), filled(16), out);
             untouched = out == Bytes{0xEE};
             return rc;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool statusZero : {false, true}) {
            SCOPED_TRACE(statusZero ? "00 00" : "one byte short");
            // A new driver and a new SAM for every round, so that no queued exchange and no
            // unlocked state carries over.
            auto driver = NfcTesting::scriptedDriver();
            if (statusZero) {
                // The complete answer is offered at once, also for the 61 xx commands. Its length
                // is right, so the status 00 00 alone must cause the failure.
                driver->expect(Op::ExchangeTPDU).reply(filled(row.length, 0x30), 0x0000);
            } else if (row.announced) {
                driver->expect(Op::ExchangeTPDU).reply({}, row.announced);
                // The GET RESPONSE asks for the full length and gets one byte less: generateMAC
                // asks for 8 and receives 7.
                driver->expect(Op::ExchangeTPDU).tpdu({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(row.length)})
                    .reply(filled(row.length - 1, 0x30));
            } else {
                driver->expect(Op::ExchangeTPDU).reply(filled(row.length - 1, 0x30), 0x9000);
            }
            ZQsam sam(std::make_shared<NFC::ISO7816>(driver, 1), ZQsam::ExpectedATR);
            bool untouched = false;
            EXPECT_EQ(row.run(sam, untouched), statusZero ? 0xFF01 : 0xFF02);
            // Commands that receive straight into the output are exempt for the short answer, but
            // not for 00 00: there no GET RESPONSE is sent and nothing can be written.
            if (statusZero || !row.keepsShort) {
                EXPECT_TRUE(untouched);
            }
            // These tests have no fixture and thus no TearDown, so the script is checked here for
            // each driver.
            NfcTesting::expectScriptDone(*driver);
        }
    }
}

// A check whose answer holds no verdict fails: 00 00 is never success, neither for a command
// without answer data nor for a frame of the bulk chains, and the SAM is then not there.
TEST(ZQsamAnswers, StatusZeroIsNoSuccessForAnyCommand)
{
    using Run = std::function<int(ZQsam&)>;
    const std::pair<const char*, Run> commands[] = {
        {"verifyMAC", [](ZQsam& s) { return s.verifyMAC(filled(14)); }},
        {"authenticatePICCPart2", [](ZQsam& s) { return s.authenticatePICCPart2(filled(8)); }},
        {"checkIssueCertUL48",
         [](ZQsam& s) { return s.checkIssueCertUL48(1, 1, 3, filled(7), filled(2), filled(2)); }},
        {"addUpdateKeySet",
         [](ZQsam& s) {
             Bytes out;
             return s.addUpdateKeySet(true, false, 1, filled(8), 1, 1, 1, 1, 2, filled(56), out);
         }},
        {"encipherData", [](ZQsam& s) { Bytes out; return s.encipherData(filled(300), out, 0); }},
        {"decipherData", [](ZQsam& s) { Bytes out; return s.decipherData(filled(300), out, 300); }},
        {"check", [](ZQsam& s) { return s.check() ? 0 : 0xFF01; }},
    };
    for (const auto& [name, run] : commands) {
        SCOPED_TRACE(name);
        auto driver = NfcTesting::scriptedDriver();
        // Both kinds of exchange are answered as often as asked. A command that went on would not
        // run out of script, so the count below is what catches it.
        driver->always(Op::ExchangeTPDU).reply(filled(4, 0x40), 0x0000);
        driver->always(Op::ExchangeAPDU).reply(filled(16, 0x40), 0x0000);
        ZQsam sam(std::make_shared<NFC::ISO7816>(driver, 1), ZQsam::ExpectedATR);
        EXPECT_EQ(run(sam), 0xFF01);
        EXPECT_EQ(driver->exchanges().size(), 1u) << "nothing more after the first answer";
    }
}

} // namespace
