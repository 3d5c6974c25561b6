// The ZQ SAM command server: its card operations against a recording SAM (which arguments
// each command tests, reads, narrows and passes on, and what it answers), the status mapping,
// the logical channel; the administration commands on the simulated ZQ SAM with the exact
// command bytes from the reader's exchange log, and on a scripted slot for answers the model
// does not give; and which commands a lender serves.
#include "samshare/ZQMqttHandler.h"

#include "Log.h"
#include "rfid/SAMManager.h"
#include "samshare/SamShare.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"
#include "support/RecordingZQSam.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NfcTesting::hex;
using nlohmann::json;
using RFID::ZQMqttHandler;

namespace {

// Preset into `result` before each run. Commands that succeed without an answer of their own, such
// as verifyMac, leave it in place too, so it also marks success with nothing stored.
const json AsPassed = "as passed"; // the result a failing command must leave alone
const std::string Missing = "Invalid or missing command parameter";

// All that a test can observe of one command: the answer's code and message, the result as the
// handler left it, and the calls that reached the SAM.
struct Outcome
{
    int code;
    std::string what;
    json result;
    std::vector<std::string> trace;
};

// Runs one command on channel 0 against a new recording SAM and a new handler, so the trace holds
// this command's calls alone. `failing` maps a SAM method to the status it shall return. Its keys
// are the method names, which can differ from the command names: the command generateMac calls
// generateMAC.
Outcome run(const std::string& name, const json& args, const std::map<std::string, int>& failing = {})
{
    auto sam = std::make_shared<RecordingZQSam>();
    sam->failing = failing;
    ZQMqttHandler handler(sam);
    json result = AsPassed;
    const RFID::Error e = handler.command(0, name, args, result);
    return {e.code(), e.what(), result, sam->trace()};
}

// The size test must come first: with a longer `end` the subtraction would wrap round and
// compare() would throw. An empty `end` matches every text, which the tables below use for rows
// that expect no particular message.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Takes the arguments by value, so the erase works on a copy and the table row stays complete for
// the next key.
json without(json args, const std::string& key)
{
    args.erase(key);
    return args;
}

// Every card operation with all its arguments, the one call the SAM must see and the result.
struct CardRow
{
    std::string name;
    json args;
    std::vector<std::string> required; // in the order they are tested
    // The trace line: the method name, a space and the arguments as a compact JSON array, with
    // byte strings in hex. The comparison is exact, so order, narrowing and hex padding all count.
    std::string call;
    // AsPassed for the operations that only succeed or fail and store no answer.
    json result;
};

// `out` is the hex of the answer the recording SAM gives to every operation here that returns
// data, so the rows check that the answer is stored, not what it would contain.
std::vector<CardRow> cardRows()
{
    const json out = "A1B2C3";
    // Some values are picked to show the conversion. key 300 arrives as 300 - 256 = 44,
    // VKSETissuer 513 as 513 - 512 = 1, key 2.7 as 2 and IDcenter true as 1. The odd-length hex
    // text ABC gets a leading zero and arrives as 0ABC. An empty divinput is valid, since it is
    // the absence of the key that is refused.
    return {
        {"authenticatePICCPart1",
            {{"key", 300}, {"rndB", "0A1B"}, {"divinput", ""}, {"IDcenter", 1}, {"VKSETissuer", 2}},
            {"key", "rndB", "divinput", "IDcenter", "VKSETissuer"}, R"(authenticatePICCPart1 [44,"0A1B","",1,2])", out},
        {"authenticatePICCPart2", {{"encRndAI", "ABC"}}, {"encRndAI"}, R"(authenticatePICCPart2 ["0ABC"])", AsPassed},
        {"generateMac", {{"data", "ABC"}}, {"data"}, R"(generateMAC ["0ABC"])", out},
        {"generateMACforReload", {{"data", "0102"}}, {"data"}, R"(generateMACforReload ["0102"])", out},
        {"verifyMac", {{"data", "0102030405060708"}}, {"data"}, R"(verifyMAC ["0102030405060708"])", AsPassed},
        {"initSAMforCardReload",
            {{"key", 2.7}, {"rndB", "11"}, {"divinput", "22"}, {"IDcenter", true}, {"VKSETissuer", 513}, {"trt", 4}},
            {"key", "rndB", "divinput", "IDcenter", "VKSETissuer", "trt"},
            R"(initSAMforCardReload [2,"11","22",1,1,4])", out},
        {"debitSAMforCardReload",
            {{"IDcenter", 1}, {"VKSETissuer", 2}, {"trt", 3}, {"divinput", "01"}, {"transCnt", "02"},
                {"balanceOrPriceAmt", "03"}, {"encRndAI", "04"}, {"nativeCMD", "05"}},
            {"IDcenter", "VKSETissuer", "trt", "divinput", "transCnt", "balanceOrPriceAmt", "encRndAI", "nativeCMD"},
            R"(debitSAMforCardReload [1,2,3,"01","02","03","04","05"])", out},
        {"checkIssueCertUL48",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"uid", "04"}, {"issueDate", "05"},
                {"issueCert", "06"}},
            {"IDkey", "IDcenter", "VKSETissuer", "uid", "issueDate", "issueCert"},
            R"(checkIssueCertUL48 [1,2,3,"04","05","06"])", AsPassed},
        {"encryptDecryptData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"IDep", "0102030405060708"}, {"encrypt", false},
                {"encDecData", "09"}},
            {"IDkey", "IDcenter", "VKSETissuer", "IDep", "encrypt", "encDecData"},
            R"(encryptDecryptData [1,2,3,"0102030405060708",false,"09"])", out},
        {"decryptTpassData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"uid", "04"}, {"counter", "05"}, {"encData", "06"}},
            {"IDkey", "IDcenter", "VKSETissuer", "uid", "counter", "encData"},
            R"(decryptTpassData [1,2,3,"04","05","06"])", out},
        {"encryptTpassData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"trt", 4}, {"uid", "05"}, {"counter", "06"},
                {"plainData", "07"}},
            {"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "counter", "plainData"},
            R"(encryptTpassData [1,2,3,4,"05","06","07"])", out},
        {"decryptTvalueData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"uid", "04"}, {"counter", "05"}, {"encData", "06"}},
            {"IDkey", "IDcenter", "VKSETissuer", "uid", "counter", "encData"},
            R"(decryptTvalueData [1,2,3,"04","05","06"])", out},
        {"encryptTvalueData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"trt", 4}, {"uid", "05"}, {"passPrice", "06"},
                {"remainValue", "07"}, {"plainData", "08"}},
            {"IDkey", "IDcenter", "VKSETissuer", "trt", "uid", "passPrice", "remainValue", "plainData"},
            R"(encryptTvalueData [1,2,3,4,"05","06","07","08"])", out},
    };
}

} // namespace

