// The tagsrvd program on the simulated Monet payment terminal (monetsim on free ports of
// 127.0.0.2, its silent serial line as the reader device), started as a user starts it, with
// a private mosquitto, the command-line MQTT clients and stubs for setserial, pppd and
// systemctl first in PATH: the terminal is found after the TWN4 and Yarus probes; an EMV tap
// is read, completed with the trip data or closed by the terminal's timer; the personalised
// VornDESv3 card reads as on the TWN4 with the MIFARE SAM in the terminal, a ZQ SAM beside it
// is named and left out; "Might reboot" at the first start runs the update; a silenced
// terminal gets its power request and is reopened; -f names the file the terminal's AIDs and
// firmware marker come from.
#include "support/DESFireReaderTesting.h"
#include "support/MonetProgram.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/SamTesting.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

using json = nlohmann::json;
using namespace std::chrono_literals;
using DESFireReaderTesting::golden;
using DESFireReaderTesting::goldenText;
using test::joined;

namespace {

const std::string Uid = "04A1B2C3D4E5F6";
const std::string Version = "MONET 4.12.7";
const std::string ZqWarning = "[Monet] ZQ SAM in slot(1) cannot be used through this terminal";
const char* const PowerTopic = "vorn/pellarin-lpc/power/set";

json goldenJson(const std::string& op, const std::string& name) { return json::parse(goldenText(golden(op, name), "json")); }

json expectedData(size_t usageLogs)
{
    json data = goldenJson("read", "vorndesv3");
    auto& log = data["usageLog"];
    log.erase(log.begin() + static_cast<std::ptrdiff_t>(std::min(usageLogs, log.size())), log.end());
    return data;
}

// "Might reboot" as the terminal's notice on a CallParams request, then its final answer.
json mightReboot()
{
    return json::array({json::array({{{"type", 0}, {"fields", json::array({{"R", "099"}, {"g", "Might reboot"}})}},
                                     {{"delayMs", 50}, {"fields", json::array({{"R", "000"}})}}})});
}

// The terminal with the key plan's SAM in its slot 1 and the commands of `extra` after it.
struct Terminal {
    test::TempDir dir{"tagsrvd-monet-scenario"};
    std::string file;
    json card = goldenJson("image", "vorndesv3");
    std::unique_ptr<test::MonetProgram> sim;

    explicit Terminal(const json& extra = json::array())
    {
        json commands = json::array({{{"cmd", "set"}, {"version", Version}},
                                     {{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("image", "vorndesv3_sam")}}});
        for (const auto& c : extra)
            commands.push_back(c);
        file = dir.file("scenario.json");
        test::writeFile(file, json{{"commands", commands}}.dump(2));
        sim = std::make_unique<test::MonetProgram>(file, dir.file("monetsim.log"));
    }

    bool ok(const json& command) const { return sim->ok(command); }
    // Tap mode on: the daemon's delayed first enabling has run.
    bool tapping(std::chrono::seconds within = 30s) const
    {
        return testsync::waitUntil([&] { return sim->state().value("tapMode", false); }, within);
    }
};

// Stubs first in PATH recording their arguments, one line per call, into <name>.calls.
struct Stubs {
    test::TempDir dir{"tagsrvd-monet-stubs"};

    Stubs()
    {
        for (const char* name : {"setserial", "pppd", "systemctl"}) {
            const std::string path = dir.file(name);
            test::writeFile(path, "#!/bin/sh\necho \"$*\" >> \"" + dir.file(std::string(name) + ".calls") + "\"\nexit 0\n");
            ::chmod(path.c_str(), 0755);
        }
    }
    std::string calls(const std::string& name) const { return test::readFile(dir.file(name + ".calls")); }
    std::string path() const
    {
        const char* p = std::getenv("PATH");
        return dir.path() + ":" + (p ? p : "/usr/bin:/bin");
    }
};

struct Daemon {
    test::Mosquitto broker;
    std::string base = "test/monet/" + std::to_string(::getpid());
    test::TempDir firmwareDir{"tagsrvd-monet-firmware"};
    std::string firmware = firmwareDir.path();
    Stubs stubs;
    test::InstalledTagsrvd program;
    test::TagsrvdTopics topics{base};
    std::unique_ptr<test::Process> process;
    std::unique_ptr<test::Process> power;
    std::chrono::steady_clock::time_point enabledAt;

