/*
 * Checks a value type that keeps a text together with a type tag: how the pair is made, compared
 * and read back. Construction and assignment run through tables whose rows go to one shared check
 * of text and tag. Number and bool readings work on the stored text, while a map reading also
 * needs the Map tag. The expected limits assume a 64-bit long.
 */
#include "Variant.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <stdexcept>
#include <string>

using json = nlohmann::json;

namespace {

struct Expect {
    const char* what;
    Variant value;
    std::string text;
    Variant::Type type;
};

void check(const Expect& e)
{
    SCOPED_TRACE(e.what);
    EXPECT_EQ(e.value.toString(), e.text);
    EXPECT_EQ(e.value.type(), e.type);
}

} // namespace

TEST(Variant, ConstructionGivesTextAndTag)
{
    // Character types are stored as numbers, so 'A' becomes 65. The negative char row gives -5
    // where plain char is signed. Doubles get six significant digits, with an exponent when the
    // whole part needs more: 12345.67 becomes 12345.7, but 1234567.0 becomes 1.23457e+06.
    const Expect cases[] = {
        {"default", Variant(), "", Variant::Null},
        {"string", Variant(std::string("abc")), "abc", Variant::Text},
        {"const char*", Variant("x y"), "x y", Variant::Text},
        {"text and tag", Variant("5", Variant::Int), "5", Variant::Int},
        {"text and foreign tag", Variant("t", static_cast<Variant::Type>(42)), "t", static_cast<Variant::Type>(42)},
        {"char is a number", Variant('A'), "65", Variant::Int},
        {"negative char", Variant(static_cast<char>(-5)), "-5", Variant::Int},
        {"unsigned char", Variant(static_cast<unsigned char>(200)), "200", Variant::UInt},
        {"short", Variant(static_cast<short>(-300)), "-300", Variant::Int},
        {"unsigned short", Variant(static_cast<unsigned short>(65535)), "65535", Variant::UInt},
        {"int", Variant(-7), "-7", Variant::Int},
        {"unsigned int", Variant(4294967295u), "4294967295", Variant::UInt},
        {"long min", Variant(LONG_MIN), "-9223372036854775808", Variant::Int},
        {"unsigned long max", Variant(ULONG_MAX), "18446744073709551615", Variant::UInt},
        {"double pi", Variant(3.14159265), "3.14159", Variant::Double},
        {"double big", Variant(1234567.0), "1.23457e+06", Variant::Double},
        {"double whole", Variant(100.0), "100", Variant::Double},
        {"double rounded", Variant(12345.67), "12345.7", Variant::Double},
        {"bool", Variant(true), "true", Variant::Bool},
        {"bool false", Variant(false), "false", Variant::Bool},
        {"empty map", Variant(VariantMap()), "null", Variant::Map},
    };
    for (const auto& e : cases)
        check(e);
}

TEST(Variant, AssignmentGivesTextAndTag)
{
    // The small unsigned types are Int when assigned, UInt when constructed.
    auto assigned = [](auto value) {
        // Starting from a Text value makes a leftover text or tag show up after the assignment.
        Variant v("old");
        v = value;
        return v;
    };
    const Expect cases[] = {
        {"string", assigned(std::string("s")), "s", Variant::Text},
        {"const char*", assigned("c"), "c", Variant::Text},
        {"char", assigned('A'), "65", Variant::Int},
        {"unsigned char", assigned(static_cast<unsigned char>(200)), "200", Variant::Int},
        {"short", assigned(static_cast<short>(-2)), "-2", Variant::Int},
        {"unsigned short", assigned(static_cast<unsigned short>(7)), "7", Variant::Int},
        {"int", assigned(5), "5", Variant::Int},
        {"unsigned int", assigned(5u), "5", Variant::UInt},
        {"long", assigned(-9L), "-9", Variant::Int},
        {"unsigned long", assigned(ULONG_MAX), "18446744073709551615", Variant::UInt},
        {"double", assigned(0.5), "0.5", Variant::Double},
        {"bool", assigned(false), "false", Variant::Bool},
        {"map", assigned(VariantMap({{"a", Variant(1)}})), "{\"a\":1}", Variant::Map},
        {"variant", assigned(Variant("9", Variant::UInt)), "9", Variant::UInt},
    };
    for (const auto& e : cases)
        check(e);

    // Both sides have the text 200, so the tag alone makes them unequal.
    Variant constructed(static_cast<unsigned char>(200));
    EXPECT_NE(constructed, assigned(static_cast<unsigned char>(200)));
}

TEST(Variant, EqualityIsTextAndTag)
{
    // Comparison converts nothing: the text 5 as Int, UInt and Text gives three unequal values.
    EXPECT_NE(Variant(5), Variant(5u));
    EXPECT_NE(Variant("5"), Variant(5));
    EXPECT_NE(Variant("5"), Variant(5u));
    EXPECT_EQ(Variant(5), Variant("5", Variant::Int));
    EXPECT_NE(Variant("a"), Variant("b"));
    EXPECT_EQ(Variant(), Variant("", Variant::Null));
    EXPECT_NE(Variant(), Variant(""));
    // Byte for byte, NUL included.
    EXPECT_NE(Variant(std::string("a\0b", 3)), Variant(std::string("a\0c", 3)));
}

