// Card-data byte codecs: the packed layouts against hand-worked bytes, the empty-value rules,
// text and identifier fields, and the record bounds (no codec passes them).
#include "String.h"
#include "cards/CardUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) { return String::fromHex(text); }

std::string ymd(const Date& d) { return d.toString("%Y-%m-%d"); }
std::string stamp(const DateTime& t) { return t.toString("%Y-%m-%d %H:%M:%S"); }
DateTime at(int y, int mo, int d, int h, int mi, int s) { return DateTime(Date(y, mo, d), Time(h, mi, s)); }

// Runs a push over a record of exactly `size` bytes; returns the bytes written.
Bytes pushed(size_t size, const std::function<void(WriteCursor&)>& push)
{
    // The EE filling makes a byte the push skipped stand out in the comparison. The cursor check
    // below catches a push that stops short of its field; one that needs more room throws.
    Bytes record(size, 0xEE);
    WriteCursor c(record);
    push(c);
    EXPECT_EQ(c.left(), 0u) << "the push must fill exactly its field";
    return record;
}

// For integers and packed dates the plain names write the low byte first and the Reverse names the
// high byte first. A DateC is 16 bits: year minus 1990 in the top 7, month in the next 4, day in
// the low 5. 2024-03-15 gives 34, 3 and 15, so 0x446F, stored as 6F 44. The year is held to
// 0..127: 2150 becomes 127, which is 2117, and 1989-12-31 keeps its month and day under year 0. 1
// January of year 0 is written as 0000, the empty value.
TEST(CardUtils, PushesWriteTheFieldBytes)
{
    // DateC2 has the same month and day bits but counts its year from 2010 in 6 bits: 2024-03-15
    // is 14, 3 and 15, so 0x1C6F, and 2080 is held to 63, which is 2073. TimeC packs hour, minute
    // and half the seconds in 5, 6 and 5 bits: 13:45:31 is 13, 45 and 15, so 0x6DAF, and the odd
    // second is lost.
    struct Case {
        const char* what;
        size_t size;
        std::function<void(WriteCursor&)> push;
        const char* bytes;
    };
    // The 32-bit DateTimeC2 puts the date bits above hour, minute and second in 5, 6 and 6 bits,
    // so odd seconds fit: 0x1C6F shifted left by 17 with 13:45:30 below it is 0x38DEDB5E. Midnight
    // of 2010-01-01 is all zeros, yet one second later is 0x00420001. A compact date is 24 bits,
    // low byte first: month in bits 0 to 3, year minus 1900 from bit 4, day in the top 5, so 3,
    // 124 and 15 give 0x7807C3.
    const Case cases[] = {
        {"pushByte", 1, [](WriteCursor& c) { pushByte(c, 0xA5); }, "A5"},
        {"pushShort", 2, [](WriteCursor& c) { pushShort(c, 0x1234); }, "3412"},
        {"pushReverseShort", 2, [](WriteCursor& c) { pushReverseShort(c, 0x1234); }, "1234"},
        {"pushLong", 4, [](WriteCursor& c) { pushLong(c, 0x12345678); }, "78563412"},
        {"pushReverseLong", 4, [](WriteCursor& c) { pushReverseLong(c, 0x12345678); }, "12345678"},
        {"pushReverseSignedLong", 4, [](WriteCursor& c) { pushReverseSignedLong(c, -2); }, "FFFFFFFE"},
        {"pushDateC 2024-03-15", 2, [](WriteCursor& c) { pushDateC(c, Date(2024, 3, 15)); }, "6F44"},
        {"pushReverseDateC 2024-03-15", 2, [](WriteCursor& c) { pushReverseDateC(c, Date(2024, 3, 15)); }, "446F"},
        {"pushDateC 1990-01-02", 2, [](WriteCursor& c) { pushDateC(c, Date(1990, 1, 2)); }, "2200"},
        {"pushDateC 1990-01-01 is empty", 2, [](WriteCursor& c) { pushDateC(c, Date(1990, 1, 1)); }, "0000"},
        {"pushDateC 1985-01-01 is empty", 2, [](WriteCursor& c) { pushDateC(c, Date(1985, 1, 1)); }, "0000"},
        {"pushDateC 1989-12-31 year 0", 2, [](WriteCursor& c) { pushDateC(c, Date(1989, 12, 31)); }, "9F01"},
        {"pushDateC 2150 clamps to 2117", 2, [](WriteCursor& c) { pushDateC(c, Date(2150, 5, 5)); }, "A5FE"},
        {"pushDateC2 2024-03-15", 2, [](WriteCursor& c) { pushDateC2(c, Date(2024, 3, 15)); }, "6F1C"},
        {"pushReverseDateC2 2024-03-15", 2, [](WriteCursor& c) { pushReverseDateC2(c, Date(2024, 3, 15)); }, "1C6F"},
        {"pushReverseDateC2 2009-12-31", 2, [](WriteCursor& c) { pushReverseDateC2(c, Date(2009, 12, 31)); }, "0000"},
        {"pushReverseDateC2 2010-01-01", 2, [](WriteCursor& c) { pushReverseDateC2(c, Date(2010, 1, 1)); }, "0000"},
        {"pushReverseDateC2 2010-06-01", 2, [](WriteCursor& c) { pushReverseDateC2(c, Date(2010, 6, 1)); }, "00C1"},
        {"pushReverseDateC2 2080 clamps to 2073", 2, [](WriteCursor& c) { pushReverseDateC2(c, Date(2080, 5, 5)); },
         "7EA5"},
        {"pushTimeC 13:45:31", 2, [](WriteCursor& c) { pushTimeC(c, Time(13, 45, 31)); }, "AF6D"},
        {"pushDateTimeC", 4, [](WriteCursor& c) { pushDateTimeC(c, at(2024, 3, 15, 13, 45, 31)); }, "6F44AF6D"},
        {"pushDateTimeC empty date, time kept", 4, [](WriteCursor& c) { pushDateTimeC(c, at(1990, 1, 1, 0, 0, 2)); },
         "00000100"},
        {"pushReverseDateTimeC2", 4, [](WriteCursor& c) { pushReverseDateTimeC2(c, at(2024, 3, 15, 13, 45, 30)); },
         "38DEDB5E"},
        {"pushInvertedDateTimeC2", 4, [](WriteCursor& c) { pushInvertedDateTimeC2(c, at(2024, 3, 15, 13, 45, 30)); },
         "5EDBDE38"},
        {"pushReverseDateTimeC2 2010-01-01 00:00:00", 4,
         [](WriteCursor& c) { pushReverseDateTimeC2(c, at(2010, 1, 1, 0, 0, 0)); }, "00000000"},
        {"pushInvertedDateTimeC2 2009-12-31 23:59:59", 4,
         [](WriteCursor& c) { pushInvertedDateTimeC2(c, at(2009, 12, 31, 23, 59, 59)); }, "00000000"},
        {"pushReverseDateTimeC2 2010-01-01 00:00:01", 4,
         [](WriteCursor& c) { pushReverseDateTimeC2(c, at(2010, 1, 1, 0, 0, 1)); }, "00420001"},
        {"pushCompactDate", 3, [](WriteCursor& c) { pushCompactDate(c, Date(2024, 3, 15)); }, "C30778"},
        {"pushCompactDate before 1900", 3, [](WriteCursor& c) { pushCompactDate(c, Date(1850, 2, 1)); }, "020008"},
        {"pushReverseBCDDate", 4, [](WriteCursor& c) { pushReverseBCDDate(c, Date(2024, 1, 31)); }, "20240131"},
        {"pushDate", 10,
         [](WriteCursor& c) { pushDate(c, DateTime(Date(2024, 3, 15), Time(13, 45, 30, 120))); },
         "78001E2D0D000F03E807"},
        {"pushString cut", 4, [](WriteCursor& c) { pushString(c, "ABCDEF", 4); }, "41424344"},
        {"pushString filled", 4, [](WriteCursor& c) { pushString(c, "AB", 4); }, "41420000"},
        {"pushHexString", 2, [](WriteCursor& c) { pushHexString(c, "0aff", 2); }, "0AFF"},
        {"pushHexString odd text", 2, [](WriteCursor& c) { pushHexString(c, "0AF", 2); }, "0A0F"},
        {"pushHexString 1G", 1, [](WriteCursor& c) { pushHexString(c, "1G", 1); }, "01"},
        {"pushHexString G1", 1, [](WriteCursor& c) { pushHexString(c, "G1", 1); }, "00"},
        {"pushInstanceID", 4, [](WriteCursor& c) { pushInstanceID(c, "0102", 4); }, "00000201"},
        {"pushInstanceID n=2", 2, [](WriteCursor& c) { pushInstanceID(c, "0102", 2); }, "0201"},
        {"pushInstanceID cut", 1, [](WriteCursor& c) { pushInstanceID(c, "0102", 1); }, "01"},
        {"pushVector", 3, [](WriteCursor& c) { pushVector(c, hex("010203")); }, "010203"},
    };
    // Hex text is converted pair by pair, and a pair ends at its first non-digit: 1G gives 01, G1
    // gives 00 and the lone F of 0AF gives 0F. pushInstanceID stores the text's bytes in reverse,
    // with zeros in front when the field is longer: 0102 in 4 bytes is 00 00 02 01, and in 1 byte
    // only the text's first byte, 01, remains.
    for (const auto& tc : cases) EXPECT_EQ(String::toHex(pushed(tc.size, tc.push)), tc.bytes) << tc.what;
}

