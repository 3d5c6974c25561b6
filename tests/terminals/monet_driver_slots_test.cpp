// The Monet driver's SAM slots and card pass-through against the terminal simulator.

#include "MonetDriverTesting.h"
#include "support/LogCapture.h"

#include "sim/twn4/ModelFactory.h"
#include "String.h"

#include <optional>
#include "nfc/MifareSAM.h"
#include "nfc/ZQsam.h"

#include <gtest/gtest.h>

namespace {

using test::SimDriver;
using Bytes = std::vector<uint8_t>;

// Runs the Monet driver's SAM slots and its card pass-through against a simulated terminal and
// judges them by return value, output buffer and the frames the host put on the side channel. A
// test inserts its SAMs into the simulator core, opens the driver, powers the slot on and only
// then exchanges. The frame record keeps growing, so it is cleared right before the step under
// test; whatever is then filtered out by first body byte belongs to that step. In these tests 0x60
// goes with power-on, 0x61 with power-off, 0x62 with an APDU and 0x41 with the card pass-through.
std::vector<Bytes> hostFrames(const SimDriver& s, uint8_t code)
{
    std::vector<Bytes> out;
    for (const auto& f : s.sim->sideFrames())
        if (f.fromHost && !f.body.empty() && f.body[0] == code)
            out.push_back(f.body);
    return out;
}

// The size is compared first because body.end() - tail.size() would point before the start of a
// shorter body. An empty tail matches any body.
bool endsWith(const Bytes& body, const Bytes& tail)
{
    return body.size() >= tail.size() && std::equal(tail.begin(), tail.end(), body.end() - tail.size());
}

// The factory reports a bad description as a null model plus a text. Throwing that text fails the
// test with the reason instead of inserting a null SAM.
std::shared_ptr<Sim::SamModel> sam(const std::string& json)
{
    std::string error;
    auto model = Sim::ModelFactory::sam(json, error);
    if (!model)
        throw std::runtime_error(error);
    return model;
}

// All blocks share one terminal, so each starts from the state the block before left: slot 0 is
// powered off when the loop over slots 0 and 1 powers it on. Slot 3 is left empty for the last
// check.
TEST(MonetSlots, StatesAtrsAndTheRefusedZqSam)
{
    SimDriver s;
    ASSERT_TRUE(s.sim->core()->insertSam(0, sam(R"({"kind":"mifaresam","variant":"av2"})")));
    ASSERT_TRUE(s.sim->core()->insertSam(1, sam(R"({"kind":"mifaresam","variant":"av3"})")));
    ASSERT_TRUE(s.sim->core()->insertSam(2, sam(R"({"kind":"zqsam"})")));
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    EXPECT_EQ(s.driver->ISO7816_slots(), 4);

    // Slot 0: powered on by the first state query, then answered without traffic.
    s.sim->clearSideFrames();
    // State 2 is a powered SAM, 1 a known SAM that is switched off, and 0 a slot that cannot be
    // used: empty, refused or out of range.
    EXPECT_EQ(s.driver->ISO7816_slotState(0), 2);
    EXPECT_EQ(hostFrames(s, 0x60).size(), 1u);
    s.sim->clearSideFrames();
    EXPECT_EQ(s.driver->ISO7816_slotState(0), 2);
    EXPECT_TRUE(s.driver->ISO7816_powerOff(0));
    EXPECT_EQ(s.driver->ISO7816_slotState(0), 1);
    // Counts over three calls since the last clear: a query, the power-off and another query. The
    // query after the power-off must report 1 without powering the SAM up again.
    EXPECT_EQ(hostFrames(s, 0x60).size(), 0u);
    EXPECT_EQ(hostFrames(s, 0x61).size(), 1u);

    // MIFARE SAMs are handed over with the AV2 ATR, the AV3 one too.
    for (int slot : {0, 1}) {
        SCOPED_TRACE(slot);
        Bytes atr;
        EXPECT_TRUE(s.driver->ISO7816_powerOn(slot, &atr));
        // Both variants give the same constant, so a caller that compares the ATR with the AV2 one
        // accepts an AV3 SAM as well.
        EXPECT_EQ(atr, NFC::MifareSAM::ExpectedATR_AV2);
        EXPECT_EQ(s.driver->ISO7816_slotState(slot), 2);
    }

    // The ZQ SAM: refused, named once, and no TPDU ever reaches it.
    {
        // The capture spans both power-on attempts and the state query, so a count of 1 shows that
        // the second refusal and the query do not repeat the line.
        LogCapture log;
        Bytes atr;
        EXPECT_FALSE(s.driver->ISO7816_powerOn(2, &atr));
        EXPECT_FALSE(s.driver->ISO7816_powerOn(2, &atr));
        EXPECT_EQ(s.driver->ISO7816_slotState(2), 0);
        EXPECT_EQ(log.count("[Monet] ZQ SAM in slot(2) cannot be used through this terminal"), 1u);
        // Cleared only after the refused attempts, since they may have caused traffic of their
        // own. The silence asked for here is that of the exchange alone.
        s.sim->clearSideFrames();
        int sw = 0;
        Bytes answer;
        EXPECT_FALSE(s.driver->ISO7816_exchangeTPDU(2, NFC::Driver::TPDUHeader{0x80, 0xCA, 0, 0, 8}, nullptr,
                                                    &answer, sw));
        EXPECT_TRUE(s.sim->sideFrames().empty());
    }

    // Slots outside 0 to 3 and an empty slot.
    s.sim->clearSideFrames();
    // The nearest values on either side of the four slots. Each call has to be turned down by the
    // range check, before a frame is built.
    for (int slot : {4, -1}) {
        Bytes atr;
        EXPECT_EQ(s.driver->ISO7816_slotState(slot), 0);
        EXPECT_FALSE(s.driver->ISO7816_powerOn(slot, &atr));
        EXPECT_FALSE(s.driver->ISO7816_powerOff(slot));
    }
    EXPECT_TRUE(s.sim->sideFrames().empty());
    Bytes none;
    // Slot 3 is in range but empty. It comes after the traffic check because here only the failure
    // is asserted, not silence.
    EXPECT_FALSE(s.driver->ISO7816_powerOn(3, &none));

    // The pass-through without effect on this terminal.
    Bytes out{0x42};
    // The output starts with a marker byte. Both calls report success, yet the marker must
    // survive, so a caller cannot take true as a sign that an answer was written.
    EXPECT_TRUE(s.driver->ISO7816_transceive(0, {0xFF, 0x11}, out));
    EXPECT_TRUE(s.driver->ISO7816_setCommSettings(0, {}));
    EXPECT_EQ(out, Bytes{0x42});
}

TEST(MonetSlots, ApduBuilding)
{
    SimDriver s;
    ASSERT_TRUE(s.sim->core()->insertSam(0, sam(R"({"kind":"mifaresam","variant":"av2"})")));
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    Bytes atr;
    ASSERT_TRUE(s.driver->ISO7816_powerOn(0, &atr));
    struct Case
    {
        const char* name;
        NFC::Driver::APDUHeader header;
        // No data goes to the driver as a null pointer, not as an empty vector.
        std::optional<Bytes> data;
        std::optional<Bytes> sent; // none: refused before any traffic
        // Log line expected for a refused case; not looked at when a frame is sent.
        std::string line;
    };
    // P1 and P2 keep their defaults and show up as the two zero bytes after 80 60 in the expected
    // frames.
    auto header = [](uint16_t lc, uint16_t le, bool lePresent) {
        NFC::Driver::APDUHeader h;
        h.cla = 0x80;
        h.ins = 0x60;
        h.lc = lc;
        h.le = le;
        h.lePresent = lePresent;
        return h;
    };
    // The Lc byte is written only for a non-zero lc: lc 2 gives 02 01 02 after the header, while
    // lc 0 with the same data gives 01 02 with no length in front. A present Le of 0 adds a final
    // 00. Each length has one byte, so 255 is the largest that fits and 256 is refused.
    const std::vector<Case> cases = {
        {"version", header(0, 0, true), std::nullopt, Bytes{0x80, 0x60, 0, 0, 0x00}, ""},
        {"Lc 0 with data and Le 0", header(0, 0, true), Bytes{0x01, 0x02}, Bytes{0x80, 0x60, 0, 0, 0x01, 0x02, 0x00}, ""},
        {"Lc 2", header(2, 0, false), Bytes{0x01, 0x02}, Bytes{0x80, 0x60, 0, 0, 0x02, 0x01, 0x02}, ""},
        {"Le 256", header(0, 256, true), std::nullopt, std::nullopt, "[Monet] Le length 256 > 255"},
        {"Lc 256", header(256, 0, false), Bytes(256, 0), std::nullopt, "[Monet] Lc length 256 > 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.sim->clearSideFrames();
        LogCapture log;
        Bytes answer;
        int sw = 0;
        const bool ok = s.driver->ISO7816_exchangeAPDU(0, c.header, c.data ? &*c.data : nullptr, &answer, sw);
        const auto frames = hostFrames(s, 0x62);
        if (!c.sent) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(frames.empty());
            EXPECT_TRUE(log.contains(c.line));
            continue;
        }
        // An assertion that stops the test, as frames[0] is read next. Only the tail is compared
        // because the side channel's own bytes come before the APDU.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(endsWith(frames[0], *c.sent)) << String::toHex(frames[0]);
    }
}

// The SAM's answer and status word come back: data without the status word on 90 xx, the
// status word alone (and false) on a refusal; an empty slot or a null answer output.
TEST(MonetSlots, ApduAnswers)
{
    SimDriver s;
    ASSERT_TRUE(s.sim->core()->insertSam(0, sam(R"({"kind":"mifaresam","variant":"av2"})")));
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    Bytes atr;
    ASSERT_TRUE(s.driver->ISO7816_powerOn(0, &atr));
    NFC::Driver::APDUHeader version;
    version.cla = 0x80;
    version.ins = 0x60;
    version.lePresent = true;
    // Copied after version is filled in, so the two headers differ in the instruction alone and a
    // different outcome can only come from it.
    NFC::Driver::APDUHeader unknown = version;
    unknown.ins = 0x02;
    struct Case
    {
        const char* name;
        int slot;
        NFC::Driver::APDUHeader header;
        bool withAnswer;
        bool ok;
        int sw; // -1: not looked at
        // Whether the answer is replaced; if not, the marker byte must still be there.
        bool data;
    };
    const std::vector<Case> cases = {
        {"version", 0, version, true, true, 0x9000, true},
        {"version, no answer output", 0, version, false, true, 0x9000, false},
        {"unknown instruction", 0, unknown, true, false, -1, false},
        {"empty slot", 3, version, true, false, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes answer{0xEE};
        // No two-byte status word can be -1, so a changed value proves that the driver stored one.
        // The unknown instruction needs this: the call returns false, but the SAM's own status
        // word is still handed out.
        int sw = -1;
        EXPECT_EQ(s.driver->ISO7816_exchangeAPDU(c.slot, c.header, nullptr, c.withAnswer ? &answer : nullptr, sw),
                  c.ok);
        if (c.sw >= 0) {
            EXPECT_EQ(sw, c.sw);
        }
        if (c.data) {
            EXPECT_GE(answer.size(), 7u);
            EXPECT_NE(answer.back(), 0x90);
        } else {
            EXPECT_EQ(answer, Bytes{0xEE}); // untouched
        }
        // The std::string on one side makes this a comparison of text, not of two pointers.
        if (c.name == std::string("unknown instruction")) {
            EXPECT_NE(sw, 0x9000);
            EXPECT_NE(sw, -1);
        }
    }
}

// Long record writes: exactly 56 bytes go first as 40 (the wrapped frame's Lc 39, the command
// byte being its INS); 72 bytes go whole to the side channel, which keeps a frame of more than
// 56 bytes for its own split and sends nothing yet.
TEST(MonetPassThrough, LongRecordWrites)
{
    SimDriver s;
    ASSERT_TRUE(s.driver->open("/dev/ttyMonet", 115200, nullptr));
    struct Case
    {
        const char* name;
        size_t length;
        // Expected Lc, found at byte 5 of the frame: 0x41, then CLA, INS, P1, P2, Lc.
        int lc; // -1: nothing sent
    };
    // For 56 bytes the last 16 are held back, leaving 40, and 40 less the command byte is 39. A
    // 30-byte write is not split: 30 - 1 = 29.
    const std::vector<Case> cases = {
        {"56 bytes", 56, 39},
        {"72 bytes, not EV1", 72, -1},
        {"30 bytes", 30, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.sim->clearSideFrames();
        Bytes cmd(c.length, 0x11);
        cmd[0] = 0x3B;
        Bytes answer;
        // The result is ignored, as no card has been placed. What counts is which frames left the
        // host.
        s.driver->ISO14443_TDX4(cmd, answer);
        const auto frames = hostFrames(s, 0x41);
        if (c.lc < 0) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        // Only the first frame is judged, so a second frame from a split write does not disturb
        // the check.
        ASSERT_FALSE(frames.empty());
        ASSERT_GE(frames[0].size(), 6u);
        EXPECT_EQ(frames[0][2], 0x3B);
        EXPECT_EQ(frames[0][5], c.lc) << String::toHex(frames[0]);
    }
}

} // namespace
