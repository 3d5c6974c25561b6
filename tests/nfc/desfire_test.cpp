// NFC::DESFire against the scripted driver: request bytes, answer decoding, bad answers, host-key
// authentication and the EV1 encoding against the independent Python golden file.
#include "Log.h"
#include "String.h"
#include "nfc/DESFire.h"
#include "sim/desfire/DESFireAuth.h"
#include "nfc/ISO7816.h"
#include "nfc/MifareSAM.h"
#include "nfc/ZQsam.h"
#include "nfc/NFCCrypto.h"
#include "sim/nfc/FixedRandom.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using NFC::DESFire;
using NfcTesting::Op;

namespace {

using NfcTesting::filled;
using NfcTesting::hex;

// Takes a by value, so the caller's first vector stays as it was and the joined copy is returned;
// either part may be empty.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives a test its own scripted driver and a card on top of it. A test first queues the exchanges
// it expects, in order, then calls the card; the script fixes both the bytes sent and the bytes
// returned.
class DESFireTest : public ::testing::Test {
protected:
    // Runs after the test body on whatever driver the member points to by then. A test that
    // replaces the driver, as the endless chain test does, therefore has only its last one checked
    // here.
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    // Queues one exchange. Steps are used up in the order they were queued, so a chained command
    // needs one step per frame, with the first request followed by AF requests.
    void step(const Bytes& request, const Bytes& reply) { driver->expect(Op::TDX4).request(request).reply(reply); }
    // Queues an exchange that gives no answer at all. This differs from an empty reply: the card
    // object reports the former as Timeout (0xFFFD) and the latter as InvalidResponseSize
    // (0xFFFE).
    void failStep(const Bytes& request) { driver->expect(Op::TDX4).request(request).fail(); }

    // Must stay declared before card, because members are initialised in declaration order and
    // card's initialiser hands this pointer to the ISO14443 layer.
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<DESFire> card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver),
                                                              hex("04112233445566"), hex("067577810280"));
};

// --- framing -------------------------------------------------------------------------------

TEST(DESFireStatus, CheckResponseFollowsTheRule)
{
    // A single byte is taken as a bare status whatever the minimum, so {00} with minimum 5 still
    // gives 00. Two or more bytes must reach the minimum: {00 01} against 5 gives 0xFFFE, while
    // {AF 1 2 3} against 4 just fits. Callers that need data must therefore reject a lone 00
    // themselves, which later tests check.
    struct Case
    {
        Bytes answer;
        size_t minimum;
        uint32_t status;
    } cases[] = {
        {{}, 1, 0xFFFE},          {{0x00}, 5, 0x00},       {{0xAE}, 9, 0xAE},
        {{0x00, 0x01}, 5, 0xFFFE}, {{0xAF, 1, 2, 3}, 4, 0xAF}, {{0x00, 1, 2, 3, 4}, 5, 0x00},
        {{0x91, 0x00}, 1, 0x91},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DESFire::checkResponse(c.answer, c.minimum), c.status) << String::toHex(c.answer);
}

// Every command without answer data: its exact request, the status as result, and 0xFFFD
// when the exchange fails.
TEST_F(DESFireTest, RequestBytesOfEveryPlainCommand)
{
    using Call = std::function<DESFire::Error(DESFire&)>;
    // Encodes to E5: the access rights E form the high nibble, allowChangeMasterKey is bit 0 and
    // freeCreateDelete is bit 2, giving 5 in the low nibble. The two flags not set here must
    // default to false for the expected requests to hold.
    DESFire::KeySettings1 settings;
    settings.allowChangeMasterKey = true;
    settings.freeCreateDelete = true;
    settings.changeKeyAccessRights = 0xE;
    // Numbers go out with the low byte first: application 0xABCDEF becomes EF CD AB, size 300
    // (0x12C) becomes 2C 01 00 and amount 1000 (0x3E8) becomes E8 03 00 00. A key count of 0x83 is
    // sent as 03, because the top bit comes from the second KeySettings2 field alone; {0x03, 0x80}
    // gives 83.
    struct Case
    {
        const char* name;
        // Takes the card as a parameter so the table can be built without it, and so the same call
        // can be repeated for the four outcomes below.
        Call call;
        Bytes request;
    } cases[] = {
        {"select", [](DESFire& d) { return d.selectApplication(0x1234); }, hex("5A341200")},
        {"createApplication",
         [&](DESFire& d) { return d.createApplication(0xABCDEF, settings, DESFire::KeySettings2{0x83}); },
         hex("CAEFCDABE503")},
        {"createApplication AES",
         [&](DESFire& d) { return d.createApplication(0xABCDEF, settings, DESFire::KeySettings2{0x03, 0x80}); },
         hex("CAEFCDABE583")},
        {"deleteApplication", [](DESFire& d) { return d.deleteApplication(0x010203); }, hex("DA030201")},
        {"setFileSettings", [](DESFire& d) { return d.setFileSettings(7, DESFire::Full, 0x1234); },
         hex("5F07033412")},
        {"createDataFile", [](DESFire& d) { return d.createDataFile(1, DESFire::Plain, 0xEEEE, 300); },
         hex("CD0100EEEE2C0100")},
        {"createBackupFile", [](DESFire& d) { return d.createBackupFile(2, DESFire::Mac, 0x0123, 0x010203); },
         hex("CB02012301030201")},
        {"createValueFile both flags",
         [](DESFire& d) { return d.createValueFile(3, DESFire::Plain, 0x1000, 1, 1000, 50, true, true); },
         hex("CC03000010" "01000000" "E8030000" "32000000" "03")},
        {"createValueFile free get",
         [](DESFire& d) { return d.createValueFile(3, DESFire::Plain, 0x1000, 0, 0xFFFFFFFF, 0, false, true); },
         hex("CC03000010" "00000000" "FFFFFFFF" "00000000" "02")},
        {"createLinearRecordFile",
         [](DESFire& d) { return d.createLinearRecordFile(4, DESFire::Plain, 0x3210, 16, 10); },
         hex("C1040010321000000A0000")},
        {"createCyclicRecordFile",
         [](DESFire& d) { return d.createCyclicRecordFile(5, DESFire::Full, 0x3210, 0x20, 0x0101); },
         hex("C005031032200000010100")},
        {"deleteFile", [](DESFire& d) { return d.deleteFile(9); }, hex("DF09")},
        {"format", [](DESFire& d) { return d.format(); }, hex("FC")},
        {"clearRecordFile", [](DESFire& d) { return d.clearRecordFile(4); }, hex("EB04")},
        {"commit", [](DESFire& d) { return d.commitTransaction(); }, hex("C7")},
        {"abort", [](DESFire& d) { return d.abortTransaction(); }, hex("A7")},
        {"credit", [](DESFire& d) { return d.credit(3, 1000, false, false, false, {}); }, hex("0C03E8030000")},
        {"debit with reloadMac and no ZQ SAM",
         [](DESFire& d) { return d.debit(3, 0x01020304, true, true, true, {}); }, hex("DC0304030201")},
        {"credit with caller's MAC",
         [](DESFire& d) { return d.credit(3, 1, false, true, false, hex("A1A2A3A4")); }, hex("0C0301000000A1A2A3A4")},
        {"limitedCredit", [](DESFire& d) { return d.limitedCredit(3, 20); }, hex("1C0314000000")},
        {"changeKeySettings without session", [&](DESFire& d) { return d.changeKeySettings(settings); },
         hex("54E5")},
        {"changeKeyCrypto", [](DESFire& d) { return d.changeKeyCrypto(2, hex("0102")); }, hex("C4020102")},
    };
    // Runs a command four times with the same request and a different outcome. The request must
    // come out identical after a refusal, an empty answer or a lost exchange, so no state may leak
    // from one attempt into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        step(c.request, {0x00});
        EXPECT_EQ(c.call(*card), DESFire::None);
        // The extra byte after 9D must not matter: with a minimum of one byte the first byte alone
        // is the result.
        step(c.request, {0x9D, 0x55});
        EXPECT_EQ(c.call(*card), DESFire::PermissionDenied);
        // An empty answer has no status byte to read, so it must become a size error and not be
        // taken for 00.
        step(c.request, {});
        EXPECT_EQ(c.call(*card), DESFire::InvalidResponseSize);
        failStep(c.request);
        EXPECT_EQ(c.call(*card), DESFire::Timeout);
    }
    // None of them touched the session key or the SAM errors.
    EXPECT_TRUE(card->sessionKey().empty());
}