// An empty date comes back as 1990-01-01, the same date a DateC of year 0, month 1, day 1 would
// mean, so a caller cannot tell the two apart from the result.
TEST(CardUtils, DatePopsAndTheirEmptyTests)
{
    struct Case {
        const char* what;
        const char* bytes;
        std::function<Date(ReadCursor&)> pop;
        const char* date;
    };
    // The popDateC rows follow from the bits alone: A3 00 is 0x00A3, year 0, month 5, day 3, so
    // 1990-05-03, and 00 00 reaches 1990-01-01 only because month 0 and day 0 are raised to 1. DF
    // 44 is 0x44DF, year 34, month 6, day 31, which rolls over to 1 July 2024.
    const Case cases[] = {
        {"popDateC", "6F44", popDateC, "2024-03-15"},
        {"popReverseDateC", "446F", popReverseDateC, "2024-03-15"},
        {"popDateC of 00 00", "0000", popDateC, "1990-01-01"},
        {"popDateC of a year 0 day", "9F01", popDateC, "1990-12-31"},
        // popDateC has no empty test, popReverseDateC has.
        {"popDateC A3 00", "A300", popDateC, "1990-05-03"},
        {"popReverseDateC 00 A3", "00A3", popReverseDateC, "1990-01-01"},
        {"popDateC clamped year", "A5FE", popDateC, "2117-05-05"},
        {"popReverseDateC2", "1C6F", popReverseDateC2, "2024-03-15"},
        {"popReverseDateC2 year 0 is empty", "00C1", popReverseDateC2, "1990-01-01"},
        {"popReverseDateC2 ignores bit 15", "9C6F", popReverseDateC2, "2024-03-15"},
        {"popReverseDateC2 clamped year", "7EA5", popReverseDateC2, "2073-05-05"},
        {"popCompactDate", "C30778", popCompactDate, "2024-03-15"},
        {"popReverseBCDDate", "20240131", popReverseBCDDate, "2024-01-31"},
        // Out-of-range fields normalise: month 0 and day 0 become 1, 31 June is 1 July.
        {"popDateC month 0 day 0", "0044", popDateC, "2024-01-01"},
        {"popDateC 31 June", "DF44", popDateC, "2024-07-01"},
    };
    for (const auto& tc : cases) {
        const Bytes record = hex(tc.bytes);
        ReadCursor c(record);
        EXPECT_EQ(ymd(tc.pop(c)), tc.date) << tc.what;
        // A pop must consume its whole field even when the value is empty, or the next field of a
        // record would be read from the wrong place.
        EXPECT_EQ(c.left(), 0u) << tc.what;
    }
}

