// The tagsrvd program as a user runs it: its command line, its configuration file, its
// start-up against a private mosquitto and the twn4sim program, its failures, its last will,
// and the README's run command.
#include "ipc/ProgramInfo.h"
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <functional>
#include <sstream>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using test::readFile;
using test::writeFile;

using test::joined;

bool has(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

std::string uniqueBase()
{
    static std::atomic<int> n{0};
    return "test/tagsrvd/" + std::to_string(::getpid()) + "/" + std::to_string(n++);
}

// A copy of the program in a folder of its own: the daemon moves into its folder, where a
// relative configuration file (and the SAM files) land. A hard link where the file system
// allows it, so the sanitizer build is not copied for every test.
struct Installed {
    test::TempDir dir{"tagsrvd-prog"};
    std::string bin = dir.file("tagsrvd");

    Installed() { test::installTagsrvd(bin); }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Runs the program to its end from another folder, with no input.
    Result run(const std::vector<std::string>& args) const
    {
        std::string cmd = "cd / && exec '" + bin + "'";
        for (const auto& a : args)
            cmd += " '" + a + "'";
        cmd += " </dev/null >'" + dir.file("out") + "' 2>'" + dir.file("err") + "'";
        Result r;
        r.status = test::runCommand({"sh", "-c", cmd});
        r.out = readFile(dir.file("out"));
        r.err = readFile(dir.file("err"));
        return r;
    }

    // Starts the daemon with standard output and error captured as lines.
    std::unique_ptr<test::Process> start(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Process::Options o;
        o.captureStdout = true;
        o.mergeStderr = true;
        return std::make_unique<test::Process>(argv, o);
    }
};

// twn4sim with its control socket; a blank DESFire EV1 card can be placed.
using Twn4 = test::Twn4Program;

json section(json mqtt, json tcp = json::object(), json rfid = json::object())
{
    return {{"mqtt", std::move(mqtt)}, {"tcp", std::move(tcp)}, {"rfid", std::move(rfid)}};
}

// A row of the settings table: "| name<blanks> : text<blanks> |".
bool hasRow(const std::vector<std::string>& lines, const std::string& name, const std::string& text)
{
    for (const auto& l : lines) {
        const size_t at = l.find("| " + name + " ");
        if (at == std::string::npos)
            continue;
        const size_t colon = l.find(" : ", at);
        if (colon != std::string::npos && l.compare(colon + 3, text.size() + 1, text + " ") == 0 &&
            l.find_first_not_of(' ', at + 2 + name.size()) == colon + 1)
            return true;
    }
    return false;
}

bool waitLine(const test::Process& p, const std::string& text, int ms = 60000)
{
    return p.waitLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, ms) >= 0;
}

} // namespace

