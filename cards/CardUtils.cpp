/*
 * Converts integers, dates, text and raw bytes to and from card records through a cursor that
 * moves forward as bytes are consumed. The public functions are thin: pack and unpack helpers turn
 * dates into bit fields, and a few little-endian and big-endian helpers move the resulting words.
 * Variants of one date format thus share their packing and differ in byte order, and in places in
 * how an empty value reads. Space is requested with need before bytes are touched, under the name
 * of the codec, which ends up in the error text.
 */
#include "cards/CardUtils.h"

#include "ByteCodec.h"
#include "String.h"

#include <algorithm>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

// Stands for an empty date wherever an unpacker recognises one.
const Date NullDate(1990, 1, 1);

// n bytes, least significant first.
uint32_t readLE(ReadCursor& c, size_t n, const char* codec)
{
    // The check covers all n bytes before the first is read, so a short record does not leave the
    // cursor in the middle of a value. Bytes 34 12 read as 0x1234.
    c.need(n, codec);
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(*c.it++) << (8 * i);
    return value;
}

void writeLE(WriteCursor& c, uint32_t value, size_t n, const char* codec)
{
    c.need(n, codec);
    for (size_t i = 0; i < n; ++i) *c.it++ = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t readBE16(ReadCursor& c, const char* codec)
{
    c.need(2, codec);
    // Two separate statements fix which byte is taken first; two increments of the cursor in one
    // expression would have no defined order.
    uint16_t value = static_cast<uint16_t>(*c.it++ << 8);
    return static_cast<uint16_t>(value | *c.it++);
}

void writeBE16(WriteCursor& c, uint16_t value, const char* codec)
{
    c.need(2, codec);
    *c.it++ = static_cast<uint8_t>(value >> 8);
    *c.it++ = static_cast<uint8_t>(value);
}

uint32_t readBE32(ReadCursor& c, const char* codec)
{
    c.need(4, codec);
    return ByteCodec::popReverseLong(c.it, c.end());
}

void writeBE32(WriteCursor& c, uint32_t value, const char* codec)
{
    c.need(4, codec);
    ByteCodec::pushReverseLong(c.it, value);
}

int clampField(int value, int max) { return std::clamp(value, 0, max); }

// DateC: year - 1990 (7 bits), month (4), day (5). 1 January of 1990 or earlier is empty.
uint16_t packDateC(const Date& d)
{
    if (d.year() <= 1990 && d.month() == 1 && d.day() == 1) return 0;
    // 2024-03-15 packs as 34 << 9 | 3 << 5 | 15 = 0x446F. Years are clamped to 1990 through 2117,
    // so a late date keeps its month and day but not its year.
    return static_cast<uint16_t>(clampField(d.year() - 1990, 127) << 9 | (d.month() & 0x0F) << 5 | (d.day() & 0x1F));
}

Date unpackDateC(uint16_t v) { return Date(1990 + (v >> 9), (v >> 5) & 0x0F, v & 0x1F); }

// DateC2: bit 15 clear, year - 2010 (6 bits), month, day. Everything up to 2010-01-01 is empty.
uint16_t packDateC2(const Date& d)
{
    if (d.year() < 2010 || (d.year() == 2010 && d.month() == 1 && d.day() == 1)) return 0;
    // 2024-03-15 gives 14 << 9 | 3 << 5 | 15 = 0x1C6F. The clamp to 63 keeps bit 15 clear and
    // makes 2073 the last year.
    return static_cast<uint16_t>(clampField(d.year() - 2010, 63) << 9 | (d.month() & 0x0F) << 5 | (d.day() & 0x1F));
}

Date unpackDateC2(uint16_t v)
{
    // The mask ignores bit 15. A year field of 0 then reads as the null date whatever the month
    // and day bits hold.
    const int year = (v >> 9) & 0x3F;
    if (year == 0) return NullDate;
    return Date(2010 + year, (v >> 5) & 0x0F, v & 0x1F);
}

// TimeC: hour (5 bits), minute (6), second / 2 (5).
uint16_t packTimeC(const Time& t)
{
    // Halving the seconds drops the odd one: 13:45:31 packs as 0x6DAF and reads back as 13:45:30.
    return static_cast<uint16_t>((t.hour() & 0x1F) << 11 | (t.minute() & 0x3F) << 5 | ((t.second() / 2) & 0x1F));
}

Time unpackTimeC(uint16_t v) { return Time(v >> 11, (v >> 5) & 0x3F, (v & 0x1F) * 2); }

// DateTimeC2: year - 2010 (6 bits), month (4), day (5), hour (5), minute (6), second (6).
uint32_t packDateTimeC2(const DateTime& value)
{
    const Date d = value.date();
    const Time t = value.time();
    if (d.year() < 2010) return 0;
    if (d.year() == 2010 && d.month() == 1 && d.day() == 1 && t.hour() == 0 && t.minute() == 0 && t.second() == 0)
        return 0;
    // The casts come before the shifts because a year field of 32 or more, moved up 26 bits, would
    // not fit a signed int. 2024-03-15 13:45:31 packs as 0x38DEDB5F.
    return static_cast<uint32_t>(clampField(d.year() - 2010, 63)) << 26 | static_cast<uint32_t>(d.month() & 0x0F) << 22 |
           static_cast<uint32_t>(d.day() & 0x1F) << 17 | static_cast<uint32_t>(t.hour() & 0x1F) << 12 |
           static_cast<uint32_t>(t.minute() & 0x3F) << 6 | static_cast<uint32_t>(t.second() & 0x3F);
}

DateTime unpackDateTimeC2(uint32_t v)
{
    // The year occupies the top six bits, so the shift alone isolates it. When it is 0 only the
    // date is replaced; the time bits are still decoded.
    const int year = static_cast<int>(v >> 26);
    const Date date = year == 0 ? NullDate : Date(2010 + year, (v >> 22) & 0x0F, (v >> 17) & 0x1F);
    return DateTime(date, Time((v >> 12) & 0x1F, (v >> 6) & 0x3F, v & 0x3F));
}

} // namespace

