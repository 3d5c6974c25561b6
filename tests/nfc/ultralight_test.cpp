// Ultralight and Classic command sets against the scripted driver: byte-exact frames, the
// answer check, the ACK/NAK tables and the answers a card or reader should never give.
#include "Log.h"
#include "String.h"
#include "nfc/Classic.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCLog.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"
#include "sim/twn4/CardModel.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NFC::Bytes;
using NFC::Classic;
using NFC::Ultralight;
using NfcTesting::Op;
using UL = NFC::Ultralight::Error;
using CL = NFC::Classic::Error;

namespace {

// Checks Ultralight and Classic commands byte for byte. Most tests are tables: a row's expected
// request frames and replies are queued on a scripted driver, the operation runs, and its error
// code and output are compared. The helpers here turn hex text into bytes and back and add the
// checksum that frames carry. Both chip objects share one channel and so one script, which must be
// used up by the end of a test. The trace tests build their own chip and look at the captured log.
Bytes hex(const std::string& text) { return String::fromHex(text); }
std::string hx(const Bytes& bytes) { return String::toHex(bytes); }
// Appends the CRC_A, low byte first: "3000" has the CRC 0xA802 and becomes 30 00 02 A8.
Bytes sealed(const std::string& text) { return Sim::CardModel::withCrcA(hex(text)); }
// Gives bytes that count up, so a shifted or shortened output differs from the expected one. 104
// bytes from 0x10 end at 0x77; past 0xFF the cast wraps to 0.
Bytes seq(size_t n, uint8_t from = 0x10)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
    return out;
}

class Chip : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = NfcTesting::scriptedDriver();
        auto picc = std::make_shared<NFC::ISO14443>(driver);
        ul = std::make_shared<Ultralight>(picc, hex("04112233445566"), Bytes{});
        classic = Classic::make(picc, hex("11223344"), Bytes{});
    }
    // Fails a test that left queued exchanges unused, so a command that sends too little is
    // noticed even if its result was right.
    void TearDown() override { NfcTesting::expectScriptDone(*driver); }

    std::shared_ptr<Sim::ScriptedDriver> driver;
    std::shared_ptr<Ultralight> ul;
    std::shared_ptr<Classic> classic;
};

// One Ultralight operation whose output is turned into hex text for the table.
using Operation = std::function<UL(Ultralight&, std::string&)>;