TEST(Tagsrvd, CommandLineOptionsThatEndTheProgram)
{
    Installed program;
    const std::string banner = Tagsrvd::banner() + "\n";
    const std::string conf = program.dir.file("other.conf");
    std::string usage;
    for (const char* l : {"A sockets server for managing VORN DESFire EV1 cards (Product ID#3).", "Usage:",
                          "  tagsrvd [options] /path/to/rfid/device", "Options:",
                          "  -h, --help    : Print this screen and exit.", "  -V, --version : Print version and exit.",
                          "  -v, --verbose : Print debug messages.",
                          "  -g, --global  : Listen on any TCP address, not just localhost.",
                          "  -p, --port    : Listen on the specified TCP port. Default is 1415.",
                          "  -b, --baud    : Specifies serial port baud rate (in case of serial device).",
                          "  -f, --config  : Specifies configuration file. Default is ./tagsrvd.conf.",
                          "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.",
                          "  -c, --color   : Use colors for log messages. Default is OFF.",
                          "  -k, --kst     : Reads keys from the specified file and creates an encrypted KST for SAM "
                          "personalizaton.",
                          "  -r, --read    : Reads a key store file and outputs its contents.",
                          "  -m, --msk     : Generate a master key.", "Example:", "  tagsrvd -v /dev/rfid"})
        usage += std::string(l) + "\n";
    usage += "\n";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;         // after the banner; "*" for anything
        std::string err;         // a part of standard error; "" for none at all
    } cases[] = {
        {{"-V"}, 0, "", ""},
        {{"--version", "-x"}, 0, "", ""},
        {{"-h"}, 0, usage, ""},
        {{"-e", "--help", "-V"}, 0, usage, ""},
        {{"-x"}, 255, "ERROR: Invalid option.\n", "invalid option -- 'x'"},
        {{"-x", "-V"}, 255, "ERROR: Invalid option.\n", "invalid option -- 'x'"},
        {{"-p"}, 255, "ERROR: Invalid option.\n", "option requires an argument -- 'p'"},
        {{"--bogus"}, 255, "ERROR: Invalid option.\n", "unrecognized option '--bogus'"},
        // The key-store tool runs where it stands in the options, before any configuration is
        // read, and its status is the program's.
        {{"-e", "-f", conf, "-k", program.dir.file("missing.json")}, 1, "*", "Could not parse JSON file"},
        {{"-f", conf, "-r", program.dir.file("missing.dat")}, 1, "*", "*"},
        {{"-f", conf, "--msk"}, 1, "*", "*"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const auto r = program.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        ASSERT_EQ(r.out.substr(0, banner.size()), banner);
        if (c.out != "*") {
            EXPECT_EQ(r.out.substr(banner.size()), c.out);
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else if (c.err != "*") {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(conf));
        EXPECT_FALSE(std::filesystem::exists(program.dir.file("tagsrvd.conf")));
        EXPECT_EQ(r.err.find("Loading configuration"), std::string::npos) << r.err;
    }
}

// Without -f the file is "tagsrvd.conf" beside the program, wherever it is started from.
TEST(Tagsrvd, CreatesItsDefaultsFileBesideTheProgram)
{
    Installed program;
    const std::string path = program.dir.file("tagsrvd.conf");
    auto daemon = program.start({"-e"});
    // The table is the last thing logged before the daemon waits for the broker.
    const int row = daemon->waitLine([](const std::string& l) { return l.find("[Config] | tcp.localonly") != std::string::npos; }, 60000);
    ASSERT_GE(row, 0) << joined(daemon->lines());
    ASSERT_GE(daemon->waitLine([](const std::string& l) { return l.find("[Config] +") != std::string::npos; }, 30000,
                               static_cast<size_t>(row)),
              0);
    daemon->kill(SIGKILL);
    const auto lines = daemon->lines();

    std::vector<std::string> config;
    for (const auto& l : lines)
        if (const size_t at = l.find("[Config] "); at != std::string::npos)
            config.push_back(l.substr(at + 9));
    ASSERT_GE(config.size(), 45u) << joined(lines);
    EXPECT_EQ(config[0], "Loading configuration from 'tagsrvd.conf'.");
    EXPECT_EQ(config[1], "Configuration file 'tagsrvd.conf' not found; creating it with the default values.");
    for (size_t i = 2; i < 45; ++i)
        EXPECT_EQ(config[i].size(), 52u) << config[i];

    const std::string written = readFile(path);
    EXPECT_EQ(written.size(), 1440u);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 60);
    std::string sum;
    ASSERT_EQ(test::runCommand({"sha256sum", path}, &sum), 0);
    EXPECT_EQ(sum.substr(0, 64), "e25c8bf591c35eadf262dd4bee476b3bb50ebe6031f30583bd72d010fb0dfad8");
    // The independent check: what Python's json module prints for the documented defaults.
    ASSERT_EQ(test::runCommand({"sh", "-c",
                                "/usr/bin/python3 '" VORN_SOURCE_DIR "/tests/ipc/tagsrvd_default_config.py' > '" +
                                    program.dir.file("python.json") + "'"}),
              0);
    EXPECT_EQ(written, readFile(program.dir.file("python.json")));
    // -e from the second opening of the log on: the banner and folder lines stay in syslog.
    EXPECT_FALSE(has(lines, "Changed to application path")) << joined(lines);
    EXPECT_EQ(lines[0], Tagsrvd::banner());
}

