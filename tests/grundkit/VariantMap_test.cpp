/*
 * Checks that a VariantMap, which keeps a tree as flat entries under slash-separated keys, turns
 * JSON into such entries and builds JSON back from them. The tests compare whole maps or dumped
 * JSON with tables of expected results. Export takes the keys in sorted order, so which of two
 * clashing entries comes first decides the outcome. The later tests cover limits on positions and
 * depth, then get and set, which rest on the same conversion.
 */
#include "VariantMap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::json;

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay outside the
// unnamed namespace. The tag is printed because values can differ in nothing else: Variant(1) and
// Variant(1u) both have the text 1.
void PrintTo(const Variant& v, std::ostream* os)
{
    *os << "'" << v.toString() << "' (tag " << static_cast<int>(v.type()) << ")";
}

void PrintTo(const VariantMap& m, std::ostream* os)
{
    *os << "\n" << m.toString();
}

namespace {

VariantMap flat(const std::string& text)
{
    VariantMap m;
    m.fromJson(json::parse(text));
    return m;
}

// Non-negative JSON integers are flattened with the UInt tag, while Variant(1) is tagged Int and
// would compare unequal.
Variant unsignedValue(const char* text)
{
    return Variant(text, Variant::UInt);
}

// Expects a type error of the JSON library with this id and message part.
template <typename F>
void expectTypeError(F f, int id, const std::string& message)
{
    // Another kind of exception leaves the helper and fails the calling test. ADD_FAILURE does not
    // end the test, so the remaining rows still run.
    try {
        f();
        ADD_FAILURE() << "no type error";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(std::string(e.what()), "[json.exception.type_error." + std::to_string(id) + "] " + message);
    }
}

} // namespace

