// dispsrvd as a client and an operator see it over a whole run: the program (copied into a
// folder of its own, where it keeps its byte trace) on the dispsim program, driven through
// its control socket, and a private mosquitto. Status changes made while card commands run
// back to back reach "status"; the trace stays within two bounded files; a stop says goodbye
// once; new broker settings twice in a row leave the program answering.
#include "DispenserTesting.h"
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string Base = "vorn/tvm/cardticket/dispenser";

std::string joined(const test::Process& p)
{
    std::string out;
    for (const auto& l : p.lines())
        out += l + "\n";
    return out;
}

struct DaemonRun {
    test::Mosquitto broker;
    test::TempDir dir { "dispsrvd-service" };
    std::string link = dir.file("dispenser");
    std::string control = dir.file("dispenser.ctl");
    std::string program = dir.file("dispsrvd");
    std::unique_ptr<test::Process> sim;
    std::unique_ptr<test::MQTTWatcher> watch;
    std::unique_ptr<test::Process> daemon;

    // The simulator at 9600 baud, and dispsrvd with these settings besides the broker's.
    explicit DaemonRun(json settings)
    {
        sim = std::make_unique<test::Process>(
            std::vector<std::string> { std::string(VORN_BINARY_DIR) + "/dispsim", "--link", link, "--control", control });
        EXPECT_TRUE(testsync::waitUntil([&] { return fs::exists(link) && fs::exists(control); }, 10s));
        // The socket's name shows at its bind, its answers once it listens.
        EXPECT_TRUE(testsync::waitUntil([&] { return ctl(R"({"cmd":"set","pacing":true})") == R"({"ok":true})"; }, 10s));
        watch = std::make_unique<test::MQTTWatcher>(broker.address(), Base);

        // Beside its own copy, the program keeps its trace in this folder.
        fs::copy_file(std::string(VORN_BINARY_DIR) + "/dispsrvd", program);
        settings["mqtt"] = { { "url", broker.address() } };
        std::ofstream(dir.file("dispsrvd.json")) << settings.dump();
        test::Process::Options o;
        o.captureStdout = true;
        o.mergeStderr = true;
        std::string preload = test::sanitizerRuntime();
        preload += (preload.empty() ? "" : ":") + std::string(VORN_BINARY_DIR) + "/libudevstandin.so";
        o.env = { { "LD_PRELOAD", preload } };
        daemon = std::make_unique<test::Process>(
            std::vector<std::string> { program, "-e", "-f", dir.file("dispsrvd.json"), link }, o);
        EXPECT_TRUE(watch->waitOn("info")) << joined(*daemon);
    }

    std::string ctl(const std::string& line) { return DispenserTesting::ask(control, line); }

    std::vector<json> statuses(size_t from = 0) const
    {
        std::vector<json> out;
        const auto all = watch->on("status");
        for (size_t i = from; i < all.size(); ++i)
            out.push_back(json::parse(all[i].payload));
        return out;
    }
};

// Eject and accept requests back to back (each sent once the previous one was answered),
// with no card about: each is one short exchange with the device.
class CommandLoad {
public:
    explicit CommandLoad(test::MQTTWatcher& watch) : m_watch(watch), m_thread([this] { run(); }) { }
    ~CommandLoad() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int answered() const { return m_answered; }

private:
    void run()
    {
        for (int i = 0; !m_stop; ++i) {
            const std::string command = i % 2 ? "accept" : "eject";
            const std::string id = "load" + std::to_string(i);
            m_watch.client.publish(Base + "/" + command + "/request/" + id, "", 0, false);
            if (m_watch.waitOn(command + "/response/" + id, 1, 10s))
                ++m_answered;
        }
    }

    test::MQTTWatcher& m_watch;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_answered { 0 };
    std::thread m_thread;
};

} // namespace

// Every change of the cartridge made while commands keep the driver busy is published while
// they go on, well within a deadline that a poll starved by the commands misses (ten periods
// and a margin for a loaded machine; how soon against the period is the benchmark's figure).
TEST(DispsrvdService, StatusChangesReachClientsWhileCommandsRunBackToBack)
{
    for (int period : { 100, 1000 }) {
        SCOPED_TRACE("statusPeriod " + std::to_string(period));
        DaemonRun r(json { { "statusPeriod", period } });
        ASSERT_TRUE(r.watch->waitOn("status")) << joined(*r.daemon);
        CommandLoad load(*r.watch);
        ASSERT_TRUE(testsync::waitUntil([&] { return load.answered() >= 5; }, 30s));
        const int commandsBefore = load.answered();

        for (const char* level : { "reserve", "normal", "empty", "missing", "normal", "full" }) {
            SCOPED_TRACE(level);
            const size_t before = r.watch->on("status").size();
            ASSERT_EQ(r.ctl(std::string(R"({"cmd":"set","level":")") + level + "\"}"), R"({"ok":true})");
            EXPECT_TRUE(testsync::waitUntil([&] {
                for (const json& s : r.statuses(before))
                    if (s["device"]["cartridge"] == level)
                        return true;
                return false;
            }, std::chrono::milliseconds(10 * period + 3000))) << joined(*r.daemon);
        }
        // The commands went on all along.
        EXPECT_GT(load.answered(), commandsBefore);
        load.stop();
        EXPECT_EQ(r.watch->on("error").size(), 0u);
    }
}

