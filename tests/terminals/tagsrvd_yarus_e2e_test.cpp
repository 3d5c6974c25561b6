// The tagsrvd program on the simulated Yarus terminal (yarussim), started as a user starts
// it, with a private mosquitto and the command-line MQTT clients: the personalised VornDESv3
// card and its SAM give the same "card/autoread" as on the TWN4; a terminal at another speed
// is found and moved; an unplugged terminal shows in the retained status and comes back;
// firmware reaches the terminal through lrzsz; scripts/run.sh runs the demonstration on it.
#include "support/DESFireReaderTesting.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"
#include "support/YarusProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>

using json = nlohmann::json;
using namespace std::chrono_literals;
using DESFireReaderTesting::golden;
using DESFireReaderTesting::goldenText;
using test::joined;

namespace {

// Runs the reader daemon as a separate process against a simulated serial terminal, and judges it
// by its MQTT messages, its log lines and what the simulator reports about itself. A test builds a
// Terminal first and a Daemon from it, because the daemon's configuration names the simulator's
// link. The tap and unplug tests note how many MQTT lines have arrived before they act, so that an
// older message cannot pass for the answer. The last test uses neither helper and drives the
// demonstration script through the commands it prints.
const std::string Uid = "04A1B2C3D4E5F6";

json goldenJson(const std::string& op, const std::string& name) { return json::parse(goldenText(golden(op, name), "json")); }

// Derives the expected "data" from the golden read by keeping the first usageLogs entries of its
// usage log. With 1 and a log of three entries, the erase runs from index 1 to the end and one
// entry is left.
json expectedData(size_t usageLogs)
{
    json data = goldenJson("read", "vorndesv3");
    auto& log = data["usageLog"];
    // The min keeps the iterator inside the array: a count beyond the log's size erases nothing,
    // where begin() plus that count would be undefined.
    log.erase(log.begin() + static_cast<std::ptrdiff_t>(std::min(usageLogs, log.size())), log.end());
    return data;
}

// The terminal at `baud` with the key plan's SAM in slot 0; the personalised card is kept for
// the test to tap.
struct Terminal {
    // Members are initialised in this order, and it matters: file writes scene into dir, and sim
    // is built from file and a log path in dir. Being first, dir is also destroyed last.
    test::TempDir dir{"tagsrvd-yarus-scenario"};
    json scene{{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("image", "vorndesv3_sam")}}})}};
    json card = goldenJson("image", "vorndesv3");
    std::string file = [this] {
        test::writeFile(dir.file("scenario.json"), scene.dump(2));
        return dir.file("scenario.json");
    }();
    test::YarusProgram sim;

    // The default speed equals the "baudrate" that Daemon::config writes, so a test must pass
    // another one to make the daemon search for the terminal.
    explicit Terminal(int baud = 9600) : sim(baud, file, dir.file("yarussim.log")) {}

    // A reply without "ok" counts as a refusal, so a test stops here instead of waiting a minute
    // for a card that was never placed.
    bool tap() const { return sim.control({{"cmd", "place"}, {"card", card}}).value("ok", false); }
    bool takeAway() const { return sim.control({{"cmd", "remove"}}).value("ok", false); }
};

// The daemon on the terminal's link, with the SAM's unlock key and the VornDESv3 table.
struct Daemon {
    test::Mosquitto broker;
    std::string base = "test/yarus/" + std::to_string(::getpid());
    test::InstalledTagsrvd program;
    test::TagsrvdTopics topics{base};
    std::unique_ptr<test::Process> process;

    // config() reads broker and base while program is being initialised, so both must stay
    // declared above it. process comes last and is therefore destroyed first, while the broker
    // object still exists.
    Daemon(const Terminal& terminal, const json& rfid = json::object())
        : program("tagsrvd-yarus", config(terminal, rfid), "vorndesv3", golden("key", "vorndesv3_host").f.at("key"))
    {
    }

