// The reader facade: device probing with fake terminal drivers and the scripted driver, tag
// and SAM typing, errors; and one open through the simulated TWN4 reader on a pty.
#include "Log.h"
#include "String.h"
#include "nfc/Classic.h"
#include "nfc/DESFire.h"
#include "nfc/EMV.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCReader.h"
#include "nfc/Ultralight.h"
#include "nfc/ZQsam.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/SimpleSam.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"
#include "support/NfcTesting.h"
#include "support/Pty.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using NfcTesting::Op;

namespace {

// Runs the reader facade against scripted drivers that are handed out through an injected driver
// factory. SetUp gives all four drivers a standing refusal to open, so a test replaces just the
// driver that is to answer and then calls open, whose probing asks the factory. Results are
// checked on the reader's return values and last error, on the calls a driver recorded and on the
// captured log. The factory is shared by all readers, so TearDown resets it. The last test leaves
// the factory empty and goes through a simulated reader instead.
class ReaderFacade : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Debug);
        NFC::Reader::DriverFactory f;
        // The lambdas capture the fixture and read the member when they are called, so a driver
        // assigned by a test after SetUp is the one the next probe gets.
        f.cVend = [this] { return take(cvend, made.cVend); };
        f.elatec = [this] { return take(elatec, made.elatec); };
        f.yarus = [this] { return take(yarus, made.yarus); };
        f.monet = [this] { return take(monet, made.monet); };
        NFC::Reader::setDriverFactory(f);
        // The loop goes over pointers to the members. Looping over the shared pointers themselves
        // would fill copies and leave the members null.
        for (auto* d : {&cvend, &elatec, &yarus, &monet}) {
            *d = NfcTesting::scriptedDriver();
            (*d)->always(Op::Open).result(false);
        }
    }
    // The installed lambdas hold a pointer to this fixture, so they must be gone before it is
    // destroyed or a later reader would call into a dead object.
    void TearDown() override { NFC::Reader::setDriverFactory({}); }

    // Counts how often the reader asks for a driver, whether or not that driver then opens. A
    // count of 0 therefore proves that probing never got that far.
    static std::shared_ptr<NFC::Driver> take(const std::shared_ptr<Sim::ScriptedDriver>& d, int& count)
    {
        ++count;
        return d;
    }

    // An Elatec stand-in that opens, answers the beep and has two slots.
    void answeringElatec(bool beep = true)
    {
        // A fresh driver is needed because the one from SetUp carries the standing rule that
        // refuses Open.
        elatec = NfcTesting::scriptedDriver();
        NFC::Driver::Info info;
        info.manufacturer = "TWN4";
        info.firmware = "TWN4/B1/C4.06";
        elatec->expect(Op::Open).result(true);
        elatec->always(Op::Info).info(info);
        // With false the device opens but does not confirm the beep, which makes the whole open
        // fail with "Device not responding".
        elatec->expect(Op::Beep).result(beep);
        elatec->always(Op::Slots).value(2);
        elatec->always(Op::IsOpen).result(true);
        elatec->always(Op::Close).result(true);
    }

    // Reduces the recorded calls to the Open ones, as text and first number. For the cVend driver
    // these are host and port, for the serial drivers path and baud rate.
    std::vector<std::pair<std::string, long>> opens(const Sim::ScriptedDriver& d) const
    {
        std::vector<std::pair<std::string, long>> out;
        for (const auto& c : d.calls())
            if (c.op == Op::Open)
                out.emplace_back(c.text, c.args.at(0));
        return out;
    }

    LogCapture log;
    // Supplies a device path that exists. Without one, probing ends with "No such file or
    // directory" before a serial driver is asked for.
    testsupport::Pty pty;
    std::shared_ptr<Sim::ScriptedDriver> cvend, elatec, yarus, monet;
    struct {
        int cVend = 0, elatec = 0, yarus = 0, monet = 0;
    } made;
};

using Opens = std::vector<std::pair<std::string, long>>;

