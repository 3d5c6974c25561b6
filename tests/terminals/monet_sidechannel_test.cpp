// The Monet side channel: its message, its framing and its command set, as request and
// answer bytes exchanged with a scripted terminal.
#include "MonetSideTesting.h"

#include "support/LogCapture.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>

using namespace MonetReader;
using test::Bytes;
using test::frame;
using test::hex;
using test::toHex;

namespace {

// Sets the log level before the first test runs. The tests compare whole lists of log lines, and
// the debug traces of frames would add to them.
struct InfoLevel : ::testing::Environment
{
    void SetUp() override { Log::setLevel(Log::Info); }
};
::testing::Environment* const infoLevel = ::testing::AddGlobalTestEnvironment(new InfoLevel);

// Writes a message as text for comparison: the parts in their order, C for command, S for status
// and D for any other tag, then the verdict. The body C1009100 gives "C=41 S=00 D=9100 valid"; a
// message without parts gives the verdict alone.
std::string describe(const SideChannelMsg& msg)
{
    std::string out;
    for (const auto& part : msg.parts()) {
        out += part.tag == TAGs::Command ? "C" : part.tag == TAGs::Status ? "S" : "D";
        out += "=" + toHex(part.value) + " ";
    }
    return out + (msg.valid() ? "valid" : "invalid");
}

TEST(MonetSideChannelMsg, DecodesBodiesAndSerializesRequests)
{
    struct Case
    {
        std::string body;
        std::string parts;
        std::vector<std::string> lines;
    };
    // The top bit of the first byte says whether a status byte follows, and the other seven bits
    // are the command. C1 is command 41 with a status; 53 has the bit clear, so the bytes after it
    // are all data. 80 alone announces a status that is not there and is invalid, while 01 alone
    // is valid.
    const std::vector<Case> cases = {
        {"8000", "C=00 S=00 valid", {}},
        {"80", "C=00 invalid", {"[Monet] Status not found in response"}},
        {"53000005AA", "C=53 D=000005AA valid", {}},
        {"C100D1D29100", "C=41 S=00 D=D1D29100 valid", {}},
        {"01", "C=01 valid", {}},
        {"FF56", "C=7F S=56 valid", {}},
        {"", "invalid", {"[Monet] Invalid TAG list detected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture log;
        auto msg = SideChannelMsg::make(hex(c.body));
        EXPECT_EQ(describe(*msg), c.parts);
        EXPECT_EQ(log.messages(), c.lines);
    }
    // Decoding again replaces the parts.
    SideChannelMsg msg(hex("8000"));
    msg.deserialize(hex("53AA"));
    EXPECT_EQ(describe(msg), "C=53 D=AA valid");
    // Popping finds a part by its tag; a tag the message does not have gives empty bytes, as the
    // status does here.
    EXPECT_EQ(toHex(msg.popTAG(TAGs::Data)), "AA");
    EXPECT_EQ(toHex(msg.popTAG(TAGs::Status)), "");
    EXPECT_FALSE(SideChannelMsg().valid());

    // A request carries its command with the top bit clear and no status byte: 41, then the data
    // as given. The two length bytes are not part of it; the transport adds them.
    auto request = SideChannelReader::makeCommand(PassThroughAPDU);
    request->pushTAG(TAGs::Data, hex("9060000000"));
    EXPECT_EQ(toHex(request->serialize()), "419060000000");
}

// CRC_A against the check values of ISO/IEC 14443-3 (annex B): 00 00 -> A0 1E, 12 34 -> 26 CF.
TEST(MonetSideChannelMsg, CrcA)
{
    // The result is a number whose low byte goes out first, so A0 1E on the air is 0x1EA0 here.
    EXPECT_EQ(SideChannelReader::CRC(hex("0000")), 0x1EA0);
    EXPECT_EQ(SideChannelReader::CRC(hex("1234")), 0xCF26);
    // With no input the result is the start value of CRC_A, 6363.
    EXPECT_EQ(SideChannelReader::CRC({}), 0x6363);
}

TEST(MonetSideChannelTransport, FramesRequestsAndDropsStaleFrames)
{
    test::SideLink link;
    Log::setLevel(Log::Debug);
    LogCapture log;
    // Two frames the terminal sent unasked are read, logged and dropped before the request.
    link.terminal.send(frame("0301") + frame("D300000001AA"));
    // Makes sure that unasked bytes have arrived before the request is made; otherwise they could
    // come after the dropping is done.
    ASSERT_TRUE(link.client.available(2000));
    link.terminal.serve({frame("C1009100")});
    auto request = SideChannelReader::makeCommand(PassThroughAPDU);
    request->pushTAG(TAGs::Data, hex("9060000000"));
    auto answer = link.transport.transceive(request, 2000);
    // Put back before the first ASSERT, since a failure there leaves the test and Debug would stay
    // on for the tests that follow.
    Log::setLevel(Log::Info);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(describe(*answer), "C=41 S=00 D=9100 valid");
    ASSERT_EQ(link.terminal.requests().size(), 1u);
    // The length is two bytes, high byte first, and counts the body alone: 0006 for the command
    // and five data bytes.
    EXPECT_EQ(toHex(link.terminal.requests()[0]), "0006419060000000");
    // The sent line shows the whole frame with its length bytes, 8 bytes here, while the received
    // lines show the body only: 2, 6 and 4 bytes.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[Monet] RX (  2): 0301",
                                  "[Monet] RX (  6): D300000001AA",
                                  "[Monet] TX (  8): 0006419060000000",
                                  "[Monet] RX (  4): C1009100",
                              }));
}

