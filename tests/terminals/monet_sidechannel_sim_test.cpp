// The side-channel command set against the terminal simulator's card and SAM models and its
// faults: what the reader sends, the models carry out.
#include "MonetSideTesting.h"

#include "support/LogCapture.h"
#include "support/Process.h"

#include "sim/twn4/ModelFactory.h"

#include <gtest/gtest.h>

using namespace MonetReader;
using test::Bytes;
using test::hex;
using test::toHex;
using SideFault = Sim::MonetSimulator::SideFault;

namespace {

// Throws instead of using ASSERT, which gtest allows only in functions returning void; the error
// text of the factory then ends the test.
std::shared_ptr<Sim::CardModel> model(const std::string& json)
{
    std::string error;
    auto card = Sim::ModelFactory::card(json, error);
    if (!card)
        throw std::runtime_error(error);
    return card;
}

// Lends the card: placed in tap mode, it is announced and selected.
void lend(test::SimSideLink& link, const std::shared_ptr<Sim::CardModel>& card)
{
    // Tap mode is switched on before the card is placed, so the card arrives with the mode already
    // in force. A failed ASSERT below leaves this helper only, and the calling test goes on.
    link.sim->setTapMode(true);
    link.sim->placeCard(card);
    int type = 0;
    Bytes uid, ats;
    Result result = Success;
    std::string token;
    ASSERT_EQ(link.reader.searchTag(type, uid, ats, 2000, result, token, false), NonEMVcardDetected);
}

// Sends one card command and gives back the response, whose first byte is the card's status: AF
// when more frames follow, 00 when done. A wrong return code is reported with the command's bytes,
// but the test goes on.
Bytes apdu(SideChannelReader& reader, const Bytes& command, int expected = Success)
{
    Bytes response;
    EXPECT_EQ(reader.passThroughAPDU(command, response, 2000), expected) << toHex(command);
    return response;
}

TEST(MonetSideChannelOnSim, DesfireLongRecordWriteAndReadBack)
{
    test::SimSideLink link;
    lend(link, model(R"({"kind":"desfire"})"));
    ASSERT_TRUE(link.reader.checkDESFirePresence());
    // The version comes in three frames: 60 asks for it and two AF commands fetch the rest, the
    // last one closing with 00.
    EXPECT_EQ(toHex(apdu(link.reader, {0x60})).substr(0, 2), "AF");
    EXPECT_EQ(toHex(apdu(link.reader, {0xAF})).substr(0, 2), "AF");
    EXPECT_EQ(toHex(apdu(link.reader, {0xAF})).substr(0, 2), "00");

    // An application with a linear record file of 80-byte records, free access, plain.
    EXPECT_EQ(toHex(apdu(link.reader, hex("CA 112233 0F 01"))), "00");
    EXPECT_EQ(toHex(apdu(link.reader, hex("5A 112233"))), "00");
    // Sizes are three bytes, low byte first: 500000 is 80 bytes a record and 040000 is room for
    // four records.
    EXPECT_EQ(toHex(apdu(link.reader, hex("C1 01 00 EEEE 500000 040000"))), "00");
    Bytes record;
    // Gives 80 different values, from A0 at i = 0 to EF at i = 79, so a lost or swapped byte shows
    // in the comparison.
    for (int i = 0; i < 80; ++i)
        record.push_back(static_cast<uint8_t>(0xA0 ^ i));
    // The first frame (61 bytes) is kept and answered AF here; the rest follows with AF.
    Bytes first = hex("3B 01 000000 500000");
    first.insert(first.end(), record.begin(), record.begin() + 53);
    // AF and the remaining 80 - 53 = 27 bytes.
    Bytes second = {0xAF};
    second.insert(second.end(), record.begin() + 53, record.end());
    ASSERT_EQ(first.size(), 61u);
    // Emptied first, so that the check after the first part proves that nothing went to the
    // terminal for it.
    link.sim->clearSideFrames();
    EXPECT_EQ(toHex(apdu(link.reader, first)), "AF");
    EXPECT_TRUE(link.sim->sideFrames().empty());
    EXPECT_EQ(toHex(apdu(link.reader, second)), "00");
    // C7 commits the transaction; a record written to a DESFire record file cannot be read before
    // that.
    EXPECT_EQ(toHex(apdu(link.reader, {0xC7})), "00");

    // Offset 0 and count 0 ask for all the records, here the single one just written.
    Bytes back = apdu(link.reader, hex("BB 01 000000 000000"));
    ASSERT_FALSE(back.empty());
    Bytes data(back.begin() + 1, back.end());
    // The status byte leads every frame and is left out of data; a status other than AF ends the
    // loop, and the check after it wants 00.
    while (back[0] == 0xAF) {
        back = apdu(link.reader, {0xAF});
        ASSERT_FALSE(back.empty());
        data.insert(data.end(), back.begin() + 1, back.end());
    }
    EXPECT_EQ(back[0], 0x00);
    EXPECT_EQ(toHex(data), toHex(record));
}

TEST(MonetSideChannelOnSim, UltralightFrames)
{
    test::SimSideLink link;
    lend(link, model(R"({"kind":"ultralight-c","uid":"04A1A2A3A4A5A6"})"));
    // READ of page 4: 16 bytes, to which the reader adds the CRC_A the terminal took off.
    Bytes page;
    EXPECT_EQ(link.reader.sendCmdISO14443_3(hex("300426EE"), page, 30), Success);
    ASSERT_EQ(page.size(), 18u);
    // The CRC is taken over the 16 data bytes and compared low byte first, the order in which it
    // stands in the frame.
    const uint16_t crc = SideChannelReader::CRC(Bytes(page.begin(), page.begin() + 16));
    EXPECT_EQ(page[16], crc & 0xFF);
    EXPECT_EQ(page[17], crc >> 8);

    // WRITE of page 5: the ACK alone; reading from page 4 shows the bytes.
    Bytes write = hex("A205 11223344");
    const uint16_t wcrc = SideChannelReader::CRC(write);
    write.push_back(static_cast<uint8_t>(wcrc & 0xFF));
    write.push_back(static_cast<uint8_t>(wcrc >> 8));
    Bytes ack;
    EXPECT_EQ(link.reader.sendCmdISO14443_3(write, ack, 30), Success);
    EXPECT_EQ(toHex(ack), "0A");
    EXPECT_EQ(link.reader.sendCmdISO14443_3(hex("300426EE"), page, 30), Success);
    // A READ gives four pages of 4 bytes from the page asked for, so page 5 is hex digits 8 to 15.
    EXPECT_EQ(toHex(page).substr(8, 8), "11223344");
    EXPECT_TRUE(link.reader.isLUCcardPresent(0));
}

TEST(MonetSideChannelOnSim, SamSlotsAndSettings)
{
    test::SimSideLink link;
    std::string error;
    auto sam = Sim::ModelFactory::sam(R"({"kind":"mifaresam","variant":"av2"})", error);
    ASSERT_TRUE(sam) << error;
    // The simulator counts slots from 0 and the reader from 1: this SAM is the reader's slot 1,
    // and slot 2 stays empty.
    ASSERT_TRUE(link.sim->core()->insertSam(0, sam));

    EXPECT_EQ(link.reader.setSAMclock(1), Success);
    Bytes atr;
    EXPECT_EQ(link.reader.powerOnSAM(1, atr), Success);
    // The text compared next is 15 characters long; a shorter ATR would put end() - 15 before its
    // start.
    ASSERT_GE(atr.size(), 15u);
    EXPECT_EQ(std::string(atr.end() - 15, atr.end()), "MIFARE Plus SAM");
    Bytes version;
    int sw = 0;
    EXPECT_EQ(link.reader.SAMpassThroughAPDU(1, hex("8060000000"), version, sw), Success);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_FALSE(version.empty());
    // An empty slot answers with an error status.
    Bytes none;
    EXPECT_EQ(link.reader.powerOnSAM(2, none), GeneralError);
    EXPECT_EQ(link.reader.powerOffSAM(1), Success);

    EXPECT_EQ(link.reader.echo(), Success);
    EXPECT_EQ(link.reader.setHardwareUIconfig(3), Success);
    EXPECT_EQ(link.reader.passThroughEnable(1), Success);
    EXPECT_EQ(link.reader.setPassBackTimeout(hex("00000000")), Success);
    EXPECT_EQ(link.reader.nonEMVcardOver(2), Success);
    EXPECT_EQ(link.reader.setLEDs(0x05), Success);
    test::TempDir dir("monetsimaids");
    test::writeFile(dir.file("tagsrvd.conf"),
                    R"({"rfid": {"cardTypes": {"desfire": {"A9C004": "VornDESv3", "A9C002": "VornDESv1"}}}})");
    link.reader.setConfigPath(dir.file("tagsrvd.conf"));
    EXPECT_EQ(link.reader.configAIDs(), Success);

    // Read after the commands have run, to check what the simulator stored and not just that it
    // answered Success.
    const auto settings = link.sim->side().settings();
    // In ascending order, although the file names A9C004 first.
    EXPECT_EQ(settings.aids, (std::vector<std::string>{"A9C002", "A9C004"}));
    EXPECT_EQ(toHex(settings.samClock.at(1)), "0101011A020196");
    EXPECT_EQ(settings.uiConfig, 3);
    EXPECT_EQ(settings.passThrough, 1);
    EXPECT_EQ(settings.leds, 5);
    EXPECT_EQ(settings.nonEmvCardOver, 2);
    EXPECT_EQ(toHex(settings.passBackTimeout), "00000000");

    // One result byte for the two AIDs of the file: the counts differ, so configAIDs fails
    // although that byte is 00.
    link.sim->side().setAidResults(hex("00"));
    LogCapture log;
    EXPECT_EQ(link.reader.configAIDs(), AIDsConfigFailure);
    EXPECT_TRUE(log.contains("[Monet] AIDs Config Failure (Wrong Results Number)"));
}

// The simulator's faults, one per command, and what each command makes of them.
TEST(MonetSideChannelOnSim, FaultsTable)
{
    struct Case
    {
        const char* name;
        SideFault fault;
        int rc;
        std::vector<std::string> lines;
    };
    // Return codes: 200 for an error status, 201 for a missing one, 202 when the answer does not
    // come whole. Status 56 is turned into 200 without a line of its own, unlike 07. The last
    // value of a ShortBody fault is its delayMs: 1500 sends the rest late, a negative value never.
    const std::vector<Case> cases = {
        {"status 56", {SideFault::Kind::Status, 0x56}, 200, {"[Monet] Error received in SET_LEDS response: 200"}},
        {"status 07", {SideFault::Kind::Status, 0x07}, 200,
         {"[Monet] Erroneous status received: 7", "[Monet] Error received in SET_LEDS response: 200"}},
        {"status missing", {SideFault::Kind::MissingStatus}, 201,
         {"[Monet] Status not found in response", "[Monet] Malformed message received",
          "[Monet] Error received in SET_LEDS response: 201"}},
        {"no status byte", {SideFault::Kind::Plain}, 0, {}},
        {"two stale frames", {SideFault::Kind::Stale, 2}, 0, {}},
        {"a notification first", {SideFault::Kind::NotifyFirst}, 0, {}},
        {"a card notification first",
         {SideFault::Kind::NotifyFirst, 0, hex("38 00000000 04 11223344 00 00 000101")}, 0, {}},
        {"short body, never completed", {SideFault::Kind::ShortBody, 1, {}, -1}, 202,
         {"[Monet] Error receiving 2 bytes", "[Monet] Error received in SET_LEDS response: 202"}},
        // The rest comes after the wait: dropped before the next request.
        {"short body, completed late", {SideFault::Kind::ShortBody, 1, {}, 1500}, 202,
         {"[Monet] Error receiving 2 bytes", "[Monet] Error received in SET_LEDS response: 202"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SimSideLink link;
        link.sim->armSideFault(c.fault);
        // Stale frames go out when armed: they are on the connection before the request.
        if (c.fault.kind == SideFault::Kind::Stale) {
            // Waits up to 5 seconds for both frames to be recorded as sent, then for bytes to
            // reach the client; a request sent earlier could overtake the frames it is meant to
            // drop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (link.sim->sideFrames().size() < 2 && std::chrono::steady_clock::now() < deadline)
                ::usleep(1000);
            ASSERT_TRUE(link.client.available(2000));
        }
        LogCapture log;
        EXPECT_EQ(link.reader.setLEDs(0x21), c.rc);
        EXPECT_EQ(log.messages(), c.lines);
        // Sleeps 1500 + 200 = 1700 ms, so the late byte is there before the next request goes out.
        if (c.fault.kind == SideFault::Kind::ShortBody && c.fault.delayMs > 0)
            ::usleep(static_cast<useconds_t>(c.fault.delayMs) * 1000 + 200 * 1000);
        // A rest that never comes is still owed: only a new connection ends the wait for it.
        if (c.fault.kind == SideFault::Kind::ShortBody && c.fault.delayMs < 0) {
            // The answer has a body of 2 bytes and one of them came, which leaves one owed.
            EXPECT_EQ(link.transport.owed(), 1u);
            link.transport.reset();
        }
        // The next command gets its own answer.
        log.clear();
        // A value other than the 0x21 sent before, so the setting read back must come from this
        // second command.
        EXPECT_EQ(link.reader.setLEDs(0x22), Success);
        EXPECT_EQ(log.messages(), std::vector<std::string>{});
        EXPECT_EQ(link.sim->side().settings().leds, 0x22);
    }
}

} // namespace
