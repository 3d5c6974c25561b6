// TWN4 framing: byte-exact requests and answers over a scripted line, mode detection against
// the simulated reader on a pty and against a silent line.
#include "Log.h"
#include "String.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/FakePrsPort.h"
#include "support/LogCapture.h"
#include "support/Pty.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

#include <optional>

using Bytes = PRS::Bytes;
using State = FakePrsPort::State;

namespace {

// No terminating zero is added, so the sizes match what goes over the line.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Result 00 and data AA BB, followed by their CRC.
Bytes okAnswerWithCrc()
{
    // The CRC comes from PRS::CRC itself, so frames built here show only that both sides agree.
    // The fixed values in CrcCheckValues are what pins the algorithm down.
    Bytes frame{0x00, 0xAA, 0xBB};
    const uint16_t crc = PRS::CRC(frame);
    // The CRC travels low byte first, unlike the function code.
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// A binary answer: its length, low byte first, then the bytes.
Bytes framed(const Bytes& body)
{
    // The length counts everything behind it, CRC included: the five bytes of okAnswerWithCrc get
    // 05 00 in front.
    Bytes out{static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// These tests run PRS on a FakePrsPort, whose shared State holds the answers queued by the test
// and records writes, flushes and time-outs. The level must be Debug because some of them look for
// the lines that show the bytes sent and received.
class PrsFraming : public ::testing::Test {
protected:
    void SetUp() override { Log::setLevel(Log::Debug); }
    LogCapture log;
};

TEST_F(PrsFraming, CrcCheckValues)
{
    EXPECT_EQ(PRS::CRC(text("123456789")), 0x6F91);
    EXPECT_EQ(PRS::CRC(Bytes{0x00, 0x05}), 0xA715);
    EXPECT_EQ(PRS::CRC(Bytes{0x00, 0x01}), 0xE131);
    // The CRC can be carried on byte by byte. It starts from 0xFFFF, and each result goes into the
    // next call, giving the same value as the whole vector at once.
    EXPECT_EQ(PRS::CRC(PRS::CRC(0xFFFF, 0x00), 0x05), 0xA715);
}

TEST_F(PrsFraming, RequestsAndAnswersInEveryMode)
{
    struct Row {
        int mode;
        Bytes request;
        Bytes answer;
    };
    // Binary requests start with a length: 02 00 for the two code bytes, 04 00 once the CRC is
    // added. ASCII requests have none; they are upper-case hex ended by CR. Answers may use either
    // case and end in CR, LF or both.
    const Row rows[] = {
        {PRS::Binary, {0x02, 0x00, 0x00, 0x01}, {0x03, 0x00, 0x00, 0xAA, 0xBB}},
        {PRS::BinaryCrc, {0x04, 0x00, 0x00, 0x01, 0x31, 0xE1}, {}},
        {PRS::Ascii, text("0001\r"), text("00AABB\r\n")},
        {PRS::Ascii, text("0001\r"), text("00aabb\n")},
        {PRS::AsciiCrc, text("000131E1\r"), {}},
    };
    for (const Row& r : rows) {
        std::shared_ptr<State> state;
        auto prs = FakePrsPort::make(r.mode, state);
        Bytes answer = r.answer;
        // An empty answer in a row means that it needs a CRC and is built here.
        if (answer.empty()) {
            const Bytes frame = okAnswerWithCrc();
            if (r.mode == PRS::BinaryCrc)
                answer = {0x05, 0x00};
            else
                answer = text(String::toHex(frame) + "\r");
            if (r.mode == PRS::BinaryCrc)
                answer.insert(answer.end(), frame.begin(), frame.end());
        }
        state->answers.push_back(answer);
        // Filled beforehand to show that the data replaces the old contents and is not appended.
        // The result byte 00 is the return value and does not appear in the response.
        Bytes response{0x11};
        EXPECT_EQ(prs->xfer(0x0001, nullptr, &response), 0) << r.mode;
        EXPECT_EQ(response, (Bytes{0xAA, 0xBB})) << r.mode;
        ASSERT_EQ(state->writes.size(), 1u);
        EXPECT_EQ(state->writes[0], r.request) << r.mode;
    }
}

TEST_F(PrsFraming, ParametersFollowTheCodeHighByteFirst)
{
    std::shared_ptr<State> state;
    auto prs = FakePrsPort::make(PRS::Binary, state);
    state->answers.push_back(Bytes{0x01, 0x00, 0x07});
    const Bytes params{0x20, 0xFF, 0x00};
    EXPECT_EQ(prs->xfer(0x1001, &params), 7) << "no response vector: still the result byte";
    // Length 05 00 covers the two code bytes and three parameters. The code 0x1001 goes out as 10
    // 01, high byte first, although the length is low byte first.
    EXPECT_EQ(state->writes[0], (Bytes{0x05, 0x00, 0x10, 0x01, 0x20, 0xFF, 0x00}));
}

TEST_F(PrsFraming, BadAnswers)
{
    struct Row {
        const char* what;
        int mode;
        std::optional<Bytes> answer;
        int result;
        Bytes response;
        const char* errorLine;
    };
    // A marker value: finding it afterwards proves that a failed exchange did not touch the
    // caller's response.
    const Bytes untouched{0x55};
    // A result of -2 means that a CRC was there and did not match; -1 means no usable answer. In
    // the CRC modes an answer needs at least three bytes, the result and the CRC, so two bytes
    // give -1 and not -2. Without a CRC a short body is taken as it came: length 5 with three
    // bytes still gives result 0 and AA BB.
    const Row rows[] = {
        {"CRC mismatch, binary", PRS::BinaryCrc, Bytes{0x05, 0x00, 0x00, 0xAA, 0xBB, 0x00, 0x00}, -2, untouched, nullptr},
        {"CRC mismatch, ASCII", PRS::AsciiCrc, text("00AABB0000\r"), -2, untouched, nullptr},
        {"length 5, 3 bytes arrive", PRS::Binary, Bytes{0x05, 0x00, 0x00, 0xAA, 0xBB}, 0, {0xAA, 0xBB}, nullptr},
        {"odd length", PRS::Ascii, text("0AA\r"), -1, untouched, "[PRS] ERROR: xferAscii() Exception : Odd length!"},
        {"not hex", PRS::Ascii, text("0G\r"), -1, untouched, "[PRS] ERROR: xferAscii() Exception : Not a hex digit!"},
        {"CRC mode, 2 bytes", PRS::BinaryCrc, Bytes{0x02, 0x00, 0x00, 0x11}, -1, untouched, nullptr},
        {"CRC mode, 1 byte", PRS::AsciiCrc, text("00\r"), -1, untouched, nullptr},
        {"half a length field", PRS::Binary, Bytes{0x03}, -1, untouched, nullptr},
        {"length 0", PRS::Binary, Bytes{0x00, 0x00}, -1, untouched, nullptr},
        {"silence", PRS::Binary, std::nullopt, -1, untouched, nullptr},
        {"empty line", PRS::Ascii, text("\r"), -1, untouched, nullptr},
        {"undetected mode talks ASCII", PRS::Undetected, text("00AABB\r"), 0, {0xAA, 0xBB}, nullptr},
    };
    for (const Row& r : rows) {
        log.clear();
        std::shared_ptr<State> state;
        auto prs = FakePrsPort::make(r.mode, state);
        state->answers.push_back(r.answer);
        Bytes response = untouched;
        EXPECT_EQ(prs->xfer(0x0001, nullptr, &response), r.result) << r.what;
        EXPECT_EQ(response, r.response) << r.what;
        // Rows with a null line leave the log unchecked.
        if (r.errorLine) {
            EXPECT_TRUE(log.contains(r.errorLine)) << r.what;
        }
    }

    std::shared_ptr<State> state;
    auto prs = FakePrsPort::make(PRS::Binary, state);
    state->writeFails = true;
    // A failed write ends the exchange with -1, the same as silence.
    EXPECT_EQ(prs->xfer(0x0001), -1);
}

// Answers pair with requests by order alone: nothing received before a request is taken
// for its answer, and a line end on its own is no answer line.
TEST_F(PrsFraming, StaleInputAndStrayLineEndsAreNoAnswer)
{
    struct Row {
        const char* what;
        int mode;
        Bytes stale;
        Bytes answer;
    };
    // In the first row the old frame is well formed. Taken for the answer, it would give 01 02,
    // and every later answer would be one request behind.
    const Row rows[] = {
        {"binary answer left from before", PRS::Binary, {0x03, 0x00, 0x00, 0x01, 0x02}, {0x03, 0x00, 0x00, 0xAA, 0xBB}},
        {"ASCII line left from before", PRS::Ascii, text("000102\r\n"), text("00AABB\r\n")},
        {"late LF of the last line end", PRS::Ascii, {}, text("\n00AABB\r")},
        {"empty lines before the answer", PRS::AsciiCrc, {}, {}},
    };
    for (const Row& r : rows) {
        std::shared_ptr<State> state;
        auto prs = FakePrsPort::make(r.mode, state);
        // These bytes are waiting before the request is made, whereas the queued answer belongs to
        // the request.
        state->input = r.stale;
        Bytes answer = r.answer;
        if (answer.empty()) {
            // Two empty lines, ended by CR LF and by CR, come before the real line, which ends in
            // a bare LF. Reading has to skip them, since a flush before the request cannot remove
            // what arrives after it.
            answer = text("\r\n\r" + String::toHex(okAnswerWithCrc()) + "\n");
        }
        state->answers.push_back(answer);
        Bytes response;
        EXPECT_EQ(prs->xfer(0x0001, nullptr, &response), 0) << r.what;
        EXPECT_EQ(response, (Bytes{0xAA, 0xBB})) << r.what;
        EXPECT_FALSE(prs->noAnswer()) << r.what;
    }
}

// noAnswer tells a line that gave nothing back (what a search gives up on) from a reader
// that answered badly.
TEST_F(PrsFraming, NoAnswerOnlyWhenTheLineGaveNothing)
{
    struct Row {
        const char* what;
        int mode;
        std::optional<Bytes> answer;
        bool writeFails, readFails;
        bool noAnswer;
    };
    // One received byte is enough to make noAnswer false, even if no frame can be made of it. Line
    // ends alone do not count as bytes. A failed write gives true although an answer is queued.
    const Row rows[] = {
        {"silence", PRS::Binary, std::nullopt, false, false, true},
        {"silence, ASCII", PRS::Ascii, std::nullopt, false, false, true},
        {"only a line end", PRS::Ascii, text("\r\n"), false, false, true},
        {"write fails", PRS::Binary, Bytes{0x02, 0x00, 0x00, 0x00}, true, false, true},
        {"read fails", PRS::AsciiCrc, std::nullopt, false, true, true},
        {"half a length field", PRS::Binary, Bytes{0x03}, false, false, false},
        {"CRC mismatch", PRS::BinaryCrc, Bytes{0x03, 0x00, 0x00, 0x00, 0x00}, false, false, false},
        {"not hex", PRS::Ascii, text("0G\r"), false, false, false},
        {"a line cut by the time-out", PRS::Ascii, text("00AA"), false, false, false},
    };
    for (const Row& r : rows) {
        std::shared_ptr<State> state;
        auto prs = FakePrsPort::make(r.mode, state);
        state->answers.push_back(r.answer);
        state->writeFails = r.writeFails;
        state->readFails = r.readFails;
        // The return value cannot tell these cases apart, since silence and bad hex are both -1,
        // so only noAnswer is checked.
        prs->xfer(0x0500);
        EXPECT_EQ(prs->noAnswer(), r.noAnswer) << r.what;
    }
}

// The reader speaks only when asked: after an answer that came whole and exact the line is
// empty, and the next request goes out without a flush. The first request, and the one after
// any answer that was cut, long, late or missing, flushes first.
TEST_F(PrsFraming, OnlyALineThatMayHoldSomethingIsFlushed)
{
    struct Row {
        const char* what;
        int mode;
        std::optional<Bytes> first;
        bool flushBeforeSecond;
    };
    // The row whose LF is still to come needs no flush, because a late LF would read as an empty
    // line and be skipped. A complete answer with bytes behind it does need one, although its own
    // exchange succeeds.
    const Row rows[] = {
        {"exact binary answer", PRS::Binary, Bytes{0x03, 0x00, 0x00, 0xAA, 0xBB}, false},
        {"exact binary answer with CRC", PRS::BinaryCrc, framed(okAnswerWithCrc()), false},
        {"exact ASCII line", PRS::Ascii, text("00AABB\r\n"), false},
        {"exact ASCII line, its LF still to come", PRS::Ascii, text("00AABB\r"), false},
        {"binary answer with bytes behind it", PRS::Binary, Bytes{0x03, 0x00, 0x00, 0xAA, 0xBB, 0x01}, true},
        {"cut binary answer", PRS::Binary, Bytes{0x03, 0x00, 0x00, 0xAA}, true},
        {"two ASCII lines", PRS::Ascii, text("00AABB\r\n00\r\n"), true},
        {"ASCII line cut by the time-out", PRS::Ascii, text("00AA"), true},
        {"silence", PRS::Binary, std::nullopt, true},
    };
    for (const Row& r : rows) {
        std::shared_ptr<State> state;
        auto prs = FakePrsPort::make(r.mode, state);
        state->answers.push_back(r.first);
        // The second answer has to be in the row's own format, or the second exchange would fail
        // for a reason unrelated to flushing.
        const Bytes second = r.mode == PRS::Ascii       ? text("00CC\r\n")
                             : r.mode == PRS::BinaryCrc ? framed(okAnswerWithCrc())
                                                        : Bytes{0x02, 0x00, 0x00, 0xCC};
        state->answers.push_back(second);
        prs->xfer(0x0001);
        EXPECT_EQ(state->flushes, 1) << r.what; // the first request
        Bytes response;
        // The second exchange must succeed in every row, so whatever the first one left behind has
        // been dealt with by then.
        EXPECT_EQ(prs->xfer(0x0002, nullptr, &response), 0) << r.what;
        EXPECT_EQ(state->flushes, r.flushBeforeSecond ? 2 : 1) << r.what;
        // One write for each exchange: a cut or missing answer does not make xfer send the request
        // again.
        EXPECT_EQ(state->writes.size(), 2u) << r.what;
    }
}

TEST_F(PrsFraming, DebugLinesShowTheBytesOutsideSensitiveExchanges)
{
    std::shared_ptr<State> state;
    auto prs = FakePrsPort::make(PRS::Binary, state);
    state->answers.push_back(Bytes{0x02, 0x00, 0x00, 0x42});
    state->answers.push_back(Bytes{0x02, 0x00, 0x00, 0x42});
    const Bytes key{0x01, 0x02, 0x03};
    prs->xfer(0x0C0A, &key);
    // The count for a request includes its length field, 2 + 2 + 3 = 7 bytes. The count for an
    // answer leaves it out, so 00 42 is shown as 02.
    EXPECT_TRUE(log.contains("[PRS] > (07) 05000C0A010203"));
    EXPECT_TRUE(log.contains("[PRS] < (02) 0042"));
    // The first exchange logged the key in full, and the search for 010203 below would find that
    // line.
    log.clear();
    {
        // Hiding lasts as long as this object lives, hence the inner block. The byte counts are
        // still logged.
        NFC::SensitiveExchange hide;
        prs->xfer(0x0C0A, &key);
    }
    EXPECT_TRUE(log.contains("[PRS] > (07) <hidden>"));
    EXPECT_TRUE(log.contains("[PRS] < (02) <hidden>"));
    for (const auto& line : log.messages())
        EXPECT_EQ(line.find("010203"), std::string::npos) << line;
}

TEST_F(PrsFraming, DetectionStopsAtTheFirstAnsweringFormat)
{
    std::shared_ptr<State> state = std::make_shared<State>();
    // Silence for the first probe, plain binary, so detection has to go on to the next format.
    state->answers.push_back(std::nullopt);
    // The CRC bytes 00 00 are wrong, since 00 01 has 0xE131. The mode is found all the same: the
    // shape of the answer decides, not its checksum.
    state->answers.push_back(Bytes{0x04, 0x00, 0x00, 0x01, 0x00, 0x00});
    PRS prs(std::make_unique<FakePrsPort>(state), PRS::Detect);
    EXPECT_EQ(prs.mode(), PRS::BinaryCrc);
    ASSERT_EQ(state->writes.size(), 2u) << "the ASCII probes are never sent";
    EXPECT_EQ(state->writes[0], (Bytes{0x02, 0x00, 0x00, 0x05}));
    EXPECT_EQ(state->writes[1], (Bytes{0x04, 0x00, 0x00, 0x05, 0x15, 0xA7}));
    // The line starts at 1000 ms, drops to 100 ms for the probes and must return to 1000 ms, or
    // slow answers would later be cut off.
    EXPECT_EQ(state->timeouts, (std::vector<int>{1000, 100, 1000}));
    EXPECT_TRUE(log.contains("[PRS] Detected : Binary (w/ CRC)"));

    state = std::make_shared<State>();
    // With no answers queued, all four probes go out in order: binary, binary with CRC, ASCII,
    // ASCII with CRC. Each asks function 0005, whose CRC 0xA715 appears as 15 A7.
    PRS silent(std::make_unique<FakePrsPort>(state), PRS::Detect);
    EXPECT_EQ(silent.mode(), PRS::Undetected);
    ASSERT_EQ(state->writes.size(), 4u);
    EXPECT_EQ(state->writes[2], text("0005\r"));
    EXPECT_EQ(state->writes[3], text("000515A7\r"));
    EXPECT_EQ(state->timeout, 1000);
    EXPECT_TRUE(log.contains("[PRS] ERROR: Could not detect Elatec communication mode"));
}

// A reader answers only probes in its own format, so a probe answered after the time-out
// still gives the mode; its late answer is never taken for the next probe's.
TEST_F(PrsFraming, DetectionTakesALateAnswerAsItsProbesFormat)
{
    struct Row {
        int mode;
        int answeredProbe;
        Bytes late;
    };
    // answeredProbe counts from 1 in the order of sending. In the last row five digits arrive
    // without a line end, which is no complete line, so the mode stays Undetected.
    const Row rows[] = {
        {PRS::Binary, 1, {0x02, 0x00, 0x00, 0x01}},
        {PRS::BinaryCrc, 2, {0x04, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {PRS::Ascii, 3, text("0001\r\n")},
        {PRS::AsciiCrc, 4, text("\n00010000\r")},
        {PRS::Undetected, 4, text("00015")},
    };
    for (const Row& r : rows) {
        auto state = std::make_shared<State>();
        state->late = r.late;
        // The late bytes are tied to the number of writes so far. No answers are queued, so the
        // probe itself has already timed out when they turn up.
        state->lateAfterWrites = static_cast<size_t>(r.answeredProbe);
        PRS prs(std::make_unique<FakePrsPort>(state), PRS::Detect);
        EXPECT_EQ(prs.mode(), r.mode) << r.mode;
        // Detection stops at the probe that was answered late. One more write would mean that the
        // late bytes had been missed or credited to the next format.
        EXPECT_EQ(state->writes.size(), r.mode == PRS::Undetected ? 4u : static_cast<size_t>(r.answeredProbe)) << r.mode;
    }
}

TEST(PrsOnPty, DetectsEachModeOfTheSimulator)
{
    Twn4Testing::PatientProbes probes;
    for (int mode : {PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc}) {
        auto core = std::make_shared<Sim::ReaderCore>();
        Sim::Twn4Simulator sim(core, mode);
        ASSERT_TRUE(sim.start()) << sim.error();
        PRS prs(sim.path(), PRS::Detect);
        EXPECT_EQ(prs.mode(), mode);
        Bytes response;
        EXPECT_EQ(prs.xfer(0x0005, nullptr, &response), 0) << mode;
        EXPECT_EQ(response, Bytes{0x01}) << "USB type; no residue of the earlier probes";
        // One request is the probe in the simulator's own format, the other is the exchange above.
        // Probes in other formats are not counted: with ASCII and CRC four are sent, yet the count
        // is still 2.
        EXPECT_EQ(sim.requests(), 2u) << mode;
    }
}

TEST(PrsOnPty, ASilentLineIsUndetectedAndLeavesTheTimeoutAt1000)
{
    testsupport::Pty pty;
    const auto t0 = std::chrono::steady_clock::now();
    PRS prs(pty.path(), PRS::Detect);
    EXPECT_EQ(prs.mode(), PRS::Undetected);
    // Four probes of 100 ms make about 400 ms; the bound of 350 leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
    const termios t = pty.settings();
    // VTIME counts tenths of a second, so 10 is 1000 ms. With VMIN at 0 a read returns after that
    // time even if nothing came.
    EXPECT_EQ(t.c_cc[VTIME], 10);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    // The four probes back to back, 4 + 6 + 5 + 9 = 24 bytes.
    const Bytes expected{0x02, 0x00, 0x00, 0x05, 0x04, 0x00, 0x00, 0x05, 0x15, 0xA7, '0', '0', '0', '5', '\r',
                         '0',  '0',  '0',  '5',  '1',  '5',  'A',  '7',  '\r'};
    EXPECT_EQ(pty.read(expected.size(), std::chrono::seconds(10)), expected);
    EXPECT_TRUE(pty.read(1, std::chrono::milliseconds(200)).empty()) << "nothing more";
}

TEST(PrsOnPty, AMissingLineFailsEveryExchange)
{
    LogCapture log;
    // The mode is given, so nothing is probed. Construction on a missing path goes through, and
    // the failure shows only as -1 from xfer.
    PRS prs("/nonexistent/tty", PRS::Binary);
    EXPECT_EQ(prs.xfer(0x0001), -1);
}

} // namespace