TEST(CardUtils, TimePopsKeepTheTimeOfAnEmptyDate)
{
    struct Case {
        const char* what;
        const char* bytes;
        std::function<DateTime(ReadCursor&)> pop;
        const char* stamp;
    };
    // The first three rows hold the same 0x38DEDB5E in three byte orders: high byte first, low
    // byte first, and as two 16-bit words, date word first, each with its low byte first. In the
    // year 0 rows the date turns into 1990-01-01 while the time bits are still used, so 0x00420001
    // keeps its one second.
    const Case cases[] = {
        {"popReverseDateTimeC2", "38DEDB5E", popReverseDateTimeC2, "2024-03-15 13:45:30"},
        {"popInvertedDateTimeC2", "5EDBDE38", popInvertedDateTimeC2, "2024-03-15 13:45:30"},
        {"popDateTimeC2 plain order", "DE385EDB", popDateTimeC2, "2024-03-15 13:45:30"},
        {"popReverseDateTimeC2 year 0", "00420001", popReverseDateTimeC2, "1990-01-01 00:00:01"},
        {"popInvertedDateTimeC2 year 0", "01004200", popInvertedDateTimeC2, "1990-01-01 00:00:01"},
        {"popDateTimeC2 year 0", "42000100", popDateTimeC2, "1990-01-01 00:00:01"},
        {"popDateTimeC", "6F44AF6D", popDateTimeC, "2024-03-15 13:45:30"},
        {"popDateTimeC no empty test", "A3000000", popDateTimeC, "1990-05-03 00:00:00"},
        {"popDate", "78001E2D0D000F03E807", popDate, "2024-03-15 13:45:30"},
        {"popDate byte 5 ignored", "FFFF1E2D0DAA0F03E807", popDate, "2024-03-15 13:45:30"},
    };
    for (const auto& tc : cases) {
        const Bytes record = hex(tc.bytes);
        ReadCursor c(record);
        EXPECT_EQ(stamp(tc.pop(c)), tc.stamp) << tc.what;
        EXPECT_EQ(c.left(), 0u) << tc.what;
    }

    // TimeC keeps even seconds only; a second field of 30 or 31 is the next minute.
    const Bytes timeC = hex("AF6D" "BE6D" "BF6D");
    // The three words differ in their low 5 bits, which are 15, 30 and 31. Doubled they are 30, 60
    // and 62 seconds, so the last two carry into minute 46 instead of being refused.
    ReadCursor c(timeC);
    EXPECT_EQ(popTimeC(c).toString("%H:%M:%S"), "13:45:30");
    EXPECT_EQ(popTimeC(c).toString("%H:%M:%S"), "13:46:00");
    EXPECT_EQ(popTimeC(c).toString("%H:%M:%S"), "13:46:02");

    // The extended date-time carries the UTC offset, signed minutes.
    const Bytes extended = hex("C4FF1E2D0D000F03E807");
    ReadCursor e(extended);
    // C4 FF is 0xFFC4, which is -60 as a signed 16-bit count of minutes; utcOffset() gives it in
    // seconds, hence -3600.
    EXPECT_EQ(popDate(e).utcOffset(), -60 * 60);
}

