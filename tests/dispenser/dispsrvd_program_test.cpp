// The dispsrvd program as a user runs it: its command line, its start-up failures, and a
// whole run against a private mosquitto and the simulated dispenser on a pty (found through
// the preloaded udev stand-in), ended by SIGTERM.
#include "dispenser/ProgramInfo.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

using json = nlohmann::json;
using namespace std::chrono_literals;
using Model = Sim::Els10091Model;

namespace {

const std::string Base = "vorn/tvm/cardticket/dispenser";
const std::string Program = std::string(VORN_BINARY_DIR) + "/dispsrvd";

std::string joined(const test::Process& p)
{
    std::string out;
    for (const auto& l : p.lines())
        out += l + "\n";
    return out;
}

bool has(const test::Process& p, const std::string& text)
{
    for (const auto& l : p.lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

test::Process::Options captured()
{
    test::Process::Options o;
    o.captureStdout = true;
    o.mergeStderr = true;
    std::string preload = test::sanitizerRuntime();
    preload += (preload.empty() ? "" : ":") + std::string(VORN_BINARY_DIR) + "/libudevstandin.so";
    o.env = { { "LD_PRELOAD", preload } };
    return o;
}

// Runs dispsrvd to its end in `dir` (cd there through sh so a relative default file is read
// from it); returns the exit status and the output.
int run(const std::vector<std::string>& args, std::string& output, const std::string& dir)
{
    std::string cmd = "cd '" + dir + "' && exec '" + Program + "'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    test::Process p({ "sh", "-c", cmd }, captured());
    const int status = p.wait(60000);
    output = joined(p);
    return status;
}

} // namespace

TEST(Dispsrvd, VersionAndCommandLineErrors)
{
    test::TempDir dir("dispsrvd-cli");
    std::string out;
    for (const char* flag : { "-V", "--version" }) {
        // The device path is one that would fail: nothing is opened.
        ASSERT_EQ(run({ flag, "-e", "/nonexistent" }, out, dir.path()), 0) << out;
        const std::string banner = std::string("Card Ticket Dispenser Manager v1.0.7 (") + getProgramBuildDate() +
                                   ", " + getProgramBuildTime() + ")";
        EXPECT_EQ(out.substr(0, out.find('\n')), banner);
        EXPECT_NE(out.find("-f,--conf TEXT"), std::string::npos) << out;
        EXPECT_EQ(out.find("started"), std::string::npos) << out;
    }
    EXPECT_EQ(run({ "--bogus" }, out, dir.path()), 109) << out;
    EXPECT_NE(out.find("The following argument was not expected: --bogus"), std::string::npos) << out;
}

TEST(Dispsrvd, VerbosityAndOptionsOnAFailingStartUp)
{
    test::TempDir dir("dispsrvd-verbosity");
    std::ofstream(dir.file("other.json")) << "{";
    struct Case {
        std::vector<std::string> args;
        int level;
        std::string failure;
    } cases[] = {
        // Without arguments: the default device and file.
        { { "-e" }, 2, "Running factory on /dev/cardTicketDispenser" },
        { { "-e", "-v" }, 1, "" },
        { { "-e", "-vv" }, 2, "Running factory on /dev/cardTicketDispenser" },
        { { "-e", "-vvv", "-d", "/nonexistent/a" }, 3, "Running factory on /nonexistent/a" },
        { { "-e", "-vvvv", "--device", "/nonexistent/b" }, 3, "Running factory on /nonexistent/b" },
        { { "-e", "--verbose", "9", "/nonexistent/c" }, 9, "Running factory on /nonexistent/c" },
        { { "-e", "-v", "--verbose", "3" }, 1, "" },
        // A file that is not JSON (on /dev/null the factory finds no dispenser first, so the
        // file is checked against the real dispenser in the whole-run test).
        { { "-e", "-f", "other.json", "/nonexistent/d" }, 2, "Running factory on /nonexistent/d" },
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, out, dir.path()), 1) << out;
        EXPECT_NE(out.find("Card Ticket Dispenser Manager started"), std::string::npos) << out;
        EXPECT_NE(out.find("Log level is " + std::to_string(c.level) + "."), std::string::npos) << out;
        EXPECT_NE(out.find("Start-up failed: Dispenser device not recognised"), std::string::npos) << out;
        // Information lines only from level 2 on.
        if (c.failure.empty())
            EXPECT_EQ(out.find("Running factory"), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.failure), std::string::npos) << out;
    }
}

// A whole run: broker, simulated dispenser, dispsrvd with the udev stand-in.
struct WholeRun {
    test::Mosquitto broker;
    test::TempDir dir{ "dispsrvd-run" };
    std::string link = dir.file("dispenser");
    std::shared_ptr<Model> model = std::make_shared<Model>();
    Sim::Els10091Simulator sim{ model, link };
    std::unique_ptr<test::MQTTWatcher> watch;
    std::unique_ptr<test::Process> daemon;

    WholeRun()
    {
        EXPECT_TRUE(sim.start()) << sim.error();
        watch = std::make_unique<test::MQTTWatcher>(broker.address(), Base);
    }

