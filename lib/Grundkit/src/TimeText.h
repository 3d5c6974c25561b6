#pragma once

#include <ctime>
#include <string>

// Text conversion shared by Date, Time and DateTime.
namespace TimeText {

// strftime of `value` with `format`. Expansions of any length up to 64 KiB come out whole
// (a first 128-byte attempt, then larger buffers); a longer expansion, or one that
// strftime cannot produce at all, gives the empty text. Never a truncated or unset text.
std::string format(const struct tm& value, const char* format);

// Reads `text` with std::get_time and `format` straight into the fields of `value`; on a
// mismatch the fields read before it keep their parsed values. With `processLocale` the
// stream uses the locale named by the process's C locale (the classic locale when the C++
// library cannot make one of that name).
void parse(const std::string& text, const char* format, struct tm& value, bool processLocale);

// UTC fields normalised as local time (mktime) move by an hour when they fall into the
// local zone's spring-forward gap, which for one hour a year would show a wrong UTC time.
// Puts back the calendar fields of `utc` (already normalised, as gmtime or timegm give
// them) and keeps what mktime filled in besides.
inline void keepUtcFields(struct tm& normalised, const struct tm& utc)
{
    normalised.tm_sec = utc.tm_sec;
    normalised.tm_min = utc.tm_min;
    normalised.tm_hour = utc.tm_hour;
    normalised.tm_mday = utc.tm_mday;
    normalised.tm_mon = utc.tm_mon;
    normalised.tm_year = utc.tm_year;
    normalised.tm_wday = utc.tm_wday;
    normalised.tm_yday = utc.tm_yday;
}

// BCD byte of 0..99.
inline unsigned bcd(int n)
{
    unsigned u = static_cast<unsigned>(n) % 100;
    return (u / 10) * 16 + u % 10;
}

// Two nibbles read as tens and units, taken as they are (a nibble above 9 counts as such).
inline int fromBcd(unsigned byte)
{
    return static_cast<int>(((byte >> 4) & 0xF) * 10 + (byte & 0xF));
}

} // namespace TimeText
