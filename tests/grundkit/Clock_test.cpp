#include "Clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(Clock, MillisKeepsAFractionAndFollowsSeconds)
{
    bool fraction = false;
    for (int i = 0; i < 50 && !fraction; ++i) {
        double m = Clock::millis();
        fraction = m != std::floor(m);
    }
    EXPECT_TRUE(fraction);
    double m = Clock::millis();
    int64_t s = Clock::seconds();
    EXPECT_LE(std::fabs(m / 1000.0 - static_cast<double>(s)), 1.5);
    double e = Clock::elapsedMillis(Clock::millis());
    EXPECT_GE(e, 0.0);
    EXPECT_LT(e, 2000.0);
}

TEST(Clock, ElapsedSecondsCutsTowardZero)
{
    // Start in the second half of a second, so that rounding would give one more.
    while (std::fmod(Clock::millis(), 1000.0) < 500.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The answer lies between the cut values of the times taken just before and after.
    auto check = [](int64_t start) {
        const double before = (Clock::millis() - static_cast<double>(start) * 1000.0) / 1000.0;
        const int64_t got = Clock::elapsedSeconds(start);
        const double after = (Clock::millis() - static_cast<double>(start) * 1000.0) / 1000.0;
        EXPECT_GE(got, static_cast<int64_t>(before)) << before;
        EXPECT_LE(got, static_cast<int64_t>(after)) << after;
    };
    check(Clock::seconds() - 2); // 2.5 to 2.9 s ago: 2
    check(Clock::seconds() + 100); // 99.5 to 99.1 s ahead: -99
}

TEST(Clock, BrokenDownTimes)
{
    struct tm utc = Clock::getTimeUTC();
    struct tm local = Clock::getTime();
    EXPECT_GE(utc.tm_year, 120);
    EXPECT_GE(local.tm_year, 120);
    EXPECT_NEAR(static_cast<double>(timegm(&utc)), static_cast<double>(Clock::seconds()), 2.0);
}

// Runs setTime in a child that has dropped every privilege and returns what it wrote to
// stderr. Never runs the success path: that would step the machine's clock.
std::string setTimeUnprivileged(const struct tm& t, bool& skipped)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0
            || setresuid(65534, 65534, 65534) != 0 || geteuid() != 65534)
            _exit(2);
        // Paranoia: a process that could still set the time must not try.
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        if (clock_settime(CLOCK_REALTIME, &now) == 0 || errno != EPERM)
            _exit(2);
        Clock::setTime(t);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    skipped = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return out;
}

TEST(Clock, RefusedSetTimeWritesOneLineAndLeavesTheCallerAlone)
{
    struct tm t = Clock::getTime();
    t.tm_hour += 30; // needs normalising; the caller's copy must stay as it is
    struct tm before = t;
    bool skipped = false;
    std::string err = setTimeUnprivileged(t, skipped);
    if (skipped)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(err, "ERROR: Clock::setTime() failed : " + std::string(std::strerror(EPERM)) + "\n");
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
}

TEST(Clock, UnconvertibleTimeIsRefused)
{
    struct tm t {};
    t.tm_year = INT_MAX;
    t.tm_mon = 11;
    t.tm_mday = 31;
    bool skipped = false;
    std::string err = setTimeUnprivileged(t, skipped);
    if (skipped)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(err.rfind("ERROR: Clock::setTime() failed : ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err, "ERROR: Clock::setTime() failed : " + std::string(std::strerror(EPERM)) + "\n");
}

} // namespace
