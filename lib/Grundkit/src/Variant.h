#pragma once

#include <cstdint>
#include <string>

class VariantMap;

// One value held as its printed text plus a tag saying what the text stands for. Reading
// it as another kind always works (the text is parsed on every call); the tag decides how
// the value goes back into JSON and takes part in equality.
class Variant {
public:
    enum Type : int32_t {
        Null = 0,
        Text = 1,
        Int = 2,
        UInt = 3,
        Double = 4,
        Bool = 5,
        Map = 6, // a VariantMap written as compact JSON
    };

    Variant();
    Variant(const Variant&) = default;
    Variant(Variant&&) noexcept = default;
    Variant(const std::string& text);
    // Throws std::logic_error for a null pointer.
    Variant(const char* text);
    // Pairs any text with any tag, also numbers outside the enumeration (SQLite rows).
    Variant(const std::string& text, Type type);
    // A char is always a number, never a character.
    Variant(char value);
    Variant(unsigned char value);
    Variant(short value);
    Variant(unsigned short value);
    Variant(int value);
    Variant(unsigned int value);
    Variant(long value);
    Variant(unsigned long value);
    Variant(double value);
    Variant(bool value);
    // Raises what VariantMap::toJson raises, and the JSON library's type error 316 for text
    // that is not valid UTF-8. An empty map gives "null".
    Variant(const VariantMap& map);

    Variant& operator=(const Variant&) = default;
    Variant& operator=(Variant&&) noexcept = default;
    Variant& operator=(const std::string& text);
    // Throws std::logic_error for a null pointer and keeps the old value.
    Variant& operator=(const char* text);
    Variant& operator=(char value);
    // The two small unsigned types are tagged Int when assigned (UInt when constructed).
    Variant& operator=(unsigned char value);
    Variant& operator=(short value);
    Variant& operator=(unsigned short value);
    Variant& operator=(int value);
    Variant& operator=(unsigned int value);
    Variant& operator=(long value);
    Variant& operator=(unsigned long value);
    Variant& operator=(double value);
    Variant& operator=(bool value);
    Variant& operator=(const VariantMap& map);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Null; }

    std::string toString() const { return m_text; }
    // Base 0 ("0x" hex, leading '0' octal, else decimal), saturating at the int64 limits.
    long toInt() const;
    // The same base rules read as unsigned 64-bit, saturating at 18446744073709551615, so a
    // stored UInt reads back whole; a negative text gives its two's complement ('-1' is
    // 18446744073709551615).
    unsigned long toUInt() const;
    double toDouble() const;
    bool toBool() const;
    // Only the Map tag is parsed (JSON library's parse error for bad text, std::out_of_range
    // for JSON nested deeper than a VariantMap takes); every other tag gives an empty map.
    VariantMap toMap() const;

    operator std::string() const { return m_text; }
    operator long() const { return toInt(); }
    operator unsigned long() const { return toUInt(); }
    // Narrower integers keep the low bits of the 64-bit reading.
    operator char() const { return static_cast<char>(toInt()); }
    operator unsigned char() const { return static_cast<unsigned char>(toInt()); }
    operator short() const { return static_cast<short>(toInt()); }
    operator unsigned short() const { return static_cast<unsigned short>(toInt()); }
    operator int() const { return static_cast<int>(toInt()); }
    operator unsigned int() const { return static_cast<unsigned int>(toInt()); }
    operator double() const { return toDouble(); }
    operator bool() const { return toBool(); }

private:
    friend bool operator==(const Variant& a, const Variant& b);

    std::string m_text;
    Type m_type;
};

// Equal when text (byte for byte) and tag are equal.
bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);

// Anyone holding a Variant can use what toMap() returns.
#include "VariantMap.h"
