// The remote MIFARE SAM adapter against a fake lender on a private broker: the exact request
// of every operation, the answers read from the status element, the reading of replies, and
// what is refused without a request.
#include "samshare/MqttAdapter.h"

#include "String.h"
#include "rfid/Error.h"
#include "samshare/SamShareTesting.h"
#include "support/LogCapture.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using NFC::Bytes;
using RFID::MqttAdapter;
using SamShareTesting::Lender;

namespace {

// The fake lender script is started with this prefix and the adapters are built with it, so both
// sides meet on the same topics. The last test also uses it to pick the request topics out of the
// broker's traffic.
const std::string Prefix = "vorn/lender/rfid";

// Builds the status element an adapter is constructed from: a complete, valid one with the given
// top-level keys replaced, so element({{"slot", 1}}) differs from the default in the slot alone.
// The merge can set or add keys but not remove them; a case that needs a key to be absent has to
// erase it from the result.
json element(json changes = json::object())
{
    json e = {{"slot", 0},           {"type", 1},         {"template", "Depot"}, {"unlocked", true},
              {"uid", "04A1B2C3D4E5F6"}, {"name", "MIFARE"}, {"production", "2021-03-15"},
              {"batch", "0102030405"}, {"mode", "AV3"},     {"vendor", "NXP"},    {"version", "v1.2"},
              {"atr", "3B9F"},       {"enabled", true}};
    e.update(changes);
    return e;
}

// Gives n consecutive values starting at first, so bytes(3, 0xA0) is A0 A1 A2. Since neighbouring
// bytes differ, an expected request shows exactly where the adapter cut its input.
Bytes bytes(size_t n, uint8_t first = 0)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Each test gets its own broker, lender and connected client, so the lender's list of requests
// starts empty and can be indexed from 0. The member order matters: the lender and the client need
// the running broker, and members are destroyed in reverse.
struct MqttAdapterPeer : ::testing::Test
{
    test::Mosquitto broker;
    Lender lender{broker, Prefix};
    std::shared_ptr<MQTT::Client> client = SamShareTesting::connectedClient(broker.url());

    // Runs before any member is destroyed, so the client disconnects while the broker is still up.
    // One test stops the client itself, so stop() has to bear a second call.
    ~MqttAdapterPeer() override { client->stop(); }
};

} // namespace