TEST(VariantMap, FromJsonFlattens)
{
    struct Case {
        const char* json;
        VariantMap::Entries entries;
    };
    // An array writes its element count under _size, so [[1,2]] gives _size 1 and 0/_size 2
    // besides its elements. An empty object writes nothing, an empty array just its count. A
    // single value at the top lands under the empty key, but a top-level null writes no entry. The
    // JSON library sorts members by name, so a is flattened before a/b whatever their order in the
    // text.
    const Case cases[] = {
        {R"({"a":[1,-2,2.5,true,null,"x"]})",
         {{"a/_size", unsignedValue("6")},
          {"a/0", unsignedValue("1")},
          {"a/1", Variant("-2", Variant::Int)},
          {"a/2", Variant("2.5", Variant::Double)},
          {"a/3", Variant("true", Variant::Bool)},
          {"a/4", Variant()},
          {"a/5", Variant("x")}}},
        {"[[1,2]]", {{"_size", unsignedValue("1")}, {"0/_size", unsignedValue("2")}, {"0/0", unsignedValue("1")}, {"0/1", unsignedValue("2")}}},
        {R"({"e":{},"f":[]})", {{"f/_size", unsignedValue("0")}}},
        {"null", {}},
        {R"("abc")", {{"", Variant("abc")}}},
        {"7", {{"", unsignedValue("7")}}},
        {R"({"c":{"d":{"e":1.23456789}}})", {{"c/d/e", Variant("1.23457", Variant::Double)}}},
        {R"({"big":18446744073709551615,"neg":-9223372036854775808,"huge":1e30})",
         {{"big", unsignedValue("18446744073709551615")},
          {"neg", Variant("-9223372036854775808", Variant::Int)},
          {"huge", Variant("1e+30", Variant::Double)}}},
        // A member named 'a/b' and the member 'b' of 'a' are one key: the later one wins.
        {R"({"a":{"b":1},"a/b":2})", {{"a/b", unsignedValue("2")}}},
        {R"({"":{"x":1}})", {{"/x", unsignedValue("1")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The map starts with an entry that no row expects, which proves that fromJson replaces
        // the old content.
        VariantMap m({{"old", Variant(1)}});
        m.fromJson(json::parse(c.json));
        EXPECT_EQ(m, VariantMap(c.entries));
    }
}

TEST(VariantMap, ToJsonRebuilds)
{
    struct Case {
        const char* what;
        VariantMap::Entries entries;
        const char* json;
    };
    // A part that reads as a number in base 0 is an array position, and gaps are filled with null:
    // 010 is octal 8, so eight nulls precede the value. In text order a/10 first makes eleven
    // elements and a/2 then fills one of them; a//b sorts before a/b, whose 2 replaces the 1. Text
    // that begins with a brace is parsed as JSON, whereas [1] stays a string unless its tag is
    // Map.
    const Case cases[] = {
        {"index pads with null", {{"a/1", Variant(7)}}, R"({"a":[null,7]})"},
        {"numeric member names become positions", {{"m/5", Variant(1)}}, R"({"m":[null,null,null,null,null,1]})"},
        {"a _size part ends the walk", {{"f/_size", unsignedValue("0")}}, R"({"f":null})"},
        {"_size beside elements places nothing", {{"a/0", Variant(1)}, {"a/_size", unsignedValue("9")}}, R"({"a":[1]})"},
        {"base 0 index", {{"a/010", Variant(1)}}, R"({"a":[null,null,null,null,null,null,null,null,1]})"},
        {"plus sign is an index", {{"a/+1", Variant(1)}}, R"({"a":[null,1]})"},
        {"indices in text order", {{"a/10", Variant(10)}, {"a/2", Variant(2)}},
         R"({"a":[null,null,2,null,null,null,null,null,null,null,10]})"},
        {"empty parts dropped, later key wins", {{"a//b", Variant(1)}, {"a/b", Variant(2)}}, R"({"a":{"b":2}})"},
        {"no parts skipped", {{"", Variant(1)}, {"//", Variant(2)}}, "null"},
        {"null leaf beside a branch", {{"a", Variant()}, {"a/b", Variant(1)}}, R"({"a":{"b":1}})"},
        {"embedded JSON", {{"t", Variant(R"({"x":[1]})")}, {"u", Variant("[1]")}}, R"({"t":{"x":[1]},"u":"[1]"})"},
        {"map value", {{"m", Variant("[1,2]", Variant::Map)}}, R"({"m":[1,2]})"},
        {"tags", {{"b", Variant("yes", Variant::Bool)}, {"d", Variant("2.5", Variant::Double)},
                  {"i", Variant("0x10", Variant::Int)}, {"n", Variant("x", static_cast<Variant::Type>(9))},
                  {"u", unsignedValue("18446744073709551615")}},
         R"({"b":true,"d":2.5,"i":16,"n":null,"u":18446744073709551615})"},
        {"top-level index is an array", {{"0", Variant(1)}}, "[1]"},
        {"largest position", {{"a/65535", Variant(1)}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json j = VariantMap(c.entries).toJson();
        if (c.json)
            EXPECT_EQ(j.dump(), c.json);
        else
            EXPECT_EQ(j["a"].size(), 65536u);
    }
}

TEST(VariantMap, RoundTripAndItsExceptions)
{
    for (const char* text : {
             R"({"a":[1,-2,2.5,true,null,"x"]})",
             R"({"card":{"uid":"04A1","usageLog":[{"amount":150,"at":"2024-01-02"},{"amount":-20}]},"n":[[1,2],[3]]})",
             R"([{"x":1},{"y":[true,false]}])",
             R"({"u":18446744073709551615,"s":-5,"d":0.5,"t":"ä"})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(flat(text).toJson(), json::parse(text));
    }
    struct Case {
        const char* in;
        const char* out;
    };
    // For [1,{}] the entries are a/_size 2 and a/0; export ignores the count, so one element comes
    // back. For [{},1] the entry a/1 survives and position 0 is padded with null. The lone 5 sits
    // under the empty key, which has no parts to place.
    const Case changed[] = {
        {R"({"a":1,"e":{}})", R"({"a":1})"},
        {R"({"a":[1,{}]})", R"({"a":[1]})"},
        {R"({"a":[{},1]})", R"({"a":[null,1]})"},
        {R"({"a":[]})", R"({"a":null})"},
        {"[]", "null"},
        {R"({"m":{"1":"x"}})", R"({"m":[null,"x"]})"},
        {R"({"a/b":1})", R"({"a":{"b":1}})"},
        {R"({"d":3.14159265})", R"({"d":3.14159})"},
        {"5", "null"},
    };
    for (const auto& c : changed) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(flat(c.in).toJson(), json::parse(c.out));
    }
}

TEST(VariantMap, ToJsonShapeConflicts)
{
    struct Case {
        VariantMap::Entries entries;
        const char* message;
    };
    // The key that sorts first fixes the shape of a, and a later key that needs another shape
    // fails in operator[]. The digit 0 sorts before x, so a/0 makes an array that refuses a name;
    // ! sorts before 0, so a/! makes an object that refuses an index. A null leaf would be
    // converted instead of failing.
    const Case cases[] = {
        {{{"a", Variant(1)}, {"a/b", Variant(2)}}, "cannot use operator[] with a string argument with number"},
        {{{"a/0", Variant(1)}, {"a/x", Variant(2)}}, "cannot use operator[] with a string argument with array"},
        {{{"a/!", Variant(1)}, {"a/0", Variant(2)}}, "cannot use operator[] with a numeric argument with object"},
        {{{"a", Variant("s")}, {"a/0", Variant(2)}}, "cannot use operator[] with a numeric argument with string"},
        {{{"a", Variant(true)}, {"a/0", Variant(2)}}, "cannot use operator[] with a numeric argument with boolean"},
        {{{"a", Variant(1)}, {"a/0", Variant(2)}}, "cannot use operator[] with a numeric argument with number"},
    };
    for (const auto& c : cases) {
        VariantMap m(c.entries);
        VariantMap before = m;
        expectTypeError([&] { m.toJson(); }, 305, c.message);
        // get() of a branch exports too.
        VariantMap outer;
        // There is no entry for x itself, so get has to gather the branch and meets the same clash
        // below the prefix.
        for (const auto& [k, v] : c.entries)
            outer["x/" + k] = v;
        expectTypeError([&] { outer.get("x"); }, 305, c.message);
        EXPECT_EQ(m, before);
    }
    EXPECT_THROW(VariantMap({{"t", Variant("{oops")}}).toJson(), json::parse_error);
    EXPECT_THROW(VariantMap({{"t", Variant("[1", Variant::Map)}}).toJson(), json::parse_error);
}

TEST(VariantMap, PositionsThatCannotBeHeldAreRefused)
{
    // Card data of client write requests arrives here: a far index must not cost memory.
    for (const char* text : {
             R"({"usageLog":{"2000000000":{"amount":1}}})",
             R"({"usageLog":{"65536":1}})",
             R"({"a":{"99999999999999999999":1}})",
             R"({"a":{"-1":1}})",
             R"({"a":{"-0":1}})",
             R"({"a":{"4294967297":1}})",
             R"({"a":{"65535":1},"b":{"65535":1}})", // more nulls in all than one toJson may add
         }) {
        // The highest position is 65535. 4294967297 is 2^32 + 1 and would pass as position 1 if it
        // were cut to 32 bits. In the last row both indices are in range, but together they need
        // 131070 nulls.
        SCOPED_TRACE(text);
        VariantMap m = flat(text);
        EXPECT_THROW(m.toJson(), std::out_of_range);
        // Building a Variant from a map exports it, hence the same error. The braces matter:
        // Variant(m); would declare a new variable m.
        EXPECT_THROW(Variant{m}, std::out_of_range);
    }
    // An empty object leaves no entry, so nothing is placed.
    EXPECT_EQ(flat(R"({"usageLog":{"2000000000":{}}})").toJson(), json());
    EXPECT_EQ(flat(R"({"a":{"65535":1}})").toJson()["a"].size(), 65536u);
}

TEST(VariantMap, NestingDepthIsBounded)
{
    auto nested = [](int depth) {
        return std::string(depth, '[') + "1" + std::string(depth, ']');
    };
    VariantMap m({{"keep", Variant(1)}});
    EXPECT_EQ(flat(nested(64)).toJson(), json::parse(nested(64)));
    // Depth 64 is the deepest accepted, and a refused fromJson leaves the old entries in place.
    EXPECT_THROW(m.fromJson(json::parse(nested(65))), std::out_of_range);
    EXPECT_EQ(m, VariantMap({{"keep", Variant(1)}}));

    std::string key = "a";
    // The key already holds one part, so 63 rounds make 64, the most parts toJson accepts.
    for (int i = 1; i < 64; ++i)
        key += "/a";
    EXPECT_NO_THROW(VariantMap({{key, Variant(1)}}).toJson());
    EXPECT_THROW(VariantMap({{key + "/a", Variant(1)}}).toJson(), std::out_of_range);
    // Embedded JSON counts as well.
    EXPECT_THROW(VariantMap({{"t", Variant("{\"a\":" + nested(64) + "}")}}).toJson(), std::out_of_range);
}

TEST(VariantMap, GetGathersBranches)
{
    VariantMap m({{"usageLog/0/amount", Variant(150)},
                  {"usageLog/1/amount", Variant(-20)},
                  {"usageLog/_size", unsignedValue("2")},
                  {"usageLogs", Variant("other")},
                  {"k/_size", unsignedValue("0")},
                  {"x", Variant("leaf")},
                  {"x/y", Variant("below")}});

    // No entry usageLog exists, so get exports what lies below it as JSON text with the Map tag.
    // usageLogs shares the prefix but not the slash and stays out.
    Variant log = m.get("usageLog");
    EXPECT_EQ(log.type(), Variant::Map);
    EXPECT_EQ(log.toString(), R"([{"amount":150},{"amount":-20}])");
    // The Map value is parsed and flattened below copy. Tags now follow the JSON: 150 went in as
    // Int and comes back as UInt, while -20 stays Int.
    m.set("copy", log);
    EXPECT_EQ(m["copy/0/amount"], unsignedValue("150"));
    EXPECT_EQ(m["copy/1/amount"], Variant("-20", Variant::Int));
    EXPECT_EQ(m["copy/_size"], unsignedValue("2"));
    EXPECT_FALSE(m.exists("copy"));

    // A lone count exports as null, giving a Map value with that text; the absent key below gives
    // a Null value.
    EXPECT_EQ(m.get("k"), Variant("null", Variant::Map));
    EXPECT_EQ(m.get("x"), Variant("leaf")); // the exact entry wins over its branch
    EXPECT_EQ(m.get("missing"), Variant());
    EXPECT_EQ(m.get("usageLog/1"), Variant(R"({"amount":-20})", Variant::Map));
    // Wildcards in the key select like the branch pattern does.
    EXPECT_EQ(m.get("usage?og/0"), Variant(R"({"amount":150})", Variant::Map));

    const VariantMap& c = m;
    EXPECT_EQ(c["x"], Variant("leaf"));
    try {
        c["missing"];
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key not found: missing");
    }
    // This must run before the next line inserts the key, and shows that the lookups above added
    // nothing.
    EXPECT_FALSE(m.exists("missing"));
    EXPECT_TRUE(m["missing"].isNull()); // the non-const form inserts
    EXPECT_TRUE(m.exists("missing"));
}

TEST(VariantMap, SetExpandsMapValues)
{
    VariantMap m({{"p", Variant("root")}, {"p/old", Variant(1)}, {"p/a", Variant(0)}});
    // Expansion overwrites and adds but does not clear: p/a changes from 0 to 5, while p and p/old
    // stay although the new value lacks them.
    m.set("p", Variant(R"({"a":5,"b":{"c":[true]}})", Variant::Map));
    EXPECT_EQ(m, VariantMap({{"p", Variant("root")},
                             {"p/old", Variant(1)},
                             {"p/a", unsignedValue("5")},
                             {"p/b/c/_size", unsignedValue("1")},
                             {"p/b/c/0", Variant("true", Variant::Bool)}}));
    VariantMap before = m;
    // An empty map is held as the JSON text null, which flattens to no entries.
    m.set("p", Variant(VariantMap()));
    EXPECT_EQ(m, before);
    m.set("p", Variant(7));
    EXPECT_EQ(m["p"], Variant(7));
    EXPECT_THROW(m.set("q", Variant("{", Variant::Map)), json::parse_error);
}

TEST(VariantMap, EraseMergeCompare)
{
    // The digit 0 directly follows the slash in ASCII, so usageLog0 sorts right behind the branch
    // and would reveal an erased range that ends too late.
    VariantMap m({{"usageLog", Variant(1)},
                  {"usageLog/_size", unsignedValue("1")},
                  {"usageLog/0/amount", Variant(5)},
                  {"usageLogs", Variant(2)},
                  {"usageLog0", Variant(3)}});
    m.erase("usageLog");
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"usageLog0", "usageLogs"}));
    m.erase("nothing");
    EXPECT_EQ(m.size(), 2u);

    VariantMap a({{"a", Variant(9)}});
    // Entries already present win, so a keeps 9 and b is added.
    VariantMap& r = a.merge(VariantMap({{"a", Variant(1)}, {"b", Variant(2)}}));
    EXPECT_EQ(&r, &a);
    EXPECT_EQ(a, VariantMap({{"a", Variant(9)}, {"b", Variant(2)}}));

    EXPECT_NE(VariantMap({{"a", Variant(1)}}), VariantMap({{"a", Variant(1u)}}));
    EXPECT_NE(VariantMap({{"a", Variant(1)}}), VariantMap({{"b", Variant(1)}}));
    EXPECT_TRUE(VariantMap().empty());
    VariantMap self = a;
    self = self;
    EXPECT_EQ(self, a);
}

TEST(VariantMap, ToStringTable)
{
    // A column is at least 10 characters wide plus a blank on both sides, hence 12 dashes. In the
    // last table the 15-character key widens its column to 17.
    EXPECT_EQ(VariantMap({{"x", Variant("1")}}).toString(),
              "+------------+------------+\n"
              "| KEY        | VALUE      |\n"
              "+------------+------------+\n"
              "| x          : 1          |\n"
              "+------------+------------+\n");
    EXPECT_EQ(VariantMap().toString(),
              "+------------+------------+\n"
              "| KEY        | VALUE      |\n"
              "+------------+------------+\n"
              "+------------+------------+\n");
    EXPECT_EQ(VariantMap({{"a/long/key/here", Variant("v")}, {"b", Variant("a value of 17 ch")}}).toString(),
              "+-----------------+------------------+\n"
              "| KEY             | VALUE            |\n"
              "+-----------------+------------------+\n"
              "| a/long/key/here : v                |\n"
              "| b               : a value of 17 ch |\n"
              "+-----------------+------------------+\n");
}