// Without MQTT the reader and the TCP service start at once. Overrides from the command line
// live in memory: the table and the file keep the file's values.
TEST(Tagsrvd, CommandLineOverridesAndLogOptions)
{
    Twn4 twn4;
    Installed program;
    const int filePort = test::freeLoopbackPort();
    const int argPort = test::freeLoopbackPort();
    const std::string conf = program.dir.file("tagsrvd.conf");
    const std::string text = section({{"enabled", false}, {"url", "127.0.0.1:1"}},
                                     {{"enabled", true}, {"listen_port", filePort + 0.9}},
                                     {{"device", "/nonexistent/rfid"}, {"samEnabled", false}})
                                 .dump(4);
    writeFile(conf, text);
    const std::string port = std::to_string(argPort);
    const std::string storedPort = std::to_string(filePort) + ".9";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;     // in this order
        std::vector<std::pair<std::string, std::string>> rows;
        std::vector<std::string> wantNot;
    } cases[] = {
        // The operand before the options is the device; a second one is ignored.
        {{twn4.link, "-e", "-f", conf, "-p", port, "-g", "-b", "9600", "/second/operand"},
         {"Opening RFID reader device : " + twn4.link + " @ 9600 baud", "Listening on 0.0.0.0:" + port + "."},
         {{"tcp.listen_port", storedPort}, {"tcp.localonly", "true"}, {"rfid.baudrate", "115200"}},
         {"/second/operand", "\x1b["}},
        // -p -1 and -b -1 stand for options not given; the device operand after the options.
        {{"-e", "-c", "-f", conf, "-p", "-1", "-b", "-1", twn4.link},
         {"Opening RFID reader device : " + twn4.link + " @ 115200 baud",
          "Listening on 127.0.0.1:" + std::to_string(filePort) + "."},
         {},
         {}},
        // No digits: 0, which the service refuses to listen on; the device between options.
        {{"-f", conf, twn4.link, "-e", "-p", "none"}, {"Invalid listen port 0: the service does not listen."}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const int before = twn4.readerCalls();
        auto daemon = program.start(c.args);
        for (const auto& w : c.want)
            ASSERT_TRUE(waitLine(*daemon, w)) << w << "\n" << joined(daemon->lines());
        // The reader is opened and searched on the link.
        EXPECT_TRUE(testsync::waitUntil([&] { return twn4.readerCalls() > before; }, 30s));
        daemon->kill(SIGKILL);
        const auto lines = daemon->lines();
        for (const auto& [name, text] : c.rows)
            EXPECT_TRUE(hasRow(lines, name, text)) << name << "\n" << joined(lines);
        for (const auto& w : c.wantNot)
            EXPECT_FALSE(has(lines, w)) << w << "\n" << joined(lines);
        EXPECT_EQ(has(lines, "\x1b["), std::find(c.args.begin(), c.args.end(), "-c") != c.args.end());
        EXPECT_EQ(readFile(conf), text);
    }
    // Without -e nothing is logged on standard error.
    auto quiet = program.start({"-f", conf, twn4.link});
    const int before = twn4.readerCalls();
    EXPECT_TRUE(testsync::waitUntil([&] { return twn4.readerCalls() > before + 2; }, 60s));
    quiet->kill(SIGKILL);
    EXPECT_EQ(quiet->lines(), std::vector<std::string>{Tagsrvd::banner()});
}

