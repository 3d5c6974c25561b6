/*
 * Holds a date and time as wall-clock fields plus a separate UTC offset. Changes write the fields
 * and then normalise them by the process's local time zone; an explicit offset is only recorded
 * beside them and does not move the clock. The UTC functions therefore restore their fields after
 * normalising, and toLocal avoids mktime altogether. The split functions are built from the add
 * functions and the comparisons.
 */
#include "DateTime.h"

#include "Clock.h"
#include "TimeText.h"

#include <date/tz.h>

#include <chrono>
#include <mutex>
#include <set>

DateTime::DateTime()
{
    m_tm = {};
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    // As long as this marker stands, utcOffset() reports the local offset that mktime found.
    m_offset = unsetOffset;
    normalize();
}

DateTime::DateTime(const Date& date, const Time& time)
{
    m_tm = {};
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    // m_offset is in seconds, so the Time's value is multiplied by 60: 120 becomes 7200.
    m_offset = time.utcOffset() * 60;
    normalize();
}

DateTime::DateTime(const Time& time) : DateTime(Date::currentDate(), time)
{
}

DateTime& DateTime::addDays(int days)
{
    m_tm.tm_mday += days;
    normalize();
    return *this;
}

DateTime& DateTime::addMonths(int months)
{
    m_tm.tm_mon += months;
    normalize();
    return *this;
}

DateTime& DateTime::addYears(int years)
{
    m_tm.tm_year += years;
    normalize();
    return *this;
}

DateTime& DateTime::addSeconds(int seconds)
{
    // mktime carries the overflow upward: 23:59:50 plus 20 seconds is 00:00:10 on the next day.
    m_tm.tm_sec += seconds;
    normalize();
    return *this;
}

DateTime& DateTime::addMinutes(int minutes)
{
    m_tm.tm_min += minutes;
    normalize();
    return *this;
}

DateTime& DateTime::addHours(int hours)
{
    // Hours are added to the wall clock, not to elapsed time. Adding 24 across a summer-time
    // change gives the same clock time on the next day, 23 or 25 real hours later.
    m_tm.tm_hour += hours;
    normalize();
    return *this;
}

Date DateTime::date() const
{
    return Date(m_tm.tm_year + 1900, m_tm.tm_mon + 1, m_tm.tm_mday);
}

Time DateTime::time() const
{
    // The offset is not handed on, only the three clock fields.
    return Time(m_tm.tm_hour, m_tm.tm_min, m_tm.tm_sec);
}

int DateTime::utcOffset() const
{
    // An explicit 0 counts as a set offset, so a UTC value does not fall back to the local one.
    return m_offset != unsetOffset ? m_offset : static_cast<int>(m_tm.tm_gmtoff);
}

DateTime& DateTime::setDate(const Date& date)
{
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    normalize();
    return *this;
}

DateTime& DateTime::setTime(const Time& time)
{
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    // Unlike setDate, this replaces the offset too, with the one the Time carries.
    m_offset = time.utcOffset() * 60;
    normalize();
    return *this;
}

DateTime& DateTime::setUtcOffset(int seconds)
{
    // The clock reading stays: 12:00 remains 12:00 and only its offset changes.
    m_offset = seconds;
    normalize();
    return *this;
}

std::string DateTime::toString(const char* format) const
{
    return TimeText::format(m_tm, format);
}

uint64_t DateTime::toBCD() const
{
    // The shift leaves the low three bytes free for the time: 0x20241231 moves up to
    // 0x20241231000000.
    return (static_cast<uint64_t>(date().toBCD()) << 24) | time().toBCD();
}

struct tm DateTime::toCTime() const
{
    return m_tm;
}

time_t DateTime::toUnixTime() const
{
    // The fields are read as local time, and m_offset has no part in it. The copy keeps mktime
    // from changing this value.
    struct tm copy = m_tm;
    copy.tm_isdst = -1;
    return std::mktime(&copy);
}

bool DateTime::isDaylightSaving() const
{
    return m_tm.tm_isdst == 1;
}

int DateTime::daysTo(const DateTime& other) const
{
    // Counts calendar days, since date() drops the time of day: from 23:00 to 01:00 the next
    // morning is one day.
    return date().daysTo(other.date());
}

int DateTime::secondsTo(const DateTime& other) const
{
    return static_cast<int>(diffTime(other.m_tm, m_tm));
}

DateTime DateTime::fromCTime(struct tm value, int utcOffsetSeconds)
{
    DateTime d;
    // Taken over without normalising, so the caller's summer-time flag and any out-of-range field
    // stay until the next change.
    d.m_tm = value;
    d.m_offset = utcOffsetSeconds;
    return d;
}

DateTime DateTime::fromUnixTime(int seconds)
{
    DateTime d;
    // The count starts at 1 January 1970, 00:00 local time, which the default constructor has set.
    d.m_tm.tm_sec += seconds;
    d.normalize();
    return d;
}

DateTime DateTime::fromBCD(uint64_t bcd)
{
    return DateTime(Date::fromBCD(static_cast<uint32_t>(bcd >> 24)), Time::fromBCD(static_cast<uint32_t>(bcd)));
}

DateTime DateTime::fromString(const std::string& text, const char* format)
{
    DateTime d;
    if (text.empty())
        return d;
    TimeText::parse(text, format, d.m_tm, false);
    d.normalize();
    return d;
}

DateTime DateTime::currentDateTime()
{
    DateTime d;
    d.m_tm = Clock::getTime();
    d.normalize();
    return d;
}