// --- cursors ------------------------------------------------------------------------------

void cursorPassesEnd(const char* codec, size_t n, size_t offset, size_t left)
{
    // Does not return. The exception type matters: CardFields::decode catches std::out_of_range to
    // recognise a short record.
    throw std::out_of_range(String::format("%s: %zu bytes at offset %zu pass the end of the record (%zu left)",
                                           codec, n, offset, left));
}

// --- integers -----------------------------------------------------------------------------

uint8_t popByte(ReadCursor& c) { return static_cast<uint8_t>(readLE(c, 1, "popByte")); }
void pushByte(WriteCursor& c, uint8_t value) { writeLE(c, value, 1, "pushByte"); }

uint16_t popShort(ReadCursor& c) { return static_cast<uint16_t>(readLE(c, 2, "popShort")); }
void pushShort(WriteCursor& c, uint16_t value) { writeLE(c, value, 2, "pushShort"); }
uint16_t popReverseShort(ReadCursor& c) { return readBE16(c, "popReverseShort"); }
void pushReverseShort(WriteCursor& c, uint16_t value) { writeBE16(c, value, "pushReverseShort"); }
uint32_t popLong(ReadCursor& c) { return readLE(c, 4, "popLong"); }
void pushLong(WriteCursor& c, uint32_t value) { writeLE(c, value, 4, "pushLong"); }
uint32_t popReverseLong(ReadCursor& c) { return readBE32(c, "popReverseLong"); }
void pushReverseLong(WriteCursor& c, uint32_t value) { writeBE32(c, value, "pushReverseLong"); }
int32_t popSignedLong(ReadCursor& c) { return static_cast<int32_t>(readLE(c, 4, "popSignedLong")); }
int32_t popReverseSignedLong(ReadCursor& c) { return static_cast<int32_t>(readBE32(c, "popReverseSignedLong")); }

void pushReverseSignedLong(WriteCursor& c, int32_t value)
{
    writeBE32(c, static_cast<uint32_t>(value), "pushReverseSignedLong");
}

// --- dates and times ----------------------------------------------------------------------

// No empty test: a year field of 0 reads as that month and day of 1990.
Date popDateC(ReadCursor& c) { return unpackDateC(static_cast<uint16_t>(readLE(c, 2, "popDateC"))); }
void pushDateC(WriteCursor& c, const Date& date) { writeLE(c, packDateC(date), 2, "pushDateC"); }

Date popReverseDateC(ReadCursor& c)
{
    const uint16_t v = readBE16(c, "popReverseDateC");
    // Unlike popDateC, a year field of 0 gives the null date here, whatever month and day are
    // stored.
    return (v >> 9) == 0 ? NullDate : unpackDateC(v);
}

