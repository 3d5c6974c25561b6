// The remote ZQ SAM adapter against a fake lender on a private broker: the exact request of
// every forwarded operation, the answers read from the status element, the reading of replies
// (lengths and counters included), and what it answers without a request.
#include "samshare/ZQMqttAdapter.h"

#include "String.h"
#include "samshare/SamShareTesting.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using NFC::Bytes;
using RFID::ZQMqttAdapter;
using SamShareTesting::Lender;

namespace {

// The topic root shared by the fake lender and the adapters. The last test also uses it to pick
// SAM requests out of the broker's traffic, so all of them must agree on it.
const std::string Prefix = "vorn/lender/rfid";

// An element as a lender of this system writes it for its ZQ SAM.
json element(json changes = json::object())
{
    // The values are picked to make parsing visible. "v2.10" tells a minor of ten from a minor of
    // one, and 29 February has a day that cannot be taken for a month. The element says type 4,
    // yet an adapter built from it reports 5.
    json e = {{"slot", 2},           {"type", 4},          {"template", ""},  {"unlocked", true},
              {"uid", "1122334455667788"}, {"name", "ZQ_URBI_SAM"}, {"production", "2024-02-29"},
              {"batch", "12"},       {"mode", "3"},        {"vendor", "ZQ"},  {"version", "v2.10"},
              {"atr", "3B6800"},     {"enabled", true}};
    // The merge is shallow: a key given here replaces the whole value or is added, but no key can
    // be removed this way. Cases that need an absent key erase it from the result instead.
    e.update(changes);
    return e;
}

// A counting pattern, so that a shifted, shortened or reordered buffer compares unequal: bytes(4,
// 0x40) is 40 41 42 43. The cast wraps past 255 back to 0.
Bytes bytes(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// The data text goes out as given, without a check that it is hex, which lets the tests send
// broken digits through the same helper.
std::string okData(const std::string& data) { return json{{"completed", true}, {"data", data}}.dump(); }
// The code is a JSON number and so travels in decimal: failed(0x6A82) carries 27266, nested under
// "error".
std::string failed(int code) { return json{{"completed", false}, {"error", {{"code", code}}}}.dump(); }

// The member order matters: the lender and the client both need a running broker, so the broker is
// built first and destroyed last.
struct ZQMqttAdapterPeer : ::testing::Test
{
    test::Mosquitto broker;
    Lender lender{broker, Prefix};
    std::shared_ptr<MQTT::Client> client = SamShareTesting::connectedClient(broker.url());

    // The body runs before the members are destroyed, so the client stops while its broker is
    // still up. One test has already stopped the client by then, so a second stop() has to be
    // harmless.
    ~ZQMqttAdapterPeer() override { client->stop(); }
};

// Each forwarded operation with an output, its call on `out`, and the length a local SAM
// guarantees for that output.
struct Output
{
    // The name on the wire, which also selects the lender's canned reply. It can differ from the
    // method's name: generateMAC() sends "generateMac".
    std::string command;
    std::function<int(ZQMqttAdapter&, Bytes&)> call;
    // This belongs to the call beside it, not to the command alone. encryptDecryptData is due 24
    // bytes here because the call passes 24; with no input data an empty output is accepted.
    size_t length;
};

// Built once, on first use. The calls capture nothing and take the adapter and the output as
// arguments, so one table serves adapters of any test.
const std::vector<Output>& outputs()
{
    static const std::vector<Output> all = {
        {"authenticatePICCPart1",
         [](ZQMqttAdapter& s, Bytes& o) { return s.authenticatePICCPart1(3, bytes(8), {}, 1, 2, o); }, 16},
        {"initSAMforCardReload",
         [](ZQMqttAdapter& s, Bytes& o) { return s.initSAMforCardReload(3, bytes(16), {}, 1, 2, 9, o); }, 32},
        {"debitSAMforCardReload",
         [](ZQMqttAdapter& s, Bytes& o) {
             return s.debitSAMforCardReload(1, 2, 9, bytes(8), bytes(4), bytes(4), bytes(16), bytes(3), o);
         },
         52},
        {"generateMACforReload", [](ZQMqttAdapter& s, Bytes& o) { return s.generateMACforReload(bytes(5), o); }, 8},
        {"generateMac", [](ZQMqttAdapter& s, Bytes& o) { return s.generateMAC(bytes(5), o); }, 8},
        {"encryptDecryptData",
         [](ZQMqttAdapter& s, Bytes& o) { return s.encryptDecryptData(1, 2, 3, bytes(8), true, bytes(24), o); }, 24},
        {"encryptTpassData",
         [](ZQMqttAdapter& s, Bytes& o) { return s.encryptTpassData(1, 2, 3, 9, bytes(7), bytes(2), bytes(12), o); },
         16},
        {"decryptTpassData",
         [](ZQMqttAdapter& s, Bytes& o) { return s.decryptTpassData(1, 2, 3, bytes(7), bytes(2), bytes(16), o); }, 12},
        {"encryptTvalueData",
         [](ZQMqttAdapter& s, Bytes& o) {
             return s.encryptTvalueData(1, 2, 3, 9, bytes(7), bytes(2), bytes(4), bytes(12), o);
         },
         60},
        {"decryptTvalueData",
         [](ZQMqttAdapter& s, Bytes& o) { return s.decryptTvalueData(1, 2, 3, bytes(7), bytes(2), bytes(16), o); },
         12},
    };
    return all;
}

} // namespace

// Every forwarded operation's request, compact, its keys sorted as JSON keeps them.
TEST_F(ZQMqttAdapterPeer, EachOperationSendsItsRequest)
{
    // A refusal for every command lets one output buffer and one balance record serve all cases:
    // since no call succeeds, both must still hold their first values at the end.
    lender.replyAll(failed(0x6A82));
    ZQMqttAdapter sam(client, Prefix, element());
    Bytes out{0xEE};
    ZQMqttAdapter::SAMbalanceData balance;
    balance.valueBal = 77;

    struct Case
    {
        std::function<int()> call;
        std::string request;
    };
    // The arguments of a call mostly differ from one another, so a swapped pair shows in the text.
    // For the first case, key 3, IDcenter 1 and VKSETissuer 2 each land under their own name, and
    // the empty diversification input becomes "" rather than being left out. Sorting is by
    // character code, which puts "IDcenter" and "VKSETissuer" before "divinput". Bytes are written
    // as upper-case hex, and an operation without arguments sends "args":null.
    const std::vector<Case> cases = {
        {[&] { return sam.authenticatePICCPart1(3, {0x0A, 0x1B}, {}, 1, 2, out); },
         R"({"args":{"IDcenter":1,"VKSETissuer":2,"divinput":"","key":3,"rndB":"0A1B"},"channel":0,"command":"authenticatePICCPart1","slot":2})"},
        {[&] { return sam.authenticatePICCPart2({0xC0, 0xFF, 0xEE}); },
         R"({"args":{"encRndAI":"C0FFEE"},"channel":0,"command":"authenticatePICCPart2","slot":2})"},
        {[&] { return sam.initSAMforCardReload(4, {0xAB}, {0x01, 0x02}, 5, 6, 9, out); },
         R"({"args":{"IDcenter":5,"VKSETissuer":6,"divinput":"0102","key":4,"rndB":"AB","trt":9},"channel":0,"command":"initSAMforCardReload","slot":2})"},
        {[&] { return sam.debitSAMforCardReload(1, 2, 9, {0xD1}, {0x7C}, {0xBA}, {0xE1}, {0x3C, 0x00}, out); },
         R"({"args":{"IDcenter":1,"VKSETissuer":2,"balanceOrPriceAmt":"BA","divinput":"D1","encRndAI":"E1","nativeCMD":"3C00","transCnt":"7C","trt":9},"channel":0,"command":"debitSAMforCardReload","slot":2})"},
        {[&] { return sam.verifyMAC({0x11, 0x22, 0x33, 0x44}); },
         R"({"args":{"data":"11223344"},"channel":0,"command":"verifyMac","slot":2})"},
        {[&] { return sam.generateMACforReload({0x0F}, out); },
         R"({"args":{"data":"0F"},"channel":0,"command":"generateMACforReload","slot":2})"},
        {[&] { return sam.generateMAC({0xF0, 0x0D}, out); },
         R"({"args":{"data":"F00D"},"channel":0,"command":"generateMac","slot":2})"},
        {[&] { return sam.checkIssueCertUL48(7, 1, 2, {0x04, 0x05}, {0x24, 0x05}, {0xCE}); },
         R"({"args":{"IDcenter":1,"IDkey":7,"VKSETissuer":2,"issueCert":"CE","issueDate":"2405","uid":"0405"},"channel":0,"command":"checkIssueCertUL48","slot":2})"},
        {[&] { return sam.encryptDecryptData(7, 1, 2, bytes(8, 0xE0), true, {0xDA, 0x7A}, out); },
         R"({"args":{"IDcenter":1,"IDep":"E0E1E2E3E4E5E6E7","IDkey":7,"VKSETissuer":2,"encDecData":"DA7A","encrypt":true},"channel":0,"command":"encryptDecryptData","slot":2})"},
        {[&] { return sam.encryptDecryptData(7, 1, 2, {}, false, {}, out); },
         R"({"args":{"IDcenter":1,"IDep":"","IDkey":7,"VKSETissuer":2,"encDecData":"","encrypt":false},"channel":0,"command":"encryptDecryptData","slot":2})"},
        {[&] { return sam.encryptTpassData(7, 1, 2, 9, {0x04}, {0x00, 0x01}, {0xAA}, out); },
         R"({"args":{"IDcenter":1,"IDkey":7,"VKSETissuer":2,"counter":"0001","plainData":"AA","trt":9,"uid":"04"},"channel":0,"command":"encryptTpassData","slot":2})"},
        {[&] { return sam.decryptTpassData(7, 1, 2, {0x04}, {0x00, 0x02}, {0xBB}, out); },
         R"({"args":{"IDcenter":1,"IDkey":7,"VKSETissuer":2,"counter":"0002","encData":"BB","uid":"04"},"channel":0,"command":"decryptTpassData","slot":2})"},
        {[&] { return sam.encryptTvalueData(7, 1, 2, 10, {0x04}, {0x01}, {0x02}, {0xCC}, out); },
         R"({"args":{"IDcenter":1,"IDkey":7,"VKSETissuer":2,"passPrice":"01","plainData":"CC","remainValue":"02","trt":10,"uid":"04"},"channel":0,"command":"encryptTvalueData","slot":2})"},
        {[&] { return sam.decryptTvalueData(7, 1, 2, {0x04}, {0x00, 0x03}, {0xDD}, out); },
         R"({"args":{"IDcenter":1,"IDkey":7,"VKSETissuer":2,"counter":"0003","encData":"DD","uid":"04"},"channel":0,"command":"decryptTvalueData","slot":2})"},
        {[&] { return sam.getSAMbalance(balance); },
         R"({"args":null,"channel":0,"command":"getSAMbalance","slot":2})"},
    };
    // The index ties a call to its request: the call at position i must produce request i. A call
    // that published twice, or not at all, would put the later comparisons out of step.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].request);
        EXPECT_EQ(cases[i].call(), 0x6A82) << "the lender's code is the status";
        EXPECT_EQ(lender.waitRequest(i), cases[i].request);
    }
    // Checked once after the loop, which is enough because a write by any of the refused calls
    // would have replaced the marker values.
    EXPECT_EQ(out, Bytes{0xEE});
    EXPECT_EQ(balance.valueBal, 77u);

