/*
 * Checks the static text helpers of String by feeding them literal inputs and comparing the
 * results with written-out expectations. Many tests walk a table of cases in a loop and stream the
 * input into the assertion, so a failing row names itself. The expectations fix the odd corners as
 * firmly as the plain cases, so a change in a helper that looks like a tidy-up can break a row
 * here on purpose. The tests share no state and may run in any order.
 */
#include "String.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

TEST(String, HexRoundTripAndCase)
{
    EXPECT_EQ(String::toHex(std::vector<uint8_t>{0x01, 0xAB}), "01AB");
    EXPECT_EQ(String::toHex(std::vector<uint8_t>{}), "");
    const uint8_t raw[] = {0x00, 0xFF, 0x5a};
    EXPECT_EQ(String::toHex(raw, sizeof raw), "00FF5A");
    EXPECT_EQ(String::fromHex("01ab"), (std::vector<uint8_t>{0x01, 0xAB}));
    EXPECT_EQ(String::fromHex("01AB"), (std::vector<uint8_t>{0x01, 0xAB}));
    EXPECT_EQ(String::fromHex("aBcD"), (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_TRUE(String::fromHex("").empty());

    // Sends each of the 256 byte values through both directions, so a sign or nibble mistake for
    // bytes from 0x80 up would show.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(String::fromHex(String::toHex(all)), all);
}

TEST(String, FromHexErrors)
{
    struct Case { std::string text; const char* message; };
    // Two checks compete here and the message tells which one fired. "01 AB" has five characters
    // and fails on length although it also holds a blank, while "0x10" has four and gets as far as
    // the x. The literal "\xff" "0" is split because a hex escape would otherwise swallow the
    // following 0.
    const Case cases[] = {
        {"1", "Odd length!"},
        {"0G", "Not a hex digit!"},
        {"0 ", "Not a hex digit!"},
        {"0x10", "Not a hex digit!"},
        {"01 AB", "Odd length!"},          // length checked before the digits
        {"G", "Odd length!"},
        {"01:A", "Not a hex digit!"},
        {"\xff" "0", "Not a hex digit!"},
        {"0\0"s, "Not a hex digit!"},
        {"AB-C", "Not a hex digit!"},
    };
    for (const auto& c : cases) {
        try {
            String::fromHex(c.text);
            // Reached when the call returns normally; the failure is recorded without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "no throw for '" << c.text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(String, ToBool)
{
    // "yellow" counts as true, so a leading y is enough, whereas "enabled" and "true " with a
    // trailing blank below do not match.
    for (const char* t : {"ON", "on", "True", "HIGH", "1", "yes", "Y", "yellow"})
        EXPECT_TRUE(String::toBool(t)) << t;
    for (const char* t : {"", " on", "off", "0", "2", "no", "enabled", " true", "true "})
        EXPECT_FALSE(String::toBool(t)) << t;
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");
}

TEST(String, IsNumeric)
{
    // The thirty-digit number fits no built-in integer, so the answer has to come from looking at
    // the characters and not from a conversion that might overflow.
    for (const char* t : {"-12", "+7", "0", "010", "123456789012345678901234567890"})
        EXPECT_TRUE(String::isNumeric(t)) << t;
    for (const char* t : {"", "+", "-", "1.5", "12 ", " 12", "0x10", "1e3", "a1", "--1"})
        EXPECT_FALSE(String::isNumeric(t)) << t;
    // The s suffix keeps the NUL as a third character, and it must count as a non-digit instead of
    // ending the text.
    EXPECT_FALSE(String::isNumeric("12\0"s));
}

TEST(String, ToInteger)
{
    struct Case { std::string text; int base; int64_t expected; };
    // Base 0 picks the base from the prefix: "0x1f" is 31, "010" is octal 8, and "08" stops at the
    // 8 and leaves 0. The prefix must be lower case and come first, so "0X1F" gives 0 and " 010"
    // is read as decimal 10. An unsupported base such as 2 or 36 falls back to decimal, hence 101
    // for "101" in base 2. Values out of range stick at INT64_MAX or INT64_MIN.
    const Case cases[] = {
        {"0x1f", 0, 31},
        {"010", 0, 8},
        {"08", 0, 0},
        {"0", 0, 0},
        {"0X1F", 0, 0},
        {"12abc", 0, 12},
        {"-42", 0, -42},
        {" 010", 0, 10},
        {"abc", 0, 0},
        {"", 0, 0},
        {"0x", 0, 0},
        {"+17", 0, 17},
        {"ff", 16, 255},
        {"0xff", 16, 255},
        {"0XFF", 16, 255},
        {"-ff", 16, -255},
        {"777", 8, 511},
        {"0777", 8, 511},
        {"101", 2, 101},
        {"101", 10, 101},
        {"ff", 36, 0},
        {"9223372036854775807", 10, INT64_MAX},
        {"9223372036854775808", 10, INT64_MAX},
        {"99999999999999999999999", 0, INT64_MAX},
        {"-9223372036854775808", 10, INT64_MIN},
        {"-9223372036854775809", 0, INT64_MIN},
        {"0xffffffffffffffffff", 0, INT64_MAX},
        {"\t\n 42 tail", 10, 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(String::toInteger(c.text, c.base), c.expected) << "'" << c.text << "' base " << c.base;
}

TEST(String, FromInteger)
{
    struct Case { int64_t value; int base; int width; char fill; std::string expected; };
    // Width is a minimum, so 12345 at width 3 is not cut. The fill goes in front of the sign,
    // which turns -5 at width 4 into "00-5". Base 16 shows the two's complement bits, so -1
    // becomes sixteen f digits.
    const Case cases[] = {
        {255, 16, 1, '0', "ff"},
        {-1, 16, 1, '0', "ffffffffffffffff"},
        {255, 16, 4, '0', "00ff"},
        {0, 16, 1, '0', "0"},
        {5, 10, 3, '0', "005"},
        {-5, 10, 4, '0', "00-5"},
        {7, 10, 3, ' ', "  7"},
        {12345, 10, 3, '0', "12345"},
        {42, 8, 1, '0', "42"},  // only 16 changes the base
        {INT64_MIN, 10, 1, '0', "-9223372036854775808"},
        {INT64_MAX, 10, 0, '0', "9223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(String::fromInteger(c.value, c.base, c.width, c.fill), c.expected) << c.value;
    EXPECT_EQ(String::fromInteger(-3), "-3");
}

TEST(String, Doubles)
{
    EXPECT_EQ(String::fromDouble(0.5), "0.5");
    // Six significant digits are kept, so a seven-digit number switches to exponent form.
    EXPECT_EQ(String::fromDouble(1000000), "1e+06");
    EXPECT_EQ(String::fromDouble(3.14159265), "3.14159");
    EXPECT_EQ(String::fromDouble(-2), "-2");
    EXPECT_DOUBLE_EQ(String::toDouble("  2.5xyz"), 2.5);
    EXPECT_DOUBLE_EQ(String::toDouble("1e3"), 1000.0);
    // An unfinished exponent spoils the whole conversion; the leading 1 is not kept.
    EXPECT_DOUBLE_EQ(String::toDouble("1e"), 0.0);
    EXPECT_DOUBLE_EQ(String::toDouble("abc"), 0.0);
    EXPECT_DOUBLE_EQ(String::toDouble(""), 0.0);
}

TEST(String, Tokens)
{
    using V = std::vector<std::string>;
    struct Case { std::string text; std::string delims; V expected; };
    // Each character of the delimiter text separates on its own, and empty tokens are dropped, so
    // "/a//b/" yields two parts and "///" none. Without delimiters the text comes back whole.
    const Case cases[] = {
        {"/a//b/", "/", {"a", "b"}},
        {"a,b;c", ",;", {"a", "b", "c"}},
        {"", "/", {}},
        {"abc", "", {"abc"}},
        {"abc", "/", {"abc"}},
        {"///", "/", {}},
        {"vorn/rfid/card/read", "/", {"vorn", "rfid", "card", "read"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String::tokenizeV(c.text, c.delims), c.expected) << c.text;
        EXPECT_EQ(String::split(c.text, c.delims), c.expected) << c.text;
        auto l = String::tokenize(c.text, c.delims);
        // tokenize returns a different container, so its elements are copied into a vector before
        // the comparison.
        EXPECT_EQ(V(l.begin(), l.end()), c.expected) << c.text;
    }
    // Joining keeps empty elements that splitting would drop, so the two are not exact inverses.
    EXPECT_EQ(String::join({"a", "", "b"}, ","), "a,,b");
    EXPECT_EQ(String::join({}, ","), "");
    EXPECT_EQ(String::join({"x"}, ", "), "x");
}

TEST(String, Format)
{
    EXPECT_EQ(String::format("%s=%d", "a", 5), "a=5");
    EXPECT_EQ(String::format("%s", ""), "");
    // The lengths surround 512: 511 characters plus the terminating NUL fill exactly 512 bytes,
    // and 512 characters no longer fit. The final y exposes a result that lost its last character.
    for (size_t n : {510u, 511u, 512u, 513u, 600u, 5000u}) {
        std::string s(n, 'x');
        s[n - 1] = 'y';
        std::string out = String::format("%s", s.c_str());
        EXPECT_EQ(out, s) << n;
        // Arguments after a long one must survive the second formatting pass.
        EXPECT_EQ(String::format("%s|%d|%s", s.c_str(), 42, "end"), s + "|42|end") << n;
    }
}

TEST(String, CaseAndTrim)
{
    std::string s = "aBc\xe4";
    String::toUpper(s);
    // The byte 0xE4 is a letter in Latin-1 but must stay as it is; only ASCII letters change case
    // here.
    EXPECT_EQ(s, "ABC\xe4");
    EXPECT_EQ(String::toLower(std::string("ABC\xc4")), "abc\xc4");

    // NUL characters at either end are stripped along with the white space, and the argument
    // itself is changed as well as returned. The byte 0xA0 further down is not treated as white
    // space.
    std::string t = "\t \0abc \0\r\n"s;
    EXPECT_EQ(String::trim(t), "abc");
    EXPECT_EQ(t, "abc");
    EXPECT_EQ(String::trim(std::string("\xa0x\xa0")), "\xa0x\xa0");
    std::string l = "  x  ";
    EXPECT_EQ(String::ltrim(l), "x  ");
    std::string r = "  x  ";
    EXPECT_EQ(String::rtrim(r), "  x");
    std::string all = " \t\v\f\r\n";
    EXPECT_EQ(String::trim(all), "");
}

TEST(String, Edits)
{
    struct Nl { std::string in, out; };
    // One carriage return and one line feed go, wherever they stand: "a\nb" loses its inner line
    // feed, and "a\n\n" keeps the second.
    for (const auto& c : {Nl{"ab\r\n", "ab"}, Nl{"a\nb", "ab"}, Nl{"a\n\n", "a\n"}, Nl{"\rab\n", "ab"},
                          Nl{"ab", "ab"}}) {
        std::string s = c.in;
        EXPECT_EQ(String::removeTrailingNewLineChar(s), c.out);
    }
    std::string line = "key=value # comment ; more";
    // The text is cut at the first character found in the set; the blank before it stays.
    EXPECT_EQ(String::removeComments(line, "#;"), "key=value ");
    std::string none = "plain";
    EXPECT_EQ(String::removeComments(none, "#"), "plain");

    // Only the first match from the left is replaced, so "aaa" becomes "ba". An empty search text
    // matches at position 0 and acts as an insertion in front.
    EXPECT_EQ(String::replace("a-b-c", "-", "+"), "a+b-c");
    EXPECT_EQ(String::replace("abc", "", "X"), "Xabc");
    EXPECT_EQ(String::replace("abc", "z", "X"), "abc");
    EXPECT_EQ(String::replace("aaa", "aa", "b"), "ba");

    EXPECT_TRUE(String::compare("abc", "abc", false));
    EXPECT_FALSE(String::compare("abc", "ABC", false));
    EXPECT_TRUE(String::compare("abc", "ABC", true));
    EXPECT_FALSE(String::compare("abc", "abcd", true));
    EXPECT_EQ(String::erase("a-b-c-", '-'), "abc");
}

TEST(String, Extract)
{
    EXPECT_EQ(String::extract("key=[value]", "[", "]", 0), "value");
    // The last argument counts start markers from zero.
    EXPECT_EQ(String::extract("[a][b]", "[", "]", 1), "b");
    EXPECT_EQ(String::extract("no markers", "[", "]", 0), "");
    // Without an end marker the rest of the text is returned.
    EXPECT_EQ(String::extract("key=[open", "[", "]", 0), "open");
    EXPECT_EQ(String::extract("x[", "[", "]", 0), "");
    // A two-character start text skips two bytes from the first marker byte found.
    EXPECT_EQ(String::extract("a<<b>", "<<", ">", 0), "b");
    // The marker byte sits at position 2, and skipping two bytes gives 4, past the length of 3, so
    // the call throws instead of returning an empty text.
    EXPECT_THROW(String::extract("ab<", "<<", ">", 0), std::out_of_range);
}

TEST(String, Escape)
{
    EXPECT_EQ(String::escape("say \"hi\" \\ now"), "say \\\"hi\\\" \\\\ now");
    EXPECT_EQ(String::escape("a\tb\nc\rd"), "a\\tb\\nc\\rd");
    EXPECT_EQ(String::escape("\x01\xff"), "\x01\xff");
}

TEST(String, IntervalAndBytes)
{
    struct Case { uint64_t value; const char* expected; };
    // Each limit still belongs to the smaller unit: 3600 reads as 60.0 mins and 3601 as 1.0 hours.
    // A month counts as 30 days, or 2592000 seconds.
    for (const auto& c : {Case{0, "0 secs"}, Case{60, "60 secs"}, Case{61, "1.0 mins"}, Case{3600, "60.0 mins"},
                          Case{3601, "1.0 hours"}, Case{90000, "1.0 days"}, Case{2592001, "1.0 months"}})
        EXPECT_EQ(String::interval(c.value), c.expected) << c.value;
    // Units are powers of 1000, and exactly 1000000 still shows as KB. There is no plain byte
    // unit, so 500 becomes 0.5 KB.
    for (const auto& c : {Case{500, "0.5 KB"}, Case{1000000, "1000.0 KB"}, Case{1500000, "1.5 MB"},
                          Case{2000000000, "2.0 GB"}, Case{0, "0.0 KB"}})
        EXPECT_EQ(String::bytes(c.value), c.expected) << c.value;
}