// Started before the broker: the reader stays closed until the broker answers; then the
// retained status and info come, the manager reaches Idle, and a SIGKILL leaves the will.
TEST(Tagsrvd, WaitsForTheBrokerAndLeavesItsWill)
{
    Twn4 twn4;
    Installed program;
    test::Mosquitto broker;
    broker.stop();
    const std::string base = uniqueBase();
    const int tcpPort = test::freeLoopbackPort();
    writeFile(program.dir.file("tagsrvd.conf"),
              section({{"url", broker.address()}, {"base", base}}, {{"enabled", true}, {"listen_port", tcpPort}},
                      {{"device", twn4.link}})
                  .dump());
    auto daemon = program.start({"-e", "-v"});
    ASSERT_TRUE(waitLine(*daemon, "[Config] | tcp.localonly")) << joined(daemon->lines());
    // Give the daemon a few connection attempts' worth of time to do what it must not.
    // Two failed connection attempts, a retry pause apart: the daemon has been waiting.
    ASSERT_TRUE(testsync::waitUntil([&] {
        int n = 0;
        for (const auto& l : daemon->lines())
            n += l.find("[MQTT] Connection failed") != std::string::npos;
        return n >= 2;
    }, 60s)) << joined(daemon->lines());
    EXPECT_EQ(twn4.readerCalls(), 0);
    EXPECT_FALSE(has(daemon->lines(), "Listening on"));
    EXPECT_FALSE(has(daemon->lines(), "Opening RFID reader device"));

    broker.start();
    // One watcher at a time: they share their client id.
    auto watch = std::make_unique<test::MQTTWatcher>(broker.address(), base);
    ASSERT_TRUE(testsync::waitUntil([&] {
        for (const auto& m : watch->on("status"))
            if (test::statusState(m.payload) == 1)
                return true;
        return false;
    }, 60s)) << joined(daemon->lines());
    ASSERT_TRUE(watch->waitOn("info"));
    EXPECT_EQ(json::parse(watch->on("info").back().payload)["service"]["type"], "rfid");
    EXPECT_TRUE(twn4.readerCalls() > 0);
    EXPECT_TRUE(waitLine(*daemon, "Listening on 127.0.0.1:" + std::to_string(tcpPort) + "."));
    // -v: debug lines.
    EXPECT_TRUE(has(daemon->lines(), "===> Set status.active")) << joined(daemon->lines());

    watch.reset();

    // A new subscriber gets the retained status (state 1) and info: lines "<retained> <topic>
    // <payload>".
    const auto retained = [&](const std::string& topic) { return "1 " + base + "/" + topic + " "; };
    auto sub = broker.subscribe(base + "/#", {"-F", "%r %t %p"});
    const int status = sub->waitLine([&](const std::string& l) { return l.rfind(retained("status"), 0) == 0; }, 30000);
    ASSERT_GE(status, 0);
    EXPECT_EQ(test::statusState(sub->lines()[static_cast<size_t>(status)].substr(retained("status").size())), 1);
    EXPECT_GE(sub->waitLine([&](const std::string& l) { return l.rfind(retained("info"), 0) == 0; }, 30000), 0);

    daemon->kill(SIGKILL);
    const std::string will = base + "/status { \"service\": false }";
    EXPECT_GE(sub->waitLine([&](const std::string& l) { return l.size() > 2 && l.substr(2) == will; }, 60000), 0);
    auto after = broker.subscribe(base + "/status", {"-F", "%r %t %p"});
    EXPECT_TRUE(after->waitFor("1 " + will, 30000));
}

// A file the daemon cannot use, whether it does not parse, misses a key an accessor reads, has
// one of the wrong type, or is no regular file: the error line names it, the defaults are used,
// the file stays as it was and the daemon does not end. The defaults name the broker on the
// standard port; the program runs in a network namespace of its own (unshare), so what it
// tries reaches nothing of this machine.
TEST(Tagsrvd, AFileItCannotUseGivesTheDefaultsAndNoExit)
{
    if (test::runCommand({"unshare", "-rn", "true"}) != 0)
        GTEST_SKIP() << "no private network namespace here";
    Installed program;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string error;
    } cases[] = {
        {"a nested object given in part",
         [](const std::string& p) { writeFile(p, section(json::object(), json::object(), {{"samServer", {{"password", "x"}}}}).dump()); },
         "rfid.samServer.broker missing"},
        {"tag types given in part",
         [](const std::string& p) { writeFile(p, section(json::object(), json::object(), {{"tagTypes", {{"highFreq", 3}}}}).dump()); },
         "rfid.tagTypes.lowFreq missing"},
        {"a string for a boolean in mqtt",
         [](const std::string& p) { writeFile(p, section({{"enabled", "true"}}).dump()); },
         "mqtt.enabled: type must be boolean, but is string"},
        {"a string for a number in rfid",
         [](const std::string& p) { writeFile(p, section(json::object(), json::object(), {{"baudrate", "9600"}}).dump()); },
         "rfid.baudrate: type must be number, but is string"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = program.dir.file("bad" + std::to_string(++n) + ".conf");
        c.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const std::string text = S_ISREG(before.st_mode) ? readFile(path) : "";
        test::Process::Options o;
        o.captureStdout = true;
        o.mergeStderr = true;
        test::Process daemon({"unshare", "-rn", program.bin, "-e", "-f", path}, o);
        EXPECT_TRUE(waitLine(daemon, "ERROR: Could not load JSON file : ")) << joined(daemon.lines());
        EXPECT_TRUE(has(daemon.lines(), c.error)) << joined(daemon.lines());
        EXPECT_TRUE(waitLine(daemon, "Using default values; the file '" + path + "' is left unchanged."));
        // On the defaults: it goes on to the broker, and stays.
        EXPECT_TRUE(waitLine(daemon, "Connecting to MQTT broker localhost:1883")) << joined(daemon.lines());
        EXPECT_TRUE(waitLine(daemon, "Connection failed (reason=")) << joined(daemon.lines());
        EXPECT_TRUE(daemon.running());
        daemon.kill(SIGTERM);
        daemon.wait(60000);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(before.st_mode))
            EXPECT_EQ(readFile(path), text);
        EXPECT_FALSE(has(daemon.lines(), "AddressSanitizer"));
        EXPECT_FALSE(has(daemon.lines(), "runtime error"));
    }
}

