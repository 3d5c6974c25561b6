/*
 * Converts text to and from bytes, numbers, tokens and readable sizes, with static functions that
 * share no state. Case changes, case-blind comparison and trimming rest on the small byte helpers
 * at the top, and stream-based number conversion is pinned to the classic locale, so the process
 * locale does not change those results. Overloads that take a const text copy it and pass the copy
 * to the in-place overload, and tokenize() and split() both get their tokens from tokenizeV().
 */
#include "String.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

// The C library's isspace in the "C" locale, without depending on the process locale.
bool isSpace(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

unsigned char asciiUpper(unsigned char c)
{
    // Bytes from 0x80 up fall outside the range and pass unchanged, so multi-byte UTF-8 characters
    // survive a case change.
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

unsigned char asciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Reads like `stream >> int64_t` in the given basefield: white space skipped, optional
// sign, longest run of valid digits; 0 without digits, saturated at the limits on overflow.
int64_t readStream(const char* begin, const char* end, std::ios_base::fmtflags basefield)
{
    std::istringstream in(std::string(begin, end));
    // A stream starts with the global locale, which could accept digit grouping; the classic one
    // reads plain digits only.
    in.imbue(std::locale::classic());
    in.setf(basefield, std::ios_base::basefield);
    long long value = 0;
    in >> value;
    return value;
}

} // namespace

std::string String::format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over the same arguments needs its own
    // copy, made beforehand. Each return path has to end that copy with va_end.
    va_copy(again, args);
    int length = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    if (length < 1) {
        va_end(again);
        return std::string();
    }
    // vsnprintf returns the full length without the terminator, so 511 characters plus the NUL
    // just fill the 512-byte buffer. From 512 on the text was cut and is formatted again.
    if (length <= 511) {
        va_end(again);
        return std::string(buffer);
    }
    // One byte more than the text, because vsnprintf also writes the terminator; the resize below
    // drops it again.
    std::string out(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, again);
    va_end(again);
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string String::toHex(const std::vector<uint8_t>& data)
{
    return toHex(data.data(), data.size());
}

std::string String::toHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first: 0xA5 gives digits[10] and digits[5], "A5".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

std::vector<uint8_t> String::fromHex(const std::string& text)
{
    // Checked before the loop, which reads two characters per step and relies on i + 1 being a
    // valid index.
    if (text.size() % 2 != 0)
        throw std::invalid_argument("Odd length!");
    auto nibble = [](unsigned char c) -> uint8_t {
        c = asciiUpper(c);
        if (c >= '0' && c <= '9')
            return static_cast<uint8_t>(c - '0');
        if (c >= 'A' && c <= 'F')
            return static_cast<uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("Not a hex digit!");
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t high = nibble(static_cast<unsigned char>(text[i]));
        uint8_t low = nibble(static_cast<unsigned char>(text[i + 1]));
        // "1f" gives high 1 and low 15, so (1 << 4) | 15 = 0x1F. Both letter cases are accepted,
        // since nibble() upper-cases its input first.
        out.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return out;
}

bool String::toBool(const std::string& text)
{
    std::string lower = toLower(text);
    if (lower == "on" || lower == "true" || lower == "high" || lower == "1")
        return true;
    // Any text that begins with y counts as true, "Y" and "yes" alike. Nothing is trimmed, so "
    // on" is false, as is an empty text.
    return !lower.empty() && lower[0] == 'y';
}

std::string String::fromBool(bool value)
{
    return value ? "true" : "false";
}

// The one place that decides what a numeric text is (array indexes in path keys).
bool String::isNumeric(const std::string& text)
{
#ifdef VORN_DISPENSER_BUILD
    // The dispenser program's settings: a part with a sign ("-1", "+2") names a member.
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
#else
    if (text.empty())
        return false;
    // strtol would skip leading white space and accept " 5"; testing the first byte rules that
    // out.
    unsigned char first = static_cast<unsigned char>(text[0]);
    if (first != '+' && first != '-' && !(first >= '0' && first <= '9'))
        return false;
    // strtol's own range is irrelevant here: only whether it consumes the whole text.
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno to ERANGE for a long run of digits although it consumes them all. Such a
    // text still counts as numeric, and the caller's errno is put back.
    int savedErrno = errno;
    std::strtol(begin, &end, 10);
    errno = savedErrno;
    // A lone "+" converts nothing and leaves end at begin. "12a" stops at the letter, and a NUL
    // inside the text stops before text.size(); both are refused.
    return end != begin && end == begin + text.size();
#endif
}

std::string String::fromInteger(int64_t value, int base, int width, char fill)
{
    std::string digits;
    if (base == 16) {
        static const char hex[] = "0123456789abcdef";
        // Shifting an unsigned value brings in zeros, so the loop ends for negative input too: -1
        // becomes sixteen f digits. The do-while gives zero its single "0".
        uint64_t u = static_cast<uint64_t>(value);
        do {
            digits.insert(digits.begin(), hex[u & 0x0F]);
            u >>= 4;
        } while (u != 0);
    } else {
        digits = std::to_string(value);
    }
    // A width only pads and never shortens: 255 in base 16 with width 4 gives "00ff", and -5 in
    // base 10 with width 4 gives "00-5".
    if (width > 0 && static_cast<size_t>(width) > digits.size())
        digits.insert(0, static_cast<size_t>(width) - digits.size(), fill);
    return digits;
}

int64_t String::toInteger(const std::string& text, int base)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (base == 0) {
        // The prefix is looked at in the unchanged text: no white space skipped, and only
        // a lower-case 'x' announces hex ("0X1F" reads as octal and gives 0).
        if (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
            return readStream(begin + 2, end, std::ios_base::hex);
        // "017" reads "17" as octal, 15. For a plain "0" nothing is left to read, and the result
        // is 0 as well.
        if (!text.empty() && text[0] == '0')
            return readStream(begin + 1, end, std::ios_base::oct);
        // A sign in front hides any prefix: "-0x10" is read as decimal, stops at the x and gives
        // 0.
        return readStream(begin, end, std::ios_base::dec);
    }
    if (base == 8)
        return readStream(begin, end, std::ios_base::oct);
    if (base == 16)
        return readStream(begin, end, std::ios_base::hex);
    return readStream(begin, end, std::ios_base::dec);
}

std::string String::fromDouble(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The stream's default precision keeps six significant digits, so 3.14159265 becomes "3.14159"
    // and does not read back as the same value.
    out << value;
    return out.str();
}

double String::toDouble(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0.0;
    // Reading stops at the first character that does not fit, so "1.5 V" gives 1.5. A failed read
    // gives 0.0, which a caller cannot tell from a real zero.
    if (!(in >> value))
        return 0.0;
    return value;
}

// Jumps from the start of one token to the delimiter after it, so runs of delimiters yield
// nothing: ",a,,b" with "," gives "a" and "b". With no delimiters at all, a non-empty text comes
// back as one token.
std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == std::string::npos)
            break;
        size_t stop = text.find_first_of(delimiters, start);
        if (stop == std::string::npos)
            stop = text.size();
        tokens.emplace_back(text, start, stop - start);
        pos = stop;
    }
    return tokens;
}

