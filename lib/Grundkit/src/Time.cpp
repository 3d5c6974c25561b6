/*
 * Does time-of-day arithmetic by letting mktime carry fields that are out of range. Setters,
 * adders and the parsing and clock factories change the broken-down time and then call
 * normalize(), which pins the date again. Comparisons and differences all go through diffTime(),
 * and text and BCD conversion through TimeText.
 */
#include "Time.h"

#include "Clock.h"
#include "Date.h"
#include "TimeText.h"

#include <cerrno>

Time::Time()
{
    set(0, 0, 0, unsetOffset);
}

Time::Time(int hour, int minute, int second, int utcOffsetMinutes)
{
    set(hour, minute, second, utcOffsetMinutes);
}

Time& Time::set(int hour, int minute, int second, int utcOffsetMinutes)
{
    m_tm = {};
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    m_tm.tm_hour = hour;
    m_tm.tm_min = minute;
    m_tm.tm_sec = second;
    m_offset = utcOffsetMinutes;
    normalize(m_tm, m_offset);
    return *this;
}

Time& Time::addSeconds(int seconds)
{
    // The field may leave its range here: 23:59:30 plus 90 gives second 120, which normalize()
    // turns into 00:01:00.
    m_tm.tm_sec += seconds;
    normalize(m_tm, m_offset);
    return *this;
}

Time& Time::addMinutes(int minutes)
{
    m_tm.tm_min += minutes;
    normalize(m_tm, m_offset);
    return *this;
}

Time& Time::addHours(int hours)
{
    m_tm.tm_hour += hours;
    normalize(m_tm, m_offset);
    return *this;
}

int Time::hour() const
{
    return m_tm.tm_hour;
}

int Time::minute() const
{
    return m_tm.tm_min;
}

int Time::second() const
{
    return m_tm.tm_sec;
}

int Time::utcOffset() const
{
    return static_cast<int>(m_tm.tm_gmtoff / 60);
}

time_t Time::seconds() const
{
    // mktime rewrites its argument, so a const method works on a copy.
    struct tm copy = m_tm;
    copy.tm_isdst = -1;
    return std::mktime(&copy);
}

int Time::secondsTo(const Time& other) const
{
    // Positive when `other` is the later time.
    return static_cast<int>(diffTime(other.m_tm, m_tm));
}

std::string Time::toString(const char* format) const
{
    return TimeText::format(m_tm, format);
}

uint32_t Time::toBCD() const
{
    // 23:05:09 becomes 0x230509.
    return (TimeText::bcd(hour()) << 16) | (TimeText::bcd(minute()) << 8) | TimeText::bcd(second());
}

Time Time::fromBCD(uint32_t bcd)
{
    // Values out of range are carried, not refused: 0x009900 is 99 minutes and gives 01:39:00.
    return Time(TimeText::fromBcd((bcd >> 16) & 0xFF), TimeText::fromBcd((bcd >> 8) & 0xFF),
                TimeText::fromBcd(bcd & 0xFF));
}

Time Time::fromString(const std::string& text, const char* format)
{
    Time t;
    if (text.empty())
        return t;
    // Fields the format does not reach keep the midnight values of `t`.
    TimeText::parse(text, format, t.m_tm, true);
    normalize(t.m_tm, t.m_offset);
    return t;
}

Time Time::currentTime()
{
    Time t;
    t.m_tm = Clock::getTime();
    normalize(t.m_tm, t.m_offset);
    return t;
}

Time Time::currentTimeUTC()
{
    Time t;
    const struct tm utc = Clock::getTimeUTC();
    t.m_tm = utc;
    normalize(t.m_tm, t.m_offset);
    // normalize() reads the fields as local time and may shift them by an hour in a
    // daylight-saving gap, so the UTC values are put back.
    t.m_tm.tm_hour = utc.tm_hour;
    t.m_tm.tm_min = utc.tm_min;
    t.m_tm.tm_sec = utc.tm_sec;
    return t;
}

// A time is valid if mktime hands it back unchanged: 24:00:00 turns into 2 January and is refused.
bool Time::isValid(int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = 70;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    // -1 is also the genuine result for one second before the epoch, so only errno tells an
    // overflow apart.
    errno = 0;
    if (std::mktime(&t) == static_cast<time_t>(-1) && errno == EOVERFLOW)
        return false;
    return t.tm_year == 70 && t.tm_mon == 0 && t.tm_mday == 1 && t.tm_hour == hour && t.tm_min == minute &&
           t.tm_sec == second;
}

double Time::diff(const Time& a, const Time& b)
{
    return diffTime(a.m_tm, b.m_tm);
}

// The result is the moment of the date passed in, taken before that date is overwritten. The
// offset is stored after mktime because mktime sets tm_gmtoff itself; 90 minutes become 5400
// seconds.
time_t Time::normalize(struct tm& value, int utcOffsetMinutes)
{
    value.tm_isdst = -1;
    time_t result = std::mktime(&value);
    if (utcOffsetMinutes != unsetOffset)
        value.tm_gmtoff = static_cast<long>(utcOffsetMinutes) * 60;
    value.tm_mday = 1;
    value.tm_mon = 0;
    value.tm_year = 70;
    value.tm_wday = 0;
    value.tm_yday = 0;
    return result;
}

double Time::diffTime(const struct tm& a, const struct tm& b)
{
    return Date::diffTime(a, b);
}
