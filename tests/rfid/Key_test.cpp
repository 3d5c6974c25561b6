// RFID::Key: the CSV line and the three JSON forms, read and written, with their failures.
#include "String.h"
#include "rfid/Key.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <syslog.h>

namespace {

using RFID::Key;
using json = nlohmann::json;

// Keys A and B are 32 hex digits, 16 bytes each; key C is 48 digits, 24 bytes. All are in upper
// case because the tests compare them with the text that toHex and toCSV write, which is upper
// case for key bytes.
const std::string KeyA = "00112233445566778899AABBCCDDEEFF";
const std::string KeyB = "0123456789ABCDEF0123456789ABCDEF";
const std::string KeyC = "FEDCBA9876543210FEDCBA9876543210FFEEDDCCBBAA9988";

// A key with every field set to a distinct value.
std::shared_ptr<Key> fullKey()
{
    // The version and number fields run from 1 to 7 without a repeat, so two fields swapped by a
    // reader or writer change the text compared.
    NFC::MifareSAM::KeyEntry e;
    e.va = 1;
    e.vb = 2;
    e.vc = 3;
    e.DF_AID = 0xA9C002;
    e.DF_KeyNo = 4;
    e.keyNoCEK = 5;
    e.keyVCEK = 6;
    e.refNoKUC = 7;
    e.SET = 0x2001;
    e.extSET = 0x0a;
    e.keyA = String::fromHex(KeyA);
    e.keyB = String::fromHex(KeyB);
    e.keyC = String::fromHex(KeyC);
    return std::make_shared<Key>("MSK", 0x11, e);
}

// Fifteen fields: the version of key A stands before the three keys, those of B and C after them.
// Position 0x11 is written as decimal 17, while the AID, SET and extSET are lower-case hex without
// a prefix.
const std::string FullLine = "MSK:17:1:" + KeyA + ":" + KeyB + ":" + KeyC + ":2:3:a9c002:4:5:6:7:2001:0a";

TEST(Key, CsvLineFields)
{
    // Hex fields are padded with zeros to six, four and two digits: AID 1 becomes 000001 and
    // extSET 10 becomes 0a.
    NFC::MifareSAM::KeyEntry attrs;
    attrs.DF_AID = 1;
    attrs.SET = 0x2001;
    attrs.extSET = 10;
    NFC::MifareSAM::KeyEntry wide;
    // Seven digits, one more than the padding: the width is a minimum, so the AID is written
    // whole.
    wide.DF_AID = 0x1234567;

    EXPECT_EQ(Key("K1", 5, {}).toCSV(":"), "K1:5:0::::0:0:000000:0:0:0:0:0000:00");
    EXPECT_EQ(Key(3, 1).toCSV(":"), ":3:1::::0:0:000000:0:0:0:0:0000:00");
    EXPECT_EQ(Key("", 0, attrs).toCSV(":"), ":0:0::::0:0:000001:0:0:0:0:2001:0a");
    EXPECT_EQ(Key("", 0, wide).toCSV(":"), ":0:0::::0:0:1234567:0:0:0:0:0000:00");
    EXPECT_EQ(Key(-1, 255).toCSV(";"), ";-1;255;;;;0;0;000000;0;0;0;0;0000;00");
    EXPECT_EQ(fullKey()->toCSV(":"), FullLine);
}

TEST(Key, ReadsCsvLines)
{
    struct Case {
        const char* what;
        std::string line;
        std::string csv;      // the key read, written back; empty: no key
        std::string warning;  // the warning logged, if any
    };
    // Only lines of four or fifteen fields give a key. Worked numbers: 010 is octal 8 and 0x10 is
    // 16; zz and g hold no hex digit and give 0; 4294967297 is 2^32 + 1 and leaves 1; 300 is 0x12c
    // and leaves 0x2c, 44; 511 leaves 255; 12001 and 1ff lose their top digit, but the AID 1a9c002
    // keeps all seven.
    const Case cases[] = {
        {"fifteen fields", FullLine, FullLine, ""},
        {"four fields", "K2:7:3:" + KeyA, "K2:7:3:" + KeyA + ":::0:0:000000:0:0:0:0:0000:00", ""},
        {"a carriage return stays in extSET, whose number stops before it",
         "K1:5:0::::0:0:000000:0:0:0:0:0000:0a\r", "K1:5:0::::0:0:000000:0:0:0:0:0000:0a", ""},
        {"base 0 decimals, base 16 hex fields", "K:010:0x10::::0:0:zz:0:0:0:0:0x2001:g",
         "K:8:16::::0:0:000000:0:0:0:0:2001:00", ""},
        {"numbers cut to their fields", "K:4294967297:300::::511:0:1a9c002:0:0:0:0:12001:1ff",
         "K:1:44::::255:0:1a9c002:0:0:0:0:2001:ff", ""},
        {"fourteen fields", "K1:5:0::::0:0:000000:0:0:0:0:0000", "", "[RFID::Key] WARNING: invalid line 'K1'"},
        {"a trailing separator makes sixteen", "K1:5:0::::0:0:000000:0:0:0:0:0000:00:", "",
         "[RFID::Key] WARNING: invalid line 'K1'"},
        {"only the first field is quoted", "SUK1:5:0:" + KeyA + ":" + KeyB, "", "[RFID::Key] WARNING: invalid line 'SUK1'"},
        {"a line without separator is quoted whole", "hello", "", "[RFID::Key] WARNING: invalid line 'hello'"},
    };
    for (const auto& tc : cases) {
        // A fresh capture for each line, so a warning can't be counted for the next case.
        LogCapture log;
        auto key = Key::fromCSV(tc.line, ":");
        // A null key compares as empty text, which lets refused and accepted lines share one
        // check.
        EXPECT_EQ(key ? key->toCSV(":") : "", tc.csv) << tc.what;
        const auto messages = log.messages();
        if (tc.warning.empty()) {
            EXPECT_TRUE(messages.empty()) << tc.what;
        } else {
            // The whole list is compared, so a second message would fail too; the text carries no
            // syslog priority, hence the separate check.
            EXPECT_EQ(messages, std::vector<std::string>{tc.warning}) << tc.what;
            EXPECT_EQ(log.lines().at(0).priority, LOG_WARNING) << tc.what;
        }
    }

    // Bad hex in a key field throws: an odd key B, and the carriage return of a four-field line.
    EXPECT_THROW(Key::fromCSV("K1:5:0::ABC::0:0:000000:0:0:0:0:0000:00", ":"), std::invalid_argument);
    // With four fields the carriage return ends up in key A, which must be pure hex; with fifteen
    // it ends up in a number, where it does no harm.
    EXPECT_THROW(Key::fromCSV("K2:7:3:" + KeyA + "\r", ":"), std::invalid_argument);
}

TEST(Key, TokenizeKeepsEmptyFieldsAndTrimsNothing)
{
    using V = std::vector<std::string>;
    // Each separator adds one field, so n separators give n + 1 fields; that is why a trailing one
    // turns fifteen fields into sixteen. Even empty text gives one empty field.
    EXPECT_EQ(Key::tokenize("a::b", ":"), (V{"a", "", "b"}));
    EXPECT_EQ(Key::tokenize("a:", ":"), (V{"a", ""}));
    EXPECT_EQ(Key::tokenize(":", ":"), (V{"", ""}));
    EXPECT_EQ(Key::tokenize("", ":"), (V{""}));
    EXPECT_EQ(Key::tokenize(" a b \r", ":"), (V{" a b \r"}));
    // The second argument is a set of separator characters, not one string to look for.
    EXPECT_EQ(Key::tokenize("a;b:c", ":;"), (V{"a", "b", "c"}));
}

TEST(Key, ValuesByIndexAndTheShortText)
{
    auto key = fullKey();
    // Index 1 is key B and 2 is key C; any other index tried here, negative ones included, falls
    // back to key A.
    EXPECT_EQ(String::toHex(key->data(1)), KeyB);
    EXPECT_EQ(String::toHex(key->data(2)), KeyC);
    EXPECT_EQ(String::toHex(key->data(-1)), KeyA);
    EXPECT_EQ(String::toHex(key->data(3)), KeyA);
    // Writing follows the same fallback: index 9 replaces key A, and its version stays 1.
    key->setData({1, 2}, 9);
    EXPECT_EQ(key->data(0), (NFC::Bytes{1, 2}));
    EXPECT_EQ(key->entry().keyA, (NFC::Bytes{1, 2}));
    EXPECT_EQ(key->version(), 1);
    // Without the key shown, the text just ends after the equals sign; toJson writes a mask
    // instead.
    EXPECT_EQ(key->toString(false), "pos=17, ver=1, key=");
    EXPECT_EQ(key->toString(true), "pos=17, ver=1, key=0102");

    // Key A from hex text; bad text is logged by its fault only and leaves key A empty.
    EXPECT_EQ(String::toHex(Key(4, 2, KeyA).data(0)), KeyA);
    LogCapture log;
    // Two good bytes before the bad digits aren't kept: the value is empty, not 0011.
    EXPECT_TRUE(Key(4, 2, std::string("0011zz")).data(0).empty());
    EXPECT_TRUE(Key(4, 2, std::string("001")).data(0).empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[RFID::Key] ERROR: Not a hex digit!",
                                                        "[RFID::Key] ERROR: Odd length!"}));
}