// Every card operation passes its values in order, narrowed to 8 bits, and stores its result;
// without any one of its keys it answers 306 and the SAM is not called.
TEST(SamshareZQHandler, CardOperations)
{
    for (const auto& row : cardRows()) {
        SCOPED_TRACE(row.name);
        // The complete arguments go first. They prove that the row is valid, so each 306 below can
        // only come from the one key taken out.
        Outcome out = run(row.name, row.args);
        EXPECT_EQ(out.code, 0) << out.what;
        EXPECT_EQ(out.trace, std::vector<std::string> {row.call});
        EXPECT_EQ(out.result, row.result);
        for (const auto& key : row.required) {
            SCOPED_TRACE("without " + key);
            out = run(row.name, without(row.args, key));
            EXPECT_EQ(out.code, 306);
            EXPECT_EQ(out.what, Missing);
            EXPECT_TRUE(out.trace.empty());
            EXPECT_EQ(out.result, AsPassed);
        }
    }
    // The balance whatever the arguments.
    for (const json& args : {json(), json::object(), json {1, 2}, json("x")}) {
        // Null, an array and a plain string would all fail a lookup by key, so success shows that
        // the command does not look into its arguments.
        const Outcome out = run("getSAMbalance", args);
        EXPECT_EQ(out.code, 0);
        EXPECT_EQ(out.trace, std::vector<std::string> {"getSAMbalance []"});
        // 4294967295 is the largest 32-bit unsigned value. A signed conversion on the way would
        // turn it into -1 and fail the comparison.
        EXPECT_EQ(out.result,
            (json {{"samTransSN", 1}, {"valueBal", 4294967295u}, {"countBal", 3}, {"daysBal", 4}, {"minutesBal", 5}}));
    }
}

// Presence and values: a null counts as present (and then fails to read) but for the three
// MAC commands; a value of the wrong kind answers 306 with the reader's text before the SAM.
TEST(SamshareZQHandler, PresenceAndValues)
{
    // A valid set of arguments; the rows below change one or two of its values, so the changed
    // value alone decides the answer.
    const json picc1 = {{"key", 3}, {"rndB", "0A1B"}, {"divinput", ""}, {"IDcenter", 1}, {"VKSETissuer", 2}};
    // Returns a changed copy, with the key's value replaced or the key added. The base set is
    // shared by several rows and must not change.
    const auto with = [](json args, const std::string& key, const json& value) {
        args[key] = value;
        return args;
    };
    struct Row
    {
        const char* what;
        std::string name;
        json args;
        int code;
        // Only the end is compared, because the JSON library puts its own prefix with an exception
        // id before the readable part.
        std::string text; // the end of the answer's message
        std::vector<std::string> calls;
    };
    // The two generate commands refuse empty data as missing, while verifyMac passes it on to the
    // SAM. Numbers out of range are not refused: -1 has the low 8 bits 255, and the double nearest
    // to 1e30 is a multiple of 2^47, so its low 8 bits are 0. The last two rows expect 305, which
    // is an unknown command, as against 306 for bad arguments.
    const std::vector<Row> rows {
        {"generateMac data null", "generateMac", {{"data", nullptr}}, 306, Missing, {}},
        {"generateMac data empty", "generateMac", {{"data", ""}}, 306, Missing, {}},
        {"generateMac args null", "generateMac", nullptr, 306, Missing, {}},
        {"generateMACforReload data null", "generateMACforReload", {{"data", nullptr}}, 306, Missing, {}},
        {"generateMACforReload data empty", "generateMACforReload", {{"data", ""}}, 306, Missing, {}},
        {"verifyMac data null", "verifyMac", {{"data", nullptr}}, 306, Missing, {}},
        {"verifyMac no bytes", "verifyMac", {{"data", ""}}, 0, "", {R"(verifyMAC [""])"}},
        {"null counts as present", "authenticatePICCPart1", with(picc1, "VKSETissuer", nullptr), 306,
            "type must be number, but is null", {}},
        {"text for a number", "authenticatePICCPart1", with(picc1, "key", "5"), 306,
            "type must be number, but is string", {}},
        {"number for hex", "authenticatePICCPart1", with(picc1, "rndB", 12), 306, "type must be string, but is number",
            {}},
        {"not hex", "authenticatePICCPart1", with(picc1, "divinput", "XY"), 306, "Not a hex digit!", {}},
        {"encrypt as a number", "encryptDecryptData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"IDep", "01"}, {"encrypt", 1}, {"encDecData", "09"}},
            306, "type must be boolean, but is number", {}},
        {"encrypt true", "encryptDecryptData",
            {{"IDkey", 1}, {"IDcenter", 2}, {"VKSETissuer", 3}, {"IDep", "01"}, {"encrypt", true},
                {"encDecData", "09"}},
            0, "", {R"(encryptDecryptData [1,2,3,"01",true,"09"])"}},
        {"negative and huge numbers keep their low bits", "authenticatePICCPart1",
            with(with(picc1, "key", -1), "IDcenter", 1e30), 0, "", {R"(authenticatePICCPart1 [255,"0A1B","",0,2])"}},
        {"names are case-sensitive", "GenerateMac", {{"data", "01"}}, 305, "SAM Command is not supported", {}},
        {"a MIFARE SAM command", "getKUCEntry", {{"keyNo", 1}}, 305, "SAM Command is not supported", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome out = run(row.name, row.args);
        EXPECT_EQ(out.code, row.code) << out.what;
        EXPECT_TRUE(endsWith(out.what, row.text)) << out.what;
        EXPECT_EQ(out.trace, row.calls);
        // Successful rows are left out because their results differ: verifyMac stores nothing,
        // while the encrypt row stores an answer.
        if (row.code) EXPECT_EQ(out.result, AsPassed);
    }
}

// Follows a SAM status from the bare mapping through to a command's answer, then checks the
// channel on successful, failing and refused commands, and ends with a handler that has no SAM.
TEST(SamshareZQHandler, StatusesChannelAndNoSam)
{
    // The statuses the error table knows pass as they are, with the SAM's text; any other is 100.
    const int known[] = {0x6400, 0x6401, 0x6502, 0x6503, 0x6581, 0x6700, 0x6883, 0x6981, 0x6982, 0x6983, 0x6984, 0x6985,
        0x6986, 0x6988, 0x6A80, 0x6A81, 0x6A82, 0x6A83, 0x6A84, 0x6A85, 0x6A86, 0x6C00, 0x6D00, 0x6E00, 0x6F00, 0x901E,
        0x9101, 0x9103, 0x9104, 0x9105, 0x910B, 0x910C, 0x910D, 0x9110, 0x9111, 0x9112, 0x9113, 0x9114, 0x9120, 0x9131,
        0x9132, 0x9133, 0x9141, 0x9151, 0x9152, 0x9153, 0x9154, 0x9155, 0x9156, 0x9157, 0x9158, 0x9159, 0x915A, 0x915B,
        0x915C, 0x91A1, 0x91A2, 0x91A3, 0xFF01, 0xFF02, 0xFF03, 0xFF04, 0xFF05, 0xFF06, 0xFF07, 0xFF08};
    // Three things must agree for each status: the mapping keeps it, the error table has a text
    // for it, and the SAM client has a text for it. A status added to one place and not to the
    // others fails here.
    for (int status : known) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ZQMqttHandler::zqSAMtoRFIDerror(status), status);
        EXPECT_NE(RFID::Error(status, "", json()).what(), "Unknown error");
        EXPECT_FALSE(endsWith(NFC::ZQsam::errorToStr(status), "Unknown error code."));
    }
    // Even 0x9000 maps to 100, as it is no error status. 0x16A82 has the same low 16 bits as the
    // known 0x6A82, so this value catches a mapping that cuts the status to 16 bits before looking
    // it up.
    for (int status : {0x9000, 0x6A87, 0x6300, 0x61FF, 0, 1, -1, 0x16A82}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ZQMqttHandler::zqSAMtoRFIDerror(status), 100);
    }

    Outcome out = run("generateMac", {{"data", "01"}}, {{"generateMAC", 0x6A82}});
    // 27266 is 0x6A82 in decimal: the answer's code is the SAM's own status.
    EXPECT_EQ(out.code, 27266);
    // rfind with position 0 can only match at the start, so this is a test for the prefix, the
    // status in lower-case hex.
    EXPECT_EQ(out.what.rfind("(6a82) ", 0), 0u) << out.what;
    EXPECT_TRUE(endsWith(out.what, "File not found.")) << out.what;
    EXPECT_EQ(out.result, AsPassed);
    // An unknown status loses its number in the code, which becomes 100, but the message still
    // carries it as (6a87), so it can be traced from the answer.
    out = run("getSAMbalance", nullptr, {{"getSAMbalance", 0x6A87}});
    EXPECT_EQ(out.code, 100);
    EXPECT_EQ(out.what, "(6a87) Unknown error code.");
    EXPECT_EQ(out.result, AsPassed);

    // Every command runs on the request's channel, which is put back afterwards.
    auto sam = std::make_shared<RecordingZQSam>();
    // Channel 1 is neither the default 0 nor one of the channels requested below, so putting the
    // old channel back can be told from a reset to 0 and from leaving the request's channel set.
    sam->setLogicalChannel(1);
    ZQMqttHandler handler(sam);
    json result;
    EXPECT_FALSE(handler.command(2, "generateMac", {{"data", "01"}}, result));
    ASSERT_EQ(sam->calls.size(), 1u);
    EXPECT_EQ(sam->calls[0].channel, 2);
    EXPECT_EQ(sam->logicalChannel(), 1);
    // The same SAM object stays in use, now with a failing method. The channel has to be put back
    // on the error path as well, or the next user of the SAM would talk on channel 3.
    sam->failing["verifyMAC"] = 0x6988;
    EXPECT_EQ(handler.command(3, "verifyMac", {{"data", "01"}}, result).code(), 0x6988);
    EXPECT_EQ(sam->calls.back().channel, 3);
    EXPECT_EQ(sam->logicalChannel(), 1);
    // 0G is no hex text, so the command ends while it reads its arguments. The channel must be
    // unchanged after this exit too.
    EXPECT_EQ(handler.command(3, "verifyMac", {{"data", "0G"}}, result).code(), 306);
    EXPECT_EQ(sam->logicalChannel(), 1);
    // The two values just outside the range 0 to 3. The recorded calls are cleared first, so the
    // empty list speaks for this request alone.
    for (int channel : {-1, 4}) {
        sam->calls.clear();
        EXPECT_EQ(handler.command(channel, "getSAMbalance", nullptr, result).code(), 306) << channel;
        EXPECT_TRUE(sam->calls.empty());
    }

    // A handler may be built without a SAM; the command then answers 301 and must not use the null
    // pointer.
    ZQMqttHandler none(nullptr);
    EXPECT_EQ(none.command(0, "getSAMbalance", nullptr, result).code(), 301);
}

