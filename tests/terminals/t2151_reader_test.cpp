// The T2151 command layer against the independent Python terminal on a pty: the request
// bytes of every operation (the peer frames and checks them with its own CRC), the reading
// of replies into the records, and the results of the layer's own: no reply, a broken
// reply, the terminal's code, the 'r' 'z' stand-in, an unsupported operation.
#include "support/T2151Testing.h"
#include "terminals/T2151/Reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace terminaltest;
using nlohmann::json;

namespace {

// Runs each layer operation against one scripted terminal and compares both directions of the
// exchange. A table row supplies the operation, the terminal's answer and the expected outcome;
// the whole table is first turned into a script, then its rows run in the same order over one
// link. Each operation writes into a fresh set of these outputs, which the row's own check then
// inspects. Script steps, operations and reads of the peer's requests must stay in step, since a
// missing or extra one shifts the rows after it.
struct Outputs
{
    T2151::Info info;
    T2151::Status status;
    T2151::Config config;
    int type = -1;
    // The 0xEE bytes, like the -1 values, are marks no reply here produces, so an output the layer
    // should have emptied or overwritten shows up in the check.
    Bytes uid{0xEE}, ats{0xEE}, data{0xEE};
    bool present = false;
    int sw = -1;
};

struct RequestCase {
    const char* name;
    // Returns the layer's result code; what was read from the reply goes into the second argument.
    std::function<int(T2151::Reader&, Outputs&)> op;
    std::string request;  // the whole frame, or the payload when it starts with "01"
    std::string reply;    // the payload the terminal answers with
    // Null for operations that return nothing beyond the result code.
    std::function<void(const Outputs&)> check;
};

// Gives text as the hex of its bytes, so "1.2.3" becomes 312E322E33, five bytes, matching the
// length 0005 written before it in the reply.
std::string str(const std::string& text)
{
    return hex(Bytes(text.begin(), text.end()));
}

// The rows keep their lambdas after this function has returned, so the headers built here are
// captured by copy, not by reference.
std::vector<RequestCase> requestCases()
{
    // The last byte is 3 although the row sends two data bytes: the request carries 1D000103
    // beside 150002AABB, so the header value goes out as given and is not worked out from the
    // data.
    const T2151::TPDUHeader tpdu{0x80, 0x0A, 0x01, 0x02, 0x03};
    T2151::APDUHeader apdu;
    // Here le is set but lePresent is not. The request expected for this header ends its header
    // fields at 1E00020002, which shows that the flag, not the value, decides whether Le is sent.
    apdu.cla = 0x90, apdu.ins = 0x60, apdu.p1 = 0x01, apdu.p2 = 0x02, apdu.lc = 2, apdu.le = 0x100;
    T2151::APDUHeader apduLe = apdu;
    // With the flag set the same header gains one field, 1F00020100, which is Le 0x100 in two
    // bytes.
    apduLe.lePresent = true;
    return {
        {"getInfo", [](auto& r, auto& o) { return r.getInfo(o.info); }, "1A000401000101E959",
         "020001000300010404000102050005" + str("1.2.3") + "060005" + str("T21xx") + "070005" + str("Yarus"),
         [](const Outputs& o) {
             // Payloads are fields of a one-byte tag, a two-byte length and the value. In this
             // reply 02 0001 00 is result 0, 03 0001 04 gives the count and 04 0001 02 the LED
             // count.
             EXPECT_EQ(o.info.count, 4);
             EXPECT_EQ(o.info.ledCount, 2);
             EXPECT_EQ(o.info.firmware, "1.2.3");
             EXPECT_EQ(o.info.manufacturer, "T21xx");
             EXPECT_EQ(o.info.model, "Yarus");
         }},
        {"getStatus", [](auto& r, auto& o) { return r.getStatus(o.status); }, "01000102", "0200010008000102090001010A000155",
         [](const Outputs& o) {
             EXPECT_EQ(o.status.hardwareStatus, T2151::HardwareStatus::ChipNotFound);
             EXPECT_TRUE(o.status.statusFlag);
             EXPECT_EQ(o.status.statusByte, 0x55);
         }},
        {"getConfig", [](auto& r, auto& o) { return r.getConfig(o.config); }, "01000103", "020001000C00040001C2000D000101",
         [](const Outputs& o) {
             // The speed is a four-byte big-endian value: 0001C200 is 115200.
             EXPECT_EQ(o.config.baudrate, 115200);
             EXPECT_EQ(o.config.option, 1);
         }},
        {"setConfig", [](auto& r, auto&) { return r.setConfig({9600, 0}); }, "1A000F010001040C00040000258 00D0001001861",
         "02000100", nullptr},
        {"beep", [](auto& r, auto&) { return r.beep(2400, 100); }, "010001050E000209600F00020064", "02000100", nullptr},
        {"setLEDs", [](auto& r, auto&) { return r.setLEDs(0x05); }, "010001060A000105", "02000100", nullptr},
        {"reboot", [](auto& r, auto&) { return r.reboot(1000); }, "010001081000040000 03E8", "02000100", nullptr},
        {"ping", [](auto& r, auto&) { return r.ping({0xDE, 0xAD, 0xBE, 0xEF}, 50); }, "01000109150004DEADBEEF", "02000100",
         nullptr},
        {"enableRF", [](auto& r, auto&) { return r.enableRF(); }, "01000111", "02000100", nullptr},
        {"disableRF", [](auto& r, auto&) { return r.disableRF(); }, "01000112", "02000100", nullptr},
        {"searchTag", [](auto& r, auto& o) { return r.searchTag(1000, o.type, o.uid, o.ats); },
         "1A000B01000113100004000003E83DA0", "02000100120002010013000704112233445566140005 7577810280",
         [](const Outputs& o) {
             // The type comes as 12 0002 0100, so 0x0100 is read as 256.
             EXPECT_EQ(o.type, 256);
             EXPECT_EQ(o.uid, (Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
             EXPECT_EQ(o.ats, (Bytes{0x75, 0x77, 0x81, 0x02, 0x80}));
         }},
        {"removeTag", [](auto& r, auto&) { return r.removeTag(500); }, "01000114100004000001F4", "02000100", nullptr},
        {"checkPresence", [](auto& r, auto&) { return r.checkPresence(); }, "01000120", "02000100", nullptr},
        {"TDX3", [](auto& r, auto& o) { return r.TDX3({0x30, 0x04}, o.data); }, "010001211500023004",
         "02000100150004DEADBEEF", [](const Outputs& o) { EXPECT_EQ(o.data, (Bytes{0xDE, 0xAD, 0xBE, 0xEF})); }},
        {"TDX4", [](auto& r, auto& o) { return r.TDX4({0x90, 0x60, 0x00, 0x00, 0x00}, o.data); },
         "010001221500059060000000", "0200010015000191", [](const Outputs& o) { EXPECT_EQ(o.data, Bytes{0x91}); }},
        {"getSlotStatus", [](auto& r, auto& o) { return r.getSlotStatus(1, o.present); }, "0100013017000101",
         "0200010020000101", [](const Outputs& o) { EXPECT_TRUE(o.present); }},
        {"powerOn", [](auto& r, auto& o) { return r.powerOn(0, o.data); }, "0100013117000100",
         "020001001600073B72180000AADD", [](const Outputs& o) { EXPECT_EQ(o.data, (Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD})); }},
        {"powerOff", [](auto& r, auto&) { return r.powerOff(2); }, "0100013217000102", "02000100", nullptr},
        {"setCommSettings", [](auto& r, auto&) { return r.setCommSettings(1, T2151::CommSettings{3}); },
         "01000133170001010E000103", "02000100", nullptr},
        {"transceive", [](auto& r, auto& o) { return r.transceive(0, {0x00, 0xA4}, o.data); }, "01000134170001001500 0200A4",
         "020001001500029000", [](const Outputs& o) { EXPECT_EQ(o.data, (Bytes{0x90, 0x00})); }},
        {"exchangeTPDU", [tpdu](auto& r, auto& o) { return r.exchangeTPDU(0, tpdu, {0xAA, 0xBB}, o.sw, o.data); },
         "0100013517000100190001801A00010A1B0001011C0001021D000103150002AABB", "0200010018000261041500020102",
         [](const Outputs& o) {
             // The status word has its own field, 18 0002 6104, apart from the response data in
             // field 15.
             EXPECT_EQ(o.sw, 0x6104);
             EXPECT_EQ(o.data, (Bytes{0x01, 0x02}));
         }},
        {"exchangeAPDU without Le", [apdu](auto& r, auto& o) { return r.exchangeAPDU(1, apdu, {0xAA, 0xBB}, o.sw, o.data); },
         "0100013617000101190001901A0001601B0001011C0001021E00020002150002AABB", "02000100180002910015000 0",
         [](const Outputs& o) {
             EXPECT_EQ(o.sw, 0x9100);
             // The reply holds a data field of length zero, which must replace the 0xEE mark with
             // an empty result.
             EXPECT_TRUE(o.data.empty());
         }},
        {"exchangeAPDU with Le", [apduLe](auto& r, auto& o) { return r.exchangeAPDU(1, apduLe, {0xAA, 0xBB}, o.sw, o.data); },
         "0100013617000101190001901A0001601B0001011C0001021E000200021F00020100150002AABB", "020001001800029000",
         [](const Outputs& o) { EXPECT_EQ(o.sw, 0x9000); }},
    };
}

// Spaces in the tables only break up long hex. They have to go before a string is sent or
// compared.
std::string squeeze(std::string s)
{
    std::erase(s, ' ');
    return s;
}

TEST(T2151Reader, RequestBytesAndRepliesOfEveryOperation)
{
    auto cases = requestCases();
    json script = json::array();
    // One expect and one send for each row, so the terminal answers only after a request has come
    // in.
    for (auto& c : cases) {
        script.push_back(json{{"expect", "frame"}});
        script.push_back(json{{"send", squeeze(c.reply)}});
    }
    // The peer has to exist before the link, which opens the path it provides.
    Peer peer(LinkKind::Serial, script);
    SerialLink link(peer.path());
    T2151::Reader reader(link.transport);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outputs out;
        EXPECT_EQ(c.op(reader, out), 0);
        // Read once after each operation, so that the frame belongs to the current row.
        const std::string frame = peer.request();
        const std::string want = squeeze(c.request);
        // A frame is 1A, two length bytes, the payload and two CRC bytes. For a payload row the
        // first 6 hex digits and the last 4 are cut off: the 18 digits of 1A000401000101E959 leave
        // the 8 digits 01000101.
        if (want.rfind("1A", 0) == 0)
            EXPECT_EQ(frame, want);
        else
            EXPECT_EQ(frame.substr(6, frame.size() - 10), want) << frame;
        if (c.check)
            c.check(out);
    }
}

// Unlike the request table, a row here can expect a nonzero result and can answer with several
// steps, with raw bytes or, with an empty array, not at all.
struct ResultCase {
    const char* name;
    json reply;  // steps after the request
    std::function<int(T2151::Reader&, Outputs&)> op;
    int result;
    std::function<void(const Outputs&)> check;
};

// Values that stand for an earlier successful read, so a check can tell outputs left alone from
// outputs cleared.
Outputs filled()
{
    Outputs o;
    o.info = {9, 9, "old", "old", "old"};
    o.status = {T2151::HardwareStatus::Busy, true, 0x77};
    return o;
}

TEST(T2151Reader, ResultsOfTheLayerAndOfTheTerminal)
{
    const auto getInfo = [](T2151::Reader& r, Outputs& o) { return r.getInfo(o.info); };
    const std::vector<ResultCase> cases{
        {"no answer", json::array(), getInfo, T2151::NoReply,
         [](const Outputs& o) { EXPECT_EQ(o.info.model, "old"); }},
        {"broken reply where it is rejected", json::array({json{{"send", "020001000A00"}}}),
         [](auto& r, auto&) { return r.setLEDs(1); }, T2151::BrokenReply, nullptr},
        {"broken reply where it is read", json::array({json{{"send", "0200010015000290001600"}}}),
         [](auto& r, auto& o) { return r.transceive(0, {0x00}, o.data); }, 0,
         [](const Outputs& o) { EXPECT_EQ(o.data, (Bytes{0x90, 0x00})); }},
        {"terminal code leaves the outputs", json::array({json{{"send", "020001040800010009000100"}}}),
         [](auto& r, auto& o) { return r.getStatus(o.status); }, 4,
         [](const Outputs& o) {
             // The reply does carry status fields, all 00, behind its result code 4. Had they been
             // read, the flag would be false and the byte 0.
             EXPECT_EQ(o.status.hardwareStatus, T2151::HardwareStatus::Busy);
             EXPECT_TRUE(o.status.statusFlag);
             EXPECT_EQ(o.status.statusByte, 0x77);
         }},
        {"'r' 'z' in place of a reply", json::array({json{{"raw", "727A"}}}), getInfo, 0,
         [](const Outputs& o) {
             // These bytes are no frame, yet the operation ends with result 0 and the old values,
             // such as the count of 9, are wiped.
             EXPECT_EQ(o.info.count, 0);
             EXPECT_EQ(o.info.ledCount, 0);
             EXPECT_EQ(o.info.firmware, "");
             EXPECT_EQ(o.info.manufacturer, "");
             EXPECT_EQ(o.info.model, "");
         }},
        {"ping refused", json::array({json{{"send", "02000103"}}}),
         [](auto& r, auto&) { return r.ping({0xDE, 0xAD, 0xBE, 0xEF}, 50); }, 3, nullptr},
        {"reply by a CRC error", json::array({json{{"raw", "1A000402000100AAAA"}}}), getInfo, T2151::NoReply, nullptr},
        {"search answered after more than its own time-out", json::array({json{{"sleep", 1300}}, json{{"send", "02000100120001 40"}}}),
         [](auto& r, auto& o) { return r.searchTag(1000, o.type, o.uid, o.ats); }, 0,
         [](const Outputs& o) {
             // The type field is one byte long here, 12 0001 40, and still reads as 64. The reply
             // has no UID or ATS field, and both outputs must lose their 0xEE mark.
             EXPECT_EQ(o.type, 64);
             EXPECT_TRUE(o.uid.empty());
             EXPECT_TRUE(o.ats.empty());
         }},
    };
    json script = json::array();
    for (const auto& c : cases) {
        script.push_back(json{{"expect", "frame"}});
        // Works on a copy because the table is const. Only "send" steps are squeezed; "raw" steps
        // go into the script as written.
        for (auto s : c.reply) {
            if (s.contains("send"))
                s["send"] = squeeze(s["send"]);
            script.push_back(s);
        }
    }
    // One more exchange beyond the table, for the presence check after the loop.
    script.push_back(json{{"expect", "frame"}});
    script.push_back(json{{"send", "02000100"}});
    Peer peer(LinkKind::Serial, script);
    SerialLink link(peer.path());
    T2151::Reader reader(link.transport);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outputs out = filled();
        EXPECT_EQ(c.op(reader, out), c.result);
        // Only the frame start is compared, as these rows hold no request bytes, but the read also
        // keeps later requests paired with their rows.
        EXPECT_EQ(peer.request().substr(0, 2), "1A");
        if (c.check)
            c.check(out);
    }
    // setTagTypes puts nothing on the line: the next frame the terminal sees is the next
    // operation's.
    EXPECT_EQ(reader.setTagTypes(0xFFFFFFFF), T2151::NotSupported);
    EXPECT_EQ(reader.checkPresence(), 0);
    // The command byte 20 is that of checkPresence. A frame sent by setTagTypes would have taken
    // this exchange and appeared here instead.
    EXPECT_EQ(peer.request(), "1A000401000120DD1A");
}

}  // namespace
