#pragma once
// For black-box tests of the tagsrvd program: a copy of the built program, the twn4sim
// program with its control socket, and the state of a retained status message.
//   test::Twn4Program twn4;                        // or Twn4Program(scenarioFile)
//   daemon on twn4.link; twn4.control({{"cmd", "place"}, {"card", image}});
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/SimProgram.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Puts the built tagsrvd at `path`: a hard link where the file system allows it, so the
// sanitizer build is not copied for every test.
inline void installTagsrvd(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_hard_link(VORN_BINARY_DIR "/tagsrvd", path, ec);
    if (ec)
        std::filesystem::copy_file(VORN_BINARY_DIR "/tagsrvd", path);
}

// Output lines as one text, for failure messages.
inline std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// "device"/"state" of a status payload; -1 when it has none.
inline int statusState(const std::string& payload)
{
    const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object() || !j.contains("device") || !j["device"].is_object())
        return -1;
    const nlohmann::json& state = j["device"].value("state", nlohmann::json());
    return state.is_number() ? state.get<int>() : -1;
}

// A copy of the program in a folder of its own, with its configuration file and a deployment
// keys file (mode 0600) that names one SAM host key (entry 0, version 0) as an unlock key.
struct InstalledTagsrvd {
    TempDir dir;
    std::string bin = dir.file("tagsrvd");

    InstalledTagsrvd(const std::string& folder, const nlohmann::json& config, const std::string& keyName,
                     const std::string& keyHex)
        : dir(folder)
    {
        installTagsrvd(bin);
        writeFile(dir.file("tagsrvd.conf"), config.dump(4));
        const std::string keys = dir.file("tagsrvd-keys.json");
        writeFile(keys, nlohmann::json{{"unlockKeys", nlohmann::json::array({{{"name", keyName},
                                                                              {"entry", 0},
                                                                              {"version", 0},
                                                                              {"key", keyHex}}})}}
                            .dump());
        ::chmod(keys.c_str(), 0600);
    }

    // Started with its log on standard error, which is captured with standard output.
    std::unique_ptr<Process> start() const
    {
        Process::Options o;
        o.captureStdout = true;
        o.mergeStderr = true;
        return std::make_unique<Process>(std::vector<std::string>{bin, "-e"}, o);
    }
};

// The error line of an empty SAM slot, which is no fault of the run: of any slot, and of slot 1.
inline const std::string AnyEmptySamSlot = "Could not turn on SAM in slot #";

// What the end of a run may show, for expectCleanEnd.
struct CleanEnd {
    // The error line of the empty SAM slot; AnyEmptySamSlot for every slot.
    std::string emptySam = AnyEmptySamSlot + "1";
    // Parts of the error lines the test provoked.
    std::vector<std::string> allowed;
    // Also no line that tells of an exception.
    bool noException = false;
};

// Ends the daemon with SIGTERM and checks its output: no sanitizer report, and no error line
// but those of the empty SAM slot and the ones `end` allows.
inline void expectCleanEnd(Process& daemon, const CleanEnd& end = {})
{
    daemon.kill(SIGTERM);
    daemon.wait(60000);
    EXPECT_FALSE(daemon.running());
    for (const auto& l : daemon.lines()) {
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        EXPECT_EQ(l.find("AddressSanitizer"), std::string::npos) << l;
        if (end.noException) {
            EXPECT_EQ(l.find("exception"), std::string::npos) << l;
        }
        if (l.find("ERROR") == std::string::npos || l.find(end.emptySam) != std::string::npos)
            continue;
        const bool expected = std::any_of(end.allowed.begin(), end.allowed.end(),
                                          [&](const std::string& a) { return l.find(a) != std::string::npos; });
        EXPECT_TRUE(expected) << l;
    }
}

// The daemon's topics under its base, as seen by a subscription to "<base>/#" whose lines are
// "<topic> <payload>", and the start every end-to-end test begins with.
//   test::TagsrvdTopics t{base};
//   std::unique_ptr<test::Process> daemon;
//   ASSERT_NO_FATAL_FAILURE(t.startAndEnable(broker, program, true, daemon));
struct TagsrvdTopics {
    std::string base;
    std::unique_ptr<Process> sub;

    explicit TagsrvdTopics(std::string b) : base(std::move(b)) {}

    std::string topic(const std::string& t) const { return base + "/" + t; }
    // Matches the lines of messages on topic `t`.
    std::function<bool(const std::string&)> on(const std::string& t) const
    {
        return [prefix = topic(t) + " "](const std::string& l) { return l.rfind(prefix, 0) == 0; };
    }
    // The JSON payload of a line of topic `t`; discarded when it does not parse.
    nlohmann::json payload(const std::string& line, const std::string& t) const
    {
        return nlohmann::json::parse(line.substr(topic(t).size() + 1), nullptr, false);
    }
    // Matches a status line with the device state `wanted`.
    std::function<bool(const std::string&)> state(int wanted) const
    {
        return [status = on("status"), size = topic("status").size(), wanted](const std::string& l) {
            return status(l) && statusState(l.substr(size + 1)) == wanted;
        };
    }

    // Subscribes to "<base>/#", starts the program into `daemon`, waits for `unlocked` in its
    // output (not when empty) and for status state 1, then publishes "enable" with the autoread
    // flag and waits for state 2.
    void startAndEnable(Mosquitto& broker, const InstalledTagsrvd& program, bool autoread,
                        std::unique_ptr<Process>& daemon,
                        const std::string& unlocked = "SAM unlocked. Adding key to cache for slot #0")
    {
        sub = broker.subscribe(base + "/#");
        daemon = program.start();
        if (!unlocked.empty()) {
            ASSERT_GE(daemon->waitLine([&](const std::string& l) { return l.find(unlocked) != std::string::npos; }, 120000), 0)
                << joined(daemon->lines());
        }
        ASSERT_GE(sub->waitLine(state(1), 120000), 0) << joined(sub->lines()) << joined(daemon->lines());
        ASSERT_TRUE(broker.publish(topic("enable"), autoread ? R"({"autoread":true})" : R"({"autoread":false})"));
        ASSERT_GE(sub->waitLine(state(2), 60000), 0) << joined(sub->lines()) << joined(daemon->lines());
    }
};

struct Twn4Program {
    TempDir dir{"tagsrvd-twn4"};
    std::string link = dir.file("twn4");
    std::string socket = dir.file("twn4.ctl");
    std::unique_ptr<Process> process;

    // Starts twn4sim, with the scenario file when one is given, and waits for its link and socket.
    explicit Twn4Program(const std::string& scenario = "")
    {
        process = startSimulator("twn4sim", {"--link", link, "--control", socket}, scenario, "",
                                 [&] { return std::filesystem::exists(link) && std::filesystem::exists(socket); });
    }
    ~Twn4Program() { process->kill(SIGTERM); }
    Twn4Program(const Twn4Program&) = delete;
    Twn4Program& operator=(const Twn4Program&) = delete;

    // One control command and its answer line; {"ok": false} when the socket does not answer.
    nlohmann::json control(const nlohmann::json& command) const { return controlCommand(socket, command); }
    // Simple-protocol functions the reader has received (searches included).
    int readerCalls() const { return control({{"cmd", "log"}})["counters"].value("readerCalls", -1); }
};

} // namespace test
