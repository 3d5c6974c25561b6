// The JSON of every message the MQTT service publishes, byte for byte, its parser, and the
// "mqtt" section class.
#include "ipc/mqtt/MQTTConfig.h"
#include "ipc/mqtt/MQTTMessage.h"

#include "nfc/NFCTag.h"
#include "rfid/SAM.h"

#include <functional>

#include <gtest/gtest.h>

using nlohmann::json;
using namespace IPC::MQTT;

namespace {

// Builds a card with no reader behind it. The tag supplies the type (256) and its own UID bytes,
// but setUID then overrides the UID, so the payloads below show "04A1" and not "04A1B2".
std::shared_ptr<RFID::Card> card(const std::string& uid, const json& data = json())
{
    auto tag = NFC::Tag::make(nullptr, 256, {0x04, 0xA1, 0xB2}, {});
    auto c = RFID::Card::make(tag, "VornDESv1");
    c->setUID(uid);
    // Null means the card's data is never touched. That state is what makes cardToJson write
    // "data":null and the card message leave the key out, so an empty object here would not be an
    // equivalent default.
    if (!data.is_null())
        c->data().fromJson(data);
    return c;
}

// Each field gets a different value, so a swapped pair of fields would show up in the byte
// comparison.
RFID::Info fullInfo()
{
    RFID::Info info;
    info.setPath("/dev/ttyACM0");
    info.setManufacturer("Elatec");
    info.setModel("TWN4");
    info.setType("serial");
    info.setFirmware("4.80");
    info.setDeviceUID("A1B2");
    return info;
}

} // namespace

TEST(MQTTMessage, InfoMessageAndDocument)
{
    // The published message carries the reader's "uid"; infoToJson, the document used in
    // remote-call answers, leaves it out. The expected texts list keys alphabetically because
    // nlohmann::json sorts object keys by default.
    const Message m = makeInfoMessage(fullInfo());
    EXPECT_EQ(m.topic, "info");
    EXPECT_TRUE(m.retained);
    EXPECT_EQ(m.qos, 0);
    EXPECT_EQ(m.payload, R"({"device":{"firmware":"4.80","manufacturer":"Elatec","model":"TWN4","path":"/dev/ttyACM0",)"
                         R"("type":"serial","uid":"A1B2"},"service":{"type":"rfid","version":"1.5.5"}})");
    EXPECT_EQ(infoToJson(fullInfo()).dump(),
              R"({"device":{"firmware":"4.80","manufacturer":"Elatec","model":"TWN4","path":"/dev/ttyACM0",)"
              R"("type":"serial"},"service":{"type":"rfid","version":"1.5.5"}})");
    // An empty Info still yields all six device keys, as empty strings rather than nulls or
    // missing keys.
    EXPECT_EQ(makeInfoMessage(RFID::Info()).payload,
              R"({"device":{"firmware":"","manufacturer":"","model":"","path":"","type":"","uid":""},)"
              R"("service":{"type":"rfid","version":"1.5.5"}})");
}

TEST(MQTTMessage, StatusDocument)
{
    // Outside Error the "error" key stays present with the value null. Idle is written as the
    // number 1, Error further down as 5, so the numeric values of the enum are part of the
    // published format.
    RFID::Manager::Status idle;
    idle.state = RFID::Manager::Idle;
    idle.active = true;
    const Message m = makeStatusMessage(idle);
    EXPECT_EQ(m.topic, "status");
    EXPECT_TRUE(m.retained);
    EXPECT_EQ(m.payload, R"({"device":{"active":true,"error":null,"sams":[],"slots":[],"state":1},"service":true})");

    // In Error: the stored message, which may be empty (toJson, not the table text).
    RFID::Manager::Status failed;
    // "active" is not set here, and the expected text shows its default, false.
    failed.state = RFID::Manager::Error;
    failed.error = RFID::Error(100, "", json());
    failed.slots = {true, false};
    EXPECT_EQ(makeStatusMessage(failed).payload,
              R"({"device":{"active":false,"error":{"code":100,"what":""},"sams":[],"slots":[true,false],"state":5},)"
              R"("service":true})");
    // The same error with a text: statusToJson gives the "device" object in the same shape as the
    // message payload.
    failed.error = RFID::Error(100, "No such device", json());
    EXPECT_EQ(statusToJson(failed)["device"]["error"].dump(), R"({"code":100,"what":"No such device"})");
}