void pushReverseDateC(WriteCursor& c, const Date& date) { writeBE16(c, packDateC(date), "pushReverseDateC"); }
void pushDateC2(WriteCursor& c, const Date& date) { writeLE(c, packDateC2(date), 2, "pushDateC2"); }
Date popReverseDateC2(ReadCursor& c) { return unpackDateC2(readBE16(c, "popReverseDateC2")); }
void pushReverseDateC2(WriteCursor& c, const Date& date) { writeBE16(c, packDateC2(date), "pushReverseDateC2"); }

Time popTimeC(ReadCursor& c) { return unpackTimeC(static_cast<uint16_t>(readLE(c, 2, "popTimeC"))); }
void pushTimeC(WriteCursor& c, const Time& time) { writeLE(c, packTimeC(time), 2, "pushTimeC"); }

DateTime popDateTimeC(ReadCursor& c)
{
    const uint32_t v = readLE(c, 4, "popDateTimeC");
    // The date is the low word and so comes first in the record, followed by the time.
    return DateTime(unpackDateC(static_cast<uint16_t>(v)), unpackTimeC(static_cast<uint16_t>(v >> 16)));
}

void pushDateTimeC(WriteCursor& c, const DateTime& value)
{
    // 2024-03-15 13:45:31 is written 6F 44 AF 6D: the date word 0x446F, then the time word 0x6DAF.
    // Both parts are unsigned, so the shift cannot reach a sign bit.
    writeLE(c, static_cast<uint32_t>(packTimeC(value.time())) << 16 | packDateC(value.date()), 4, "pushDateTimeC");
}

// Plain order: the upper 16 bits as a little-endian word, then the lower 16 bits.
DateTime popDateTimeC2(ReadCursor& c)
{
    const uint32_t v = readLE(c, 4, "popDateTimeC2");
    // Swaps the 16-bit halves. The bytes DE 38 5F DB load as 0xDB5F38DE and become 0x38DEDB5F, the
    // layout the unpacker expects.
    return unpackDateTimeC2(v << 16 | v >> 16);
}

DateTime popInvertedDateTimeC2(ReadCursor& c) { return unpackDateTimeC2(readLE(c, 4, "popInvertedDateTimeC2")); }

void pushInvertedDateTimeC2(WriteCursor& c, const DateTime& value)
{
    writeLE(c, packDateTimeC2(value), 4, "pushInvertedDateTimeC2");
}

DateTime popReverseDateTimeC2(ReadCursor& c) { return unpackDateTimeC2(readBE32(c, "popReverseDateTimeC2")); }

void pushReverseDateTimeC2(WriteCursor& c, const DateTime& value)
{
    writeBE32(c, packDateTimeC2(value), "pushReverseDateTimeC2");
}

DateTime popDate(ReadCursor& c)
{
    // Checks the whole ten-byte structure once, because the single bytes below are taken from the
    // cursor without a check of their own.
    c.need(10, "popDate");
    const uint16_t rawOffset = static_cast<uint16_t>(readLE(c, 2, "popDate"));
    const int second = *c.it++;
    const int minute = *c.it++;
    const int hour = *c.it++;
    // This byte is skipped; pushDate writes it as 0.
    ++c.it;
    const int day = *c.it++;
    const int month = *c.it++;
    const int year = static_cast<int>(readLE(c, 2, "popDate"));
    // The offset is signed minutes; 0xFFFF stands for none.
    const int offset = rawOffset == 0xFFFF ? Time::unsetOffset : static_cast<int16_t>(rawOffset);
    return DateTime(Date(year, month, day), Time(hour, minute, second, offset));
}

// Writes the layout popDate reads. The offset goes out in minutes as 16-bit two's complement, so
// -180 is stored as 0xFF4C and popDate restores the sign through int16_t.
void pushDate(WriteCursor& c, const DateTime& value)
{
    c.need(10, "pushDate");
    const Date d = value.date();
    const Time t = value.time();
    // DateTime::time() carries no offset of its own: the moment's offset is the DateTime's.
    writeLE(c, static_cast<uint16_t>(value.utcOffset() / 60), 2, "pushDate");
    *c.it++ = static_cast<uint8_t>(t.second());
    *c.it++ = static_cast<uint8_t>(t.minute());
    *c.it++ = static_cast<uint8_t>(t.hour());
    *c.it++ = 0;
    *c.it++ = static_cast<uint8_t>(d.day());
    *c.it++ = static_cast<uint8_t>(d.month());
    writeLE(c, static_cast<uint16_t>(d.year()), 2, "pushDate");
}