TEST_F(ReaderFacade, TheCVendProbeComesFirstWithThePortFromTheDeviceString)
{
    struct Row {
        const char* device;
        const char* host;
        long port;
    };
    // A missing port and an empty one after the colon both give 1973, while text that is no number
    // gives 0. A port too large keeps its low 16 bits: 70000 - 65536 = 4464.
    const Row rows[] = {
        {"1.2.3.4:2000", "1.2.3.4", 2000}, {"1.2.3.4", "1.2.3.4", 1973}, {"1.2.3.4:", "1.2.3.4", 1973},
        {"1.2.3.4:abc", "1.2.3.4", 0},     {"1.2.3.4:70000", "1.2.3.4", 70000 & 0xFFFF},
    };
    for (const Row& r : rows) {
        // One scripted driver serves all rows, so its recorded calls are dropped first. Otherwise
        // the second row would see two opens and the comparison with a single pair would fail.
        cvend->clearCalls();
        NFC::Reader reader;
        EXPECT_FALSE(reader.open(r.device, 115200));
        EXPECT_EQ(opens(*cvend), (Opens{{r.host, r.port}})) << r.device;
        EXPECT_EQ(reader.error().operation(), "makeDevice");
        EXPECT_EQ(reader.error().what(), "No such file or directory") << "then the serial way, which fails";
    }
    EXPECT_EQ(made.elatec + made.yarus + made.monet, 0) << "a missing path tries no serial driver";
}

TEST_F(ReaderFacade, ACVendTerminalThatAnswersIsKept)
{
    cvend = NfcTesting::scriptedDriver();
    NFC::Driver::Info info;
    info.manufacturer = "cVend";
    info.firmware = "1.0";
    cvend->expect(Op::Open).result(true);
    cvend->always(Op::Info).info(info);
    cvend->expect(Op::Beep).result(true);
    // Four slots must give channels 0 to 3, which the loop below asks for one by one.
    cvend->always(Op::Slots).value(4);
    cvend->always(Op::IsOpen).result(true);
    cvend->always(Op::Close).result(true);
    NFC::Reader reader;
    EXPECT_TRUE(reader.open("10.0.0.1", 0));
    EXPECT_TRUE(log.contains("[NFCReader] Found 'cVend' device : 1.0"));
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_NE(reader.iso7816(slot), nullptr);
    // The terminal answered, so probing stopped there and the factory was never asked for the next
    // driver.
    EXPECT_EQ(made.elatec, 0);
}

TEST_F(ReaderFacade, SerialDriversInOrderAndTheErrorsOfProbing)
{
    NFC::Reader reader;
    EXPECT_FALSE(reader.open(pty.path(), 115200));
    EXPECT_EQ(reader.error().operation(), "makeDevice");
    EXPECT_EQ(reader.error().code(), -1);
    EXPECT_EQ(reader.error().what(), "NFC device not found");
    EXPECT_TRUE(log.contains("[NFCReader] ERROR: (-1) makeDevice: NFC device not found"));
    // Each serial driver must have been opened exactly once, with the path and baud rate as the
    // caller gave them.
    EXPECT_EQ(opens(*elatec), (Opens{{pty.path(), 115200}}));
    EXPECT_EQ(opens(*yarus), (Opens{{pty.path(), 115200}}));
    EXPECT_EQ(opens(*monet), (Opens{{pty.path(), 115200}}));
    EXPECT_FALSE(reader.isOpen());

    // Opening the port is not enough to be accepted. This driver opens but fails the beep, so the
    // reader drops it and reports openDevice instead of makeDevice.
    answeringElatec(false);
    EXPECT_FALSE(reader.open(pty.path(), 115200));
    EXPECT_EQ(reader.error().operation(), "openDevice");
    EXPECT_EQ(reader.error().what(), "Device not responding");
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.iso14443(), nullptr);
    EXPECT_EQ(reader.manufacturer(), "") << "no driver kept";
    // The 1 comes from the first open above. The second open got its answer from the Elatec driver
    // and so did not raise the count.
    EXPECT_EQ(made.yarus, 1) << "the Elatec answered: no further driver";
}