// Every forwarded operation's request, key order as JSON sorts it, compact.
TEST_F(MqttAdapterPeer, EachOperationSendsItsRequest)
{
    // A refusal is enough here: the operations return the code without needing reply data that
    // fits each of them. 304 also differs from both 0 and the 0x6F00 given for a bad or missing
    // reply, so seeing it proves that the reply was read.
    lender.replyAll(R"({"completed":false,"error":{"code":304}})");
    MqttAdapter sam(client, Prefix, element({{"slot", 0}}));
    MqttAdapter::KUCEntry kuc;
    MqttAdapter::KeyEntry keyEntry;
    int random = 0;
    Bytes out;
    MqttAdapter::KUCEntry record;
    // These three fields are the ones changeKUCEntry puts into its request; curVal does not appear
    // among the expected arguments.
    record.limit = 100000;
    record.keyNoCKUC = 3;
    record.keyVCKUC = 1;

    // The call is kept as a function so that nothing is sent while the table is built. The loop
    // then runs the entries one by one, which ties entry i to request i.
    struct Case
    {
        std::function<int()> call;
        std::string request;
    };
    // Arguments within a call mostly differ, so that swapped fields show: changeKeyPICC passes 3,
    // 4, 5, 6 for current number, current version, new number, new version. verifyMAC takes data
    // and MAC in one buffer and cuts the MAC off the end. With size 0 the MAC counts as 8 bytes,
    // so 24 bytes become 00 to 0F and 10 to 17, while the request still says size 0. With size 4
    // the cut falls after 20 bytes, leaving 14 to 17. Operations without arguments send a null
    // args, not an empty object.
    const std::vector<Case> cases = {
        {[&] { return sam.getKUCEntry(12, kuc); },
         R"({"args":{"refNoKUC":12},"channel":0,"command":"getKUCEntry","slot":0})"},
        {[&] { return sam.getKeyEntry(5, keyEntry); },
         R"({"args":{"keyNo":5},"channel":0,"command":"getKeyEntry","slot":0})"},
        {[&] { return sam.getRandom(random); }, R"({"args":null,"channel":0,"command":"getRandom","slot":0})"},
        {[&] { return sam.activateOfflineKey(7, 2, {0xAB, 0xCD}); },
         R"({"args":{"divinput":"ABCD","key":{"position":7,"version":2}},"channel":0,"command":"activateOfflineKey","slot":0})"},
        {[&] { return sam.loadInitVector(bytes(4)); },
         R"({"args":{"iv":"00010203"},"channel":0,"command":"loadInitVector","slot":0})"},
        {[&] { return sam.killAuthentication(); },
         R"({"args":null,"channel":0,"command":"killAuthentication","slot":0})"},
        {[&] { return sam.authenticatePICCPart1(9, 0x01, {0x11, 0x22}, {0x33}, out, 4); },
         R"({"args":{"authmode":1,"divinput":"33","key":{"position":9,"version":0},"keyVersion":4,"rndB":"1122"},"channel":0,"command":"authenticatePICCPart1","slot":0})"},
        {[&] { return sam.authenticatePICCPart2({0xFE}); },
         R"({"args":{"encRndAI":"FE"},"channel":0,"command":"authenticatePICCPart2","slot":0})"},
        {[&] { return sam.generateMAC(bytes(3, 0xA0), out, 8); },
         R"({"args":{"data":"A0A1A2","size":8},"channel":0,"command":"generateMac","slot":0})"},
        {[&] { return sam.verifyMAC(bytes(24), 0); },
         R"({"args":{"data":"000102030405060708090A0B0C0D0E0F","mac":"1011121314151617","size":0},"channel":0,"command":"verifyMac","slot":0})"},
        {[&] { return sam.verifyMAC(bytes(24), 4); },
         R"({"args":{"data":"000102030405060708090A0B0C0D0E0F10111213","mac":"14151617","size":4},"channel":0,"command":"verifyMac","slot":0})"},
        {[&] { return sam.decipherData({0x01, 0x02}, out, 5); },
         R"({"args":{"cipher":"0102","plainSize":5},"channel":0,"command":"decipherData","slot":0})"},
        {[&] { return sam.encipherData({0x03}, out, 2); },
         R"({"args":{"offset":2,"plain":"03"},"channel":0,"command":"encipherData","slot":0})"},
        {[&] { return sam.decipherOfflineData({0x04}, out); },
         R"({"args":{"cipher":"04"},"channel":0,"command":"decipherOfflineData","slot":0})"},
        {[&] { return sam.encipherOfflineData({0x05}, out); },
         R"({"args":{"plain":"05"},"channel":0,"command":"encipherOfflineData","slot":0})"},
        {[&] { return sam.changeKeyPICC(1, 2, true, 3, 4, 5, 6, {0x07}, out); },
         R"({"args":{"desKeyNum":2,"divInput":"07","isMasterKey":true,"keyCompMethod":1,"keyNumCur":3,"keyNumNew":5,"keyVerCur":4,"keyVerNew":6},"channel":0,"command":"changeKeyPICC","slot":0})"},
        {[&] { return sam.changeKUCEntry(13, record); },
         R"({"args":{"keyNoCKUC":3,"keyVCKUC":1,"limit":100000,"refNoKUC":13},"channel":0,"command":"changeKUCEntry","slot":0})"},
        {[&] { return sam.changeKUCEntry(14, Bytes{0xC0, 0xDE}); },
         R"({"args":{"crypto":"C0DE","refNoKUC":14},"channel":0,"command":"changeKUCEntry","slot":0})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].request);
        EXPECT_EQ(cases[i].call(), 304) << "the lender's code is the status";
        // Index i holds only while every call sends exactly one request; an extra or missing one
        // would shift all later entries. The wait is needed because the request is read from the
        // script's output, which may lag behind the reply over the broker.
        EXPECT_EQ(lender.waitRequest(i), cases[i].request);
    }

    // The logical channel and the slot travel with every request.
    MqttAdapter other(client, Prefix, element({{"slot", 1}}));
    other.setLogicalChannel(2);
    EXPECT_EQ(other.getKUCEntry(12, kuc), 304);
    // Both adapters share the client and the lender, so this request comes right after those of
    // the table.
    EXPECT_EQ(lender.waitRequest(cases.size()),
              R"({"args":{"refNoKUC":12},"channel":2,"command":"getKUCEntry","slot":1})");
}

// Uses a client that is never started, which shows that these getters and the constructor need no
// connection.
TEST(MqttAdapterLocal, AnswersFromTheStatusElement)
{
    auto never = std::make_shared<MQTT::Client>("", "MQTT"); // never started
    struct Case
    {
        json element;
        int slot;
        bool unlocked;
        Bytes atr;
    };
    // A slot counts only as a non-negative number: the string "3" and the number -2 both give -1.
    // Only a JSON true means unlocked; "yes" and 1 do not. An element that is not an object gives
    // the same defaults, with an empty ATR.
    const std::vector<Case> cases = {
        {element({{"slot", 3}}), 3, true, {0x3B, 0x9F}},
        {[] { json e = element(); e.erase("atr"); e.erase("unlocked"); return e; }(), 0, false, {}},
        {element({{"slot", "3"}, {"unlocked", "yes"}}), -1, false, {0x3B, 0x9F}},
        {element({{"slot", -2}, {"unlocked", 1}}), -1, false, {0x3B, 0x9F}},
        {json::array({1, 2}), -1, false, {}},
        {json(), -1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element.dump());
        MqttAdapter sam(never, Prefix, c.element);
        EXPECT_EQ(sam.type(), NFC::SAM::MifareRemote);
        EXPECT_EQ(sam.slot(), c.slot);
        EXPECT_EQ(sam.unlocked(), c.unlocked);
        EXPECT_EQ(sam.atr(), c.atr);
        EXPECT_FALSE(sam.check()) << "the client is not connected";
        EXPECT_TRUE(sam.setDefaultPPS());
    }
    // An ATR that is present but not valid hex, here with an odd number of digits, makes the
    // constructor throw, whereas a missing one just reads as empty. Code that builds adapters from
    // received elements has to expect the exception.
    EXPECT_THROW(MqttAdapter(never, Prefix, element({{"atr", "3B9"}})), std::invalid_argument);
}

TEST(MqttAdapterLocal, VersionRecordFromTheElement)
{
    auto never = std::make_shared<MQTT::Client>("", "MQTT");
    // The preset values differ from what the default element yields, so a field that getVersion
    // left alone can be told from one it wrote.
    MqttAdapter::Version preset;
    preset.hwMajorVersion = preset.swMajorVersion = 9;
    preset.hwMinorVersion = preset.swMinorVersion = 8;
    preset.mode = 0x55;
    preset.productionDay = 1;
    preset.uid = {0xEE};

    // Every call starts from a fresh copy of the preset. The status is 0 even when the element
    // gives nothing usable, so a caller cannot learn from it whether the record was filled.
    auto read = [&](const json& e) {
        MqttAdapter sam(never, Prefix, e);
        MqttAdapter::Version v = preset;
        EXPECT_EQ(sam.getVersion(v), 0);
        return v;
    };
    const auto full = read(element());
    EXPECT_EQ(full.mode, 0xA2) << "AV3 answers as AV2";
    EXPECT_EQ(full.productionDay, 15);
    EXPECT_EQ(full.productionMonth, 3);
    // The year is kept as two digits: "2021-03-15" gives 21, 3 and 15.
    EXPECT_EQ(full.productionYear, 21);
    // The element has a single version text, so "v1.2" fills both the hardware and the software
    // pair with 1 and 2.
    EXPECT_EQ(full.hwMajorVersion, 1);
    EXPECT_EQ(full.swMajorVersion, 1);
    EXPECT_EQ(full.hwMinorVersion, 2);
    EXPECT_EQ(full.swMinorVersion, 2);
    EXPECT_EQ(full.uid, (Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(full.batchNo, (Bytes{1, 2, 3, 4, 5}));

    struct Case
    {
        json changes;
        uint8_t mode;
        uint8_t major;
    };
    // A mode text other than AV2 or AV3 falls back to 0xA1. The version "v7" has no minor part and
    // is skipped as a whole, leaving the preset major 9, yet the rest of the record is still read,
    // as the mode 0xA2 shows.
    for (const auto& c : std::vector<Case>{{{{"mode", "AV2"}}, 0xA2, 1},
                                           {{{"mode", "AV1"}}, 0xA1, 1},
                                           {{{"mode", "weird"}}, 0xA1, 1},
                                           {{{"version", "v7"}}, 0xA2, 9}}) {
        SCOPED_TRACE(c.changes.dump());
        const auto v = read(element(c.changes));
        EXPECT_EQ(v.mode, c.mode);
        EXPECT_EQ(v.hwMajorVersion, c.major);
    }
    // A value of another JSON type: the record stays as the caller passed it.
    for (const json& changes : {json{{"mode", 3}}, json{{"uid", 7}}, json{{"uid", "XYZ"}}, json{{"version", true}}}) {
        SCOPED_TRACE(changes.dump());
        const auto v = read(element(changes));
        EXPECT_EQ(v.mode, 0x55);
        EXPECT_EQ(v.uid, Bytes{0xEE});
        EXPECT_EQ(v.hwMajorVersion, 9);
        // The production date in these elements is valid and would give 15. The preset 1 shows
        // that one bad field keeps the whole record from being written, so all values must be
        // converted before the first is stored. The uid "XYZ" has the right JSON type but is not
        // hex, and counts as bad too.
        EXPECT_EQ(v.productionDay, 1);
    }
    EXPECT_EQ(read(json("text")).mode, 0x55);
}

// The reply decides the status; the outputs change only on success.
TEST_F(MqttAdapterPeer, RepliesBecomeStatuses)
{
    MqttAdapter sam(client, Prefix, element());
    // One operation for each shape of result: bytes, two kinds of record, a number, and no data at
    // all.
    enum Op { Mac, Kuc, KeyEntry, Random, Plain };
    struct Case
    {
        Op op;
        std::string reply;
        int status;
    };
    // Success needs completed to be the JSON value true and, where the operation returns
    // something, data of the right shape: {"completed":true} is 0 for Plain but 0x6F00 for Mac.
    // Error codes become 16-bit statuses, so -1 turns into 0xFFFF while 65536 is rejected. A code
    // of 0 in a refusal is rejected as well, since passing it on would look like success. Record
    // fields must be present and fit their type: 256 is too large for keyNoCKUC.
    const std::vector<Case> cases = {
        {Mac, R"({"completed":true,"data":"0A0B"})", 0},
        {Kuc, R"({"completed":true,"data":{"limit":4294967295,"keyNoCKUC":1,"keyVCKUC":2,"curVal":3}})", 0},
        {KeyEntry,
         R"({"completed":true,"data":{"keyNo":5,"va":1,"vb":2,"vc":3,"DF_AID":11259375,"DF_KeyNo":4,"keyNoCEK":5,"keyVCEK":6,"refNoKUC":7,"SET":8224,"extSET":1}})",
         0},
        {Random, R"({"completed":true,"data":42})", 0},
        {Plain, R"({"completed":true})", 0},
        {Mac, R"({"completed":false,"error":{"command":"generateMac","code":101,"what":"x","samMetadata":null}})", 101},
        {Mac, R"({"completed":false,"error":{"code":103}})", 103},
        {Kuc, R"({"completed":false,"error":{"code":301}})", 301},
        {Kuc, R"({"completed":false,"error":{"code":304}})", 304},
        {Random, R"({"completed":false,"error":{"code":305}})", 305},
        {Plain, R"({"completed":false,"error":{"code":306}})", 306},
        {Mac, R"({"completed":false,"error":{"code":-1}})", 0xFFFF},
        // Malformed: nothing proves success.
        {Mac, "not json", 0x6F00},
        {Plain, R"([true])", 0x6F00},
        {Plain, R"({"completed":"true"})", 0x6F00},
        {Plain, R"({"data":"00"})", 0x6F00},
        {Plain, R"({"completed":false,"error":{}})", 0x6F00},
        {Plain, R"({"completed":false})", 0x6F00},
        {Plain, R"({"completed":false,"error":{"code":"304"}})", 0x6F00},
        {Plain, R"({"completed":false,"error":{"code":0}})", 0x6F00},
        {Plain, R"({"completed":false,"error":{"code":65536}})", 0x6F00},
        {Plain, R"({"completed":false,"error":{"code":1.5}})", 0x6F00},
        {Mac, R"({"completed":true})", 0x6F00},
        {Mac, R"({"completed":true,"data":"ABC"})", 0x6F00},
        {Mac, R"({"completed":true,"data":"XY"})", 0x6F00},
        {Mac, R"({"completed":true,"data":12})", 0x6F00},
        {Kuc, R"({"completed":true,"data":{"limit":1,"keyNoCKUC":1,"keyVCKUC":2}})", 0x6F00},
        {Kuc, R"({"completed":true,"data":{"limit":1,"keyNoCKUC":256,"keyVCKUC":2,"curVal":0}})", 0x6F00},
        {KeyEntry, R"({"completed":true,"data":{"va":1,"vb":2,"vc":3,"DF_AID":1,"DF_KeyNo":4,"keyNoCEK":5,"keyVCEK":6,"refNoKUC":7,"SET":8}})",
         0x6F00},
        {KeyEntry, R"({"completed":true,"data":"00"})", 0x6F00},
        {Random, R"({"completed":true,"data":"42"})", 0x6F00},
        {Random, R"({"completed":true})", 0x6F00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Returns only after the script has confirmed the new reply, so the operation below cannot
        // be answered with that of the previous case.
        lender.replyAll(c.reply);
        // The markers 0xEE and 77 occur in none of the replies, so any write to an output is
        // visible.
        Bytes mac{0xEE};
        MqttAdapter::KUCEntry kuc;
        kuc.limit = 77;
        MqttAdapter::KeyEntry entry;
        entry.va = 77;
        int random = 77;
        // No case expects -1, so an operation missing from the switch would fail instead of
        // passing unnoticed.
        int status = -1;
        switch (c.op) {
        case Mac: status = sam.generateMAC({0x01}, mac, 8); break;
        case Kuc: status = sam.getKUCEntry(12, kuc); break;
        case KeyEntry: status = sam.getKeyEntry(5, entry); break;
        case Random: status = sam.getRandom(random); break;
        case Plain: status = sam.killAuthentication(); break;
        }
        EXPECT_EQ(status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(mac, Bytes{0xEE});
            EXPECT_EQ(kuc.limit, 77u);
            EXPECT_EQ(entry.va, 77);
            EXPECT_EQ(random, 77);
        }
    }
    // The values of the successful answers.
    lender.replyAll(R"({"completed":true,"data":"0a0b"})");
    Bytes mac;
    EXPECT_EQ(sam.generateMAC({0x01}, mac, 8), 0);
    // Lower-case hex digits in a reply are accepted, although the adapter's own requests use upper
    // case.
    EXPECT_EQ(mac, (Bytes{0x0A, 0x0B}));
    lender.replyAll(R"({"completed":true,"data":{"limit":4294967295,"keyNoCKUC":1,"keyVCKUC":2,"curVal":3}})");
    MqttAdapter::KUCEntry kuc;
    EXPECT_EQ(sam.getKUCEntry(12, kuc), 0);
    // The largest 32-bit value must survive; reading it through a signed 32-bit integer would lose
    // it.
    EXPECT_EQ(kuc.limit, 0xFFFFFFFFu);
    EXPECT_EQ(kuc.keyNoCKUC, 1);
    EXPECT_EQ(kuc.keyVCKUC, 2);
    EXPECT_EQ(kuc.curVal, 3u);
    lender.replyAll(
        R"({"completed":true,"data":{"keyNo":5,"va":1,"vb":2,"vc":3,"DF_AID":11259375,"DF_KeyNo":4,"keyNoCEK":5,"keyVCEK":6,"refNoKUC":7,"SET":8224,"extSET":1}})");
    MqttAdapter::KeyEntry entry;
    EXPECT_EQ(sam.getKeyEntry(5, entry), 0);
    EXPECT_EQ(entry.va, 1);
    EXPECT_EQ(entry.vb, 2);
    EXPECT_EQ(entry.vc, 3);
    EXPECT_EQ(entry.DF_AID, 11259375u);
    EXPECT_EQ(entry.DF_KeyNo, 4);
    EXPECT_EQ(entry.keyNoCEK, 5);
    EXPECT_EQ(entry.keyVCEK, 6);
    EXPECT_EQ(entry.refNoKUC, 7);
    EXPECT_EQ(entry.SET, 8224);
    EXPECT_EQ(entry.extSET, 1);
    lender.replyAll(R"({"completed":true,"data":42})");
    int random = 0;
    EXPECT_EQ(sam.getRandom(random), 0);
    EXPECT_EQ(random, 42);
}

TEST_F(MqttAdapterPeer, NoReplyIsNoPreciseDiagnosisAfterTheTimeOut)
{
    // With no entry for any command, not even "*", the script prints the request but sends no
    // answer.
    lender.setReplies(json::object());
    MqttAdapter sam(client, Prefix, element());
    Bytes mac{0xEE};
    const auto t0 = testsync::SteadyClock::now();
    EXPECT_EQ(sam.generateMAC({0x01}, mac, 8), 0x6F00);
    const double ms = testsync::msSince(t0);
    // The lower bound shows that the call really waited for a reply instead of failing on
    // publishing; the upper one leaves room for a slow machine.
    EXPECT_GE(ms, 1900.0) << "about 2000 ms";
    EXPECT_LT(ms, 15000.0);
    EXPECT_EQ(mac, Bytes{0xEE});
    // Exactly one request: the adapter does not send it again when the time runs out.
    EXPECT_EQ(lender.requests().size(), 1u);

    // A client that is gone from the broker (stopped, as when the SAM manager went while a
    // reader still held the SAM): no reply, at once.
    client->stop();
    EXPECT_FALSE(sam.check());
    // The status is the same as after a time-out, so a caller cannot tell the two apart by it;
    // check() can, as it reports the lost connection.
    EXPECT_EQ(sam.killAuthentication(), 0x6F00);
}

// What has no remote form, or would carry a key to be refused, is answered here: nothing is
// published, and no key reaches the log.
TEST_F(MqttAdapterPeer, RefusedWithoutARequest)
{
    // The lender would answer anything with success, so an operation that wrongly went out could
    // come back as 0 and fail the checks below.
    lender.replyAll(R"({"completed":true})");
    // Must be in place before the first operation, as it can only report what is published after
    // it subscribed.
    auto everything = broker.subscribe("#");
    // Starts before the adapter exists, so lines logged by the constructor are searched for the
    // key too.
    LogCapture capture;
    MqttAdapter sam(client, Prefix, element());
    const Bytes key = {0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};
    Bytes sessionKey, out;
    MqttAdapter::KeyEntry entry;
    entry.keyA = entry.keyB = entry.keyC = key;
    const uint8_t pps1 = 0x18;

    EXPECT_EQ(sam.lockUnlock(key, 1, 0, false, false), RFID::Error::SAMCommandNotSupported);
    EXPECT_EQ(sam.authenticateHost(key, 1, 0), RFID::Error::SAMCommandNotSupported);
    // Size 0 stands for 8 bytes, so a 7-byte buffer cannot hold the MAC, and cutting it off would
    // give a negative data length. The same goes for 3 bytes with size 4.
    EXPECT_EQ(sam.verifyMAC(bytes(7), 0), 0x6A80) << "shorter than the 8-byte MAC";
    EXPECT_EQ(sam.verifyMAC(bytes(3), 4), 0x6A80);
    // Choosing other parameters is refused, while setDefaultPPS() returns true.
    EXPECT_FALSE(sam.setPPS(NFC::SAM::T1, &pps1));
    EXPECT_NE(sam.changeKeyEntry(1, entry), 0);
    EXPECT_NE(sam.changeKeyEntryAV1Mode(1, entry, key), 0);
    EXPECT_NE(sam.authenticateHostAV1mode(key, 1, 0, sessionKey), 0);
    EXPECT_NE(sam.decipherOfflineDataWhole(bytes(16), out), 0);

    // A marker request: once the subscriber has it, it would have had anything sent before.
    EXPECT_EQ(sam.killAuthentication(), 0);
    ASSERT_TRUE(everything->waitLine(
                    [](const std::string& l) { return l.find("killAuthentication") != std::string::npos; }, 20000) >= 0);
    // Only the marker reached the lender, so none of the refused operations sent a request.
    EXPECT_EQ(lender.requests().size(), 1u);
    for (const auto& line : everything->lines())
        if (line.rfind(Prefix + "/sam/command/request/", 0) == 0)
            EXPECT_NE(line.find("killAuthentication"), std::string::npos) << line;
    // The log is searched last, when every operation that was handed the key has run. The key is
    // 16 differing bytes, so a match would hardly be chance.
    for (const auto& line : capture.messages())
        for (const auto& form : hexForms(String::toHex(key))) EXPECT_EQ(line.find(form), std::string::npos) << line;
}
