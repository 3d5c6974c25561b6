// The MIFARE SAM command server: its command table against a recording SAM (which arguments
// each command tests, reads and passes on), the readers' failures, the logical channel, the
// files it may read, and the same server on the simulated MIFARE SAM in the simulated reader.
#include "samshare/MqttHandler.h"

#include "rfid/SAM.h"
#include "support/LogCapture.h"
#include "support/RecordingMifareSam.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;
using RFID::MqttHandler;

namespace {

const json Refused = nullptr; // marks a row that must not reach the SAM

// What one command leaves behind. `code` and `what` come from the returned error, where code 0
// means success. `result` is the JSON the handler filled in, and `trace` lists the SAM calls in
// the order they were made.
struct Outcome
{
    int code;
    std::string what;
    json result;
    std::vector<std::string> trace;
};

// Runs one command on a recording SAM and a handler of its own, so the trace holds this command's
// calls and nothing from an earlier row. `failing` maps a SAM call to the code it must return. The
// name is that of the SAM call, not of the command: to break "generateMac" at its first step, the
// key is "activateOfflineKey".
Outcome run(const std::string& name, const json& args, int channel = 0,
            const std::map<std::string, NFC::MifareSAM::ErrorCode>& failing = {})
{
    auto sam = std::make_shared<RecordingMifareSam>();
    sam->failing = failing;
    // The empty string is the data directory, so commands run through this helper cannot read
    // files.
    MqttHandler handler(sam, "");
    // Starts as null, so a row that expects a null result also shows that the handler wrote
    // nothing into it.
    json result;
    const RFID::Error e = handler.command(channel, name, args, result);
    return {e.code(), e.what(), result, sam->trace()};
}

// Builds the text a recorded call must equal: the operation, a space and the arguments as compact
// JSON, for example getKUCEntry {"refNo":5}. Objects are dumped with their keys sorted, so the
// order in which a row lists them does not matter. An array keeps its order, which is how
// "changeKeyPICC" checks its positions.
std::string call(const std::string& op, const json& args) { return op + " " + args.dump(); }

} // namespace