DateTime DateTime::currentDateTimeUTC()
{
    DateTime d;
    const struct tm utc = Clock::getTimeUTC();
    d.m_tm = utc;
    d.m_offset = 0;
    // mktime treats these UTC fields as local time. If they fall into the hour skipped in spring,
    // it moves them, so the untouched copy is used afterwards to put them back.
    d.normalize();
    TimeText::keepUtcFields(d.m_tm, utc);
    return d;
}

double DateTime::diff(const DateTime& a, const DateTime& b)
{
    return diffTime(a.m_tm, b.m_tm);
}

DateTime DateTime::toUTC(const DateTime& source)
{
    DateTime d;
    d.m_tm = source.m_tm;
    d.m_offset = 0;
    d.normalize();
    // The UTC wall clock by plain calendar arithmetic, to put back should the local
    // normalisation move it.
    struct tm utc = d.m_tm;
    // timegm applies no time-zone rules: 13:00 with an offset of 3600 becomes exactly 12:00.
    utc.tm_sec -= source.utcOffset();
    timegm(&utc);
    d.m_tm.tm_sec -= source.utcOffset();
    d.normalize();
    TimeText::keepUtcFields(d.m_tm, utc);
    return d;
}

namespace {

// tm_zone must point at text that outlives every copy of the value.
const char* internZoneName(const std::string& name)
{
    static std::mutex mutex;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> lock(mutex);
    // A set never moves its elements and nothing is erased here, so the pointer stays good. A name
    // seen before yields the pointer already handed out.
    return names.insert(name).first->c_str();
}

} // namespace

DateTime DateTime::toLocal(const DateTime& source, const std::string& zone)
{
    struct tm fields = source.m_tm;
    // The source's fields are taken as UTC whatever offset it carries, so convert other values
    // with toUTC first.
    const time_t moment = timegm(&fields);

    const date::time_zone* tz = nullptr;
    try {
        // locate_zone throws for an unknown name; the result then keeps the UTC clock, with offset
        // 0 and the name "UTC".
        tz = date::locate_zone(zone);
    } catch (const std::exception&) {
        tz = nullptr;
    }
    long offset = 0;
    bool summer = false;
    std::string abbrev = "UTC";
    if (tz != nullptr) {
        date::sys_info info = tz->get_info(date::sys_seconds{std::chrono::seconds{moment}});
        offset = static_cast<long>(info.offset.count());
        summer = info.save != std::chrono::minutes{0};
        abbrev = info.abbrev;
    }

    DateTime d;
    // Adding the offset first makes gmtime_r produce the zone's wall clock: 12:00 UTC with 7200
    // gives 14:00. The process's own zone stays out of it, so the offset, summer flag and zone
    // name are filled in by hand.
    const time_t wall = moment + offset;
    gmtime_r(&wall, &d.m_tm);
    d.m_tm.tm_gmtoff = offset;
    d.m_tm.tm_isdst = summer ? 1 : 0;
    d.m_tm.tm_zone = internZoneName(abbrev);
    d.m_offset = source.m_offset;
    return d;
}

// Cuts the range at each midnight. From 22:00 on the 1st to 03:00 on the 3rd gives three pieces:
// to midnight, the whole 2nd, and the last three hours. An end exactly at midnight adds a final
// piece of zero length, and an end before the first midnight leaves one piece.
std::vector<std::pair<DateTime, DateTime>> DateTime::splitDays(const DateTime& start, const DateTime& end)
{
    std::vector<std::pair<DateTime, DateTime>> pieces{{start, start}};
    const Time midnight = Time::fromString("00:00:00", "%H:%M:%S");
    for (;;) {
        DateTime next;
        next.setDate(pieces.back().first.date());
        next.setTime(midnight);
        next.addDays(1);
        // The second test only guards against a zone whose midnights do not advance.
        if (next > end || next <= pieces.back().first)
            break;
        // The open piece ends where the next one begins, so the pieces have neither gaps nor
        // overlaps.
        pieces.back().second = next;
        pieces.emplace_back(next, next);
    }
    pieces.back().second = end;
    return pieces;
}

std::vector<std::pair<DateTime, DateTime>> DateTime::splitRangeBy(const DateTime& start, const DateTime& end,
                                                                  const Time& step)
{
    std::vector<std::pair<DateTime, DateTime>> pieces{{start, start}};
    // A step of zero would never advance; the range then comes back as one piece.
    if (step.hour() != 0 || step.minute() != 0 || step.second() != 0) {
        for (;;) {
            DateTime next = pieces.back().first;
            next.addSeconds(step.second());
            next.addMinutes(step.minute());
            next.addHours(step.hour());
            // A step that does not advance (a summer-time change swallowing it) ends the split
            // instead of looping for ever.
            if (next >= end || next <= pieces.back().first)
                break;
            // From 10:00 to 11:10 in steps of 30 minutes this gives pieces starting at 10:00,
            // 10:30 and 11:00, the last cut to 10 minutes. Since the test above uses >=, an end
            // that falls on a step adds no empty piece.
            pieces.back().second = next;
            pieces.emplace_back(next, next);
        }
    }
    pieces.back().second = end;
    return pieces;
}

time_t DateTime::normalize(struct tm& value, int utcOffsetSeconds)
{
    value.tm_isdst = -1;
    time_t result = std::mktime(&value);
    // Written after mktime, which sets tm_gmtoff to the local offset. The returned moment is
    // therefore the local reading of the fields, whatever offset was given.
    if (utcOffsetSeconds != unsetOffset)
        value.tm_gmtoff = utcOffsetSeconds;
    return result;
}

double DateTime::diffTime(const struct tm& a, const struct tm& b)
{
    // Offsets do not count here: two values that both read 12:00 on the same day differ by 0 even
    // when their offsets differ.
    return Date::diffTime(a, b);
}