// Identifiers arrive as groups of three bytes, low byte first, so 56 34 12 reads as 0x123456. An
// AF status asks for another frame, and the result of the last frame becomes the result of the
// whole call.
TEST_F(DESFireTest, ApplicationIDs)
{
    struct Case
    {
        const char* name;
        // The frames the card sends, in order. Their number also fixes how many requests are
        // expected: a method that stops early leaves a step unused, and one that goes on too long
        // finds none.
        std::vector<Bytes> answers;
        uint32_t result;
        std::vector<uint32_t> aids;
    } cases[] = {
        {"none", {hex("00")}, 0, {}},
        {"two frames", {hex("AF010000020000"), hex("00563412")}, 0, {1, 2, 0x123456}},
        {"three bytes", {hex("000102")}, 0xFFFE, {}},
        {"bad second frame keeps the first", {hex("AF010000"), hex("000102")}, 0xFFFE, {1}},
        {"refused", {hex("AE")}, 0xAE, {}},
        {"empty", {{}}, 0xFFFE, {}},
    };
    // The payload of 00 01 02 is two bytes, not a whole identifier, so it is refused. When that
    // happens in a second frame, the identifiers already taken from the first stay in the caller's
    // list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first request carries the command code; after it the loop switches to the bare
        // AF continuation.
        Bytes request{0x6A};
        for (const auto& answer : c.answers) {
            step(request, answer);
            request = {0xAF};
        }
        // Fresh for each case, so the comparison also shows what a failed call leaves behind:
        // nothing, or just the identifiers from frames that were complete.
        std::vector<uint32_t> aids;
        EXPECT_EQ(card->getApplicationIDs(aids), c.result);
        EXPECT_EQ(aids, c.aids);
    }
}

TEST_F(DESFireTest, VersionFramesAndTheirBadForms)
{
    // The first two frames are a status and seven one-byte fields, eight bytes in all. The storage
    // size is the byte at index 6 (1A) and the major version the one at index 4 (01).
    const Bytes hw = hex("AF04010101001A05"), sw = hex("AF04010101001A05");
    // Fifteen bytes: status, seven of UID, five of batch number, then week and year. Week and year
    // are kept as raw bytes, 0x41 and 0x20, and become decimal text only in toString.
    const Bytes last = hex("0004112233445566BA34A1B2C34120");
    step({0x60}, hw);
    step({0xAF}, sw);
    step({0xAF}, last);
    DESFire::Version v;
    ASSERT_EQ(card->getVersion(v), DESFire::None);
    EXPECT_EQ(v.hwStorageSize, 0x1A);
    EXPECT_EQ(v.swMajorVersion, 1);
    EXPECT_EQ(v.uid, hex("04112233445566"));
    EXPECT_EQ(v.batchNo, hex("BA34A1B2C3"));
    EXPECT_EQ(v.productionWeek, 0x41);
    EXPECT_EQ(v.productionYear, 0x20);

    // Frames one and two must say AF and hold eight bytes, and frame three must hold fifteen. A
    // third frame of full length that says AF is handed back as status AF, whereas 00 in an
    // earlier frame becomes a size error.
    struct Case
    {
        const char* name;
        std::vector<Bytes> answers;
        uint32_t result;
    } cases[] = {
        {"third frame says AF", {hw, sw, cat({0xAF}, Bytes(last.begin() + 1, last.end()))}, 0xAF},
        {"lone AF first", {{0xAF}}, 0xFFFE},
        {"lone AF second", {hw, {0xAF}}, 0xFFFE},
        {"lone 00 third", {hw, sw, {0x00}}, 0xFFFE},
        // The record is not complete before the third frame: 00 earlier is no success.
        {"first says 00", {hex("0004010101001A05")}, 0xFFFE},
        {"second says 00", {hw, hex("0004010101001A05")}, 0xFFFE},
        {"short first", {hex("AF0401")}, 0xFFFE},
        {"short third", {hw, sw, hex("0004112233445566BA34A1B2C341")}, 0xFFFE},
        {"refused", {{0x1C}}, 0x1C},
    };
    // The list of answers ends at the frame that should stop the exchange, so no AF may be sent
    // after a refused or malformed frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes request{0x60};
        for (const auto& answer : c.answers) {
            step(request, answer);
            request = {0xAF};
        }
        DESFire::Version out;
        EXPECT_EQ(card->getVersion(out), c.result);
    }
}