// Each row: the command, its arguments, the calls the SAM must see in order (none when it is
// refused), the code and the result. "present" arguments count with a null value (which then
// fails to read), "given" ones do not.
TEST(SamshareMqttHandler, CommandTable)
{
    // Position and version differ, so an exchange of the two shows in the trace. Version 9 also
    // shows where it must not turn up: "authenticatePICCPart1" with this key still expects keyVer
    // 0, because that command takes its version from "keyVersion".
    const json key7 = {{"position", 7}, {"version", 9}};
    // The six numbers run from 1 to 6 without a repeat. The expected call lists them by position,
    // so two arguments passed in the wrong order cannot cancel out.
    const json picc = {{"keyCompMethod", 1}, {"desKeyNum", 2}, {"isMasterKey", true}, {"keyNumCur", 3},
                       {"keyVerCur", 4}, {"keyNumNew", 5}, {"keyVerNew", 6}, {"divInput", "0102"}};
    const std::string missing = "Invalid or missing command parameter";
    // The whole answer expected for key 5. It is compared as one JSON value, so a field that is
    // missing, renamed or added fails the row as surely as a wrong number.
    const json entry = {{"keyNo", 5}, {"va", 1}, {"vb", 2}, {"vc", 3}, {"DF_AID", 0xA9C003}, {"DF_KeyNo", 4},
                        {"keyNoCEK", 5}, {"keyVCEK", 6}, {"refNoKUC", 7}, {"SET", 0x2400}, {"extSET", 1}};
    // Only the reference number varies in this expected answer. A row that sends both "keyNo" 3
    // and "refNoKUC" 5 must get kuc(5), and one whose "refNoKUC" is null falls back to kuc(3).
    const auto kuc = [](int refNo) {
        return json{{"refNoKUC", refNo}, {"limit", 0x00434241}, {"keyNoCKUC", 1}, {"keyVCKUC", 2}, {"curVal", 9}};
    };
    struct Row
    {
        const char* what;
        std::string name;
        json args;
        std::vector<std::string> calls;
        int code;
        json result;
    };
    // Some rows pin down how values are changed on the way. Hex with an odd number of digits gets
    // a leading zero, so "ABC" arrives as 0ABC. "verifyMac" joins data and MAC into one buffer, so
    // "01" and "0A0B" arrive as 010A0B, while "size" goes along unchanged as 2. Where a key is
    // given, its activation must come before the operation that uses it.
    const std::vector<Row> rows{
        {"unlock", "unlock", {{"key", {{"position", 2}, {"version", 1}, {"data", "00112233"}}}},
         {call("lockUnlock", {{"key", "00112233"}, {"keyNo", 2}, {"keyVer", 1}, {"switch", false}, {"lock", false}})},
         0, nullptr},
        {"unlock without key", "unlock", json::object(), {}, 306, nullptr},

        {"getKeyEntry", "getKeyEntry", {{"keyNo", 5}}, {call("getKeyEntry", {{"keyNo", 5}})}, 0, entry},
        {"getKeyEntry keyNo null (given)", "getKeyEntry", {{"keyNo", nullptr}}, {}, 306, nullptr},
        {"getKeyEntry args null", "getKeyEntry", nullptr, {}, 306, nullptr},

        {"getKUCEntry refNoKUC wins", "getKUCEntry", {{"keyNo", 3}, {"refNoKUC", 5}},
         {call("getKUCEntry", {{"refNo", 5}})}, 0, kuc(5)},
        {"getKUCEntry by keyNo", "getKUCEntry", {{"keyNo", 3}, {"refNoKUC", nullptr}},
         {call("getKUCEntry", {{"refNo", 3}})}, 0, kuc(3)},
        {"getKUCEntry keyNo null", "getKUCEntry", {{"keyNo", nullptr}}, {}, 306, nullptr},

        {"changeKUCEntry with counter key, odd hex", "changeKUCEntry",
         {{"keyNo", 4}, {"refNoKUC", 6}, {"crypto", "ABC"}, {"keyNoCKUC", 1}, {"keyVCKUC", 2}},
         {call("activateOfflineKey", {{"keyNo", 1}, {"keyVer", 2}, {"div", ""}}),
          call("changeKUCEntry", {{"refNo", 6}, {"crypto", "0ABC"}})},
         0, nullptr},
        {"changeKUCEntry counter key version 0", "changeKUCEntry", {{"keyNo", 4}, {"crypto", "01"}, {"keyNoCKUC", 1}},
         {call("activateOfflineKey", {{"keyNo", 1}, {"keyVer", 0}, {"div", ""}}),
          call("changeKUCEntry", {{"refNo", 4}, {"crypto", "01"}})},
         0, nullptr},
        {"changeKUCEntry without crypto", "changeKUCEntry", {{"refNoKUC", 6}, {"keyNoCKUC", 1}}, {}, 306, nullptr},
        {"changeKUCEntry without number", "changeKUCEntry", {{"crypto", "01"}}, {}, 306, nullptr},

        {"authenticatePICCPart1 defaults", "authenticatePICCPart1", {{"key", key7}, {"authmode", 1}, {"rndB", "AABB"}},
         {call("authenticatePICCPart1", {{"keyNo", 7}, {"authMode", 1}, {"rndB", "AABB"}, {"div", ""}, {"keyVer", 0}})},
         0, "A1B2C3"},
        {"authenticatePICCPart1 keyVersion, not the key's", "authenticatePICCPart1",
         {{"key", key7}, {"authmode", 1}, {"rndB", "AABB"}, {"divinput", "0102"}, {"keyVersion", 3}},
         {call("authenticatePICCPart1", {{"keyNo", 7}, {"authMode", 1}, {"rndB", "AABB"}, {"div", "0102"}, {"keyVer", 3}})},
         0, "A1B2C3"},
        {"authenticatePICCPart1 without rndB", "authenticatePICCPart1", {{"key", key7}, {"authmode", 1}}, {}, 306,
         nullptr},
        {"authenticatePICCPart2", "authenticatePICCPart2", {{"encRndAI", "0102"}},
         {call("authenticatePICCPart2", "0102")}, 0, nullptr},
        {"authenticatePICCPart2 without answer", "authenticatePICCPart2", {{"encRndAi", "0102"}}, {}, 306, nullptr},

        {"activateOfflineKey", "activateOfflineKey", {{"key", key7}, {"divinput", "0102"}},
         {call("activateOfflineKey", {{"keyNo", 7}, {"keyVer", 9}, {"div", "0102"}})}, 0, nullptr},
        {"activateOfflineKey without key", "activateOfflineKey", {{"divinput", "0102"}}, {}, 306, nullptr},

        {"generateMac with key", "generateMac", {{"data", "0102"}, {"size", 4}, {"key", key7}, {"divinput", "09"}},
         {call("activateOfflineKey", {{"keyNo", 7}, {"keyVer", 9}, {"div", "09"}}),
          call("generateMAC", {{"data", "0102"}, {"size", 4}})},
         0, "A1B2C3"},
        {"generateMac with the active key", "generateMac", {{"data", "0102"}, {"key", nullptr}},
         {call("generateMAC", {{"data", "0102"}, {"size", 0}})}, 0, "A1B2C3"},
        {"generateMac without data", "generateMac", {{"key", key7}}, {}, 306, nullptr},
        {"generateMac empty data", "generateMac", {{"data", ""}}, {}, 306, nullptr},
        {"generateMac data null", "generateMac", {{"data", nullptr}}, {}, 306, nullptr},

        {"verifyMac mac alone", "verifyMac", {{"mac", "0A0B"}}, {call("verifyMAC", {{"data", "0A0B"}, {"size", 0}})}, 0,
         nullptr},
        {"verifyMac data, mac, size, key", "verifyMac", {{"data", "01"}, {"mac", "0A0B"}, {"size", 2}, {"key", key7}},
         {call("activateOfflineKey", {{"keyNo", 7}, {"keyVer", 9}, {"div", ""}}),
          call("verifyMAC", {{"data", "010A0B"}, {"size", 2}})},
         0, nullptr},
        {"verifyMac without mac", "verifyMac", {{"data", "01"}, {"key", key7}}, {}, 306, nullptr},

        {"encipherData", "encipherData", {{"plain", "0102"}}, {call("encipherData", {{"plain", "0102"}, {"offset", 0}})},
         0, "A1B2C3"},
        {"encipherData offset", "encipherData", {{"plain", "0102"}, {"offset", 2}},
         {call("encipherData", {{"plain", "0102"}, {"offset", 2}})}, 0, "A1B2C3"},
        {"encipherData without plain", "encipherData", {{"offset", 2}}, {}, 306, nullptr},
        {"decipherData", "decipherData", {{"cipher", "0102"}, {"plainSize", 8}},
         {call("decipherData", {{"cipher", "0102"}, {"plainSize", 8}})}, 0, "A1B2C3"},
        {"decipherData without plainSize", "decipherData", {{"cipher", "0102"}}, {}, 306, nullptr},
        {"encipherOfflineData", "encipherOfflineData", {{"plain", "01"}}, {call("encipherOfflineData", "01")}, 0,
         "A1B2C3"},
        {"decipherOfflineData", "decipherOfflineData", {{"cipher", "01"}}, {call("decipherOfflineData", "01")}, 0,
         "A1B2C3"},
        {"decipherOfflineData without cipher", "decipherOfflineData", {{"plain", "01"}}, {}, 306, nullptr},

        {"changeKeyPICC", "changeKeyPICC", picc, {call("changeKeyPICC", {1, 2, true, 3, 4, 5, 6, "0102"})}, 0,
         "A1B2C3"},
        {"changeKeyPICC without divInput", "changeKeyPICC", [&] {
             // Works on a copy, since `picc` also serves the row before. The field is set to null
             // rather than erased: for this command a null "divInput" counts as missing, whereas a
             // null "divinput" in "authenticatePICCPart1" counts as present and fails while being
             // read.
             json a = picc;
             a["divInput"] = nullptr;
             return a;
         }(), {}, 306, nullptr},

        // Served by other parts of the daemon or by none.
        {"getRandom", "getRandom", json::object(), {}, 305, nullptr},
        {"lockUnlock", "lockUnlock", {{"key", key7}}, {}, 305, nullptr},
        {"names are case-sensitive", "getkucentry", {{"keyNo", 1}}, {}, 305, nullptr},
    };
    for (const auto& row : rows) {
        // Names the row in the failure message; without it a failed check in this loop would not
        // say which command it was about.
        SCOPED_TRACE(row.what);
        const Outcome out = run(row.name, row.args);
        EXPECT_EQ(out.code, row.code) << out.what;
        EXPECT_EQ(out.trace, row.calls);
        EXPECT_EQ(out.result, row.result);
        // Code 306 is shared by missing arguments and by arguments that do not read. The text
        // tells them apart, so a row here that failed for the second reason would be caught
        // although its code is right.
        if (row.code == 306) {
            EXPECT_EQ(out.what, missing);
        }
        if (row.code == 305) {
            EXPECT_EQ(out.what, "SAM Command is not supported");
        }
    }
}