TEST(CardUtils, IntegerPops)
{
    // Seven fields lie back to back, 2+2+4+4+4+4+3 = 23 bytes, and one cursor walks them. A pop
    // that took a wrong width would therefore upset the ones after it as well as the final left()
    // check.
    const Bytes record = hex("3412" "1234" "78563412" "12345678" "FEFFFFFF" "FFFFFFFE" "0A0B0C");
    ReadCursor c(record);
    EXPECT_EQ(popShort(c), 0x1234);
    EXPECT_EQ(popReverseShort(c), 0x1234);
    EXPECT_EQ(popLong(c), 0x12345678u);
    EXPECT_EQ(popReverseLong(c), 0x12345678u);
    EXPECT_EQ(popSignedLong(c), -2);
    EXPECT_EQ(popReverseSignedLong(c), -2);
    // The vector's bytes come out last first, 0A 0B 0C as 0C 0B 0A; the digits inside a byte keep
    // their order.
    EXPECT_EQ(popReverseVector(c, 3), hex("0C0B0A"));
    EXPECT_EQ(c.left(), 0u);
}

TEST(CardUtils, TextAndIdentifierFields)
{
    const Bytes record = hex("204142004300" "0AFF" "01020304" "0201");
    ReadCursor c(record);
    // The field is 20 41 42 00 43 00. The leading space and the closing zero byte are trimmed,
    // while the zero between B and C stays. The expected string needs its explicit length of 4,
    // because the literal alone would end at that zero.
    EXPECT_EQ(popString(c, 6), std::string("AB\0C", 4));
    EXPECT_EQ(popHexString(c, 2), "0AFF");
    // An instance identifier is shown with its stored bytes in reverse, so 01 02 03 04 reads
    // 04030201. This is the inverse of pushInstanceID.
    EXPECT_EQ(popInstanceID(c, 4), "04030201");
    EXPECT_EQ(popInstanceID(c, 2), "0102");

    // A hex text too short for its field: the bytes before the missing digit are written,
    // then an error names the position and the text's length.
    for (size_t n : {2u, 3u}) {
        // Both sizes fail at the same place: the text's two digits fill byte 0, and byte 1 would
        // start at position 2, where the text ends. The wanted size does not change the message.
        Bytes out(n, 0xEE);
        WriteCursor w(out);
        try {
            pushHexString(w, "0A", n);
            ADD_FAILURE() << "no error for n=" << n;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "pushHexString: position 2 is past the end of the text (length 2)");
        }
        // Unlike the codecs that find their record too short, this failure leaves a partial write:
        // byte 0 holds 0A and the rest is untouched. A caller that catches the error must not take
        // the record as unchanged.
        Bytes expected(n, 0xEE);
        expected[0] = 0x0A;
        EXPECT_EQ(out, expected) << n;
    }

    Bytes out(2, 0xEE);
    WriteCursor w(out);
    // One text has an odd number of digits, the other a character that is not a digit. Both are
    // refused before a byte is written, so the same buffer and cursor can serve both rounds.
    // pushHexString, by contrast, accepts such text.
    for (const char* bad : {"010", "0G"}) {
        EXPECT_THROW(pushInstanceID(w, bad, 2), std::invalid_argument) << bad;
        EXPECT_EQ(out, Bytes(2, 0xEE)) << bad;
    }
}

