// The Monet driver's settings, its PPP link (stub setserial and pppd first in PATH) and its
// start-up against the terminal simulator.

#include "MonetDriverTesting.h"
#include "support/LogCapture.h"
#include "support/Process.h"

#include "terminals/Monet/Driver.h"
#include "terminals/Monet/Settings.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Tests how the Monet driver takes its settings from JSON, raises the PPP link, starts the
// terminal up, fetches firmware and is registered with the reader's factory. Link tests put stub
// programs first in PATH and steer the driver through a flags file; start-up tests script the
// simulated terminal's answers, call open and compare the recorded commands. Several things are
// shared by the whole process: the environment, the log level, the driver factory and the flag for
// a finished TMS update. A test that changes one of them has to put it back or reset it, and the
// environment must be set before open is called.
extern char** environ;

namespace {
using test::SimDriver;

using Sim::MonetSimulator;
using Datagram = MonetSimulator::Datagram;

// ---- settings ------------------------------------------------------------------------------

TEST(MonetSettings, FromJsonKeepsDefaultsAndIgnoresWrongTypes)
{
    struct Case
    {
        const char* name;
        std::string rfid;
        std::string address;
        int bPort, nPort, sidePort, readMs;
        std::string interface, flagsFile;
        std::vector<std::string> lines;
    };
    // Supplies the default address for the expectations. The ports, timeout and interface are
    // written out below, so a changed default there fails the test.
    const Monet::Settings d;
    // A bad key costs only itself: in the wrong-types case sidePort 4003 is still taken while its
    // neighbours keep their defaults. The string "4001" is not converted to a number, and 70000 is
    // an integer but above 65535, so it gets a message of its own.
    const std::vector<Case> cases = {
        {"no monet object", R"({"device": "/dev/ttyS0"})", d.address, 33333, 33332, 33330, 10000, "ppp0",
         "/sys/class/net/ppp0/flags", {}},
        {"every key",
         R"({"monet": {"address": "127.0.0.2", "bPort": 4001, "nPort": 4002, "sidePort": 4003,
             "sideReadTimeout": 500, "sideWriteTimeout": 600, "interface": "lo", "flagsFile": "/sys/class/net/lo/flags"}})",
         "127.0.0.2", 4001, 4002, 4003, 500, "lo", "/sys/class/net/lo/flags", {}},
        {"wrong types ignored",
         R"({"monet": {"address": 7, "bPort": "4001", "nPort": 70000, "sidePort": 4003, "interface": ["lo"]}})",
         d.address, 33333, 33332, 4003, 10000, "ppp0", "/sys/class/net/ppp0/flags",
         {"[Monet] rfid.monet.address ignored: must be a string", "[Monet] rfid.monet.bPort ignored: must be an integer",
          "[Monet] rfid.monet.nPort ignored: not a port", "[Monet] rfid.monet.interface ignored: must be a string"}},
        {"not an object", R"({"monet": "127.0.0.2"})", d.address, 33333, 33332, 33330, 10000, "ppp0",
         "/sys/class/net/ppp0/flags", {"[Monet] rfid.monet ignored: must be an object"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto s = Monet::Settings::fromJson(nlohmann::json::parse(c.rfid), "/etc/vorn/tagsrvd.conf");
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.bPort, c.bPort);
        EXPECT_EQ(s.nPort, c.nPort);
        EXPECT_EQ(s.sidePort, c.sidePort);
        EXPECT_EQ(s.sideReadTimeoutMs, c.readMs);
        EXPECT_EQ(s.interface, c.interface);
        EXPECT_EQ(s.flagsFile, c.flagsFile);
        EXPECT_EQ(s.configPath, "/etc/vorn/tagsrvd.conf");
        // The whole list is compared, so an extra line or another order fails too. The expected
        // lines lose their first 8 characters, the length of "[Monet] ", because the captured ones
        // come back without the prefix.
        EXPECT_EQ(log.withPrefix("[Monet] "), [&] {
            std::vector<std::string> v;
            for (const auto& l : c.lines)
                v.push_back(l.substr(8));
            return v;
        }());
    }
}

