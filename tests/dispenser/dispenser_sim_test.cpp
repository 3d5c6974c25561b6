// The dispenser simulator seen from the line, byte by byte, and the dispsim program with its
// control channel.
#include "DispenserTesting.h"

#include "sim/dispenser/DispenserControl.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace DispenserTesting;
using json = nlohmann::json;
using Fault = Sim::Els10091Model::Fault;
using Level = Sim::Els10091Model::Level;
using testsync::msSince;
using testsync::SteadyClock;

namespace {

// The host's end of the line, opened raw.
class Line {
public:
    // Check ok() before use: a failed open leaves the descriptor at -1 and the constructor raises
    // nothing.
    explicit Line(const std::string& path)
    {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs the tests start.
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        // Raw mode is needed because the frames are full of control characters. A cooked terminal
        // would take 03 as an interrupt and 04 as end of input, and would echo the device's bytes
        // back to it.
        termios t {};
        ::tcgetattr(m_fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_fd, TCSANOW, &t);
    }
    ~Line()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // True only when the whole frame went out in one write. A short count and an error such as a
    // removed pty both give false.
    bool send(const Bytes& b) { return ::write(m_fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
    // Reads until `n` bytes came or the line was quiet for `quietMs`.
    Bytes receive(size_t n, int quietMs = 5000)
    {
        Bytes out;
        while (out.size() < n) {
            pollfd p { m_fd, POLLIN, 0 };
            // The wait starts anew with each chunk, so `quietMs` limits the silence and not the
            // whole call. A timeout and a poll error end the loop alike, and the caller gets what
            // came so far.
            if (::poll(&p, 1, quietMs) <= 0)
                break;
            uint8_t buf[2048];
            // Never reads past `n`: what is left stays in the terminal's buffer for the next call,
            // so a test can look at the first byte of a reply and fetch the rest later.
            const ssize_t r = ::read(m_fd, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // One exchange: the frame, then what comes back (up to `n` bytes).
    Bytes exchange(const Bytes& frame, size_t n)
    {
        // The result of send is not checked here; a frame that failed to go out shows as a missing
        // answer.
        send(frame);
        return receive(n);
    }

private:
    int m_fd = -1;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// With `command` left at -1 the fault meets whichever command comes next; a letter limits it to
// that command. The sticky flag keeps the model's default, which is a fault used up by one
// exchange.
Fault fault(Fault::Kind kind, int command = -1, int value = -1, std::string t = {})
{
    Fault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    f.text = std::move(t);
    return f;
}

// Each test gets a new fixture and so a new simulator: armed faults, log and pacing do not carry
// over.
class DispenserSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fatal assertions in SetUp keep the test body from running without a simulator or an open
        // line.
        ASSERT_TRUE(sim.start()) << sim.error();
        line = std::make_unique<Line>(sim.devicePath());
        ASSERT_TRUE(line->ok());
    }
    Sim::Els10091Simulator sim;
    // Declared after the simulator and so destroyed before it: the host's end closes first.
    std::unique_ptr<Line> line;
};

// The documented frames, as the device takes them, and the documented reply with the
// device's check characters (the XOR of 02 through 03 is 7C).
TEST_F(DispenserSim, DocumentedFramesAndReply)
{
    sim.model().arm(fault(Fault::Data, '?', -1, "101"));
    EXPECT_EQ(line->exchange(StatusFrame, 1), Bytes { 0x06 });
    // The check value 7C travels as two characters, each half of the byte plus 30 hex: 7 gives 37,
    // C gives 3C.
    EXPECT_EQ(line->exchange(Poll, 13), cat(StatusReplyHead, { 0x37, 0x3C, 0x04 }));

    // The Data fault was used up by the first exchange, so this reply carries the model's own
    // status text.
    EXPECT_EQ(line->exchange(StatusFrameAt41, 1), Bytes { 0x06 });
    const Bytes reply = line->exchange(PollAt41, 21);
    // 21 bytes are 02, address, command and three code characters (6), the status text (11), 03,
    // two check characters and 04. The slices below rely on this length.
    ASSERT_EQ(reply.size(), 21u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes { 0x02, 0x41, 0x3F, '0', '0', '0' }));
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 17), text("01001111111"));
    EXPECT_EQ(reply[17], 0x03);

    const auto log = sim.log();
    // One entry per frame in order of arrival: command, poll, command, poll.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, "command");
    EXPECT_TRUE(log[0].lrcOk);
    EXPECT_EQ(log[0].command, '?');
    EXPECT_EQ(log[0].frame, StatusFrame);
    EXPECT_EQ(log[1].kind, "poll");
    EXPECT_EQ(log[1].answer, cat(StatusReplyHead, { 0x37, 0x3C, 0x04 }));
    EXPECT_TRUE(log[2].lrcOk);
}

TEST_F(DispenserSim, WrongCheckCharactersAreRefused)
{
    Bytes bad = StatusFrame;
    // Index 6 is the second check character. The frame is otherwise intact, so only the check can
    // cause the refusal.
    bad[6] = 0x3F;
    EXPECT_EQ(line->exchange(bad, 1), Bytes { 0x15 });
    EXPECT_EQ(line->exchange(Poll, 1), Bytes { 0x10 }); // nothing to fetch
    const auto log = sim.log();
    ASSERT_GE(log.size(), 1u);
    EXPECT_FALSE(log[0].lrcOk);
    EXPECT_EQ(log[0].answer, Bytes { 0x15 });
}

TEST_F(DispenserSim, PollsAnswerBusyUntilTheReplyIsReady)
{
    // Nothing pending.
    EXPECT_EQ(line->exchange(Poll, 1), Bytes { 0x10 });

    // A new command replaces the reply still waiting.
    ASSERT_EQ(line->exchange(StatusFrame, 1), Bytes { 0x06 });
    // The status reply is deliberately not fetched before the next command goes out.
    sim.model().setFirmware("V1");
    // A command's check starts at the leading 12: 12^02^42^7D^03 is 2C, sent as 32 3C. A reply's
    // check starts at its 02.
    ASSERT_EQ(line->exchange({ 0x12, 0x02, 0x42, '}', 0x03, 0x32, 0x3C, 0x04 }, 1), Bytes { 0x06 });
    // Twelve bytes: 6 of head, 2 of "V1", then 03, two check characters and 04.
    Bytes reply = line->exchange(Poll, 12);
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[2], '}');
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 8), text("V1"));

    // Busy for two polls.
    sim.model().arm(fault(Fault::BusyPolls, '?', 2));
    ASSERT_EQ(line->exchange(StatusFrame, 1), Bytes { 0x06 });
    EXPECT_EQ(line->exchange(Poll, 1), Bytes { 0x10 });
    EXPECT_EQ(line->exchange(Poll, 1), Bytes { 0x10 });
    // The third poll fetches the reply. Only its first byte is read here, the other 20 of the 21
    // on the next line.
    EXPECT_EQ(line->exchange(Poll, 1), Bytes { 0x02 });
    EXPECT_EQ(line->receive(20).size(), 20u);

    // Busy for a time.
    sim.model().arm(fault(Fault::BusyFor, '?', 300));
    // Taken before the command is sent, so the measured time includes the whole busy time and the
    // lower bound holds on a slow machine too.
    const auto t0 = SteadyClock::now();
    ASSERT_EQ(line->exchange(StatusFrame, 1), Bytes { 0x06 });
    while (line->exchange(Poll, 1) == Bytes { 0x10 })
        ASSERT_LT(msSince(t0), 10000);
    EXPECT_GE(msSince(t0), 300);
}

