// The tagsrvd program on the simulated cVend terminal (cvendsim on a loopback port), started
// as a user starts it, with a private mosquitto and the command-line MQTT clients: the
// terminal's update results at start, a card found and removed, a stopped terminal in the
// retained status and back, firmware through the terminal's own connection, a terminal that
// misbehaves, and a serial reader address that never reaches the terminal's port.
#include "support/DESFireReaderTesting.h"
#include "support/CVendProgram.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>

using json = nlohmann::json;
using namespace std::chrono_literals;
using DESFireReaderTesting::golden;
using DESFireReaderTesting::goldenText;
using test::joined;

namespace {

const std::string Uid = "04A1B2C3D4E5F6";
const std::string MissingTag = "[cvend] ERROR: missing tag type: int";

json goldenJson(const std::string& op, const std::string& name) { return json::parse(goldenText(golden(op, name), "json")); }

// A scenario with the key plan's SAM in slot 0 and the commands of `extra` after it.
struct Scenario {
    test::TempDir dir{"tagsrvd-cvend-scenario"};
    std::string file;

    explicit Scenario(const json& extra = json::array())
    {
        json commands = json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("image", "vorndesv3_sam")}}});
        for (const auto& c : extra)
            commands.push_back(c);
        file = dir.file("scenario.json");
        test::writeFile(file, json{{"commands", commands}}.dump(2));
    }
};

// The terminal on a free loopback port; the personalised card is kept for the test to tap.
struct Terminal {
    Scenario scenario;
    json card = goldenJson("image", "vorndesv3");
    test::CVendProgram sim;

    explicit Terminal(const json& extra = json::array())
        : scenario(extra), sim(scenario.file, scenario.dir.file("cvendsim.log"))
    {
    }

    bool ok(const json& command) const { return sim.control(command).value("ok", false); }
    bool tap() const { return ok({{"cmd", "place"}, {"card", card}}); }
    bool takeAway() const { return ok({{"cmd", "remove"}}); }
};

// The daemon on `device`, with the SAM's unlock key and the VornDESv3 table.
struct Daemon {
    test::Mosquitto broker;
    std::string base = "test/cvend/" + std::to_string(::getpid());
    // Made before the program, whose configuration names it.
    test::TempDir firmwareDir{"tagsrvd-cvend-firmware"};
    std::string firmware = firmwareDir.path();
    test::InstalledTagsrvd program;
    test::TagsrvdTopics topics{base};
    std::unique_ptr<test::Process> process;

    explicit Daemon(const std::string& device)
        : program("tagsrvd-cvend", config(device), "vorndesv3", golden("key", "vorndesv3_host").f.at("key"))
    {
    }

    json config(const std::string& device) const
    {
        return {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                {"tcp", {{"enabled", false}}},
                {"rfid",
                 {{"device", device},
                  {"baudrate", 9600},
                  {"firmwarePath", firmware},
                  {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"A9C003", "VornDESv3"}}}}}}}};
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
    void start() { ASSERT_NO_FATAL_FAILURE(topics.startAndEnable(broker, program, false, process)); }

    // A card placed is found, and is gone once taken away.
    void findsACard(const Terminal& terminal)
    {
        size_t from = sub().lines().size();
        ASSERT_TRUE(terminal.tap());
        const int at = wait("card/found", from);
        ASSERT_GE(at, 0) << joined(process->lines());
        const json found = payload(at, "card/found");
        EXPECT_EQ(found.value("type", 0), 256) << found.dump();
        EXPECT_EQ(found.value("uid", ""), Uid) << found.dump();
        from = sub().lines().size();
        ASSERT_TRUE(terminal.takeAway());
        ASSERT_GE(wait("card/removed", from), 0) << joined(process->lines());
    }

    // SIGTERM; no sanitizer report, and no error but those of the empty SAM slots and the
    // ones the test provoked.
    void end(const std::vector<std::string>& allowed = {})
    {
        test::expectCleanEnd(*process, {.emptySam = test::AnyEmptySamSlot, .allowed = allowed});
    }
};

// An image that shows a shifted or lost block.
std::string image(size_t size)
{
    std::string out;
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<char>((i * 7919 + i / 251) & 0xFF));
    return out;
}

const std::vector<std::string> LostTerminal{"Device I/O error", "NFC device not found", "Could not open",
                                            "Connection refused"};

} // namespace

TEST(TagsrvdCvend, StartsWithTheTerminalsUpdateResultsAndFindsACard)
{
    Terminal terminal(json::array({json{{"cmd", "set"}, {"appResult", "app 2.0 installed"}, {"sysResult", "sys kept at 1.0.6"}}}));
    Daemon daemon(terminal.sim.address());
    ASSERT_NO_FATAL_FAILURE(daemon.start());
    EXPECT_TRUE(daemon.logged("Manufacturer      : FEIG")) << joined(daemon.process->lines());
    EXPECT_TRUE(daemon.logged("App update result : app 2.0 installed")) << joined(daemon.process->lines());
    EXPECT_TRUE(daemon.logged("Sys update result : sys kept at 1.0.6")) << joined(daemon.process->lines());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(daemon.findsACard(terminal));
    }
    daemon.end();
}

