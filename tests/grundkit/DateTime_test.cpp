/*
 * Exercises the date, time and combined date-time classes: rollover of fields, parsing and
 * formatting, BCD, offsets, zone conversion and the splitting of ranges. The cases run under a
 * fixture that switches the process to UTC or to Berlin and puts the old zone back afterwards, so
 * expected values that depend on the zone are chosen by berlin(). Small helpers build values and
 * turn them into text, which makes comparisons cover the visible fields. Offsets need care
 * throughout: Time gives them in minutes, DateTime in seconds, and comparisons disregard them.
 */
#include "Date.h"
#include "DateTime.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Each case runs once with the process in UTC and once in a zone with summer time.
class Zoned : public ::testing::TestWithParam<const char*> {
protected:
    // Remembers the old TZ before replacing it. The value is copied because setenv may invalidate
    // the pointer from getenv, and tzset makes the C library take up the new zone.
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        m_saved = old ? old : "";
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    void TearDown() override
    {
        // Unset and empty are different settings: without TZ the C library uses the system's
        // default zone, so an absent variable has to be removed again, not set to "".
        if (m_had)
            ::setenv("TZ", m_saved.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    bool berlin() const { return std::string(GetParam()) == "Europe/Berlin"; }

private:
    bool m_had = false;
    std::string m_saved;
};

std::string ymd(const Date& d)
{
    return d.toString("%Y-%m-%d %H:%M:%S");
}

std::string text(const DateTime& d)
{
    return d.toString("%Y-%m-%d %H:%M:%S");
}

std::string hms(const Time& t)
{
    return t.toString("%H:%M:%S");
}

// Without an offset, Time falls back to the local offset of 1 January 1970, whatever date is given
// here. In Berlin that is one hour even for a day in July.
DateTime at(int y, int mo, int d, int h, int mi, int s = 0, int offsetMinutes = Time::unsetOffset)
{
    return DateTime(Date(y, mo, d), Time(h, mi, s, offsetMinutes));
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Zones, Zoned, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "Europe/Berlin" becomes "Europe_Berlin".
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '/') c = '_';
                             return n;
                         });