std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> v = tokenizeV(text, delimiters);
    // The move iterators hand the strings over to the list instead of copying each one.
    return std::list<std::string>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters)
{
    return tokenizeV(text, delimiters);
}

// Empty parts keep their separators, "a" and "" joining to "a,", but split() drops empty tokens
// and so does not restore them.
std::string String::join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string& String::toUpper(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(asciiUpper(static_cast<unsigned char>(c)));
    return text;
}

std::string String::toUpper(const std::string& text)
{
    std::string copy = text;
    // copy is not const, which selects the in-place overload. Passing text itself would call this
    // function again without end.
    return toUpper(copy);
}

std::string& String::toLower(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
    return text;
}

std::string String::toLower(const std::string& text)
{
    std::string copy = text;
    return toLower(copy);
}

std::string& String::ltrim(std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == '\0' || isSpace(static_cast<unsigned char>(text[i]))))
        ++i;
    // The length of the leading run is found first and removed in one erase, so the rest of the
    // text moves once.
    text.erase(0, i);
    return text;
}

std::string& String::rtrim(std::string& text)
{
    size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\0' || isSpace(static_cast<unsigned char>(text[n - 1]))))
        --n;
    text.resize(n);
    return text;
}

std::string& String::trim(std::string& text)
{
    return rtrim(ltrim(text));
}

