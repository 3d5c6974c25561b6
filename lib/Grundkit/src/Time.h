#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A time of day held as a C broken-down time pinned to 1 January 1970, plus a UTC offset
// in minutes (65535: unset). Every change is normalised with mktime and the date pinned
// again, so times wrap around midnight (23:30 plus one hour is 00:30).
class Time {
public:
    static constexpr int unsetOffset = 65535;

    Time();
    Time(int hour, int minute, int second, int utcOffsetMinutes = unsetOffset);

    Time& set(int hour, int minute, int second, int utcOffsetMinutes = unsetOffset);
    Time& addSeconds(int seconds);
    Time& addMinutes(int minutes);
    Time& addHours(int hours);

    int hour() const;
    int minute() const;
    int second() const;
    // Minutes: the set offset, otherwise the local offset the last normalisation found.
    int utcOffset() const;
    // The moment of this time of day on 1 January 1970 in the local zone.
    time_t seconds() const;
    int secondsTo(const Time& other) const;

    std::string toString(const char* format) const;
    // HHMMSS as BCD bytes in the low 24 bits.
    uint32_t toBCD() const;

    static Time fromBCD(uint32_t bcd);
    static Time fromString(const std::string& text, const char* format);
    static Time currentTime();
    // UTC fields with the offset unset: utcOffset() then gives a local offset, not 0.
    static Time currentTimeUTC();
    static bool isValid(int hour, int minute, int second);
    static double diff(const Time& a, const Time& b);
    static time_t normalize(struct tm& value, int utcOffsetMinutes);
    static double diffTime(const struct tm& a, const struct tm& b);

    // Offsets play no part in comparisons.
    bool operator==(const Time& other) const { return diffTime(m_tm, other.m_tm) == 0; }
    bool operator!=(const Time& other) const { return diffTime(m_tm, other.m_tm) != 0; }
    bool operator<(const Time& other) const { return diffTime(m_tm, other.m_tm) < 0; }
    bool operator>(const Time& other) const { return diffTime(m_tm, other.m_tm) > 0; }
    bool operator<=(const Time& other) const { return diffTime(m_tm, other.m_tm) <= 0; }
    bool operator>=(const Time& other) const { return diffTime(m_tm, other.m_tm) >= 0; }

private:
    struct tm m_tm;
    int m_offset;
};
