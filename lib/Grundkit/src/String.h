#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Stateless text helpers. Every rule works byte by byte in the "C" locale: only ASCII
// letters change case, white space is the six bytes " \t\n\v\f\r", and 0x80..0xFF are
// neither letters nor white space.
class String {
public:
    // printf formatting of any length; an encoding error or empty output gives "".
    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Upper-case hex, two digits per byte, no separators.
    static std::string toHex(const std::vector<uint8_t>& data);
    static std::string toHex(const uint8_t* data, size_t size);
    // Throws std::invalid_argument "Odd length!" or "Not a hex digit!"; never a partial result.
    static std::vector<uint8_t> fromHex(const std::string& text);

    static bool toBool(const std::string& text);
    static std::string fromBool(bool value);

    // True for an optional sign followed by decimal digits only (any count of digits). The
    // dispenser program's build (VORN_DISPENSER_BUILD): decimal digits only, no sign.
    static bool isNumeric(const std::string& text);

    // Base 16: lower-case two's complement without prefix; any other base: decimal.
    // Padding goes on the left, in front of a minus sign.
    static std::string fromInteger(int64_t value, int base = 10, int width = 1, char fill = '0');
    // Base 0: "0x" prefix -> hex, leading '0' -> octal, otherwise decimal. Base 8 and 16
    // read octal and hex; every other base reads decimal. Saturates at the int64 limits,
    // 0 when no digit can be read.
    static int64_t toInteger(const std::string& text, int base = 0);

    static std::string fromDouble(double value);
    static double toDouble(const std::string& text);

    // Maximal runs of bytes not in `delimiters`; empty tokens are dropped.
    static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);
    static std::string join(const std::vector<std::string>& parts, const std::string& separator);

    static std::string& toUpper(std::string& text);
    static std::string toUpper(const std::string& text);
    static std::string& toLower(std::string& text);
    static std::string toLower(const std::string& text);

    // Trimming removes white space and NUL bytes.
    static std::string& ltrim(std::string& text);
    static std::string& rtrim(std::string& text);
    static std::string& trim(std::string& text);
    static std::string trim(const std::string& text);

    // Removes the last '\n' and then the last '\r', wherever they stand.
    static std::string& removeTrailingNewLineChar(std::string& text);
    // Cuts the text before the first byte that is one of `commentChars`.
    static std::string& removeComments(std::string& text, const std::string& commentChars);
    // Text after the first of `startChars` at or after `pos`, up to the next of `endChars`.
    // Throws std::out_of_range when the result would begin beyond the text.
    static std::string extract(const std::string& text, const std::string& startChars,
                               const std::string& endChars, size_t pos = 0);
    // Replaces the FIRST occurrence only.
    static std::string replace(const std::string& text, const std::string& search,
                               const std::string& replacement);
    static bool compare(const std::string& a, const std::string& b, bool ignoreCase = false);
    static std::string erase(const std::string& text, char c);
    // Backslash escapes for tab, LF, CR, '"' and '\'; every other byte unchanged.
    static std::string escape(const std::string& text);
    // Every '%' doubled, so outside text pasted into a printf format stays plain text.
    static std::string formatLiteral(const std::string& text);

    static std::string interval(uint64_t seconds);
    static std::string bytes(uint64_t size);
};
