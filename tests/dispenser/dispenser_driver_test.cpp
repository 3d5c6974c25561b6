// The ELS10091 driver against the simulated dispenser on a pty: construction, the reply-code
// tables, status decoding, failures and the 1 s and 5 s deadlines.
#include "DispenserTesting.h"

#include "dispenser/Helpers.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/LogCapture.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

using namespace DispenserTesting;
using vorn::Quillomat::Dispensers::Status;
using Fault = Sim::Els10091Model::Fault;
using Level = Sim::Els10091Model::Level;
using testsync::msSince;
using testsync::SteadyClock;

namespace {

const std::string kPrefix = "[EltraSistemi::ELS10091::Driver] ";

// Both command and value default to -1; a command of -1 does not tie the fault to one command
// byte. What value means depends on the kind: milliseconds for BusyFor and LateAnswer, the command
// byte to answer with for ReplyCommand, a number of data bytes for LongData.
Fault fault(Fault::Kind kind, int command = -1, int value = -1, std::string text = {}, bool sticky = false)
{
    Fault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    f.text = std::move(text);
    f.sticky = sticky;
    return f;
}

// Each test gets its own running simulator but opens the driver itself, so that it can choose the
// times or arm a fault before the constructor talks to the device. A test must call open() before
// it uses driver.
class DispenserDriver : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a device that never came up.
    void SetUp() override { ASSERT_TRUE(sim.start()) << sim.error(); }
    // The short times are the default; tests about the deadlines pass a default-constructed Timing
    // to get the driver's own.
    void open(const ELSDriver::Timing& timing = fastTiming())
    {
        driver = std::make_unique<ELSDriver>(sim.devicePath(), timing);
    }
    bool sentCommand(char c) const
    {
        for (const auto& e : sim.log())
            if (e.kind == "command" && e.command == c)
                return true;
        return false;
    }

    // The order matters: members are destroyed in reverse, so the driver goes first, while its
    // device still exists and its last log lines are still captured.
    LogCapture logs;
    Sim::Els10091Simulator sim;
    std::unique_ptr<ELSDriver> driver;
};

// Returns bare names in a set, because directory iteration has no fixed order and the callers
// compare two listings.
std::set<std::string> debugFilesIn(const std::string& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("dbg_elx_", 0) == 0)
            out.insert(e.path().filename().string());
    return out;
}

TEST_F(DispenserDriver, ConstructionAppendsToTheTraceBesideTheProgram)
{
    const std::string trace = Helpers::getExecutableLocation() + "/libelx-debug.log";
    // A missing trace counts as size 0, so the check for growth also holds on the first run beside
    // a new program.
    const auto sizeOf = [&] {
        struct stat st {};
        return ::stat(trace.c_str(), &st) == 0 ? st.st_size : 0;
    };
    const auto before = sizeOf();
    const auto debugFiles = debugFilesIn(".");
    open();
    EXPECT_GT(sizeOf(), before);
    // Construction must leave no new dbg_elx_ file in the working directory; files from before are
    // tolerated because the listings are compared.
    EXPECT_EQ(debugFilesIn("."), debugFiles);
    Status status;
    EXPECT_EQ(driver->getStatus(status), Success);
    EXPECT_TRUE(status.getIsActive());
}