Date popReverseBCDDate(ReadCursor& c) { return Date::fromBCD(readBE32(c, "popReverseBCDDate")); }
void pushReverseBCDDate(WriteCursor& c, const Date& date) { writeBE32(c, date.toBCD(), "pushReverseBCDDate"); }

// CompactDate: (year - 1900) * 16 + month as a little-endian word, then day * 8.
Date popCompactDate(ReadCursor& c)
{
    // Asks for the word and the day byte together, so a record that ends after two bytes fails
    // before anything is consumed.
    c.need(3, "popCompactDate");
    const uint16_t v = static_cast<uint16_t>(readLE(c, 2, "popCompactDate"));
    // The day sits in the upper five bits; the lower three are discarded.
    const int day = *c.it++ >> 3;
    return Date(1900 + (v >> 4), v & 0x0F, day);
}

void pushCompactDate(WriteCursor& c, const Date& date)
{
    c.need(3, "pushCompactDate");
    // Years before 1900 are stored as 1900, since a negative number would wrap in the unsigned
    // word. 2024-03-15 gives 124 * 16 + 3 = 0x07C3, written C3 07, then 15 * 8 = 0x78.
    const int year = std::max(date.year() - 1900, 0);
    writeLE(c, static_cast<uint16_t>(year * 16 + (date.month() & 0x0F)), 2, "pushCompactDate");
    *c.it++ = static_cast<uint8_t>((date.day() & 0x1F) << 3);
}

// --- text and bytes -----------------------------------------------------------------------

std::string popString(ReadCursor& c, size_t n)
{
    c.need(n, "popString");
    std::string text(c.it, c.it + static_cast<std::ptrdiff_t>(n));
    c.it += static_cast<std::ptrdiff_t>(n);
    return String::trim(text);
}

void pushString(WriteCursor& c, const std::string& text, size_t n)
{
    c.need(n, "pushString");
    // Exactly n bytes are written: longer text is cut, shorter text is filled with zeros, and text
    // that fills the field has no terminator.
    for (size_t i = 0; i < n; ++i) *c.it++ = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

std::string popHexString(ReadCursor& c, size_t n) { return String::toHex(popVector(c, n)); }

// More lenient than String::fromHex: a bad or missing digit does not throw. Only text that runs
// out before a byte begins does, and the bytes before it are already written by then. "AABB" with
// n of 3 writes AA BB and then throws.
void pushHexString(WriteCursor& c, const std::string& text, size_t n)
{
    c.need(n, "pushHexString");
    auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const size_t pos = 2 * i;
        if (pos >= text.size())
            throw std::out_of_range(
                String::format("pushHexString: position %zu is past the end of the text (length %zu)", pos, text.size()));
        const int high = digit(text[pos]);
        const int low = pos + 1 < text.size() ? digit(text[pos + 1]) : -1;
        // A bad high digit makes the byte 0 even when the low one is valid; a bad or absent low
        // digit leaves the high digit as the value. "G4" gives 0x00, and "4G" or a final "4" gives
        // 0x04.
        uint8_t value = 0;
        if (high >= 0) value = static_cast<uint8_t>(low >= 0 ? high * 16 + low : high);
        *c.it++ = value;
    }
}

// The record holds the identifier last byte first: 01 02 03 reads as "030201".
std::string popInstanceID(ReadCursor& c, size_t n) { return String::toHex(popReverseVector(c, n)); }

void pushInstanceID(WriteCursor& c, const std::string& text, size_t n)
{
    // The text is parsed before the space check, so malformed hex is reported first and the cursor
    // has not moved.
    Bytes bytes = String::fromHex(text);
    c.need(n, "pushInstanceID");
    // Resizing comes before the reversal, so padding lands at the front of the field: "0102" with
    // n of 4 is written 00 00 02 01. Text that is too long loses its last bytes.
    bytes.resize(n, 0x00);
    for (auto b = bytes.rbegin(); b != bytes.rend(); ++b) *c.it++ = *b;
}

std::vector<uint8_t> popVector(ReadCursor& c, size_t n)
{
    c.need(n, "popVector");
    return ByteCodec::popVector(c.it, c.end(), n);
}

void pushVector(WriteCursor& c, const std::vector<uint8_t>& data)
{
    c.need(data.size(), "pushVector");
    ByteCodec::pushVector(c.it, data);
}

std::vector<uint8_t> popReverseVector(ReadCursor& c, size_t n)
{
    // The bounds check is made in popVector, whose name therefore appears in the error for
    // reversed reads too.
    Bytes out = popVector(c, n);
    std::reverse(out.begin(), out.end());
    return out;
}
