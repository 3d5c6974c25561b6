#pragma once

#include <cstdint>
#include <ctime>

// Wall-clock time: the millisecond time base of the log prefix and of the durations that
// callers measure, and the broken-down current time. Everything here follows the real-time
// clock, so setting the system time shifts measured durations by the same amount; code that
// must not be disturbed by that (semaphore deadlines, timers) uses the monotonic clock itself.
class Clock {
public:
    // Milliseconds since the Unix epoch, with the fraction of a millisecond kept.
    static double millis();
    static double elapsedMillis(double start);

    static int64_t seconds();
    // Whole seconds since start, cut toward zero.
    static int64_t elapsedSeconds(int64_t start);

    static struct tm getTime();
    static struct tm getTimeUTC();

    // Sets the real-time clock to the given local time (whole second). On failure writes
    // "ERROR: Clock::setTime() failed : <reason>" to stderr and leaves the clock alone.
    static void setTime(const struct tm& time);

    static void setOffsetFromUTC(int32_t offset);
};

extern int32_t Clock_UTCOffset;