TEST(MonetSideChannelTransport, ReceiveTable)
{
    // What the terminal sends, then what each of two receives gives ("-" for null).
    struct Case
    {
        const char* name;
        Bytes traffic;
        std::string first;
        std::string second;
        std::vector<std::string> lines;
    };
    // An empty body and silence both give null without a log line, and so does half a length
    // field; a frame cut within its body is the one that logs an error. A message without its
    // status is still handed over, marked invalid, for the caller to judge.
    const std::vector<Case> cases = {
        {"whole", frame("8000") + frame("D3000000"), "C=00 S=00 valid", "C=53 S=00 D=0000 valid", {}},
        {"empty body", frame("") + frame("8000"), "-", "C=00 S=00 valid", {}},
        {"missing status", frame("80"), "C=00 invalid", "-", {"[Monet] Status not found in response"}},
        {"nothing", {}, "-", "-", {}},
        {"lone length byte", hex("00"), "-", "-", {}},
        // The cut frame gives nothing; its late bytes are skipped and the next frame is read.
        {"short body", hex("0005AABB"), "-", "-", {"[Monet] Error receiving 5 bytes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SideLink link;
        LogCapture log;
        // The traffic is sent in one go, so two frames may lie in the stream together and the
        // first receive must leave the second one untouched.
        link.terminal.send(c.traffic);
        auto show = [](const SideChannelMsgPtr& m) { return m ? describe(*m) : std::string("-"); };
        EXPECT_EQ(show(link.transport.receive(200)), c.first);
        EXPECT_EQ(show(link.transport.receive(100)), c.second);
        EXPECT_EQ(log.messages(), c.lines);
    }
}

TEST(MonetSideChannelTransport, LateBytesOfACutFrameAreDiscarded)
{
    test::SideLink link;
    LogCapture log;
    link.terminal.send(hex("0005AABB"));
    EXPECT_EQ(link.transport.receive(200), nullptr);
    // Five bytes were announced and two came. The transport remembers the other three, because the
    // stream has no marks to find the next frame by: its start is known only by counting.
    EXPECT_EQ(link.transport.owed(), 3u);
    // The rest comes in two pieces, then a whole frame; a lone length byte waits for its
    // partner.
    link.terminal.send(hex("CC"));
    EXPECT_EQ(link.transport.receive(100), nullptr);
    EXPECT_EQ(link.transport.owed(), 2u);
    // DD and EE settle the last two bytes owed. The 00 after them is already the first length byte
    // of the next frame and has to be kept over the receive that ends without a message.
    link.terminal.send(hex("DDEE00"));
    EXPECT_EQ(link.transport.receive(100), nullptr);
    EXPECT_EQ(link.transport.owed(), 0u);
    // Completes the length to 0002 and brings the body 8C00.
    link.terminal.send(hex("028C00"));
    auto msg = link.transport.receive(200);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(describe(*msg), "C=0C S=00 valid");
    // One line for the cut frame; skipping its late bytes adds none.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Monet] Error receiving 5 bytes"});

    // A command whose answer is cut gets 202; the late rest is dropped before the next
    // request, which gets its own answer.
    link.terminal.serve({hex("000388")});
    EXPECT_EQ(link.reader.setLEDs(1), Timeout);
    // The 0000 is the missing end of the cut body and not the length of an empty frame. The frame
    // after it was not asked for and is dropped as well.
    link.terminal.send(hex("0000") + frame("0301"));
    link.terminal.serve({frame("8C00")});
    EXPECT_EQ(link.reader.setLEDs(2), Success);
    const auto requests = link.terminal.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request is a whole new frame, and its answer 8C00 is matched to it although the
    // first command was given up.
    EXPECT_EQ(toHex(requests[1]), "00020C02");
    EXPECT_EQ(link.transport.owed(), 0u);
}

TEST(MonetSideChannelTransport, ClosedAndFailedConnections)
{
    test::SideLink link;
    link.terminal.send(hex("0005AA"));
    EXPECT_EQ(link.transport.receive(100), nullptr);
    // Announced 5, received 1. The count has to be forgotten with the connection, or the first
    // bytes of a new one would be swallowed as the rest of this frame.
    EXPECT_EQ(link.transport.owed(), 4u);
    link.terminal.closeConnection();
    // The end of the stream closes the client and forgets what was owed.
    EXPECT_EQ(link.transport.receive(100), nullptr);
    EXPECT_EQ(link.transport.owed(), 0u);
    EXPECT_FALSE(link.client.connected());

    // Starts here so that the line about the cut frame above is not among those compared.
    LogCapture log;
    // On the closed client the sending fails, and transceive gives null at once with the line for
    // the failed send.
    EXPECT_EQ(link.transport.transceive(SideChannelReader::makeCommand(Echo), 100), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Monet] Error sending TCP message"});

    // A body the two length bytes cannot announce is not sent.
    test::SideLink other;
    log.clear();
    auto big = SideChannelReader::makeCommand(SetPassBackTimeout);
    // MaxBody data bytes and the command byte make a body of 65536 bytes, one more than two length
    // bytes can express. A link of its own is used because the first one is closed, which would
    // fail the sending for another reason.
    big->pushTAG(TAGs::Data, Bytes(SideChannelTransport::MaxBody, 0));
    EXPECT_FALSE(other.transport.transmit(big));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Monet] Message body too long to send: 65536 bytes"});
}

} // namespace