TEST(MQTTMessage, CardMessagesAndDocuments)
{
    struct Case
    {
        // "message" is the published payload and "document" the cardToJson text; a null "document"
        // skips the second comparison.
        const char* what;
        json data;
        RFID::Error error;
        const char* message;
        const char* document;
    };
    // Code 0 means no error, whatever the text says, so "ignored" never appears. Code 301 with an
    // empty text is filled in from the error table as "No active SAM", unlike in the status
    // document. The error belongs to the message and is absent from the document.
    const Case cases[] = {
        {"no data, no error", json(), RFID::Error(), R"({"template":"VornDESv1","type":256,"uid":"04A1"})",
         R"({"data":null,"template":"VornDESv1","type":256,"uid":"04A1"})"},
        {"a message without a code is no error", json(), RFID::Error(0, "ignored", json()),
         R"({"template":"VornDESv1","type":256,"uid":"04A1"})", nullptr},
        {"data and error", json{{"balance", 5}}, RFID::Error(301, "", json()),
         R"({"data":{"balance":5},"error":{"code":301,"what":"No active SAM"},"template":"VornDESv1","type":256,"uid":"04A1"})",
         R"({"data":{"balance":5},"template":"VornDESv1","type":256,"uid":"04A1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Message m = makeCardMessage("card/autoread", card("04A1", c.data), c.error);
        EXPECT_EQ(m.topic, "card/autoread");
        EXPECT_FALSE(m.retained);
        EXPECT_EQ(m.payload, c.message);
        if (c.document) {
            EXPECT_EQ(cardToJson(card("04A1", c.data)).dump(), c.document);
        }
    }
}

TEST(MQTTMessage, SmallMessages)
{
    // The last byte is 0x0b so that "04A10B" proves both the leading zero and the upper-case
    // digits.
    auto tag = NFC::Tag::make(nullptr, 256, {0x04, 0xA1, 0x0b}, {});
    struct Case
    {
        Message m;
        const char* topic;
        // A std::string rather than a literal, because one expected payload is put together at run
        // time from withMeta.what().
        std::string payload;
    };
    // Codes are printed in decimal: 0x6982 becomes 27010 in the payload. The JSON given as third
    // argument comes out as "samMetadata", which is null in the overload that takes a code and a
    // text.
    RFID::Error withMeta(0x6982, "", json{{"sw", "6982"}});
    // Responses go to the command, "/response/" and the caller's id, while plain errors share the
    // topic "error" and name the command inside. In the progress message 2 and 5 become "02:05",
    // each padded to two digits.
    const Case cases[] = {
        {makeNFCTagMessage("card/found", tag), "card/found", R"({"type":256,"uid":"04A10B"})"},
        {makeRFIDPowerSetMessage("vorn/pellarin-lpc/power/set", false), "vorn/pellarin-lpc/power/set",
         R"({"rfidReader":false})"},
        {makeErrorMessage("card/read", RFID::Error(200, "", json())), "error",
         R"({"code":200,"command":"card/read","what":"Card not present"})"},
        {makeErrorMessage("none", -1, "x"), "error", R"({"code":-1,"command":"none","what":"x"})"},
        {makeRPCResponseOK("card/read", "17", json()), "card/read/response/17", R"({"completed":true,"data":null})"},
        {makeRPCResponseError("led/set", "a", -1, "Malformed json", json()), "led/set/response/a",
         R"({"completed":false,"error":{"code":-1,"command":"led/set","samMetadata":null,"what":"Malformed json"}})"},
        {makeRPCResponseError("sam/x", "1", withMeta), "sam/x/response/1",
         R"({"completed":false,"error":{"code":27010,"command":"sam/x","samMetadata":{"sw":"6982"},"what":")" +
             std::string(withMeta.what()) + R"("}})"},
        {makeUpdateProgressMessage(10, 2, 5), "update/progress", R"({"eta":"02:05","percent":10})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.topic, c.topic);
        EXPECT_EQ(c.m.payload, c.payload);
        EXPECT_EQ(c.m.qos, 0);
        EXPECT_FALSE(c.m.retained);
    }
    RFID::SAM::Info sam;
    sam.slot = 1;
    EXPECT_EQ(makeSamMessage("sam/found", sam).payload, sam.toJson().dump());
    // The key count is pinned separately, since comparing with toJson alone would not notice a key
    // lost on both sides.
    EXPECT_EQ(json::parse(makeSamMessage("sam/found", sam).payload).size(), 13u);
}