// A constructor that throws never gets its destructor run, so it must itself release the
// descriptor and any worker. The counts before and after show whether it did.
TEST_F(DispenserDriver, ConstructionFailuresCloseWhatTheyOpened)
{
    struct Case {
        const char* name;
        std::function<std::string()> device;
        const char* error;
    };
    // The device is a function so that its fault is armed only when the case's turn comes; armed
    // earlier, it would already be in force during the case before.
    const Case cases[] = {
        { "no such device", [] { return std::string("/nonexistent/ttyUSB7"); },
            "Failed to open device! (You need to run as root)" },
        { "silent device",
            [this] {
                // Tied to no command and sticky, so the device stays silent for the whole
                // initialization, however many frames the constructor sends.
                sim.model().arm(fault(Fault::Silent, -1, -1, {}, true));
                return sim.devicePath();
            },
            "Failed to initialize device" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = c.device();
        // Taken after the fault is armed and just before construction. fdCount() includes its own
        // listing descriptor both times, so that one cancels out.
        const size_t fds = fdCount();
        const size_t threads = threadCount();
        try {
            ELSDriver d(device, fastTiming());
            ADD_FAILURE() << "constructed";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(fdCount(), fds);
        EXPECT_EQ(threadCount(), threads);
    }
}

TEST_F(DispenserDriver, CardCommandsMapTheSecondCodeCharacter)
{
    open();
    using Op = ErrorCode (ELSDriver::*)();
    struct Command {
        char byte;
        Op op;
        const char* logLine;
        std::map<char, ErrorCode> results; // code[1] -> result; every other one UnexpectedReply
    };
    // The same character means different things to different commands: '0' is Success for dispose,
    // accept and eject, but for issue it means a card is already under the antenna and '6' is the
    // success.
    const Command commands[] = {
        { ':', &ELSDriver::dispose, "Disposing card ticket...",
            { { '0', Success }, { '1', NoCardInMouth }, { '2', JammingError }, { '4', CardAlreadyDisposed },
                { '8', CardNotDisposed } } },
        { '<', &ELSDriver::accept, "Accepting card ticket...",
            { { '0', Success }, { '1', NoCardInMouth }, { '2', JammingError }, { '4', CardAlreadyAccepted },
                { '8', CardNotAccepted } } },
        { 'F', &ELSDriver::eject, "Ejecting card ticket...",
            { { '0', Success }, { '2', JammingError }, { '4', NoCardUnderAntena } } },
        { 'I', &ELSDriver::issue, "Issuing card ticket...",
            { { '0', CardUnderAntena }, { '1', NoCartridge }, { '2', JammingError }, { '6', Success },
                { '7', NoMoreCards } } },
    };
    for (const auto& c : commands) {
        // Covers every character some table knows, and 3, 5 and 9, which none does. Each command
        // thus also meets codes it has no entry for: eject answered with "010" must give
        // UnexpectedReply, though accept reads the same code as NoCardInMouth.
        for (char code1 : std::string("0124678935")) {
            SCOPED_TRACE(std::string(1, c.byte) + " code[1] " + code1);
            // Only the middle character varies, as in "060"; the outer two stay '0', so the result
            // can come from code[1] alone.
            sim.model().arm(fault(Fault::Code, c.byte, -1, std::string("0") + code1 + "0"));
            logs.clear();
            const auto it = c.results.find(code1);
            // Calls the operation through its member pointer; a code absent from the table stands
            // for UnexpectedReply.
            EXPECT_EQ((driver.get()->*c.op)(), it == c.results.end() ? UnexpectedReply : it->second);
            EXPECT_TRUE(logs.contains(kPrefix + c.logLine));
            EXPECT_TRUE(logs.contains(kPrefix + "Sending command '" + c.byte + "' ["
                + Helpers::bytesToHex({ static_cast<uint8_t>(c.byte) }, true) + "] with data '' []"));
        }
    }
}

TEST_F(DispenserDriver, JamReportedByACardCommandMarksTheNextStatus)
{
    open();
    Status status;
    // Reads and acknowledges a first status, so that the change seen below can only come from the
    // jam.
    ASSERT_EQ(driver->getStatus(status), Success);
    driver->acknowledgeStatus();

    // The code "020" is only the answer to this one command; the simulated device itself is not
    // set to jammed. The jam in the next status is therefore what the driver remembered from the
    // card command.
    sim.model().arm(fault(Fault::Code, 'I', -1, "020"));
    EXPECT_EQ(driver->issue(), JammingError);
    ASSERT_EQ(driver->getStatus(status), Success);
    EXPECT_TRUE(status.hasChanged());
    EXPECT_TRUE(status.getIsJammed());
    EXPECT_EQ(status.toJson()["isJammed"], true);

    // Nothing clears the jam: the device answering normally again changes nothing.
    driver->acknowledgeStatus();
    EXPECT_EQ(driver->issue(), Success);
    ASSERT_EQ(driver->getStatus(status), Success);
    EXPECT_FALSE(status.hasChanged());
    EXPECT_TRUE(status.getIsJammed());
}

// The dispenser's own behaviour, through the driver: the card moves and the cartridge runs out.
TEST_F(DispenserDriver, TicketRoundThroughTheDevice)
{
    open();
    auto& m = sim.model();
    struct Step {
        const char* what;
        std::function<void()> setup;
        ErrorCode (ELSDriver::*op)();
        ErrorCode result;
    };
    // The first issue puts a card under the antenna, so the second is refused and accept finds the
    // mouth empty. Eject moves the card to the mouth, which makes a second eject fail and the
    // accept succeed. By then no card is left under the antenna, so the last issues are answered
    // from the cartridge level.
    const Step steps[] = {
        { "issue from a full cartridge", [] {}, &ELSDriver::issue, Success },
        { "issue onto a card under the antenna", [] {}, &ELSDriver::issue, CardUnderAntena },
        { "accept with the mouth empty", [] {}, &ELSDriver::accept, NoCardInMouth },
        { "eject to the mouth", [] {}, &ELSDriver::eject, Success },
        { "eject with nothing under the antenna", [] {}, &ELSDriver::eject, NoCardUnderAntena },
        { "accept from the mouth", [] {}, &ELSDriver::accept, Success },
        { "empty cartridge", [&] { m.setLevel(Level::Empty); }, &ELSDriver::issue, NoMoreCards },
        { "no cartridge", [&] { m.setLevel(Level::Missing); }, &ELSDriver::issue, NoCartridge },
        { "jammed device", [&] { m.setJammed(true); }, &ELSDriver::dispose, JammingError },
    };
    for (const auto& s : steps) {
        s.setup();
        EXPECT_EQ((driver.get()->*s.op)(), s.result) << s.what;
    }
}

// A reply that names another command is reported as an error, yet its data and code still reach
// the caller of execute().
TEST_F(DispenserDriver, ReplyToAnotherCommandIsUnexpectedButDelivered)
{
    open();
    sim.model().setFirmware("FW 9.99");
    sim.model().arm(fault(Fault::ReplyCommand, '}', '?'));
    std::string data, code;
    EXPECT_EQ(driver->execute(data, code, '}', ""), UnexpectedReply);
    EXPECT_EQ(data, "FW 9.99");
    EXPECT_EQ(code, "000");

    // The card is placed under the antenna so that the eject would have succeeded; only the wrong
    // command byte in the reply can make it fail.
    sim.model().arm(fault(Fault::ReplyCommand, 'F', 'I'));
    sim.model().setCard(Sim::Els10091Model::CardAt::Antenna);
    EXPECT_EQ(driver->eject(), UnexpectedReply);

    // An ordinary exchange right afterwards must work again: a mismatched reply leaves nothing
    // behind.
    std::string version;
    EXPECT_EQ(driver->getFirmwareVersion(version), Success);
    EXPECT_EQ(version, "FW 9.99");
    std::string model, maker;
    // Starts as Usb so that the Serial expected below must have been written by the driver.
    vorn::Quillomat::Dispensers::Driver::ConnectionType type = vorn::Quillomat::Dispensers::Driver::Usb;
    EXPECT_EQ(driver->getModel(model), Success);
    EXPECT_EQ(driver->getManufacturer(maker), Success);
    EXPECT_EQ(driver->getConnectionType(type), Success);
    EXPECT_EQ(model, "ELS10091");
    EXPECT_EQ(maker, "EltraSistemi");
    EXPECT_EQ(type, vorn::Quillomat::Dispensers::Driver::Serial);
}

TEST_F(DispenserDriver, StatusTextsDecode)
{
    open();
    struct Case {
        const char* text;
        Status::Cartridge level;
        std::vector<bool> sensors;
    };
    // The rows show which characters count. From the Full text, changing only the sixth character
    // to 0 gives Reserve, and changing only the fifth gives Empty. The third and fourth feed the
    // first two sensors, true on '1'; the last four feed the others, true on '0', which is why an
    // all-zero text yields two false and four true. In the short texts, "0111" lacks the fifth
    // character and reads as Empty, while "01111" has it but lacks the sixth and reads as Reserve.
    const Case cases[] = {
        { "01001111111", Status::Full, { false, false, false, false, false, false } },
        { "00000000000", Status::Missing, { false, false, true, true, true, true } },
        { "01111100000", Status::Normal, { true, true, true, true, true, true } },
        { "01001011111", Status::Reserve, { false, false, false, false, false, false } },
        { "01000111111", Status::Empty, { false, false, false, false, false, false } },
        // Positions past the end count as not '1'.
        { "0111", Status::Empty, { true, true, true, true, true, true } },
        { "01111", Status::Reserve, { true, true, true, true, true, true } },
        { "", Status::Missing, { false, false, true, true, true, true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Armed again before each of the three calls, because each makes its own exchange with the
        // device.
        sim.model().arm(fault(Fault::Data, '?', -1, c.text));
        Status status;
        ASSERT_EQ(driver->getStatus(status), Success);
        EXPECT_TRUE(status.getIsActive());
        EXPECT_EQ(status.getCartridge(), c.level);
        EXPECT_EQ(status.getSensors(), c.sensors);

        sim.model().arm(fault(Fault::Data, '?', -1, c.text));
        // The vector starts with one element because getSensors() appends and does not clear: six
        // sensors make seven entries.
        std::vector<bool> sensors { true };
        ASSERT_EQ(driver->getSensors(sensors), Success);
        std::vector<bool> expected { true };
        expected.insert(expected.end(), c.sensors.begin(), c.sensors.end());
        EXPECT_EQ(sensors, expected);

        sim.model().arm(fault(Fault::Data, '?', -1, c.text));
        Status::Cartridge level = Status::Full;
        ASSERT_EQ(driver->getCartridge(level), Success);
        EXPECT_EQ(level, c.level);
    }
    EXPECT_TRUE(logs.contains(kPrefix + "Checking sensors..."));
    EXPECT_TRUE(logs.contains(kPrefix + "Checking cartridge levels..."));
    // Status polls leave no command line in the log.
    for (const auto& m : logs.messages())
        EXPECT_EQ(m.find("Sending command"), std::string::npos) << m;

    // The device's own status text, for every level.
    const std::array<bool, 6> sensors { true, false, true, false, true, false };
    // The casts rely on the simulator's Level and the driver's Cartridge giving the same numbers,
    // 0 to 4, to the same levels.
    for (int l = 0; l < 5; ++l) {
        sim.model().setLevel(static_cast<Level>(l));
        sim.model().setSensors(sensors);
        Status status;
        ASSERT_EQ(driver->getStatus(status), Success);
        EXPECT_EQ(status.getCartridge(), static_cast<Status::Cartridge>(l));
        EXPECT_EQ(status.getSensors(), std::vector<bool>(sensors.begin(), sensors.end()));
    }
}

TEST_F(DispenserDriver, RefusedAnswerMakesTheStatusInactiveOtherFailuresKeepIt)
{
    open();
    // Differs from what the all-zero text armed below decodes to (Missing, with the sensors the
    // other way round), so kept values can be told from taken ones.
    sim.model().setLevel(Level::Reserve);
    sim.model().setSensors({ true, true, false, false, false, false });
    Status status;
    ASSERT_EQ(driver->getStatus(status), Success);
    EXPECT_TRUE(status.hasChanged());
    driver->acknowledgeStatus();

    // active is the expected activity after the call, and lines are log messages that must appear
    // without their prefix.
    struct Case {
        const char* name;
        std::function<void()> setup;
        ErrorCode result;
        bool active;
        std::vector<const char*> lines;
    };
    // The order matters. "answers again" follows the NAK to show that one good reply makes the
    // status active again, and it gives the unplugged case an active status to lose. Unplugging
    // comes last because nothing plugs the device in again.
    const Case cases[] = {
        { "reply to another command", [&] { sim.model().arm(fault(Fault::ReplyCommand, '?', 'I')); }, UnexpectedReply,
            true, {} },
        { "silent", [&] { sim.model().arm(fault(Fault::Silent, '?')); }, Timeout, true,
            { "ACK timed-out", "Wrapper thread was not done. Killing!" } },
        // A refused command ends its worker's exchange: joined, not given up.
        { "NAK", [&] { sim.model().arm(fault(Fault::Nak, '?')); }, ModuleFailedToAcknowledge, false,
            { "ACK failed", "Wrapper thread was done. joining..." } },
        { "answers again", [] {}, Success, true, {} },
        { "unplugged", [&] { sim.unplug(); }, ModuleFailedToAcknowledge, false, { "ACK failed" } },
    };
    bool wasActive = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        logs.clear();
        // Data that would decode to another level and other sensors, were it taken.
        sim.model().arm(fault(Fault::Data, '?', -1, "00000000000"));
        Status s;
        EXPECT_EQ(driver->getStatus(s), c.result);
        EXPECT_EQ(s.getIsActive(), c.active);
        // With the previous status acknowledged, only a flip of the activity may count as a
        // change: the NAK and the unplugging do, the wrong reply and the time-out do not.
        EXPECT_EQ(s.hasChanged(), c.active != wasActive);
        if (c.result != Success) {
            EXPECT_EQ(s.getCartridge(), Status::Reserve);
            EXPECT_EQ(s.getSensors(), (std::vector<bool> { true, true, false, false, false, false }));
        }
        for (const char* line : c.lines)
            EXPECT_TRUE(logs.contains(kPrefix + line)) << line;
        // A refusal ends the exchange by itself, so the worker must be joined and never given up.
        if (c.result == ModuleFailedToAcknowledge)
            EXPECT_FALSE(logs.contains(kPrefix + "Wrapper thread was not done. Killing!"));
        driver->acknowledgeStatus();
        wasActive = c.active;
        // A failed exchange may not have used up its data fault, which would then spoil a later
        // case.
        sim.model().clearFaults();
        // The successful case took the all-zero data, so one more exchange without a fault
        // restores Reserve and its sensors for the unplugged case to keep.
        if (c.result == Success) {
            // Back to the known status for the next case.
            ASSERT_EQ(driver->getStatus(s), Success);
            driver->acknowledgeStatus();
        }
    }
}

TEST_F(DispenserDriver, LeftoversOfAnExchangeNeverAnswerTheNext)
{
    // A settle longer than the ACK deadline must not eat the next exchange's time.
    auto timing = fastTiming();
    timing.settleQuiet = std::chrono::milliseconds(5000);
    open(timing);
    struct Case {
        const char* name;
        Fault fault;
        ErrorCode result;
    };
    // The numbers sit just past the driver's limits: 1300 ms is later than the 1000 ms ACK
    // deadline of fastTiming(), and 1100 bytes exceed the 1024 the driver takes.
    const Case cases[] = {
        // The reply ends at the 04; the rest of it stays on the line.
        { "04 inside the data", fault(Fault::EotInData, '}', 3), Success },
        // The answer byte arrives after the call gave up.
        { "late answer byte", fault(Fault::LateAnswer, '}', 1300), Timeout },
        // The worker gives up inside the reply it is reading.
        { "data over 1024 bytes", fault(Fault::LongData, '}', 1100), NoReply },
    };
    // Long enough that letters remain after the end byte which follows "ABC".
    sim.model().setFirmware("ABCDEFGH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.model().arm(c.fault);
        // Compared below so that the wait cannot end too early: before a late answer is sent,
        // nothing is pending either, and only a grown byte count shows that it went out.
        const uint64_t sent = sim.bytesSent();
        std::string data, code;
        EXPECT_EQ(driver->execute(data, code, '}', ""), c.result);
        if (c.result == Success) {
            // The length is given explicitly and includes the end byte, which is delivered as the
            // last data character.
            EXPECT_EQ(data, std::string("ABC\x04", 4));
        }
        // Whatever the device still had to say has been said.
        ASSERT_TRUE(testsync::waitUntil([&] { return sim.bytesSent() > sent && sim.outputPending() == 0; }));
        // A leftover byte taken as the answer to this command would spoil the result or the level.
        Status status;
        EXPECT_EQ(driver->getStatus(status), Success);
        EXPECT_EQ(status.getCartridge(), Status::Full);
    }
    EXPECT_TRUE(logs.contains("WaitCallback: Error(-1)"));

    // Exactly 1024 data bytes: no terminator in the record, all of them delivered.
    sim.model().arm(fault(Fault::LongData, '}', 1024));
    std::string data, code;
    EXPECT_EQ(driver->execute(data, code, '}', ""), Success);
    EXPECT_EQ(data.size(), 1024u);
}

// The device's own times.
TEST_F(DispenserDriver, SilentDeviceTimesOutAfterOneSecond)
{
    open(ELSDriver::Timing());
    sim.model().arm(fault(Fault::Silent, '?'));
    Status status;
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(driver->getStatus(status), Timeout);
    const double ms = msSince(t0);
    // The lower bound leaves 10 ms of slack under the second; the upper one stays below the 5 s
    // reply deadline, so it was the ACK deadline that ended the call.
    EXPECT_GE(ms, 990);
    EXPECT_LT(ms, 4000);
    EXPECT_TRUE(status.getIsActive());
    EXPECT_TRUE(logs.contains(kPrefix + "ACK timed-out"));
    EXPECT_TRUE(logs.contains(kPrefix + "Wrapper thread was not done. Killing!"));
}

// Three seconds lie past the 1 s ACK deadline but within the 5 s one for the reply: a device that
// acknowledges and then stays busy is waited for.
TEST_F(DispenserDriver, BusyForThreeSecondsGivesTheResultAfterThreeSeconds)
{
    open(ELSDriver::Timing());
    sim.model().arm(fault(Fault::BusyFor, 'I', 3000));
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(driver->issue(), Success);
    EXPECT_GE(msSince(t0), 3000);
    EXPECT_TRUE(logs.contains(kPrefix + "WaitCallback: Wait"));
    // The worker finished by itself and was joined, so the success did not come from an exchange
    // that had been given up.
    EXPECT_TRUE(logs.contains(kPrefix + "Wrapper thread was done. joining..."));
}

TEST_F(DispenserDriver, BusyBeyondFiveSecondsTimesOutAndFreesTheLine)
{
    open(ELSDriver::Timing());
    // Counted after construction, when no exchange is running, so a return to this number means
    // the abandoned worker has ended.
    const size_t threads = threadCount();
    // Busy for a minute, far past the reply deadline, so only the driver's own time limit can end
    // the call.
    sim.model().arm(fault(Fault::BusyFor, 'I', 60000));
    auto t0 = SteadyClock::now();
    EXPECT_EQ(driver->issue(), Timeout);
    EXPECT_GE(msSince(t0), 5000);
    EXPECT_TRUE(logs.contains(kPrefix + "Reply timed-out"));
    EXPECT_TRUE(logs.contains(kPrefix + "Wrapper thread was not done. Killing!"));

    // The worker lets the line go at once (and whatever the device still answered to it has
    // arrived, so that the verdict does not hang on the simulator's thread being quick).
    t0 = SteadyClock::now();
    EXPECT_TRUE(testsync::waitUntil([&] { return threadCount() == threads && sim.idle(); }));
    Status status;
    EXPECT_EQ(driver->getStatus(status), Success);
    // Covers both the worker's exit and a complete status exchange. A worker that sat out the 60 s
    // of the busy device would still hold the line and miss this bound.
    EXPECT_LT(msSince(t0), 3000);
}

} // namespace