namespace {

// Takes the response by reference, so a caller can name the same buffer in the call that fills it:
// summary(r.powerOnSAM(1, atr), atr) reads atr after the command has run.
std::string summary(int rc, const Bytes& response)
{
    return std::to_string(rc) + " resp=" + toHex(response);
}

// One command byte, then count bytes counting up from start: filled(0xAF, 20, 0x40) is AF, 40, 41
// and so on to 53. A rising pattern shows lost or misplaced bytes when parts are joined.
Bytes filled(uint8_t first, size_t count, uint8_t start)
{
    Bytes out = {first};
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(start + i));
    return out;
}

std::string framed(const Bytes& body) { return toHex(frame(body)); }

// Each case: what the reader is asked, what the terminal answers to each request in turn
// (nothing: silence), the requests it got, the outcome and the lines logged.
struct CommandCase
{
    const char* name;
    // Runs the command and gives its return code, and often the response, as text to compare with
    // outcome.
    std::function<std::string(SideChannelReader&)> op;
    // One entry for each request the terminal gets. An entry holds raw bytes, so it may be several
    // frames in a row, of which the reader has to find its own.
    std::vector<Bytes> answers;
    // Whole frames in hex, including the two length bytes. The list is compared in full, so a
    // request sent too often or not at all fails the case.
    std::vector<std::string> requests;
    std::string outcome;
    std::vector<std::string> lines;
};

// Every case gets a new link and with it a new reader: a stored first part, owed bytes or the SAM
// time-out flag of one case cannot change the next.
void runCommandCases(const std::vector<CommandCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SideLink link;
        // The answers are laid out before the command runs, since the command sends its request
        // and waits within one call.
        link.terminal.serve(c.answers);
        LogCapture log;
        EXPECT_EQ(c.op(link.reader), c.outcome);
        std::vector<std::string> requests;
        for (const auto& r : link.terminal.requests())
            requests.push_back(toHex(r));
        EXPECT_EQ(requests, c.requests);
        // Compared as a complete list in order, so an extra line fails a case as a missing one
        // does.
        EXPECT_EQ(log.messages(), c.lines);
    }
}