// With a bound of 1 KiB and a poll every 20 ms the trace passes its bound several times a
// second: it is renamed to ".1" (the older one replaced) and begun anew, never a third file,
// and the program goes on answering.
TEST(DispsrvdService, ByteTraceIsRotatedAndStaysInTwoFiles)
{
    DaemonRun r(json { { "statusPeriod", 20 }, { "traceMaxSize", 1024 } });
    const std::string trace = r.dir.file("libelx-debug.log");
    const std::string older = trace + ".1";
    auto inode = [](const std::string& path) -> ino_t {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto traceFiles = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(r.dir.path()))
            n += e.path().filename().string().rfind("libelx-debug.log", 0) == 0 ? 1 : 0;
        return n;
    };

    ASSERT_TRUE(testsync::waitUntil([&] { return inode(older) != 0; }, 30s)) << joined(*r.daemon);
    const ino_t first = inode(older);
    ASSERT_TRUE(testsync::waitUntil([&] { return inode(older) != first && inode(older) != 0; }, 30s));
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(traceFiles(), 2u);
        // The bound plus what one exchange writes at most.
        std::error_code missing; // between the rename and the new file
        const auto size = fs::file_size(trace, missing);
        if (!missing)
            EXPECT_LT(size, 1024u + 4096u);
        std::this_thread::sleep_for(10ms);
    }
    // Each file is the trace as it was written: whole lines of the link.
    const std::string text = test::readFile(older);
    EXPECT_GE(text.size(), 1024u);
    EXPECT_NE(text.find("TX> 12 02 42 3F 03 36 3E 04 \r\n"), std::string::npos);

    const size_t before = r.watch->on("status").size();
    r.watch->client.publish(Base + "/status/get", "", 0, false);
    ASSERT_TRUE(r.watch->waitOn("status", before + 1)) << joined(*r.daemon);
    EXPECT_EQ(r.statuses(before).back()["device"]["active"], true);
}

// SIGTERM while commands run and the status changes: exactly one status with "service":
// false after the signal, at QoS 2, and nothing after it; the stop logs no warning or error.
TEST(DispsrvdService, SigtermPublishesOneGoodbyeAndNothingAfterIt)
{
    DaemonRun r(json { { "statusPeriod", 100 } });
    ASSERT_TRUE(r.watch->waitOn("status")) << joined(*r.daemon);
    CommandLoad load(*r.watch);
    ASSERT_TRUE(testsync::waitUntil([&] { return load.answered() >= 5; }, 30s));
    std::atomic<bool> flipping { true };
    std::thread flipper([&] {
        for (int i = 0; flipping; ++i) {
            r.ctl(std::string(R"({"cmd":"set","level":")") + (i % 2 ? "full" : "reserve") + "\"}");
            std::this_thread::sleep_for(30ms);
        }
    });
    ASSERT_TRUE(testsync::waitUntil([&] { return r.statuses().size() >= 4; }, 30s));

    const size_t before = r.watch->on("status").size();
    ::kill(r.daemon->pid(), SIGTERM);
    EXPECT_EQ(r.daemon->wait(30000), 0) << joined(*r.daemon);
    flipping = false;
    flipper.join();
    load.stop();

    ASSERT_TRUE(testsync::waitUntil([&] {
        for (const json& s : r.statuses(before))
            if (s["service"] == false)
                return true;
        return false;
    }, 30s));
    // Anything late has had its time to arrive.
    std::this_thread::sleep_for(500ms);
    const auto all = r.watch->on("status");
    size_t goodbyes = 0;
    for (size_t i = before; i < all.size(); ++i)
        if (json::parse(all[i].payload)["service"] == false) {
            ++goodbyes;
            EXPECT_EQ(all[i].qos, 2);
            EXPECT_EQ(i, all.size() - 1) << "a status after the goodbye";
        }
    EXPECT_EQ(goodbyes, 1u);

    const std::string all_out = joined(*r.daemon);
    const std::string out = all_out.substr(std::min(all_out.size(), all_out.find("Signal caught")));
    EXPECT_FALSE(out.empty()) << all_out;
    for (const char* text : { "ACK failed", "Wrapper thread was not done", "not published", "not recognised",
                              "ERROR: AddressSanitizer" })
        EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
}

// Two "config/set" requests with an "mqtt" section back to back, again and again: the first
// one's reconnection is under way while the second is still being delivered to the program.
// After every pair a card command still gets its answer (asked again until the program is
// connected anew), and SIGTERM still ends the program.
TEST(DispsrvdService, BrokerSettingsChangedTwiceBackToBackLeaveTheProgramAnswering)
{
    DaemonRun r(json { { "statusPeriod", 100 } });
    ASSERT_TRUE(r.watch->waitOn("status")) << joined(*r.daemon);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "user" + std::to_string(round);
        for (const char* suffix : { "a", "b" })
            r.watch->client.publish(Base + "/config/set", json { { "mqtt", { { "username", name + suffix } } } }.dump(),
                                    0, false);
        int asked = 0;
        const bool answered = testsync::waitUntil([&] {
            const std::string id = "after" + std::to_string(round) + "-" + std::to_string(asked++);
            r.watch->client.publish(Base + "/eject/request/" + id, "", 0, false);
            return r.watch->waitOn("eject/response/" + id, 1, 2s);
        }, 60s);
        EXPECT_TRUE(answered) << joined(*r.daemon);
        if (!answered)
            break;
    }
    ::kill(r.daemon->pid(), SIGTERM);
    EXPECT_EQ(r.daemon->wait(30000), 0) << joined(*r.daemon);
}