TEST(Variant, NumberReadings)
{
    struct Case {
        std::string text;
        long asInt;
        unsigned long asUInt;
    };
    // The prefix picks the base: 010 is octal 8, and 08 stops at the 8, which is no octal digit,
    // leaving 0. Reading ends at the first character that does not fit, so 3.7 gives 3. A negative
    // text read as unsigned wraps, -1 to ULONG_MAX. The last row saturates at LONG_MIN, which is
    // 9223372036854775808 as unsigned.
    const Case cases[] = {
        {"010", 8, 8},
        {"0x1F", 31, 31},
        {"08", 0, 0},
        {"3.7", 3, 3},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-1", -1, ULONG_MAX},
        {"-2", -2, ULONG_MAX - 1},
        // A stored unsigned value reads back whole; beyond 64 bits it saturates.
        {"18446744073709551615", LONG_MAX, ULONG_MAX},
        {"18446744073709551616", LONG_MAX, ULONG_MAX},
        {"99999999999999999999999", LONG_MAX, ULONG_MAX},
        {"9223372036854775807", LONG_MAX, 9223372036854775807UL},
        {"9223372036854775808", LONG_MAX, 9223372036854775808UL},
        {"0xffffffffffffffff", LONG_MAX, ULONG_MAX},
        {"01777777777777777777777", LONG_MAX, ULONG_MAX},
        {"+18446744073709551615", LONG_MAX, ULONG_MAX},
        {"-99999999999999999999", LONG_MIN, 9223372036854775808UL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The UInt tag does not affect toInt, which still reads -1 from the text.
        Variant v(c.text, Variant::UInt);
        EXPECT_EQ(v.toInt(), c.asInt);
        EXPECT_EQ(v.toUInt(), c.asUInt);
        long l = v;
        unsigned long u = v;
        EXPECT_EQ(l, c.asInt);
        EXPECT_EQ(u, c.asUInt);
    }

    // Narrower conversions keep the low bits.
    Variant big("4294967297");
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1; likewise 65537 is 2^16 + 1 and 257 is 2^8
    // + 1.
    EXPECT_EQ(static_cast<int>(big), 1);
    EXPECT_EQ(static_cast<unsigned int>(big), 1u);
    EXPECT_EQ(static_cast<short>(Variant("65537")), 1);
    EXPECT_EQ(static_cast<unsigned char>(Variant("257")), 1);
    EXPECT_EQ(static_cast<char>(Variant("-1")), -1);

    EXPECT_DOUBLE_EQ(Variant("2.5e3").toDouble(), 2500.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(Variant("x")), 0.0);
    // The further digits are lost on storing, since the text is 3.14159, so an exact comparison
    // holds.
    EXPECT_EQ(Variant(3.14159265).toDouble(), 3.14159);
}

TEST(Variant, BoolReading)
{
    // The word decides, not the numeric value: 1 is true, but 2 below is false.
    for (const char* t : {"yes", "HIGH", "On", "1", "true", "Y"})
        EXPECT_TRUE(Variant(t).toBool()) << t;
    for (const char* t : {"2", "", "false", "off", "0", "no"})
        EXPECT_FALSE(static_cast<bool>(Variant(t))) << t;
}

TEST(Variant, DefaultValueReadsAsNothing)
{
    Variant v;
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(v.toString(), "");
    EXPECT_EQ(v.toInt(), 0);
    EXPECT_FALSE(v.toBool());
    EXPECT_TRUE(v.toMap().empty());
    EXPECT_FALSE(Variant("").isNull());
}

TEST(Variant, NullPointerIsRefusedAndKeepsTheOldValue)
{
    // The typed variable selects the const char* overload. The braces below make a temporary,
    // whereas Variant(none); would declare a variable.
    const char* none = nullptr;
    EXPECT_THROW(Variant{none}, std::logic_error);
    Variant v(12);
    // A refused assignment must leave both the text 12 and the Int tag.
    EXPECT_THROW(v = none, std::logic_error);
    EXPECT_EQ(v, Variant(12));
}

TEST(Variant, MapValues)
{
    // Only the Map tag is parsed.
    EXPECT_TRUE(Variant("{\"a\":1}").toMap().empty());
    EXPECT_EQ(Variant("{\"a\":1}", Variant::Map).toMap(), VariantMap({{"a", Variant(1u)}}));
    EXPECT_TRUE(Variant(VariantMap()).toMap().empty());
    EXPECT_THROW(Variant("{oops", Variant::Map).toMap(), json::parse_error);
    // The whole text must be one JSON value, so trailing characters are an error too.
    EXPECT_THROW(Variant("{} x", Variant::Map).toMap(), json::parse_error);

    // Through a Map value an array gains its count.
    VariantMap m({{"list/0", Variant(1)}, {"list/1", Variant(2)}});
    Variant v(m);
    EXPECT_EQ(v.toString(), "{\"list\":[1,2]}");
    // The map m holds no count, but its export is a real array, and flattening that writes
    // list/_size. Digits sort before the underscore, which puts the count last.
    VariantMap back = v.toMap();
    EXPECT_EQ(back.keys(), (std::vector<std::string>{"list/0", "list/1", "list/_size"}));
    EXPECT_EQ(back["list/_size"], Variant("2", Variant::UInt));
    EXPECT_EQ(back["list/0"], Variant(1u)); // the JSON kind decides the tag

    // Compact form: no spaces, non-ASCII bytes as they are; invalid UTF-8 is refused.
    EXPECT_EQ(Variant(VariantMap({{"k", Variant("ä b")}})).toString(), "{\"k\":\"ä b\"}");
    try {
        // The constructor dumps the map at once, and the library's default dump throws type_error
        // 316 for invalid UTF-8, so the error comes here and not on a later read.
        Variant bad(VariantMap({{"k", Variant("\xff")}}));
        FAIL() << "invalid UTF-8 accepted";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 316);
    }
    Variant kept(1);
    // The text begins with a brace, so exporting the map tries to parse it and throws before kept
    // is changed.
    EXPECT_THROW(kept = VariantMap({{"k", Variant("{oops")}}), json::parse_error);
    EXPECT_EQ(kept, Variant(1));
}