TEST(MonetSideChannelCommands, SimpleCommandsAndEcho)
{
    auto code = [](int rc) { return std::to_string(rc); };
    // An answer is known by its command byte with the top bit set: LEDs go out as 0C and come back
    // as 8C. Frames of other commands are passed over until the wait ends, and notifications alone
    // therefore end in 202. The results are 200 for an error status, 201 for a missing status
    // where one is announced and 202 for silence; status 56 gives 200 without the line about an
    // erroneous status. An answer with the top bit clear has no status to check and counts as
    // success.
    const std::vector<CommandCase> cases = {
        {"echo", [&](SideChannelReader& r) { return code(r.echo()); }, {frame("800099")}, {"00020099"}, "0",
         {"[Monet] ECHO command received ===> Check echo byte"}},
        {"echo skips other frames", [&](SideChannelReader& r) { return code(r.echo()); },
         {frame("0301") + frame("D3000000") + frame("8C00") + frame("800099")}, {"00020099"}, "0",
         {"[Monet] ECHO command received ===> Check echo byte"}},
        {"echo wrong byte", [&](SideChannelReader& r) { return code(r.echo()); }, {frame("800098")}, {"00020099"},
         "200", {"[Monet] ECHO command received ===> Check echo byte", "[Monet] ECHO command error"}},
        {"echo without data", [&](SideChannelReader& r) { return code(r.echo()); }, {frame("8000")}, {"00020099"},
         "200", {"[Monet] ECHO command received ===> Check echo byte", "[Monet] ECHO command error"}},
        {"echo silence", [&](SideChannelReader& r) { return code(r.echo()); }, {{}}, {"00020099"}, "202",
         {"[Monet] Error 202 occurred while receiving message"}},
        {"echo error status", [&](SideChannelReader& r) { return code(r.echo()); }, {frame("8011")}, {"00020099"},
         "200", {"[Monet] Erroneous status received: 17", "[Monet] Error 200 occurred while receiving message"}},
        {"UI config", [&](SideChannelReader& r) { return code(r.setHardwareUIconfig(3)); }, {frame("8800")},
         {"00020803"}, "0", {}},
        {"UI config error", [&](SideChannelReader& r) { return code(r.setHardwareUIconfig(3)); }, {frame("8812")},
         {"00020803"}, "200",
         {"[Monet] Erroneous status received: 18", "[Monet] Error received in setHardwareUIconfig response: 200"}},
        {"LEDs status 56 not logged", [&](SideChannelReader& r) { return code(r.setLEDs(0x21)); }, {frame("8C56")},
         {"00020C21"}, "200", {"[Monet] Error received in SET_LEDS response: 200"}},
        {"LEDs error status", [&](SideChannelReader& r) { return code(r.setLEDs(0x21)); }, {frame("8C11")},
         {"00020C21"}, "200", {"[Monet] Erroneous status received: 17", "[Monet] Error received in SET_LEDS response: 200"}},
        {"pass-through enable silence", [&](SideChannelReader& r) { return code(r.passThroughEnable(1)); }, {{}},
         {"00024001"}, "202", {}},
        {"card over, status missing", [&](SideChannelReader& r) { return code(r.nonEMVcardOver(2)); }, {frame("80")},
         {"00023902"}, "201",
         {"[Monet] Status not found in response", "[Monet] Malformed message received",
          "[Monet] Error received in NonEMVcardOver response: 201"}},
        {"pass-back time-out, answer without status",
         [&](SideChannelReader& r) { return code(r.setPassBackTimeout(hex("00000000"))); }, {frame("55")},
         {"00055500000000"}, "0", {}},
        {"pass-back time-out silence",
         [&](SideChannelReader& r) { return code(r.setPassBackTimeout(hex("00000000"))); }, {{}},
         {"00055500000000"}, "202", {"[Monet] Error received in SetPassBackTimeout response: 202"}},
        {"SAM power on",
         [&](SideChannelReader& r) {
             // Starts empty; the ATR is the answer's data without its status, so E0003BDF18 gives
             // 3BDF18.
             Bytes atr;
             return summary(r.powerOnSAM(1, atr), atr);
         },
         {frame("E0003BDF18")}, {"00026001"}, "0 resp=3BDF18", {}},
        {"SAM power on error",
         [&](SideChannelReader& r) {
             // Still empty after an error status: the outcome ends in "resp=" with nothing behind
             // it.
             Bytes atr;
             return summary(r.powerOnSAM(4, atr), atr);
         },
         {frame("E021")}, {"00026004"}, "200 resp=",
         {"[Monet] Erroneous status received: 33", "[Monet] Error received in SAMPowerOn response: 200"}},
        {"SAM power off", [&](SideChannelReader& r) { return code(r.powerOffSAM(2)); }, {frame("E100")}, {"00026102"},
         "0", {}},
        {"SAM clock of slot 1", [&](SideChannelReader& r) { return code(r.setSAMclock(1)); }, {frame("E300")},
         {"000963010101011A020196"}, "0", {}},
        // A notification between a request and its answer is not the answer.
        {"notifications skipped", [&](SideChannelReader& r) { return code(r.setLEDs(1)); },
         {frame("0301") + frame("B800") + frame("50") + frame("D100") + frame("52") + frame("D3000000040102") +
          frame("0102") + frame("8C00")},
         {"00020C01"}, "0", {}},
        {"only notifications", [&](SideChannelReader& r) { return code(r.setLEDs(1)); },
         {frame("0304") + frame("50")}, {"00020C01"}, "202", {"[Monet] Error received in SET_LEDS response: 202"}},
    };
    runCommandCases(cases);
}

