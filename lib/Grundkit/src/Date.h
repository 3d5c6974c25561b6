#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A calendar date held as a C broken-down time. Every change ends with the C library's
// local-time normalisation (mktime), which rolls overflow into the next larger field
// (month 13 -> January of the next year). A Date made from fields is at 00:00:00;
// currentDate() keeps the time of day, and comparisons use the whole moment.
class Date {
public:
    Date();
    Date(int year, int month, int day);
    // Year and day of the year (1 = 1 January), rolling past the year's end.
    Date(int year, int dayOfYear);

    Date& set(int year, int month, int day);
    Date& set(int year, int dayOfYear);
    Date& addDays(int days);
    Date& addMonths(int months);
    Date& addYears(int years);

    int year() const;
    int month() const;      // 1..12
    int day() const;        // 1..31
    int dayOfWeek() const;  // 1 Monday .. 7 Sunday
    int dayOfYear() const;  // 1..366
    int daysInMonth() const;

    // Whole days to `other`, rounded so that 23- and 25-hour days still count as one.
    int daysTo(const Date& other) const;
    int secondsTo(const Date& other) const;

    // strftime of the value; see TimeText::format for expansions beyond 127 characters.
    std::string toString(const char* format) const;
    // CCYYMMDD as BCD bytes, century in the most significant byte.
    uint32_t toBCD() const;

    static Date fromBCD(uint32_t bcd);
    // Parses by a std::get_time format; a mismatch is not reported: fields read before it
    // keep their values, the rest stay at 1 January 1970.
    static Date fromString(const std::string& text, const char* format);
    static Date currentDate();
    static bool isLeapYear(int year);
    static bool isValid(int year, int month, int day);
    static time_t normalize(struct tm& value);
    static double diffTime(const struct tm& a, const struct tm& b);

    bool operator==(const Date& other) const { return diffTime(m_tm, other.m_tm) == 0; }
    bool operator!=(const Date& other) const { return diffTime(m_tm, other.m_tm) != 0; }
    bool operator<(const Date& other) const { return diffTime(m_tm, other.m_tm) < 0; }
    bool operator>(const Date& other) const { return diffTime(m_tm, other.m_tm) > 0; }
    bool operator<=(const Date& other) const { return diffTime(m_tm, other.m_tm) <= 0; }
    bool operator>=(const Date& other) const { return diffTime(m_tm, other.m_tm) >= 0; }

private:
    struct tm m_tm;
};