// The administration commands on the recording SAM: what each passes on and answers, and the
// argument lengths refused before the SAM is asked.
TEST(SamshareZQHandler, AdministrationArguments)
{
    // The fields that all init commands for keys, parameters, issuer and online authentication
    // answer with. The values differ from one another, so two swapped fields show. Rows whose
    // reply has more fields add them with plus().
    const json init = {{"issuerId", 1}, {"keyVer", 2}, {"algoId", 3}, {"samType", 5}, {"samId", "1011121314151617"},
        {"sign1", "20212223"}, {"transSeq", 0x01020304}, {"randomNum", "3031323334353637"}};
    // Returns a merged copy: keys of `b` replace those of `a` or are added. It builds both the
    // altered arguments and the longer replies.
    const auto plus = [](json a, const json& b) {
        a.update(b);
        return a;
    };
    // Two records of 28 bytes at two hex digits a byte, 112 characters in all. The uniform digit
    // lets the loop below search the messages for a piece of the key data.
    const std::string keyData(2 * 28 * 2, 'A');
    // algoId 257 reaches the SAM as 1, since it is narrowed to 8 bits.
    const json keys = {{"algoId", 257}, {"issuerId", 9}, {"keyData", keyData}, {"keyVer", 1},
        {"samId", "1011121314151617"}, {"keyNum", 2}, {"keyType", 0x33}, {"samType", 5}};
    const std::string samId = "1011121314151617", hostRandom = "0102030405060708", sign2 = "0A0B0C0D";
    // The 130 digits of paramValue are 65 bytes and paramId is one more, which makes the required
    // 66. hostSN 258 is 0x102 and is passed on as the four bytes 00000102.
    const json parameter = {{"samId", samId}, {"paramId", "01"}, {"samType", 1}, {"hostRandom", hostRandom},
        {"paramValue", std::string(130, 'B')}, {"sign2", sign2}, {"hostSN", 258}};
    // valueBal is 2^32 + 7 and must arrive as 7, its low 32 bits. The date text is passed on as
    // the 14 digits 20240501123000, with the separators, the T and the Z dropped.
    const json reload
        = {{"loadType", 1}, {"valueBal", 4294967296 + 7}, {"countBal", 2}, {"daysBal", 3}, {"minutesBal", 4},
            {"hostTransSN", 5}, {"date", "2024-05-01T12:30:00Z"}, {"sign2", sign2}, {"hostRandom", hostRandom}};
    // The numbers count upwards so that no two numeric fields share a value, apart from the parts
    // of the date; a field read from the wrong place changes the comparison.
    const json reloadReply = {{"transType", 1}, {"loadType", 2}, {"samId", samId}, {"samTransSN", 3},
        {"hostTransSN", 4}, {"valueBal", 5}, {"countBal", 6}, {"daysBal", 7}, {"minutesBal", 8}, {"transValueBal", 9},
        {"transCountBal", 10}, {"transDaysBal", 11}, {"transMinutesBal", 12}, {"date", "2024-05-01T12:30:00Z"},
        {"keyVer", 13}, {"algoId", 14}, {"signInd", "60616263"}, {"sign3", "70717273"}};
    // The current state and the nested last load record share field names such as valueBal and
    // keyVer. Their values come from separate ranges, 1 to 13 and 21 to 34, so a mix-up of the two
    // levels shows. The date is a leap day and must be accepted as such.
    const json initReloadReply = {{"issuerId", 1}, {"keyVer", 2}, {"algoId", 3}, {"samId", samId}, {"samTransSN", 4},
        {"valueBal", 5}, {"valueMaxBal", 6}, {"countBal", 7}, {"countMaxBal", 8}, {"daysBal", 9}, {"daysMaxBal", 10},
        {"minutesBal", 11}, {"minutesMaxBal", 12}, {"transSubType", 13}, {"sign1", "20212223"},
        {"lastLoadRec",
            {{"transType", 21}, {"transSubType", 22}, {"samTransSN", 23}, {"hostTransSN", 24}, {"valueBal", 25},
                {"countBal", 26}, {"daysBal", 27}, {"minutesBal", 28}, {"transValueBal", 29}, {"transCountBal", 30},
                {"transDaysBal", 31}, {"transMinutesBal", 32}, {"date", "2024-02-29T23:59:58Z"}, {"keyVer", 33},
                {"algoId", 34}}},
        {"slLlog", "40414243"}, {"random", "5051525354555657"}};
    // Builds the expected trace of a key command. The first two flags tell add from update and
    // issuer from common keys; the constants are those of `keys` after narrowing. The issuer id 9
    // is passed on for common keys too.
    const auto keyCall = [&](bool add, bool issuer, int keyNum, const std::string& data) {
        return "addUpdateKeySet " + json {add, issuer, 9, samId, 1, 5, 1, 0x33, keyNum, data}.dump();
    };
    struct Row
    {
        const char* what;
        std::string name;
        json args;
        int code;
        std::vector<std::string> calls;
        json result;
        // The empty default lets the rows that expect success leave it out, since endsWith()
        // accepts any message for it.
        std::string text = ""; // the end of the message of a refusal
    };
    // keyNum is narrowed before the length check: 256 becomes 0, and then no length is asked of
    // keyData. With keyNum 2 the 110 digits are 55 bytes instead of 56, and with keyNum 1 the 56
    // bytes are too many for 28. An empty paramId leaves 65 bytes of the required 66. 2^32 + 258
    // gives the same hostSN bytes as 258, issuerId 258 arrives as 2 and loadType 257 as 1. 2023
    // has no 29 February, and hour 24 is one past the last.
    const std::vector<Row> rows {
        {"initAddCommonKey", "initAddCommonKey", nullptr, 0, {"initializeSAM [3]"}, plus(init, {{"keyType", 4}})},
        {"initAddIssuerKey", "initAddIssuerKey", json::object(), 0, {"initializeSAM [4]"},
            plus(init, {{"keyType", 4}})},
        {"initUpdateCommonKey", "initUpdateCommonKey", "anything", 0, {"initializeSAM [5]"},
            plus(init, {{"keyType", 4}})},
        {"initUpdateIssuerKey", "initUpdateIssuerKey", {{"keyNum", "x"}}, 0, {"initializeSAM [6]"},
            plus(init, {{"keyType", 4}})},
        {"initUpdateParameter", "initUpdateParameter", nullptr, 0, {"initializeSAM [7]"}, init},
        {"initUpdateIssuer", "initUpdateIssuer", nullptr, 0, {"initializeSAM [2]"}, init},
        {"initOnlineAuth", "initOnlineAuth", nullptr, 0, {"initializeSAM [10]"},
            plus(init, {{"authRequired", 1}, {"authMaxCnt", 0x0A0B0C0D}})},

        {"addCommonKey", "addCommonKey", keys, 0, {keyCall(true, false, 2, keyData)}, ""},
        {"addIssuerKey", "addIssuerKey", keys, 0, {keyCall(true, true, 2, keyData)}, ""},
        {"updateCommonKey", "updateCommonKey", keys, 0, {keyCall(false, false, 2, keyData)}, ""},
        {"updateIssuerKey", "updateIssuerKey", keys, 0, {keyCall(false, true, 2, keyData)}, ""},
        {"keyNum 0 takes any keyData", "updateIssuerKey", plus(keys, {{"keyNum", 256}, {"keyData", "01"}}), 0,
            {keyCall(false, true, 0, "01")}, ""},
        {"addCommonKey without issuerId", "addCommonKey", without(keys, "issuerId"), 306, {}, AsPassed, Missing},
        {"keyData short of keyNum records", "addIssuerKey", plus(keys, {{"keyData", std::string(110, 'A')}}), 306, {},
            AsPassed, "keyData must be keyNum x 28 bytes"},
        {"keyData beyond keyNum records", "addIssuerKey", plus(keys, {{"keyNum", 1}}), 306, {}, AsPassed,
            "keyData must be keyNum x 28 bytes"},
        {"samId of 7 bytes", "addIssuerKey", plus(keys, {{"samId", "10111213141516"}}), 306, {}, AsPassed,
            "samId must be 8 bytes"},
        {"keyData as a number", "addIssuerKey", plus(keys, {{"keyData", 5}}), 306, {}, AsPassed,
            "type must be string, but is number"},

        {"updateParameter", "updateParameter", parameter, 0,
            {"updateParameter " + json {samId, 1, "01", std::string(130, 'B'), hostRandom, "00000102", sign2}.dump()},
            "A1B2C3"},
        {"hostSN keeps its low 32 bits", "updateParameter", plus(parameter, {{"hostSN", 4294967296 + 258}}), 0,
            {"updateParameter " + json {samId, 1, "01", std::string(130, 'B'), hostRandom, "00000102", sign2}.dump()},
            "A1B2C3"},
        {"paramId and paramValue of 65 bytes", "updateParameter", plus(parameter, {{"paramId", ""}}), 306, {}, AsPassed,
            "paramId and paramValue must be 66 bytes together"},
        {"hostRandom of 9 bytes", "updateParameter", plus(parameter, {{"hostRandom", "010203040506070809"}}), 306, {},
            AsPassed, "hostRandom must be 8 bytes"},
        {"sign2 of 5 bytes", "updateParameter", plus(parameter, {{"sign2", "0102030405"}}), 306, {}, AsPassed,
            "sign2 must be 4 bytes"},
        {"updateParameter without hostSN", "updateParameter", without(parameter, "hostSN"), 306, {}, AsPassed, Missing},

        {"updateIssuer", "updateIssuer", {{"samId", samId}, {"issuerId", 258}, {"sign2", sign2}}, 0,
            {"updateIssuer " + json {samId, 2, sign2}.dump()}, "A1B2C3"},
        {"updateIssuer sign2 of 3 bytes", "updateIssuer", {{"samId", samId}, {"issuerId", 2}, {"sign2", "010203"}}, 306,
            {}, AsPassed, "sign2 must be 4 bytes"},
        {"onlineAuth", "onlineAuth", {{"samId", samId}, {"hostRandom", hostRandom}, {"sign2", sign2}}, 0,
            {"onlineAuth " + json {samId, hostRandom, sign2}.dump()}, "A1B2C3"},
        {"onlineAuth samId of 9 bytes", "onlineAuth",
            {{"samId", samId + "00"}, {"hostRandom", hostRandom}, {"sign2", sign2}}, 306, {}, AsPassed,
            "samId must be 8 bytes"},
        {"onlineAuth without sign2", "onlineAuth", {{"samId", samId}, {"hostRandom", hostRandom}}, 306, {}, AsPassed,
            Missing},

        {"initLoadSAMbalance", "initLoadSAMbalance", {{"loadType", 257}}, 0, {"initReloadSAM [true,1]"},
            initReloadReply},
        {"initUnloadSAMbalance", "initUnloadSAMbalance", {{"loadType", 2}}, 0, {"initReloadSAM [false,2]"},
            initReloadReply},
        {"initLoadSAMbalance without loadType", "initLoadSAMbalance", json::object(), 306, {}, AsPassed, Missing},
        {"loadSAMbalance", "loadSAMbalance", reload, 0,
            {"reloadSAM " + json {true, 1, 7, 2, 3, 4, 5, "20240501123000", sign2, hostRandom}.dump()}, reloadReply},
        {"unloadSAMbalance", "unloadSAMbalance", reload, 0,
            {"reloadSAM " + json {false, 1, 7, 2, 3, 4, 5, "20240501123000", sign2, hostRandom}.dump()}, reloadReply},
        {"date as a number", "loadSAMbalance", plus(reload, {{"date", 20240501}}), 306, {}, AsPassed,
            "type must be string, but is number"},
        {"date with a zone", "loadSAMbalance", plus(reload, {{"date", "2024-05-01T12:30:00+02:00"}}), 306, {}, AsPassed,
            "date must read as %Y-%m-%dT%H:%M:%SZ"},
        {"date without a day", "loadSAMbalance", plus(reload, {{"date", "2023-02-29T12:30:00Z"}}), 306, {}, AsPassed,
            "date must read as %Y-%m-%dT%H:%M:%SZ"},
        {"date an hour too far", "unloadSAMbalance", plus(reload, {{"date", "2024-05-01T24:00:00Z"}}), 306, {},
            AsPassed, "date must read as %Y-%m-%dT%H:%M:%SZ"},
        {"reload hostRandom of 7 bytes", "loadSAMbalance", plus(reload, {{"hostRandom", "01020304050607"}}), 306, {},
            AsPassed, "hostRandom must be 8 bytes"},
        {"reload without minutesBal", "loadSAMbalance", without(reload, "minutesBal"), 306, {}, AsPassed, Missing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome out = run(row.name, row.args);
        EXPECT_EQ(out.code, row.code) << out.what;
        // For a refusal the expected list is empty, so this line also proves that the lengths,
        // kinds and dates were checked before any call.
        EXPECT_EQ(out.trace, row.calls);
        EXPECT_EQ(out.result, row.result);
        EXPECT_TRUE(endsWith(out.what, row.text)) << out.what;
        // A refusal never quotes the key bytes.
        EXPECT_EQ(out.what.find("AAAA"), std::string::npos);
    }

    // The key-count warning, and an ID-center error that the issuer update takes as done.
    LogCapture capture;
    // keyNum 0 counts as success although the 56 bytes of key data are still passed, so the log
    // line is the only sign to the operator that no key changes.
    EXPECT_EQ(run("addIssuerKey", plus(keys, {{"keyNum", 0}})).code, 0);
    EXPECT_TRUE(
        capture.contains("[RFID::ZQMqttHandler] Received keyNum==0 from host ===> SAM keys will not be updated"));
    // The status 0x91A1 comes back as success with an empty string, neither the recorded answer
    // nor the preset value. The sender can therefore not tell from the code that the SAM gave an
    // error.
    const Outcome issuer
        = run("updateIssuer", {{"samId", samId}, {"issuerId", 2}, {"sign2", sign2}}, {{"updateIssuer", 0x91A1}});
    EXPECT_EQ(issuer.code, 0);
    EXPECT_EQ(issuer.result, "");
    EXPECT_TRUE(capture.contains("[RFID::ZQMqttHandler] ID_CENTER_ERR received ===> Ignore error"));
    // The counter-check: the same status from onlineAuth goes through unchanged, so the exception
    // made for updateIssuer must not move into the general status mapping.
    EXPECT_EQ(
        run("onlineAuth", {{"samId", samId}, {"hostRandom", hostRandom}, {"sign2", sign2}}, {{"onlineAuth", 0x91A1}})
            .code,
        0x91A1);
}

namespace {

// The ZQ SAM model in slot 0 of the simulated reader, its client, and a handler on it.
struct OnSim
{
    SamTesting::SimReader sim;
    std::shared_ptr<Sim::ZQSam> model = Sim::ZQSam::fromJson(SamTesting::zqImage("5A51000000000001").dump());
    std::shared_ptr<NFC::ZQsam> sam;

    OnSim()
    {
        // The model has to sit in the slot before turnOnSam() is called, which then finds it and
        // builds the client. The checks are EXPECT because the fatal ASSERT forms return from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(sim.core->insertSam(0, model));
        // turnOnSam() gives the general SAM type. The cast is null if the reader took the model
        // for another kind of SAM, and the next line reports that.
        sam = std::dynamic_pointer_cast<NFC::ZQsam>(sim.reader->turnOnSam(0));
        EXPECT_NE(sam, nullptr);
    }
    // Runs one command from a clean exchange log; the code, and the result in `result`.
    int run(const std::string& name, const json& args, json& result)
    {
        // Without this, apdus() would also show the exchanges of power-up and of earlier commands,
        // and the exact lists in the tests would not match.
        sim.core->clearLog();
        // A new handler for each command: what an init command starts is carried on by the SAM and
        // its client, since the handler does not live until the command that follows.
        ZQMqttHandler handler(sam);
        result = AsPassed;
        const RFID::Error e = handler.command(0, name, args, result);
        // Each error must bring a message with it; a code alone would fail here.
        EXPECT_TRUE(e.code() == 0 || e.what() != "") << name;
        return e.code();
    }
    std::vector<Bytes> apdus() const { return sim.apdus(0); }
};

// The caller must make sure that from + n lies within `b`. There is no check, and going past the
// end is undefined behaviour, which is why the tests assert the number of commands before they cut
// one up.
Bytes cut(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// The JSON library keeps object keys sorted by name, so the result is in alphabetical order and
// the expected lists have to be written that way.
std::vector<std::string> keysOf(const json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// A ZQ SAM on a scripted slot, for answers the model does not give.
struct OnScript
{
    std::shared_ptr<Sim::ScriptedDriver> driver = NfcTesting::scriptedDriver();
    std::shared_ptr<NFC::ZQsam> sam
        = std::make_shared<NFC::ZQsam>(std::make_shared<NFC::ISO7816>(driver, 1), NFC::ZQsam::ExpectedATR);

    // Queues the reply to one exchange. A command that fetches its data in a second step needs two
    // of these, the 61 xx status first and then the data.
    void answer(const Bytes& data, int sw) { driver->expect(Sim::ScriptedDriver::Op::ExchangeTPDU).reply(data, sw); }
    // Keeps the whole error, where the simulated version returns the code, because the tests here
    // also compare the message.
    RFID::Error run(const std::string& name, const json& args, json& result)
    {
        result = AsPassed;
        return ZQMqttHandler(sam).command(0, name, args, result);
    }
};

} // namespace

// Checks each key set at both ends, as command bytes on the wire and as keys filed in the model,
// and makes sure that debug logging does not reveal them.
TEST(SamshareZQHandler, KeySetsOnTheSimulatedSam)
{
    OnSim s;
    json result;
    for (const json& args : {json(), json::object(), json {{"samId", 5}}}) {
        ASSERT_EQ(s.run("initAddIssuerKey", args, result), 0);
        // The third byte, 04, selects the add-issuer-key operation, the same number the recording
        // SAM saw. The last byte asks for 0x1D = 29 bytes, one more than the 28 of the records
        // without keyType.
        EXPECT_EQ(s.apdus(), std::vector<Bytes> {hex("802204001D")});
        EXPECT_EQ(keysOf(result),
            (std::vector<std::string> {
                "algoId", "issuerId", "keyType", "keyVer", "randomNum", "samId", "samType", "sign1", "transSeq"}));
    }
    // Taken from the SAM's own reply, as a host would do it; the commands below must name this
    // SAM.
    const std::string samId = result["samId"];
    EXPECT_EQ(samId, "5A51000000000001");

    // Two issuer records, then two common ones, then an update: one command per record.
    const Bytes records = NfcTesting::filled(56, 0x40);
    const json keys = {{"algoId", 1}, {"issuerId", 7}, {"keyData", String::toHex(records)}, {"keyVer", 3},
        {"samId", samId}, {"keyNum", 2}, {"keyType", 0x12}, {"samType", 1}};
    struct Row
    {
        std::string init, name;
        // The last byte is the body length. For issuer keys it is 8 for samId, 6 fixed bytes and
        // 28 for the record, 42 = 0x2A. Common keys have no issuer byte, which makes 41 = 0x29.
        // Adding uses instruction 74, updating 76.
        std::string header; // of each record's command
        // For issuer keys it starts with the issuer id 7, which the common rows lack. Both forms
        // carry the key version 3 and the key type 0x12.
        Bytes fixed; // the body's bytes between samId and the record
        // The issuer id 7 for issuer keys and 0 for common ones, although both commands get
        // issuerId 7 in their arguments.
        uint8_t idCenter; // where the model files the keys
    };
    const std::vector<Row> rows {
        {"initAddIssuerKey", "addIssuerKey", "807401122A", {7, 1, 1, 3, 0x12, 1}, 7},
        {"initAddCommonKey", "addCommonKey", "8074011229", {1, 1, 3, 0x12, 1}, 0},
        {"initUpdateIssuerKey", "updateIssuerKey", "807601122A", {7, 1, 1, 3, 0x12, 1}, 7},
        {"initUpdateCommonKey", "updateCommonKey", "8076011229", {1, 1, 3, 0x12, 1}, 0},
    };
    // The exchanges are traced at debug level, the key records never.
    Log::setLevel(Log::Debug);
    // Starts before the first key command and spans all four rows, so both forms of adding and
    // updating are covered by the search below.
    LogCapture capture;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each key command follows its own init command. run() clears the log in between, so
        // `sent` below holds the key commands without the init.
        ASSERT_EQ(s.run(row.init, nullptr, result), 0);
        ASSERT_EQ(s.run(row.name, keys, result), 0);
        EXPECT_EQ(result, "");
        const auto sent = s.apdus();
        // Fatal on purpose, since the loop indexes both entries.
        ASSERT_EQ(sent.size(), 2u);
        for (size_t n = 0; n < 2; ++n) {
            // Compares the complete command. The two differ in the record alone: bytes 0 to 27 of
            // the key data go out first and bytes 28 to 55 second.
            EXPECT_EQ(sent[n], NfcTesting::cat({hex(row.header), hex(samId), row.fixed, cut(records, n * 28, 28)}));
            // The model files the first 16 of a record's 28 bytes as the key, under the id center,
            // key version 3 and the record's position n, counted from 0.
            EXPECT_EQ(s.model->key(row.idCenter, 3, static_cast<uint8_t>(n)), cut(records, n * 28, 16));
        }
    }

    // Taken before the level goes back to Info, so that the list holds what was logged at debug
    // level.
    const auto messages = capture.messages();
    Log::setLevel(Log::Info);
    // Guards the loop below, which would pass without checking anything if no message had been
    // captured.
    EXPECT_FALSE(messages.empty());
    for (const auto& m : messages) {
        // Six bytes, 12 hex digits, from the start of each record are enough to recognise key data
        // and would still be found in a shortened dump.
        EXPECT_EQ(m.find(String::toHex(cut(records, 0, 6))), std::string::npos) << m;
        EXPECT_EQ(m.find(String::toHex(cut(records, 28, 6))), std::string::npos) << m;
    }

    // No records: nothing sent, success.
    ASSERT_EQ(s.run("initAddIssuerKey", nullptr, result), 0);
    EXPECT_EQ(s.run("addIssuerKey",
                  {{"algoId", 1}, {"issuerId", 7}, {"keyData", ""}, {"keyVer", 3}, {"samId", samId}, {"keyNum", 0},
                      {"keyType", 0x12}, {"samType", 1}},
                  result),
        0);
    EXPECT_EQ(result, "");
    EXPECT_TRUE(s.apdus().empty());
}

// Walks through the remaining administration on one SAM, so later steps build on earlier ones:
// samId comes from an init reply, and the final balance is compared with the one read before the
// load.
TEST(SamshareZQHandler, ParametersIssuerAndBalanceOnTheSimulatedSam)
{
    OnSim s;
    json result;
    ASSERT_EQ(s.run("initUpdateIssuer", "x", result), 0);
    // 0x1C = 28 bytes, the record without keyType.
    EXPECT_EQ(s.apdus(), std::vector<Bytes> {hex("802202001C")});
    const std::vector<std::string> recordA {
        "algoId", "issuerId", "keyVer", "randomNum", "samId", "samType", "sign1", "transSeq"};
    EXPECT_EQ(keysOf(result), recordA);
    ASSERT_EQ(s.run("initOnlineAuth", nullptr, result), 0);
    // 0x21 = 33 bytes: the 28 of the plain record and 5 more for authRequired and authMaxCnt,
    // which bring the reply from 8 fields to 10.
    EXPECT_EQ(s.apdus(), std::vector<Bytes> {hex("80220A0021")});
    EXPECT_EQ(result.size(), 10u);
    EXPECT_EQ(result["authRequired"], 1);
    EXPECT_EQ(result["authMaxCnt"], 3);
    ASSERT_EQ(s.run("initUpdateParameter", nullptr, result), 0);
    EXPECT_EQ(s.apdus(), std::vector<Bytes> {hex("802207001C")});
    EXPECT_EQ(keysOf(result), recordA);

    const std::string samId = result["samId"];
    // Here paramId takes 2 bytes and paramValue 64. Together they are 66 again, so the split
    // between the two is free as long as the sum holds.
    ASSERT_EQ(s.run("updateParameter",
                  {{"samId", samId}, {"paramId", "0102"}, {"samType", 1}, {"hostRandom", "1112131415161718"},
                      {"paramValue", std::string(128, 'C')}, {"sign2", "21222324"}, {"hostSN", 258}},
                  result),
        0);
    // One command and one request for its answer. The SAM announces the 4 waiting bytes and the
    // client fetches them with 00 C0.
    ASSERT_EQ(s.apdus().size(), 2u);
    const Bytes sent = s.apdus()[0];
    // 0x5B = 91 bytes of body: samId 8, samType 1, the parameter 66, hostRandom 8, hostSN 4 and
    // sign2 4.
    EXPECT_EQ(cut(sent, 0, 5), hex("802600005B"));
    // Skips the 5 header bytes, samId, samType, the parameter and hostRandom to reach hostSN. 258
    // is sent as 00 00 01 02, most significant byte first.
    EXPECT_EQ(cut(sent, 5 + 8 + 1 + 66 + 8, 4), hex("00000102"));
    EXPECT_EQ(s.apdus()[1], hex("00C0000004"));
    EXPECT_EQ(result.get<std::string>().size(), 8u);

    // Balance: the unload record, a load that the balance then shows.
    ASSERT_EQ(s.run("initUnloadSAMbalance", {{"loadType", 1}}, result), 0);
    // The loadType 1 is the third byte of the command, and 0x73 asks for 115 bytes. Loading uses
    // the same form with instruction 34 in place of B4.
    EXPECT_EQ(s.apdus(), std::vector<Bytes> {hex("80B4010073")});
    EXPECT_EQ(result.size(), 18u);
    EXPECT_EQ(result["lastLoadRec"].size(), 15u);
    EXPECT_EQ(result["samId"], samId);

    ASSERT_EQ(s.run("getSAMbalance", nullptr, result), 0);
    // A copy, because `result` is overwritten by every following command.
    const json before = result;
    ASSERT_EQ(s.run("initLoadSAMbalance", {{"loadType", 1}}, result), 0);
    EXPECT_EQ(s.apdus(), std::vector<Bytes> {hex("8034010073")});
    const json load
        = {{"loadType", 1}, {"valueBal", 500}, {"countBal", 2}, {"daysBal", 3}, {"minutesBal", 4}, {"hostTransSN", 9},
            {"date", "2024-05-01T12:30:00Z"}, {"sign2", "01020304"}, {"hostRandom", "0102030405060708"}};
    // A date as a number sends nothing.
    EXPECT_EQ(
        s.run("loadSAMbalance",
            {{"loadType", 1}, {"valueBal", 500}, {"countBal", 2}, {"daysBal", 3}, {"minutesBal", 4}, {"hostTransSN", 9},
                {"date", 20240501}, {"sign2", "01020304"}, {"hostRandom", "0102030405060708"}},
            result),
        306);
    // The refusal comes between the init and the real load. As nothing was sent, the load that was
    // started remains open, and the command below succeeds without another init.
    EXPECT_TRUE(s.apdus().empty());
    ASSERT_EQ(s.run("loadSAMbalance", load, result), 0);
    ASSERT_EQ(s.apdus().size(), 2u);
    // 0x27 = 39 bytes of body: the four balances and hostTransSN at 4 bytes each make 20, then the
    // date 7, sign2 4 and hostRandom 8.
    EXPECT_EQ(cut(s.apdus()[0], 0, 5), hex("8036000127"));
    // The date follows the five 4-byte numbers. It is packed with two decimal digits to a byte, so
    // its hex form reads like the date itself.
    EXPECT_EQ(cut(s.apdus()[0], 5 + 20, 7), hex("20240501123000"));
    // Fetches the answer of 0x43 = 67 bytes, which becomes the 18 fields checked below.
    EXPECT_EQ(s.apdus()[1], hex("00C0000043"));
    EXPECT_EQ(result.size(), 18u);
    // The packed date from the SAM's reply is turned back into the text form that the host sent.
    EXPECT_EQ(result["date"], "2024-05-01T12:30:00Z");
    EXPECT_EQ(result["samId"], samId);
    EXPECT_EQ(result["hostTransSN"], 9);
    ASSERT_EQ(s.run("getSAMbalance", nullptr, result), 0);
    // The difference is checked, not a fixed total, so the test does not depend on the balance the
    // model starts with.
    EXPECT_EQ(result["valueBal"], before["valueBal"].get<uint32_t>() + 500);
    EXPECT_EQ(result["countBal"], before["countBal"].get<uint32_t>() + 2);
}

// Answers the model does not give: short and long records, a refusal in the middle of a key
// set, the issuer update's ID-center error, and 90 00 where 61 xx belongs.
TEST(SamshareZQHandler, OddAnswersOnAScriptedSlot)
{
    const std::string samId = "0102030405060708";
    json result;
    // One byte less and one more than the 29 that an init for keys expects. A longer record is
    // refused like a short one, not cut to length.
    for (size_t length : {28u, 30u}) {
        OnScript s;
        s.answer(NfcTesting::filled(length), 0x9000);
        const RFID::Error e = s.run("initAddIssuerKey", nullptr, result);
        // 65282 is 0xFF02, a code of the client's own: the SAM itself reported success with 90 00.
        EXPECT_EQ(e.code(), 65282) << length;
        EXPECT_EQ(result, AsPassed);
    }
    {
        // Three records, with the second one refused. The first has been accepted by then, so a
        // failed key set can leave the SAM partly updated; the answer is the status 0x6A80 = 27264
        // of the refused record.
        OnScript s;
        s.answer({}, 0x9000);
        s.answer({}, 0x6A80);
        const RFID::Error e = s.run("addIssuerKey",
            {{"algoId", 1}, {"issuerId", 7}, {"keyData", std::string(3 * 56, '1')}, {"keyVer", 3}, {"samId", samId},
                {"keyNum", 3}, {"keyType", 2}, {"samType", 1}},
            result);
        EXPECT_EQ(e.code(), 27264);
        EXPECT_EQ(s.driver->exchanges().size(), 2u) << "no third record";
        EXPECT_EQ(result, AsPassed);
    }
    const json issuer = {{"samId", samId}, {"issuerId", 2}, {"sign2", "01020304"}};
    {
        // The same exception as on the recording SAM, this time with the status coming through the
        // real client. The answer holds no data and the result is an empty string.
        OnScript s;
        LogCapture capture;
        s.answer({}, 0x91A1);
        EXPECT_FALSE(s.run("updateIssuer", issuer, result));
        EXPECT_EQ(result, "");
        EXPECT_TRUE(capture.contains("[RFID::ZQMqttHandler] ID_CENTER_ERR received ===> Ignore error"));
    }
    {
        // The regular course: 61 04 announces four bytes, the second reply delivers them, and they
        // become the result in hex.
        OnScript s;
        s.answer({}, 0x6104);
        s.answer(hex("01020304"), 0x9000);
        EXPECT_FALSE(s.run("updateIssuer", issuer, result));
        EXPECT_EQ(result, "01020304");
    }
    // Name and arguments of the commands whose answer is fetched in a second step. The arguments
    // have to pass the handler's own checks, or nothing would be sent; an empty paramId is fine
    // here because the 132 digits of paramValue are the full 66 bytes. The last entry is used
    // again below by its index 3.
    const json secondCommands[][2] = {
        {"updateParameter",
            {{"samId", samId}, {"paramId", ""}, {"samType", 1}, {"hostRandom", samId},
                {"paramValue", std::string(132, '0')}, {"sign2", "01020304"}, {"hostSN", 1}}},
        {"updateIssuer", issuer},
        {"onlineAuth", {{"samId", samId}, {"hostRandom", samId}, {"sign2", "01020304"}}},
        {"loadSAMbalance",
            {{"loadType", 1}, {"valueBal", 1}, {"countBal", 2}, {"daysBal", 3}, {"minutesBal", 4}, {"hostTransSN", 9},
                {"date", "2024-05-01T12:30:00Z"}, {"sign2", "01020304"}, {"hostRandom", samId}}},
    };
    for (const auto& command : secondCommands) {
        SCOPED_TRACE(command[0].get<std::string>());
        OnScript s;
        // A plain success without announced data. These commands owe an answer, so 90 00 in the
        // first step is treated as an error, and as it is not in the table of known statuses it
        // becomes 100.
        s.answer({}, 0x9000);
        const RFID::Error e = s.run(command[0], command[1], result);
        EXPECT_EQ(e.code(), 100);
        EXPECT_EQ(e.what(), "(9000) Unknown error code.");
        EXPECT_EQ(result, AsPassed);
    }
    {
        // 61 43 promises 67 bytes and 66 arrive. The length is checked again on the data itself,
        // so the short record is refused as a whole and no partly filled result is stored.
        OnScript s;
        s.answer({}, 0x6143);
        s.answer(NfcTesting::filled(66), 0x9000);
        EXPECT_EQ(s.run("loadSAMbalance", secondCommands[3][1], result).code(), 65282);
        EXPECT_EQ(result, AsPassed);
    }
}

// What a lender serves of a ZQ SAM: the command server of its kind, within its list.
TEST(SamshareZQHandler, ALenderServesItsListOnly)
{
    SamTesting::inChild([] {
        SamTesting::WorkDir dir;
        SamShare::registerProvider();
        SamTesting::SimReader sim;
        sim.insert(0, SamTesting::zqImage("5A51000000000001"));
        // The thirteen operations of cardRows() and getSAMbalance. The administration commands are
        // left out of this list and are tried one by one below.
        const json cardOperations
            = {"authenticatePICCPart1", "authenticatePICCPart2", "generateMac", "generateMACforReload", "verifyMac",
                "initSAMforCardReload", "debitSAMforCardReload", "checkIssueCertUL48", "encryptDecryptData",
                "decryptTpassData", "encryptTpassData", "decryptTvalueData", "encryptTvalueData", "getSAMbalance"};
        // Starts from a server entry with its basic fields and lays the lender's settings over it.
        // An empty object leaves serveCommands out, which selects the default list.
        const auto config = [](const json& lender) {
            json server = {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}};
            server.update(lender);
            return RFID::Config(json {{"samServer", server}});
        };
        RFID::Config cardOnly = config({{"serveCommands", cardOperations}});
        RFID::SAMManager manager(sim.reader, cardOnly);
        manager.probe();
        ASSERT_NE(manager.sam(0), nullptr);
        json out;
        // Each of the administration commands that the handler knows.
        for (const char* name : {"initAddCommonKey", "initAddIssuerKey", "initUpdateCommonKey", "initUpdateIssuerKey",
                 "initUpdateParameter", "addCommonKey", "addIssuerKey", "updateCommonKey", "updateIssuerKey",
                 "updateParameter", "initLoadSAMbalance", "initUnloadSAMbalance", "loadSAMbalance", "unloadSAMbalance",
                 "initUpdateIssuer", "updateIssuer", "initOnlineAuth", "onlineAuth"}) {
            SCOPED_TRACE(name);
            sim.core->clearLog();
            // With empty arguments a served addCommonKey would answer 306 for the missing keys.
            // The 305 therefore shows that the list is asked before the arguments are looked at.
            EXPECT_EQ(manager.executeSamCommand(0, 0, name, json::object(), out).code(), 305);
            EXPECT_TRUE(sim.apdus(0).empty());
        }
        // The manager and the SAM still work after the refusals, so the 305 answers came from the
        // list and not from a SAM that could not be reached.
        RFID::Error e = manager.executeSamCommand(0, 0, "getSAMbalance", nullptr, out);
        ASSERT_FALSE(e) << e.what();
        EXPECT_EQ(out.size(), 5u);

        // With the default list the administration reaches the SAM too.
        RFID::Config all = config(json::object());
        // A second manager on the same reader and SAM, so the different outcome can only come from
        // the configuration.
        RFID::SAMManager full(sim.reader, all);
        full.probe();
        ASSERT_NE(full.sam(0), nullptr);
        e = full.executeSamCommand(0, 0, "initAddIssuerKey", nullptr, out);
        ASSERT_FALSE(e) << e.what();
        // The nine fields of an init reply for keys, the eight common ones and keyType.
        EXPECT_EQ(out.size(), 9u);
    });
}