TEST(MonetSideChannelCommands, CardPassThrough)
{
    // Builds an operation from a command and what the response buffer holds beforehand. A case
    // that passes EE sees whether a failure clears the buffer or leaves it: a wrong SW1 clears it,
    // an error status of the terminal keeps it. The lambda is mutable because the call writes into
    // its own copy.
    auto apdu = [](Bytes command, Bytes response = {}) {
        return [command, response](SideChannelReader& r) mutable {
            return summary(r.passThroughAPDU(command, response, 300), response);
        };
    };
    // Too long to go out as one card command, so the reader keeps it and itself answers AF, as a
    // card would.
    const Bytes first60 = filled(0x3B, 60, 0x00);    // 3B and 60 data bytes
    const Bytes second20 = filled(0xAF, 20, 0x40);   // AF and 20 data bytes
    // 55 data bytes still go out at once, the counterpart to the 60 above.
    const Bytes at55 = filled(0x3B, 55, 0x00);
    // The two parts leave as one command: 3B becomes 8B, the AF of the second part falls away, and
    // the length is 0x50, which is 60 + 20 = 80 data bytes. The 00 at the end closes the APDU as
    // it does for short commands.
    Bytes longWrite = hex("4190 8B000050") + Bytes(first60.begin() + 1, first60.end()) +
                      Bytes(second20.begin() + 1, second20.end()) + hex("00");
    Bytes at55Request = hex("41903B000037") + Bytes(at55.begin() + 1, at55.end()) + hex("00");
    // What an AF command looks like when no first part is stored: it is wrapped as it stands, with
    // the length 0x14 for its 20 data bytes.
    Bytes afRequest = hex("4190AF000014") + Bytes(second20.begin() + 1, second20.end()) + hex("00");
    // Takes a frame with its CRC, whose last two bytes are not sent on: 300426EE leaves as 3004.
    // The time field goes out high byte first, 30 as 001E and 0x1234 as 1234. In the answer two
    // bytes follow the status before the card's data; fewer than that give 201. A frame of one
    // byte has no room for a CRC and is refused without a request.
    auto iso = [](std::string frameHex, int timeField, Bytes response = {}) {
        return [frameHex, timeField, response](SideChannelReader& r) mutable {
            return summary(r.sendCmdISO14443_3(hex(frameHex), response, timeField), response);
        };
    };
    // Sends the card command 20 and takes the refusal 91 1C as proof that a card is there. 91 00,
    // another SW1 and silence are all read as a removed card.
    auto present = [](SideChannelReader& r) { return std::string(r.checkDESFirePresence() ? "true" : "false"); };
    // Present when the version command 60 is answered without error, even with no version data.
    // After the failure tried here a second request, 3902, follows: the same one nonEMVcardOver(2)
    // sends.
    auto lucPresent = [](SideChannelReader& r) { return std::string(r.isLUCcardPresent(0) ? "true" : "false"); };

    // The card's command byte is wrapped as 90, the byte, 00 00, then a length and data if it has
    // data, then 00: 5A112233 becomes 905A00000311223300. On the way back SW1 has to be 91 and SW2
    // moves to the front as the status, so D1D29100 becomes 00D1D2. A single answer byte counts as
    // SW2 with an SW1 of 00 and fails. For ISO 14443-3 frames the reader appends a CRC to the
    // card's data, except to the one-byte acknowledgement 0A; a refusal of 00 does get one and
    // becomes 00FE51.
    const std::vector<CommandCase> cases = {
        {"single command byte", apdu({0x60}), {frame("C100D1D29100")}, {"0006419060000000"}, "0 resp=00D1D2", {}},
        {"command with data", apdu(hex("5A112233")), {frame("C1009100")}, {"000A41905A000003112233" "00"},
         "0 resp=00", {}},
        {"wrong SW1", apdu({0x60}, hex("EE")), {frame("C100D16A82")}, {"0006419060000000"}, "200 resp=",
         {"[Monet] Error in passThroughAPDU - SW1SW2 received: 0x6A82"}},
        {"no SW1SW2", apdu({0x60}, hex("EE")), {frame("C10091")}, {"0006419060000000"}, "200 resp=",
         {"[Monet] Error in passThroughAPDU - SW1SW2 received: 0x0091"}},
        {"error status keeps the response", apdu({0x60}, hex("EE")), {frame("C111")}, {"0006419060000000"},
         "200 resp=EE",
         {"[Monet] Erroneous status received: 17", "[Monet] Error received in passThroughAPDU response: 200"}},
        {"answer without status byte", apdu({0x60}), {frame("41AA9100")}, {"0006419060000000"}, "0 resp=00AA", {}},
        {"long record write",
         [&](SideChannelReader& r) {
             // One buffer serves both calls: it holds AF after the first, which sends nothing, and
             // 00 after the second. The single answer of this case belongs to the joined request.
             Bytes resp;
             std::string out = summary(r.passThroughAPDU(first60, resp, 300), resp);
             return out + " / " + summary(r.passThroughAPDU(second20, resp, 300), resp);
         },
         {frame("C1009100")}, {framed(longWrite)}, "0 resp=AF / 0 resp=00",
         {"[Monet] Store data of 0x3B command and return 0xAF",
          "[Monet] APDU command = Stored first part data + Second part data"}},
        {"55 data bytes go at once", apdu(at55), {frame("C1009100")}, {framed(at55Request)}, "0 resp=00", {}},
        {"stored part dropped by another command",
         [&](SideChannelReader& r) {
             Bytes resp;
             std::string out = summary(r.passThroughAPDU(first60, resp, 300), resp);
             // The command 60 in between discards the stored part, so the AF command that follows
             // goes out alone and the card refuses it with AE. Were the part kept, old data would
             // be joined to a write it does not belong to.
             out += " / " + summary(r.passThroughAPDU({0x60}, resp, 300), resp);
             return out + " / " + summary(r.passThroughAPDU(second20, resp, 300), resp);
         },
         {frame("C1009100"), frame("C100AE")}, {"0006419060000000", framed(afRequest)},
         "0 resp=AF / 0 resp=00 / 200 resp=",
         {"[Monet] Store data of 0x3B command and return 0xAF",
          "[Monet] Error in passThroughAPDU - SW1SW2 received: 0x00AE"}},
        {"presence 91 1C", present, {frame("C1009A1C") }, {"0006419020000000"}, "false",
         {"[Monet] Card removed (SW1SW2 received: 0x9A1C)"}},
        {"presence", present, {frame("C100911C")}, {"0006419020000000"}, "true", {}},
        {"presence 91 00", present, {frame("C1009100")}, {"0006419020000000"}, "false",
         {"[Monet] Card removed (SW1SW2 received: 0x9100)"}},
        {"presence silence", present, {{}}, {"0006419020000000"}, "false",
         {"[Monet] Card removed (Error returned: 202)"}},
        {"ISO 14443-3 read", iso("300426EE", 30),
         {frame("CF00" "0000" "04A1B2C3D4E5F6801122334455667788")}, {"00084F001E0700103004"},
         "0 resp=04A1B2C3D4E5F6801122334455667788BD72", {}},
        {"Ultralight write ACK", iso("A205010203043C5C", 30), {frame("CF0000040A")}, {"000C4F001E050030A20501020304"},
         "0 resp=0A", {}},
        {"Ultralight write NAK gets a CRC", iso("A205010203043C5C", 30), {frame("CF00000400")},
         {"000C4F001E050030A20501020304"}, "0 resp=00FE51", {}},
        {"GET_VERSION fails: dummy version", iso("60F832", 30, hex("EE")), {frame("CF11")}, {"00074F001E07000860"},
         "200 resp=9999999999999999",
         {"[Monet] Erroneous status received: 17", "[Monet] Error received in ISO14443-3 response: 200",
          "[Monet] Error during LUC Get Version command ===> Return dummy version!"}},
        {"GET_VERSION without CRC fails", iso("600000", 30, hex("EE")), {{}}, {"00074F001E07000860"}, "202 resp=EE",
         {"[Monet] Error received in ISO14443-3 response: 202"}},
        {"answer without the leading field", iso("300426EE", 0x1234), {frame("CF0000")}, {"00084F12340700103004"},
         "201 resp=", {"[Monet] ISO14443-3 answer of 1 bytes is too short"}},
        {"frame without room for a CRC", iso("30", 30), {}, {}, "200 resp=",
         {"[Monet] ISO14443-3 frame of 1 bytes not sent"}},
        {"LUC present", lucPresent, {frame("CF00000004")}, {"00074F001E07000860"}, "true", {}},
        {"LUC removed", lucPresent, {frame("CF11"), frame("B900")}, {"00074F001E07000860", "00023902"}, "false",
         {"[Monet] Erroneous status received: 17", "[Monet] Error received in ISO14443-3 response: 200"}},
    };
    runCommandCases(cases);
}