// ---- the link's flags ----------------------------------------------------------------------

TEST(MonetLink, FlagsAreReadAsANumberWithTheUpBit)
{
    test::TempDir dir("monetflags");
    struct Case
    {
        std::string text;
        bool up;
        // Whether the line about an unknown state is expected, which is separate from the link
        // counting as down.
        bool unknown;
    };
    // Bit 0 decides: 0x1091 and 0x9 are odd and count as up, 0x1090 and 0x1002 are even and count
    // as down. The final newline is optional. Empty text is the unknown state, while text that is
    // no number is simply down.
    const std::vector<Case> cases = {
        {"0x1091\n", true, false}, {"0x1090\n", false, false}, {"0x9\n", true, false},
        {"0x1003\n", true, false}, {"0x1002", false, false},   {"", false, true},
        {"garbage\n", false, false},
    };
    Monet::Settings s;
    s.flagsFile = dir.file("flags");
    // One driver serves all the cases, so it has to read the file anew on each call; a remembered
    // state would fail as soon as the text changes.
    Monet::Driver driver(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::writeFile(s.flagsFile, c.text);
        LogCapture log;
        EXPECT_EQ(driver.isPPPup(), c.up);
        // The message names the default interface although the flags come from a temporary file:
        // the name is taken from the settings, not from the path.
        EXPECT_EQ(log.contains("[Monet] ppp0 interface is not up (unknwon state)"), c.unknown);
        EXPECT_EQ(log.contains("[Monet] ppp0 interface is up"), c.up);
    }
}

// ---- stubs for setserial and pppd ----------------------------------------------------------

// A directory with recording stubs first in PATH. The pppd stub records its arguments and pid,
// raises the link after PPPD_RAISE_MS (by writing "0x1091" into PPPD_FLAGS) when set, and
// then waits as a process named pppd whose first argument is the device (a FIFO here).
struct Stubs
{
    test::TempDir dir{"monetstubs"};
    // Read while the members are initialised, before the constructor changes PATH. The null test
    // is needed because a std::string must not be built from a null pointer.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    Stubs()
    {
        // Each argument gets a line of its own, so one holding a blank still reads back as one
        // entry. Lines are appended, so a second run would show as extra entries.
        write("setserial", "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + dir.file("setserial.args") +
                               "\"\nexit 0\n");
        // exec replaces the shell without changing the process id, so the id written from $$ is
        // also that of the waiting process. The raising of the link runs in the background, since
        // the stub itself blocks on the FIFO.
        write("pppd", "#!/bin/bash\n"
                      "if [ -n \"$PPPD_RECORD\" ]; then for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                          dir.file("pppd.args") + "\"; echo $$ > \"" + dir.file("pppd.pid") +
                          "\"; fi\n"
                          "if [ -n \"$PPPD_RAISE_MS\" ]; then (sleep $(echo \"scale=3; $PPPD_RAISE_MS/1000\" | bc); "
                          "echo 0x1091 > \"$PPPD_FLAGS\") & fi\n"
                          "exec -a pppd cat \"$1\" \"$2\"\n");
        ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
        ::setenv("PPPD_RECORD", "1", 1);
    }
    ~Stubs()
    {
        ::setenv("PATH", oldPath.c_str(), 1);
        ::unsetenv("PPPD_RECORD");
        ::unsetenv("PPPD_RAISE_MS");
        ::unsetenv("PPPD_FLAGS");
        // Members are destroyed after this body has run, so the directory and its pid file still
        // exist here.
        const std::string pid = test::readFile(dir.file("pppd.pid"));
        // Without a recorded pid, atoi would give 0, and kill with 0 signals the whole process
        // group, the test program included.
        if (!pid.empty())
            ::kill(std::atoi(pid.c_str()), SIGKILL);
    }
    void write(const std::string& name, const std::string& text)
    {
        // The mode set afterwards makes the file executable; without it a search through PATH
        // would pass over the stub.
        test::writeFile(dir.file(name), text);
        ::chmod(dir.file(name).c_str(), 0755);
    }
    std::vector<std::string> args(const std::string& program) const
    {
        // A program that never ran has left no record, and the list is then empty.
        // UpBeforeOpenRunsNothing relies on that.
        std::istringstream in(test::readFile(dir.file(program + ".args")));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // A device path with a blank and a ';': a FIFO the waiting stub blocks on.
    std::string fifo(const std::string& name) const
    {
        // Opening a FIFO to read blocks until someone opens it to write. Nobody does here, and
        // that keeps the stub alive until it is signalled.
        const std::string path = dir.file(name);
        ::mkfifo(path.c_str(), 0600);
        return path;
    }
    // Starts the pppd stub on a device, as an earlier run would have left it (not recorded).
    pid_t startPppd(const std::string& device) const
    {
        const std::string program = dir.file("pppd");
        // The environment is copied without the PPPD_ variables. With them, this process would
        // overwrite the recorded pid of the pppd that the driver starts, or raise the link itself.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PPPD_", 0) != 0)
                env.push_back(*e);
        // posix_spawn takes a null-terminated array of pointers. These point into the strings of
        // env, which must stay unchanged until the call is done.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {program.c_str(), device.c_str(), "9600", nullptr};
        pid_t pid = -1;
        // Started by its full path, so PATH plays no part. The process becomes a child of the
        // test, which has to collect it with waitpid.
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), envp.data());
        return pid;
    }
};