    explicit Daemon(const Terminal& terminal)
        : program("tagsrvd-monet", config(terminal, firmware, {{"A9C003", "VornDESv3"}}), "vorndesv3",
                  golden("key", "vorndesv3_host").f.at("key"))
    {
    }

    json config(const Terminal& terminal, const std::string& firmwarePath, const json& desfire) const
    {
        return {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                {"tcp", {{"enabled", false}}},
                {"rfid",
                 {{"device", terminal.sim->link},
                  {"baudrate", 9600},
                  {"firmwarePath", firmwarePath},
                  {"monet", terminal.sim->rfid()},
                  {"cardTypes", {{"ultralight", json::array()}, {"desfire", desfire}}}}}};
    }

    // The program with the stubs first in PATH, debug lines on (the reader facade names the
    // device found at that level) and the extra arguments.
    void launch(const std::vector<std::string>& extra = {})
    {
        topics.sub = broker.subscribe(base + "/#");
        power = broker.subscribe(PowerTopic);
        std::vector<std::string> argv{program.bin, "-e", "-v"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        test::Process::Options o;
        o.captureStdout = true;
        o.mergeStderr = true;
        o.env = {{"PATH", stubs.path()}};
        process = std::make_unique<test::Process>(argv, o);
    }
    // Up and enabled (state 2), with the SAM unlocked when `unlocked` is given.
    void start(bool autoread, const std::string& unlocked = "SAM unlocked. Adding key to cache for slot #0",
               const std::vector<std::string>& extra = {})
    {
        launch(extra);
        if (!unlocked.empty()) {
            ASSERT_TRUE(waitLogged(unlocked, 1, 120s)) << joined(process->lines());
        }
        ASSERT_GE(sub().waitLine(topics.state(1), 120000), 0) << joined(sub().lines()) << joined(process->lines());
        enabledAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(broker.publish(topics.topic("enable"), autoread ? R"({"autoread":true})" : R"({"autoread":false})"));
        ASSERT_GE(sub().waitLine(topics.state(2), 60000), 0) << joined(sub().lines()) << joined(process->lines());
    }

    test::Process& sub() { return *topics.sub; }
    int wait(const std::string& topic, size_t from, int ms = 60000) { return sub().waitLine(topics.on(topic), ms, from); }
    json payload(int at, const std::string& topic) { return topics.payload(sub().lines()[static_cast<size_t>(at)], topic); }
    size_t count(const std::string& text) const
    {
        const auto lines = process->lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool logged(const std::string& text) const { return count(text) > 0; }
    bool waitLogged(const std::string& text, size_t atLeast = 1, std::chrono::seconds within = 60s) const
    {
        return testsync::waitUntil([&] { return count(text) >= atLeast; }, within);
    }
    // The last retained status seen.
    json status()
    {
        json last;
        for (const auto& l : sub().lines())
            if (topics.on("status")(l))
                last = topics.payload(l, "status");
        return last;
    }

    // SIGTERM; no sanitizer report, no exception out of the driver, and no error but those
    // of the empty SAM slots, of the probes before the terminal's (the TWN4's on the silent
    // line, the tag types the terminal does not take) and the ones the test provoked. Never a
    // pppd on "lo".
    void end(std::vector<std::string> allowed = {})
    {
        allowed.push_back("Could not detect Elatec communication mode");
        allowed.push_back("setTagTypes: Failed to set allowed Tag types");
        test::expectCleanEnd(*process, {.emptySam = test::AnyEmptySamSlot,
                                        .allowed = std::move(allowed),
                                        .noException = true});
        EXPECT_EQ(stubs.calls("pppd"), "");
        EXPECT_EQ(stubs.calls("setserial"), "");
    }
};

} // namespace

// Found once the TWN4 and Yarus probes gave up, active; an EMV tap read, then completed with
// the trip data or, without a write, closed by the terminal's own poll 7 s after the tap.
TEST(TagsrvdMonet, AnEmvTapIsReadAndCompleted)
{
    Terminal terminal;
    Daemon daemon(terminal);
    ASSERT_NO_FATAL_FAILURE(daemon.start(true));
    EXPECT_EQ(daemon.count("Found 'Terminal Technologies' device : " + Version), 1u) << joined(daemon.process->lines());
    const json status = daemon.status();
    EXPECT_TRUE(status["device"].value("active", false)) << status.dump();
    // The first enabling reaches the terminal about 3 s after "enable", while the manager
    // searches all along.
    ASSERT_TRUE(terminal.tapping()) << joined(daemon.process->lines());
    const double delayed = testsync::msSince(daemon.enabledAt);
    std::cout << "[ figure   ] enable to tap mode (ms): " << static_cast<long>(delayed) << "\n";
    EXPECT_GT(delayed, 2900.0);
    EXPECT_LT(delayed, 3700.0);

    struct Case {
        const char* name;
        json tripData;   // null: no write
    };
    const std::vector<Case> cases{
        {"written within 7 s", {{"tk", json::array({{{"id", 17}, {"fare", 250}}})}, {"zone", "3"}, {"note", "Zoné ✓"}}},
        {"no write", nullptr},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const std::string tokenHex = round == 1 ? "0011223344556677" : "A0B1C2D3E4F5A6B7";
        ASSERT_TRUE(terminal.tapping()) << joined(daemon.process->lines());
        const size_t polls = terminal.sim->requests(0x87).size();
        size_t from = daemon.sub().lines().size();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(terminal.ok({{"cmd", "tapEmv"},
                                 {"token", tokenHex},
                                 {"a", 0},
                                 {"b", 0},
                                 {"uid", "E" + std::to_string(round) + "A1B2C3"},
                                 {"brand", "VISA"},
                                 {"pan", "476173******0119"}}));
        int at = daemon.wait("card/found", from);
        ASSERT_GE(at, 0) << joined(daemon.process->lines());
        EXPECT_EQ(daemon.payload(at, "card/found").value("type", 0), 512) << daemon.payload(at, "card/found").dump();
        at = daemon.wait("card/autoread", from);
        ASSERT_GE(at, 0) << joined(daemon.process->lines());
        const json autoread = daemon.payload(at, "card/autoread");
        EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
        EXPECT_EQ(autoread.value("template", ""), "EMV") << autoread.dump();
        EXPECT_EQ(autoread.value("type", 0), 512) << autoread.dump();
        EXPECT_EQ(autoread["data"].value("EMVtoken", ""), tokenHex) << autoread.dump();

        if (!c.tripData.is_null()) {
            from = daemon.sub().lines().size();
            ASSERT_TRUE(daemon.broker.publish(daemon.topics.topic("card/write"),
                                              json{{"data", {{"tripData", c.tripData}}}}.dump()));
            at = daemon.sub().waitLine(
                [&](const std::string& l) {
                    return daemon.topics.on("card/written")(l) ||
                           (daemon.topics.on("card/write")(l) && l.find("\"error\"") != std::string::npos);
                },
                60000, from);
            ASSERT_GE(at, 0) << joined(daemon.sub().lines()) << joined(daemon.process->lines());
            EXPECT_LT(testsync::msSince(t0), 7000.0) << "the write came too late for the test's purpose";
            ASSERT_TRUE(daemon.topics.on("card/written")(daemon.sub().lines()[static_cast<size_t>(at)]))
                << daemon.sub().lines()[static_cast<size_t>(at)];
            const json written = daemon.payload(at, "card/written");
            EXPECT_FALSE(written.contains("error")) << written.dump();
            EXPECT_EQ(written.value("uid", ""), "E" + std::to_string(round) + "A1B2C3") << written.dump();
            EXPECT_EQ(written["data"].value("EMVtoken", ""), tokenHex) << written.dump();
            EXPECT_EQ(written["data"].value("cardBrand", ""), "VISA") << written.dump();
            EXPECT_EQ(written["data"].value("PAN", ""), "476173******0119") << written.dump();
            // Exactly the compact text of the trip data reached the terminal.
            EXPECT_EQ(terminal.sim->state().value("lastTrip", json()), json(c.tripData.dump())) << terminal.sim->state().dump();
            ASSERT_GE(daemon.wait("card/removed", from, 30000), 0) << joined(daemon.process->lines());
            // The completion stopped the timer: no second poll after 7 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0L, 8000L - static_cast<long>(testsync::msSince(t0)))));
            EXPECT_EQ(terminal.sim->requests(0x87).size(), polls + 1);
        } else {
            // One poll without trip data from the timer, about 7 s after the tap.
            ASSERT_TRUE(testsync::waitUntil([&] { return terminal.sim->requests(0x87).size() > polls; }, 20s));
            const double ms = testsync::msSince(t0);
            EXPECT_GT(ms, 6500.0);
            EXPECT_LT(ms, 10000.0);
            std::cout << "[ figure   ] EMV tap to the timer's TapModePoll (ms): " << static_cast<long>(ms) << "\n";
            const auto requests = terminal.sim->requests(0x87);
            ASSERT_EQ(requests.size(), polls + 1);
            for (const auto& f : requests.back()["subFields"])
                EXPECT_NE(f[0], "F") << requests.back().dump();
            ASSERT_GE(daemon.wait("card/removed", from, 30000), 0) << joined(daemon.process->lines());
            EXPECT_EQ(terminal.sim->state().value("trips", 0), 1) << "the poll without trip data carries no text";
        }
    }
    // The timer's poll without trip data ends the transaction with 207.
    daemon.end({"No tripData received!", "[Monet] ERROR (207) during EMV transaction termination"});
}

// The personalised card with the key plan's SAM in terminal slot 1 reads as on the TWN4; a ZQ
// SAM in terminal slot 2 is named once and stays out of the status.
TEST(TagsrvdMonet, TheVornDESv3CardReadsAsOnTheTwn4)
{
    Terminal terminal(json::array({{{"cmd", "insertSam"}, {"slot", 1}, {"sam", SamTesting::zqImage("1122334455667788")}}}));
    Daemon daemon(terminal);
    ASSERT_NO_FATAL_FAILURE(daemon.start(true));
    ASSERT_TRUE(terminal.tapping()) << joined(daemon.process->lines());

    std::vector<long> ms;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        size_t from = daemon.sub().lines().size();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(terminal.ok({{"cmd", "place"}, {"card", terminal.card}}));
        int at = daemon.wait("card/found", from);
        ASSERT_GE(at, 0) << joined(daemon.process->lines());
        const json found = daemon.payload(at, "card/found");
        EXPECT_EQ(found.value("type", 0), 256) << found.dump();
        EXPECT_EQ(found.value("uid", ""), Uid) << found.dump();
        at = daemon.wait("card/autoread", from);
        ms.push_back(static_cast<long>(testsync::msSince(t0)));
        ASSERT_GE(at, 0) << joined(daemon.process->lines());
        const json autoread = daemon.payload(at, "card/autoread");
        EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
        EXPECT_EQ(autoread.value("template", ""), "VornDESv3") << autoread.dump();
        EXPECT_EQ(autoread.value("uid", ""), Uid);
        EXPECT_EQ(autoread["data"], expectedData(1)) << autoread["data"].dump();

        from = daemon.sub().lines().size();
        ASSERT_TRUE(terminal.ok({{"cmd", "remove"}}));
        ASSERT_GE(daemon.wait("card/removed", from), 0) << joined(daemon.process->lines());
        EXPECT_GE(terminal.sim->state().value("nonEmvCardOverCount", 0), i + 1);
        // Searching again: a card met while the terminal is re-enabled is dropped and must be
        // presented anew, as on the terminal itself.
        ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(2), 30000, from), 0) << joined(daemon.sub().lines());
    }
    std::string shown;
    for (long m : ms)
        shown += std::to_string(m) + " ";
    std::cout << "[ figure   ] Monet DESFire tap to card/autoread (ms): " << shown << "\n";

    EXPECT_EQ(daemon.count(ZqWarning), 1u) << joined(daemon.process->lines());
    const json status = daemon.status();
    ASSERT_TRUE(status["device"]["sams"].is_array()) << status.dump();
    ASSERT_EQ(status["device"]["sams"].size(), 1u) << status.dump();
    EXPECT_EQ(status["device"]["sams"][0].value("slot", -1), 0) << status.dump();
    // Nothing meant for a SAM reached the T=0 slot.
    const json log = terminal.sim->control({{"cmd", "log"}});
    for (const auto& f : log["frames"])
        EXPECT_EQ(f.value("note", "").find("T=0"), std::string::npos) << f.dump();
    daemon.end();
}

