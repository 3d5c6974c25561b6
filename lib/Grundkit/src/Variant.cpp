/*
 * Turns C++ values into a text plus a type tag, and parses that text again whenever a number, flag
 * or map is read. Numbers, flags and maps are printed once, in the constructors; the matching
 * assignment operators build a temporary Variant and move it in, so both ways follow the same
 * printing rules. Reads go by the text and ignore the tag, except toMap, which parses only under
 * the Map tag. No parsed result is cached, so text and tag are the whole state.
 */
#include "Variant.h"

#include <ios>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "String.h"
#include "VariantMap.h"

namespace {

// Runs inside the initialiser lists, so a null pointer is turned into an exception before
// std::string sees it, where it would be undefined behaviour.
const char* checked(const char* text)
{
    if (text == nullptr)
        throw std::logic_error("Variant: construction from a null const char*");
    return text;
}

// Reads the same digits as String::toInteger with base 0, but into an unsigned 64-bit
// value, so texts above the signed limit keep their value. Only used for texts that
// carry no minus sign.
unsigned long readUnsigned(const std::string& text)
{
    std::ios_base::fmtflags base = std::ios_base::dec;
    // The prefix is cut off because the stream gets its base explicitly: "0x1F" leaves "1F", read
    // as hex 31, and "017" leaves "17", read as octal 15.
    size_t skip = 0;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        base = std::ios_base::hex;
        skip = 2;
    } else if (!text.empty() && text[0] == '0') {
        base = std::ios_base::oct;
        skip = 1;
    }
    std::istringstream in(text.substr(skip));
    // Keeps the digit grouping of a global locale out of the parse.
    in.imbue(std::locale::classic());
    in.setf(base, std::ios_base::basefield);
    // The text "0" takes the octal branch and leaves nothing to extract, so this initial 0 is the
    // result.
    unsigned long long value = 0;
    in >> value; // out of range: failbit with the largest value, which is the saturation wanted
    return static_cast<unsigned long>(value);
}

} // namespace

Variant::Variant() : m_type(Null) {}
Variant::Variant(const std::string& text) : m_text(text), m_type(Text) {}
Variant::Variant(const char* text) : m_text(checked(text)), m_type(Text) {}
Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}
Variant::Variant(char value) : m_text(std::to_string(static_cast<int>(value))), m_type(Int) {}
Variant::Variant(unsigned char value) : m_text(std::to_string(value)), m_type(UInt) {}
Variant::Variant(short value) : m_text(std::to_string(value)), m_type(Int) {}
Variant::Variant(unsigned short value) : m_text(std::to_string(value)), m_type(UInt) {}
Variant::Variant(int value) : m_text(std::to_string(value)), m_type(Int) {}
Variant::Variant(unsigned int value) : m_text(std::to_string(value)), m_type(UInt) {}
Variant::Variant(long value) : m_text(std::to_string(value)), m_type(Int) {}
Variant::Variant(unsigned long value) : m_text(std::to_string(value)), m_type(UInt) {}
Variant::Variant(double value) : m_text(String::fromDouble(value)), m_type(Double) {}
Variant::Variant(bool value) : m_text(String::fromBool(value)), m_type(Bool) {}
Variant::Variant(const VariantMap& map) : m_text(map.toJson().dump()), m_type(Map) {}

Variant& Variant::operator=(const std::string& text)
{
    m_text = text;
    m_type = Text;
    return *this;
}

Variant& Variant::operator=(const char* text)
{
    // checked() throws before either member is written, so text and tag stay a matching pair.
    m_text = checked(text);
    m_type = Text;
    return *this;
}

Variant& Variant::operator=(char value) { return *this = Variant(value); }
// The cast selects the int constructor: 200 becomes "200" tagged Int, which is unequal to a
// Variant constructed from the same unsigned char.
Variant& Variant::operator=(unsigned char value) { return *this = Variant(static_cast<int>(value)); }
Variant& Variant::operator=(short value) { return *this = Variant(value); }
Variant& Variant::operator=(unsigned short value) { return *this = Variant(static_cast<int>(value)); }
Variant& Variant::operator=(int value) { return *this = Variant(value); }
Variant& Variant::operator=(unsigned int value) { return *this = Variant(value); }
Variant& Variant::operator=(long value) { return *this = Variant(value); }
Variant& Variant::operator=(unsigned long value) { return *this = Variant(value); }
Variant& Variant::operator=(double value) { return *this = Variant(value); }
Variant& Variant::operator=(bool value) { return *this = Variant(value); }
Variant& Variant::operator=(const VariantMap& map) { return *this = Variant(map); }

long Variant::toInt() const
{
    return String::toInteger(m_text, 0);
}

unsigned long Variant::toUInt() const
{
    int64_t value = String::toInteger(m_text, 0);
    // Below the signed limit the signed reading is exact (negatives wrap as two's
    // complement); only a saturated reading needs the unsigned one.
    if (value != std::numeric_limits<int64_t>::max())
        return static_cast<unsigned long>(value);
    // "18446744073709551615" saturates in the signed reading and is read in full here. A text of
    // exactly 9223372036854775807 also arrives here and gives the same number.
    return readUnsigned(m_text);
}

double Variant::toDouble() const
{
    return String::toDouble(m_text);
}

bool Variant::toBool() const
{
    return String::toBool(m_text);
}

VariantMap Variant::toMap() const
{
    VariantMap map;
    if (m_type == Map)
        map.fromJson(nlohmann::json::parse(m_text));
    return map;
}

bool operator==(const Variant& a, const Variant& b)
{
    // No numeric comparison takes place: Int "5" differs from UInt "5", and Text "0x10" differs
    // from Text "16".
    return a.m_type == b.m_type && a.m_text == b.m_text;
}

bool operator!=(const Variant& a, const Variant& b)
{
    return !(a == b);
}