    json config(const Terminal& terminal, const json& extra) const
    {
        json rfid{{"device", terminal.sim.link},
                  {"baudrate", 9600},
                  {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"A9C003", "VornDESv3"}}}}}};
        // update() replaces whole top-level keys and does not merge inside them: an extra
        // "baudrate" changes only the speed, while an extra "cardTypes" replaces both default
        // entries.
        rfid.update(extra);
        return {{"mqtt", {{"url", broker.address()}, {"base", base}}}, {"tcp", {{"enabled", false}}}, {"rfid", rfid}};
    }

    test::Process& sub() { return *topics.sub; }
    // Gives the index of a matching line, searched from `from` on, or a negative number when none
    // comes in time. Check it before calling payload(), whose cast would turn -1 into a huge
    // index.
    int wait(const std::string& topic, size_t from, int ms = 60000) { return sub().waitLine(topics.on(topic), ms, from); }
    json payload(int at, const std::string& topic) { return topics.payload(sub().lines()[static_cast<size_t>(at)], topic); }
    // Searches the lines captured so far and does not wait, so call it after an event that follows
    // the wanted line, such as the renaming of a firmware file.
    bool logged(const std::string& text) const
    {
        for (const auto& l : process->lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // SIGTERM; no sanitizer report, and no error but those of the empty SAM slots and the
    // ones the test provoked.
    void end(const std::vector<std::string>& allowed = {})
    {
        test::expectCleanEnd(*process, {.emptySam = test::AnyEmptySamSlot, .allowed = allowed});
    }
};

} // namespace

TEST(TagsrvdYarus, ATapGivesTheSameAutoreadAsOnTheTwn4)
{
    Terminal terminal;
    Daemon daemon(terminal);
    // An ASSERT inside startAndEnable returns only from that helper. The macro turns such a
    // failure into the end of this test, before process is used below.
    ASSERT_NO_FATAL_FAILURE(daemon.topics.startAndEnable(daemon.broker, daemon.program, true, daemon.process));
    EXPECT_TRUE(daemon.logged("Manufacturer      : T21xx")) << joined(daemon.process->lines());

    std::vector<long> ms;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        size_t from = daemon.sub().lines().size();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(terminal.tap());
        int at = daemon.wait("card/found", from);
        ASSERT_GE(at, 0) << joined(daemon.process->lines());
        const json found = daemon.payload(at, "card/found");
        EXPECT_EQ(found.value("type", 0), 256) << found.dump();
        EXPECT_EQ(found.value("uid", ""), Uid) << found.dump();

        // Searched from the same index as card/found, so nothing is demanded about the order of
        // the two messages.
        at = daemon.wait("card/autoread", from);
        ms.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
        ASSERT_GE(at, 0) << joined(daemon.process->lines());
        const json autoread = daemon.payload(at, "card/autoread");
        EXPECT_FALSE(autoread.contains("error")) << autoread.dump();
        EXPECT_EQ(autoread.value("template", ""), "VornDESv3") << autoread.dump();
        EXPECT_EQ(autoread.value("type", 0), 256);
        EXPECT_EQ(autoread.value("uid", ""), Uid);
        EXPECT_EQ(autoread["data"], expectedData(1)) << autoread["data"].dump();

        // Counted anew, so that a card/removed sent while the card still lay there does not count.
        // Waiting for the message also keeps the next tap from starting before the daemon has seen
        // the card go.
        from = daemon.sub().lines().size();
        ASSERT_TRUE(terminal.takeAway());
        ASSERT_GE(daemon.wait("card/removed", from), 0) << joined(daemon.process->lines());
    }
    std::string shown;
    for (long m : ms)
        shown += std::to_string(m) + " ";
    std::cout << "[ figure   ] Yarus tap to card/autoread (ms): " << shown << "\n";
    // The times are reported, not judged; the limit is the 60 s of each wait.
    RecordProperty("tapToAutoreadMs", shown);
    daemon.end();
}

TEST(TagsrvdYarus, ATerminalAtAnotherSpeedIsFoundAndMoved)
{
    Terminal terminal(115200);
    Daemon daemon(terminal, {{"baudrate", 9600}});
    ASSERT_NO_FATAL_FAILURE(daemon.topics.startAndEnable(daemon.broker, daemon.program, false, daemon.process));
    EXPECT_TRUE(daemon.logged("[T2151] No response from device @ 9600. Trying autobaud"));
    EXPECT_TRUE(daemon.logged("[T2151] Detected baud rate    : 115200 baud"));
    EXPECT_TRUE(daemon.logged("[T2151] Changing baud rate to : 9600 baud"));
    // The log tells what the daemon set out to do; the simulator's own figures show that the
    // change took effect.
    const json t = terminal.sim.terminal();
    EXPECT_EQ(t.value("baud", 0), 9600) << t.dump();
    EXPECT_EQ(t.value("lineSpeed", 0), 9600) << t.dump();
    daemon.end();
}