TEST_P(Zoned, DateFieldsRollOver)
{
    struct Case { Date date; const char* expected; };
    // Values too large roll forward, while a month or day of 0 counts as 1 and does not roll back.
    // Two numbers mean year and day of year: day 60 of 2024 is 31 + 29, so 29 February. Adding a
    // month to 31 January gives 31 February, which is two days past the 29th: 2 March.
    const Case cases[] = {
        {Date(), "1970-01-01 00:00:00"},
        {Date(2024, 2, 30), "2024-03-01 00:00:00"},
        {Date(2023, 0, 0), "2023-01-01 00:00:00"},
        {Date(2024, 13, 1), "2025-01-01 00:00:00"},
        {Date(2024, 12, 32), "2025-01-01 00:00:00"},
        {Date(2024, 60), "2024-02-29 00:00:00"},
        {Date(2023, 366), "2024-01-01 00:00:00"},
        {Date(2023, 0), "2023-01-01 00:00:00"},
        {Date(2024, 1, 31).addMonths(1), "2024-03-02 00:00:00"},
        {Date(2024, 3, 1).addDays(-1), "2024-02-29 00:00:00"},
        {Date(2024, 2, 29).addYears(1), "2025-03-01 00:00:00"},
        {Date(2024, 3, 30).addDays(1), "2024-03-31 00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ymd(c.date), c.expected);

    Date sunday(2024, 1, 7);
    // Weekdays run from Monday as 1 to Sunday as 7, unlike tm_wday, where Sunday is 0.
    EXPECT_EQ(sunday.dayOfWeek(), 7);
    EXPECT_EQ(Date(2024, 1, 8).dayOfWeek(), 1);
    EXPECT_EQ(sunday.dayOfYear(), 7);
    EXPECT_EQ(Date(2024, 12, 31).dayOfYear(), 366);
    // 1900 divides by 100 but not by 400, so it is no leap year; 2000 divides by 400 and is one.
    EXPECT_EQ(Date(1900, 2, 1).daysInMonth(), 28);
    EXPECT_EQ(Date(2000, 2, 1).daysInMonth(), 29);
    EXPECT_EQ(Date(2023, 2, 1).daysInMonth(), 28);
    EXPECT_EQ(Date(2023, 4, 1).daysInMonth(), 30);
    EXPECT_EQ(sunday.year(), 2024);
    EXPECT_EQ(sunday.month(), 1);
    EXPECT_EQ(sunday.day(), 7);

    EXPECT_TRUE(Date::isLeapYear(2000));
    EXPECT_FALSE(Date::isLeapYear(1900));
    EXPECT_TRUE(Date::isLeapYear(2024));
    // isValid judges the fields as given, whereas the constructor would roll this date over to 1
    // March.
    EXPECT_FALSE(Date::isValid(2023, 2, 29));
    EXPECT_TRUE(Date::isValid(2024, 2, 29));
    EXPECT_FALSE(Date::isValid(2024, 13, 1));
    EXPECT_FALSE(Date::isValid(2024, 0, 1));
}

TEST_P(Zoned, DaysToStaysWholeAcrossSummerTime)
{
    EXPECT_EQ(Date(2024, 1, 2).daysTo(Date(2024, 1, 1)), -1);
    // Dividing 47 hours by 24 and cutting the fraction would give 1.
    EXPECT_EQ(Date(2024, 3, 30).daysTo(Date(2024, 4, 1)), 2);   // 47 hours in Berlin
    EXPECT_EQ(Date(2024, 10, 26).daysTo(Date(2024, 10, 28)), 2); // 49 hours in Berlin
    EXPECT_EQ(Date(2024, 1, 1).daysTo(Date(2025, 1, 1)), 366);
    // secondsTo, in contrast, counts time that really passes: 31 March has 23 hours in Berlin,
    // which is 82800 seconds.
    EXPECT_EQ(Date(2024, 3, 31).secondsTo(Date(2024, 4, 1)), berlin() ? 82800 : 86400);
    // Two minutes apart but on different dates, so the answer is one day.
    EXPECT_EQ(at(2024, 1, 1, 23, 59).daysTo(at(2024, 1, 2, 0, 1)), 1);
    EXPECT_EQ(at(2024, 3, 30, 23, 0).daysTo(at(2024, 3, 31, 1, 0)), 1);
    EXPECT_TRUE(Date(2024, 1, 1) < Date(2024, 1, 2));
    EXPECT_TRUE(Date(2024, 1, 1) == Date(2023, 12, 32));
    EXPECT_TRUE(Date(2024, 1, 1) >= Date(2024, 1, 1));
    EXPECT_TRUE(Date(2024, 1, 1) != Date(2024, 1, 2));
}

TEST_P(Zoned, DateTextAndBcd)
{
    EXPECT_EQ(ymd(Date::fromString("", "%Y-%m-%d")), "1970-01-01 00:00:00");
    EXPECT_EQ(ymd(Date::fromString("2024-05-17", "%Y-%m-%d")), "2024-05-17 00:00:00");
    EXPECT_EQ(ymd(Date::fromString("20240517", "%Y%m%d")), "2024-05-17 00:00:00");
    // A mismatch keeps what was read before it and defaults the rest.
    EXPECT_EQ(ymd(Date::fromString("2024-05-xx", "%Y-%m-%d")), "2024-05-01 00:00:00");
    EXPECT_EQ(ymd(Date::fromString("garbage", "%Y-%m-%d")), "1970-01-01 00:00:00");

    // Each decimal digit fills one hex digit, so the number reads like the date.
    EXPECT_EQ(Date(2024, 5, 17).toBCD(), 0x20240517u);
    EXPECT_EQ(ymd(Date::fromBCD(0x20240000u)), "2024-01-01 00:00:00");
    EXPECT_EQ(ymd(Date::fromBCD(0x19991231u)), "1999-12-31 00:00:00");
    // addDays changes d itself, which is what moves the loop on. Steps of 17 days pass a year's
    // end and the leap February of 2000.
    for (Date d(1999, 12, 25); d < Date(2001, 1, 10); d.addDays(17))
        EXPECT_EQ(Date::fromBCD(d.toBCD()), d) << ymd(d);
}

TEST_P(Zoned, TimeWrapsWithinTheDay)
{
    EXPECT_EQ(hms(Time()), "00:00:00");
    // The hour past midnight is dropped and never becomes a day; the date part stays at 1 January
    // 1970.
    EXPECT_EQ(hms(Time(23, 30, 0).addHours(1)), "00:30:00");
    EXPECT_EQ(hms(Time(0, 0, 0).addMinutes(-1)), "23:59:00");
    EXPECT_EQ(hms(Time(12, 0, 0).addSeconds(3661)), "13:01:01");
    // 61 seconds are 1:01, which makes 62 minutes, or 1:02, which makes 26 hours; that wraps to
    // 02:02:01.
    EXPECT_EQ(hms(Time(25, 61, 61)), "02:02:01");
    EXPECT_EQ(Time(23, 30, 0).addHours(1).toString("%Y-%m-%d"), "1970-01-01");

    EXPECT_EQ(Time(12, 34, 56).toBCD(), 0x123456u);
    EXPECT_EQ(hms(Time::fromBCD(0x123456u)), "12:34:56");
    // The top byte is ignored, and hour 25 wraps to 1.
    EXPECT_EQ(hms(Time::fromBCD(0xFF253000u)), "01:30:00");

    EXPECT_EQ(Time(1, 0, 0, 120).utcOffset(), 120);
    EXPECT_EQ(Time(1, 0, 0, -90).utcOffset(), -90);
    EXPECT_EQ(Time(1, 0, 0).utcOffset(), berlin() ? 60 : 0);
    // One o'clock in Berlin on 1 January 1970 is midnight UTC, hence 0 there.
    EXPECT_EQ(Time(1, 0, 0).seconds(), berlin() ? 0 : 3600);

    // secondsTo takes the object from its argument, while diff takes the second argument from the
    // first, so their signs run opposite ways.
    EXPECT_EQ(Time(10, 0, 0).secondsTo(Time(9, 0, 0)), -3600);
    EXPECT_EQ(Time::diff(Time(10, 0, 1), Time(10, 0, 0)), 1.0);
    // Only the wall time is compared: these two offsets differ by two hours.
    EXPECT_TRUE(Time(10, 0, 0, 120) == Time(10, 0, 0, 0));
    EXPECT_TRUE(Time(9, 0, 0) < Time(10, 0, 0));
    EXPECT_FALSE(Time::isValid(24, 0, 0));
    EXPECT_FALSE(Time::isValid(12, 60, 0));
    EXPECT_TRUE(Time::isValid(23, 59, 59));

    EXPECT_EQ(hms(Time::fromString("", "%H:%M:%S")), "00:00:00");
    EXPECT_EQ(hms(Time::fromString("12:34:56", "%H:%M:%S")), "12:34:56");
    // Parsing stops at the x but keeps the 3 already read as the minutes; the seconds stay 0.
    EXPECT_EQ(hms(Time::fromString("12:3x", "%H:%M:%S")), "12:03:00");
}

TEST_P(Zoned, TimeFromStringSurvivesAnyProcessLocale)
{
    // A composite locale name ("LC_CTYPE=...;LC_NUMERIC=...") cannot always be made into a
    // std::locale; parsing must still work.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    // Changing a single category makes the locale mixed, which is what gives it a composite name.
    // The name saved above is a copy, since later setlocale calls may overwrite the library's own
    // buffer.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    EXPECT_NO_THROW(EXPECT_EQ(hms(Time::fromString("07:08:09", "%H:%M:%S")), "07:08:09"));
    std::setlocale(LC_ALL, saved.c_str());
}

TEST_P(Zoned, LongFormatsComeOutWhole)
{
    std::string format(200, 'x');
    format += "%Y";
    EXPECT_EQ(Date(2024, 1, 1).toString(format.c_str()), std::string(200, 'x') + "2024");
    EXPECT_EQ(Time(1, 2, 3).toString((std::string(300, '-') + "%H").c_str()), std::string(300, '-') + "01");
    std::string many;
    for (int i = 0; i < 40; ++i) many += "%Y-%m-%d ";
    // Each repetition comes out as 11 characters, ten for the date and one for the space.
    EXPECT_EQ(DateTime(Date(2024, 1, 2), Time(0, 0, 0)).toString(many.c_str()).size(), 40u * 11);
    // strftime returns 0 for an empty result as well as for a buffer that is too small, so an
    // empty format must not be taken as a reason to keep growing the buffer.
    EXPECT_EQ(Date().toString(""), "");
    // Growth has a limit: a text this long comes back empty, not cut short.
    std::string huge(70000, 'y');
    EXPECT_EQ(Date().toString(huge.c_str()), "");
}

TEST_P(Zoned, DateTimeOffsetsAndBcd)
{
    Date d(2024, 5, 17);
    Time t(12, 34, 56, 120);
    DateTime dt(d, t);
    // The 120 minutes given to Time come back as 7200 seconds.
    EXPECT_EQ(dt.utcOffset(), 7200);
    DateTime viaSet;
    viaSet.setDate(d).setTime(t);
    EXPECT_EQ(viaSet.utcOffset(), 7200);
    EXPECT_EQ(text(viaSet), "2024-05-17 12:34:56");

    EXPECT_EQ(dt.toBCD(), 0x20240517123456ull);
    DateTime back = DateTime::fromBCD(dt.toBCD());
    EXPECT_EQ(text(back), "2024-05-17 12:34:56");
    // Equal although the offsets differ, because BCD holds the 14 digits of date and time and no
    // offset.
    EXPECT_EQ(back, dt);
    EXPECT_EQ(back.utcOffset(), berlin() ? 3600 : 0);   // the local offset of 1 January 1970

    DateTime plain = at(2024, 5, 17, 12, 0);
    EXPECT_EQ(plain.utcOffset(), berlin() ? 3600 : 0);  // Time's local offset of 1 January 1970
    EXPECT_TRUE(at(2024, 5, 17, 12, 0, 0, 0) == at(2024, 5, 17, 12, 0, 0, 300));
    EXPECT_EQ(DateTime().setUtcOffset(-3600).utcOffset(), -3600);

    DateTime summer = DateTime::fromString("2024-07-01 12:00:00", "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(summer.isDaylightSaving(), berlin());
    // Parsed text gets the offset in force on its own date, so July gives two hours in Berlin,
    // where at() would give one.
    EXPECT_EQ(summer.utcOffset(), berlin() ? 7200 : 0);
    EXPECT_EQ(summer.date().toString("%Y-%m-%d %H:%M:%S"), "2024-07-01 00:00:00");
    EXPECT_EQ(hms(summer.time()), "12:00:00");
    EXPECT_EQ(summer.toCTime().tm_hour, 12);
}

TEST_P(Zoned, DateTimeTextAndUnixTime)
{
    DateTime empty = DateTime::fromString("", "%Y%m%d%H%M%S");
    EXPECT_EQ(text(empty), "1970-01-01 00:00:00");
    EXPECT_EQ(empty.utcOffset(), berlin() ? 3600 : 0);
    EXPECT_EQ(text(DateTime::fromString("20240517123456", "%Y%m%d%H%M%S")), "2024-05-17 12:34:56");
    EXPECT_EQ(text(DateTime::fromString("2024-05-17T1x", "%Y-%m-%dT%H:%M:%S")), "2024-05-17 01:00:00");

    // fromUnixTime counts from LOCAL midnight of 1 January 1970.
    EXPECT_EQ(DateTime::fromUnixTime(0).toUnixTime(), berlin() ? -3600 : 0);
    // One day plus 3661 seconds, which is 1 hour, 1 minute and 1 second.
    EXPECT_EQ(text(DateTime::fromUnixTime(86400 + 3661)), "1970-01-02 01:01:01");
    time_t now = 1715949296; // 2024-05-17 12:34:56 UTC
    // 12:34:56 in Berlin's summer is 10:34:56 UTC, two hours before the moment in now.
    EXPECT_EQ(at(2024, 5, 17, 12, 34, 56).toUnixTime(), berlin() ? now - 7200 : now);

    DateTime a = at(2024, 5, 17, 12, 0);
    // The steps apply in order: 17 May plus 15 days is 1 June, then 1 July, then the year before.
    // The add methods change their object, so each line works on a copy and leaves a at noon.
    EXPECT_EQ(text(DateTime(a).addDays(15).addMonths(1).addYears(-1)), "2023-07-01 12:00:00");
    EXPECT_EQ(text(DateTime(a).addHours(13).addMinutes(-1).addSeconds(61)), "2024-05-18 01:00:01");
    EXPECT_EQ(a.secondsTo(DateTime(a).addHours(-2)), -7200);
    EXPECT_EQ(DateTime::diff(DateTime(a).addSeconds(5), a), 5.0);
    EXPECT_TRUE(a < DateTime(a).addSeconds(1));
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(DateTime(a).addSeconds(1) > a);

    struct tm raw = a.toCTime();
    raw.tm_hour = 30;   // kept as it is, not normalised
    EXPECT_EQ(DateTime::fromCTime(raw, 0).toCTime().tm_hour, 30);
    EXPECT_EQ(DateTime::fromCTime(raw, 0).utcOffset(), 0);
}

TEST_P(Zoned, ToUtcAndToLocal)
{
    // The value's own offset is subtracted, not that of the process: 10:00 less 120 minutes is
    // 08:00 in both zones.
    DateTime u = DateTime::toUTC(at(2024, 5, 17, 10, 0, 0, 120));
    EXPECT_EQ(text(u), "2024-05-17 08:00:00");
    EXPECT_EQ(u.utcOffset(), 0);
    EXPECT_EQ(u.toCTime().tm_gmtoff, 0);
    EXPECT_EQ(text(DateTime::toUTC(at(2024, 3, 1, 1, 0, 0, 120))), "2024-02-29 23:00:00");
    EXPECT_EQ(text(DateTime::toUTC(at(2024, 12, 31, 23, 0, 0, -120))), "2025-01-01 01:00:00");
    // 02:30 UTC is a wall time that does not exist in Berlin that day; it stays 02:30.
    DateTime gap = DateTime::toUTC(at(2024, 3, 31, 4, 30, 0, 120));
    EXPECT_EQ(text(gap), "2024-03-31 02:30:00");
    EXPECT_EQ(gap.toString("%z"), "+0000");

    const std::string tzBefore = std::getenv("TZ") ? std::getenv("TZ") : "";
    DateTime noonUtc = at(2024, 7, 1, 12, 0, 0, 0);
    DateTime berlinNoon = DateTime::toLocal(noonUtc, "Europe/Berlin");
    EXPECT_EQ(text(berlinNoon), "2024-07-01 14:00:00");
    EXPECT_EQ(berlinNoon.toCTime().tm_gmtoff, 7200);
    EXPECT_TRUE(berlinNoon.isDaylightSaving());
    EXPECT_EQ(berlinNoon.toString("%Z"), "CEST");
    EXPECT_EQ(berlinNoon.utcOffset(), 0);   // the source's offset, copied
    DateTime ny = DateTime::toLocal(at(2024, 1, 1, 3, 0, 0, 0), "America/New_York");
    // New York is five hours behind in winter, so 03:00 falls on the evening before, in the
    // previous year.
    EXPECT_EQ(text(ny), "2023-12-31 22:00:00");
    EXPECT_EQ(ny.toString("%Z %z"), "EST -0500");
    EXPECT_FALSE(ny.isDaylightSaving());
    // An unknown zone leaves the UTC wall time as it was.
    EXPECT_EQ(text(DateTime::toLocal(noonUtc, "No/Such_Zone")), "2024-07-01 12:00:00");
    // The process's zone is untouched.
    EXPECT_EQ(std::getenv("TZ") ? std::getenv("TZ") : "", tzBefore);
    // Default offsets still follow the zone set by the fixture, so the conversions above left the
    // C library's state alone as well as the variable.
    EXPECT_EQ(at(2024, 7, 1, 12, 0).utcOffset(), berlin() ? 3600 : 0);
    EXPECT_EQ(DateTime::fromString("2024-07-01", "%Y-%m-%d").utcOffset(), berlin() ? 7200 : 0);
}

TEST_P(Zoned, SplitDays)
{
    auto pieces = [](const std::vector<std::pair<DateTime, DateTime>>& v) {
        std::vector<std::string> out;
        for (const auto& p : v)
            out.push_back(p.first.toString("%m-%d %H:%M") + "|" + p.second.toString("%m-%d %H:%M"));
        return out;
    };
    using V = std::vector<std::string>;
    // Each piece ends at the midnight where the next begins, so no time is lost or counted twice.
    EXPECT_EQ(pieces(DateTime::splitDays(at(2024, 1, 1, 10, 0), at(2024, 1, 3, 8, 0))),
              (V{"01-01 10:00|01-02 00:00", "01-02 00:00|01-03 00:00", "01-03 00:00|01-03 08:00"}));
    // An end exactly at midnight still opens a last piece of no length.
    EXPECT_EQ(pieces(DateTime::splitDays(at(2024, 1, 1, 10, 0), at(2024, 1, 2, 0, 0))),
              (V{"01-01 10:00|01-02 00:00", "01-02 00:00|01-02 00:00"}));
    EXPECT_EQ(pieces(DateTime::splitDays(at(2024, 1, 1, 10, 0), at(2024, 1, 1, 12, 0))),
              (V{"01-01 10:00|01-01 12:00"}));
    // A reversed range comes back whole, as a single piece.
    EXPECT_EQ(pieces(DateTime::splitDays(at(2024, 1, 2, 10, 0), at(2024, 1, 1, 12, 0))),
              (V{"01-02 10:00|01-01 12:00"}));
    // Across the spring change the pieces still end at local midnights.
    EXPECT_EQ(pieces(DateTime::splitDays(at(2024, 3, 30, 12, 0), at(2024, 4, 1, 12, 0))),
              (V{"03-30 12:00|03-31 00:00", "03-31 00:00|04-01 00:00", "04-01 00:00|04-01 12:00"}));

    // The last piece is cut at the end of the range: 25, 25 and then 10 minutes.
    EXPECT_EQ(pieces(DateTime::splitRangeBy(at(2024, 1, 1, 10, 0), at(2024, 1, 1, 11, 0), Time(0, 25, 0))),
              (V{"01-01 10:00|01-01 10:25", "01-01 10:25|01-01 10:50", "01-01 10:50|01-01 11:00"}));
    // A step that fits exactly leaves no empty piece behind, unlike splitDays at midnight.
    EXPECT_EQ(pieces(DateTime::splitRangeBy(at(2024, 1, 1, 10, 0), at(2024, 1, 1, 11, 0), Time(0, 30, 0))),
              (V{"01-01 10:00|01-01 10:30", "01-01 10:30|01-01 11:00"}));
    // A step of zero would never advance, so the range is returned undivided.
    EXPECT_EQ(pieces(DateTime::splitRangeBy(at(2024, 1, 1, 10, 0), at(2024, 1, 1, 11, 0), Time(0, 0, 0))),
              (V{"01-01 10:00|01-01 11:00"}));
    // Two steps cover 47:59:58 of the 48 hours, and the last two seconds make the third piece.
    EXPECT_EQ(DateTime::splitRangeBy(at(2024, 1, 1, 0, 0), at(2024, 1, 3, 0, 0), Time(23, 59, 59)).size(), 3u);
    // Steps measure elapsed time: with the hour from 02:00 to 03:00 skipped, Berlin has five hours
    // before 06:00.
    EXPECT_EQ(DateTime::splitRangeBy(at(2024, 3, 31, 0, 0), at(2024, 3, 31, 6, 0), Time(1, 0, 0)).size(),
              berlin() ? 5u : 6u);
}