// ---- bring-up of the link --------------------------------------------------------------------

TEST(MonetLink, UpBeforeOpenRunsNothing)
{
    Stubs stubs;
    // The simulator's default flags show the link as up; a test that needs it down passes other
    // text, as the next one does.
    SimDriver s;
    EXPECT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    EXPECT_TRUE(stubs.args("setserial").empty());
    EXPECT_TRUE(stubs.args("pppd").empty());
}

TEST(MonetLink, PppdRaisingTheLinkLetsOpenGoOn)
{
    Stubs stubs;
    // Bit 0 of 0x1090 is clear, so open finds the link down and has to start pppd.
    SimDriver s("0x1090\n");
    // The blank and the semicolon would split the path if the command went through a shell
    // unquoted. The records below must show it as one argument.
    const std::string device = stubs.fifo("tty Monet;x");
    ::setenv("PPPD_RAISE_MS", "1000", 1);
    ::setenv("PPPD_FLAGS", s.settings.flagsFile.c_str(), 1);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.driver->open(device, 115200, nullptr));
    // The stub raises the link 1000 ms after its start. An open that returned well before that
    // would not have waited for the flags.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(stubs.args("setserial"), (std::vector<std::string>{device, "low_latency"}));
    EXPECT_EQ(stubs.args("pppd"), (std::vector<std::string>{device, "115200"}));
    // The log joins the arguments with plain blanks, so the device appears there unquoted although
    // it was passed as one argument.
    EXPECT_TRUE(log.contains("[Monet] system(setserial " + device + " low_latency) returned: 0"));
    EXPECT_TRUE(log.contains("[Monet] system(pppd " + device + " 115200) returned: 0"));
}