TEST(Key, JsonFormsRoundTrip)
{
    auto key = fullKey();

    const json form1 = key->toJson(true, 1);
    EXPECT_EQ(form1.dump(), "[\"MSK\",17,\"" + KeyA + "\",\"" + KeyB + "\",\"" + KeyC +
                                "\",1,2,3,\"a9c002\",4,5,6,7,\"2001\",\"0a\"]");
    // Object members in ascending byte order, whatever order they were filled in.
    const json form2 = key->toJson(true, 2);
    // Upper case sorts before lower case in byte order, so SET comes first.
    EXPECT_EQ(form2.dump(), "{\"SET\":\"2001\",\"dfAID\":\"a9c002\",\"dfKeyNo\":4,\"extSET\":\"0a\",\"id\":\"MSK\","
                            "\"keyA\":\"" + KeyA + "\",\"keyB\":\"" + KeyB + "\",\"keyC\":\"" + KeyC +
                                "\",\"keyNoCEK\":5,\"keyVCEK\":6,\"pos\":17,\"refNoKUC\":7,\"verA\":1,\"verB\":2,"
                                "\"verC\":3}");
    // This form holds key A alone, so the name, keys B and C and the attributes don't survive the
    // round trip below.
    const json shortForm = key->toJson(true, 0);
    EXPECT_EQ(shortForm.dump(), "{\"data\":\"" + KeyA + "\",\"position\":17,\"version\":1}");

    // fromJson is told no form; it has to find it from the value itself.
    EXPECT_EQ(Key::fromJson(form1)->toCSV(":"), FullLine);
    EXPECT_EQ(Key::fromJson(form2)->toCSV(":"), FullLine);
    EXPECT_EQ(Key::fromJson(shortForm)->toCSV(":"), ":17:1:" + KeyA + ":::0:0:000000:0:0:0:0:0000:00");

    // Without showKeys every value is masked, an empty one too; such a value does not read back.
    const json masked = Key("K1", 5, {}).toJson(false, 2);
    EXPECT_EQ(masked["keyA"], "********");
    EXPECT_EQ(masked["keyB"], "********");
    EXPECT_EQ(masked["keyC"], "********");
    EXPECT_EQ(fullKey()->toJson(false, 1)[2], "********");
    // A form number other than 1 and 2 gives the short form, recognised here by its data member.
    EXPECT_EQ(fullKey()->toJson(false, 7)["data"], "********");
    EXPECT_THROW(Key::fromJson(masked), std::invalid_argument);
}