TEST(DESFireVersion, TextAndStorageSize)
{
    // Filled in by hand, without a card, so the text can be checked independently of the frame
    // parsing.
    DESFire::Version v;
    v.hwVendorID = 4;
    v.hwType = 1;
    v.hwSubType = 1;
    v.hwMajorVersion = 1;
    v.hwMinorVersion = 0;
    v.hwStorageSize = 0x1A;
    v.swType = 1;
    v.swSubType = 1;
    v.swMajorVersion = 1;
    v.swMinorVersion = 4;
    v.swProtocol = 5;
    v.uid = hex("04A1B2C3D4E5F6");
    v.productionWeek = 0x41;
    v.productionYear = 0x12;
    // Size code 0x1A shifted right by one is 13, and 2^13 is 8192, which also gives the 8K in the
    // title. Week 0x41 and year 0x12 are printed by their hex digits, as 41 and 2012, not as the
    // decimal values 65 and 18.
    EXPECT_EQ(v.toString(), "--- DESFire EV1 (8K) -------------------------\n"
                            "UID          : 04A1B2C3D4E5F6\n"
                            "Vendor ID    : NXP (4)\n"
                            "Hardware     : v1.0 (1/1)\n"
                            "Software     : v1.4 (1/1)\n"
                            "Storage size : 8192 byte(s)\n"
                            "Production   : 2012 (wk 41)\n"
                            "Protocol     : 5\n" +
                                std::string(46, '-'));
    // Every code the card may send: a 64-bit size, 0 when it does not fit (clean under UBSan).
    for (int code = 0; code < 256; ++code) {
        v.hwStorageSize = static_cast<uint8_t>(code);
        // The low bit is dropped by the shift, so 0x1A and 0x1B both give exponent 13.
        const unsigned exponent = code >> 1;
        // Exponents reach 127, but shifting a 64-bit value by 64 or more is undefined in C++. The
        // expected value needs the same guard as the method under test.
        EXPECT_EQ(v.storageSize(), exponent < 64 ? uint64_t{1} << exponent : 0u) << code;
        EXPECT_FALSE(v.toString().empty());
    }
    // The largest code that still fits: 0x7F shifted right by one is 63.
    v.hwStorageSize = 0x7F; // 2^63
    EXPECT_NE(v.toString().find("Storage size : 9223372036854775808 byte(s)"), std::string::npos);
    // The first code that does not fit: its exponent is 64, so the size is reported as 0.
    v.hwStorageSize = 0x80;
    EXPECT_NE(v.toString().find("Storage size : 0 byte(s)"), std::string::npos);
}

TEST_F(DESFireTest, FileSettingsPerType)
{
    DESFire::FileSettings s;
    // After the status come type 00, communication 01, rights 32 E0 read low byte first as 0xE032,
    // and size 2C 01 00, which is 300. A data file answer is thus eight bytes long.
    step(hex("F501"), hex("00000132E02C0100"));
    ASSERT_EQ(card->getFileSettings(1, s), DESFire::None);
    EXPECT_EQ(s.fileType, 0u);
    EXPECT_EQ(s.commSet, DESFire::Mac);
    EXPECT_EQ(s.accessRights, 0xE032);
    EXPECT_EQ(s.fileSize, 300u);

    // A value file needs eighteen bytes: the five common ones, three four-byte amounts and one
    // flag byte. The object is reused from the previous read, so only the fields belonging to this
    // type are checked.
    step(hex("F502"), hex("00020300E0" "0A000000" "E8030000" "32000000" "01"));
    ASSERT_EQ(card->getFileSettings(2, s), DESFire::None);
    EXPECT_EQ(s.fileType, 2u);
    EXPECT_EQ(s.commSet, DESFire::Full);
    EXPECT_EQ(s.lowerLimit, 10u);
    EXPECT_EQ(s.upperLimit, 1000u);
    EXPECT_EQ(s.limitedCreditValue, 50u);
    EXPECT_TRUE(s.limitedCreditEnabled);

    // A record file needs fourteen bytes: the five common ones and three three-byte numbers, here
    // 16, 10 and 3.
    step(hex("F503"), hex("00040000E0" "100000" "0A0000" "030000"));
    ASSERT_EQ(card->getFileSettings(3, s), DESFire::None);
    EXPECT_EQ(s.fileType, 4u);
    EXPECT_EQ(s.recordSize, 16u);
    EXPECT_EQ(s.maxRecords, 10u);
    EXPECT_EQ(s.currentRecords, 3u);

    // An unknown type is accepted with the five common bytes alone; its number is passed on so
    // that the caller can decide what to do with it.
    step(hex("F504"), hex("00070000E0"));
    ASSERT_EQ(card->getFileSettings(4, s), DESFire::None);
    EXPECT_EQ(s.fileType, 7u);

    // The first three answers are one byte short of what their type needs, which pins the exact
    // limit. The lone 00 passes the general response check as a bare status, so getFileSettings
    // has to refuse it on its own.
    struct Case
    {
        const char* name;
        Bytes answer;
        uint32_t result;
    } bad[] = {
        {"record file with 13 bytes", hex("00040000E0" "100000" "0A0000" "0300"), 0xFFFE},
        {"value file with 17 bytes", hex("00020300E0" "0A000000" "E8030000" "32000000"), 0xFFFE},
        {"data file with 7 bytes", hex("00000132E02C01"), 0xFFFE},
        {"lone 00", hex("00"), 0xFFFE},
        {"four bytes", hex("00000132"), 0xFFFE},
        {"no such file", hex("F0"), 0xF0},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        step(hex("F509"), c.answer);
        DESFire::FileSettings out;
        EXPECT_EQ(card->getFileSettings(9, out), c.result);
    }
}

