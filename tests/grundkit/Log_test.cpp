#include "Clock.h"
#include "Log.h"
#include "support/LogCapture.h"
#include "support/Pty.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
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
        // With the stderr option each line also goes to standard error; colour goes there
        // only, never to the system logger.
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], 2) < 0)
            _exit(2);
        Log::open("logtest", true, true);
        Log::error("to stderr %s", "too");
        char buf[512];
        ssize_t got = recv(s, buf, sizeof buf, 0);
        if (got <= 0)
            _exit(40);
        std::string plain(buf, static_cast<size_t>(got));
        if (plain.find('\x1b') != std::string::npos || plain.find("logtest: [") == std::string::npos
            || plain.size() < 15 || plain.compare(plain.size() - 15, 15, "] to stderr too") != 0)
            _exit(42);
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

// The sinks behind a seam: a datagram socket of our own as the system logger, a
// pseudo-terminal nobody reads as the console.
class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/logsinkXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        Log::setHook(nullptr);
        Log::setLevel(Log::Debug);
    }
    void TearDown() override
    {
        Log::setTargets("/dev/log", "/dev/console");
        Log::open("logtest", false, false);
        if (m_logger >= 0)
            ::close(m_logger);
        ::unlink((m_dir + "/log").c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string socketPath() const { return m_dir + "/log"; }
    // A listener at socketPath() that nobody reads until the test says so.
    void bindLogger()
    {
        m_logger = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socketPath().c_str());
        ASSERT_EQ(bind(m_logger, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    std::vector<std::string> drainLogger()
    {
        std::vector<std::string> out;
        char buf[70000];
        ssize_t n;
        while ((n = recv(m_logger, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
    // Logs lines until one is dropped (a bounded number): each call must come back at once
    // even though nobody reads. Runs on a helper thread so that a blocking sink fails the
    // test instead of hanging it.
    void floodUntilStuck(size_t lines)
    {
        std::atomic<bool> done { false };
        std::thread t([&] {
            const std::string filler(200, 'x');
            for (size_t i = 0; i < lines; ++i)
                Log::info("flood %zu %s", i, filler.c_str());
            done = true;
        });
        const bool finished = testsync::waitUntil([&] { return done.load(); }, std::chrono::seconds(60));
        if (!finished) {
            t.detach();
            FAIL() << "a log call blocked on a sink nobody reads";
        }
        t.join();
    }
    std::string m_dir;
    int m_logger = -1;
};

std::string readAll(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 200) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST_F(LogSinkTest, NoLoggerAndAConsoleThatNeverDrainsNeverBlocksAndCountsWhatWasDropped)
{
    testsupport::Pty console;
    Log::setTargets(socketPath(), console.path()); // nothing listens at the socket path
    Log::open("logtest", false, true);
    Log::warning("first %d", 1);
    std::string seen = readAll(console.master());
    // The console gets the plain line (no colour) under the identity.
    EXPECT_NE(seen.find("logtest: ["), std::string::npos) << seen;
    EXPECT_NE(seen.find("] first 1"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;

    floodUntilStuck(4000); // 800 KB: far more than a terminal buffers
    std::string flooded = readAll(console.master());
    EXPECT_LT(flooded.size(), 4000u * 200u) << "every line reached a console nobody read";
    // Once the console drains, the next line brings the count of the lost ones first. The
    // kernel may also move some bytes on while the flood runs, so a count can already have
    // gone out among the flood lines: every count is added up.
    Log::info("after");
    std::string after = readAll(console.master());
    const std::regex report(R"(\[Log\] (\d+) log lines were dropped)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(after, m, report)) << after;
    EXPECT_GT(std::stoul(m[1]), 0u);
    unsigned long dropped = 0;
    for (const std::string* text : { &flooded, &after })
        for (std::sregex_iterator it(text->begin(), text->end(), report), end; it != end; ++it)
            dropped += std::stoul((*it)[1]);
    // Every flood line either reached the console or was counted. A line the full console
    // took only in part counts as written; cut before its text it cannot be told apart here,
    // which can happen once each time the console filled up (once, plus once per count that
    // went out among the flood lines).
    size_t written = 0;
    for (size_t at = flooded.find("] flood "); at != std::string::npos; at = flooded.find("] flood ", at + 1))
        ++written;
    const auto fills = 1 + std::distance(std::sregex_iterator(flooded.begin(), flooded.end(), report), std::sregex_iterator());
    EXPECT_LE(dropped + written, 4000u);
    EXPECT_GE(dropped + written + static_cast<size_t>(fills), 4000u);
    EXPECT_LT(after.find("lines were dropped"), after.find("] after"));
    Log::info("calm");
    EXPECT_EQ(readAll(console.master()).find("dropped"), std::string::npos);
}

TEST_F(LogSinkTest, ALoggerThatDoesNotReadCostsLinesButNeitherTimeNorTheConsole)
{
    testsupport::Pty console;
    bindLogger();
    Log::setTargets(socketPath(), console.path());
    Log::open("logtest", false, false);
    floodUntilStuck(3000);
    auto got = drainLogger();
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), 3000u);
    // LOCAL1 info, a syslog time stamp, the identity, then the line as the hook sees it.
    EXPECT_TRUE(std::regex_match(got[0],
        std::regex(R"(<142>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d logtest: \[ *\d+\.\d{3}\] flood 0 x+)")))
        << got[0].substr(0, 120);
    EXPECT_EQ(readAll(console.master()), "") << "a busy logger is not a missing one";
    const size_t delivered = got.size();
    Log::error("after");
    got = drainLogger();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("<140>", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("[Log] " + std::to_string(3000 - delivered) + " log lines were dropped"), std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("] after"), std::string::npos);
}

TEST_F(LogSinkTest, WithStandardErrorTheConsoleIsSkipped)
{
    testsupport::Pty console;
    Log::setTargets(socketPath(), console.path());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(2);
    dup2(fds[1], 2);
    Log::open("logtest", true, false);
    Log::info("only on stderr");
    dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    EXPECT_EQ(readAll(fds[0]).find("logtest: ["), 0u);
    ::close(fds[0]);
    EXPECT_EQ(readAll(console.master()), "");
}

TEST(LogCut, PayloadsAndMessagesStopAtTheirBounds)
{
    struct {
        size_t size, bound;
        std::string want;
    } cases[] = {
        { 0, 4, "" },
        { 4, 4, "aaaa" },
        { 5, 4, "aaaa... (5 bytes)" },
        { 16777216, 3, "aaa... (16777216 bytes)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Log::cut(std::string(c.size, 'a'), c.bound), c.want);
    }
    const std::vector<uint8_t> bytes = { 0x00, 0xAB, 0x7f, 0xff };
    EXPECT_EQ(Log::cutHex(bytes), "00AB7FFF");
    EXPECT_EQ(Log::cutHex(bytes, 2), "00AB... (4 bytes)");

    // A 16 MiB payload logged at debug level, cut where it is logged, and the same text
    // handed over whole: both stop at their bound on the text and the format path.
    LogCapture cap;
    Log::setLevel(Log::Debug);
    const std::string big(16777216, 'p');
    Log::debug("Data : %s", Log::cut(big).c_str());
    Log::debug("Data : %s", big.c_str());
    Log::print(Log::Debug, big);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "Data : " + std::string(Log::PayloadBound, 'p') + "... (16777216 bytes)");
    EXPECT_EQ(m[1], "Data : " + std::string(Log::MessageBound - 7, 'p') + "... (16777223 bytes)");
    EXPECT_EQ(m[2], std::string(Log::MessageBound, 'p') + "... (16777216 bytes)");
}

} // namespace