TEST_F(ReaderFacade, OpenBuildsChannelsAndKeepsHigherSlotsOfAnEarlierDevice)
{
    answeringElatec();
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(pty.path(), 115200));
    EXPECT_TRUE(log.contains("[NFCReader] Found 'TWN4' device : TWN4/B1/C4.06"));
    EXPECT_TRUE(reader.isOpen());
    EXPECT_NE(reader.iso14443(), nullptr);
    // Two slots mean indexes 0 and 1. Index 2 is the first one past the end and gives null.
    EXPECT_NE(reader.iso7816(1), nullptr);
    EXPECT_EQ(reader.iso7816(2), nullptr);
    EXPECT_EQ(reader.manufacturer(), "TWN4");
    EXPECT_EQ(reader.type(), "unknown");

    // Another device with one slot: entry 1 stays from before.
    auto first1 = reader.iso7816(1);
    // Keeps the first driver alive and comparable, since the member is about to point to the
    // second one.
    auto firstDevice = elatec;
    elatec = NfcTesting::scriptedDriver();
    elatec->expect(Op::Open).result(true);
    elatec->always(Op::Info);
    elatec->expect(Op::Beep).result(true);
    elatec->always(Op::Slots).value(1);
    elatec->always(Op::IsOpen).result(true);
    elatec->always(Op::Close).result(true);
    // The reader still holds the first driver here. It closes that one itself before probing
    // again, which the log line below shows.
    ASSERT_TRUE(reader.open(pty.path(), 115200));
    EXPECT_TRUE(log.contains("[NFCReader] NFC Driver already open. Closing..."));
    EXPECT_EQ(reader.iso7816(1), first1);
    // Slot 0 was rebuilt on the new driver, but the channel of slot 1 is the same object as before
    // and still talks to the first driver. A caller that switches devices must go by the number of
    // slots, not by a channel being non-null.
    EXPECT_NE(reader.iso7816(0)->driver(), firstDevice);
    EXPECT_EQ(first1->driver(), firstDevice);
    EXPECT_TRUE(reader.close());
    EXPECT_EQ(reader.iso14443(), nullptr);
    EXPECT_NE(reader.iso7816(0), nullptr) << "slot channels stay after close";
    // Without a driver the calls answer with neutral values: no slots, false, or a null tag.
    EXPECT_EQ(reader.numberOfSlots(), 0);
    EXPECT_FALSE(reader.beep(1, 2, 3, 4));
    EXPECT_EQ(reader.searchTag(0), nullptr);
}

TEST_F(ReaderFacade, ErrorsAreCutAndLogged)
{
    NFC::Reader reader;
    // The formatted text is limited to 511 characters, so the last 89 of the 600 are lost without
    // the call failing.
    reader.setError("op", 7, "%s", std::string(600, 'x').c_str());
    EXPECT_EQ(reader.error().what(), std::string(511, 'x'));
    EXPECT_EQ(reader.error().code(), 7);
    // This overload takes finished text. It must not be read as a format, or the %s and %n in it
    // would be treated as conversions with no arguments behind them.
    reader.setError("op", 8, std::string("100% %s %n"));
    EXPECT_EQ(reader.error().what(), "100% %s %n");
    EXPECT_TRUE(log.contains("[NFCReader] ERROR: (8) op: 100% %s %n"));
}

