// The Yarus driver against the simulated terminal on a pty: opening at the asked speed, the
// speed search and the move back, a silent line and a missing one, and the reader facade
// finding the terminal behind the TWN4 probes. Every reader operation as the terminal receives
// it runs on the Yarus driver and on the cVend driver (its simulator on TCP) alike.
#include "Log.h"
#include "nfc/NFCReader.h"
#include "sim/cvend/CVendSimulator.h"
#include "sim/t2151/YarusSimulator.h"
#include "sim/twn4/ModelFactory.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/T2151Testing.h"
#include "terminals/Terminals.h"
#include "terminals/Yarus/Driver.h"
#include "terminals/cvend/Driver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using terminaltest::hex;
using terminaltest::unhex;
using Bytes = std::vector<uint8_t>;
using Fault = Sim::T2151Terminal::Fault;

namespace {

// The searchTag row further down expects this uid and ats back byte for byte, the ats with its
// leading 06, so a change here has to be made there as well.
const char* const DesfireCard = R"({"kind":"simple","uid":"04112233445566","atqa":"0344","sak":"20","ats":"0675778102"})";
const char* const Sam = R"({"kind":"simple","atr":"3B7218000000AADD"})";

// Descriptors of this process open on the device (the simulator keeps one of its own).
int openDescriptors(const std::string& device)
{
    // The caller compares two counts, before and after, so the simulator's own descriptor cancels
    // out. The descriptor that the directory walk itself opens points at a directory and never
    // matches a device.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, an entry that vanishes between listing and reading yields an empty
        // path instead of an exception. That matters because the simulator runs in the same
        // process and may open or close descriptors meanwhile.
        std::error_code ec;
        // This compares path with path, so the caller must pass the name the kernel reports for
        // the open device; a link that leads to it would count nothing.
        if (std::filesystem::read_symlink(e.path(), ec) == device)
            ++n;
    }
    return n;
}

// Fixture for the tests that need only the Yarus driver. The simulator is not started in SetUp
// because each test picks the terminal's speed through start(), and one test needs no terminal at
// all. The helpers read what happened from two sides: driverLines() from the driver's log,
// requests() from the terminal's record.
class YarusDriver : public ::testing::Test {
protected:
    // The log level is shared by the whole process, so TearDown puts it back to Info for the tests
    // that follow.
    void SetUp() override { Log::setLevel(Log::Debug); }
    void TearDown() override
    {
        // The driver lets go of the line before the simulator takes it away. A test that stopped
        // at a failed assertion gets here with the driver still open, so this close is not a mere
        // repetition.
        driver.close();
        sim.stop();
        Log::setLevel(Log::Info);
    }

    void start(int terminalBaud)
    {
        // The terminal gets its speed before it starts, so the first byte of the driver is already
        // judged against it. A fatal assertion in here leaves only this helper; the calling test
        // goes on with the failure recorded.
        sim.terminal().setBaudrate(terminalBaud);
        ASSERT_TRUE(sim.start()) << sim.error();
    }

    // The driver's own lines, without the frame traces.
    std::vector<std::string> driverLines() const
    {
        // The prefix is already stripped from these lines, so rfind with position 0 tests how the
        // text begins: "TX..." and "RX..." are dropped, while "Trying @ 9600 baud" stays.
        std::vector<std::string> out;
        for (const auto& l : log.withPrefix("[T2151] "))
            if (l.rfind("TX", 0) != 0 && l.rfind("RX", 0) != 0)
                out.push_back(l);
        return out;
    }

    // Requests in the order the terminal took them. A probe sent at the wrong speed is not among
    // them; it shows up only in the simulator's wrongSpeed() count.
    std::vector<Bytes> requests() const
    {
        std::vector<Bytes> out;
        for (const auto& e : sim.terminalPtr()->log())
            out.push_back(e.request);
        return out;
    }

    // Members are destroyed in reverse order: the driver first, then the simulator it talks to,
    // and the log capture last.
    LogCapture log;
    Sim::YarusSimulator sim;
    YarusRemote::Driver driver;
};