TEST(TagsrvdCvend, AStoppedTerminalShowsInTheRetainedStatusAndComesBack)
{
    Terminal terminal;
    Daemon daemon(terminal.sim.address());
    ASSERT_NO_FATAL_FAILURE(daemon.start());
    const int acceptsBefore = terminal.sim.control({{"cmd", "accepts"}}).value("accepts", -1);

    size_t from = daemon.sub().lines().size();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal.ok({{"cmd", "unplug"}}));
    // The manager asks the terminal every 5 s, and a closed connection fails at once: the
    // loss shows within one check and its answer.
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(5), 15000, from), 0) << joined(daemon.process->lines());
    std::cout << "[ figure   ] stopped terminal to error status (ms): " << static_cast<long>(testsync::msSince(t0))
              << "\n";
    // Retained: a client that subscribes now is told at once.
    auto late = daemon.broker.subscribe(daemon.topics.topic("status"));
    const int at = late->waitLine(daemon.topics.on("status"), 30000);
    ASSERT_GE(at, 0);
    const std::string line = late->lines()[static_cast<size_t>(at)];
    EXPECT_EQ(test::statusState(line.substr(line.find(' ') + 1)), 5) << line;

    from = daemon.sub().lines().size();
    ASSERT_TRUE(terminal.ok({{"cmd", "plug"}}));
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 60000, from), 0)
        << joined(daemon.sub().lines()) << joined(daemon.process->lines());
    EXPECT_GT(terminal.sim.control({{"cmd", "accepts"}}).value("accepts", -1), acceptsBefore);
    // Reopened: the field comes on with the next "enable" and finds cards again.
    from = daemon.sub().lines().size();
    ASSERT_TRUE(daemon.broker.publish(daemon.topics.topic("enable"), R"({"autoread":false})"));
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(2), 60000, from), 0) << joined(daemon.process->lines());
    ASSERT_NO_FATAL_FAILURE(daemon.findsACard(terminal));
    daemon.end(LostTerminal);
}

struct FirmwareCase {
    const char* name;
    std::string file;
    std::string terminalFirmware;
    bool sent;
};

TEST(TagsrvdCvend, FirmwareThroughTheDaemon)
{
    const std::vector<FirmwareCase> cases{
        {"an application image is sent", "app-2.0.tar.gz", "1.0.6", true},
        {"a system image on a terminal that takes none stays", "cvend2-fw-2.0.tar.gz", "1.0.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal(
            json::array({json{{"cmd", "set"}, {"firmware", c.terminalFirmware}, {"firmwareResult", 0}, {"rebootFlag", 0}}}));
        Daemon daemon(terminal.sim.address());
        const std::string path = daemon.firmware + "/" + c.file;
        const std::string content = image(60000);
        test::writeFile(path, content);

        daemon.topics.sub = daemon.broker.subscribe(daemon.base + "/#");
        daemon.process = daemon.program.start();
        if (c.sent) {
            ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(path + ".done"); }, 180s))
                << joined(daemon.process->lines());
            EXPECT_FALSE(std::filesystem::exists(path));
            const json files = terminal.sim.control({{"cmd", "files"}}).value("files", json::array());
            ASSERT_EQ(files.size(), 1u) << files.dump();
            EXPECT_EQ(files[0].value("name", ""), c.file);
            EXPECT_EQ(test::readFile(terminal.sim.store + "/" + c.file), content) << "the file arrived intact";
            EXPECT_GE(daemon.wait("update/progress", 0, 30000), 0) << joined(daemon.sub().lines());
            EXPECT_TRUE(daemon.logged("Update Success! Reboot required : no")) << joined(daemon.process->lines());
        } else {
            ASSERT_TRUE(daemon.waitLogged("WARNING: Firmware '1.0.4' does not support system updates."))
                << joined(daemon.process->lines());
        }
        // The daemon goes on with the terminal after the update.
        ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 120000, 0), 0) << joined(daemon.process->lines());
        if (!c.sent) {
            EXPECT_TRUE(std::filesystem::exists(path)) << "the skipped file stays where it is";
            EXPECT_FALSE(std::filesystem::exists(path + ".done"));
            EXPECT_FALSE(std::filesystem::exists(path + ".failed"));
            EXPECT_EQ(test::readFile(path), content);
            EXPECT_EQ(terminal.sim.control({{"cmd", "files"}}).value("files", json::array()).size(), 0u);
            EXPECT_EQ(terminal.sim.terminal().value("transfers", -1), 0);
        }
        daemon.end();
    }
}

struct MisbehaviourCase {
    const char* name;
    json command;
    // The daemon logs this many more of MissingTag.
    size_t missingTags;
    // The terminal keeps its connection (true), loses it (false), or either (null).
    json kept;
};