TEST_F(ReaderFacade, TagsAreTypedByTheirKind)
{
    answeringElatec();
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(pty.path(), 0));
    const Bytes uid{1, 2, 3, 4};
    EXPECT_NE(std::dynamic_pointer_cast<NFC::Classic>(reader.makeTag(8, uid, {})), nullptr);
    // Kind 4 also becomes a Classic, but the tag then reports 8, so the kind passed in cannot be
    // read back from it.
    auto classic1k = reader.makeTag(4, uid, {});
    ASSERT_NE(std::dynamic_pointer_cast<NFC::Classic>(classic1k), nullptr);
    EXPECT_EQ(classic1k->type(), 8);
    EXPECT_NE(std::dynamic_pointer_cast<NFC::Ultralight>(reader.makeTag(64, uid, {})), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<NFC::DESFire>(reader.makeTag(256, uid, {0x06})), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<NFC::EMV>(reader.makeTag(512, uid, {})), nullptr);
    auto plain = reader.makeTag(2, uid, {});
    // Compares the exact class. A dynamic cast to Tag would succeed for the derived types as well
    // and prove nothing.
    EXPECT_EQ(typeid(*plain), typeid(NFC::Tag));
    EXPECT_EQ(plain->type(), 2);
    EXPECT_EQ(plain->uid(), uid);
    EXPECT_EQ(plain->iso14443(), reader.iso14443());

    // A tag found by a search goes through the same typing as makeTag: kind 256 comes back as
    // DESFire, with the ATS bytes the driver delivered.
    elatec->expect(Op::SearchTag).tag(256, uid, {0x06, 0x75});
    auto tag = reader.searchTag(1000);
    ASSERT_NE(std::dynamic_pointer_cast<NFC::DESFire>(tag), nullptr);
    EXPECT_EQ(tag->ats(), (Bytes{0x06, 0x75}));
    elatec->expect(Op::SearchTag).result(false);
    EXPECT_EQ(reader.searchTag(1000), nullptr);

    elatec->expect(Op::SetTagTypes).result(false);
    EXPECT_FALSE(reader.setTagTypes(1, 2));
    EXPECT_EQ(reader.error().what(), "Failed to set allowed Tag types");
    EXPECT_EQ(reader.error().operation(), "setTagTypes");
}

TEST_F(ReaderFacade, SamsAreTypedByTheirExactAtr)
{
    answeringElatec();
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(pty.path(), 0));
    // Differs from the real AV3 answer in one bit of its last byte. It must come out as Generic,
    // which shows that the whole ATR is compared and not just its start.
    Bytes av3Other = NFC::MifareSAM::ExpectedATR_AV3;
    av3Other.back() ^= 0x01;
    struct Row {
        Bytes atr;
        int type;
        Bytes pps;
        int protocol;
    };
    // The low four bits of the second PPS byte name the protocol, and the last byte is the XOR of
    // the others: FF ^ 11 ^ 18 = F6 for T=1, FF ^ 10 ^ 18 = F7 for T=0. The generic row has no
    // PPS, and its -1 skips the check of the settings.
    const Row rows[] = {
        {NFC::MifareSAM::ExpectedATR_AV2, NFC::SAM::Mifare, {0xFF, 0x11, 0x18, 0xF6}, 1},
        {NFC::MifareSAM::ExpectedATR_AV3, NFC::SAM::Mifare, {0xFF, 0x11, 0x18, 0xF6}, 1},
        {NFC::ZQsam::ExpectedATR, NFC::SAM::ZQ, {0xFF, 0x10, 0x18, 0xF7}, 0},
        {av3Other, NFC::SAM::Generic, {}, -1},
    };
    for (const Row& r : rows) {
        log.clear();
        elatec->expect(Op::PowerOn).slot(0).atr(r.atr);
        if (!r.pps.empty()) {
            // The answer is not compared with the request.
            elatec->expect(Op::Transceive).slot(0).request(r.pps).reply({0x00});
            elatec->expect(Op::SetCommSettings).slot(0).result(true);
        }
        auto sam = reader.turnOnSam(0);
        ASSERT_NE(sam, nullptr);
        EXPECT_EQ(sam->type(), r.type);
        EXPECT_EQ(sam->atr(), r.atr);
        EXPECT_TRUE(log.contains("[NFCReader] [Slot#0] ATR : " + String::toHex(r.atr)));
        EXPECT_TRUE(log.contains(String::format("[NFCReader] [Slot#0] SAM turned on (type=%d)", r.type)));
        if (r.protocol >= 0) {
            // The settings must be the last call of the sequence: the SAM agrees to the new
            // parameters first, and then the reader side is switched to them.
            const auto calls = elatec->calls();
            EXPECT_EQ(calls.back().op, Op::SetCommSettings);
            EXPECT_EQ(calls.back().settings.protocol, r.protocol);
            EXPECT_EQ(calls.back().settings.commCode, 5);
        }
    }
    NfcTesting::expectScriptDone(*elatec);

    elatec->expect(Op::PowerOn).slot(1).atr(NFC::ZQsam::ExpectedATR);
    // Power-on worked here, yet a failed PPS exchange still means that no SAM is returned.
    elatec->expect(Op::Transceive).slot(1).fail();
    EXPECT_EQ(reader.turnOnSam(1), nullptr);
    EXPECT_TRUE(log.contains("[NFCReader] [Slot#1] Failed to set PPS"));
    elatec->expect(Op::PowerOn).slot(1).result(false);
    EXPECT_EQ(reader.turnOnSam(1), nullptr);
    EXPECT_TRUE(log.contains("[NFCReader] [Slot#1] Could not turn on SAM"));

    log.clear();
    // Slot 7 lies beyond the two slots. The reader answers without asking the driver or logging,
    // and "not empty" here does not mean that a card is present.
    EXPECT_FALSE(reader.isSlotEmpty(7));
    EXPECT_FALSE(reader.turnOffSam(7));
    EXPECT_EQ(reader.turnOnSam(7), nullptr);
    EXPECT_TRUE(log.messages().empty());

    elatec->expect(Op::SlotState).slot(1).value(0);
    EXPECT_TRUE(reader.isSlotEmpty(1));
    elatec->expect(Op::PowerOff).slot(1).result(false);
    EXPECT_FALSE(reader.turnOffSam(1));
    EXPECT_TRUE(log.contains("[NFCReader] [Slot#1] Could not turn off SAM"));
}

