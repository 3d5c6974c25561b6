/*
 * Does calendar arithmetic by writing fields, even out-of-range ones, into a struct tm and letting
 * mktime settle them. Setting, adding and parsing all end in normalize, so the weekday and
 * day-of-year fields match the date when they are read. Comparisons and differences go through
 * diffTime, which converts copies of both values to moments.
 */
#include "Date.h"

#include "Clock.h"
#include "TimeText.h"

#include <cerrno>
#include <cmath>

Date::Date()
{
    set(1970, 1, 1);
}

Date::Date(int year, int month, int day)
{
    set(year, month, day);
}

Date::Date(int year, int dayOfYear)
{
    set(year, dayOfYear);
}

Date& Date::set(int year, int month, int day)
{
    m_tm = {};
    m_tm.tm_year = year - 1900;
    // Values below 1 are raised to 1, while values that are too large roll over: set(2023, 14, 0)
    // gives 1 February 2024.
    m_tm.tm_mon = (month < 1 ? 1 : month) - 1;
    m_tm.tm_mday = day < 1 ? 1 : day;
    normalize(m_tm);
    return *this;
}

Date& Date::set(int year, int dayOfYear)
{
    // The day number goes in as a day of January and mktime carries it on: day 60 is 1 March in
    // 2023 but 29 February in 2024.
    return set(year, 1, dayOfYear);
}

Date& Date::addDays(int days)
{
    m_tm.tm_mday += days;
    normalize(m_tm);
    return *this;
}

Date& Date::addMonths(int months)
{
    // The day is not clamped to the new month's length: 31 January 2023 plus one month is 31
    // February, which becomes 3 March.
    m_tm.tm_mon += months;
    normalize(m_tm);
    return *this;
}

Date& Date::addYears(int years)
{
    m_tm.tm_year += years;
    normalize(m_tm);
    return *this;
}

int Date::year() const
{
    return m_tm.tm_year + 1900;
}

int Date::month() const
{
    return m_tm.tm_mon + 1;
}

int Date::day() const
{
    return m_tm.tm_mday;
}

int Date::dayOfWeek() const
{
    // struct tm counts Sunday as 0; here it ends the week as 7.
    return m_tm.tm_wday == 0 ? 7 : m_tm.tm_wday;
}

int Date::dayOfYear() const
{
    return m_tm.tm_yday + 1;
}

int Date::daysInMonth() const
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = m_tm.tm_mon;
    return (m == 1 && isLeapYear(year())) ? 29 : days[m];
}

int Date::daysTo(const Date& other) const
{
    return static_cast<int>(std::lround(diffTime(other.m_tm, m_tm) / 86400.0));
}

int Date::secondsTo(const Date& other) const
{
    return static_cast<int>(diffTime(other.m_tm, m_tm));
}

std::string Date::toString(const char* format) const
{
    return TimeText::format(m_tm, format);
}

uint32_t Date::toBCD() const
{
    // 31 December 2024 gives 0x20241231, one byte each for century, year, month and day.
    int y = year();
    return (TimeText::bcd(y / 100) << 24) | (TimeText::bcd(y % 100) << 16) | (TimeText::bcd(month()) << 8) |
           TimeText::bcd(day());
}

Date Date::fromBCD(uint32_t bcd)
{
    int year = TimeText::fromBcd(bcd >> 24) * 100 + TimeText::fromBcd((bcd >> 16) & 0xFF);
    return Date(year, TimeText::fromBcd((bcd >> 8) & 0xFF), TimeText::fromBcd(bcd & 0xFF));
}

Date Date::fromString(const std::string& text, const char* format)
{
    Date d;
    if (text.empty())
        return d;
    TimeText::parse(text, format, d.m_tm, false);
    normalize(d.m_tm);
    return d;
}

Date Date::currentDate()
{
    Date d;
    d.m_tm = Clock::getTime();
    normalize(d.m_tm);
    return d;
}

bool Date::isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Lets mktime normalise the fields and checks that they come back unchanged: 30 February 2023
// returns as 2 March and is rejected.
bool Date::isValid(int year, int month, int day)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    errno = 0;
    if (normalize(t) == static_cast<time_t>(-1) && errno == EOVERFLOW)
        return false;
    return t.tm_year == year - 1900 && t.tm_mon == month - 1 && t.tm_mday == day;
}

time_t Date::normalize(struct tm& value)
{
    // -1 makes mktime work out summer time itself. With a winter flag kept, midnight moved from
    // January to July would turn into 01:00.
    value.tm_isdst = -1;
    return std::mktime(&value);
}

double Date::diffTime(const struct tm& a, const struct tm& b)
{
    // The fields are read as local time afresh: a summer-time flag left over from another
    // day (a Time pinned to 1 January keeps the flag of the day it was made on) must not
    // shift the moment by an hour.
    struct tm ca = a, cb = b;
    ca.tm_isdst = -1;
    cb.tm_isdst = -1;
    return std::difftime(std::mktime(&ca), std::mktime(&cb));
}