TEST(MonetSideChannelCommands, SamSlots)
{
    auto sam = [](Bytes apdu, Bytes response = {}) {
        return [apdu, response](SideChannelReader& r) mutable {
            // Starts at -1, which no status word equals, to show whether the call set it. It stays
            // -1 after silence and after an error status of the terminal, and becomes 0 when the
            // answer is too short to hold a status word.
            int sw = -1;
            // Kept in a variable first: response, sw and the flag may be read only once the call
            // has returned, and the order in which the operands of one long + expression are
            // worked out is not fixed.
            const int rc = r.SAMpassThroughAPDU(1, apdu, response, sw);
            return summary(rc, response) + " sw=" + std::to_string(sw) + " flag=" + (r.samCmdTimeout() ? "1" : "0");
        };
    };
    // The request is 62, the slot and the APDU unchanged. The last two bytes of the answer become
    // sw and are cut off the response: 01029000 gives 0102 and 0x9000, printed as 36864. With 6F00
    // the caller's buffer stays as it was, but sw is still set, to 28416. Only silence raises the
    // time-out flag; a short answer or an error status does not.
    const std::vector<CommandCase> cases = {
        {"success", sam(hex("8060000000")), {frame("E20001029000")}, {"000762018060000000"}, "0 resp=0102 sw=36864 flag=0",
         {}},
        {"6F 00", sam(hex("8060000000"), hex("EE")), {frame("E2006F00")}, {"000762018060000000"},
         "200 resp=EE sw=28416 flag=0", {"[Monet] Error in passThroughAPDU - SW1SW2 received: 0x6F00"}},
        {"silence", sam(hex("8060000000")), {{}}, {"000762018060000000"}, "202 resp= sw=-1 flag=1",
         {"[Monet] Error received in passThroughAPDU response: 202", "[Monet] SAM command timeout ===> Set m_SAMcmdTimeout"}},
        {"one byte", sam(hex("8060000000")), {frame("E20090")}, {"000762018060000000"}, "200 resp= sw=0 flag=0",
         {"[Monet] SAM answer of 1 bytes without SW1SW2"}},
        {"error status", sam(hex("80")), {frame("E233")}, {"0003620180"}, "200 resp= sw=-1 flag=0",
         {"[Monet] Erroneous status received: 51", "[Monet] Error received in passThroughAPDU response: 200"}},
        // A valid answer clears the flag a time-out set.
        {"time-out, then an answer",
         [](SideChannelReader& r) {
             // Written out instead of using sam() because both calls must go to the same reader:
             // the flag is part of its state and each new reader starts with it clear.
             Bytes resp;
             int sw = -1;
             std::string out = std::to_string(r.SAMpassThroughAPDU(2, hex("8060000000"), resp, sw));
             out += r.samCmdTimeout() ? " flag=1" : " flag=0";
             out += " " + std::to_string(r.SAMpassThroughAPDU(2, hex("8060000000"), resp, sw));
             return out + (r.samCmdTimeout() ? " flag=1" : " flag=0");
         },
         {{}, frame("E2009000")}, {"000762028060000000", "000762028060000000"}, "202 flag=1 0 flag=0",
         {"[Monet] Error received in passThroughAPDU response: 202", "[Monet] SAM command timeout ===> Set m_SAMcmdTimeout"}},
    };
    runCommandCases(cases);
}