// "Might reboot" on the first start's CallParams: the marker in the firmware folder, the
// update through the terminal's CallParams, the marker renamed ".done", progress published.
TEST(TagsrvdMonet, MightRebootAtTheFirstStartRunsTheUpdate)
{
    Terminal terminal(json::array({{{"cmd", "set"}, {"callParams", mightReboot()}}}));
    Daemon daemon(terminal);
    daemon.launch();
    const std::string done = daemon.firmware + "/MonetFW.mfh.done";
    ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(done); }, 120s))
        << joined(daemon.process->lines());
    EXPECT_FALSE(std::filesystem::exists(daemon.firmware + "/MonetFW.mfh"));
    EXPECT_GE(daemon.wait("update/progress", 0, 30000), 0) << joined(daemon.sub().lines());
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 120000, 0), 0) << joined(daemon.process->lines());
    EXPECT_GE(terminal.sim->requests(0x90).size(), 2u);
    daemon.end({"Creating Monet FW file"});
}

// The terminal stops answering: the manager's check fails within one period and the power
// request goes out; once the terminal answers again the daemon reopens it.
TEST(TagsrvdMonet, ASilencedTerminalIsPoweredAndReopened)
{
    Terminal terminal;
    Daemon daemon(terminal);
    ASSERT_NO_FATAL_FAILURE(daemon.start(false));
    ASSERT_TRUE(terminal.tapping()) << joined(daemon.process->lines());

    const size_t from = daemon.sub().lines().size();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal.ok({{"cmd", "silent"}}));
    const int off = daemon.power->waitLine(
        [](const std::string& l) { return l.find("\"rfidReader\":false") != std::string::npos; }, 30000);
    ASSERT_GE(off, 0) << joined(daemon.power->lines()) << joined(daemon.process->lines());
    const double ms = testsync::msSince(t0);
    EXPECT_LT(ms, 14000.0);
    std::cout << "[ figure   ] silenced to power request (ms): " << static_cast<long>(ms) << "\n";
    EXPECT_GE(daemon.power->waitLine(
                  [](const std::string& l) { return l.find("\"rfidReader\":true") != std::string::npos; }, 30000, off),
              0);
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(5), 30000, from), 0) << joined(daemon.sub().lines());

    const size_t back = daemon.sub().lines().size();
    ASSERT_TRUE(terminal.ok({{"cmd", "silent"}, {"on", false}}));
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 120000, back), 0)
        << joined(daemon.sub().lines()) << joined(daemon.process->lines());
    EXPECT_GE(daemon.count("Found 'Terminal Technologies' device : " + Version), 2u);
    daemon.end({"Device I/O error", "NFC device not found", "[Monet]"});
}