TEST(MQTTMessage, InvalidUtf8ThrowsOrIsRepaired)
{
    // 0xFC cannot occur in UTF-8. The repair puts U+FFFD in its place, the bytes EF BF BD, which
    // stand in ordinary literals between the raw ones because raw literals do not process escapes.
    auto bad = card("04A1", json{{"name", "x"}});
    bad->data().set("name", Variant(std::string("M\xFCller")));
    // A card answer carries the card's texts: repaired, never refused.
    EXPECT_EQ(makeCardMessage("card/readResp", bad, RFID::Error()).payload,
              R"({"data":{"name":"M)" "\xEF\xBF\xBD" R"(ller"},"template":"VornDESv1","type":256,"uid":"04A1"})");
    bool repaired = false;
    EXPECT_EQ(dumpRepaired(cardMessageJson(bad, RFID::Error()), repaired),
              R"({"data":{"name":"M)" "\xEF\xBF\xBD" R"(ller"},"template":"VornDESv1","type":256,"uid":"04A1"})");
    EXPECT_TRUE(repaired);
    // The flag is still true from the call above, so reading false afterwards proves that
    // dumpRepaired writes it on a clean text too.
    dumpRepaired(json{{"a", "b"}}, repaired);
    EXPECT_FALSE(repaired);
}

TEST(MQTTMessage, ParseJsonIsStrict)
{
    // An empty text is null, which is how a command without a payload arrives, but a text of
    // blanks alone is a parse error.
    EXPECT_TRUE(parseJson("").is_null());
    EXPECT_EQ(parseJson(R"( {"a":1} )"), json({{"a", 1}}));
    // Rejected here are trailing text, a second document, both comment styles, blank texts and a
    // trailing comma.
    for (const char* text : {R"({"a":1} x)", R"({"a":1}{})", "/* c */ {}", "{} // c", " ", "\n", "{\"a\":1,}"})
        EXPECT_THROW(parseJson(text), json::parse_error) << text;
}

TEST(MQTTConfigSection, DefaultsAccessorsAndMerge)
{
    // These defaults matter beyond this class: a "config/set" that leaves a key out falls back to
    // the value shown here.
    const Config defaults;
    EXPECT_EQ(defaults.toJson().dump(),
              R"({"base":"vorn/rfid","enabled":true,"password":"","url":"localhost:1883","username":""})");
    EXPECT_TRUE(defaults.enabled());
    EXPECT_EQ(defaults.url(), "localhost:1883");
    EXPECT_EQ(defaults.base(), "vorn/rfid");

    // A section built from a request starts from the defaults, not from running values;
    // fromJson lays over the current values; keys replace whole and extra keys stay.
    Config running(json{{"base", "a/b"}, {"url", "h:1"}});
    Config fromRequest(json{{"base", "c"}, {"extra", {1, 2}}});
    EXPECT_EQ(fromRequest.url(), "localhost:1883");
    EXPECT_EQ(fromRequest.toJson()["extra"], json({1, 2}));
    running.fromJson(json{{"username", "u"}});
    EXPECT_EQ(running.url(), "h:1");
    EXPECT_EQ(running.username(), "u");

    // Wrong types fail at the read with type error 302; a section that is not an object
    // is refused with type error 312.
    const Config wrong(json{{"enabled", "true"}, {"url", 5}, {"base", nullptr}});
    struct Case
    {
        std::function<void()> read;
        const char* text;
    };
    const Case cases[] = {
        {[&] { (void)wrong.enabled(); }, "[json.exception.type_error.302] type must be boolean, but is string"},
        {[&] { (void)wrong.url(); }, "[json.exception.type_error.302] type must be string, but is number"},
        {[&] { (void)wrong.base(); }, "[json.exception.type_error.302] type must be string, but is null"},
        {[&] { Config c{json::array()}; }, "[json.exception.type_error.312] cannot use update() with array"},
        {[&] { Config c{json()}; }, "[json.exception.type_error.312] cannot use update() with null"},
    };
    // Only json::type_error is caught. A different exception escapes and fails the test, and a
    // call that does not throw is reported by ADD_FAILURE.
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const json::type_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}
