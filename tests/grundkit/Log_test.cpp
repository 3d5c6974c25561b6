#include "Clock.h"
#include "Log.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <regex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string ESC = "\x1b";

// Every test starts from an opened log without colour, logfmt off, all levels on.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::open("logtest", false, false);
        Log::setLevel(Log::Debug);
        Log::setLogfmt(false);
    }
    void TearDown() override
    {
        Log::setLogfmt(false);
        Log::setLevel(Log::Debug);
        Log::open("logtest", false, false);
    }
    LogCapture cap;
};

struct LevelCase {
    int level;
    int priority;
    std::string colour;
    std::string name;
};

TEST_F(LogTest, LevelsMapToPriorityColourAndName)
{
    const LevelCase cases[] = {
        { 0, LOG_ERR, ESC + "[31m", "error" },
        { 1, LOG_WARNING, ESC + "[33m", "warn" },
        { 2, LOG_INFO, ESC + "[39m", "info" },
        { 3, LOG_DEBUG, ESC + "[35m", "debug" },
        { 4, LOG_DEBUG, "", "<unknown-level(4)>" },
        { -1, LOG_DEBUG, "", "<unknown-level(-1)>" },
    };
    Log::open("logtest", false, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        auto level = static_cast<Log::Level>(c.level);
        EXPECT_EQ(Log::levelToStr(level), c.name);
        EXPECT_EQ(Log_formatColor(level, "msg"), c.colour + "msg" + ESC + "[39m");
        cap.clear();
        Log::print(level, std::string("hello"));
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, c.priority);
        // The prefix is never coloured; the colour wraps the message only.
        EXPECT_EQ(LogCapture::stripPrefix(lines[0].text), c.colour + "hello" + ESC + "[39m");
        EXPECT_EQ(lines[0].text.substr(0, 1), "[");
    }
}

TEST_F(LogTest, TextIsNeverReadAsFormatButFormatsExpand)
{
    Log::print(Log::Info, std::string("100%d %s %n"));
    Log::print(Log::Info, "x=%d y=%s", 5, "z");
    Log::error("e%02d", 3);
    Log::warning("w%c", '!');
    Log::info("i%%");
    Log::debug("d%u", 7u);
    std::vector<std::string> want = { "100%d %s %n", "x=5 y=z", "e03", "w!", "i%", "d7" };
    EXPECT_EQ(cap.messages(), want);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2].priority, LOG_ERR);
    EXPECT_EQ(lines[3].priority, LOG_WARNING);
    EXPECT_EQ(lines[4].priority, LOG_INFO);
    EXPECT_EQ(lines[5].priority, LOG_DEBUG);
}

TEST_F(LogTest, ColouredFormatLineExpandsInsideTheColour)
{
    Log::open("logtest", false, true);
    Log::error("code %d", 42);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], ESC + "[31mcode 42" + ESC + "[39m");
}