TEST_F(DispenserSim, FaultsChangeTheAnswers)
{
    // One fault and the bytes it must lead to when a status frame and a poll follow it.
    struct Case {
        const char* name;
        Fault fault;
        Bytes answer;    // to the status frame
        Bytes pollHead;  // first bytes of the answer to the poll after it
        size_t pollSize; // all of it
    };
    // The sizes follow from the normal 21 bytes. A refused frame leaves nothing to fetch, so its
    // poll gets the single 10. Silence covers the poll as well as the command. One 04 put in at
    // data offset 0 makes 22, and 1500 data bytes make 6 + 1500 + 4 = 1510.
    const Case cases[] = {
        { "NAK of another value", fault(Fault::Nak, -1, 0x07), { 0x07 }, { 0x10 }, 1 },
        { "silent for one exchange", fault(Fault::Silent, '?'), {}, {}, 0 },
        { "code", fault(Fault::Code, '?', -1, "987"), { 0x06 }, { 0x02, 0x42, '?', '9', '8', '7' }, 21 },
        { "reply to another command", fault(Fault::ReplyCommand, '?', 'I'), { 0x06 }, { 0x02, 0x42, 'I' }, 21 },
        { "04 in the data", fault(Fault::EotInData, '?', 0), { 0x06 }, { 0x02, 0x42, '?', '0', '0', '0', 0x04, '0' },
            22 },
        { "a fault for another command", fault(Fault::Nak, 'I'), { 0x06 }, { 0x02, 0x42, '?' }, 21 },
        { "data over 1024 bytes", fault(Fault::LongData, '?', 1500), { 0x06 }, { 0x02, 0x42, '?' }, 6 + 1500 + 4 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait for exactly two entries and the indexes 0 and 1 below count from an empty log.
        sim.clearLog();
        sim.model().arm(c.fault);
        ASSERT_TRUE(line->send(StatusFrame));
        ASSERT_TRUE(line->send(Poll));
        // Both frames handled: what was not answered by then never will be.
        ASSERT_TRUE(testsync::waitUntil([&] { return sim.log().size() == 2 && sim.idle(); }));
        const Bytes got = line->receive(c.answer.size() + c.pollSize, c.answer.empty() ? 100 : 5000);
        // The slice is cut to what arrived, so a short answer fails the comparison instead of
        // reading past the end.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(std::min(got.size(), c.answer.size()))), c.answer);
        // Fatal, because the slices below need the full length.
        ASSERT_EQ(got.size(), c.answer.size() + c.pollSize);
        const Bytes poll(got.begin() + static_cast<long>(c.answer.size()), got.end());
        EXPECT_EQ(Bytes(poll.begin(), poll.begin() + static_cast<long>(c.pollHead.size())), c.pollHead);
        const auto log = sim.log();
        // With nothing expected, receive is asked for 0 bytes and returns at once; the log then
        // tells that the device kept silent.
        EXPECT_EQ(log[0].answered, !c.answer.empty());
        EXPECT_EQ(log[1].answered, c.pollSize > 0);
        // The fault for 'I' is never met by a status frame and would otherwise stay armed for the
        // next case.
        sim.model().clearFaults();
    }
}

TEST(DispenserSimModel, StatusTextOfTheModel)
{
    using M = Sim::Els10091Model;
    const std::array<bool, 6> none {};
    // Counted from 0, position 1 is 1 with a cartridge in place. Positions 4 to 6 hold the level:
    // 111 full, 110 normal, 100 reserve, 000 empty. The first two sensors stand at 2 and 3 as 1
    // when on, the last four at 7 to 10 as 0 when on.
    EXPECT_EQ(M::statusText(Level::Full, none), "01001111111");
    // The last four sensors are on because their digits are inverted; with them off the text would
    // end in 1111.
    EXPECT_EQ(M::statusText(Level::Missing, { false, false, true, true, true, true }), "00000000000");
    EXPECT_EQ(M::statusText(Level::Normal, none), "01001101111");
    EXPECT_EQ(M::statusText(Level::Reserve, none), "01001001111");
    EXPECT_EQ(M::statusText(Level::Empty, none), "01000001111");
    EXPECT_EQ(M::statusText(Level::Full, { true, true, true, true, true, true }), "01111110000");
}

TEST_F(DispenserSim, PacingTakesAByteTimePerByte)
{
    sim.setPacing(true);
    // Eight bytes in and one out before the ACK is complete; two in and 21 out for the reply.
    // The clock starts before the first byte is written, the simulator counts its byte times
    // from when it has read the first one, and the answer is read after it was written: on
    // the same steady clock the bound holds however late any thread runs.
    const double byteMs = std::chrono::duration<double, std::milli>(Sim::Els10091Simulator::ByteTime).count();
    auto t0 = SteadyClock::now();
    ASSERT_EQ(line->exchange(StatusFrame, 1), Bytes { 0x06 });
    EXPECT_GE(msSince(t0), 9 * byteMs);
    t0 = SteadyClock::now();
    EXPECT_EQ(line->exchange(Poll, 21).size(), 21u);
    EXPECT_GE(msSince(t0), 23 * byteMs);
}

TEST(DispenserSimLine, UnplugRemovesTheLinkAndPlugBringsANewPty)
{
    test::TempDir dir("dispsim");
    const std::string link = dir.file("dispenser");
    Sim::Els10091Simulator sim(std::make_shared<Sim::Els10091Model>(), link);
    ASSERT_TRUE(sim.start()) << sim.error();
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    Line before(link);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before.exchange(StatusFrame, 1), Bytes { 0x06 });

    sim.unplug();
    // symlink_status looks at the link itself. A plain exists follows it and would also be false
    // for a link left dangling.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    // The old descriptor is still open, but the pty's other end is gone, so the write fails.
    EXPECT_FALSE(before.send(StatusFrame));
    Sim::Els10091Simulator::LineSettings settings;
    EXPECT_FALSE(sim.lineSettings(settings));

    sim.plug();
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    // The link must be opened again: the earlier descriptor belongs to the removed pty and does
    // not come back with plug.
    Line after(link);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.exchange(StatusFrame, 1), Bytes { 0x06 });
    sim.stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(DispenserSimControl, Commands)
{
    auto sim = std::make_shared<Sim::Els10091Simulator>();
    Sim::DispenserControl control(sim);
    struct Case {
        std::string line;
        bool ok;
        std::string contains;
    };
    // The lines run in order on one simulator, so their order matters: each "state" shows what the
    // lines before it did, such as two faults armed and then none. The simulator is not started,
    // which leaves the log empty at the end.
    const Case cases[] = {
        { R"({"cmd":"set","level":"empty","sensors":[true,false,false,false,false,true],"jam":true,"card":"mouth","firmware":"X 1"})",
            true, "" },
        { R"({"cmd":"state"})", true,
            R"("level":"empty","sensors":[true,false,false,false,false,true],"jam":true,"card":"mouth","firmware":"X 1")" },
        { R"({"cmd":"fault","kind":"code","command":"I","text":"060","sticky":true})", true, "" },
        { R"({"cmd":"fault","kind":"replyCommand","value":"?"})", true, "" },
        { R"({"cmd":"state"})", true, R"("pendingFaults":2)" },
        { R"({"cmd":"clearFaults"})", true, "" },
        { R"({"cmd":"state"})", true, R"("pendingFaults":0)" },
        { R"({"cmd":"set","level":"half"})", false, "level must be" },
        { R"({"cmd":"set","sensors":[true]})", false, "six booleans" },
        { R"({"cmd":"set","card":"pocket"})", false, "card must be" },
        { R"({"cmd":"fault","kind":"explode"})", false, R"(unknown fault \"explode\")" },
        { R"({"cmd":"fault","kind":"code","text":"1"})", false, "three characters" },
        { R"({"cmd":"fault","kind":"replyCommand"})", false, "needs a value" },
        { R"({"cmd":"fault","kind":"nak","command":"toolong"})", false, "one character" },
        { R"({"cmd":"dance"})", false, R"(unknown command \"dance\")" },
        { R"([1,2])", false, "JSON object" },
        { R"(not json)", false, "" },
        { R"({"cmd":"log"})", true, R"("entries":[])" },
    };
    for (const auto& c : cases) {
        const std::string answer = control.handle(c.line);
        SCOPED_TRACE(c.line + " -> " + answer);
        const json j = json::parse(answer);
        EXPECT_EQ(j.at("ok"), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(j.at("error").is_string());
        }
        // Searches the raw answer, not the parsed one, hence the escaped quotes in the table. An
        // empty text is always found and checks nothing.
        EXPECT_NE(answer.find(c.contains), std::string::npos);
    }
    std::string error;
    // A scenario may be an object with "commands" or a bare array. A refused command makes the run
    // fail, with its name in the error.
    EXPECT_TRUE(control.runScenario(R"({"commands":[{"cmd":"set","level":"full"}]})", error)) << error;
    EXPECT_FALSE(control.runScenario(R"([{"cmd":"set","level":"full"},{"cmd":"nope"}])", error));
    EXPECT_NE(error.find("nope"), std::string::npos);
}