// The README's demonstration, on the build at hand: scripts/run.sh with a broker port, a TCP
// port and a run folder of its own (and "-v", which goes to tagsrvd, not for the device), then
// every command of the README's checked block exactly as written (only "-h localhost" and the
// TCP client get the test's ports), each followed by what the block says appears: MQTT
// payloads holding the fields shown, or lines the command prints. A second run in the same
// folder stops with its message and leaves the first one alone; SIGTERM stops everything.
namespace {

struct DemoStep {
    std::string command;
    std::vector<std::string> expected; // "#>" lines, without the mark
};

std::vector<DemoStep> readmeDemo()
{
    std::ifstream in(VORN_SOURCE_DIR "/README.md");
    std::string line;
    while (std::getline(in, line) && line != "<!-- checked: demo commands -->") {
    }
    std::getline(in, line);
    EXPECT_EQ(line, "```sh");
    std::vector<DemoStep> steps;
    while (std::getline(in, line) && line != "```") {
        if (line.rfind("#> ", 0) == 0) {
            if (!steps.empty())
                steps.back().expected.push_back(line.substr(3));
        } else if (!line.empty() && line[0] != '#') {
            steps.push_back({line, {}});
        }
    }
    return steps;
}

// True when every member of `want` is in `got` with the same value; arrays element by
// element (as many as `want` shows), objects member by member.
bool holds(const json& got, const json& want)
{
    if (want.is_object()) {
        if (!got.is_object())
            return false;
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!got.contains(it.key()) || !holds(got.at(it.key()), it.value()))
                return false;
        return true;
    }
    if (want.is_array()) {
        if (!got.is_array() || got.size() < want.size())
            return false;
        for (size_t i = 0; i < want.size(); ++i)
            if (!holds(got[i], want[i]))
                return false;
        return true;
    }
    return got == want;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// A line only the debug level logs: the MQTT service's look at each request it receives.
const std::string DebugMark = "Checking for RPC command.";

TEST(Tagsrvd, TheReadmeDemonstrationWorksAsWritten)
{
    const auto steps = readmeDemo();
    ASSERT_GE(steps.size(), 10u);

    test::TempDir runDir("tagsrvd-run");
    const int port = test::freeLoopbackPort();
    const int tcpPort = test::freeLoopbackPort();
    const std::map<std::string, std::string> env{{"VORN_BUILD", VORN_BINARY_DIR},
                                                 {"VORN_RUN_DIR", runDir.path()},
                                                 {"MQTT_PORT", std::to_string(port)},
                                                 {"TCP_PORT", std::to_string(tcpPort)}};
    test::Process::Options o;
    o.captureStdout = true;
    o.mergeStderr = true;
    o.env = env;
    test::Process run({"bash", VORN_SOURCE_DIR "/scripts/run.sh", "-v"}, o);
    struct Stop {
        test::Process& p;
        ~Stop()
        {
            if (p.running())
                p.kill(SIGTERM);
        }
    } stop{run};

    // The build, the key-store tool, the SAM's personalisation and unlocking: then the lines to type.
    ASSERT_TRUE(testsync::waitUntil([&] { return has(run.lines(), "Ctrl-C stops everything") || !run.running(); }, 240s) &&
                has(run.lines(), "Ctrl-C stops everything"))
        << joined(run.lines()) << test::readFile(runDir.file("tagsrvd.log"));
    const auto lines = run.lines();
    EXPECT_FALSE(has(lines, "SAM is not unlocked")) << joined(lines);
    EXPECT_TRUE(has(lines, "tagsrvd on " + runDir.file("twn4") + " (simulated")) << joined(lines);
    EXPECT_TRUE(has(lines, "mosquitto_sub -h localhost -p " + std::to_string(port) + " -t 'vorn/rfid/#' -v"));
    EXPECT_TRUE(has(lines, "tail -f " + runDir.path() + "/*.log"));

    // A second run in the same folder: refused, the first run's sockets untouched.
    {
        test::Process::Options o2 = o;
        o2.env["MQTT_PORT"] = std::to_string(test::freeLoopbackPort());
        test::Process second({"bash", VORN_SOURCE_DIR "/scripts/run.sh"}, o2);
        EXPECT_EQ(second.wait(60000), 1);
        EXPECT_TRUE(has(second.lines(), "Another scripts/run.sh is running with the run folder " + runDir.path()))
            << joined(second.lines());
        EXPECT_TRUE(std::filesystem::exists(runDir.file("twn4.ctl")));
        EXPECT_TRUE(std::filesystem::exists(runDir.file("twn4")));
    }

    test::MQTTWatcher watch("127.0.0.1:" + std::to_string(port), "vorn/rfid");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        std::vector<size_t> from;
        std::vector<std::string> topics;
        for (const auto& e : step.expected) {
            if (e.rfind("vorn/rfid/", 0) == 0) {
                const std::string topic = e.substr(10, e.find(' ') - 10);
                topics.push_back(topic);
                from.push_back(watch.on(topic).size());
            }
        }
        std::string command = replaced(step.command, "-h localhost", "-h localhost -p " + std::to_string(port));
        command = replaced(command, "tools/tagsrvd-tcp.py", "tools/tagsrvd-tcp.py --port " + std::to_string(tcpPort));
        std::string out;
        const int status =
            test::runCommand({"env", "VORN_RUN_DIR=" + runDir.path(), "sh", "-c", "cd " VORN_SOURCE_DIR " || exit 1; " + command}, &out);
        EXPECT_EQ(status, 0) << out;

        size_t mqtt = 0;
        for (const auto& e : step.expected) {
            if (e.rfind("vorn/rfid/", 0) != 0) {
                EXPECT_NE(out.find(e), std::string::npos) << "expected '" << e << "' in:\n" << out;
                continue;
            }
            const std::string topic = topics[mqtt];
            const size_t first = from[mqtt++];
            const json want = json::parse(e.substr(e.find(' ') + 1));
            std::string last;
            const bool seen = testsync::waitUntil([&] {
                const auto got = watch.on(topic);
                for (size_t i = first; i < got.size(); ++i) {
                    last = got[i].payload;
                    if (holds(json::parse(got[i].payload, nullptr, false), want))
                        return true;
                }
                return false;
            }, 60s);
            EXPECT_TRUE(seen) << topic << ": wanted " << want.dump() << ", last " << last;
        }
    }