TEST(MonetSideChannelCommands, ConfigAIDsFromTheDaemonsFile)
{
    test::TempDir dir("monetaids");
    // The AIDs stand in descending order here and are expected ascending in the request.
    test::writeFile(dir.file("two.conf"), R"({"rfid": {"cardTypes": {"desfire": {"A9C004": "VornDESv3", "A9C002": "VornDESv1"}}}})");
    // One name has letters outside the hex digits, one has only three digits; both are skipped
    // with a line each. The third is in small letters and is accepted.
    test::writeFile(dir.file("odd.conf"), R"({"rfid": {"cardTypes": {"desfire": {"XYZ123": "x", "F00": "y", "a9c002": "z"}}}})");
    test::writeFile(dir.file("none.conf"), R"({"rfid": {"cardTypes": {"ultralight": ["VornLUC"]}}})");
    // Cut off after the first key, so the text does not parse.
    test::writeFile(dir.file("broken.conf"), "{\"rfid\": ");
    // Sets the path just before configAIDs reads the file. The path is worked out when the table
    // is built and kept in the lambda; the empty name stands for the directory itself, which is
    // refused as not being a regular file.
    auto with = [&](std::string name) {
        return [path = dir.file(name)](SideChannelReader& r) {
            r.setConfigPath(path);
            return std::to_string(r.configAIDs());
        };
    };
    const std::string init = "0005300102030" "4";
    // After the command 31 and the four bytes also sent with 30, each AID takes five bytes: 01,
    // its length 03 and its three bytes. That makes 1 + 4 + 2 * 5 = 15, or 000F; with one AID it
    // is 10, or 000A.
    const std::string two = "000F31010203040103A9C0020103A9C004";
    // The same form with the two built-in AIDs, used when the file gives none, whether it is
    // missing, unreadable or has no desfire member.
    const std::string defaults = "000F31010203040103A9C0020103A9C003";
    const std::string missing = dir.file("missing.conf");
    // Request 31 follows only after 30 has succeeded. Its answer must hold one result byte for
    // each AID sent, and each must be 00; another count or another value gives 208. The count is
    // that of the AIDs sent, not of those found: with none found the two defaults go out, and a
    // single result byte is still wrong. A file that cannot be used is logged but does not fail
    // the command.
    const std::vector<CommandCase> cases = {
        {"two AIDs", with("two.conf"), {frame("B000"), frame("B1000000")}, {init, two}, "0",
         {"[Monet] AIDs Number Found: 2"}},
        {"one result byte for two", with("two.conf"), {frame("B000"), frame("B10000")}, {init, two}, "208",
         {"[Monet] AIDs Number Found: 2", "[Monet] AIDs Config Failure (Wrong Results Number)"}},
        {"no result bytes", with("two.conf"), {frame("B000"), frame("B100")}, {init, two}, "208",
         {"[Monet] AIDs Number Found: 2", "[Monet] AIDs Config Failure (Wrong Results Number)"}},
        {"a rejected AID", with("two.conf"), {frame("B000"), frame("B1000005")}, {init, two}, "208",
         {"[Monet] AIDs Number Found: 2", "[Monet] AIDs Config Failure: 5"}},
        {"AddAID error", with("two.conf"), {frame("B000"), frame("B156")}, {init, two}, "200",
         {"[Monet] AIDs Number Found: 2", "[Monet] Error received in AddAID response: 200"}},
        {"InitAIDlist error", with("two.conf"), {frame("B011")}, {init}, "200",
         {"[Monet] Erroneous status received: 17", "[Monet] Error received in InitAIDlist response: 200"}},
        {"names that are not AIDs", with("odd.conf"), {frame("B000"), frame("B10000")}, {init, "000A31010203040103A9C002"},
         "0",
         {"[Monet] AID F00 skipped: not hexadecimal", "[Monet] AID XYZ123 skipped: not hexadecimal",
          "[Monet] AIDs Number Found: 1"}},
        {"no desfire member", with("none.conf"), {frame("B000"), frame("B10000")}, {init, defaults}, "208",
         {"[Monet] AIDs Number Found: 0", "[Monet] No AIDs Found ===> Using default AIDs (A9C002, A9C003)",
          "[Monet] AIDs Config Failure (Wrong Results Number)"}},
        {"not JSON", with("broken.conf"), {frame("B000"), frame("B1000000")}, {init, defaults}, "0",
         {"[Monet] Cannot read the AIDs from " + dir.file("broken.conf") + ": not JSON", "[Monet] AIDs Number Found: 0",
          "[Monet] No AIDs Found ===> Using default AIDs (A9C002, A9C003)"}},
        {"missing file", with("missing.conf"), {frame("B000"), frame("B1000000")}, {init, defaults}, "0",
         {"[Monet] Cannot read the AIDs from " + missing + ": No such file or directory",
          "[Monet] AIDs Number Found: 0", "[Monet] No AIDs Found ===> Using default AIDs (A9C002, A9C003)"}},
        {"a directory", with(""), {frame("B000"), frame("B1000000")}, {init, defaults}, "0",
         {"[Monet] Cannot read the AIDs from " + dir.file("") + ": not a regular file", "[Monet] AIDs Number Found: 0",
          "[Monet] No AIDs Found ===> Using default AIDs (A9C002, A9C003)"}},
    };
    runCommandCases(cases);
}

} // namespace