// Started with -f and another file: the terminal's AIDs and the firmware marker come from
// that file, not from the file beside the program.
TEST(TagsrvdMonet, AnotherConfigurationFileGivesTheAidsAndTheMarker)
{
    Terminal terminal(json::array({{{"cmd", "set"}, {"callParams", mightReboot()}}}));
    Daemon daemon(terminal);
    test::TempDir other("tagsrvd-monet-other");
    const std::string file = other.file("other.conf");
    test::writeFile(file, daemon.config(terminal, other.path(), {{"A9C0F1", "VornDESv3"}, {"B1C2D3", "VornDESv3"}}).dump(2));
    daemon.launch({"-f", file});
    ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(other.file("MonetFW.mfh.done")); }, 120s))
        << joined(daemon.process->lines());
    EXPECT_FALSE(std::filesystem::exists(daemon.firmware + "/MonetFW.mfh"));
    EXPECT_FALSE(std::filesystem::exists(daemon.firmware + "/MonetFW.mfh.done"));
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 120000, 0), 0) << joined(daemon.process->lines());
    EXPECT_EQ(terminal.sim->state()["aids"], json::array({"A9C0F1", "B1C2D3"})) << terminal.sim->state().dump();
    daemon.end({"Creating Monet FW file"});
}

// scripts/run.sh with READER_SIM=monet: the terminal on free ports of 127.0.0.2, the
// demonstration's card found through it.
TEST(TagsrvdMonet, TheDemonstrationRunsOnTheTerminal)
{
    test::TempDir runDir("tagsrvd-run-monet");
    const int port = test::freeLoopbackPort();
    const std::string ports = std::to_string(test::freePortOn("0.0.0.0", SOCK_DGRAM)) + "," +
                              std::to_string(test::freePortOn("0.0.0.0", SOCK_DGRAM)) + "," +
                              std::to_string(test::freePortOn("127.0.0.2", SOCK_STREAM));
    test::Process::Options o;
    o.captureStdout = true;
    o.mergeStderr = true;
    o.env = {{"VORN_BUILD", VORN_BINARY_DIR},
             {"VORN_RUN_DIR", runDir.path()},
             {"MQTT_PORT", std::to_string(port)},
             {"TCP_PORT", std::to_string(test::freeLoopbackPort())},
             {"MONET_PORTS", ports},
             {"READER_SIM", "monet"}};
    test::Process run({"bash", VORN_SOURCE_DIR "/scripts/run.sh"}, o);
    struct Stop {
        test::Process& p;
        ~Stop()
        {
            if (p.running()) {
                p.kill(SIGTERM);
                p.wait(60000);
            }
        }
    } stop{run};
    const auto ready = [&] {
        for (const auto& l : run.lines())
            if (l.find("Ctrl-C stops everything") != std::string::npos)
                return true;
        return !run.running();
    };
    ASSERT_TRUE(testsync::waitUntil(ready, 240s)) << joined(run.lines());
    if (!run.running()) {
        // The run ended before it was ready: all it printed and the logs of what it started.
        const int status = run.wait(5000);
        std::string logs;
        for (const char* name : {"keystore.log", "monetsim.log", "tagsrvd.log", "dispsim.log", "dispsrvd.log"})
            logs += std::string("\n--- ") + name + "\n" + test::readFile(runDir.file(name));
        FAIL() << "run.sh ended with status " << status << ":\n" << joined(run.lines()) << logs;
    }
    EXPECT_NE(joined(run.lines()).find("tagsrvd on " + runDir.file("monet") + " (simulated"), std::string::npos)
        << joined(run.lines());
    const json conf = json::parse(test::readFile(runDir.file("tagsrvd.conf")), nullptr, false);
    EXPECT_EQ(conf["rfid"]["monet"].value("interface", ""), "lo") << conf.dump();

    auto sub = test::Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "vorn/rfid/#", "-v"},
                             test::Process::Options{true, true, "", {}});
    std::string out;
    ASSERT_EQ(test::runCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "vorn/rfid/enable",
                                "-m", R"({"autoread":true})"},
                               &out),
              0)
        << out;
    ASSERT_EQ(test::runCommand({"env", "VORN_RUN_DIR=" + runDir.path(), VORN_SOURCE_DIR "/sim/demo/card.py", "place",
                                "vorndesv3"},
                               &out),
              0)
        << out;
    const int at = sub.waitLine([](const std::string& l) { return l.rfind("vorn/rfid/card/found ", 0) == 0; }, 60000);
    ASSERT_GE(at, 0) << joined(sub.lines()) << test::readFile(runDir.file("tagsrvd.log"));
    EXPECT_NE(test::readFile(runDir.file("tagsrvd.log")).find("Model             : Monet"), std::string::npos);
    const std::string line = sub.lines()[static_cast<size_t>(at)];
    const json found = json::parse(line.substr(line.find(' ') + 1), nullptr, false);
    EXPECT_EQ(found.value("type", 0), 256) << found.dump();
}