TEST_F(YarusDriver, OpensAtTheAskedSpeedWithPingAndDescription)
{
    for (int baud : {9600, 115200, 460800}) {
        SCOPED_TRACE(baud);
        // Each pass needs a restart, as the speed is set before the start. The first pass stops a
        // simulator that has not run yet, so stop() has to put up with that.
        sim.stop();
        sim.terminal().clearLog();
        log.clear();
        start(baud);
        // A marker value: if it survives, a successful open did not write to the error text.
        std::string error = "untouched";
        // The pty refuses low latency; the driver goes on without it.
        ASSERT_TRUE(driver.open(sim.path(), baud, &error));
        EXPECT_EQ(error, "untouched");
        EXPECT_TRUE(driver.isOpen());
        const auto sent = requests();
        // One ping and one description request, nothing else. The count holds per pass only
        // because clearLog() ran before the start.
        ASSERT_EQ(sent.size(), 2u);
        // The fields read as tag, two-byte length, value: 01 0001 09 is command 9, and 15 0004
        // DEADBEEF is the four bytes of ping data.
        EXPECT_EQ(hex(sent[0]), "01000109" "150004DEADBEEF");
        EXPECT_EQ(hex(sent[1]), "01000101");
        EXPECT_EQ(sim.wrongSpeed(), 0u);
        // front() is evaluated only when the assertion fails, which means the list has at least
        // one line, so it is never called on an empty one.
        EXPECT_TRUE(driverLines().empty()) << driverLines().front();

        const NFC::Driver::Info i = driver.info();
        EXPECT_EQ(i.type, NFC::Driver::Local);
        EXPECT_EQ(i.manufacturer, "T21xx");
        EXPECT_EQ(i.model, "Yarus");
        EXPECT_EQ(i.firmware, "1.2.3");
        EXPECT_EQ(i.numberOfLEDs, 4);
        EXPECT_EQ(i.numberOfSlots, 4);
        EXPECT_EQ(i.deviceUID, "n/a");
        EXPECT_EQ(i.appUpdateResult, "n/a");
        EXPECT_EQ(i.sysUpdateResult, "n/a");
        EXPECT_TRUE(driver.close());
        EXPECT_FALSE(driver.isOpen());
    }

    // A terminal that refuses the ping (result 3) is still there.
    sim.terminal().injectFault(Fault(Fault::Kind::Reply, 9, unhex("0100010902000103")));
    // The simulator still runs at 460800 from the last pass. The injected reply answers command 9
    // with 02 0001 03, result 3, and the open still succeeds without a search line: an answer of
    // any kind proves the speed right, only silence starts the search.
    EXPECT_TRUE(driver.open(sim.path(), 460800, nullptr));
    EXPECT_TRUE(driverLines().empty());
}

// terminalBaud is where the terminal starts and asked is what open() gets. refuseMove injects
// nothing; it only tells the test to expect no "Changing baud rate" line. lineAfter is the speed
// on which line and terminal must agree at the end.
struct SearchCase {
    const char* name;
    int terminalBaud;
    int asked;
    bool refuseMove;
    // Counts the first probe plus every listed speed tried before the right one. With the terminal
    // at 115200 and 9600 asked that is 1 + 5 = 6. At 460800, the last of eight speeds, it is 1 + 7
    // = 8. At 9600 with 115200 asked only the first probe misses, as 9600 heads the list.
    int wrongSpeedProbes;
    int lineAfter;
};