TEST_F(Chip, UltralightFramesAndOutputs)
{
    struct Case
    {
        const char* name;
        Operation op;
        // Requests and replies are paired by index, so both lists need the same length.
        std::vector<Bytes> requests; // one per part
        std::vector<Bytes> replies;
        std::string out;
    };
    const Bytes data16 = seq(16), data104 = seq(104), sig = seq(32, 0x80), id20 = seq(20, 0x40);
    // Expected values follow from the arguments. A fastRead of 26 pages from 4 ends at 4 + 26 - 1
    // = 29 (0x1D) and returns 26 * 4 = 104 bytes. Counter bytes 01 02 03 read as 0x030201. An
    // increment of 0xFF123456 goes out as 56 34 12 00, its top byte dropped.
    const Case cases[] = {
        {"read page 0", [](Ultralight& u, std::string& o) { Bytes d; UL e = u.read(0, d); o = hx(d); return e; },
         {hex("300002A8")}, {Sim::CardModel::withCrcA(data16)}, hx(data16)},
        {"read page 0x104 sends its low byte",
         [](Ultralight& u, std::string& o) { Bytes d; UL e = u.read(0x104, d); o = hx(d); return e; },
         {sealed("3004")}, {Sim::CardModel::withCrcA(data16)}, hx(data16)},
        {"fastRead 4..29",
         [](Ultralight& u, std::string& o) { Bytes d; UL e = u.fastRead(4, 26, d); o = hx(d); return e; },
         {hex("3A041DC4FC")}, {Sim::CardModel::withCrcA(data104)}, hx(data104)},
        {"readSignature",
         [](Ultralight& u, std::string& o) { Bytes d; UL e = u.readSignature(d); o = hx(d); return e; },
         {sealed("3C00")}, {Sim::CardModel::withCrcA(sig)}, hx(sig)},
        {"getVersion", [](Ultralight& u, std::string& o) { Bytes d; UL e = u.getVersion(d); o = hx(d); return e; },
         {sealed("60")}, {sealed("0004030101000E03")}, "0004030101000E03"},
        {"authenticatePart1 takes bytes 2 to 9",
         [](Ultralight& u, std::string& o) { Bytes d; UL e = u.authenticatePart1(d); o = hx(d); return e; },
         {sealed("1A00")}, {sealed("AF0102030405060708")}, "0102030405060708"},
        {"authenticatePart2 sends the token unchanged",
         [&](Ultralight& u, std::string& o) { Bytes d; UL e = u.authenticatePart2(data16, d); o = hx(d); return e; },
         {Sim::CardModel::withCrcA(NFC::Crypto::concat({0xAF}, data16))}, {sealed("00A1A2A3A4A5A6A7A8")},
         "A1A2A3A4A5A6A7A8"},
        {"authenticatePass 32-bit, most significant first both ways",
         [](Ultralight& u, std::string& o) {
             // Printed with four hex digits, the reply AB CD must read ABCD, which shows that the
             // first byte received becomes the high one.
             uint16_t ack = 0;
             UL e = u.authenticatePass(0x11223344u, ack);
             o = String::format("%04X", ack);
             return e;
         },
         {sealed("1B11223344")}, {sealed("ABCD")}, "ABCD"},
        {"authenticatePass bytes unchanged",
         [](Ultralight& u, std::string& o) { Bytes a; UL e = u.authenticatePass(hex("FFEEDD"), a); o = hx(a); return e; },
         {sealed("1BFFEEDD")}, {sealed("8001")}, "8001"},
        {"readCounter least significant first",
         [](Ultralight& u, std::string& o) { int v = 0; UL e = u.readCounter(2, v); o = std::to_string(v); return e; },
         {sealed("3902")}, {sealed("010203")}, std::to_string(0x030201)},
        {"incrCounter three low bytes and 00",
         [](Ultralight& u, std::string&) { return u.incrCounter(1, static_cast<int>(0xFF123456u)); },
         {sealed("A50156341200")}, {hex("0A")}, ""},
        {"checkTearingEvent",
         [](Ultralight& u, std::string& o) { uint8_t f = 0; UL e = u.checkTearingEvent(1, f); o = hx({f}); return e; },
         {sealed("3E01")}, {sealed("BD")}, "BD"},
        {"vcsl cuts the identifier to 16, capabilities least significant first",
         [&](Ultralight& u, std::string& o) { uint8_t v = 0; UL e = u.vcsl(id20, 0x01020304, v); o = hx({v}); return e; },
         {Sim::CardModel::withCrcA(NFC::Crypto::concat(NFC::Crypto::concat({0x4B}, Bytes(id20.begin(), id20.begin() + 16)),
                                                       hex("04030201")))},
         {sealed("05")}, "05"},
        {"vcsl fills a short identifier with zeros",
         [](Ultralight& u, std::string& o) { uint8_t v = 0; UL e = u.vcsl(hex("AABB"), 0, v); o = hx({v}); return e; },
         {sealed("4BAABB000000000000000000000000000000000000")}, {sealed("07")}, "07"},
        {"write", [](Ultralight& u, std::string&) { return u.write(4, hex("DEADBEEF")); }, {sealed("A204DEADBEEF")},
         {hex("0A")}, ""},
        {"compWrite fills 4 bytes to 16",
         [](Ultralight& u, std::string&) { return u.compWrite(5, hex("01020304")); },
         {sealed("A005"), sealed("01020304000000000000000000000000")}, {hex("0A"), hex("0A")}, ""},
        {"compWrite cuts 20 bytes to 16", [&](Ultralight& u, std::string&) { return u.compWrite(6, id20); },
         {sealed("A006"), Sim::CardModel::withCrcA(Bytes(id20.begin(), id20.begin() + 16))}, {hex("0A"), hex("0A")},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All parts are queued before the operation runs, because a two-part command sends its
        // second frame within the same call.
        for (size_t i = 0; i < c.requests.size(); ++i) driver->expect(Op::TDX3).request(c.requests[i]).reply(c.replies[i]);
        std::string out;
        EXPECT_EQ(c.op(*ul, out), UL::None);
        EXPECT_EQ(out, c.out);
        // Checked per row as well as in TearDown, so that a frame left over is reported under the
        // name of its own case.
        NfcTesting::expectScriptDone(*driver);
    }
}

TEST_F(Chip, AnswerCheckRunsInOrderAndFailuresLeaveTheOutput)
{
    const Bytes good = Sim::CardModel::withCrcA(seq(16));
    Bytes flipped = good;
    // Changes one data bit while the CRC stays that of the unchanged data.
    flipped[7] ^= 0x04;
    struct Case
    {
        const char* name;
        bool ok;
        Bytes reply;
        UL result;
    };
    // The rows fix the order of the checks. A failed exchange is a Timeout even if it brought a
    // perfect answer. A single byte is looked up as a NAK, so 0x01 means InvalidCrc and not a
    // wrong size. Then the length is checked, and only 18 bytes get as far as the CRC comparison.
    const Case cases[] = {
        {"18 bytes, right CRC", true, good, UL::None},
        {"one bit flipped", true, flipped, UL::InvalidCrc},
        {"CRC bytes swapped", true, [&] { Bytes b = good; std::swap(b[16], b[17]); return b; }(), UL::InvalidCrc},
        {"17 bytes", true, Bytes(good.begin(), good.end() - 1), UL::InvalidResponseSize},
        {"19 bytes", true, [&] { Bytes b = good; b.push_back(0); return b; }(), UL::InvalidResponseSize},
        {"empty", true, {}, UL::InvalidResponseSize},
        {"NAK 0x01", true, {0x01}, UL::InvalidCrc},
        {"failed exchange", false, {}, UL::Timeout},
        {"failed exchange with a full answer", false, good, UL::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok)
            driver->expect(Op::TDX3).request(hex("300002A8")).reply(c.reply);
        else
            driver->expect(Op::TDX3).request(hex("300002A8")).failWith(c.reply);
        // The 0xEE marks the output as untouched. Any result but None must leave it there, so
        // callers never see part of a bad answer.
        Bytes data{0xEE};
        EXPECT_EQ(ul->read(0, data), c.result);
        EXPECT_EQ(data, c.result == UL::None ? seq(16) : Bytes{0xEE});
    }
}

TEST_F(Chip, AckNakTables)
{
    struct Case
    {
        uint8_t answer;
        UL ultralight;
        CL classic;
    };
    // The last two rows separate the classes. 0xFA ends in A, which Classic takes for an ACK, and
    // 0x14 ends in 4, its CounterOverflow. Ultralight finds neither whole byte in its table and
    // reports Unknown.
    const Case cases[] = {
        {0x0A, UL::None, CL::None},
        {0x00, UL::InvalidArgument, CL::InvalidArgument},
        {0x01, UL::InvalidCrc, CL::InvalidCrc},
        {0x02, UL::EEPROMWriteError, CL::EEPROMWriteError},
        {0x04, UL::CounterOverflow, CL::CounterOverflow},
        {0x05, UL::EEPROMWriteError, CL::EEPROMWriteError},
        {0x06, UL::OtherError, CL::OtherError},
        {0x07, UL::EEPROMWriteError, CL::EEPROMWriteError},
        {0x09, UL::OtherError, CL::OtherError},
        {0x03, UL::Unknown, CL::Unknown},
        {0x0F, UL::Unknown, CL::Unknown},
        {0xFA, UL::Unknown, CL::None},
        {0x14, UL::Unknown, CL::CounterOverflow},
    };
    for (const Case& c : cases) {
        // The cast makes the trace show a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(c.answer));
        driver->expect(Op::TDX3).request(sealed("A20401020304")).reply({c.answer});
        EXPECT_EQ(ul->write(4, hex("01020304")), c.ultralight);
        driver->expect(Op::TDX3).request(sealed("B005")).reply({c.answer});
        EXPECT_EQ(classic->transferValueBlock(5), c.classic);
    }
    // Classic looks at the low four bits only, Ultralight at the whole byte.
    for (int b = 0; b < 256; ++b) {
        // The two error types are separate enums, so they are compared as numbers. This also
        // requires that equal errors have equal values in both.
        EXPECT_EQ(int(Classic::checkACK(uint8_t(b))), int(Ultralight::checkACK(uint8_t(b & 0x0F)))) << b;
        if (b > 0x0F) {
            EXPECT_EQ(Ultralight::checkACK(uint8_t(b)), UL::Unknown) << b;
        }
    }
}

TEST_F(Chip, CrcOfTheChipClasses)
{
    // With no input, the CRC is still at its start value, 0x6363.
    EXPECT_EQ(Ultralight::CRC({}), 0x6363);
    EXPECT_EQ(Classic::CRC({}), 0x6363);
    // The value 0xA802 is sent low byte first, which gives the 02 A8 at the end of the frame for
    // reading page 0.
    EXPECT_EQ(Ultralight::CRC(hex("3000")), 0xA802);
    EXPECT_EQ(Classic::CRC(hex("3000")), 0xA802);
}

TEST_F(Chip, GetVersionTellsAnUnableReaderFromAFailedExchange)
{
    struct Case
    {
        const char* name;
        bool ok;
        Bytes reply;
        UL result;
    };
    Bytes oneDiffers(8, 0x99);
    // One different byte among the eight is enough to make the answer an ordinary failed exchange
    // again.
    oneDiffers[5] = 0x98;
    // Only a failed exchange that carries exactly eight bytes of 0x99 means VersionUnavailable.
    // Seven, nine or a mixed eight are a Timeout. A good answer has 8 + 2 = 10 bytes, so a CRC is
    // looked at only for that length.
    const Case cases[] = {
        {"eight 0x99", false, Bytes(8, 0x99), UL::VersionUnavailable},
        {"seven 0x99", false, Bytes(7, 0x99), UL::Timeout},
        {"nine 0x99", false, Bytes(9, 0x99), UL::Timeout},
        {"one byte differs", false, oneDiffers, UL::Timeout},
        {"nothing", false, {}, UL::Timeout},
        // On success the eight bytes are just a (CRC-less) answer of the wrong length.
        {"eight 0x99 on success", true, Bytes(8, 0x99), UL::InvalidResponseSize},
        {"Ultralight C: NAK", true, {0x00}, UL::InvalidArgument},
        {"lone ACK", true, {0x0A}, UL::InvalidResponseSize},
        {"10 bytes with a bad CRC", true, hex("0004030101000B030000"), UL::InvalidCrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok)
            driver->expect(Op::TDX3).request(sealed("60")).reply(c.reply);
        else
            driver->expect(Op::TDX3).request(sealed("60")).failWith(c.reply);
        Bytes version{0x42};
        EXPECT_EQ(ul->getVersion(version), c.result);
        // No row of this table succeeds, so the preset 0x42 must survive in each.
        EXPECT_EQ(version, Bytes{0x42});
    }
}

TEST_F(Chip, ALoneAckGivesNoDataExceptTheOneByteAnswers)
{
    struct Case
    {
        const char* name;
        Operation op;
        UL result;
        std::string out;
    };
    // Each output is preset to 1, and the commands that need data must refuse the ACK and leave
    // that 1 in place. For checkTearingEvent and vcsl the value itself is one byte, so 0x0A is
    // returned as data with None.
    const Case cases[] = {
        {"read", [](Ultralight& u, std::string& o) { Bytes d{1}; UL e = u.read(4, d); o = hx(d); return e; },
         UL::InvalidResponseSize, "01"},
        {"fastRead", [](Ultralight& u, std::string& o) { Bytes d{1}; UL e = u.fastRead(4, 2, d); o = hx(d); return e; },
         UL::InvalidResponseSize, "01"},
        {"readSignature", [](Ultralight& u, std::string& o) { Bytes d{1}; UL e = u.readSignature(d); o = hx(d); return e; },
         UL::InvalidResponseSize, "01"},
        {"authenticatePart1",
         [](Ultralight& u, std::string& o) { Bytes d{1}; UL e = u.authenticatePart1(d); o = hx(d); return e; },
         UL::InvalidResponseSize, "01"},
        {"authenticatePart2",
         [](Ultralight& u, std::string& o) { Bytes d{1}; UL e = u.authenticatePart2(Bytes(16), d); o = hx(d); return e; },
         UL::InvalidResponseSize, "01"},
        {"authenticatePass 32-bit",
         [](Ultralight& u, std::string& o) {
             uint16_t a = 1;
             UL e = u.authenticatePass(1u, a);
             o = std::to_string(a);
             return e;
         },
         UL::InvalidResponseSize, "1"},
        {"authenticatePass bytes",
         [](Ultralight& u, std::string& o) { Bytes a{1}; UL e = u.authenticatePass(Bytes(4), a); o = hx(a); return e; },
         UL::InvalidResponseSize, "01"},
        {"readCounter",
         [](Ultralight& u, std::string& o) { int v = 1; UL e = u.readCounter(0, v); o = std::to_string(v); return e; },
         UL::InvalidResponseSize, "1"},
        {"checkTearingEvent",
         [](Ultralight& u, std::string& o) { uint8_t f = 1; UL e = u.checkTearingEvent(0, f); o = hx({f}); return e; },
         UL::None, "0A"},
        {"vcsl", [](Ultralight& u, std::string& o) { uint8_t v = 1; UL e = u.vcsl({}, 0, v); o = hx({v}); return e; },
         UL::None, "0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No request is given, so the frame is not compared here; the table of frames covers that.
        driver->expect(Op::TDX3).reply({0x0A});
        std::string out;
        EXPECT_EQ(c.op(*ul, out), c.result);
        EXPECT_EQ(out, c.out);
    }
    // Classic READ likewise.
    driver->expect(Op::TDX3).request(sealed("3004")).reply({0x0A});
    // The preset 1 shows afterwards that the refused read left the block alone.
    Bytes block{1};
    EXPECT_EQ(classic->readDataBlock(4, block), CL::InvalidResponseSize);
    EXPECT_EQ(block, Bytes{1});
}

TEST_F(Chip, FirstPartRefusalEndsTwoPartCommands)
{
    // Only the first part is queued. A refusal must end the command there, without the data being
    // sent.
    driver->expect(Op::TDX3).request(sealed("A005")).reply({0x00});
    EXPECT_EQ(ul->compWrite(5, Bytes(4)), UL::InvalidArgument);
    driver->expect(Op::TDX3).request(sealed("A005")).reply({0x0A});
    // Here the first part is accepted, and the answer to the data decides the result.
    driver->expect(Op::TDX3).request(Sim::CardModel::withCrcA(Bytes(16))).reply({0x02});
    EXPECT_EQ(ul->compWrite(5, Bytes(4)), UL::EEPROMWriteError);
    driver->expect(Op::TDX3).request(sealed("A005")).fail();
    EXPECT_EQ(ul->compWrite(5, Bytes(4)), UL::Timeout);
    // One frame for the first refusal, two for the second and one for the timeout make four. A
    // data frame sent after a refused first part would raise this.
    EXPECT_EQ(driver->exchanges().size(), 4u);
}

TEST(UltralightErrorText, TableAndMisspelledFallback)
{
    // Values 0 to 5 and 253 to 255 have a text of their own. The neighbours 6, 7, 252, 256 and -1
    // check the edges of both ranges and get the fallback, which is spelled differently from the
    // "Unknown" of 255.
    const std::pair<int, const char*> rows[] = {
        {0, "None"},       {1, "InvalidArgument"},      {2, "InvalidCrc"}, {3, "CounterOverflow"},
        {4, "EEPROMWriteError"}, {5, "OtherError"},     {253, "Timeout"},  {254, "InvalidResponseSize"},
        {255, "Unknown"},  {6, "Unkown"},               {7, "Unkown"},     {252, "Unkown"},
        {256, "Unkown"},   {-1, "Unkown"},
    };
    for (const auto& [value, text] : rows) EXPECT_EQ(Ultralight::errorToStr(static_cast<UL>(value)), text) << value;
}

TEST(UltralightTrace, PasswordNeverReachesTheTrace)
{
    Log::setLevel(Log::Debug);
    NFC::Log::Modules = 0xFF;
    LogCapture log;
    auto driver = NfcTesting::scriptedDriver();
    Ultralight ul(std::make_shared<NFC::ISO14443>(driver), hex("04112233445566"), {});
    // The number and the byte form of the password must lead to the same frame, so it is queued
    // twice.
    driver->expect(Op::TDX3).request(sealed("1BC0FFEE11")).reply(sealed("BEEF"));
    driver->expect(Op::TDX3).request(sealed("1BC0FFEE11")).reply(sealed("BEEF"));
    uint16_t ack = 0;
    EXPECT_EQ(ul.authenticatePass(0xC0FFEE11u, ack), UL::None);
    Bytes ackBytes;
    EXPECT_EQ(ul.authenticatePass(hex("C0FFEE11"), ackBytes), UL::None);
    driver->expect(Op::TDX3).request(sealed("3004")).reply({0x00});
    Bytes data;
    // Run for its trace alone, so the result is not looked at: the NAK still gives a request line
    // and an answer line.
    ul.read(4, data);

    const auto lines = log.messages();
    // Three exchanges with a request and an answer line each. The first four lines belong to the
    // two password commands, the last two to the read.
    ASSERT_EQ(lines.size(), 6u);
    // The answer is covered as well as the password: the marker must stand in all four lines, and
    // the acknowledge bytes BE EF may not.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].find("C0FFEE"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("BEEF"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(NFC::SensitiveExchange::Marker), std::string::npos) << lines[i];
    }
    // The command byte and the frame length stay visible: 1 command, 4 password and 2 CRC bytes
    // make 7.
    EXPECT_EQ(lines[0], std::string("[ISO14443]  > (  7) 1B") + NFC::SensitiveExchange::Marker);
    // Outside the password exchanges the trace is whole again.
    EXPECT_EQ(lines[4], "[ISO14443]  > (  4) " + hx(sealed("3004")));
    NfcTesting::expectScriptDone(*driver);
}

TEST(UltralightTrace, WritesHideOnlyTheSecretPages)
{
    Log::setLevel(Log::Debug);
    NFC::Log::Modules = 0xFF;
    LogCapture log;
    auto driver = NfcTesting::scriptedDriver();
    Ultralight ul(std::make_shared<NFC::ISO14443>(driver), hex("04112233445566"), {});
    // Key page, EV1 PWD and PACK on either chip, and a data page next to each.
    for (int page : {44, 47, 18, 19, 39, 40, 4, 20, 41}) {
        SCOPED_TRACE(page);
        log.clear();
        // The page number goes in as two hex digits: page 44 gives A2 2C, then the four data bytes
        // and the CRC.
        const Bytes frame = sealed(String::format("A2%02XC0FFEE11", page));
        driver->expect(Op::TDX3).request(frame).reply(hex("0A"));
        EXPECT_EQ(ul.write(page, hex("C0FFEE11")), UL::None);
        const auto lines = log.messages();
        ASSERT_FALSE(lines.empty());
        const bool secret = Ultralight::holdsSecret(page);
        // holdsSecret is the rule that write goes by. It must be true for the six secret pages in
        // the list and false for 4, 20 and 41.
        EXPECT_EQ(secret, page != 4 && page != 20 && page != 41);
        // A hidden frame shows only its first byte, so the page number disappears together with
        // the data. The length stays 8: command, page, 4 data and 2 CRC bytes.
        EXPECT_EQ(lines[0], secret ? std::string("[ISO14443]  > (  8) A2") + NFC::SensitiveExchange::Marker
                                   : "[ISO14443]  > (  8) " + hx(frame));
        // The hiding must end with the write; if it stayed on, the data page that follows in the
        // list would be hidden too.
        EXPECT_FALSE(NFC::SensitiveExchange::active());
    }
    NfcTesting::expectScriptDone(*driver);
}

// --- Classic --------------------------------------------------------------------------------

TEST_F(Chip, ClassicReportsType8AndSendsNothingForItsEmptyOperations)
{
    // The Classic object reports this type whatever the size of the card, in line with the reader
    // turning kind 4 into 8.
    EXPECT_EQ(classic->type(), NFC::Tag::MifareClassic4K);
    EXPECT_EQ(ul->type(), NFC::Tag::Ultralight);
    int value = 7;
    EXPECT_EQ(classic->login(Bytes(6, 0xFF), Classic::KeyA, 1), CL::Unknown);
    EXPECT_EQ(classic->readValueBlock(4, value), CL::Unknown);
    EXPECT_EQ(classic->writeValueBlock(4, 9), CL::Unknown);
    // The read returned Unknown without touching its output, so a caller must look at the result
    // before using the value.
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(driver->sentNothing());
}

TEST_F(Chip, ClassicFrames)
{
    // READ
    const Bytes block = seq(16, 0x30);
    driver->expect(Op::TDX3).request(sealed("3004")).reply(Sim::CardModel::withCrcA(block));
    Bytes data;
    EXPECT_EQ(classic->readDataBlock(4, data), CL::None);
    EXPECT_EQ(data, block);

    // WRITE in two parts, the data filled to 16 (or cut to it)
    driver->expect(Op::TDX3).request(sealed("A008")).reply({0x0A});
    // The two given bytes are followed by 14 zeros, and the CRC covers all 16.
    driver->expect(Op::TDX3).request(sealed("AABB0000000000000000000000000000")).reply({0x0A});
    EXPECT_EQ(classic->writeDataBlock(8, hex("AABB")), CL::None);
    driver->expect(Op::TDX3).request(sealed("A008")).reply({0x0A});
    // 18 bytes go in and only the first 16 are sent. The NAK to this second part becomes the
    // result of the whole write.
    driver->expect(Op::TDX3).request(Sim::CardModel::withCrcA(Bytes(block.begin(), block.end()))).reply({0x05});
    EXPECT_EQ(classic->writeDataBlock(8, NFC::Crypto::concat(block, hex("FFFF"))), CL::EEPROMWriteError);
    // With the first part refused, no data frame may follow, so none is queued.
    driver->expect(Op::TDX3).request(sealed("A008")).reply({0x04});
    EXPECT_EQ(classic->writeDataBlock(8, hex("AABB")), CL::CounterOverflow);

    // RESTORE: part 2 is four zero bytes and their CRC_A; the card's silence is its ACK.
    driver->expect(Op::TDX3).request(sealed("C205")).reply({0x0A});
    driver->expect(Op::TDX3).request(hex("000000000056")).fail();
    EXPECT_EQ(classic->restoreValueBlock(5), CL::None);

    // INCREMENT and DECREMENT: part 2 is exactly the value, least significant first, and its CRC_A.
    driver->expect(Op::TDX3).request(sealed("C106")).reply({0x0A});
    // 0x01020304 goes out as 04 03 02 01. The failed exchange stands for the silent card and
    // counts as success.
    driver->expect(Op::TDX3).request(sealed("04030201")).fail();
    EXPECT_EQ(classic->incrementValueBlock(6, 0x01020304), CL::None);
    // Four value bytes and two CRC bytes, with nothing added between or after them.
    EXPECT_EQ(driver->exchanges().back().data.size(), 6u);
    driver->expect(Op::TDX3).request(sealed("C007")).reply({0x0A});
    // The largest positive value, sent as FF FF FF 7F. This time the card answers with an ACK,
    // which is accepted just as silence is.
    driver->expect(Op::TDX3).request(sealed("FFFFFF7F")).reply({0x0A});
    EXPECT_EQ(classic->decrementValueBlock(7, 0x7FFFFFFF), CL::None);
}

TEST_F(Chip, ClassicValueOperationOutcomes)
{
    struct Case
    {
        const char* name;
        std::function<CL(Classic&)> op;
        std::string part1;
        Bytes reply1;
        std::string part2; // empty: not sent
        bool ok2;
        Bytes reply2;
        CL result;
    };
    // Silence means failure after part 1 but success after part 2. A NAK counts in either part. In
    // the last row the second answer starts with 0x01 but has three bytes, so it is not read as a
    // NAK and the operation succeeds.
    const Case cases[] = {
        {"restore, part 1 NAK", [](Classic& c) { return c.restoreValueBlock(1); }, "C201", {0x04}, "", true, {},
         CL::CounterOverflow},
        {"restore, part 1 times out", [](Classic& c) { return c.restoreValueBlock(1); }, "C201", {}, "", false, {},
         CL::Timeout},
        {"restore, part 2 NAK", [](Classic& c) { return c.restoreValueBlock(1); }, "C201", {0x0A}, "00000000", true,
         {0x04}, CL::CounterOverflow},
        {"increment, part 2 NAK", [](Classic& c) { return c.incrementValueBlock(2, 5); }, "C102", {0x0A}, "05000000",
         true, {0x06}, CL::OtherError},
        {"decrement, part 2 answers ACK", [](Classic& c) { return c.decrementValueBlock(2, 5); }, "C002", {0x0A},
         "05000000", true, {0x0A}, CL::None},
        {"decrement, part 2 answers more than a NAK", [](Classic& c) { return c.decrementValueBlock(2, 5); }, "C002",
         {0x0A}, "05000000", true, {0x01, 0x02, 0x03}, CL::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty first reply stands for a failed exchange, not for an answer of no bytes.
        if (c.reply1.empty())
            driver->expect(Op::TDX3).request(sealed(c.part1)).fail();
        else
            driver->expect(Op::TDX3).request(sealed(c.part1)).reply(c.reply1);
        // Nothing is queued when part 2 must not be sent, and the check at the end of the loop
        // catches the opposite case, a part 2 that was expected but never came.
        if (!c.part2.empty()) driver->expect(Op::TDX3).request(sealed(c.part2)).reply(c.reply2);
        EXPECT_EQ(c.op(*classic), c.result);
        NfcTesting::expectScriptDone(*driver);
    }
}

TEST_F(Chip, ClassicCopyStopsAtARefusedRestore)
{
    // A copy is a restore of the source block (C2 04), then a transfer to the target (B0 05).
    // After a refused restore the transfer must not be sent, or it would write whatever value the
    // card holds at that moment.
    driver->expect(Op::TDX3).request(sealed("C204")).reply({0x00});
    EXPECT_EQ(classic->copyValueBlock(4, 5), CL::InvalidArgument);
    EXPECT_EQ(driver->exchanges().size(), 1u);

    driver->expect(Op::TDX3).request(sealed("C204")).reply({0x0A});
    // The silent second part of the restore counts as success, so the copy goes on to the
    // transfer.
    driver->expect(Op::TDX3).request(sealed("00000000")).fail();
    driver->expect(Op::TDX3).request(sealed("B005")).reply({0x0A});
    EXPECT_EQ(classic->copyValueBlock(4, 5), CL::None);

    driver->expect(Op::TDX3).request(sealed("C204")).reply({0x0A});
    driver->expect(Op::TDX3).request(sealed("00000000")).fail();
    // The restore went well, so the result of the copy is that of the transfer.
    driver->expect(Op::TDX3).request(sealed("B005")).reply({0x02});
    EXPECT_EQ(classic->copyValueBlock(4, 5), CL::EEPROMWriteError);
}

} // namespace
