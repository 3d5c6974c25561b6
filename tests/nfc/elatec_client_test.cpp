// TWN4 API client: request bytes and answer decoding of each reader function, over a
// scripted line in binary framing.
#include "Log.h"
#include "String.h"
#include "nfc/elatec/Elatec.h"
#include "support/FakePrsPort.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using Bytes = Elatec::Bytes;
using State = FakePrsPort::State;

namespace {

std::string hex(const Bytes& b) { return String::toHex(b); }

// One exchange: the client call, the answer's result byte and data, the request expected
// after the length field, and the outcome the call reports.
struct Row {
    // One row is one independent exchange with a fresh client. The outcome string joins the
    // returned bool with the output arguments, so a row also pins down what a failed call leaves
    // in them.
    const char* name;
    std::function<std::string(Elatec&)> call;
    std::optional<Bytes> answer; // result byte and data; nullopt: no answer at all
    Bytes request;               // code and parameters
    std::string outcome;
};

// Plays one row on a new client and returns its outcome. What the client wrote is appended to
// requests; comparing it with the row's request is left to the caller.
std::string run(const Row& r, std::vector<Bytes>& requests)
{
    auto state = std::make_shared<State>();
    if (r.answer) {
        // Binary framing puts a two-byte length, low byte first, before the data. The answer 00 99
        // is queued as 02 00 00 99.
        Bytes framed{static_cast<uint8_t>(r.answer->size()), static_cast<uint8_t>(r.answer->size() >> 8)};
        framed.insert(framed.end(), r.answer->begin(), r.answer->end());
        state->answers.push_back(framed);
    } else {
        // An empty optional in the queue stands for silence, which is not the same as an answer of
        // length zero.
        state->answers.push_back(std::nullopt);
    }
    // The port is moved into the client and cannot be reached from here any more. The shared state
    // is the way to see the written bytes after the call.
    Elatec client(std::make_unique<PRS>(std::make_unique<FakePrsPort>(state), PRS::Binary));
    const std::string outcome = r.call(client);
    for (const Bytes& w : state->writes)
        requests.emplace_back(w.begin() + 2, w.end());
    return outcome;
}

std::string tf(bool b) { return b ? "true" : "false"; }

TEST(ElatecClient, DriverFunctions)
{
    // Stands in the APDU requests below unchanged, right after the slot byte; header5 does the
    // same for the TPDU.
    const Bytes header9{0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    const Bytes header5{0x00, 0xCA, 0x01, 0x02, 0x04};
    // Numbers wider than a byte travel low byte first in both directions: in the beep row 2600 is
    // 0x0A28 and is sent as 28 0A. Most outputs start with a recognisable value, so the outcome
    // shows whether a call wrote to them.
    const Row rows[] = {
        {"reset", [](Elatec& e) { return tf(e.reset()); }, Bytes{0x00, 0x99}, {0x00, 0x01}, "true"},
        {"reset refused", [](Elatec& e) { return tf(e.reset()); }, Bytes{0x01}, {0x00, 0x01}, "false"},
        {"reset silent", [](Elatec& e) { return tf(e.reset()); }, std::nullopt, {0x00, 0x01}, "false"},
        {"version",
         [](Elatec& e) {
             std::string v = "old";
             bool ok = e.getVersionString(v);
             return tf(ok) + " " + v;
         },
         Bytes{0x00, 0x05, 'T', 'W', 'N', '4', '/'}, {0x00, 0x04, 0xFF}, "true TWN4/"},
        {"version without any byte",
         [](Elatec& e) {
             // A result byte of 0 is not enough here: with no text after it the call reports false
             // and the old string stays.
             std::string v = "old";
             bool ok = e.getVersionString(v);
             return tf(ok) + " " + v;
         },
         Bytes{0x00}, {0x00, 0x04, 0xFF}, "false old"},
        {"USB type",
         [](Elatec& e) {
             Elatec::USBType_t t = Elatec::USB_None;
             bool ok = e.getUSBType(t);
             return tf(ok) + " " + std::to_string(t);
         },
         Bytes{0x00, 0x04}, {0x00, 0x05}, "true 4"},
        {"USB type empty",
         [](Elatec& e) {
             // The start value prints as 1, so the expected "false 1" means the output was not
             // touched by the empty answer.
             Elatec::USBType_t t = Elatec::USB_CDC;
             bool ok = e.getUSBType(t);
             return tf(ok) + " " + std::to_string(t);
         },
         Bytes{0x00}, {0x00, 0x05}, "false 1"},
        {"device UID even on a refusal",
         [](Elatec& e) {
             // The result byte 3 makes the call false, but the bytes after it are still copied
             // over the start value 01. Callers have to look at the returned bool, not at whether
             // uid was filled.
             Bytes uid{0x01};
             bool ok = e.getDeviceUID(uid);
             return tf(ok) + " " + hex(uid);
         },
         Bytes{0x03, 0xAB, 0xCD}, {0x00, 0x08}, "false ABCD"},
        {"device UID",
         [](Elatec& e) {
             Bytes uid;
             bool ok = e.getDeviceUID(uid);
             return tf(ok) + " " + hex(uid);
         },
         Bytes{0x00, 0xAB, 0xCD}, {0x00, 0x08}, "true ABCD"},
        {"beep", [](Elatec& e) { return tf(e.beep(50, 2600, 70, 0)); }, Bytes{0x00},
         {0x04, 0x07, 0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00}, "true"},
        {"initLED", [](Elatec& e) { return tf(e.initLED(7)); }, Bytes{0x00}, {0x04, 0x10, 0x07}, "true"},
        {"turnOffLED", [](Elatec& e) { return tf(e.turnOffLED(7)); }, Bytes{0x00}, {0x04, 0x12, 0x07}, "true"},
        {"toogleLED", [](Elatec& e) { return tf(e.toogleLED(5)); }, Bytes{0x00}, {0x04, 0x13, 0x05}, "true"},
        {"search, 33 bits",
         [](Elatec& e) {
             // The answer is a found flag, the type 0x80 = 128, the bit count, the byte count and
             // the UID. The bit count decides the UID's size: 33 / 8 gives 4 whole bytes, so the
             // fifth byte is dropped.
             Bytes uid;
             Elatec::CardType t = 0;
             bool ok = e.searchTag(uid, t);
             return tf(ok) + " " + std::to_string(t) + " " + hex(uid);
         },
         Bytes{0x00, 0x01, 0x80, 33, 0x05, 1, 2, 3, 4, 5}, {0x05, 0x00, 0xFF}, "true 128 01020304"},
        {"search, no tag writes nothing",
         [](Elatec& e) {
             // With the found flag at 0 the remaining fields are ignored, so the type stays 7 and
             // the UID stays 09.
             Bytes uid{9};
             Elatec::CardType t = 7;
             bool ok = e.searchTag(uid, t);
             return tf(ok) + " " + std::to_string(t) + " " + hex(uid);
         },
         Bytes{0x00, 0x00, 0x80, 32, 4}, {0x05, 0x00, 0xFF}, "false 7 09"},
        {"search, UID short keeps the type",
         [](Elatec& e) {
             // Four UID bytes are promised but two arrive. The type is written before that is
             // noticed, so t becomes 0x81 = 129 while uid keeps 09.
             Bytes uid{9};
             Elatec::CardType t = 7;
             bool ok = e.searchTag(uid, t);
             return tf(ok) + " " + std::to_string(t) + " " + hex(uid);
         },
         Bytes{0x00, 0x01, 0x81, 32, 4, 1, 2}, {0x05, 0x00, 0xFF}, "false 129 09"},
        {"setRFOff", [](Elatec& e) { return tf(e.setRFOff()); }, Bytes{0x00}, {0x05, 0x01}, "true"},
        {"setTagTypes", [](Elatec& e) { return tf(e.setTagTypes(0x01020304, 0xA0B0C0D0)); }, Bytes{0x00},
         {0x05, 0x02, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}, "true"},
        {"power on",
         [](Elatec& e) {
             // After the flag come the ATR length 3, the ATR and the two state bytes. In the
             // request, slot 1 turns into 0x21 and slot 0 into 0x20, as in the other ISO7816
             // calls.
             Bytes atr;
             int s1 = -1, s2 = -1;
             bool ok = e.ISO7816_IccPowerOn(1, atr, s1, s2);
             return tf(ok) + " " + hex(atr) + " " + std::to_string(s1) + " " + std::to_string(s2);
         },
         Bytes{0x00, 0x01, 0x03, 0x3B, 0x72, 0x18, 0x00, 0x02}, {0x10, 0x01, 0x21, 0xFF, 0x00}, "true 3B7218 0 2"},
        {"power on, 4 bytes: empty ATR",
         [](Elatec& e) {
             // Flag, length 0 and two states are the shortest answer accepted. The ATR is emptied,
             // which is why the outcome has two spaces in a row.
             Bytes atr{1};
             int s1 = -1, s2 = -1;
             bool ok = e.ISO7816_IccPowerOn(0, atr, s1, s2);
             return tf(ok) + " " + hex(atr) + " " + std::to_string(s1) + " " + std::to_string(s2);
         },
         Bytes{0x00, 0x01, 0x00, 0x05, 0x06}, {0x10, 0x01, 0x20, 0xFF, 0x00}, "true  5 6"},
        {"power off",
         [](Elatec& e) {
             Bytes st;
             bool ok = e.ISO7816_IccPowerOff(0, &st);
             return tf(ok) + " " + hex(st);
         },
         Bytes{0x00, 0x01, 0x00, 0x00, 0x02}, {0x10, 0x02, 0x20}, "true 000002"},
        {"power off short",
         [](Elatec& e) {
             // Three bytes are needed after the flag. With two the call fails and st keeps its
             // start value.
             Bytes st{7};
             bool ok = e.ISO7816_IccPowerOff(0, &st);
             return tf(ok) + " " + hex(st);
         },
         Bytes{0x00, 0x01, 0x00, 0x00}, {0x10, 0x02, 0x20}, "false 07"},
        {"comm settings", [](Elatec& e) { return tf(e.ISO7816_setCommSettings(0, {0x01, 0x05})); }, Bytes{0x00, 0x01},
         {0x10, 0x03, 0x20, 0x01, 0x05}, "true"},
        {"comm settings refused", [](Elatec& e) { return tf(e.ISO7816_setCommSettings(0, {})); }, Bytes{0x00, 0x00},
         {0x10, 0x03, 0x20}, "false"},
        {"transceive",
         [](Elatec& e) {
             // The length takes two bytes in both request and answer: 04 00 stands before the four
             // data bytes each way.
             Bytes rx{9};
             bool ok = e.ISO7816_transceive(0, {0xFF, 0x11, 0x18, 0xF6}, rx);
             return tf(ok) + " " + hex(rx);
         },
         Bytes{0x00, 0x01, 0x04, 0x00, 0xFF, 0x11, 0x18, 0xF6},
         {0x10, 0x04, 0x20, 0x04, 0x00, 0xFF, 0x11, 0x18, 0xF6, 0xFF}, "true FF1118F6"},
        {"transceive, length beyond the bytes",
         [](Elatec& e) {
             // The answer claims 5 bytes and holds 2. Here rx does not keep its old 09 but comes
             // back empty, unlike the output of a short power off.
             Bytes rx{9};
             bool ok = e.ISO7816_transceive(1, {0xAA}, rx);
             return tf(ok) + " " + hex(rx);
         },
         Bytes{0x00, 0x01, 0x05, 0x00, 0xFF, 0x11}, {0x10, 0x04, 0x21, 0x01, 0x00, 0xAA, 0xFF}, "false "},
        {"APDU",
         [&](Elatec& e) {
             // The status word follows the data with its low byte first, so 00 90 at the end is
             // read as 9000 and is not part of resp.
             Bytes resp{9};
             int sw = 0;
             const Bytes data{0x11, 0x22};
             bool ok = e.ISO7816_exchangeAPDU(0, header9, &data, &resp, sw);
             return tf(ok) + " " + hex(resp) + " " + String::format("%04X", sw);
         },
         Bytes{0x00, 0x01, 0x02, 0x00, 0xAB, 0xCD, 0x00, 0x90},
         Bytes{0x10, 0x05, 0x20, 0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x11, 0x22, 0xFF,
               0x00},
         "true ABCD 9000"},
        {"APDU, 5 bytes: empty response",
         [&](Elatec& e) {
             // A null data pointer is sent as length 00 00. Flag, length 0 and status word make 5
             // bytes, the least that can succeed; AF 90 gives 90AF and resp is emptied.
             Bytes resp{9};
             int sw = 0;
             bool ok = e.ISO7816_exchangeAPDU(0, header9, nullptr, &resp, sw);
             return tf(ok) + " " + hex(resp) + " " + String::format("%04X", sw);
         },
         Bytes{0x00, 0x01, 0x00, 0x00, 0xAF, 0x90},
         Bytes{0x10, 0x05, 0x20, 0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x00},
         "true  90AF"},
        {"APDU, 4 bytes",
         [&](Elatec& e) {
             // One byte less than the case above, so half of the status word is gone. Neither resp
             // nor sw is written.
             Bytes resp{9};
             int sw = 1;
             bool ok = e.ISO7816_exchangeAPDU(0, header9, nullptr, &resp, sw);
             return tf(ok) + " " + hex(resp) + " " + std::to_string(sw);
         },
         Bytes{0x00, 0x01, 0x00, 0x00, 0x90},
         Bytes{0x10, 0x05, 0x20, 0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x00},
         "false 09 1"},
        {"TPDU",
         [&](Elatec& e) {
             // Same answer layout as the APDU. The request differs in its function code 06, the
             // five-byte header and the closing 80 00 in place of FF 00.
             Bytes resp;
             int sw = 0;
             bool ok = e.ISO7816_exchangeTPDU(1, header5, nullptr, &resp, sw);
             return tf(ok) + " " + hex(resp) + " " + String::format("%04X", sw);
         },
         Bytes{0x00, 0x01, 0x04, 0x00, 1, 2, 3, 4, 0x00, 0x90},
         Bytes{0x10, 0x06, 0x21, 0x00, 0xCA, 0x01, 0x02, 0x04, 0x00, 0x00, 0x80, 0x00}, "true 01020304 9000"},
        {"ATS",
         [](Elatec& e) {
             // There is no length byte in this answer: everything after the flag is the ATS.
             Bytes ats;
             bool ok = e.ISO14443A_getATS(ats);
             return tf(ok) + " " + hex(ats);
         },
         Bytes{0x00, 0x01, 0x06, 0x75}, {0x12, 0x00, 0xFF}, "true 0675"},
        {"ATS, flag only",
         [](Elatec& e) {
             // The flag says yes but nothing follows it, so the call counts as failed and the old
             // byte stays.
             Bytes ats{1};
             bool ok = e.ISO14443A_getATS(ats);
             return tf(ok) + " " + hex(ats);
         },
         Bytes{0x00, 0x01}, {0x12, 0x00, 0xFF}, "false 01"},
        {"ATQB",
         [](Elatec& e) {
             // Read in the same way as the ATS: the bytes behind the flag are taken whole, with no
             // length in front.
             Bytes atqb;
             bool ok = e.ISO14443B_getATQB(atqb);
             return tf(ok) + " " + hex(atqb);
         },
         Bytes{0x00, 0x01, 0x50, 0x01}, {0x12, 0x01, 0xFF}, "true 5001"},
        {"presence", [](Elatec& e) { return tf(e.ISO14443_4_checkPresence()); }, Bytes{0x00, 0x01}, {0x12, 0x02},
         "true"},
        {"presence lost", [](Elatec& e) { return tf(e.ISO14443_4_checkPresence()); }, Bytes{0x00, 0x00}, {0x12, 0x02},
         "false"},
        {"TDX4",
         [](Elatec& e) {
             // Lengths take one byte on the contactless side, 01 in the request and 02 in the
             // answer, where the ISO7816 functions use two.
             Bytes rx;
             bool ok = e.ISO14443_4_TDX({0x60}, &rx);
             return tf(ok) + " " + hex(rx);
         },
         Bytes{0x00, 0x01, 0x02, 0xAF, 0x04}, {0x12, 0x03, 0x01, 0x60, 0xFF}, "true AF04"},
        {"ATQA",
         [](Elatec& e) {
             Bytes q;
             bool ok = e.ISO14443A_getATQA(q);
             return tf(ok) + " " + hex(q);
         },
         Bytes{0x00, 0x01, 0x44, 0x03}, {0x12, 0x04}, "true 4403"},
        {"ATQA, 4 bytes",
         [](Elatec& e) {
             // The length must fit exactly: flag plus two bytes. A third byte makes the call fail
             // instead of being cut off.
             Bytes q;
             bool ok = e.ISO14443A_getATQA(q);
             return tf(ok) + " " + hex(q);
         },
         Bytes{0x00, 0x01, 0x44, 0x03, 0x00}, {0x12, 0x04}, "false "},
        {"SAK",
         [](Elatec& e) {
             Bytes s;
             bool ok = e.ISO14443A_getSAK(s);
             return tf(ok) + " " + hex(s);
         },
         Bytes{0x00, 0x01, 0x20}, {0x12, 0x05}, "true 20"},
        {"SAK, 3 bytes",
         [](Elatec& e) {
             // As for the ATQA, surplus bytes are refused: flag plus one byte is the single
             // accepted shape.
             Bytes s;
             bool ok = e.ISO14443A_getSAK(s);
             return tf(ok) + " " + hex(s);
         },
         Bytes{0x00, 0x01, 0x20, 0x00}, {0x12, 0x05}, "false "},
        {"TDX3",
         [](Elatec& e) {
             Bytes rx{7};
             bool ok = e.ISO14443_3_TDX({0x30, 0x04, 0x26, 0xEE}, &rx);
             return tf(ok) + " " + hex(rx);
         },
         Bytes{0x00, 0x01, 0x01, 0x0A}, {0x12, 0x07, 0x04, 0x30, 0x04, 0x26, 0xEE, 0xFF, 0x30, 0x00}, "true 0A"},
        {"TDX3, one byte empties rx",
         [](Elatec& e) {
             // The answer has the flag but no length byte. The call fails and rx is emptied, so
             // the old 07 cannot be mistaken for card data.
             Bytes rx{7};
             bool ok = e.ISO14443_3_TDX({0x30}, &rx);
             return tf(ok) + " " + hex(rx);
         },
         Bytes{0x00, 0x01}, {0x12, 0x07, 0x01, 0x30, 0xFF, 0x30, 0x00}, "false "},
    };
    // Each row gets its own request list. The count is asserted before requests[0] is read,
    // because with no request that access would be out of range; a wrong count ends the whole
    // test.
    for (const Row& r : rows) {
        std::vector<Bytes> requests;
        EXPECT_EQ(run(r, requests), r.outcome) << r.name;
        ASSERT_EQ(requests.size(), 1u) << r.name;
        EXPECT_EQ(hex(requests[0]), hex(r.request)) << r.name;
    }
}

// Groups the remaining functions by how they turn an answer into a result, with one or a few
// functions standing for each group. When adding a function, pick the group whose flag rule it
// follows.
TEST(ElatecClient, ResultShapesOfTheOtherFunctions)
{
    // Some rows also pin down limits. fs_write is false when the reader reports 2 bytes written of
    // the 3 sent, and blinkLED sends just the low 16 bits of its first time, so 0x10203 goes out
    // as 03 02.
    const Row rows[] = {
        // R: status 0, answer ignored
        {"R", [](Elatec& e) { return tf(e.GPIOBlinkBits(0x03, 500, 0x0102)); }, Bytes{0x00},
         {0x04, 0x05, 0x03, 0xF4, 0x01, 0x02, 0x01}, "true"},
        {"R refused", [](Elatec& e) { return tf(e.sleep(1000)); }, Bytes{0x05},
         {0x00, 0x07, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "false"},
        // F: flag non-zero
        {"F", [](Elatec& e) { return tf(e.fs_close(3)); }, Bytes{0x00, 0x02}, {0x1A, 0x03, 0x03}, "true"},
        {"F zero", [](Elatec& e) { return tf(e.MifareClassic_copyValueBlock(4, 5)); }, Bytes{0x00, 0x00},
         {0x0B, 0x07, 0x04, 0x05}, "false"},
        {"F empty", [](Elatec& e) { return tf(e.fs_format()); }, Bytes{0x00}, {0x1A, 0x01, 0x01, 'D', 'o', 'I', 't'},
         "false"},
        // F1: flag exactly 1
        {"F1 with 2", [](Elatec& e) { return tf(e.setParameters({0xAA})); }, Bytes{0x00, 0x02},
         {0x00, 0x09, 0x01, 0xAA}, "false"},
        {"F1 with 1", [](Elatec& e) { return tf(e.setParameters({0xAA})); }, Bytes{0x00, 0x01},
         {0x00, 0x09, 0x01, 0xAA}, "true"},
        // V: d[0] to the output
        {"V",
         [](Elatec& e) {
             uint8_t v = 0;
             bool ok = e.rng(v);
             return tf(ok) + " " + std::to_string(v);
         },
         Bytes{0x00, 0x9C}, {0x01, 0x01, 0x30}, "true 156"},
        {"V empty",
         [](Elatec& e) {
             // There is no byte to store, so the call is false and v keeps its 7.
             int v = 7;
             bool ok = e.DiagLEDIsOn(v);
             return tf(ok) + " " + std::to_string(v);
         },
         Bytes{0x00}, {0x04, 0x0B}, "false 7"},
        {"tag types short answer",
         [](Elatec& e) {
             // Two 32-bit values need 8 bytes and 3 arrive. The result follows the result byte
             // alone and is true, while both outputs stay as they were; true here does not prove
             // that they were filled.
             uint32_t lf = 1, hf = 2;
             bool ok = e.getTagTypes(lf, hf);
             return tf(ok) + " " + std::to_string(lf) + " " + std::to_string(hf);
         },
         Bytes{0x00, 1, 2, 3}, {0x05, 0x03}, "true 1 2"},
        {"fs_write short count",
         [](Elatec& e) { return tf(e.fs_write(1, {1, 2, 3})); }, Bytes{0x00, 0x01, 0x02, 0x00},
         {0x1A, 0x08, 0x01, 0x03, 0x00, 1, 2, 3}, "false"},
        {"fastRead",
         [](Elatec& e) {
             // The byte after the flag gives the count, 2, and bounds the copy: the third byte CC
             // is in the answer but not in d.
             Bytes d;
             bool ok = e.MifareUltralightEV1_fastRead(4, 5, d);
             return tf(ok) + " " + hex(d);
         },
         Bytes{0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC}, {0x0C, 0x05, 0x04, 0x05}, "true AABB"},
        {"pwdAuth sends 4 + 2 bytes",
         [](Elatec& e) { return tf(e.MifareUltralightEV1_pwdAuth({1, 2, 3, 4, 5}, {6, 7, 8})); }, Bytes{0x00, 0x01},
         {0x0C, 0x0A, 1, 2, 3, 4, 6, 7}, "true"},
        {"blinkLED",
         [](Elatec& e) { return tf(e.blinkLED(0x04, 0x10203, 100)); }, Bytes{0x00},
         {0x04, 0x14, 0x04, 0x03, 0x02, 0x64, 0x00}, "true"},
    };
    for (const Row& r : rows) {
        std::vector<Bytes> requests;
        EXPECT_EQ(run(r, requests), r.outcome) << r.name;
        ASSERT_EQ(requests.size(), 1u) << r.name;
        EXPECT_EQ(hex(requests[0]), hex(r.request)) << r.name;
    }
}

// Keys and passwords go to the reader in the clear: the frame trace keeps them out.
TEST(ElatecClient, KeysStayOutOfTheFrameTrace)
{
    // The frame trace has to be switched on, or the log would be empty and the check for messages
    // below would fail.
    Log::setLevel(Log::Debug);
    // The search text is the first four bytes of this key, since pwdAuth sends no more than four
    // of it. A longer text would not be found in that request.
    const Bytes key{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    const std::function<bool(Elatec&)> calls[] = {
        [&](Elatec& e) { return e.MifareClassic_login(key, 0, 4); },
        [&](Elatec& e) { return e.MifareUltralightC_authenticate(key); },
        [&](Elatec& e) { return e.MifareUltralightEV1_pwdAuth(key, {0x00, 0x00}); },
        [&](Elatec& e) { return e.Crypto_init(1, key); },
    };
    for (const auto& call : calls) {
        // Created before the exchange and anew for each call, so the lines examined belong to this
        // call alone.
        LogCapture log;
        std::vector<Bytes> requests;
        // The empty request is not compared with anything, because run() does not look at it. The
        // answer 00 01 reads as success for all four functions.
        const Row r{"secret", [&](Elatec& e) { return tf(call(e)); }, Bytes{0x00, 0x01}, {}, "true"};
        EXPECT_EQ(run(r, requests), "true");
        ASSERT_EQ(requests.size(), 1u);
        // Shows that the key really was sent. Without this, a client that dropped the key would
        // pass the log check as well.
        EXPECT_NE(hex(requests[0]).find("A1B2C3D4"), std::string::npos) << "the key reaches the reader";
        // Guards the loop below, which would pass without checking anything if no line had been
        // logged.
        EXPECT_FALSE(log.messages().empty());
        for (const auto& line : log.messages())
            EXPECT_EQ(line.find("A1B2C3D4"), std::string::npos) << line;
    }
}

} // namespace