TEST_F(YarusDriver, SpeedSearchFindsTheTerminalAndMovesItToTheAskedSpeed)
{
    const std::vector<SearchCase> cases{
        // 9600 once before the search, then 9600, 14400 (the line stays at 9600), 19200,
        // 38400, 57600.
        {"terminal at 115200, 9600 asked", 115200, 9600, false, 6, 9600},
        {"terminal at 460800, 9600 asked", 460800, 9600, false, 8, 9600},
        {"terminal at 9600, 115200 asked", 9600, 115200, false, 1, 115200},
        // An odd speed from the configuration: the line opens at 9600, the terminal refuses it.
        {"terminal refuses the move", 115200, 4800, true, 6, 115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.stop();
        sim.terminal().clearLog();
        sim.terminal().clearFaults();
        log.clear();
        start(c.terminalBaud);
        // The counter is read here and subtracted later, so only the misses of this case count,
        // whatever earlier cases added.
        const uint64_t wrongBefore = sim.wrongSpeed();
        // A refused move is no failure: open() still returns true and the driver stays at the
        // speed where it found the terminal.
        ASSERT_TRUE(driver.open(sim.path(), c.asked, nullptr));

        // The expected lines are built from the driver's own speed list, in its order, up to and
        // including the terminal's speed. A new entry in that list adds a line here by itself, but
        // the wrongSpeedProbes numbers in the table have to be recounted by hand.
        std::vector<std::string> expected{"No response from device @ " + std::to_string(c.asked) + ". Trying autobaud"};
        for (int baud : YarusRemote::Driver::baudRates()) {
            expected.push_back("Trying @ " + std::to_string(baud) + " baud");
            if (baud == c.terminalBaud)
                break;
        }
        expected.push_back("Detected baud rate    : " + std::to_string(c.terminalBaud) + " baud");
        if (!c.refuseMove)
            expected.push_back("Changing baud rate to : " + std::to_string(c.asked) + " baud");
        EXPECT_EQ(driverLines(), expected);
        EXPECT_EQ(sim.wrongSpeed() - wrongBefore, static_cast<uint64_t>(c.wrongSpeedProbes));
        // Both ends are checked, because a move that changed only one of them would leave the two
        // unable to talk.
        EXPECT_EQ(sim.lineSpeed(), c.lineAfter);
        EXPECT_EQ(sim.terminal().baudrate(), c.lineAfter);

        // The move asked for the speed with option 0; the description came at the new speed.
        const auto sent = requests();
        // At least the ping that was answered, the move and the description. The guard also keeps
        // the index size() - 2 below in range.
        ASSERT_GE(sent.size(), 3u);
        // The speed travels as four bytes, highest first: 9600 is 0x2580 and becomes 00002580,
        // 115200 becomes 0001C200.
        const Bytes speed{static_cast<uint8_t>(c.asked >> 24), static_cast<uint8_t>(c.asked >> 16),
                          static_cast<uint8_t>(c.asked >> 8), static_cast<uint8_t>(c.asked)};
        EXPECT_EQ(hex(sent[sent.size() - 2]), "01000104" "0C0004" + hex(speed) + "0D000100");
        EXPECT_EQ(hex(sent.back()), "01000101");
        EXPECT_EQ(driver.info().firmware, "1.2.3");
        // A full exchange after the move shows that both directions work at the final speed.
        EXPECT_TRUE(driver.status());
        driver.close();
    }
}

TEST_F(YarusDriver, SilentLineAndMissingDevice)
{
    start(9600);
    // This silence has to last beyond a single exchange: both opens below count on every probe
    // staying unanswered, until clearFaults() lifts it.
    sim.terminal().injectFault(Fault(Fault::Kind::Silence, -1, {}, 0, true));
    const std::string device = sim.devicePath();
    // Taken while the simulator runs and the driver is closed, so any higher count later is a port
    // the driver left open.
    const int before = openDescriptors(device);
    std::string error = "untouched";
    EXPECT_FALSE(driver.open(sim.path(), 9600, &error));
    EXPECT_EQ(error, "untouched") << "a silent terminal gives no text";
    EXPECT_FALSE(driver.isOpen());
    EXPECT_EQ(openDescriptors(device), before) << "the port is closed again";
    const auto lines = driverLines();
    // One line for the failed first probe, eight for the speeds of the list, one for giving up.
    // Index 8 is therefore the last speed tried.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "No response from device @ 9600. Trying autobaud");
    EXPECT_EQ(lines[8], "Trying @ 460800 baud");
    EXPECT_EQ(lines.back(), "Failed to find suitable baud rate.");
    // One probe at the asked speed, one per speed of the list: those at 9600 reached the
    // terminal (which kept silent), the others arrived at the wrong speed.
    EXPECT_EQ(requests().size(), 3u);
    // Nine probes in all: three arrived at 9600, namely the first one, the one for 9600 and the
    // one for 14400, where the line stays at 9600. The other six came at a wrong speed.
    EXPECT_EQ(sim.wrongSpeed(), 6u);

    // A second attempt on the same silent line must give up the same way, not wait for ever
    // on the first probe.
    auto again = std::async(std::launch::async, [&] { return driver.open(sim.path(), 9600, nullptr); });
    // The open runs on a thread of its own so that a hang becomes a reported failure. The
    // simulator is stopped on a timeout to let the stuck call end, since get() below waits without
    // limit, as would the destructor of the future.
    if (again.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the second open hangs";
        sim.stop();
    }
    EXPECT_FALSE(again.get());
    EXPECT_EQ(openDescriptors(device), before);

    // The terminal speaks again: the same driver opens.
    sim.terminal().clearFaults();
    // Failed attempts must leave nothing in the driver that stands in the way of a later open; the
    // same object is used on purpose.
    EXPECT_TRUE(driver.open(sim.path(), 9600, nullptr));

    error.clear();
    // A separate driver, because the first one is open at this point. Unlike the silent line, a
    // port that can't be opened does fill the error text, with the system's message.
    YarusRemote::Driver other;
    EXPECT_FALSE(other.open("/nonexistent/ttyYarus", 9600, &error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_FALSE(other.isOpen());
}

TEST_F(YarusDriver, InfoOfADriverNeverOpened)
{
    // The three "n/a" texts are there without any terminal, while the fields that the description
    // fills stay empty or zero. Closing a driver that was never opened counts as success.
    const NFC::Driver::Info i = driver.info();
    EXPECT_EQ(i.type, NFC::Driver::Local);
    EXPECT_EQ(i.model, "");
    EXPECT_EQ(i.manufacturer, "");
    EXPECT_EQ(i.firmware, "");
    EXPECT_EQ(i.numberOfLEDs, 0);
    EXPECT_EQ(i.numberOfSlots, 0);
    EXPECT_EQ(i.deviceUID, "n/a");
    EXPECT_EQ(i.appUpdateResult, "n/a");
    EXPECT_EQ(i.sysUpdateResult, "n/a");
    EXPECT_FALSE(driver.isOpen());
    EXPECT_TRUE(driver.close());
}

// Puts a result into text, so that a row of the operation table can state return value and outputs
// together as one string.
std::string yes(bool b) { return b ? "true" : "false"; }

// One terminal simulator with its driver: the Yarus terminal on a pty or the cVend terminal on
// TCP, both over the same terminal core, so one operation table runs on either driver.
class Rig {
public:
    // Rigs are owned and deleted through a pointer to this base, which needs the virtual
    // destructor.
    virtual ~Rig() = default;
    virtual bool start(std::string& error) = 0;
    virtual bool open() = 0;
    virtual void stop() = 0;
    virtual NFC::Driver& driver() = 0;
    virtual Sim::T2151Terminal& terminal() = 0;
    virtual std::shared_ptr<Sim::ReaderCore> core() = 0;
    // Commands the simulator has received so far. The table compares the count before and after an
    // operation that must cause no traffic.
    virtual uint64_t commands() const = 0;
    // The driver's log tag and the result wait its firmware update passes (s).
    virtual std::string tag() const = 0;
    virtual int firmwareWait() const = 0;
};

class YarusRig : public Rig {
public:
    bool start(std::string& error) override
    {
        // The same 9600 as in open() below, so the driver is answered at once and no speed search
        // adds requests to the record.
        sim.terminal().setBaudrate(9600);
        if (!sim.start())
            error = sim.error();
        // Success is read off the text, so the caller has to pass in an empty string.
        return error.empty();
    }
    bool open() override { return d.open(sim.path(), 9600, nullptr); }
    void stop() override
    {
        d.close();
        sim.stop();
    }
    NFC::Driver& driver() override { return d; }
    Sim::T2151Terminal& terminal() override { return sim.terminal(); }
    std::shared_ptr<Sim::ReaderCore> core() override { return sim.core(); }
    uint64_t commands() const override { return sim.commands(); }
    std::string tag() const override { return "T2151"; }
    int firmwareWait() const override { return YarusRemote::Driver::FirmwareTimeout; }

    Sim::YarusSimulator sim;
    YarusRemote::Driver d;
};

class CVendRig : public Rig {
public:
    bool start(std::string& error) override
    {
        // The identity is read, given two update results and set again before the start, so the
        // driver finds them in its first description. Both texts are repeated in Kinds and must
        // match.
        auto id = sim.terminal().identity();
        id.appUpdateResult = "app 2.0 installed";
        id.sysUpdateResult = "sys kept 1.0";
        sim.terminal().setIdentity(id);
        if (!sim.start())
            error = sim.error();
        return error.empty();
    }
    // The port is asked for only here, after start(), when the simulator is listening.
    bool open() override { return d.open("127.0.0.1", sim.port(), nullptr); }
    void stop() override
    {
        d.close();
        sim.stop();
    }
    NFC::Driver& driver() override { return d; }
    Sim::T2151Terminal& terminal() override { return sim.terminal(); }
    std::shared_ptr<Sim::ReaderCore> core() override { return sim.core(); }
    uint64_t commands() const override { return sim.commands(); }
    std::string tag() const override { return "cvend"; }
    int firmwareWait() const override { return CVendRemote::Driver::FirmwareTimeout; }

    Sim::CVendSimulator sim;
    CVendRemote::Driver d;
};

// The test parameter. make() builds a new rig for every test, so no state passes from one driver
// to the other; info and firmwareWait hold what this driver is expected to report.
struct DriverKind {
    const char* name;
    std::function<std::unique_ptr<Rig>()> make;
    // What the two drivers do differently by design.
    NFC::Driver::Info info;
    // Written as a plain number and compared with the driver's constant, so changing the constant
    // fails the test until this is changed too.
    int firmwareWait;
};

// googletest finds this function by argument lookup and prints the name; without it a failing
// parameter would appear as a dump of its bytes.
void PrintTo(const DriverKind& kind, std::ostream* os) { *os << kind.name; }

NFC::Driver::Info infoOf(const char* manufacturer, const char* model, const char* firmware, const char* app,
                         const char* sys)
{
    NFC::Driver::Info i;
    i.type = NFC::Driver::Local;
    i.manufacturer = manufacturer;
    i.model = model;
    i.firmware = firmware;
    i.numberOfLEDs = 4;
    i.numberOfSlots = 4;
    i.deviceUID = "n/a";
    i.appUpdateResult = app;
    i.sysUpdateResult = sys;
    return i;
}

const DriverKind Kinds[] = {
    // The Yarus terminal's description carries no update results.
    {"Yarus", [] { return std::unique_ptr<Rig>(new YarusRig); }, infoOf("T21xx", "Yarus", "1.2.3", "n/a", "n/a"), 30},
    {"cVend", [] { return std::unique_ptr<Rig>(new CVendRig); },
     infoOf("FEIG", "cVend", "1.0.6", "app 2.0 installed", "sys kept 1.0"), 90},
};

// One row of the table: arrange() prepares the terminal, run() calls the driver and writes return
// value and outputs into a string, and that string and the bytes received are compared with
// outcome and request.
struct OperationCase {
    const char* name;
    std::function<void(Sim::T2151Terminal&)> arrange;
    std::function<std::string(NFC::Driver&)> run;
    std::string outcome;
    std::string request;  // the request the terminal received; "" for no traffic at all
};

class TerminalDrivers : public ::testing::TestWithParam<DriverKind> {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Debug);
        // The rig exists before the first assertion, so TearDown has something to stop even when
        // the start fails. A fatal failure here makes googletest skip the test body but still run
        // TearDown.
        rig = GetParam().make();
        std::string error;
        ASSERT_TRUE(rig->start(error)) << error;
    }
    void TearDown() override
    {
        rig->stop();
        Log::setLevel(Log::Info);
    }

    LogCapture log;
    std::unique_ptr<Rig> rig;
};

TEST_P(TerminalDrivers, EveryOperationAsTheTerminalReceivesIt)
{
    std::string error;
    auto card = Sim::ModelFactory::card(DesfireCard, error);
    ASSERT_TRUE(card) << error;
    auto sam = Sim::ModelFactory::sam(Sam, error);
    ASSERT_TRUE(sam) << error;
    // Slot 1 holds the SAM and slot 2 stays empty; the slot and SAM rows rely on both.
    ASSERT_TRUE(rig->core()->insertSam(1, sam));
    ASSERT_TRUE(rig->open());
    NFC::Driver& driver = rig->driver();
    rig->core()->placeCard(card);
    const auto none = [](Sim::T2151Terminal&) {};

    // After open: the terminal's own description, and the differences by design.
    const NFC::Driver::Info want = GetParam().info;
    const NFC::Driver::Info i = driver.info();
    EXPECT_EQ(i.type, want.type);
    EXPECT_EQ(i.manufacturer, want.manufacturer);
    EXPECT_EQ(i.model, want.model);
    EXPECT_EQ(i.firmware, want.firmware);
    EXPECT_EQ(i.numberOfLEDs, want.numberOfLEDs);
    EXPECT_EQ(i.numberOfSlots, want.numberOfSlots);
    EXPECT_EQ(i.deviceUID, want.deviceUID);
    EXPECT_EQ(i.appUpdateResult, want.appUpdateResult);
    EXPECT_EQ(i.sysUpdateResult, want.sysUpdateResult);
    EXPECT_EQ(rig->firmwareWait(), GetParam().firmwareWait);

    // The rows share one terminal and run in order, so a new row must fit the state left before
    // it: the field is on from enableRF to disableRF, the SAM powered from powerOn to powerOff.
    // clearFaults() does not undo setStatus(), which is why "status not answered" first sets
    // status 0: its false must come from the silence. Requests are split into fields of tag,
    // two-byte length and value: the reset ends in 0004 000003E8, which is 1000.
    const std::vector<OperationCase> cases{
        {"status OK", none, [](auto& d) { return yes(d.status()); }, "true", "01000102"},
        {"status with a hardware fault", [](auto& t) { t.setStatus(1, false, 0); },
         [](auto& d) { return yes(d.status()); }, "false", "01000102"},
        {"status with no chip", [](auto& t) { t.setStatus(2, false, 0); },
         [](auto& d) { return yes(d.status()); }, "false", "01000102"},
        {"status not answered", [](auto& t) { t.setStatus(0, false, 0); t.injectFault(Fault(Fault::Kind::Silence, 2)); },
         [](auto& d) { return yes(d.status()); }, "false", "01000102"},
        {"reset reboots with 1000", none, [](auto& d) { return yes(d.reset()); }, "true", "01000108" "1000040000" "03E8"},
        {"setLEDs", none, [](auto& d) { return yes(d.setLEDs(0x05)); }, "true", "01000106" "0A000105"},
        {"setScreen", none, [](auto& d) { return yes(d.setScreen(NFC::Driver::Screen(2))); }, "false", ""},
        {"beep sends frequency and on-time only", none, [](auto& d) { return yes(d.beep(50, 2600, 70, 30)); }, "true",
         "01000105" "0E00020A28" "0F00020046"},
        {"setTagTypes", none, [](auto& d) { return yes(d.setTagTypes(0xFFFFFFFF, 0xFFFFFFFF)); }, "false", ""},
        {"enableRF", none, [](auto& d) { return yes(d.enableRF()); }, "true", "01000111"},
        {"searchTag", none,
         [](auto& d) {
             int type = 0;
             Bytes uid, ats;
             // The 500 goes out in four bytes as 000001F4. All three outputs start empty or zero,
             // so what the outcome shows was written by the driver.
             const bool r = d.searchTag(type, uid, ats, 500);
             return yes(r) + " " + std::to_string(type) + " " + hex(uid) + " " + hex(ats);
         },
         "true 256 04112233445566 0675778102", "01000113" "10000400" "0001F4"},
        {"checkPresence", none, [](auto& d) { return yes(d.ISO14443_checkPresence()); }, "true", "01000120"},
        {"checkPresence failing", [](auto& t) { t.injectFault(Fault(Fault::Kind::Reply, 32, unhex("0100012002000101"))); },
         [](auto& d) { return yes(d.ISO14443_checkPresence()); }, "false", "01000120"},
        {"TDX3 failing leaves the output", [](auto& t) { t.injectFault(Fault(Fault::Kind::Reply, 33, unhex("010001210200010115000111"))); },
         [](auto& d) {
             // The injected reply has result 1 but also a data byte, 15 0001 11. The marker AA
             // must survive, which shows the driver looks at the result before it copies any data.
             Bytes out{0xAA};
             const bool r = d.ISO14443_TDX3({0x30, 0x00}, out);
             return yes(r) + " " + hex(out);
         },
         "false AA", "01000121" "1500023000"},
        {"TDX4", none,
         [](auto& d) {
             Bytes out;
             const bool r = d.ISO14443_TDX4({0x90, 0x60, 0x00, 0x00, 0x00}, out);
             // The answer comes from the card model, so only its being longer than two bytes is
             // checked, not its content.
             return yes(r) + " " + std::to_string(out.size() > 2);
         },
         "true 1", "01000122" "1500059060000000"},
        {"the four ISO 14443 getters",
         none,
         [](auto& d) {
             Bytes ats{1}, atqb{2};
             uint16_t atqa = 3;
             uint8_t sak = 4;
             // Each getter has to return false for the chain to reach the next one; a true would
             // cut it short and change the outcome. The starting values 1 to 4 must come out as
             // they went in.
             const bool r = d.ISO14443_getATS(ats) || d.ISO14443_getATQA(atqa) || d.ISO14443_getSAK(sak) ||
                            d.ISO14443_getATQB(atqb);
             return yes(r) + " " + hex(ats) + hex(atqb) + " " + std::to_string(atqa) + " " + std::to_string(sak);
         },
         "false 0102 3 4", ""},
        {"disableRF", none, [](auto& d) { return yes(d.disableRF()); }, "true", "01000112"},
        {"four slots", none, [](auto& d) { return std::to_string(d.ISO7816_slots()); }, "4", ""},
        {"slot with a SAM", none, [](auto& d) { return std::to_string(d.ISO7816_slotState(1)); }, "2", "01000130" "17000101"},
        {"empty slot", none, [](auto& d) { return std::to_string(d.ISO7816_slotState(2)); }, "0", "01000130" "17000102"},
        {"slot query failing", [](auto& t) { t.injectFault(Fault(Fault::Kind::Reply, 48, unhex("010001300200010120000101"))); },
         [](auto& d) { return std::to_string(d.ISO7816_slotState(1)); }, "0", "01000130" "17000101"},
        {"powerOn without a place for the ATR", none, [](auto& d) { return yes(d.ISO7816_powerOn(1, nullptr)); }, "true",
         "01000131" "17000101"},
        {"powerOn", none,
         [](auto& d) {
             Bytes atr;
             const bool r = d.ISO7816_powerOn(1, &atr);
             return yes(r) + " " + hex(atr);
         },
         "true 3B7218000000AADD", "01000131" "17000101"},
        {"comm settings send the second integer only", none,
         [](auto& d) {
             NFC::Driver::CommSettings s;
             // Every field gets a value other than zero, yet the request carries only commCode, as
             // 0E 0001 13. Any other setting sent along would show up in the comparison.
             s.protocol = 1;
             s.commCode = 0x13;
             s.param1 = 0x1111;
             s.param2 = 0x2222;
             s.protocolData[0] = 0x96;
             return yes(d.ISO7816_setCommSettings(1, s));
         },
         "true", "01000133" "17000101" "0E000113"},
        {"transceive", [](auto& t) { t.injectFault(Fault(Fault::Kind::Reply, 52, unhex("01000134020001001500029000"))); },
         [](auto& d) {
             // The reply is injected, so the 9000 in the outcome is its data field 15 0002 9000
             // and not the SAM model's answer.
             Bytes out;
             const bool r = d.ISO7816_transceive(1, {0x00, 0x84, 0x00, 0x00, 0x08}, out);
             return yes(r) + " " + hex(out);
         },
         "true 9000", "01000134" "17000101" "150005" "0084000008"},
        {"TPDU without data", none,
         [](auto& d) {
             int sw = 0;
             // The marker must be gone afterwards: a success without data empties the response, so
             // the outcome ends in a space. 36864 is 0x9000. A null data pointer still sends a
             // data field, 150000, with length zero.
             Bytes out{0xEE};
             const bool r = d.ISO7816_exchangeTPDU(1, {0x80, 0xCA, 0x01, 0x02, 0x00}, nullptr, &out, sw);
             return yes(r) + " " + std::to_string(sw) + " " + hex(out);
         },
         "true 36864 ", "01000135" "17000101" "19000180" "1A0001CA" "1B000101" "1C000102" "1D000100" "150000"},
        {"TPDU failing leaves the response", [](auto& t) { t.injectFault(Fault(Fault::Kind::Reply, 53, unhex("0100013502000101180002698515000111"))); },
         [](auto& d) {
             // The reply reports result 1 yet carries a status word 6985 and a data byte. Both are
             // to be ignored, so sw stays 7 and the response stays EE.
             int sw = 7;
             Bytes out{0xEE};
             const Bytes data{0x11, 0x22};
             const bool r = d.ISO7816_exchangeTPDU(1, {0x80, 0xCA, 0x01, 0x02, 0x02}, &data, &out, sw);
             return yes(r) + " " + std::to_string(sw) + " " + hex(out);
         },
         "false 7 EE", "01000135" "17000101" "19000180" "1A0001CA" "1B000101" "1C000102" "1D000102" "1500021122"},
        {"APDU with Le, the response through its pointer", none,
         [](auto& d) {
             NFC::Driver::APDUHeader h;
             // The two lengths travel in two bytes each, lc as 1E 0002 0002 and le as 1F 0002
             // 0100; 0x100 would not fit into one.
             h.cla = 0x80, h.ins = 0xCA, h.p1 = 0x01, h.p2 = 0x02, h.lc = 2, h.le = 0x100, h.lePresent = true;
             int sw = 0;
             Bytes out;
             const Bytes data{0x11, 0x22};
             const bool r = d.ISO7816_exchangeAPDU(1, h, &data, &out, sw);
             return yes(r) + " " + std::to_string(sw);
         },
         "true 36864", "01000136" "17000101" "19000180" "1A0001CA" "1B000101" "1C000102" "1E00020002" "1F00020100" "1500021122"},
        {"APDU without Le or response pointer", none,
         [](auto& d) {
             NFC::Driver::APDUHeader h;
             // lePresent is left at its default, and the request then has no 1F field at all,
             // which differs from sending a zero. The length field 1E is sent even for lc 0.
             h.cla = 0x00, h.ins = 0xA4, h.p1 = 0x04, h.p2 = 0x00, h.lc = 0;
             int sw = 0;
             const bool r = d.ISO7816_exchangeAPDU(1, h, nullptr, nullptr, sw);
             return yes(r) + " " + std::to_string(sw);
         },
         "true 36864", "01000136" "17000101" "19000100" "1A0001A4" "1B000104" "1C000100" "1E00020000" "150000"},
        {"powerOff", none, [](auto& d) { return yes(d.ISO7816_powerOff(1)); }, "true", "01000132" "17000101"},
        {"EMV operations pass without traffic", none,
         [](auto& d) {
             std::vector<std::string> tokens{"kept"};
             std::string trip = "trip";
             int code = 7;
             // All three calls must return true to reach the end of the chain, and none may alter
             // the token, the trip text or the code.
             const bool r = d.EMV_getToken(tokens, code) && d.EMV_completeTransaction(trip, tokens, code) &&
                            d.EMV_checkPresence();
             return yes(r) + " " + tokens.at(0) + " " + trip + " " + std::to_string(code) + " " +
                    std::to_string(tokens.size());
         },
         "true kept trip 7 1", ""},
    };
    Sim::T2151Terminal& terminal = rig->terminal();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a fault the previous row injected but did not use up, so it can't answer this
        // row's command.
        terminal.clearFaults();
        c.arrange(terminal);
        // The terminal's record grows over the whole table, so each row is judged by what it adds.
        const size_t before = terminal.log().size();
        const uint64_t commands = rig->commands();
        EXPECT_EQ(c.run(driver), c.outcome);
        const auto sent = terminal.log();
        // No traffic is checked twice, by the terminal's record and by the simulator's command
        // count.
        if (c.request.empty()) {
            EXPECT_EQ(sent.size(), before);
            EXPECT_EQ(rig->commands(), commands);
        } else {
            // Exactly one request per operation, so a repeated or extra command fails as well. The
            // assertion also guards back(), and being fatal it ends the whole table at the first
            // row with a wrong count.
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(hex(sent.back().request), c.request);
        }
    }
    // The rows saw only a false from status(); the log shows that the driver also named the
    // reason, under its own tag.
    const std::string tag = "[" + rig->tag() + "] ";
    EXPECT_TRUE(log.contains(tag + "ERROR: Hardware status : (1) Hardware Fault"));
    EXPECT_TRUE(log.contains(tag + "ERROR: Hardware status : (2) Chip not Found"));
    // Totals over the whole table: one reset and one beep row must have taken effect once each,
    // and the LED and slot settings must have arrived as values, not just as well-formed requests.
    EXPECT_EQ(terminal.reboots(), 1u);
    EXPECT_EQ(terminal.leds(), 0x05);
    EXPECT_EQ(terminal.beeps(), 1u);
    EXPECT_EQ(terminal.commSetting(1), 0x13);
}