TEST(TagsrvdYarus, AnUnpluggedTerminalShowsInTheStatusAndComesBack)
{
    Terminal terminal;
    Daemon daemon(terminal);
    ASSERT_NO_FATAL_FAILURE(daemon.topics.startAndEnable(daemon.broker, daemon.program, false, daemon.process));

    size_t from = daemon.sub().lines().size();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminal.sim.control({{"cmd", "unplug"}}).value("ok", false));
    // The manager asks the terminal every 5 s: the loss shows within one check; the deadline
    // is only there to end a faulty run.
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(5), 30000, from), 0) << joined(daemon.process->lines());
    const double lost = testsync::msSince(t0);
    std::cout << "[ figure   ] unplugged to error status (ms): " << static_cast<long>(lost) << "\n";

    // Counted again after the error status, so only a ready status that follows the loss is
    // accepted.
    from = daemon.sub().lines().size();
    ASSERT_TRUE(terminal.sim.control({{"cmd", "plug"}}).value("ok", false));
    // Reopened and ready again (the field stays off until the next "enable").
    ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 60000, from), 0) << joined(daemon.sub().lines())
                                                                            << joined(daemon.process->lines());
    daemon.end({"Device I/O error", "NFC device not found", "No such file or directory", "Could not open"});
}

// One way a transfer can end. set goes to the simulator before the daemon starts, suffix is what
// the image's file name gains when the daemon is done with it, arrives says whether the terminal
// must hold the whole file, and errors are the log errors to tolerate.
struct FirmwareCase {
    const char* name;
    json set;
    std::string suffix;
    bool arrives;
    std::vector<std::string> errors;
};

TEST(TagsrvdYarus, FirmwareReachesTheTerminal)
{
    const std::vector<FirmwareCase> cases{
        {"transfer through", {{"cmd", "set"}, {"firmwareResult", 0}, {"rebootFlag", 0}}, ".done", true, {}},
        {"transfer broken off", {{"cmd", "set"}, {"breakTransfer", true}}, ".failed", false, {"Got ZCAN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh terminal and daemon for each case keep settings and stored files from carrying
        // over.
        Terminal terminal;
        ASSERT_TRUE(terminal.sim.control(c.set).value("ok", false));
        Daemon daemon(terminal);
        const std::string name = "T21.app.1.2.4.mfh";
        const std::string file = daemon.program.dir.file(name);
        std::string image;
        // A fixed pattern in which every byte value occurs, so bytes with a special meaning on the
        // line are sent too: i = 1 gives 7919 & 0xFF = 0xEF, and i = 251 gives 0x56. The largest
        // product stays well within an int.
        for (int i = 0; i < 60000; ++i)
            image.push_back(static_cast<char>((i * 7919 + i / 251) & 0xFF));
        test::writeFile(file, image);

        daemon.topics.sub = daemon.broker.subscribe(daemon.base + "/#");
        daemon.process = daemon.program.start();
        ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(file + c.suffix); }, 180s))
            << joined(daemon.process->lines());
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(daemon.logged("Updating firmware : ./" + name) || daemon.logged("Updating firmware : " + name))
            << joined(daemon.process->lines());

        const json files = terminal.sim.control({{"cmd", "files"}}).value("files", json::array());
        if (c.arrives) {
            ASSERT_EQ(files.size(), 1u) << files.dump();
            EXPECT_EQ(files[0].value("name", ""), name);
            EXPECT_EQ(test::readFile(terminal.sim.store + "/" + name), image) << "the file arrived intact";
            EXPECT_GE(daemon.wait("update/progress", 0, 30000), 0) << joined(daemon.sub().lines());
            EXPECT_TRUE(daemon.logged("Update Success! Reboot required : no"));
        } else {
            // A partial file may remain, and so may none at all; only one of the full size is
            // wrong.
            for (const auto& f : files)
                EXPECT_NE(f.value("size", 0), image.size()) << "a broken transfer left no whole file";
            EXPECT_TRUE(daemon.logged("Update Failed"));
        }
        // The daemon goes on with the terminal after the transfer.
        ASSERT_GE(daemon.sub().waitLine(daemon.topics.state(1), 120000, 0), 0) << joined(daemon.process->lines());
        daemon.end(c.errors);
    }
}