// An argument that is there but does not read ends the command with 306 and the reader's
// text; nothing reaches the SAM after the failing read.
TEST(SamshareMqttHandler, ArgumentsThatDoNotReadEndTheCommand)
{
    const json key7 = {{"position", 7}, {"version", 9}};
    struct Row
    {
        const char* what;
        std::string name;
        json args;
        std::string text; // the end of the answer's message
        // Calls made before the failing read. This is empty unless the command has already
        // activated a key by the time it reaches the bad argument.
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows{
        {"key null (present)", "unlock", {{"key", nullptr}}, "a key must be a JSON array or object, not null", {}},
        {"key without version", "activateOfflineKey", {{"key", {{"position", 1}}}}, "key 'version' not found", {}},
        {"number as text", "getKeyEntry", {{"keyNo", "5"}}, "type must be number, but is string", {}},
        {"hex as number", "encipherData", {{"plain", 12}}, "type must be string, but is number", {}},
        {"bad hex digit", "encipherOfflineData", {{"plain", "0G"}}, "Not a hex digit!", {}},
        {"divinput null (present)", "authenticatePICCPart1",
         {{"key", key7}, {"authmode", 1}, {"rndB", "AA"}, {"divinput", nullptr}}, "type must be string, but is null", {}},
        {"plainSize null (present)", "decipherData", {{"cipher", "01"}, {"plainSize", nullptr}},
         "type must be number, but is null", {}},
        {"isMasterKey a number", "changeKeyPICC",
         {{"keyCompMethod", 1}, {"desKeyNum", 2}, {"isMasterKey", 1}, {"keyNumCur", 3}, {"keyVerCur", 4},
          {"keyNumNew", 5}, {"keyVerNew", 6}, {"divInput", "0102"}},
         "type must be boolean, but is number", {}},
        {"filename a number", "generateMac", {{"filename", 3}, {"data", "01"}}, "type must be string, but is number",
         {}},
        {"mac bad hex before the key is activated", "verifyMac", {{"mac", "XY"}, {"key", key7}}, "Not a hex digit!", {}},
        // The counter's key is activated before "crypto" is decoded.
        {"crypto bad hex after the activation", "changeKUCEntry", {{"refNoKUC", 1}, {"crypto", "0Z"}, {"keyNoCKUC", 2}},
         "Not a hex digit!", {call("activateOfflineKey", {{"keyNo", 2}, {"keyVer", 0}, {"div", ""}})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome out = run(row.name, row.args);
        EXPECT_EQ(out.code, 306);
        // Guards the subtraction below. The sizes are unsigned, so a message shorter than the
        // expected text would wrap round to a huge offset and make substr throw instead of failing
        // with a readable message.
        ASSERT_GE(out.what.size(), row.text.size()) << out.what;
        // Compares the end of the message only, because the JSON library puts its exception name
        // and number in front of the text.
        EXPECT_EQ(out.what.substr(out.what.size() - row.text.size()), row.text) << out.what;
        EXPECT_EQ(out.trace, row.calls);
        // A command that fails while reading must leave the result untouched, even in the row
        // where a SAM call has already been made.
        EXPECT_TRUE(out.result.is_null());
    }
}

// Covers what the tables leave out: a SAM that refuses, the change of logical channel around a
// command, channels out of range, and a handler without a SAM.
TEST(SamshareMqttHandler, SamRefusalsChannelsAndNoSam)
{
    // A refusal ends the command with the SAM's text; later steps do not run.
    Outcome out = run("generateMac", {{"data", "01"}, {"key", {{"position", 1}, {"version", 0}}}}, 0,
                      {{"activateOfflineKey", 0x6982}});
    // The SAM's own code does not become the answer's code. A refusal is reported as 304, and
    // 0x6982 survives only in the text, as the prefix "(6982) ".
    EXPECT_EQ(out.code, 304);
    EXPECT_EQ(out.what, NFC::MifareSAM::errorToStr(0x6982));
    EXPECT_EQ(out.what.rfind("(6982) ", 0), 0u) << out.what;
    // The one call is the refused activation. The MAC must not be computed after it, since it
    // would be made with whatever key was active before.
    EXPECT_EQ(out.trace.size(), 1u);
    EXPECT_TRUE(out.result.is_null());
    // A code without a text of its own must still be reported with its number.
    out = run("getKUCEntry", {{"keyNo", 1}}, 0, {{"getKUCEntry", 0x1234}});
    EXPECT_EQ(out.code, 304);
    EXPECT_EQ(out.what, "(1234) Unknown error code.");
    EXPECT_TRUE(out.result.is_null());

    // Every SAM call of a command runs on the request's channel, which is put back afterwards.
    auto sam = std::make_shared<RecordingMifareSam>();
    // Neither 0 nor a channel requested below. A handler that put back a fixed 0, or left the
    // request's channel in place, would fail the checks for 1.
    sam->setLogicalChannel(1);
    MqttHandler handler(sam, "");
    json result;
    // An error converts to true when it carries a failure, so EXPECT_FALSE means that the command
    // succeeded. With a counter key this command makes two SAM calls, which lets the loop below
    // check the channel of both the activation and the change.
    EXPECT_FALSE(handler.command(2, "changeKUCEntry", {{"refNoKUC", 1}, {"crypto", "01"}, {"keyNoCKUC", 2}}, result));
    // Must hold before the loop, which would pass without checking anything if no call had been
    // recorded.
    ASSERT_EQ(sam->calls.size(), 2u);
    for (const auto& c : sam->calls) EXPECT_EQ(c.channel, 2) << c.op;
    EXPECT_EQ(sam->logicalChannel(), 1);
    // Even when the command fails on the way.
    EXPECT_EQ(handler.command(3, "encipherData", {{"plain", "0G"}}, result).code(), 306);
    EXPECT_EQ(sam->logicalChannel(), 1);
    // The channels in use here run from 0 to 3, so -1 and 4 lie just outside on either side. 256
    // would turn into channel 0 if it were cut down to a byte before the range check.
    for (int channel : {-1, 4, 256}) {
        // This SAM is shared by the whole second half of the test, so the earlier calls have to go
        // before an empty list can mean anything.
        sam->calls.clear();
        EXPECT_EQ(handler.command(channel, "getKUCEntry", {{"keyNo", 1}}, result).code(), 306) << channel;
        EXPECT_TRUE(sam->calls.empty());
        EXPECT_EQ(sam->logicalChannel(), 1);
    }

    MqttHandler without(nullptr);
    // The command and its argument are valid ones, so the missing SAM is the only reason left for
    // a refusal. It has a code of its own, 301, and the null pointer must not be followed.
    const RFID::Error e = without.command(0, "getKUCEntry", {{"keyNo", 1}}, result);
    EXPECT_EQ(e.code(), 301);
    EXPECT_EQ(e.what(), "SAM in requested slot, is not initialized");
}

// Files named by "filename" come from the data directory alone.
TEST(SamshareMqttHandler, FilesAreReadFromTheDataDirectoryOnly)
{
    // The data directory is a subdirectory of the temporary one, with secret.bin beside it. A path
    // or link that escapes by one level therefore finds a real, readable file, and a refusal
    // cannot be mistaken for "not there".
    test::TempDir top("samdata");
    const std::string dir = top.file("data");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    test::writeFile(dir + "/in.bin", std::string("\x01\x02\x03", 3));
    test::writeFile(dir + "/sub/x.bin", std::string("\x04\x05", 2));
    test::writeFile(top.file("secret.bin"), std::string("\x66\x66", 2));
    // A relative target is resolved from the link's own directory, so this link stays inside the
    // data directory and has to work. The next one leads out of it and has to be refused, which
    // means links are judged by where they end.
    ASSERT_EQ(::symlink("in.bin", (dir + "/inside").c_str()), 0);
    ASSERT_EQ(::symlink(top.file("secret.bin").c_str(), (dir + "/out").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
    // handler that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);

    struct Row
    {
        std::string name;
        json extra;
        int code;
        std::vector<std::string> calls;
    };
    // The size is 0 because no row passes "size".
    const auto mac = [](const std::string& hex) { return call("generateMAC", {{"data", hex}, {"size", 0}}); };
    // The rows with "data" 09 separate two outcomes. With a missing file the command goes on and
    // the MAC is made over 09; with a refused name it ends with 306 and no call. Where both a file
    // and "data" are there, "data" replaces the file's bytes: in.bin with 09 gives 09, not
    // 01020309.
    const std::vector<Row> rows{
        {"in.bin", json::object(), 0, {mac("010203")}},
        {"sub/x.bin", json::object(), 0, {mac("0405")}},
        {"./in.bin", json::object(), 0, {mac("010203")}},
        {"inside", json::object(), 0, {mac("010203")}},
        {"in.bin", {{"data", "09"}}, 0, {mac("09")}},
        // Not there: logged, no bytes; "data" still counts.
        {"missing.bin", json::object(), 306, {}},
        {"missing.bin", {{"data", "09"}}, 0, {mac("09")}},
        // Refused, whatever "data" says.
        {top.file("secret.bin"), {{"data", "09"}}, 306, {}},
        {"../secret.bin", {{"data", "09"}}, 306, {}},
        {"sub/../in.bin", {{"data", "09"}}, 306, {}},
        {"out", {{"data", "09"}}, 306, {}},
        {"pipe", {{"data", "09"}}, 306, {}},
        {"sub", {{"data", "09"}}, 306, {}},
        {"", {{"data", "09"}}, 306, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + " " + row.extra.dump());
        // A new SAM for each row, because the whole trace is compared.
        auto sam = std::make_shared<RecordingMifareSam>();
        MqttHandler handler(sam, dir);
        json args = row.extra;
        args["filename"] = row.name;
        json result;
        EXPECT_EQ(handler.command(0, "generateMac", args, result).code(), row.code);
        EXPECT_EQ(sam->trace(), row.calls);
    }

    // Created before the commands below, whose log line is checked at the end.
    LogCapture capture;
    auto sam = std::make_shared<RecordingMifareSam>();
    MqttHandler handler(sam, dir);
    json result;
    // "verifyMac" goes on without the bytes of a file that is not there, never past a refusal.
    EXPECT_FALSE(handler.command(0, "verifyMac", {{"filename", "missing.bin"}, {"mac", "0A"}}, result));
    EXPECT_EQ(handler.command(0, "verifyMac", {{"filename", "out"}, {"mac", "0A"}}, result).code(), 306);
    // Both commands used the same SAM, so a single recorded call shows that the first one ran with
    // the MAC bytes alone and that the second never reached it.
    EXPECT_EQ(sam->trace(), std::vector<std::string>{call("verifyMAC", {{"data", "0A"}, {"size", 0}})});
    EXPECT_TRUE(capture.contains("[RFID::MqttHandler] ERROR: Could not open file : missing.bin"));

    // Without a data directory no file is read.
    MqttHandler none(sam, "");
    // The same name is served when the directory is set. Sending "data" as well shows that this is
    // a refusal and not just a file that was not found, since a missing file would let the command
    // go on.
    EXPECT_EQ(none.command(0, "generateMac", {{"filename", "in.bin"}, {"data", "09"}}, result).code(), 306);
}

// The same server on the simulated MIFARE SAM: the SAM's own refusals, its records, and
// offline keys kept apart per logical channel, the MAC checked against the published AES-CMAC
// example (RFC 4493, example 2).
TEST(SamshareMqttHandler, OnTheSimulatedSam)
{
    SamTesting::SimReader sim;
    json image = SamTesting::av2Image("04010203040506", "ABC");
    const std::string rfcKey = "2B7E151628AED2A6ABF7158809CF4F3C";
    // Entries 10 and 11 are added as offline keys with different key values, so that the MACs made
    // with them can be told apart.
    image["entries"].push_back({{"no", 10}, {"keyA", rfcKey}, {"set", SamTesting::AES128}});
    image["entries"].push_back({{"no", 11}, {"keyA", SamTesting::MasterKeyHex}, {"set", SamTesting::AES128}});
    sim.insert(0, image);
    // The reader hands out a general SAM, and the cast gives null if it is not a MIFARE one. The
    // check after it stops the test before the pointer is used.
    const auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(sim.reader->turnOnSam(0));
    ASSERT_NE(sam, nullptr);
    MqttHandler handler(sam, "");
    json result;

    // Position and version are the same as in `goodKey` further down, so the key bytes alone
    // decide between refusal and success.
    const json wrongKey = {{"position", 2}, {"version", 0}, {"data", "0F0E0D0C0B0A09080706050403020100"}};
    RFID::Error e = handler.command(0, "unlock", {{"key", wrongKey}}, result);
    EXPECT_EQ(e.code(), 304);
    EXPECT_EQ(e.what(), NFC::MifareSAM::errorToStr(0x6982));
    EXPECT_EQ(e.what().rfind("(6982) ", 0), 0u);

    // This read and the next one are answered although the only unlock so far was refused.
    e = handler.command(0, "getKUCEntry", {{"refNoKUC", 12}}, result);
    ASSERT_FALSE(e) << e.what();
    // The limit, taken from its lowest byte up, is 41 42 43, the ASCII codes of "ABC", which is
    // the template the image was made with.
    EXPECT_EQ(result, (json{{"refNoKUC", 12}, {"limit", 0x00434241}, {"keyNoCKUC", 0}, {"keyVCKUC", 0}, {"curVal", 0}}));
    e = handler.command(0, "getKeyEntry", {{"keyNo", 2}}, result);
    ASSERT_FALSE(e) << e.what();
    // The entry's settings hold the key type and the unlock flag combined in one number, so both
    // have to come through.
    EXPECT_EQ(result["SET"], SamTesting::AES128 | SamTesting::UnlockBit);

    const json goodKey = {{"position", 2}, {"version", 0}, {"data", SamTesting::UnlockKeyHex}};
    e = handler.command(0, "unlock", {{"key", goodKey}}, result);
    ASSERT_FALSE(e) << e.what();

    // Two offline keys on two channels; each MAC comes from its own channel's key.
    const json key10 = {{"position", 10}, {"version", 0}}, key11 = {{"position", 11}, {"version", 0}};
    // The two activations come first and the MACs after them. If the SAM kept one offline key for
    // all channels, key 11 would have replaced key 10 by the time channel 1 is used, and the
    // published value would not come out.
    ASSERT_FALSE(handler.command(1, "activateOfflineKey", {{"key", key10}}, result));
    ASSERT_FALSE(handler.command(2, "activateOfflineKey", {{"key", key11}}, result));
    const std::string message = "6BC1BEE22E409F96E93D7E117393172A";
    // Clears the key entry left by the earlier command, so that the comparison below sees only
    // what this command writes.
    result = nullptr;
    e = handler.command(1, "generateMac", {{"data", message}, {"size", 16}}, result);
    ASSERT_FALSE(e) << e.what();
    EXPECT_EQ(result, "070A16B46B4D4144F79BDD9DD04A287C");
    json other;
    ASSERT_FALSE(handler.command(2, "generateMac", {{"data", message}, {"size", 16}}, other));
    // The message and size are the same on both channels, so a difference can only come from the
    // key.
    EXPECT_NE(other, result);
    // Commands have run on channels 1 and 2 by now, and the SAM still has to be back on the
    // channel it had before them.
    EXPECT_EQ(sam->logicalChannel(), 0);

    // verifyMac takes the data followed by the MAC; the wrong channel's key refuses it.
    EXPECT_FALSE(handler.command(1, "verifyMac", {{"data", message}, {"mac", "070A16B46B4D4144"}}, other));
    // The MAC sent is the first 8 of the 16 bytes computed above. Channel 1 accepts it, and the
    // same request fails here because channel 2 holds key 11. The SAM's refusal arrives as 304,
    // not as an argument error.
    e = handler.command(2, "verifyMac", {{"data", message}, {"mac", "070A16B46B4D4144"}}, other);
    EXPECT_EQ(e.code(), 304) << e.what();
    // A key given with the command is activated first, on that command's channel.
    result = nullptr;
    // Channel 3 has had no key activated so far, so the right MAC can only come from the key sent
    // with this command.
    ASSERT_FALSE(handler.command(3, "generateMac", {{"data", message}, {"size", 16}, {"key", key10}}, result));
    EXPECT_EQ(result, "070A16B46B4D4144F79BDD9DD04A287C");
}