    // The logical channel and the element's slot, truncated, travel with every request.
    ZQMqttAdapter other(client, Prefix, element({{"slot", 1.9}}));
    // The requests above carry channel 0 because nothing had set one. Slot 1.9 is cut to 1, not
    // rounded to 2.
    other.setLogicalChannel(3);
    EXPECT_EQ(other.authenticatePICCPart2({}), 0x6A82);
    // The loop used the indexes 0 to cases.size() - 1, so this is the next request, although it
    // comes from another adapter: both share the client and the lender.
    EXPECT_EQ(lender.waitRequest(cases.size()),
              R"({"args":{"encRndAI":""},"channel":3,"command":"authenticatePICCPart2","slot":1})");
}

TEST(ZQMqttAdapterLocal, AnswersFromTheStatusElement)
{
    // The accessors tested here read the element alone, so no broker is needed, and a client
    // without a connection is what makes check() false.
    auto never = std::make_shared<MQTT::Client>("", "MQTT"); // never started
    struct Case
    {
        json element;
        int slot;
        bool unlocked;
        Bytes atr;
    };
    // A slot is any JSON number or boolean that fits a non-negative int after truncation: 2.9
    // gives 2 and true gives 1, while -3 and 1e12 give -1, the same as a missing slot. "unlocked"
    // is stricter: just a JSON true counts, so 1 and "yes" mean locked. A bad slot does not
    // disturb the other fields, and an element that is no object at all reads as one with every
    // key absent.
    const std::vector<Case> cases = {
        {element(), 2, true, {0x3B, 0x68, 0x00}},
        {element({{"slot", 2.9}, {"unlocked", false}}), 2, false, {0x3B, 0x68, 0x00}},
        {element({{"slot", true}}), 1, true, {0x3B, 0x68, 0x00}},
        {element({{"slot", false}}), 0, true, {0x3B, 0x68, 0x00}},
        {[] { json e = element(); e.erase("atr"); e.erase("unlocked"); e.erase("slot"); return e; }(), -1, false, {}},
        // Values of another JSON type: an accessor on the manager thread must not throw.
        {element({{"slot", "2"}, {"unlocked", "yes"}}), -1, false, {0x3B, 0x68, 0x00}},
        {element({{"slot", json::array({2})}, {"unlocked", 1}}), -1, false, {0x3B, 0x68, 0x00}},
        {element({{"slot", nullptr}, {"unlocked", nullptr}}), -1, false, {0x3B, 0x68, 0x00}},
        {element({{"slot", -3}}), -1, true, {0x3B, 0x68, 0x00}},
        {element({{"slot", 1e12}}), -1, true, {0x3B, 0x68, 0x00}},
        {json::array({1, 2}), -1, false, {}},
        {json("text"), -1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element.dump());
        ZQMqttAdapter sam(never, Prefix, c.element);
        EXPECT_EQ(sam.type(), NFC::SAM::ZQRemote);
        // Pins the number as well as the name, so that renumbering the enumeration fails here.
        EXPECT_EQ(sam.type(), 5);
        EXPECT_EQ(sam.slot(), c.slot);
        EXPECT_EQ(sam.unlocked(), c.unlocked);
        EXPECT_EQ(sam.atr(), c.atr);
        EXPECT_FALSE(sam.check()) << "the client is not connected";
    }
    // Unlike a bad slot, a bad ATR is not smoothed over: three hex digits make no whole bytes and
    // the constructor throws. Code that builds adapters from received elements has to expect this.
    EXPECT_THROW(ZQMqttAdapter(never, Prefix, element({{"atr", "3B6"}})), std::invalid_argument);
}