// The kind's name becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothDrivers, TerminalDrivers, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<DriverKind>& p) { return std::string(p.param.name); });

TEST(TerminalDriverTexts, HardwareStatusOfBothDrivers)
{
    // Index 0 belongs to status -1, hence the + 1 below: status 0 reads texts[1], "Hardware OK",
    // and status 5 reads texts[6]. The two outer values lie just beyond the known range and must
    // give "Unknown".
    const std::vector<std::string> texts{"Unknown", "Hardware OK", "Hardware Fault", "Chip not Found",
                                         "Hardware Busy", "Hardware Config Error", "Unknown"};
    for (int status = -1; status <= 5; ++status) {
        EXPECT_EQ(YarusRemote::Driver::hardwareStatusStr(status), texts[static_cast<size_t>(status + 1)]);
        EXPECT_EQ(CVendRemote::Driver::hardwareStatusStr(status), texts[static_cast<size_t>(status + 1)]);
    }
}

TEST(YarusFacade, FoundBehindTheTwn4ProbesOnceRegistered)
{
    // The driver factory is shared by all readers in the process. It is set to the default first,
    // so that the part without registration holds whatever ran before, and again at the end for
    // the tests that follow.
    NFC::Reader::setDriverFactory(NFC::Reader::defaultDriverFactory());
    Log::setLevel(Log::Debug);
    LogCapture log;
    Sim::YarusSimulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();

    // Without the registration the terminal is not taken.
    {
        // The inner scope destroys this reader before the next one opens the same line.
        NFC::Reader reader;
        EXPECT_FALSE(reader.open(sim.path(), 9600));
        EXPECT_EQ(reader.error().what(), "NFC device not found");
    }

    // Changes the shared factory, so only readers opened from here on can find the terminal.
    Terminals::registerDrivers();
    // The maker only builds; nothing reaches the line.
    const uint64_t commands = sim.commands();
    auto made = NFC::Reader::driverFactory().yarus();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->isOpen());
    EXPECT_EQ(sim.commands(), commands);
    made.reset();

    // Both records are emptied so that exchanges[0] below is the first command of this open.
    log.clear();
    sim.terminal().clearLog();
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(sim.path(), 9600)) << reader.error().what();
    EXPECT_TRUE(log.contains("[NFCReader] Found 'T21xx' device : 1.2.3"));
    EXPECT_EQ(reader.manufacturer(), "T21xx");
    EXPECT_EQ(reader.model(), "Yarus");
    EXPECT_EQ(reader.numberOfSlots(), 4);
    EXPECT_EQ(sim.terminal().beeps(), 1u) << "the facade's beep reached the terminal";
    // The TWN4 probes ahead of it got no answer and left nothing behind: the terminal's
    // first command was the driver's ping.
    const auto exchanges = sim.terminalPtr()->log();
    ASSERT_GE(exchanges.size(), 3u);
    EXPECT_EQ(hex(exchanges[0].request), "01000109150004DEADBEEF");
    EXPECT_TRUE(reader.close());

    // A TWN4 on the line is still taken by the TWN4 driver.
    auto core = std::make_shared<Sim::ReaderCore>();
    // This simulator has a line and a core of its own; the Yarus one keeps running beside it, and
    // the registration is still in force.
    Sim::Twn4Simulator twn4(core);
    ASSERT_TRUE(twn4.start()) << twn4.error();
    log.clear();
    NFC::Reader other;
    ASSERT_TRUE(other.open(twn4.path(), 9600)) << other.error().what();
    EXPECT_NE(other.manufacturer(), "T21xx");
    // The driver logs this line when its first ping gets no answer, so its absence shows that it
    // did not start a search on the TWN4's line.
    EXPECT_FALSE(log.contains("[T2151] No response from device @ 9600. Trying autobaud"));
    other.close();
    twn4.stop();
    sim.stop();
    NFC::Reader::setDriverFactory(NFC::Reader::defaultDriverFactory());
    Log::setLevel(Log::Info);
}

} // namespace