std::string dispsim() { return std::string(VORN_BINARY_DIR) + "/dispsim"; }

TEST(DispsimProgram, ServesTheDriverAndItsControlSocket)
{
    test::TempDir dir("dispsim");
    const std::string link = dir.file("dispenser");
    const std::string sock = dir.file("ctl");
    {
        // The inner scope closes the file, so its content is written out before the program starts
        // and reads it.
        std::ofstream scenario(dir.file("scenario.json"));
        scenario << R"([{"cmd":"set","level":"reserve","sensors":[false,true,false,false,false,false]}])";
    }
    test::Process sim({ dispsim(), "--link", link, "--control", sock, "--scenario", dir.file("scenario.json") });
    // Both must exist: the driver opens the link, and ask connects to the socket.
    ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(sock) && std::filesystem::exists(link); },
        testsync::Ms(10000)));

    ELSDriver driver(link, fastTiming());
    vorn::Quillomat::Dispensers::Status status;
    ASSERT_EQ(driver.getStatus(status), Success);
    EXPECT_EQ(status.toJson().dump(),
        R"({"active":true,"cartridge":"reserve","isJammed":false,"sensors":[false,true,false,false,false,false]})");

    EXPECT_EQ(ask(sock, R"({"cmd":"fault","kind":"code","command":"I","text":"070"})"), R"({"ok":true})");
    EXPECT_EQ(driver.issue(), NoMoreCards);
    const json log = json::parse(ask(sock, R"({"cmd":"log"})"));
    ASSERT_TRUE(log.at("ok").get<bool>());
    // At least the status and the issue command; a lower bound, as the driver may send frames of
    // its own.
    EXPECT_GE(log.at("counters").at("commandFrames").get<int>(), 2);
    bool sawIssue = false;
    for (const auto& e : log.at("entries"))
        if (e.at("kind") == "command" && e.at("command") == "I") {
            sawIssue = true;
            // The issue frame in hex: 12^02^42^49^03 is 18, sent as 31 38 before the closing 04.
            EXPECT_EQ(e.at("frame"), "1202424903313804");
            EXPECT_TRUE(e.at("lrcOk").get<bool>());
            EXPECT_EQ(e.at("answer"), "06");
        }
    EXPECT_TRUE(sawIssue);

    EXPECT_EQ(ask(sock, R"({"cmd":"quit"})"), R"({"ok":true})");
    // The quit is answered first, then the program ends with status 0 and takes its link with it.
    EXPECT_EQ(sim.wait(10000), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(DispsimProgram, ReadsCommandsOnStandardInputWithoutASocket)
{
    test::TempDir dir("dispsim");
    std::string out;
    // The doubled backslashes leave `\n` for the shell's printf, which puts each command on a line
    // of its own. No quit follows: the end of input must end the program with status 0.
    const std::string script = "printf '%s\\n%s\\n' '{\"cmd\":\"set\",\"level\":\"empty\"}' '{\"cmd\":\"state\"}' | "
        + dispsim() + " --link " + dir.file("dispenser");
    ASSERT_EQ(test::runCommand({ "/bin/sh", "-c", script }, &out), 0) << out;
    EXPECT_NE(out.find(R"({"ok":true})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("level":"empty")"), std::string::npos) << out;

    // An option without its value is a usage error with exit status 2.
    EXPECT_EQ(test::runCommand({ dispsim(), "--link" }, &out), 2);
    EXPECT_NE(out.find("usage: dispsim"), std::string::npos);
}

} // namespace