TEST(TagsrvdYarus, TheDemonstrationRunsOnTheTerminal)
{
    test::TempDir runDir("tagsrvd-run-yarus");
    const int port = test::freeLoopbackPort();
    test::Process::Options o;
    o.captureStdout = true;
    o.mergeStderr = true;
    o.env = {{"VORN_BUILD", VORN_BINARY_DIR},
             {"VORN_RUN_DIR", runDir.path()},
             {"MQTT_PORT", std::to_string(port)},
             {"TCP_PORT", std::to_string(test::freeLoopbackPort())},
             {"READER_SIM", "yarus"}};
    test::Process run({"bash", VORN_SOURCE_DIR "/scripts/run.sh"}, o);
    // Runs on every way out of the test, including a failed ASSERT. It is declared after run and
    // runDir, so the script gets SIGTERM and up to a minute to end while both still exist.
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
    // Also true once the script has ended, so an early failure is reported at once and not after
    // 240 s. The check after the wait tells the two cases apart.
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
        for (const char* name : {"keystore.log", "yarussim.log", "tagsrvd.log", "dispsim.log", "dispsrvd.log"})
            logs += std::string("\n--- ") + name + "\n" + test::readFile(runDir.file(name));
        FAIL() << "run.sh ended with status " << status << ":\n" << joined(run.lines()) << logs;
    }
    std::string place, enable;
    // The text after the first colon is taken, so colons within a command survive. If a label is
    // printed twice, the later line wins.
    for (const auto& l : run.lines()) {
        if (l.find("place a card:") != std::string::npos)
            place = l.substr(l.find(':') + 1);
        if (l.find("enable, reading cards:") != std::string::npos)
            enable = l.substr(l.find(':') + 1);
    }
    // An empty string must stop the test here: find_first_not_of would give npos, and substr(npos)
    // throws.
    ASSERT_FALSE(place.empty()) << joined(run.lines());
    ASSERT_FALSE(enable.empty()) << joined(run.lines());
    EXPECT_NE(joined(run.lines()).find("tagsrvd on " + runDir.file("yarus") + " (simulated"), std::string::npos)
        << joined(run.lines());
    // "   VORN_RUN_DIR=... sim/demo/card.py place vorndesv3   (or ...)": the command itself.
    place = place.substr(place.find_first_not_of(' '));
    place = place.substr(0, place.find("   ("));
    enable = enable.substr(enable.find_first_not_of(' '));
    const std::string popt = " -h localhost -p " + std::to_string(port);
    // Points the printed command at this run's broker. The optional group takes in a port already
    // given, so " -h localhost" and " -h localhost -p 1883" both become the one host and port
    // pair.
    enable = std::regex_replace(enable, std::regex(" -h localhost( -p [0-9]+)?"), popt);

    auto sub = test::Process({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "vorn/rfid/#", "-v"},
                             test::Process::Options{true, true, "", {}});
    std::string out;
    // Run from the source directory, since the printed commands use paths relative to it, such as
    // sim/demo/card.py.
    ASSERT_EQ(test::runCommand({"sh", "-c", "cd " VORN_SOURCE_DIR " && " + enable}, &out), 0) << enable << out;
    ASSERT_EQ(test::runCommand({"sh", "-c", "cd " VORN_SOURCE_DIR " && " + place}, &out), 0) << place << out;
    // With -v each line is the topic, a space and the payload. The match is anchored at the start,
    // and its final space rules out longer topics with the same beginning.
    const int at = sub.waitLine([](const std::string& l) { return l.rfind("vorn/rfid/card/found ", 0) == 0; }, 60000);
    ASSERT_GE(at, 0) << joined(sub.lines()) << test::readFile(runDir.file("tagsrvd.log"));
    const std::string line = sub.lines()[static_cast<size_t>(at)];
    const json found = json::parse(line.substr(line.find(' ') + 1), nullptr, false);
    EXPECT_EQ(found.value("type", 0), 256) << found.dump();
}