TEST(Key, ReadsJsonNumbersAndRefusesMalformedValues)
{
    json form2 = fullKey()->toJson(true, 2);

    struct Good {
        const char* what;
        json value;
        std::string csv;
    };
    // Conversions in one value: 300 leaves 44, 7.9 is cut to 7, true counts as 1 and xyz gives AID
    // 0.
    json cut = form2;
    cut["verA"] = 300;
    cut["pos"] = 7.9;
    cut["verB"] = true;
    cut["dfAID"] = "xyz";
    json extra = fullKey()->toJson(true, 1);
    extra.push_back("ignored");
    // -1.5 is cut to -1, whose low byte is 255; 1e300 fits no integer field and reads as 0. A
    // sixteenth array element is ignored, whereas a sixteenth CSV field refuses the line.
    const Good good[] = {
        {"only position and version", {{"position", 4}, {"version", 2}}, ":4:2::::0:0:000000:0:0:0:0:0000:00"},
        {"version 300 keeps its low 8 bits", {{"position", 4}, {"version", 300}}, ":4:44::::0:0:000000:0:0:0:0:0000:00"},
        {"floats cut, booleans, no hex digits",
         cut,
         "MSK:7:44:" + KeyA + ":" + KeyB + ":" + KeyC + ":1:3:000000:4:5:6:7:2001:0a"},
        {"elements after the fifteenth", extra, FullLine},
        {"a huge float", {{"position", 1e300}, {"version", -1.5}}, ":0:255::::0:0:000000:0:0:0:0:0000:00"},
    };
    for (const auto& tc : good) {
        auto key = Key::fromJson(tc.value);
        ASSERT_TRUE(key) << tc.what;
        EXPECT_EQ(key->toCSV(":"), tc.csv) << tc.what;
    }

    // Index 14 is the fifteenth element, so this array is one short.
    json short14 = fullKey()->toJson(true, 1);
    short14.erase(14);
    json noPos = form2;
    noPos.erase("pos");
    json numberId = form2;
    numberId["id"] = 5;
    // Numbers may be floats or booleans, but digits in a string are not converted.
    json stringVersion = form2;
    stringVersion["verA"] = "1";
    json oddKey = form2;
    oddKey["keyC"] = "ABC";
    json arrayNumberId = fullKey()->toJson(true, 1);
    arrayNumberId[0] = 1;
    // A braced list of name and value pairs becomes a JSON object, so the last four entries are
    // short forms with a missing or wrongly typed member.
    const json bad[] = {short14,
                        noPos,
                        numberId,
                        stringVersion,
                        oddKey,
                        arrayNumberId,
                        json("MSK"),
                        json(5),
                        json(nullptr),
                        json::array(),
                        json::object(),
                        {{"position", 4}},
                        {{"version", 4}},
                        {{"position", "4"}, {"version", 4}},
                        {{"position", 4}, {"version", 4}, {"data", 12}}};
    for (const auto& value : bad) EXPECT_ANY_THROW(Key::fromJson(value)) << value.dump();

    // The short form never fails on its key text.
    LogCapture log;
    // Text that is not hex throws in the two long forms; here the key is still made, with key A
    // empty and the fault logged.
    auto key = Key::fromJson({{"position", 4}, {"version", 2}, {"data", "ZZ"}});
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->data(0).empty());
    EXPECT_TRUE(log.contains("[RFID::Key] ERROR: Not a hex digit!"));
}

} // namespace