// A pppd that never raises the link: 25 checks 200 ms apart, then only that pppd and one an
// earlier run left on the same device are ended; a pppd on another line keeps running.
TEST(MonetLink, PppdThatNeverRaisesTheLinkIsEndedAlone)
{
    Stubs stubs;
    test::TempDir dir("monetdown");
    const std::string device = stubs.fifo("tty Monet;y");
    const pid_t leftover = stubs.startPppd(device);
    // Same program and same process name as the leftover, but another device. It shows that the
    // clean-up matches the device as well as the name.
    const pid_t decoy = stubs.startPppd(stubs.fifo("ttyOther"));
    // Gives both scripts time to reach their exec. Before that they run as bash and could not be
    // recognised as pppd.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Monet::Settings settings;
    // Neither an interface of this name nor the flags file exists, so each check ends with the
    // line counted below.
    settings.interface = "vornnone0";
    settings.flagsFile = dir.file("flags");
    Monet::Driver driver(settings);
    // The level is raised around open for the line written at each check, and set back to Info as
    // soon as open returns so that later tests do not run at Debug.
    Log::setLevel(Log::Debug);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.open(device, 9600, nullptr));
    const auto took = std::chrono::steady_clock::now() - start;
    Log::setLevel(Log::Info);
    // 25 checks of 200 ms make at least 5000 ms.
    EXPECT_GE(took, std::chrono::milliseconds(25 * 200));
    EXPECT_EQ(log.count("[Monet] vornnone0 interface does not exist"), 25u);
    EXPECT_TRUE(log.contains("[Monet] Failed to init pppd ===> kill pppd"));
    EXPECT_TRUE(log.contains("[Monet] Failed to start pppd"));

    // Ours: ended and reaped (no zombie left).
    const pid_t ours = std::atoi(test::readFile(stubs.dir.file("pppd.pid")).c_str());
    // A pid of 0 would make the probe below address the test's own process group, which exists,
    // and so give a misleading result.
    ASSERT_GT(ours, 0);
    // Signal 0 only asks whether the process exists. A zombie still does, so a failing call means
    // that the driver has also waited for it.
    EXPECT_NE(::kill(ours, 0), 0);
    // The earlier one on this device: ended by SIGTERM.
    int status = 0;
    // The leftover is a child of the test, not of the driver, so the driver can signal it but only
    // the test can collect it. The wait blocks until it has ended.
    ASSERT_EQ(::waitpid(leftover, &status, 0), leftover);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // Another line's pppd: untouched.
    EXPECT_EQ(::waitpid(decoy, &status, WNOHANG), 0);
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, &status, 0);
}

// ---- start-up against the simulator ----------------------------------------------------------