std::string String::trim(const std::string& text)
{
    std::string copy = text;
    return trim(copy);
}

std::string& String::removeTrailingNewLineChar(std::string& text)
{
    size_t lf = text.rfind('\n');
    if (lf != std::string::npos)
        text.erase(lf, 1);
    size_t cr = text.rfind('\r');
    if (cr != std::string::npos)
        text.erase(cr, 1);
    return text;
}

std::string& String::removeComments(std::string& text, const std::string& commentChars)
{
    size_t pos = text.find_first_of(commentChars);
    // Everything from the mark on goes, but blanks before it stay: "a=1 # x" with "#" leaves "a=1
    // ".
    if (pos != std::string::npos)
        text.resize(pos);
    return text;
}

std::string String::extract(const std::string& text, const std::string& startChars,
                            const std::string& endChars, size_t pos)
{
    size_t marker = text.find_first_of(startChars, pos);
    if (marker == std::string::npos)
        return std::string();
    size_t begin = marker + startChars.size();
    if (begin > text.size())
        throw std::out_of_range("String::extract: start beyond the end of the text");
    // With "[" and "]", "a[b]c" has its marker at 1, begin 2 and stop 3, giving "b". Without an
    // end character the rest of the text is returned, and without a start character an empty
    // string.
    size_t stop = text.find_first_of(endChars, begin);
    if (stop == std::string::npos)
        stop = text.size();
    return text.substr(begin, stop - begin);
}

std::string String::replace(const std::string& text, const std::string& search,
                            const std::string& replacement)
{
    std::string out = text;
    size_t pos = out.find(search);
    // An empty search is found at position 0, so the replacement is put in front of the text.
    if (pos != std::string::npos)
        out.replace(pos, search.size(), replacement);
    return out;
}

bool String::compare(const std::string& a, const std::string& b, bool ignoreCase)
{
    // Equal sizes are also what lets the loop below index b with a's positions.
    if (a.size() != b.size())
        return false;
    if (!ignoreCase)
        return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(static_cast<unsigned char>(a[i])) != asciiLower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string String::erase(const std::string& text, char c)
{
    std::string out;
    out.reserve(text.size());
    for (char x : text)
        if (x != c)
            out += x;
    return out;
}

std::string String::formatLiteral(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        // "50%" becomes "50%%", which printf prints as "50%" again.
        if (c == '%') out += '%';
    }
    return out;
}

std::string String::escape(const std::string& text)
{
    std::string out;
    // A byte turns into two at most, so this room is enough for any input.
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string String::interval(uint64_t seconds)
{
    double d = static_cast<double>(seconds);
    // The limits belong to the smaller unit: 3600 seconds print as "60.0 mins", 3601 as "1.0
    // hours". A month counts as 30 days, 30 * 86400 = 2592000.
    if (d > 2592000.0)
        return format("%.1f months", d / 2592000.0);
    if (d > 86400.0)
        return format("%.1f days", d / 86400.0);
    if (d > 3600.0)
        return format("%.1f hours", d / 3600.0);
    if (d > 60.0)
        return format("%.1f mins", d / 60.0);
    // At most 60 here, so the narrowing is exact.
    return format("%u secs", static_cast<unsigned>(seconds));
}

std::string String::bytes(uint64_t size)
{
    double d = static_cast<double>(size);
    // Units are powers of 1000, and KB is the smallest: 1500000 gives "1.5 MB", exactly 1000000
    // gives "1000.0 KB" and 500 gives "0.5 KB".
    if (d > 1000000000.0)
        return format("%.1f GB", d / 1000000000.0);
    if (d > 1000000.0)
        return format("%.1f MB", d / 1000000.0);
    return format("%.1f KB", d / 1000.0);
}