TEST_F(DESFireTest, SmallAnswers)
{
    // Shared by the three failing calls below, to show that none of them writes part of a UID into
    // it.
    Bytes uid;
    step({0x51}, hex("00041122"));
    EXPECT_EQ(card->getCardUID(uid), DESFire::InvalidResponseSize);
    step({0x51}, hex("AE"));
    EXPECT_EQ(card->getCardUID(uid), DESFire::AuthenticationError);
    // Success without the promised data is an error here, unlike for the file list further down,
    // where a lone 00 is a valid empty list.
    step({0x51}, hex("00"));
    EXPECT_EQ(card->getCardUID(uid), DESFire::InvalidResponseSize);
    EXPECT_TRUE(uid.empty());
    // The status and sixteen payload bytes; the status is stripped before the payload reaches the
    // caller.
    step({0x51}, hex("0001020304050607080910111213141516"));
    EXPECT_EQ(card->getCardUID(uid), DESFire::None);
    EXPECT_EQ(uid, hex("01020304050607080910111213141516"));

    uint32_t free = 7;
    // Three bytes, low byte first: A0 B0 C0 reads as 0xC0B0A0.
    step({0x6E}, hex("00A0B0C0"));
    EXPECT_EQ(card->freeMem(free), DESFire::None);
    EXPECT_EQ(free, 0xC0B0A0u);
    step({0x6E}, hex("00A0B0"));
    EXPECT_EQ(card->freeMem(free), DESFire::InvalidResponseSize);
    step({0x6E}, hex("00"));
    EXPECT_EQ(card->freeMem(free), DESFire::InvalidResponseSize);

    DESFire::KeySettings1 s1;
    DESFire::KeySettings2 s2;
    // A9 splits into rights A and flag bits 1001: bits 0 and 3 are set, for allowChangeMasterKey
    // and configurationChangeable, and bits 1 and 2 are clear. Encoding the decoded object must
    // give A9 again. The second byte, 8E, is kept whole in numberOfKeys.
    step({0x45}, hex("00A98E"));
    EXPECT_EQ(card->getKeySettings(s1, s2), DESFire::None);
    EXPECT_TRUE(s1.allowChangeMasterKey);
    EXPECT_FALSE(s1.freeDirectoryList);
    EXPECT_FALSE(s1.freeCreateDelete);
    EXPECT_TRUE(s1.configurationChangeable);
    EXPECT_EQ(s1.changeKeyAccessRights, 0xA);
    EXPECT_EQ(s2.numberOfKeys, 0x8E);
    EXPECT_EQ(s1.encode(), 0xA9);
    step({0x45}, hex("000F"));
    EXPECT_EQ(card->getKeySettings(s1, s2), DESFire::InvalidResponseSize);

    // Starts with a stale byte to show that getFileIDs replaces the vector's content. readData
    // behaves differently and appends.
    Bytes files{0x42};
    step({0x6F}, hex("00"));
    EXPECT_EQ(card->getFileIDs(files), DESFire::None);
    EXPECT_TRUE(files.empty());
    step({0x6F}, hex("00010203"));
    EXPECT_EQ(card->getFileIDs(files), DESFire::None);
    EXPECT_EQ(files, hex("010203"));
}