TEST(ReaderOnSimulator, OpensTheSimulatedTwn4AndTypesItsCardAndSams)
{
    NFC::Reader::setDriverFactory({});
    LogCapture log;
    // The test and the simulator share this core, so cards and SAMs placed on it are what the
    // reader finds, and the protocol and slot state can be read back from it.
    auto core = std::make_shared<Sim::ReaderCore>();
    core->placeCard(Sim::SimpleCard::desfire({4, 1, 2, 3, 4, 5, 6}));
    core->insertSam(0, std::make_shared<Sim::SimpleSam>(NFC::ZQsam::ExpectedATR));
    core->insertSam(1, std::make_shared<Sim::SimpleSam>(NFC::MifareSAM::ExpectedATR_AV3));
    Twn4Testing::PatientProbes probes;
    Twn4Testing::PatientExchanges exchanges;
    Sim::Twn4Simulator sim(core, 18);
    ASSERT_TRUE(sim.start()) << sim.error();

    NFC::Reader reader;
    ASSERT_TRUE(reader.open(sim.path(), 115200)) << reader.error().what();
    EXPECT_EQ(reader.model(), "Elatec");
    EXPECT_EQ(reader.type(), "usb");
    EXPECT_EQ(reader.numberOfSlots(), 2);
    // The one beep is the check that open makes of a new device.
    EXPECT_EQ(sim.beeps(), 1u);

    auto tag = reader.searchTag(1000);
    ASSERT_NE(std::dynamic_pointer_cast<NFC::DESFire>(tag), nullptr);
    EXPECT_EQ(tag->uid(), (Bytes{4, 1, 2, 3, 4, 5, 6}));

    EXPECT_FALSE(reader.isSlotEmpty(0));
    auto zq = reader.turnOnSam(0);
    ASSERT_NE(std::dynamic_pointer_cast<NFC::ZQsam>(zq), nullptr);
    EXPECT_EQ(core->slotProtocol(0), 0);
    auto mifare = reader.turnOnSam(1);
    ASSERT_NE(std::dynamic_pointer_cast<NFC::MifareSAM>(mifare), nullptr);
    EXPECT_EQ(core->slotProtocol(1), 1);
    EXPECT_TRUE(reader.turnOffSam(1));
    // Powering off leaves the SAM in its slot, so the state goes back to Present.
    EXPECT_EQ(core->slotState(1), Sim::ReaderCore::Present);
    EXPECT_TRUE(reader.setLEDs(3));
    EXPECT_EQ(core->leds(), 0x04);
}

} // namespace