TEST(MonetStart, RunsTheThreeProtocolsInOrderAndFillsInfo)
{
    SimDriver s;
    // Taken before open: text fields are empty and counts are 0 until the start-up has filled
    // them.
    const auto before = s.driver->info();
    EXPECT_EQ(before.model, "");
    EXPECT_EQ(before.manufacturer, "");
    EXPECT_EQ(before.firmware, "");
    EXPECT_EQ(before.deviceUID, "");
    EXPECT_EQ(before.numberOfLEDs, 0);
    EXPECT_EQ(before.numberOfSlots, 0);

    EXPECT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    EXPECT_TRUE(s.driver->isOpen());
    using P = std::pair<char, int>;
    // The B commands come first, and the N group only after them. The reopening further down
    // repeats the first three and leaves out the other three.
    EXPECT_EQ(s.commands(), (std::vector<P>{{'B', 0x80}, {'B', 0x45}, {'B', 0x86}, {'N', 0x91}, {'N', 0x80},
                                            {'N', 0x90}}));
    EXPECT_EQ(s.sideCodes(), (std::vector<int>{0x00, 0x30, 0x31, 0x08, 0x40, 0x55, 0x39}));
    // Read from the simulator's side, so these are the values that arrived at the terminal and not
    // what the driver believes it has set.
    const auto settings = s.sim->side().settings();
    EXPECT_EQ(settings.uiConfig, 3);
    EXPECT_EQ(settings.passThrough, 1);
    EXPECT_EQ(settings.nonEmvCardOver, 2);
    EXPECT_EQ(settings.aids, (std::vector<std::string>{"A9C004"}));
    // No SAM was inserted, so each of the four slots reports 0 even after a complete start-up.
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(s.driver->ISO7816_slotState(slot), 0);
    // Static, and therefore kept beyond the driver object. Once it is true, the second open below
    // skips the N commands.
    EXPECT_TRUE(Monet::Driver::tmsUpdateSucceeded());

    const auto info = s.driver->info();
    EXPECT_EQ(info.type, NFC::Driver::Local);
    EXPECT_EQ(info.model, "Monet");
    EXPECT_EQ(info.manufacturer, "Terminal Technologies");
    // Firmware and terminal id are compared with the simulator's configuration, which ties them to
    // the terminal's answers.
    EXPECT_EQ(info.firmware, s.config.version);
    EXPECT_EQ(info.numberOfLEDs, 4);
    EXPECT_EQ(info.numberOfSlots, 4);
    EXPECT_EQ(info.deviceUID, s.config.terminalId);
    EXPECT_EQ(info.appUpdateResult, "n/a");
    EXPECT_EQ(info.sysUpdateResult, "n/a");

    // The operations without effect, and status as one GetAppInfo.
    EXPECT_TRUE(s.driver->beep(50, 2600, 70, 0));
    EXPECT_TRUE(s.driver->setScreen(NFC::Driver::Screen{}));
    EXPECT_TRUE(s.driver->reset());
    // Unlike the calls above, which report success, the tag types and the card details report
    // failure, so a caller must not read their outputs.
    EXPECT_FALSE(s.driver->setTagTypes(0, 0));
    NFC::Bytes bytes;
    uint16_t atqa = 0;
    uint8_t sak = 0;
    EXPECT_FALSE(s.driver->ISO14443_getATS(bytes));
    EXPECT_FALSE(s.driver->ISO14443_getATQA(atqa));
    EXPECT_FALSE(s.driver->ISO14443_getSAK(sak));
    EXPECT_FALSE(s.driver->ISO14443_getATQB(bytes));
    s.sim->clearRequests();
    EXPECT_TRUE(s.driver->status());
    EXPECT_EQ(s.commands(), (std::vector<P>{{'B', 0x80}}));
    s.sim->setSilent(MonetSimulator::Channel::B, true);
    EXPECT_FALSE(s.driver->status());
    // The channel has to answer again, because the same driver is reopened below and open fails
    // when B stays silent.
    s.sim->setSilent(MonetSimulator::Channel::B, false);

    // A second open in the process skips the N-protocol start-up.
    s.sim->clearRequests();
    s.sim->clearSideFrames();
    {
        LogCapture log;
        EXPECT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
        // Opening an open driver first drops its connections. The side channel is then set up in
        // full again, as its list of codes shows.
        EXPECT_TRUE(log.contains("[Monet] Closing UDP/TCP connections"));
    }
    EXPECT_EQ(s.commands(), (std::vector<P>{{'B', 0x80}, {'B', 0x45}, {'B', 0x86}}));
    EXPECT_EQ(s.sideCodes(), (std::vector<int>{0x00, 0x30, 0x31, 0x08, 0x40, 0x55, 0x39}));
    EXPECT_TRUE(s.driver->close());
    EXPECT_FALSE(s.driver->isOpen());
}

// An answer of the terminal that makes one CallParams fail. The delay holds it back, which leaves
// time to change something while the driver waits.
Datagram callParamsFailure(int delayMs = 0)
{
    Datagram d;
    d.delayMs = delayMs;
    d.fields = {{'R', "E12"}};
    return d;
}