// Every codec, asked for one byte more than its window holds: std::out_of_range, the window's
// neighbours untouched, the cursor where it was. The window sits inside a larger vector, so a
// codec that ignored the window's end would change a guard byte (and a plain vector of the
// window's size would show it to ASan).
TEST(CardUtils, NoCodecPassesItsRecordEnd)
{
    // A null pop or push marks a direction this table does not exercise; the loop skips it by
    // testing the std::function.
    struct Codec {
        const char* name;
        size_t size;
        std::function<void(ReadCursor&)> pop;
        std::function<void(WriteCursor&)> push;
    };
    // The lambdas below hold this by reference, so it has to outlive the table.
    const DateTime dt = at(2024, 3, 15, 13, 45, 30);
    const Codec codecs[] = {
        {"byte", 1, [](ReadCursor& c) { popByte(c); }, [](WriteCursor& c) { pushByte(c, 1); }},
        {"short", 2, [](ReadCursor& c) { popShort(c); }, [](WriteCursor& c) { pushShort(c, 1); }},
        {"reverseShort", 2, [](ReadCursor& c) { popReverseShort(c); }, [](WriteCursor& c) { pushReverseShort(c, 1); }},
        {"long", 4, [](ReadCursor& c) { popLong(c); }, [](WriteCursor& c) { pushLong(c, 1); }},
        {"reverseLong", 4, [](ReadCursor& c) { popReverseLong(c); }, [](WriteCursor& c) { pushReverseLong(c, 1); }},
        {"signedLong", 4, [](ReadCursor& c) { popSignedLong(c); }, nullptr},
        {"reverseSignedLong", 4, [](ReadCursor& c) { popReverseSignedLong(c); },
         [](WriteCursor& c) { pushReverseSignedLong(c, 1); }},
        {"dateC", 2, [](ReadCursor& c) { popDateC(c); }, [](WriteCursor& c) { pushDateC(c, Date(2024, 1, 2)); }},
        {"reverseDateC", 2, [](ReadCursor& c) { popReverseDateC(c); },
         [](WriteCursor& c) { pushReverseDateC(c, Date(2024, 1, 2)); }},
        {"dateC2", 2, nullptr, [](WriteCursor& c) { pushDateC2(c, Date(2024, 1, 2)); }},
        {"reverseDateC2", 2, [](ReadCursor& c) { popReverseDateC2(c); },
         [](WriteCursor& c) { pushReverseDateC2(c, Date(2024, 1, 2)); }},
        {"timeC", 2, [](ReadCursor& c) { popTimeC(c); }, [](WriteCursor& c) { pushTimeC(c, Time(1, 2, 3)); }},
        {"dateTimeC", 4, [](ReadCursor& c) { popDateTimeC(c); }, [&](WriteCursor& c) { pushDateTimeC(c, dt); }},
        {"dateTimeC2", 4, [](ReadCursor& c) { popDateTimeC2(c); }, nullptr},
        {"invertedDateTimeC2", 4, [](ReadCursor& c) { popInvertedDateTimeC2(c); },
         [&](WriteCursor& c) { pushInvertedDateTimeC2(c, dt); }},
        {"reverseDateTimeC2", 4, [](ReadCursor& c) { popReverseDateTimeC2(c); },
         [&](WriteCursor& c) { pushReverseDateTimeC2(c, dt); }},
        {"date", 10, [](ReadCursor& c) { popDate(c); }, [&](WriteCursor& c) { pushDate(c, dt); }},
        {"reverseBCDDate", 4, [](ReadCursor& c) { popReverseBCDDate(c); },
         [](WriteCursor& c) { pushReverseBCDDate(c, Date(2024, 1, 2)); }},
        {"compactDate", 3, [](ReadCursor& c) { popCompactDate(c); },
         [](WriteCursor& c) { pushCompactDate(c, Date(2024, 1, 2)); }},
        {"string", 5, [](ReadCursor& c) { popString(c, 5); }, [](WriteCursor& c) { pushString(c, "ABCDEFG", 5); }},
        {"hexString", 3, [](ReadCursor& c) { popHexString(c, 3); },
         [](WriteCursor& c) { pushHexString(c, "010203", 3); }},
        {"instanceID", 3, [](ReadCursor& c) { popInstanceID(c, 3); },
         [](WriteCursor& c) { pushInstanceID(c, "010203", 3); }},
        {"vector", 3, [](ReadCursor& c) { popVector(c, 3); }, [](WriteCursor& c) { pushVector(c, {1, 2, 3}); }},
        {"reverseVector", 3, [](ReadCursor& c) { popReverseVector(c, 3); }, nullptr},
    };
    for (const auto& codec : codecs) {
        // Each window from 0 bytes to one less than the codec's size is tried. A 4-byte codec thus
        // meets 0, 1, 2 and 3 bytes, which catches one that checks its room only for its first
        // byte or word.
        for (size_t window = 0; window < codec.size; ++window) {
            if (codec.push) {
                // The window lies between one guard byte on each side. Since the whole vector must
                // still be EE after the throw, the window itself may not be written in part
                // either: the check for room has to come before the first write.
                Bytes guarded(window + 2, 0xEE);
                WriteCursor c(guarded.begin() + 1, guarded.begin() + 1 + static_cast<std::ptrdiff_t>(window));
                EXPECT_THROW(codec.push(c), std::out_of_range) << codec.name << " window " << window;
                EXPECT_EQ(guarded, Bytes(window + 2, 0xEE)) << codec.name;
                EXPECT_EQ(c.offset(), 0u) << codec.name;

                // The same push again, now over a vector with no spare bytes, so a write past the
                // end leaves the container and a memory checker can see it.
                Bytes exact(window, 0xEE);
                WriteCursor e(exact);
                EXPECT_THROW(codec.push(e), std::out_of_range) << codec.name;
                EXPECT_EQ(exact.size(), window) << codec.name;
            }
            if (codec.pop) {
                const Bytes exact(window, 0x11);
                ReadCursor c(exact);
                EXPECT_THROW(codec.pop(c), std::out_of_range) << codec.name << " window " << window;
                // An unmoved cursor means that a caller may catch the error and still know where
                // the failed field begins.
                EXPECT_EQ(c.offset(), 0u) << codec.name;
            }
        }
    }

    // The message names the codec and where it stood.
    const Bytes three(3);
    // Of three bytes the first popShort takes two, so the second stands at offset 2 with 1 byte
    // left, the numbers the message must give.
    ReadCursor c(three);
    popShort(c);
    try {
        popShort(c);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "popShort: 2 bytes at offset 2 pass the end of the record (1 left)");
    }
}

