// "Now" under a frozen clock: the test program runs itself again under faketime with the
// clock stopped at a chosen local moment, and the child checks the current values.
#include "Date.h"
#include "DateTime.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Path of the running test program. readlink adds no terminating NUL, so the string is built from
// the returned length; a failure gives an empty string.
std::string self()
{
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs the disabled child test in a process of its own and returns its exit code: 0 when its
// checks passed, -1 when the shell did not exit normally. TZ is set for the whole command, so
// frozenAt is read as local time in that zone.
int runChild(const char* zone, const char* frozenAt, const char* scenario)
{
    // ASan wants to be first in the library list; faketime preloads itself before it.
    std::string cmd = std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 TZ=") + zone +
                      " DATE_NOW_SCENARIO=" + scenario + " faketime -f '" + frozenAt + "' '" + self() +
                      "' --gtest_also_run_disabled_tests --gtest_filter=DateNow.DISABLED_Child";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace

TEST(DateNow, CurrentValuesUnderAFrozenClock)
{
    // Without the tool the shell would report a failure that says nothing about the date classes,
    // hence the skip.
    if (std::system("command -v faketime >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "faketime is not installed";
    EXPECT_EQ(runChild("Europe/Berlin", "2024-07-15 13:45:30", "afternoon"), 0);
    EXPECT_EQ(runChild("UTC", "2024-07-15 13:45:30", "afternoonUtc"), 0);
    EXPECT_EQ(runChild("Europe/Berlin", "2024-07-15 00:00:00", "midnight"), 0);
    EXPECT_EQ(runChild("Europe/Berlin", "2024-01-10 08:00:00", "winter"), 0);
    // 04:30 CEST is 02:30 UTC, a wall time that the local zone skips that night.
    EXPECT_EQ(runChild("Europe/Berlin", "2024-03-31 04:30:00", "springGap"), 0);
}

// The DISABLED_ prefix keeps this out of ordinary runs, where no scenario is set and the clock
// moves. runChild enables it and selects it by its full name.
TEST(DateNow, DISABLED_Child)
{
    const char* env = std::getenv("DATE_NOW_SCENARIO");
    ASSERT_NE(env, nullptr);
    const std::string scenario = env;
    const char* full = "%Y-%m-%d %H:%M:%S";

    if (scenario == "afternoon") {
        Date today = Date::currentDate();
        EXPECT_EQ(today.toString(full), "2024-07-15 13:45:30");   // keeps the time of day
        // Greater than the same day built from its fields, because that one stands at midnight.
        EXPECT_GT(today, Date(2024, 7, 15));
        EXPECT_EQ(Time::currentTime().toString("%H:%M:%S"), "13:45:30");
        EXPECT_EQ(Time::currentTime().utcOffset(), 120);
        Time utc = Time::currentTimeUTC();
        EXPECT_EQ(utc.toString("%H:%M:%S"), "11:45:30");
        EXPECT_EQ(utc.utcOffset(), 120);   // the local offset, not 0
        EXPECT_EQ(DateTime::currentDateTime().toString(full), "2024-07-15 13:45:30");
        EXPECT_EQ(DateTime::currentDateTimeUTC().toString(full), "2024-07-15 11:45:30");
        EXPECT_EQ(DateTime::currentDateTimeUTC().utcOffset(), 0);
        EXPECT_EQ(DateTime::currentDateTimeUTC().toString("%z"), "+0000");
        // A DateTime made from a time alone takes today's date, here the frozen one.
        EXPECT_EQ(DateTime(Time(9, 0, 0)).toString(full), "2024-07-15 09:00:00");
    } else if (scenario == "afternoonUtc") {
        EXPECT_EQ(Time::currentTimeUTC().utcOffset(), 0);
        EXPECT_EQ(DateTime::currentDateTimeUTC().toString(full), "2024-07-15 13:45:30");
        // With the process in UTC, the wall time and the Unix time describe the same moment
        // without any shift.
        EXPECT_EQ(DateTime::currentDateTime().toUnixTime(), 1721051130);
    } else if (scenario == "midnight") {
        // Equality holds only because the frozen time of day is zero; at 13:45:30 the same
        // comparison would fail.
        EXPECT_EQ(Date::currentDate(), Date(2024, 7, 15));
        // An end exactly at midnight adds an empty last piece: 18:00 to 00:00, then 00:00 to
        // 00:00.
        EXPECT_EQ(DateTime::splitDays(DateTime::fromString("2024-07-14 18:00", "%Y-%m-%d %H:%M"),
                                      DateTime::currentDateTime())
                      .size(),
                  2u);
    } else if (scenario == "winter") {
        // Winter counterpart of the afternoon case: one hour behind local time, and an offset of
        // 60 minutes instead of 120.
        EXPECT_EQ(Time::currentTimeUTC().toString("%H:%M:%S"), "07:00:00");
        EXPECT_EQ(Time::currentTimeUTC().utcOffset(), 60);
        EXPECT_FALSE(DateTime::currentDateTime().isDaylightSaving());
    } else if (scenario == "springGap") {
        // Normalising 02:30 as Berlin local time would move it by an hour, so the UTC fields have
        // to be kept as they are.
        EXPECT_EQ(DateTime::currentDateTimeUTC().toString(full), "2024-03-31 02:30:00");
        EXPECT_EQ(Time::currentTimeUTC().toString("%H:%M:%S"), "02:30:00");
        EXPECT_EQ(DateTime::currentDateTime().toString(full), "2024-03-31 04:30:00");
    } else {
        // A misspelt scenario must fail, or the parent would take a child that checked nothing for
        // a pass.
        FAIL() << "unknown scenario " << scenario;
    }
}