// The ways open ends short of the whole start-up, each with its line.
TEST(MonetStart, FailuresTable)
{
    struct Case
    {
        const char* name;
        // Runs on a fresh simulator before open, so one case cannot affect the next.
        std::function<void(SimDriver&)> arrange;
        bool opened;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"B silent",
         [](SimDriver& s) { s.sim->setSilent(MonetSimulator::Channel::B, true); }, false,
         {"[Monet] Failed to retrieve reader info"}},
        {"side channel port closed",
         [](SimDriver& s) {
             // Nothing listens on this port. The driver got its settings when it was built, so it
             // has to be built again after the change.
             s.settings.sidePort = static_cast<uint16_t>(test::freeLoopbackPort());
             s.makeDriver();
         },
         false, {}},
        {"side channel silent",
         [](SimDriver& s) { s.sim->setSilent(MonetSimulator::Channel::S, true); }, false,
         {"[Monet] Failed to Initialize Side Channel Comms"}},
        {"three CallParams failures with the link up",
         [](SimDriver& s) {
             // One script entry per attempt. After the third failure open gives up on the download
             // but still succeeds, because the link is up.
             for (int i = 0; i < 3; ++i)
                 s.sim->script(0x90, {callParamsFailure()});
         },
         true,
         {"[Monet] Failed to download params and/or update firmware from TMS (No of tries: 3)",
          "[Monet] PPP is up ===> Retry..."}},
        {"link down after the first CallParams failure",
         [](SimDriver& s) {
             // The answer is held back for 400 ms so that the flags can change before the driver
             // learns of the failure and looks at the link.
             s.sim->script(0x90, {callParamsFailure(400)});
             std::thread([&s] {
                 // Down while the first CallParams waits for its answer.
                 for (int i = 0; i < 500; ++i) {
                     // The link may only go down once the request is on record. Any earlier, and
                     // open would already stop at its first look at the flags. The search ends
                     // after 500 rounds of 5 ms, about 2.5 seconds.
                     for (const auto& r : s.sim->requests())
                         if (r.command == 0x90) {
                             // Bit 0 of 0x1090 is clear, so after the failure the link counts as
                             // down: no second attempt is made and open returns false.
                             test::writeFile(s.settings.flagsFile, "0x1090\n");
                             return;
                         }
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 }
             }).detach();
         },
         false, {"[Monet] Failed to download params and/or update firmware from TMS (No of tries: 1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDriver s;
        c.arrange(s);
        LogCapture log;
        bool threw = false;
        bool opened = false;
        // An exception becomes a failed check of this case, and the cases after it still run.
        try {
            opened = s.driver->open("/dev/ttyMonet", 115200, nullptr);
        } catch (...) {
            threw = true;
        }
        EXPECT_FALSE(threw);
        EXPECT_EQ(opened, c.opened);
        // isOpen has to agree with the result; a failed start must not leave the driver looking
        // open.
        EXPECT_EQ(s.driver->isOpen(), c.opened);
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        // The message for this case holds a port number that changes from run to run, so only its
        // beginning can be compared.
        if (std::string(c.name) == "side channel port closed") {
            bool found = false;
            for (const auto& m : log.messages())
                found |= m.rfind("[Monet] An exception occurred while connecting to Side Channel (port ", 0) == 0;
            EXPECT_TRUE(found);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// "Might reboot" during the first start: the marker is created, open succeeds with the
// download flag set; updateFirmware then runs CallParams until one succeeds, and a "Will
// reboot" on the way makes the next open run the N-protocol start-up again.
TEST(MonetStart, FirmwareMarkerAndUpdate)
{
    SimDriver s;
    Datagram notice;
    notice.type = 0;
    notice.fields = {{'R', "099"}, {'g', "Might reboot"}};
    Datagram done;
    done.delayMs = 50;
    done.fields = {{'R', "000"}};
    // Only the notice is scripted, with no success after it. The download therefore stays pending
    // and the TMS update does not count as done.
    s.sim->script(0x90, {notice});
    EXPECT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    EXPECT_TRUE(s.driver->firmwareDownload());
    EXPECT_FALSE(Monet::Driver::tmsUpdateSucceeded());
    EXPECT_EQ(test::readFile(s.dir.file("MonetFW.mfh")), "");
    struct stat st{};
    // An empty text alone would not tell an empty marker from a missing one; stat shows that the
    // file exists.
    EXPECT_EQ(::stat(s.dir.file("MonetFW.mfh").c_str(), &st), 0);

    Monet::Driver::resetTmsUpdate();
    // Two failures, then "Will reboot" and success.
    Datagram willReboot = notice;
    // Only the fields are replaced; the type copied from the notice stays.
    willReboot.fields = {{'R', "099"}, {'g', "Will reboot"}};
    // Each script call supplies the answers to one later CallParams, in the order of the calls:
    // failure, failure, then the reboot notice followed 50 ms later by success.
    s.sim->script(0x90, {callParamsFailure()});
    s.sim->script(0x90, {callParamsFailure()});
    s.sim->script(0x90, {willReboot, done});
    // Replaces the reader's waiting with nothing, so the retries take no real time.
    s.driver->nReader().setSleep([](int) {});
    s.sim->clearRequests();
    bool reboot = false;
    // The path does not exist and the call still succeeds: the update runs through the terminal's
    // own download, not through this file.
    EXPECT_TRUE(s.driver->updateFirmware("/nonexistent/MonetFW.mfh", reboot, {}));
    EXPECT_TRUE(reboot);
    EXPECT_FALSE(s.driver->firmwareDownload());
    // Stays false although the download succeeded, because the terminal is about to reboot. A true
    // value would let the next open skip the N commands.
    EXPECT_FALSE(Monet::Driver::tmsUpdateSucceeded());
    EXPECT_EQ(s.commands(), (std::vector<std::pair<char, int>>{{'N', 0x90}, {'N', 0x90}, {'N', 0x90}}));

    // Five failures: false.
    for (int i = 0; i < 5; ++i)
        s.sim->script(0x90, {callParamsFailure()});
    s.sim->clearRequests();
    LogCapture log;
    EXPECT_FALSE(s.driver->updateFirmware("x", reboot, {}));
    EXPECT_EQ(s.commands().size(), 5u);
    // Tries are counted from 0, so Try(4) is the fifth and last, in line with the five commands
    // above.
    EXPECT_TRUE(log.contains("[Monet] Starting FW download: Try(4)"));
    EXPECT_TRUE(log.contains("[Monet] FW download failed ===> Return false"));
}

} // namespace

#include "nfc/NFCReader.h"
#include "rfid/Config.h"
#include "terminals/Terminals.h"

namespace {
using test::SimDriver;

// The daemon's "rfid" section reaches the maker, which builds a closed driver and starts nothing.
TEST(MonetRegistration, TheMakerBuildsADriverWithTheSettings)
{
    // The section goes through RFID::Config and back to JSON, so the test also shows that the
    // monet object survives that passage.
    const RFID::Config rfid(nlohmann::json::parse(R"({"monet": {"address": "127.0.0.9", "sidePort": 4100}})"));
    // The factory is shared by the whole process. It is saved before registerDrivers replaces it,
    // and put back before the first assertion that could leave the test early.
    const auto before = NFC::Reader::driverFactory();
    Terminals::registerDrivers(Monet::Settings::fromJson(rfid.toJson(), "other.conf"));
    const auto made = NFC::Reader::driverFactory().monet();
    NFC::Reader::setDriverFactory(before);
    // The cast only borrows the pointer; made keeps the driver alive until the test ends.
    auto* driver = dynamic_cast<Monet::Driver*>(made.get());
    ASSERT_NE(driver, nullptr);
    EXPECT_FALSE(driver->isOpen());
    EXPECT_EQ(driver->settings().address, "127.0.0.9");
    EXPECT_EQ(driver->settings().sidePort, 4100);
    // Not named in the JSON, so the default has to come through next to the two values that were
    // given.
    EXPECT_EQ(driver->settings().bPort, 33333);
    EXPECT_EQ(driver->settings().configPath, "other.conf");
    // The readers inside the driver get the path of the configuration as well, not just the
    // driver's own settings.
    EXPECT_EQ(driver->sideReader().configPath(), "other.conf");
    EXPECT_EQ(driver->bReader().configPath(), "other.conf");
}

} // namespace
