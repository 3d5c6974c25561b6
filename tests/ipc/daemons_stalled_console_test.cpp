// Both daemons on a machine without a system logger, whose console nobody reads: each one
// runs in a private mount namespace where /dev/console is a pseudo-terminal that the test
// leaves full, and /dev/log is missing. They must start, serve and stay responsive; once the
// console is read again, the count of the lost lines shows up there.
#include "support/MQTTWatcher.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Pty.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include "Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string Payload16MiB(16777216, 'x');

// Runs argv in a mount namespace of its own with the pty bound over /dev/console and
// nothing answering at /dev/log.
std::vector<std::string> withConsole(const std::string& pty, const std::vector<std::string>& argv)
{
    std::vector<std::string> out { "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind \"$0\" /dev/console && { [ ! -e /dev/log ] || mount --bind /dev/null /dev/log; } && exec \"$@\"",
        pty };
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Fills the console until it takes no more, so that it is stuck from the first line on.
void fill(testsupport::Pty& console)
{
    const int fd = ::fcntl(console.slave(), F_DUPFD_CLOEXEC, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ::close(fd);
}

bool namespacesWork()
{
    return test::runCommand({ "unshare", "--mount", "--propagation", "private", "sh", "-c",
               "mount --bind /dev/null /dev/console" })
        == 0;
}

// Reads the console's far end while it lives, once the test lets the console drain.
class ConsoleReader {
public:
    explicit ConsoleReader(int master)
        : m_master(master)
        , m_thread([this] { loop(); })
    {
    }
    ~ConsoleReader()
    {
        m_stop = true;
        m_thread.join();
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 60s) const
    {
        return testsync::waitUntil([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_text.find(text) != std::string::npos;
        }, timeout);
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    void loop()
    {
        char buf[65536];
        while (!m_stop) {
            pollfd p { m_master, POLLIN, 0 };
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.append(buf, static_cast<size_t>(n));
        }
    }
    int m_master;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::string m_text;
    std::thread m_thread;
};

// A status request that must be answered within the time of a normal start-up, stall or
// not. tagsrvd answers "status/get/request/<id>" on ".../response/<id>"; dispsrvd answers
// "status/get" with a "status" message.
struct Asker {
    test::MQTTWatcher& watch;
    std::string base;
    bool withId;
    test::Process& daemon;

    void expectAnswered(const std::string& id) const
    {
        if (withId) {
            watch.client.publish(base + "/status/get/request/" + id, "", 1, false);
            EXPECT_TRUE(watch.waitOn("status/get/response/" + id, 1, 60s)) << id << test::joined(daemon.lines());
        } else {
            const size_t before = watch.on("status").size();
            watch.client.publish(base + "/status/get", "", 1, false);
            EXPECT_TRUE(watch.waitOn("status", before + 1, 60s)) << id << test::joined(daemon.lines());
        }
    }
};

// The checks common to both daemons, once they serve: a 16 MiB payload on a topic they
// listen to costs them no stall; after the console drains the lost lines are counted there,
// and a payload is shown cut to its bound.
void stallAndDrain(const Asker& ask, testsupport::Pty& console, const std::string& name, bool payloadLogged)
{
    ask.expectAnswered("before");
    // On a topic the daemon listens to: logged (tagsrvd with -v), then handled.
    ask.watch.client.publish(ask.base + "/status/get", Payload16MiB, 1, false);
    ask.expectAnswered("after-payload");

    ConsoleReader reader(console.master());
    ask.expectAnswered("drained");
    EXPECT_TRUE(reader.waitFor("log lines were dropped")) << reader.text().substr(0, 2000);
    if (payloadLogged) {
        ask.watch.client.publish(ask.base + "/status/get", Payload16MiB, 1, false);
        EXPECT_TRUE(reader.waitFor("... (16777216 bytes)"));
    }
    ask.expectAnswered("end");
    const std::string shown = reader.text();
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "no colour without -c";
    EXPECT_EQ(shown.find(std::string(Log::PayloadBound + 1, 'x')), std::string::npos);
    // Under the program's name, not its path.
    EXPECT_NE(shown.find(name + ": ["), std::string::npos) << shown.substr(0, 200);
}


TEST(StalledConsole, TagsrvdStartsServesAndCountsTheLostLines)
{
    if (!namespacesWork())
        GTEST_SKIP() << "no private mount namespace (not root?)";
    test::Twn4Program twn4;
    test::Mosquitto broker;
    test::TempDir dir("tagsrvd-console");
    const std::string bin = dir.file("tagsrvd");
    test::installTagsrvd(bin);
    const std::string base = "vorn/console" + std::to_string(::getpid());
    test::writeFile(dir.file("tagsrvd.conf"),
        json { { "mqtt", { { "url", broker.address() }, { "base", base } } }, { "tcp", json::object() },
            { "rfid", { { "device", twn4.link } } } }
            .dump());
    testsupport::Pty console;
    fill(console);
    test::Process::Options o;
    o.captureStdout = true;
    o.mergeStderr = true;
    test::Process daemon(withConsole(console.path(), { bin, "-v" }), o);

    test::MQTTWatcher watch(broker.address(), base);
    ASSERT_TRUE(testsync::waitUntil([&] {
        for (const auto& m : watch.on("status"))
            if (test::statusState(m.payload) == 1)
                return true;
        return false;
    }, 60s)) << test::joined(daemon.lines());
    stallAndDrain(Asker { watch, base, true, daemon }, console, "tagsrvd", true);
    EXPECT_TRUE(daemon.running());
    daemon.kill(SIGTERM);
}

TEST(StalledConsole, DispsrvdStartsServesAndNamesItselfWithoutColour)
{
    if (!namespacesWork())
        GTEST_SKIP() << "no private mount namespace (not root?)";
    test::Mosquitto broker;
    test::TempDir dir("dispsrvd-console");
    const std::string link = dir.file("dispenser");
    test::Process sim({ VORN_BINARY_DIR "/dispsim", "--link", link, "--control", dir.file("dispenser.ctl") });
    ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(dir.file("dispenser.ctl")); }, 60s));
    const std::string base = "vorn/tvm/cardticket/dispenser";
    test::writeFile(dir.file("dispsrvd.json"), json { { "mqtt", { { "url", broker.address() } } } }.dump());
    testsupport::Pty console;
    fill(console);
    test::Process::Options o;
    o.captureStdout = true;
    o.mergeStderr = true;
    std::string preload = test::sanitizerRuntime();
    preload += (preload.empty() ? "" : ":") + std::string(VORN_BINARY_DIR) + "/libudevstandin.so";
    o.env = { { "LD_PRELOAD", preload } };
    test::Process daemon(
        withConsole(console.path(), { VORN_BINARY_DIR "/dispsrvd", "--verbose", "3", "-f", dir.file("dispsrvd.json"), link }), o);

    test::MQTTWatcher watch(broker.address(), base);
    ASSERT_TRUE(testsync::waitUntil([&] {
        for (const auto& m : watch.on("status"))
            if (json::parse(m.payload, nullptr, false).value("service", false))
                return true;
        return false;
    }, 60s)) << test::joined(daemon.lines());
    stallAndDrain(Asker { watch, base, false, daemon }, console, "dispsrvd", false);
    EXPECT_TRUE(daemon.running());
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(60000), 0) << test::joined(daemon.lines());
}


} // namespace