TEST(DESFireText, EveryTableEntryAndUnknownCodes)
{
    // No exchange is scripted because the texts come from the card object alone; the driver only
    // serves to build it and the SAM slot.
    auto driver = std::make_shared<Sim::ScriptedDriver>();
    DESFire card(std::make_shared<NFC::ISO14443>(driver), {}, {});
    const std::pair<uint32_t, const char*> table[] = {
        {0x00, "None"},
        {0x0C, "No changes done to backup files"},
        {0x0E, "Insufficient NV-Memory to complete command"},
        {0x1C, "Command code not supported"},
        {0x1E, "CRC or MAC does not match data. Padding not valid"},
        {0x40, "Invalid key number specified"},
        {0x7E, "Length of command string invalid"},
        {0x9D, "Current configuration/status does not allow the requested command"},
        {0x9E, "Value of the parameter(s) invalid"},
        {0xA0, "Requested Application ID not present on PICC"},
        {0xA1, "Unrecoverable error within the application, application will be disabled"},
        {0xAE, "Current authentication status does not allow the requested command"},
        {0xAF, "Additional data frame is expected to be send"},
        {0xBE, "Attempt to read/write data beyond the file's/record's limits"},
        {0xC1, "Unrecoverable error within PICC, PICC will be disabled"},
        {0xCA, "Previous command was not fully completed (not all frames were provided)"},
        {0xCD, "PICC was disabled by an unrecoverable error"},
        {0xCE, "Maximum number of allowed application was reached"},
        {0xDE, "Creation failed because of duplicate id"},
        {0xEE, "Could not complete NV-write operation due to loss of power"},
        {0xF0, "Specified file number does not exist"},
        {0xF1, "Unrecoverable error within file, file will be disabled"},
        {0xFFFA, "RndA does not match that received from PICC"},
        {0xFFFB, "Mismatching CMAC received from PICC"},
        {0xFFFD, "Timeout waiting for transponder response"},
        {0xFFFE, "Invalid response size"},
        {0xFFFF, "Unknown error"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(card.errorstr(static_cast<DESFire::Error>(code)), text) << code;
    // Codes without a table entry fall back to the text of 0xFFFF. 0x91 is among them although
    // checkResponse passes it through as a status, and 0x10000 shows that larger values are not
    // cut down to 16 bits, which would turn it into None.
    for (uint32_t code : {0x42u, 0x91u, 0x100u, 0xFFF9u, 0x10000u})
        EXPECT_EQ(card.errorstr(static_cast<DESFire::Error>(code)), "Unknown error") << code;
    // 0xFFFC is the failing SAM's own text: the MIFARE SAM's, unless a ZQ SAM is assigned.
    card.setSamError(0x6982);
    EXPECT_EQ(card.errorstr(DESFire::SAMError), NFC::MifareSAM::errorToStr(0x6982));
    auto slot = std::make_shared<NFC::ISO7816>(driver, 0);
    // Assigning the SAM must not reset the error stored before, so the text for 0x6982 stays the
    // same.
    card.assignMifareSAM(std::make_shared<NFC::MifareSAM>(slot, NFC::MifareSAM::ExpectedATR_AV2));
    EXPECT_EQ(card.errorstr(DESFire::SAMError), NFC::MifareSAM::errorToStr(0x6982));
    // From here on the ZQ SAM decides the text. It has had no failing command, so the expected
    // code is 0 and the stored 0x6982 no longer shows.
    card.assignZQsam(std::make_shared<NFC::ZQsam>(slot, NFC::ZQsam::ExpectedATR));
    EXPECT_EQ(card.errorstr(DESFire::SAMError), NFC::ZQsam::errorToStr(0));
}

// --- authentication ------------------------------------------------------------------------

TEST_F(DESFireTest, HostKeyAuthenticationReproducesTheGoldenTranscripts)
{
    // Needed for the log checks below: the debug lines have to be produced, or the search for
    // secrets would have nothing to look through.
    Log::setLevel(Log::Debug);
    size_t n = 0;
    for (const GoldenCase& c : readGolden("desfire.txt")) {
        if (c.op != "auth1a") continue;
        SCOPED_TRACE("auth1a #" + std::to_string(n++));
        // Fixes the host's random number to the one in the transcript. Without it the second
        // frame, which enciphers RndA, could not be predicted.
        Sim::FixedRandom rnd(c.b("rndA"));
        step(c.b("frame1"), c.b("answer1"));
        step(c.b("frame2"), c.b("answer2"));
        LogCapture log;
        ASSERT_EQ(card->authenticate(static_cast<uint8_t>(c.n("keyNo")), c.b("key")), DESFire::None);
        EXPECT_EQ(card->sessionKey(), c.b("session"));
        // Derives the key a second time straight from both random numbers, so a mismatch can be
        // placed either in the derivation or in the exchange.
        EXPECT_EQ(DESFire::generateSessionKey(c.b("key"), c.b("rndA"), c.b("rndB")), c.b("session"));
        // Only enciphered values reach the log: no plain random number, rotation or session key.
        const Bytes rndA = c.b("rndA"), rndB = c.b("rndB");
        // The rotated forms are listed because they are what is actually enciphered or compared.
        // The first four bytes of RndA are listed because they open the session key, so even that
        // fragment would give part of it away.
        const std::vector<std::string> secrets = {
            String::toHex(rndA), String::toHex(rndB), String::toHex(NFC::Crypto::rotateLeft(rndB, 1)),
            String::toHex(NFC::Crypto::rotateLeft(rndA, 1)), String::toHex(c.b("session")),
            String::toHex(Bytes(rndA.begin(), rndA.begin() + 4))};
        for (const auto& line : log.messages())
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The cryptograms give the challenges away under a known key: only their lengths show.
        EXPECT_TRUE(log.contains("-- RndB_enc     : (08) <hidden>"));
        EXPECT_TRUE(log.contains("-- RndARndB_enc : (16) <hidden>"));
        EXPECT_TRUE(log.contains("-- RndA_enc     : (08) <hidden>"));
    }
    // Guards against a golden file that is missing cases, which would let the loop pass while
    // checking little or nothing.
    EXPECT_EQ(n, 6u);
}

TEST_F(DESFireTest, WrongRndAGivesTheCardsAuthenticationStatus)
{
    const GoldenCase c = readGolden("desfire.txt").front();
    ASSERT_EQ(c.op, "auth1a");
    // Holds RndA twice because two authentications follow, and each draws eight bytes.
    Sim::FixedRandom rnd(cat(c.b("rndA"), c.b("rndA")));
    // A first success leaves a session key; the failed attempt must clear it.
    step(c.b("frame1"), c.b("answer1"));
    step(c.b("frame2"), c.b("answer2"));
    ASSERT_EQ(card->authenticate(static_cast<uint8_t>(c.n("keyNo")), c.b("key")), DESFire::None);
    Bytes wrong = c.b("answer2");
    // Index 3 lies in the cryptogram behind the status byte. Status and length therefore stay
    // valid, and only the comparison of the deciphered RndA can fail.
    wrong[3] ^= 0x01;
    step(c.b("frame1"), c.b("answer1"));
    step(c.b("frame2"), wrong);
    // The mismatch is reported as 0xAE, the same status a refusing card sends, and not as 0xFFFA,
    // although that code has its own text for this event.
    EXPECT_EQ(card->authenticate(static_cast<uint8_t>(c.n("keyNo")), c.b("key")), DESFire::AuthenticationError);
    EXPECT_TRUE(card->sessionKey().empty());
}

TEST_F(DESFireTest, AuthenticationBadAnswers)
{
    const Bytes key(16, 0x11);
    struct Case
    {
        const char* name;
        std::vector<Bytes> answers; // an empty list entry with a flag below means a failed exchange
        // Tells a lost exchange from an empty reply, since both are written as an empty list
        // entry: the second step gives 0xFFFD when lost and 0xFFFE when empty.
        bool failLast;
        uint32_t result;
    } cases[] = {
        {"refused", {hex("AE")}, false, 0xAE},
        {"lone AF", {hex("AF")}, false, 0xFFFE},
        {"short challenge", {hex("AF01020304050607")}, false, 0xFFFE},
        // A card that skips its challenge has not authenticated anyone.
        {"first says 00", {hex("000102030405060708")}, false, 0xFFFE},
        {"no answer", {{}}, true, 0xFFFD},
        {"second refused", {hex("AF0102030405060708"), hex("AE")}, false, 0xAE},
        {"second lone 00", {hex("AF0102030405060708"), hex("00")}, false, 0xFFFE},
        {"second short", {hex("AF0102030405060708"), hex("0001020304")}, false, 0xFFFE},
        {"second empty", {hex("AF0102030405060708"), {}}, false, 0xFFFE},
        {"second lost", {hex("AF0102030405060708"), {}}, true, 0xFFFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::FixedRandom rnd(Bytes(8, 0x01));
        for (size_t i = 0; i < c.answers.size(); ++i) {
            // Only the first request is pinned, to 1A and the key number. The second depends on
            // the enciphered random numbers, which the golden transcripts already cover, so any
            // bytes are accepted there.
            auto& s = driver->expect(Op::TDX4);
            if (i == 0) s.request({0x1A, 0x02});
            if (c.failLast && i + 1 == c.answers.size())
                s.fail();
            else
                s.reply(c.answers[i]);
        }
        EXPECT_EQ(card->authenticate(static_cast<uint8_t>(2), key), c.result);
        // Whichever step fails, no session key may remain, or later commands would be encoded as
        // if the card had accepted the host.
        EXPECT_TRUE(card->sessionKey().empty());
    }
    // A key the cipher cannot take sends nothing.
    EXPECT_EQ(card->authenticate(static_cast<uint8_t>(0), Bytes(8, 0)), DESFire::UnknownError);
}

TEST_F(DESFireTest, SamFormWithoutSamUsesKeyZeroAndTheDefaultKey)
{
    // The zero-key golden transcript for key 0: the SAM form for card key 3 must reproduce it.
    GoldenCase zero;
    // Looks the case up by content and not by position, so the golden file can be reordered. The
    // assertion below stops the test if no case matches.
    for (const GoldenCase& c : readGolden("desfire.txt"))
        if (c.op == "auth1a" && c.b("key") == Bytes(16, 0) && c.n("keyNo") == 0) zero = c;
    ASSERT_EQ(zero.op, "auth1a");
    Sim::FixedRandom rnd(cat(zero.b("rndA"), zero.b("rndA")));
    // The request names key 0 even though the call asks for card key 3: without a SAM the SAM form
    // ignores the caller's key number.
    step(hex("1A00"), zero.b("answer1"));
    step(zero.b("frame2"), zero.b("answer2"));
    EXPECT_EQ(card->authenticate(3, 0x10, 0x00, false, 0), DESFire::None);
    EXPECT_EQ(card->sessionKey(), zero.b("session"));

    // A default key of the caller's choice replaces the zero key.
    GoldenCase split = readGolden("desfire.txt").front();
    // The first transcript's key becomes the default. Its first answer can be reused with request
    // 1A00, since the cryptograms depend on the key and random numbers, not on the key number.
    card->setDefaultKey(split.b("key"));
    Sim::FixedRandom rnd2(split.b("rndA"));
    step(hex("1A00"), split.b("answer1"));
    step(split.b("frame2"), split.b("answer2"));
    EXPECT_EQ(card->authenticate(7, 0x10, 0x00, true, 0), DESFire::None);
    EXPECT_EQ(card->sessionKey(), split.b("session"));
}

// --- EV1 encoding and key changes ------------------------------------------------------------

TEST_F(DESFireTest, EncodingAndKeyChangesMatchTheGoldenFile)
{
    const std::vector<GoldenCase> golden = readGolden("desfire.txt");
    // Without a session key, the value itself.
    EXPECT_EQ(card->encodeDataEV1Full(hex("A1"), hex("54")), hex("A1"));

    // The session key comes from a real authentication so the object holds it as in use.
    auto sessionFrom = [&](const Bytes& session) {
        // Pick the RndA/RndB halves that make this session key under a key with different halves.
        const GoldenCase a = golden.front();
        // The session key is RndA bytes 0 to 3, RndB 0 to 3, RndA 4 to 7, RndB 4 to 7. Taking it
        // apart in that order gives the two random numbers that lead to the wanted key.
        Bytes rndA = cat(Bytes(session.begin(), session.begin() + 4), Bytes(session.begin() + 8, session.begin() + 12));
        Bytes rndB = cat(Bytes(session.begin() + 4, session.begin() + 8), Bytes(session.begin() + 12, session.end()));
        // A separate object from host, because a CBC object carries its chaining value from one
        // call to the next; the card's encryption of RndB must not advance the host's chain.
        NFC::Crypto cardSide(NFC::Crypto::CBC_3DES, a.b("key"));
        const Bytes rndBenc = cardSide.encrypt(rndB);
        NFC::Crypto host(NFC::Crypto::CBC_3DES, a.b("key"));
        // The result is thrown away on purpose. The call moves the chaining value on to the RndB
        // cryptogram, which is where the host's next encryption has to start.
        host.decrypt(rndBenc);
        const Bytes hostCryptogram = host.encrypt(cat(rndA, NFC::Crypto::rotateLeft(rndB, 1)));
        // Computed on the same object right after the host's cryptogram, since the card's answer
        // continues that chain. Swapping these two lines would change both values.
        const Bytes cardAnswer = host.encrypt(NFC::Crypto::rotateLeft(rndA, 1));
        Sim::FixedRandom rnd(rndA);
        step(hex("1A00"), cat({0xAF}, rndBenc));
        step(cat({0xAF}, hostCryptogram), cat({0x00}, cardAnswer));
        // A fatal assertion inside a lambda leaves only the lambda, so after a failure here the
        // test goes on with whatever session the card holds.
        ASSERT_EQ(card->authenticate(static_cast<uint8_t>(0), a.b("key")), DESFire::None);
        ASSERT_EQ(card->sessionKey(), session);
    };

    size_t encodings = 0, changes = 0;
    for (const GoldenCase& c : golden) {
        if (c.op == "ev1full") {
            SCOPED_TRACE("ev1full #" + std::to_string(encodings++));
            // Authenticates anew for each case, so the encoding starts from a fresh chain and not
            // from the end of the previous case.
            sessionFrom(c.b("session"));
            EXPECT_EQ(card->encodeDataEV1Full(c.b("value"), c.b("header")), c.b("out"));
            const size_t n = c.b("value").size();
            // Four check bytes are added and the sum is rounded up to whole blocks of eight. One
            // value byte gives 5, rounded to 8; sixteen give 20, rounded to 24.
            EXPECT_EQ(c.b("out").size(), (n + 4 + 7) / 8 * 8);
        } else if (c.op == "changekey") {
            SCOPED_TRACE("changekey #" + std::to_string(changes++));
            sessionFrom(c.b("session"));
            // The card ends the session with a change of its own key (0 here) and answers 00;
            // another key's change is answered 00 || CMAC(00), chained after the cryptogram.
            Bytes answer{0x00};
            if (c.n("keyNo") != 0) {
                Sim::DESFireAuth::Messaging cardSide(Sim::DESFireAuth::Scheme::EV1, false, c.b("session"));
                const Bytes frame = c.b("frame");
                // Skips the command code and the key number, which travel in plain, and feeds only
                // the cryptogram into the chain. This has to happen before the MAC is made, or the
                // MAC would start from the wrong chaining value.
                cardSide.chain(Bytes(frame.begin() + 2, frame.end()), false);
                answer = cat(answer, cardSide.mac({0x00}));
            }
            step(c.b("frame"), answer);
            // Succeeds only if the card object's own chain matches the simulated one, as the
            // answer for a key other than 0 carries a MAC.
            EXPECT_EQ(card->changeKey(static_cast<uint8_t>(c.n("keyNo")), c.b("newKey"), c.b("oldKey")),
                      DESFire::None);
        }
    }
    EXPECT_EQ(encodings, 6u);
    EXPECT_EQ(changes, 4u);
    // One value byte gives one block, sixteen key bytes three.
    EXPECT_EQ(card->encodeDataEV1Full(hex("01"), hex("54")).size(), 8u);
    // The header is two bytes here, but it does not enlarge the result: sixteen key bytes and four
    // check bytes still fill three blocks.
    EXPECT_EQ(card->encodeDataEV1Full(Bytes(16, 0x22), hex("C400")).size(), 24u);

    // changeKeySettings right after an authentication: 54 and the encoded byte from the zero
    // IV of the session, answered 00 || CMAC(00) chained after the cryptogram.
    const Bytes session = golden.front().b("session");
    sessionFrom(session);
    Sim::DESFireAuth::Messaging cardSide(Sim::DESFireAuth::Scheme::EV1, false, card->sessionKey());
    // Must run before the answer's MAC is made on the same object, as sealing the request advances
    // the chain that the MAC continues. With a session the settings byte goes out enciphered;
    // without one it is sent plain, as in 54E5.
    const Bytes expected = cat({0x54}, cardSide.sealRequest({0x54}, {0x0F}));
    DESFire::KeySettings1 s = DESFire::KeySettings1::decode(0x0F);
    step(expected, cat({0x00}, cardSide.mac({0x00})));
    EXPECT_EQ(card->changeKeySettings(s), DESFire::None);

    // An old key shorter than the new one is refused before anything is sent.
    EXPECT_EQ(card->changeKey(1, Bytes(16, 1), Bytes(8, 2)), DESFire::UnknownError);
}

TEST_F(DESFireTest, ChangeKeyWithoutSessionSendsNothing)
{
    // Without a session there is nothing to encipher the new key with, so the call is refused for
    // key 0 and for another key alike, even when the old key is supplied.
    EXPECT_EQ(card->changeKey(0, Bytes(16, 0x33), {}), DESFire::UnknownError);
    EXPECT_EQ(card->changeKey(1, Bytes(16, 0x33), Bytes(16, 0x44)), DESFire::UnknownError);
    EXPECT_TRUE(driver->sentNothing());
    // Select and format leave the session key alone; only an authentication clears it.
    EXPECT_TRUE(card->sessionKey().empty());
}

// --- file data and values ------------------------------------------------------------------

TEST_F(DESFireTest, ChainedReads)
{
    // A full frame is sixty bytes, the status and 59 of data, so a read of sixty bytes needs a
    // second frame for the last one.
    const Bytes first = filled(59, 1);
    // File number, offset and length follow the command code, the last two as three bytes each,
    // low byte first: sixty is 3C 00 00.
    step(hex("BD010000003C0000"), cat({0xAF}, first));
    step({0xAF}, hex("00AA"));
    Bytes data;
    EXPECT_EQ(card->readData(1, 0, 60, data, false), DESFire::None);
    EXPECT_EQ(data, cat(first, {0xAA}));

    // A lost second frame keeps the first 59 bytes; bytes already in the vector stay in front.
    data = {0x77};
    step(hex("BD011000003C0000"), cat({0xAF}, first));
    failStep({0xAF});
    EXPECT_EQ(card->readData(1, 16, 60, data, true), DESFire::Timeout);
    EXPECT_EQ(data, cat({0x77}, first));

    data.clear();
    step(hex("BD01000000000000"), {0x00});
    // A lone 00 is a valid end of data here, so a read may succeed and return nothing.
    EXPECT_EQ(card->readData(1, 0, 0, data, false), DESFire::None);
    EXPECT_TRUE(data.empty());
    step(hex("BD01000000000000"), {0xBE});
    EXPECT_EQ(card->readData(1, 0, 0, data, false), DESFire::BoundaryError);
    step(hex("BD01000000000000"), {});
    EXPECT_EQ(card->readData(1, 0, 0, data, false), DESFire::InvalidResponseSize);

    // Carries the first record (2) and the count (3). The record size of 16 given to the call does
    // not appear in the request.
    step(hex("BB04020000030000"), hex("00010203"));
    EXPECT_EQ(card->readRecords(4, 2, 3, 16, data, true), DESFire::None);
    EXPECT_EQ(data, hex("010203"));
}

TEST_F(DESFireTest, WritesAreCutIntoFramesOfSixty)
{
    const Bytes data = filled(100);
    // The header takes eight bytes of the sixty, which leaves 52 for data in the first frame. The
    // length field holds the full 100 (64 00 00), not the part sent here.
    step(cat(hex("3D01050000640000"), Bytes(data.begin(), data.begin() + 52)), {0xAF});
    // A continuation frame spends one byte on AF. The remaining 48 bytes make it 49 long, as
    // checked below.
    step(cat({0xAF}, Bytes(data.begin() + 52, data.end())), {0x00});
    EXPECT_EQ(card->writeData(1, 5, data, false, false, {}), DESFire::None);
    auto sent = driver->exchanges();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data.size(), 60u);
    EXPECT_EQ(sent[1].data.size(), 49u);

    // No data: the header alone.
    step(hex("3D01000000000000"), {0x00});
    EXPECT_EQ(card->writeData(1, 0, {}, false, false, {}), DESFire::None);

    // 00 while data remain: not a success, and nothing more is sent.
    step(cat(hex("3D01050000640000"), Bytes(data.begin(), data.begin() + 52)), {0x00});
    // Taking this early 00 for success would tell the caller that all 100 bytes were written when
    // only 52 had been sent.
    EXPECT_EQ(card->writeData(1, 5, data, false, false, {}), DESFire::InvalidResponseSize);
    step(cat(hex("3B02000000640000"), Bytes(data.begin(), data.begin() + 52)), {0x00});
    EXPECT_EQ(card->writeRecord(2, 0, data, false, false), DESFire::InvalidResponseSize);
    // Another status while data remain is the result.
    step(cat(hex("3B02000000640000"), Bytes(data.begin(), data.begin() + 52)), {0xBE});
    EXPECT_EQ(card->writeRecord(2, 0, data, false, false), DESFire::BoundaryError);
    // The last answer's status is the result.
    step(cat(hex("3B02000000640000"), Bytes(data.begin(), data.begin() + 52)), {0xAF});
    step(cat({0xAF}, Bytes(data.begin() + 52, data.end())), {0x9D});
    // With both flags set the frames are the same as with them clear, because there is no SAM to
    // make a MAC or encipher the data.
    EXPECT_EQ(card->writeRecord(2, 0, data, true, true), DESFire::PermissionDenied);
    step(cat(hex("3B02000000640000"), Bytes(data.begin(), data.begin() + 52)), {0xAF});
    failStep(cat({0xAF}, Bytes(data.begin() + 52, data.end())));
    EXPECT_EQ(card->writeRecord(2, 0, data, false, false), DESFire::Timeout);
    // A caller's MAC goes behind the data.
    step(hex("3D0100000002000001020A0B0C0D"), {0x00});
    EXPECT_EQ(card->writeData(1, 0, hex("0102"), true, true, hex("0A0B0C0D")), DESFire::None);

    // Exactly 52 bytes fit the first frame; 53 need a second one of 2 bytes.
    step(cat(hex("3D01000000340000"), filled(52)), {0x00});
    EXPECT_EQ(card->writeData(1, 0, filled(52), false, false, {}), DESFire::None);
    step(cat(hex("3D01000000350000"), filled(52)), {0xAF});
    // The test data count up from 0, so the 53rd byte is 34 and travels alone behind AF.
    step(hex("AF34"), {0x00});
    EXPECT_EQ(card->writeData(1, 0, filled(53), false, false, {}), DESFire::None);
}

TEST_F(DESFireTest, Values)
{
    uint32_t value = 0;
    step(hex("6C03"), hex("00E8030000"));
    EXPECT_EQ(card->getValue(3, value, true), DESFire::None);
    EXPECT_EQ(value, 1000u);
    // Bytes after the four of the value are accepted and ignored, so a longer answer does not
    // disturb the amount.
    step(hex("6C03"), hex("00FFFFFFFF11223344"));
    EXPECT_EQ(card->getValue(3, value, false), DESFire::None);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    for (const Bytes& bad : {hex("00"), hex("00E80300"), Bytes{}}) {
        step(hex("6C03"), bad);
        // Set again before each bad answer, so the check after the call proves that a failed read
        // leaves the caller's variable alone.
        value = 5;
        EXPECT_EQ(card->getValue(3, value, false), DESFire::InvalidResponseSize) << String::toHex(bad);
        EXPECT_EQ(value, 5u);
    }
    step(hex("6C03"), hex("9D"));
    EXPECT_EQ(card->getValue(3, value, false), DESFire::PermissionDenied);
    failStep(hex("6C03"));
    EXPECT_EQ(card->getValue(3, value, false), DESFire::Timeout);
}

TEST_F(DESFireTest, DelegatingOperationsWithoutSamLeaveDataAlone)
{
    Bytes data = hex("0102030405");
    // Without a SAM these operations report success and change nothing, so a caller cannot tell
    // from the result whether the data were really enciphered or the MAC checked.
    EXPECT_EQ(card->encipherData(data, 0), DESFire::None);
    EXPECT_EQ(data, hex("0102030405"));
    EXPECT_EQ(card->decipherData(data, 5), DESFire::None);
    EXPECT_EQ(data, hex("0102030405"));
    Bytes mac = hex("AA");
    EXPECT_EQ(card->generateMAC(data, mac), DESFire::None);
    EXPECT_EQ(mac, hex("AA"));
    EXPECT_EQ(card->generateMACforReload(data, mac), DESFire::None);
    EXPECT_EQ(mac, hex("AA"));
    EXPECT_EQ(card->verifyMAC(data), DESFire::None);
    // The SAM-only operations refuse without their SAM and send nothing.
    EXPECT_EQ(card->changeKeyPICC(0, 3, true, 1, 0, 2, 0), DESFire::SAMError);
    Bytes out;
    EXPECT_EQ(card->authForReload(1, 2, 3, {}, 4, {}, {}, {}, out), DESFire::UnknownError);
    EXPECT_EQ(card->increaseZQcardCounter(), DESFire::UnknownError);
    uint32_t a = 1, b = 2, c = 3, d = 4, e = 5;
    EXPECT_EQ(card->getSAMbalance(a, b, c, d, e), DESFire::UnknownError);
    // The five variables start as 1 to 5, so a sum of 15 indicates that the failed call has not
    // written to them.
    EXPECT_EQ(a + b + c + d + e, 15u);
    EXPECT_TRUE(driver->sentNothing());
    EXPECT_FALSE(card->sam());
}

// A card that never ends its chain: the reads stop at their bound of frames and bytes (a read that
// never stopped would hang the test until its time-out).
TEST_F(DESFireTest, EndlessChainsStop)
{
    struct Case
    {
        const char* name;
        // Full frames add 59 bytes a turn and can reach either bound. Empty ones add nothing, so
        // only the count of frames can stop them.
        Bytes frame;
    } cases[] = {{"full frames", cat({0xAF}, filled(59))}, {"empty frames", {0xAF}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver is replaced along with the card, because a standing reply would otherwise
        // carry over into the next case.
        driver = NfcTesting::scriptedDriver();
        card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), Bytes{}, Bytes{});
        driver->always(Op::TDX4).reply(c.frame);
        Bytes data;
        EXPECT_EQ(card->readData(1, 0, 0, data, false), DESFire::InvalidResponseSize);
        EXPECT_LE(data.size(), DESFire::MaxChainBytes);
        // Has to be checked before readRecords runs on the same driver, as the recorded exchanges
        // of both reads would be counted together.
        EXPECT_LE(driver->exchanges().size(), DESFire::MaxChainFrames);
        data.clear();
        EXPECT_EQ(card->readRecords(1, 0, 0, 0, data, false), DESFire::InvalidResponseSize);
        std::vector<uint32_t> aids;
        driver->clearCalls();
        // A new driver starts with no recorded exchanges, so the frame count below belongs to
        // getApplicationIDs alone.
        driver = NfcTesting::scriptedDriver();
        card = std::make_shared<DESFire>(std::make_shared<NFC::ISO14443>(driver), Bytes{}, Bytes{});
        // Uses 57 bytes, which is nineteen whole identifiers. With 59 the frame would be refused
        // at once for its length, and the bound on the chain would not be reached.
        driver->always(Op::TDX4).reply(cat({0xAF}, filled(c.frame.size() == 1 ? 0 : 57)));
        EXPECT_EQ(card->getApplicationIDs(aids), DESFire::InvalidResponseSize);
        // An identifier takes three bytes on the wire, so the list is converted back to bytes
        // before it is held against the limit.
        EXPECT_LE(aids.size() * 3, DESFire::MaxChainBytes);
        EXPECT_LE(driver->exchanges().size(), DESFire::MaxChainFrames);
    }
}

} // namespace