// Each misbehaviour hits a search of the enabled daemon: the search fails, the manager goes on
// (or reopens the terminal), and a card placed afterwards is found.
TEST(TagsrvdCvend, AMisbehavingTerminalNeitherEndsNorHoldsTheDaemon)
{
    const std::vector<MisbehaviourCase> cases{
        {"an answer without a result", {{"cmd", "answer"}, {"code", 19}, {"elements", {{1, "13"}}}}, 1, true},
        {"'r' 'z' in place of an answer", {{"cmd", "answer"}, {"code", 19}, {"noise", "727A"}}, 1, true},
        // The search waits 2 s, and the manager sends its next request at once: the late
        // answer arrives while that one waits, is dropped for naming the search, and the
        // terminal keeps its connection.
        {"an answer after the wait", {{"cmd", "answer"}, {"code", 19}, {"lateMs", 3500}}, 0, true},
        {"the connection dropped", {{"cmd", "close"}}, 0, false},
    };
    Terminal terminal;
    Daemon daemon(terminal.sim.address());
    ASSERT_NO_FATAL_FAILURE(daemon.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t missing = daemon.count(MissingTag);
        const int accepts = terminal.sim.control({{"cmd", "accepts"}}).value("accepts", -1);
        size_t from = daemon.sub().lines().size();
        ASSERT_TRUE(terminal.ok(c.command)) << c.command.dump();
        if (c.kept == false) {
            ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(5), 60000, from), 0) << joined(daemon.process->lines());
        } else {
            // The search took the fault.
            ASSERT_TRUE(testsync::waitUntil([&] { return terminal.sim.terminal().value("pendingAnswers", 1) == 0; }, 60s));
        }
        if (c.missingTags) {
            EXPECT_TRUE(daemon.waitLogged(MissingTag, missing + c.missingTags)) << joined(daemon.process->lines());
        }
        ASSERT_TRUE(daemon.process->running());

        // A card placed now is found, by the running search or after the daemon reopened the
        // terminal and was enabled again.
        ASSERT_TRUE(terminal.tap());
        size_t handled = from;
        bool reopened = false;
        const bool found = testsync::waitUntil(
            [&] {
                const auto lines = daemon.sub().lines();
                for (; handled < lines.size(); ++handled) {
                    if (daemon.topics.on("card/found")(lines[handled]))
                        return true;
                    if (daemon.topics.state(1)(lines[handled])) {
                        reopened = true;
                        daemon.broker.publish(daemon.topics.topic("enable"), R"({"autoread":false})");
                    }
                }
                return false;
            },
            90s);
        ASSERT_TRUE(found) << joined(daemon.sub().lines()) << joined(daemon.process->lines());
        const bool sameConnection = terminal.sim.control({{"cmd", "accepts"}}).value("accepts", -1) == accepts;
        if (c.kept.is_boolean()) {
            EXPECT_EQ(sameConnection, c.kept.get<bool>());
            EXPECT_EQ(reopened, !c.kept.get<bool>());
        }
        std::cout << "[ figure   ] " << c.name << ": " << (reopened ? "reopened" : "kept the connection") << "\n";
        from = daemon.sub().lines().size();
        ASSERT_TRUE(terminal.takeAway());
        ASSERT_GE(daemon.wait("card/removed", from), 0) << joined(daemon.process->lines());
    }
    std::vector<std::string> allowed = LostTerminal;
    allowed.push_back(MissingTag);
    daemon.end(allowed);
}

// A serial device path goes to the serial drivers: the cVend driver does not connect, even
// with a terminal listening on the port the path's ":digits" would name.
TEST(TagsrvdCvend, ASerialPathCostsTheTerminalDriverNothing)
{
    Terminal terminal;
    Scenario scenario;
    test::Twn4Program twn4(scenario.file);
    const std::string path = scenario.dir.file("twn4:" + std::to_string(terminal.sim.port));
    std::filesystem::create_symlink(twn4.link, path);
    Daemon daemon(path);
    ASSERT_NO_FATAL_FAILURE(daemon.start());
    EXPECT_TRUE(daemon.logged("RFID Device ready : " + path)) << joined(daemon.process->lines());
    EXPECT_FALSE(daemon.logged("Manufacturer      : FEIG"));
    EXPECT_EQ(terminal.sim.control({{"cmd", "accepts"}}).value("accepts", -1), 0);
    size_t from = daemon.sub().lines().size();
    ASSERT_TRUE(twn4.control({{"cmd", "place"}, {"card", terminal.card}}).value("ok", false));
    const int at = daemon.wait("card/found", from);
    ASSERT_GE(at, 0) << joined(daemon.process->lines());
    EXPECT_EQ(daemon.payload(at, "card/found").value("uid", ""), Uid);
    from = daemon.sub().lines().size();
    ASSERT_TRUE(twn4.control({{"cmd", "remove"}}).value("ok", false));
    ASSERT_GE(daemon.wait("card/removed", from), 0) << joined(daemon.process->lines());
    EXPECT_EQ(terminal.sim.control({{"cmd", "accepts"}}).value("accepts", -1), 0);
    daemon.end();
}
