#pragma once

#include "Date.h"
#include "Time.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// A moment: a C broken-down time normalised in the local zone (mktime), plus a UTC offset
// in seconds (65535: unset). The offset only shows in utcOffset(), toUTC() and what
// strftime prints for the zone; comparisons, differences and toUnixTime() read the fields
// as local time.
class DateTime {
public:
    static constexpr int unsetOffset = 65535;

    DateTime();
    // Offset = the time's utcOffset() in seconds.
    DateTime(const Date& date, const Time& time);
    // Today's local date with the time's fields.
    explicit DateTime(const Time& time);

    DateTime& addDays(int days);
    DateTime& addMonths(int months);
    DateTime& addYears(int years);
    DateTime& addSeconds(int seconds);
    DateTime& addMinutes(int minutes);
    DateTime& addHours(int hours);

    Date date() const;
    Time time() const;
    // Seconds: the set offset, otherwise the local offset the last normalisation found.
    int utcOffset() const;
    DateTime& setDate(const Date& date);
    DateTime& setTime(const Time& time);
    DateTime& setUtcOffset(int seconds);

    std::string toString(const char* format) const;
    // CCYYMMDDhhmmss as BCD bytes in the low 56 bits.
    uint64_t toBCD() const;
    struct tm toCTime() const;
    time_t toUnixTime() const;
    bool isDaylightSaving() const;
    // Whole days between the two dates, the times of day left out.
    int daysTo(const DateTime& other) const;
    int secondsTo(const DateTime& other) const;

    // The structure as it is (not normalised) with the given offset in seconds.
    static DateTime fromCTime(struct tm value, int utcOffsetSeconds);
    // NOT a Unix-time conversion: the seconds are counted from local midnight of
    // 1 January 1970 (only in a zone at UTC does it invert toUnixTime()).
    static DateTime fromUnixTime(int seconds);
    static DateTime fromBCD(uint64_t bcd);
    static DateTime fromString(const std::string& text, const char* format);
    static DateTime currentDateTime();
    static DateTime currentDateTimeUTC();
    static double diff(const DateTime& a, const DateTime& b);
    // The same moment as UTC wall-clock time with offset 0.
    static DateTime toUTC(const DateTime& source);
    // The source's fields read as UTC, shown as wall-clock time of the named zone (from the
    // system's zone database). The process's time zone is not touched. An unknown zone
    // name gives UTC, as the C library does for an unknown TZ.
    static DateTime toLocal(const DateTime& source, const std::string& zone);
    // Pieces from start to each following local midnight and on to end; when end is a
    // local midnight the last piece is (end, end).
    static std::vector<std::pair<DateTime, DateTime>> splitDays(const DateTime& start, const DateTime& end);
    // Pieces of `step` (at most 23:59:59); the last one is at most one step long and never
    // empty.
    static std::vector<std::pair<DateTime, DateTime>> splitRangeBy(const DateTime& start, const DateTime& end,
                                                                   const Time& step);
    static time_t normalize(struct tm& value, int utcOffsetSeconds);
    static double diffTime(const struct tm& a, const struct tm& b);

    bool operator==(const DateTime& other) const { return diffTime(m_tm, other.m_tm) == 0; }
    bool operator!=(const DateTime& other) const { return diffTime(m_tm, other.m_tm) != 0; }
    bool operator<(const DateTime& other) const { return diffTime(m_tm, other.m_tm) < 0; }
    bool operator>(const DateTime& other) const { return diffTime(m_tm, other.m_tm) > 0; }
    bool operator<=(const DateTime& other) const { return diffTime(m_tm, other.m_tm) <= 0; }
    bool operator>=(const DateTime& other) const { return diffTime(m_tm, other.m_tm) >= 0; }

private:
    void normalize() { normalize(m_tm, m_offset); }

    struct tm m_tm;
    int m_offset;
};