    EXPECT_NE(test::readFile(runDir.file("tagsrvd.log")).find(DebugMark), std::string::npos)
        << "-v reached tagsrvd";
    // A simulator or daemon that ends is named with its status; the rest keeps serving.
    pid_t dispsrvd = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = readFile(entry.path().string() + "/cmdline");
        if (cmdline.find("dispsrvd") != std::string::npos && cmdline.find(runDir.file("dispsrvd.json")) != std::string::npos)
            dispsrvd = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    ASSERT_GT(dispsrvd, 0);
    ::kill(dispsrvd, SIGKILL);
    EXPECT_TRUE(waitLine(run, "dispsrvd (pid " + std::to_string(dispsrvd) + ") ended with status 137")) << joined(run.lines());
    EXPECT_TRUE(waitLine(run, "Its last log lines:"));
    watch.client.publish("vorn/rfid/status/get/request/after", "", 1, false);
    EXPECT_TRUE(watch.waitOn("status/get/response/after", 1, 60s)) << joined(run.lines());
    EXPECT_TRUE(run.running());

    run.kill(SIGTERM);
    EXPECT_TRUE(testsync::waitUntil([&] { return !test::waitForPort(port, 0); }, 30s)) << "the broker it started stops";
    EXPECT_FALSE(test::waitForPort(tcpPort, 0)) << "tagsrvd stopped";
    EXPECT_TRUE(std::filesystem::exists(runDir.file("tagsrvd.conf")));
    EXPECT_FALSE(std::filesystem::exists(runDir.file("twn4")));
    EXPECT_FALSE(std::filesystem::exists(runDir.file("keystore/demo-keys-demo.dat"))) << "the SAM took the file";
}
