#pragma once

#include "Date.h"
#include "DateTime.h"
#include "Time.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// Card-data byte codecs: one fixed-width field of a binary card record read (pop) or written
// (push) at a cursor, which then stands behind the field. The caller sizes the record first;
// no codec resizes it. A codec that would pass the record's end throws std::out_of_range and
// touches nothing.
//
// Byte orders in the names: none is little-endian, `Reverse` big-endian, `Inverted`
// (DateTimeC2 only) the 32-bit value little-endian.

[[noreturn]] void cursorPassesEnd(const char* codec, size_t n, size_t offset, size_t left);

// A position in a record, with the record's bounds: the iterator the codecs move, and the
// window [begin, end) that no codec passes. ReadCursor reads a record, WriteCursor writes one.
template <bool Writable>
class RecordCursor {
public:
    using Record = std::conditional_t<Writable, std::vector<uint8_t>, const std::vector<uint8_t>>;
    using Iterator =
        std::conditional_t<Writable, std::vector<uint8_t>::iterator, std::vector<uint8_t>::const_iterator>;

    explicit RecordCursor(Record& record) : RecordCursor(record.begin(), record.end()) {}
    RecordCursor(const std::vector<uint8_t>&& record) = delete; // would dangle
    // A part of a record, [from, to).
    RecordCursor(Iterator from, Iterator to) : it(from), m_begin(from), m_end(to) {}

    size_t offset() const { return static_cast<size_t>(it - m_begin); }
    Iterator end() const { return m_end; }
    size_t left() const { return it > m_end ? 0 : static_cast<size_t>(m_end - it); }
    // Throws std::out_of_range, naming the codec, when fewer than n bytes are left.
    void need(size_t n, const char* codec) const
    {
        if (it < m_begin || n > left()) cursorPassesEnd(codec, n, offset(), left());
    }

    Iterator it;

private:
    Iterator m_begin;
    Iterator m_end;
};

using ReadCursor = RecordCursor<false>;
using WriteCursor = RecordCursor<true>;

// Integers.
uint8_t popByte(ReadCursor& c);
void pushByte(WriteCursor& c, uint8_t value);
uint16_t popShort(ReadCursor& c);
void pushShort(WriteCursor& c, uint16_t value);
uint16_t popReverseShort(ReadCursor& c);
void pushReverseShort(WriteCursor& c, uint16_t value);
uint32_t popLong(ReadCursor& c);
void pushLong(WriteCursor& c, uint32_t value);
uint32_t popReverseLong(ReadCursor& c);
void pushReverseLong(WriteCursor& c, uint32_t value);
int32_t popSignedLong(ReadCursor& c);
int32_t popReverseSignedLong(ReadCursor& c);
void pushReverseSignedLong(WriteCursor& c, int32_t value);

// Packed dates and times. The null date 1990-01-01 is what the readers with an empty test
// return for an empty field; the writers store an empty value as zero bytes.
Date popDateC(ReadCursor& c);
void pushDateC(WriteCursor& c, const Date& date);
Date popReverseDateC(ReadCursor& c);
void pushReverseDateC(WriteCursor& c, const Date& date);
void pushDateC2(WriteCursor& c, const Date& date);
Date popReverseDateC2(ReadCursor& c);
void pushReverseDateC2(WriteCursor& c, const Date& date);
Time popTimeC(ReadCursor& c);
void pushTimeC(WriteCursor& c, const Time& time);
DateTime popDateTimeC(ReadCursor& c);
void pushDateTimeC(WriteCursor& c, const DateTime& value);
DateTime popDateTimeC2(ReadCursor& c);
DateTime popInvertedDateTimeC2(ReadCursor& c);
void pushInvertedDateTimeC2(WriteCursor& c, const DateTime& value);
DateTime popReverseDateTimeC2(ReadCursor& c);
void pushReverseDateTimeC2(WriteCursor& c, const DateTime& value);
// Ten bytes: UTC offset in minutes (0xFFFF none), second, minute, hour, 0, day, month, year.
DateTime popDate(ReadCursor& c);
void pushDate(WriteCursor& c, const DateTime& value);
Date popReverseBCDDate(ReadCursor& c);
void pushReverseBCDDate(WriteCursor& c, const Date& date);
Date popCompactDate(ReadCursor& c);
void pushCompactDate(WriteCursor& c, const Date& date);

// Text and bytes, n bytes each.
// Trimmed of white space and NUL at both ends; NULs inside stay.
std::string popString(ReadCursor& c, size_t n);
// Cut to n bytes or filled with NUL bytes.
void pushString(WriteCursor& c, const std::string& text, size_t n);
std::string popHexString(ReadCursor& c, size_t n);
// Byte i from the text's characters 2i and 2i+1 (leading hex digits only; none gives 0).
// Throws std::out_of_range, after writing the bytes before it, at the first byte whose
// first digit lies past the text.
void pushHexString(WriteCursor& c, const std::string& text, size_t n);
// The bytes in reverse order as upper-case hex ("04030201" for 01 02 03 04).
std::string popInstanceID(ReadCursor& c, size_t n);
// Hex text (String::fromHex rules) zero-filled or cut to n bytes, written last byte first.
void pushInstanceID(WriteCursor& c, const std::string& text, size_t n);
std::vector<uint8_t> popVector(ReadCursor& c, size_t n);
void pushVector(WriteCursor& c, const std::vector<uint8_t>& data);
std::vector<uint8_t> popReverseVector(ReadCursor& c, size_t n);