namespace {

// Echo at its real waits: frames that are not the echo keep coming, and after ten seconds
// it gives up.
TEST(MonetSideChannelCommands, EchoGivesUpAfterTenSecondsOfOtherFrames)
{
    // Passing false leaves the waits at their real length, so this test takes more than ten
    // seconds.
    test::SideLink link(false);
    std::atomic<bool> stop{false};
    // Runs on a thread of its own that refers to stop by reference. It waits for the request
    // before it sends, since frames sent earlier would be dropped as stale.
    link.terminal.run([&stop](test::ScriptedTerminal& t) {
        (void)t.readFrame();
        // 40 frames at half-second steps last about 20 seconds, well past the limit under test, so
        // the terminal does not fall silent first. The pause is shorter than any wait that would
        // end in silence.
        for (int i = 0; i < 40 && !stop; ++i) {
            t.send(frame("8C00"));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.reader.echo(), Timeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    // Must come before the end of the test: stop is destroyed before link, and the thread still
    // reads it.
    link.terminal.join();
    EXPECT_GE(elapsed, std::chrono::seconds(11));
    // Differs from the line for a silent terminal, "Error 202 occurred while receiving message",
    // although both return Timeout.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Monet] Timeout occurred while waiting for card"});
}

} // namespace

namespace {

// The independent Python peer reads the requests with its own framing and answers them.
TEST(MonetSidePeer, PythonTerminalReadsTheRequests)
{
    const uint16_t port = test::freeTcpPort("127.0.0.2");
    test::TempDir dir("monetpeer");
    test::writeFile(dir.file("tagsrvd.conf"), R"({"rfid":{"cardTypes":{"desfire":{"A9C002":"a","A9C004":"b"}}}})");
    test::Process::Options opt;
    // The peer reports through its standard output, both the ready line and the requests it has
    // read.
    opt.captureStdout = true;
    // The answers are used up in the order of the calls below. There are six for seven calls,
    // because the first part of the long write is kept by the reader and not sent.
    test::Process peer({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/terminals/monet_peer.py", "side", "--port",
                        std::to_string(port), "--answer", "E300", "--answer", "B000", "--answer", "B1000000",
                        "--answer", "C1009100", "--answer", "CF000000" "04A1B2C3D4E5F6801122334455667788", "--answer",
                        "E20001029000"},
                       opt);
    // Connecting before the peer has reported ready could find nobody listening on the port.
    ASSERT_TRUE(peer.waitFor("ready", 10000));
    TCPClient client;
    client.setWriteTimeout(10000);
    client.connect("127.0.0.2", port);
    SideChannelTransport transport(client);
    SideChannelReader reader(transport);
    reader.setConfigPath(dir.file("tagsrvd.conf"));

    EXPECT_EQ(reader.setSAMclock(1), Success);
    EXPECT_EQ(reader.configAIDs(), Success);
    // Eight header bytes and 53 data bytes make 61; the remaining 27 of the 80 go into the second
    // part behind AF.
    Bytes first = hex("3B 01 000000 500000");
    for (int i = 0; i < 53; ++i)
        first.push_back(static_cast<uint8_t>(i));
    Bytes second = {0xAF};
    for (int i = 53; i < 80; ++i)
        second.push_back(static_cast<uint8_t>(i));
    Bytes response;
    EXPECT_EQ(reader.passThroughAPDU(first, response, 3000), Success);
    EXPECT_EQ(reader.passThroughAPDU(second, response, 3000), Success);
    // The card's status alone: 9100 carried no data.
    EXPECT_EQ(toHex(response), "00");
    EXPECT_EQ(reader.sendCmdISO14443_3(hex("300426EE"), response, 30), Success);
    EXPECT_EQ(toHex(response), "04A1B2C3D4E5F6801122334455667788BD72");
    int sw = 0;
    EXPECT_EQ(reader.SAMpassThroughAPDU(2, hex("8060000000"), response, sw), Success);
    EXPECT_EQ(toHex(response), "0102");

    // One line in braces is expected for each of the six requests. They are waited for because the
    // peer may still be writing when the last answer is already here.
    ASSERT_GE(peer.waitLine([](const std::string& l) { return l.size() > 1 && l[0] == '{'; }, 5000, 6), 0);
    std::vector<std::string> seen;
    for (const auto& line : peer.lines()) {
        // Passes over the lines that are not reports, such as the ready line.
        if (line.empty() || line[0] != '{')
            continue;
        const auto d = nlohmann::json::parse(line);
        EXPECT_TRUE(d.value("lengthOk", false)) << line;
        // A member missing from the report turns into -1 or an empty text, so it shows as a
        // difference below and does not throw.
        seen.push_back(std::to_string(d.value("length", -1)) + " " + d.value("code", std::string()) + " " +
                       d.value("data", std::string()));
    }
    std::string record;
    for (int i = 0; i < 80; ++i)
        record += String::format("%02X", i);
    // In the joined write 0x57 is 87: seven header bytes after the command byte and 80 record
    // bytes. With the command 41, the five bytes 908B000057 and the closing 00 the body is 1 + 5 +
    // 87 + 1 = 94 bytes, the length the peer counted for itself.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "9 63 010101011A020196",
                        "5 30 01020304",
                        "15 31 01020304" "0103A9C002" "0103A9C004",
                        "94 41 908B000057" "01000000500000" + record + "00",
                        "8 4F 001E0700103004",
                        "7 62 028060000000",
                    }));
    client.close();
}

} // namespace