    void start(const std::string& config, std::vector<std::string> extra = {})
    {
        std::ofstream(dir.file("dispsrvd.json")) << config;
        std::vector<std::string> argv = { Program, "-e", "-f", dir.file("dispsrvd.json"), link };
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon = std::make_unique<test::Process>(argv, captured());
    }
    std::string localConfig() const
    {
        return json{ { "mqtt", { { "url", broker.address() }, { "password", "pw-Zq81xk" } } }, { "statusPeriod", 200 } }.dump();
    }
    std::vector<test::MQTTRecorder::Received> on(const std::string& topic) const { return watch->on(topic); }
    bool waitOn(const std::string& topic, size_t count = 1) { return watch->waitOn(topic, count); }
};

TEST(Dispsrvd, RunsIssuesATicketAndStopsOnSigterm)
{
    WholeRun r;
    r.start(r.localConfig(), { "--verbose", "3" });
    ASSERT_TRUE(r.waitOn("info")) << joined(*r.daemon);
    ASSERT_TRUE(r.waitOn("status"));
    EXPECT_EQ(json::parse(r.on("status")[0].payload)["service"], true);
    ASSERT_TRUE(r.daemon->waitLine([](const std::string& l) { return l.find("Main blocks here!") != std::string::npos; }, 10000) >= 0);

    r.watch->client.publish(Base + "/issue/request/t1", "", 0, false);
    ASSERT_TRUE(r.waitOn("issue/response/t1"));
    EXPECT_EQ(r.on("issue/response/t1")[0].payload, R"({"completed":true})");
    EXPECT_EQ(r.model->card(), Model::CardAt::Antenna);

    const size_t before = r.on("status").size();
    ::kill(r.daemon->pid(), SIGTERM);
    ASSERT_TRUE(r.daemon->waitLine([](const std::string& l) { return l.find("Signal caught: Terminated [15]") != std::string::npos; }, 10000) >= 0);
    // A second one during the shutdown changes nothing.
    ::kill(r.daemon->pid(), SIGTERM);
    EXPECT_EQ(r.daemon->wait(30000), 0) << joined(*r.daemon);
    ASSERT_TRUE(r.waitOn("status", before + 1));
    // The goodbye goes out at QoS 2; a status event of the last poll (QoS 0) may arrive just
    // before or after it.
    ASSERT_TRUE(testsync::waitUntil([&] {
        const auto all = r.on("status");
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].qos == 2 && json::parse(all[i].payload)["service"] == false)
                return true;
        return false;
    }, 30s));
    EXPECT_FALSE(has(*r.daemon, "pw-Zq81xk"));
    EXPECT_FALSE(has(*r.daemon, "ERROR: AddressSanitizer"));
}

TEST(Dispsrvd, UnpluggedAtShutdownStillSaysStopped)
{
    WholeRun r;
    r.start(r.localConfig());
    ASSERT_TRUE(r.waitOn("info")) << joined(*r.daemon);
    r.sim.unplug();
    ASSERT_TRUE(testsync::waitUntil([&] {
        auto s = r.on("status");
        return !s.empty() && json::parse(s.back().payload)["device"]["active"] == false;
    }, 30s)) << joined(*r.daemon);
    r.daemon->kill(SIGTERM);
    EXPECT_EQ(r.daemon->wait(30000), 0) << joined(*r.daemon);
    // The goodbye goes out at QoS 2; a status event of the last poll (QoS 0) may arrive after it.
    ASSERT_TRUE(testsync::waitUntil([&] {
        for (const auto& m : r.on("status"))
            if (m.qos == 2 && json::parse(m.payload)["service"] == false)
                return true;
        return false;
    }, 30s));
}

TEST(Dispsrvd, StartUpFailuresOnTheDispenser)
{
    WholeRun r;
    // A configuration file that is not JSON.
    r.start("{ not json");
    EXPECT_EQ(r.daemon->wait(60000), 1) << joined(*r.daemon);
    EXPECT_TRUE(has(*r.daemon, "Start-up failed: ")) << joined(*r.daemon);
    // A dispenser that does not answer.
    r.model->arm(Model::Fault{ Model::Fault::Silent, -1, true, -1, "" });
    r.start(r.localConfig());
    EXPECT_EQ(r.daemon->wait(60000), 1) << joined(*r.daemon);
    EXPECT_TRUE(has(*r.daemon, "Start-up failed: Failed to initialize device")) << joined(*r.daemon);
}

TEST(Dispsrvd, SigtermDuringStartUpIsTakenOnceStartUpIsDone)
{
    WholeRun r;
    r.start(r.localConfig(), { "-vvv" });
    // Logged once the signals are held for the main thread; the dispenser's start-up takes
    // a while longer.
    ASSERT_TRUE(r.daemon->waitLine([](const std::string& l) { return l.find("Card Ticket Dispenser Manager started") != std::string::npos; }, 10000) >= 0);
    ::kill(r.daemon->pid(), SIGTERM);
    EXPECT_EQ(r.daemon->wait(30000), 0) << joined(*r.daemon);
    const int blocks = r.daemon->waitLine([](const std::string& l) { return l.find("Main blocks here!") != std::string::npos; }, 0);
    const int caught = r.daemon->waitLine([](const std::string& l) { return l.find("Signal caught: Terminated [15]") != std::string::npos; }, 0);
    EXPECT_GE(blocks, 0) << joined(*r.daemon);
    EXPECT_GT(caught, blocks);
}
