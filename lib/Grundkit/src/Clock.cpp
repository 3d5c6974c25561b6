/*
 * Reads and sets the system's real-time clock through the POSIX calls. The readers fetch the time
 * anew on each call, and the elapsed variants subtract a start value that the caller kept.
 */
#include "Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int32_t Clock_UTCOffset = 0;

double Clock::millis()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Near 1.7e18 nanoseconds a double steps by 256, so the result is good to about a quarter of a
    // microsecond.
    return (static_cast<double>(ts.tv_sec) * 1000000000.0 + static_cast<double>(ts.tv_nsec)) / 1000000.0;
}

double Clock::elapsedMillis(double start)
{
    return millis() - start;
}

int64_t Clock::seconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int64_t Clock::elapsedSeconds(int64_t start)
{
    // Integer seconds already cut toward zero; measured from the fractional clock so that a
    // start 2.9 s ago gives 2 and not 3 when the second just turned over.
    return static_cast<int64_t>((millis() - static_cast<double>(start) * 1000.0) / 1000.0);
}

struct tm Clock::getTime()
{
    time_t now = time(nullptr);
    struct tm out {};
    localtime_r(&now, &out);
    return out;
}

struct tm Clock::getTimeUTC()
{
    time_t now = time(nullptr);
    struct tm out {};
    gmtime_r(&now, &out);
    return out;
}

void Clock::setTime(const struct tm& time)
{
    // mktime rewrites its argument, hence the copy. The caller's tm_isdst goes in unchanged and
    // takes part in the conversion.
    struct tm copy = time;
    errno = 0;
    time_t t = mktime(&copy);
    // -1 is also the valid moment one second before the epoch, so only a set errno marks a
    // failure.
    if (t == static_cast<time_t>(-1) && errno != 0) {
        std::fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", std::strerror(errno));
        return;
    }
    struct timespec ts {};
    ts.tv_sec = t;
    ts.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        std::fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", std::strerror(errno));
}

void Clock::setOffsetFromUTC(int32_t offset)
{
    Clock_UTCOffset = offset;
}