TEST(ZQMqttAdapterLocal, VersionRecordFromTheElement)
{
    auto never = std::make_shared<MQTT::Client>("", "MQTT");
    // No field starts at zero or empty, so a field left alone can be told from one that was
    // cleared.
    ZQMqttAdapter::Version preset;
    preset.major = 9;
    preset.minor = 8;
    preset.productionDay = 1;
    preset.productionMonth = 1;
    preset.productionYear = 1;
    preset.uid = {0xEE};
    preset.batchNo = {0xB0};
    preset.mode = {0xA0};

    // Each read starts from a fresh copy of the preset, since getVersion() appends to some fields
    // and a shared record would grow from case to case. The status is 0 even when the element
    // offers nothing usable, so callers cannot learn from it whether the record was filled.
    auto read = [&](const json& e) {
        ZQMqttAdapter sam(never, Prefix, e);
        ZQMqttAdapter::Version v = preset;
        EXPECT_EQ(sam.getVersion(v), 0);
        return v;
    };
    const auto full = read(element());
    // The UID replaces the preset byte, while batch and mode further down are added behind theirs.
    EXPECT_EQ(full.uid, (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(full.productionDay, 29);
    EXPECT_EQ(full.productionMonth, 2);
    // The year is kept as its last two digits: 2024 becomes 24.
    EXPECT_EQ(full.productionYear, 24);
    EXPECT_EQ(full.major, 2);
    // The part after the dot is read as a whole number of its own, not as a decimal fraction.
    EXPECT_EQ(full.minor, 10);
    // A caller that passes the same record twice therefore gets the batch byte twice; an empty
    // vector gives just the element's value.
    EXPECT_EQ(full.batchNo, (Bytes{0xB0, 12})) << "appended";
    EXPECT_EQ(full.mode, (Bytes{0xA0, 3}));

    // Batch and mode in automatic base; a version of fewer than two numbers changes nothing.
    struct Case
    {
        json changes;
        uint8_t batch, mode, major, minor;
    };
    // A leading 0x means hex and a leading 0 means octal: "0x1F" is 31, "017" is 15, and "08"
    // stops at the 8, which is no octal digit, leaving 0. The result is cut to a byte, so "256"
    // becomes 0, and text without digits is 0 too. Version parts follow the same rule: "v0x10.010"
    // is 16 and 8. A third version part is ignored, and "2" alone keeps the preset 9 and 8.
    for (const auto& c : std::vector<Case>{{{{"batch", "0x1F"}, {"mode", "08"}}, 31, 0, 2, 10},
                                           {{{"batch", "017"}, {"mode", "255"}}, 15, 255, 2, 10},
                                           {{{"batch", "256"}, {"mode", "junk"}}, 0, 0, 2, 10},
                                           {{{"version", "2"}}, 12, 3, 9, 8},
                                           {{{"version", "v1.2.3"}}, 12, 3, 1, 2},
                                           {{{"version", "v0x10.010"}}, 12, 3, 16, 8}}) {
        SCOPED_TRACE(c.changes.dump());
        const auto v = read(element(c.changes));
        EXPECT_EQ(v.batchNo, (Bytes{0xB0, c.batch}));
        EXPECT_EQ(v.mode, (Bytes{0xA0, c.mode}));
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
    }
    // Absent keys leave their fields.
    const auto bare = read(json{{"slot", 0}});
    // An absent key is not an error, so it does not stop the keys that are present from being
    // read.
    EXPECT_EQ(bare.uid, Bytes{0xEE});
    EXPECT_EQ(bare.batchNo, Bytes{0xB0});
    EXPECT_EQ(bare.major, 9);
    EXPECT_EQ(bare.productionDay, 1);
    // A value of another JSON type: the record stays as the caller passed it.
    for (const json& changes : {json{{"batch", 12}}, json{{"uid", 7}}, json{{"uid", "XYZ"}}, json{{"version", true}},
                                json{{"production", 20240229}}}) {
        SCOPED_TRACE(changes.dump());
        const auto v = read(element(changes));
        // The record is filled completely or not at all. With a numeric batch the element's UID
        // and version are still well formed, yet they are not taken over either. "XYZ" has the
        // right JSON type but is no hex, and it counts the same.
        EXPECT_EQ(v.uid, Bytes{0xEE});
        EXPECT_EQ(v.batchNo, Bytes{0xB0});
        EXPECT_EQ(v.mode, Bytes{0xA0});
        EXPECT_EQ(v.major, 9);
        EXPECT_EQ(v.productionDay, 1);
    }
    // An element that is no object is handled like one of unusable values, without an exception.
    EXPECT_EQ(read(json("text")).uid, Bytes{0xEE});
}

// The reply decides the status; outputs change only on success.
TEST_F(ZQMqttAdapterPeer, RepliesBecomeStatuses)
{
    ZQMqttAdapter sam(client, Prefix, element());
    // One operation for each form of result: bytes that are decoded from hex, a bare status, and a
    // record of counters.
    enum Op { Mac, Verify, Balance };
    struct Case
    {
        Op op;
        std::string reply;
        int status;
    };
    // Success needs "completed" to be the boolean true, so the string "true" fails. A refusal
    // passes its numeric code on unchanged, even -1, except 0, which would read as success and so
    // becomes 0x6F00. Verify has no output and ignores whatever "data" holds. For a balance, a
    // missing counter or missing record is 0xFF01, but a counter that is present with a wrong type
    // is 0x6F00. Fifteen hex digits give 0x6F00 and not the wrong-length status, so decoding fails
    // before the length is looked at.
    const std::vector<Case> cases = {
        {Mac, okData("0102030405060708"), 0},
        {Verify, R"({"completed":true})", 0},
        {Verify, R"({"completed":true,"data":12})", 0},
        {Balance, R"({"completed":true,"data":{"samTransSN":1,"valueBal":2,"countBal":3,"daysBal":4,"minutesBal":5}})", 0},
        // The lender's codes: a SAM status word it passes on, or its own errors.
        {Mac, failed(0x6A82), 27266},
        {Verify, failed(0x6988), 0x6988},
        {Mac, failed(100), 100},
        {Mac, failed(101), 101},
        {Balance, failed(103), 103},
        {Mac, failed(301), 301},
        {Verify, failed(305), 305},
        {Mac, failed(306), 306},
        {Balance, failed(-1), -1},
        {Mac, failed(65281), 0xFF01},
        // Malformed: nothing proves success.
        {Mac, "not json", 0x6F00},
        {Verify, R"({"completed":"true"})", 0x6F00},
        {Verify, R"({"completed":false,"error":{"code":0}})", 0x6F00},
        {Verify, R"({"completed":false,"error":{"code":"304"}})", 0x6F00},
        {Mac, R"({"completed":true})", 0x6F00},
        {Mac, R"({"completed":true,"data":12})", 0x6F00},
        {Mac, R"({"completed":true,"data":["0102030405060708"]})", 0x6F00},
        {Mac, okData("01020304050607XY"), 0x6F00},
        {Mac, okData("010203040506070"), 0x6F00},
        {Balance, R"({"completed":true})", 0xFF01},
        {Balance, R"({"completed":true,"data":"0102"})", 0xFF01},
        {Balance, R"({"completed":true,"data":{"samTransSN":1,"valueBal":2,"countBal":3,"daysBal":4}})", 0xFF01},
        {Balance, R"({"completed":true,"data":{"valueBal":2,"countBal":3,"daysBal":4,"minutesBal":5}})", 0xFF01},
        {Balance, R"({"completed":true,"data":{"samTransSN":1,"valueBal":"2","countBal":3,"daysBal":4,"minutesBal":5}})",
         0x6F00},
        {Balance, R"({"completed":true,"data":{"samTransSN":1,"valueBal":2,"countBal":3,"daysBal":null,"minutesBal":5}})",
         0x6F00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Set before the call, because the adapter waits for the answer inside it.
        lender.replyAll(c.reply);
        Bytes mac{0xEE};
        ZQMqttAdapter::SAMbalanceData balance;
        balance.valueBal = 77;
        // A value that no case expects, so a switch that ran no operation could not pass.
        int status = 12345;
        switch (c.op) {
        case Mac: status = sam.generateMAC({0x01}, mac); break;
        case Verify: status = sam.verifyMAC({0x01}); break;
        case Balance: status = sam.getSAMbalance(balance); break;
        }
        EXPECT_EQ(status, c.status);
        // Both outputs are checked whatever the operation was; the one not involved simply keeps
        // its marker.
        if (c.status != 0) {
            EXPECT_EQ(mac, Bytes{0xEE});
            EXPECT_EQ(balance.valueBal, 77u);
        }
    }

    // Lower-case hex reads as upper-case; "" is an empty output where none is due.
    lender.replyAll(okData("0a0b0c0d0e0f1a1b"));
    Bytes mac;
    // The length is counted in decoded bytes: sixteen digits make the eight that a MAC is due.
    EXPECT_EQ(sam.generateMAC({0x01}, mac), 0);
    EXPECT_EQ(mac, (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x1A, 0x1B}));
    lender.replyAll(okData(""));
    Bytes out{0xEE};
    // No input data makes zero bytes the due length, so "" is a valid answer here, though a MAC
    // must have eight bytes. The marker has to disappear, which shows that success replaces the
    // output instead of appending to it.
    EXPECT_EQ(sam.encryptDecryptData(1, 2, 3, bytes(8), false, {}, out), 0);
    EXPECT_TRUE(out.empty());

    // The five counters, numbers of any JSON kind taken to 32 bits.
    lender.replyAll(
        R"({"completed":true,"data":{"samTransSN":4294967296,"valueBal":4294967295,"countBal":true,"daysBal":2.7,"minutesBal":-1}})");
    ZQMqttAdapter::SAMbalanceData balance;
    EXPECT_EQ(sam.getSAMbalance(balance), 0);
    // The conversion keeps the low 32 bits: 4294967296 is 2 to the power 32 and leaves 0, -1
    // becomes 0xFFFFFFFF, true becomes 1, and 2.7 loses its fraction. 4294967295 is the largest
    // value that survives unchanged.
    EXPECT_EQ(balance.samTransSN, 0u);
    EXPECT_EQ(balance.valueBal, 4294967295u);
    EXPECT_EQ(balance.countBal, 1u);
    EXPECT_EQ(balance.daysBal, 2u);
    EXPECT_EQ(balance.minutesBal, 0xFFFFFFFFu);
}

// An output is taken only at the length a local SAM guarantees; any other length is the local
// SAM's 0xFF02, the output as it was.
TEST_F(ZQMqttAdapterPeer, OutputsOnlyOfTheirLength)
{
    ZQMqttAdapter sam(client, Prefix, element());
    // The exact length, one byte short and one byte long. Both wrong lengths are still well-formed
    // hex, so the length alone causes the refusal.
    for (int delta : {0, -1, 1}) {
        json replies = json::object();
        // Replies are stored by command because the due lengths differ. A delta of -1 wraps to the
        // largest size_t when cast, and the unsigned addition wraps back: 8 plus that value is 7.
        for (const auto& o : outputs())
            replies[o.command] = okData(String::toHex(bytes(o.length + static_cast<size_t>(delta), 0x40)));
        lender.setReplies(replies);
        for (const auto& o : outputs()) {
            SCOPED_TRACE(o.command + " " + std::to_string(delta));
            Bytes out{0xEE};
            const int status = o.call(sam, out);
            if (delta == 0) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(out, bytes(o.length, 0x40));
            } else {
                // Kept apart from 0x6F00, which stands for a reply that could not be read: this
                // one was read and found to have the wrong size.
                EXPECT_EQ(status, 0xFF02);
                EXPECT_EQ(out, Bytes{0xEE});
            }
        }
    }
}

TEST_F(ZQMqttAdapterPeer, NoReplyIsNoPreciseDiagnosisAfterTheTimeOut)
{
    // With no reply set for any command, the lender still receives the request but stays silent,
    // so the adapter has to run into its own time limit.
    lender.setReplies(json::object());
    ZQMqttAdapter sam(client, Prefix, element());
    Bytes mac{0xEE};
    const auto t0 = testsync::SteadyClock::now();
    EXPECT_EQ(sam.generateMACforReload({0x01}, mac), 0x6F00);
    const double ms = testsync::msSince(t0);
    // The lower bound leaves 100 ms for timer inaccuracy and proves that the call really waited;
    // the upper one is wide so that a slow machine does not fail the test.
    EXPECT_GE(ms, 1900.0) << "about 2000 ms";
    EXPECT_LT(ms, 15000.0);
    EXPECT_EQ(mac, Bytes{0xEE});
    // The operation is not sent again after the time-out. The adapter cannot know whether the
    // lender carried it out, so a repeat might do it twice.
    EXPECT_EQ(lender.requests().size(), 1u);
    // A lender that does not answer leaves the adapter usable: check() follows the connection to
    // the broker, not the fate of the last request.
    EXPECT_TRUE(sam.check());

    // A client gone from the broker (the SAM manager went while a reader held the SAM): no
    // reply, at once.
    client->stop();
    EXPECT_FALSE(sam.check());
    ZQMqttAdapter::SAMbalanceData balance;
    // The caller sees the same status as after a time-out, so the number alone does not tell a
    // silent lender from a lost connection.
    EXPECT_EQ(sam.getSAMbalance(balance), 0x6F00);
}

// The operations without a remote form answer as a SAM that gives no answer, and nothing
// reaches the broker.
TEST_F(ZQMqttAdapterPeer, NoRemoteFormPublishesNothing)
{
    // An answer is ready for every command, so an operation that did publish would not be hidden
    // behind a time-out. It carries no data, which is enough for the marker request at the end
    // because that one has no output.
    lender.replyAll(R"({"completed":true})");
    // The subscription must exist before the first call, since a broker does not deliver earlier
    // messages that were not retained to a later subscriber.
    auto everything = broker.subscribe("#");
    ZQMqttAdapter sam(client, Prefix, element());
    Bytes out;
    const uint8_t pps1 = 0x18;
    ZQMqttAdapter::SAMinfo info;
    ZQMqttAdapter::SAMinitData init;
    ZQMqttAdapter::SAMinitReloadData initReload;
    ZQMqttAdapter::SAMreloadReq reloadRequest;
    reloadRequest.date = bytes(7);
    reloadRequest.sign2 = bytes(4);
    reloadRequest.hostRandom = bytes(8);
    ZQMqttAdapter::SAMreloadResp reloadResponse;

    // These two return a bool, so their refusal is false instead of the 0xFF01 of the operations
    // below.
    EXPECT_FALSE(sam.setDefaultPPS());
    EXPECT_FALSE(sam.setPPS(NFC::SAM::T0, &pps1));
    const std::vector<std::pair<std::string, std::function<int()>>> cases = {
        {"selectFile", [&] { return sam.selectFile(info); }},
        {"getIssuerKeyVersion", [&] { return sam.getIssuerKeyVersion(out); }},
        {"getHostSN", [&] { return sam.getHostSN(out); }},
        {"getSAMsign", [&] { return sam.getSAMsign(1, 2, 3, bytes(8), bytes(4), bytes(4), bytes(4), out); }},
        {"generateIssuerCert", [&] { return sam.generateIssuerCert(1, 2, 3, bytes(4), out); }},
        {"decipherData", [&] { return sam.decipherData(bytes(16), out, 16); }},
        {"encipherData", [&] { return sam.encipherData(bytes(16), out, 0); }},
        {"initializeSAM", [&] { return sam.initializeSAM(4, init); }},
        {"addUpdateKeySet",
         [&] { return sam.addUpdateKeySet(true, true, 1, bytes(8), 1, 1, 1, 1, 1, bytes(28), out); }},
        {"updateParameter",
         [&] { return sam.updateParameter(bytes(8), 1, bytes(2), bytes(64), bytes(8), bytes(4), bytes(4), out); }},
        {"initReloadSAM", [&] { return sam.initReloadSAM(true, 1, initReload); }},
        {"reloadSAM", [&] { return sam.reloadSAM(true, 1, reloadRequest, reloadResponse); }},
        {"updateIssuer", [&] { return sam.updateIssuer(bytes(8), 1, bytes(4), out); }},
        {"onlineAuth", [&] { return sam.onlineAuth(bytes(8), bytes(8), bytes(4), out); }},
    };
    // The calls share one output buffer, which must therefore still be empty after the last of
    // them.
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), 0xFF01) << name;
    EXPECT_TRUE(out.empty());

    // A marker request: once the subscriber has it, it would have had anything sent before.
    EXPECT_EQ(sam.authenticatePICCPart2({0x4D}), 0);
    // Fatal on failure: without the marker in the capture, finding no other request below would
    // prove nothing.
    ASSERT_GE(everything->waitLine([](const std::string& l) { return l.find("authenticatePICCPart2") != std::string::npos; },
                                   20000),
              0);
    EXPECT_EQ(lender.requests().size(), 1u);
    for (const auto& line : everything->lines()) {
        // Other traffic, such as the lender's reply, also matches "#", so the check is limited to
        // lines that begin with the request topic.
        if (line.rfind(Prefix + "/sam/command/request/", 0) == 0) {
            EXPECT_NE(line.find("authenticatePICCPart2"), std::string::npos) << line;
        }
    }
}