// A record walked field by field with pushes reads back through the matching pops.
TEST(CardUtils, RecordRoundTrip)
{
    // The fields take 2+4+2+2+2+4+4+3+6+3+4 = 36 of the 40 bytes, so 4 must be left after writing
    // and again after reading.
    Bytes record(40);
    WriteCursor w(record);
    pushReverseShort(w, 0xBEEF);
    pushLong(w, 123456789);
    pushDateC(w, Date(2031, 12, 24));
    // The values are chosen to survive their packing: TimeC needs an even second, and the C2 dates
    // must lie after year 0 of their field, 2010, and no later than 2073. The leap days of 2040
    // and 2024 check that the date is not normalised away.
    pushTimeC(w, Time(23, 59, 58));
    pushReverseDateC2(w, Date(2040, 2, 29));
    pushReverseDateTimeC2(w, at(2024, 2, 29, 6, 7, 8));
    pushInvertedDateTimeC2(w, at(2072, 12, 31, 23, 59, 59));
    pushCompactDate(w, Date(2099, 9, 9));
    // The name is two bytes shorter than its field; pushString fills them with zeros and popString
    // trims them, which is why ZONE comes back without padding.
    pushString(w, "ZONE", 6);
    pushInstanceID(w, "A1B2C3", 3);
    pushReverseBCDDate(w, Date(1999, 12, 31));
    // An ASSERT, because reading on after a wrong field width would only add misleading failures.
    ASSERT_EQ(w.left(), 4u);

    ReadCursor r(record);
    EXPECT_EQ(popReverseShort(r), 0xBEEF);
    EXPECT_EQ(popLong(r), 123456789u);
    EXPECT_EQ(ymd(popDateC(r)), "2031-12-24");
    EXPECT_EQ(popTimeC(r).toString("%H:%M:%S"), "23:59:58");
    EXPECT_EQ(ymd(popReverseDateC2(r)), "2040-02-29");
    EXPECT_EQ(stamp(popReverseDateTimeC2(r)), "2024-02-29 06:07:08");
    EXPECT_EQ(stamp(popInvertedDateTimeC2(r)), "2072-12-31 23:59:59");
    EXPECT_EQ(ymd(popCompactDate(r)), "2099-09-09");
    EXPECT_EQ(popString(r, 6), "ZONE");
    EXPECT_EQ(popInstanceID(r, 3), "A1B2C3");
    EXPECT_EQ(ymd(popReverseBCDDate(r)), "1999-12-31");
    EXPECT_EQ(r.left(), 4u);
}

} // namespace