TEST_F(LogTest, SetLevelFiltersAbove)
{
    struct {
        Log::Level level;
        std::vector<std::string> seen;
    } cases[] = {
        { Log::Error, { "e" } },
        { Log::Warning, { "e", "w" } },
        { Log::Info, { "e", "w", "i" } },
        { Log::Debug, { "e", "w", "i", "d" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        cap.clear();
        Log::setLevel(c.level);
        Log::error("e");
        Log::warning("w");
        Log::print(Log::Info, std::string("i"));
        Log::debug("d");
        EXPECT_EQ(cap.messages(), c.seen);
    }
}

// Parses "[%9.03f] " at the start of a line; NaN when it is not there.
double prefixSeconds(const std::string& line)
{
    static const std::regex re(R"(^\[ *(-?\d+\.\d{3})\] )");
    std::smatch m;
    if (!std::regex_search(line, m, re))
        return NAN;
    return std::stod(m[1]);
}

TEST_F(LogTest, PrefixCountsSecondsSinceOpen)
{
    // Each prefix lies between the clock readings around the open and around the line
    // (printed to the millisecond, so give or take half of one).
    struct Bracket {
        double openedBefore, openedAfter;
    };
    auto open = [] {
        Bracket b;
        b.openedBefore = Clock::millis();
        Log::open("logtest", false, false);
        b.openedAfter = Clock::millis();
        return b;
    };
    auto logAndCheck = [&](const Bracket& b, const char* text) {
        cap.clear();
        const double before = Clock::millis();
        Log::info("%s", text);
        const double after = Clock::millis();
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        const double seconds = prefixSeconds(lines[0].text);
        EXPECT_GE(seconds, (before - b.openedAfter) / 1000.0 - 0.0005) << lines[0].text;
        EXPECT_LE(seconds, (after - b.openedBefore) / 1000.0 + 0.0005) << lines[0].text;
        // Right-aligned in nine characters: "[    1.5xx] ".
        EXPECT_EQ(lines[0].text.find("] "), 10u) << lines[0].text;
        EXPECT_TRUE(std::regex_search(lines[0].text, std::regex(R"(^\[ +\d+\.\d{3}\] )" + std::string(text) + "$")))
            << lines[0].text;
    };
    const Bracket first = open();
    logAndCheck(first, "now");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // lets time pass
    logAndCheck(first, "later");
    EXPECT_GE(prefixSeconds(cap.lines().at(0).text), 1.5);

    // Opening again restarts the count.
    const Bracket again = open();
    logAndCheck(again, "again");
}

TEST_F(LogTest, LogfmtPrefix)
{
    Log::setLogfmt(true);
    Log::print(Log::Warning, std::string("careful"));
    Log::print(static_cast<Log::Level>(4), "n=%d", 1);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0].text,
        std::regex(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d level=warn careful)")))
        << lines[0].text;
    EXPECT_TRUE(std::regex_match(lines[1].text,
        std::regex(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d level=<unknown-level\(4\)> n=1)")))
        << lines[1].text;
    EXPECT_EQ(lines[1].priority, LOG_DEBUG);
}

// The real path: a datagram listener bound at /dev/log in a private mount namespace (needs
// root). The child reports 0 on success, 2 when the namespace cannot be set up.
TEST(LogSyslog, LinesReachTheSystemLogger)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
            _exit(2);
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            _exit(2);
        timeval tv { 5, 0 };
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Log::setHook(nullptr);
        Log::open("logtest", false, false);
        Log::setLevel(Log::Debug);
        Log::error("boom %d", 7);
        Log::print(Log::Info, std::string("raw %d"));
        Log::setLevel(Log::Warning);
        Log::debug("dropped");
        Log::warning("last");
        // LOCAL1 (17 << 3) plus the priority: error 139, info 142, warning 140.
        const char* heads[] = { "<139>", "<142>", "<140>" };
        const char* tails[] = { "] boom 7", "] raw %d", "] last" };
        for (int i = 0; i < 3; ++i) {
            char buf[512];
            ssize_t n = recv(s, buf, sizeof buf - 1, 0);
            if (n <= 0)
                _exit(10 + i);
            std::string msg(buf, static_cast<size_t>(n));
            if (msg.rfind(heads[i], 0) != 0 || msg.find("logtest: [") == std::string::npos)
                _exit(20 + i);
            std::string tail = tails[i];
            if (msg.size() < tail.size() || msg.compare(msg.size() - tail.size(), tail.size(), tail) != 0)
                _exit(30 + i);
        }
        // With the stderr option the system logger also writes each line to standard error.
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], 2) < 0)
            _exit(2);
        Log::open("logtest", true, true);
        Log::error("to stderr %s", "too");
        char buf[512];
        if (recv(s, buf, sizeof buf, 0) <= 0)
            _exit(40);
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        std::string copy(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::string end = "] \x1b[31mto stderr too\x1b[39m\n";
        if (copy.rfind("logtest", 0) != 0 || copy.size() < end.size()
            || copy.compare(copy.size() - end.size(), end.size(), end) != 0)
            _exit(41);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no private mount namespace (not root?)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
