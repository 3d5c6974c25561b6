// The TWN4 driver through the simulated reader on a pty.
#include "Log.h"
#include "String.h"
#include "nfc/NFCTag.h"
#include "nfc/elatec/ElatecDriver.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/SimpleSam.h"
#include "support/Twn4Testing.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using NFC::Bytes;
using Sim::ReaderCore;

namespace {

// Each test gets its own ReaderCore, a simulator serving it on a pty, and a closed driver. Because
// SetUp stops short of opening the driver, a test can set the version, USB type or silence first
// and then see what opening makes of it.
class ElatecDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setLevel(Log::Debug);
        core = std::make_shared<ReaderCore>();
        probes = std::make_unique<Twn4Testing::PatientProbes>();
        sim = std::make_unique<Sim::Twn4Simulator>(core, PRS::Binary);
        ASSERT_TRUE(sim->start()) << sim->error();
    }

    // Opening makes traffic of its own, so the core's log is cleared afterwards and functions()
    // and lastRequest() show only what the test sends. A failed ASSERT returns from this helper
    // alone: the calling test runs on, with a closed driver.
    void openDriver()
    {
        std::string error;
        ASSERT_TRUE(driver.open(sim->path(), 115200, &error)) << error;
        core->clearLog();
    }

    // Function codes the reader received since the last clearLog, in order.
    std::vector<std::string> functions() const
    {
        std::vector<std::string> out;
        for (const auto& e : core->log())
            if (e.medium == ReaderCore::Medium::Reader)
                out.push_back(e.what);
        return out;
    }

    // Later matches overwrite earlier ones, so the last request wins. The bytes start with the two
    // function code bytes, and the result is empty if the function was not called since clearLog.
    Bytes lastRequest(const std::string& function) const
    {
        Bytes r;
        for (const auto& e : core->log())
            if (e.medium == ReaderCore::Medium::Reader && e.what == function)
                r = e.request;
        return r;
    }

    LogCapture log;
    std::shared_ptr<ReaderCore> core;
    std::unique_ptr<Twn4Testing::PatientProbes> probes;
    std::unique_ptr<Sim::Twn4Simulator> sim;
    // Declared last and so destroyed first, while the simulator still serves the other end of the
    // line.
    ElatecTWN::Driver driver;
};

TEST_F(ElatecDriverTest, InfoBeforeAndAfterOpen)
{
    NFC::Driver::Info i = driver.info();
    EXPECT_EQ(i.type, NFC::Driver::Unknown);
    EXPECT_EQ(i.model, "Elatec");
    EXPECT_EQ(i.manufacturer, "");
    EXPECT_EQ(i.firmware, "");
    EXPECT_EQ(i.deviceUID, "");
    EXPECT_EQ(i.numberOfLEDs, 2);
    EXPECT_EQ(i.numberOfSlots, 2);
    EXPECT_EQ(i.appUpdateResult, "n/a");
    EXPECT_EQ(i.sysUpdateResult, "n/a");
    EXPECT_FALSE(driver.isOpen());
    EXPECT_FALSE(driver.beep(1, 2, 3, 4));

    // The manufacturer is the text before the first slash, while firmware keeps the whole string.
    // The device UID becomes hex with its leading zero kept: 0A BC gives "0ABC".
    core->setVersion("ACME Readers/B1.06/NCF4.06/PRS1.04");
    core->setDeviceUID({0x0A, 0xBC});
    openDriver();
    i = driver.info();
    EXPECT_EQ(i.manufacturer, "ACME Readers");
    EXPECT_EQ(i.firmware, "ACME Readers/B1.06/NCF4.06/PRS1.04");
    EXPECT_EQ(i.deviceUID, "0ABC");
    EXPECT_EQ(i.type, NFC::Driver::Usb);

    // The driver is still open here. Opening it again asks for the USB type anew, and 0 turns the
    // earlier Usb into Serial.
    core->setUsbType(0);
    openDriver();
    EXPECT_EQ(driver.info().type, NFC::Driver::Serial);
    EXPECT_TRUE(driver.close());
    EXPECT_FALSE(driver.isOpen());
    EXPECT_EQ(driver.info().type, NFC::Driver::Serial) << "info works while closed";
    // Closing a closed driver succeeds too.
    EXPECT_TRUE(driver.close());
}

TEST_F(ElatecDriverTest, OpenFailures)
{
    std::string error;
    EXPECT_FALSE(driver.open("/nonexistent/ttyTWN4", 0, &error));
    EXPECT_EQ(error, "No such file or directory");

    // The pty exists, so the path opens and the failure comes from the reader giving no answer.
    // The driver must not stay half open after that.
    core->setSilent(true);
    EXPECT_FALSE(driver.open(sim->path(), 0, &error));
    EXPECT_EQ(error, "Could not initialize device");
    EXPECT_FALSE(driver.isOpen());
}

TEST_F(ElatecDriverTest, StatusRetriesThreeTimes)
{
    openDriver();
    EXPECT_TRUE(driver.status());
    core->setSilent(true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.status());
    // Three attempts, each waiting out the 1000 ms read time-out, take at least 3000 ms. A shorter
    // time would mean that an attempt was skipped or the time-out was not restored after opening.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(log.contains(String::format("[ElatecDriver] WARN: status() failed, attempt : %d of 3", i)));
}

TEST_F(ElatecDriverTest, LedsToggleOnlyTheDifference)
{
    openDriver();
    // The driver's mask and the reader's LED bits differ: mask 3 lights reader bit 0x04, and mask
    // 8 lights 0x01.
    EXPECT_TRUE(driver.setLEDs(3));
    EXPECT_EQ(lastRequest("0413"), (Bytes{0x04, 0x13, 0x04}));
    EXPECT_EQ(core->leds(), 0x04);
    core->clearLog();
    EXPECT_TRUE(driver.setLEDs(3));
    EXPECT_TRUE(functions().empty());
    // The request carries the bits to toggle, not the new state. Going from 0x04 to 0x01 takes
    // 0x04 xor 0x01 = 0x05, which leaves 0x01 lit.
    EXPECT_TRUE(driver.setLEDs(8));
    EXPECT_EQ(lastRequest("0413"), (Bytes{0x04, 0x13, 0x05}));
    EXPECT_EQ(core->leds(), 0x01);

    // A failed toggle keeps the remembered mask.
    core->setSilent(true);
    EXPECT_FALSE(driver.setLEDs(0));
    core->setSilent(false);
    core->clearLog();
    // The remembered mask is still 8, which matches the reader, so nothing is sent. Had the failed
    // call stored 0, this one would toggle 0x01 and switch the LED off.
    EXPECT_TRUE(driver.setLEDs(8));
    EXPECT_TRUE(functions().empty());
}

TEST_F(ElatecDriverTest, SearchMakesAtLeastOnePollAndTypesTheCard)
{
    openDriver();
    int type = -1;
    Bytes uid, ats;
    // A time limit of 0 still polls once, so a caller that never waits can find a card.
    EXPECT_FALSE(driver.searchTag(type, uid, ats, 0));
    EXPECT_EQ(core->counters().searches, 1u);

    // The ATQA and SAK are those of the DESFire card used further down, but the reader reports tag
    // type 0x40. That type alone settles the result as Unknown, and the search request 0500 is the
    // only traffic.
    core->placeCard(std::make_shared<Sim::SimpleCard>(Bytes{1, 2, 3, 4}, 0x0344, 0x20, Bytes{0x05}, 0x40));
    core->clearLog();
    ASSERT_TRUE(driver.searchTag(type, uid, ats, 0));
    EXPECT_EQ(type, NFC::Tag::Unknown);
    EXPECT_EQ(functions(), std::vector<std::string>{"0500"}) << "no ATS, ATQA or SAK request";

    for (const auto& r : Twn4Testing::typingCases()) {
        core->placeCard(std::make_shared<Sim::SimpleCard>(Bytes{4, 3, 2, 1, 0, 9, 8}, r.atqa, r.sak, r.ats, r.twn4Type));
        // Cleared for each row, so an ATS left from the row before cannot pass for this one's.
        ats.clear();
        ASSERT_TRUE(driver.searchTag(type, uid, ats, 100));
        EXPECT_EQ(type, r.type) << "SAK " << int(r.sak) << " ATQA " << r.atqa;
        EXPECT_EQ(uid, (Bytes{4, 3, 2, 1, 0, 9, 8}));
        // The ATS is fetched only for reader type 0x80. For the other types it stays empty, even
        // when the card has one.
        EXPECT_EQ(ats, r.twn4Type == 0x80 ? r.ats : Bytes{});
    }
}

TEST_F(ElatecDriverTest, CardExchangesPassThrough)
{
    openDriver();
    auto card = Sim::SimpleCard::desfire({4, 1, 2, 3, 4, 5, 6});
    core->placeCard(card);
    int type;
    Bytes uid, ats, rx;
    ASSERT_TRUE(driver.searchTag(type, uid, ats, 100));
    EXPECT_TRUE(driver.ISO14443_checkPresence());
    // The simulated card sends back what it receives, so equal bytes show that the driver neither
    // adds nor strips any.
    ASSERT_TRUE(driver.ISO14443_TDX4({0x60}, rx));
    EXPECT_EQ(rx, Bytes{0x60});
    // The caller supplies the CRC_A for this kind of exchange, and the echoed CRC comes back in rx
    // as well.
    const Bytes frame = Sim::CardModel::withCrcA({0x30, 0x04});
    ASSERT_TRUE(driver.ISO14443_TDX3(frame, rx));
    EXPECT_EQ(rx, frame);
    uint16_t atqa = 0;
    uint8_t sak = 0;
    ASSERT_TRUE(driver.ISO14443_getATQA(atqa));
    ASSERT_TRUE(driver.ISO14443_getSAK(sak));
    EXPECT_EQ(atqa, 0x0344);
    EXPECT_EQ(sak, 0x20);
    core->removeCard();
    EXPECT_FALSE(driver.ISO14443_checkPresence());
    EXPECT_FALSE(driver.ISO14443_TDX4({0x60}, rx));
    // Switching the field off does not need a card, so it succeeds after the removal.
    EXPECT_TRUE(driver.disableRF());
    EXPECT_FALSE(core->fieldOn());
    EXPECT_FALSE(driver.setScreen(NFC::Driver::Screen{}));
    bool reboot = false;
    EXPECT_FALSE(driver.updateFirmware("x", reboot, nullptr));
}

TEST_F(ElatecDriverTest, SlotStates)
{
    openDriver();
    auto sam = std::make_shared<Sim::SimpleSam>(Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD});
    core->insertSam(1, sam);
    // As the checks below show, 2 is a powered card and 1 a card that is present but off. 0 stands
    // for an empty slot, a failed power-on or a slot not asked about yet, and asking in state 0
    // tries to power the slot.
    EXPECT_EQ(driver.ISO7816_slotState(0), 0) << "empty slot";
    EXPECT_EQ(driver.ISO7816_slotState(1), 2) << "asking powers it";
    EXPECT_EQ(core->slotState(1), ReaderCore::Powered);
    core->clearLog();
    EXPECT_EQ(driver.ISO7816_slotState(1), 2);
    // The valid slots are 0 and 1. Both 2 and -1 are turned down before anything is sent.
    EXPECT_EQ(driver.ISO7816_slotState(2), 0);
    EXPECT_FALSE(driver.ISO7816_powerOn(2, nullptr));
    EXPECT_FALSE(driver.ISO7816_powerOff(-1));
    EXPECT_TRUE(functions().empty()) << "no traffic for known states and bad slots";

    ASSERT_TRUE(driver.ISO7816_powerOff(1));
    // State 1 is remembered, so asking does not power the card up again: the core still has it as
    // Present.
    EXPECT_EQ(driver.ISO7816_slotState(1), 1);
    EXPECT_EQ(core->slotState(1), ReaderCore::Present);

    sim->setPowerOnStatus(0x00, 0x01);
    Bytes atr{0x99};
    EXPECT_FALSE(driver.ISO7816_powerOn(1, &atr));
    // A failed power-on leaves the caller's ATR as it was.
    EXPECT_EQ(atr, Bytes{0x99});
    EXPECT_EQ(driver.ISO7816_slotState(1), 0) << "a failed power-on leaves 0 (and the question retries)";
    sim->setPowerOnStatus(0x00, 0x00);
    ASSERT_TRUE(driver.ISO7816_powerOn(1, &atr));
    EXPECT_EQ(atr, (Bytes{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}));
    // Powering a slot that is already on succeeds, and the ATR may be left out.
    ASSERT_TRUE(driver.ISO7816_powerOn(1, nullptr));
    EXPECT_EQ(driver.ISO7816_slotState(1), 2);
}

TEST_F(ElatecDriverTest, CommSettingsFollowTheFirmwareSdk)
{
    core->insertSam(0, std::make_shared<Sim::SimpleSam>(Bytes{0x3B, 0x00}));
    NFC::Driver::CommSettings t1;
    t1.protocol = 1;
    t1.commCode = 5;
    const uint8_t t1data[7] = {0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    std::copy(t1data, t1data + 7, t1.protocolData);
    NFC::Driver::CommSettings t0;
    t0.protocol = 0;
    t0.commCode = 5;
    // The two 0x77 bytes are markers. With protocol 0 the last two protocol bytes go out as 00, as
    // t0Bytes expects, whereas protocol 1 sends its seven bytes unchanged.
    const uint8_t t0data[7] = {0x18, 0x00, 0x00, 0x0A, 0x00, 0x77, 0x77};
    std::copy(t0data, t0data + 7, t0.protocolData);
    const Bytes t1Bytes{0x10, 0x03, 0x20, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    const Bytes t0Bytes{0x10, 0x03, 0x20, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};

    struct Row {
        const char* version;
        int sdk;
        bool extra;
    };
    // The digits after NCF are joined into one number, so 4.05 gives 405 and 4.10 gives 410.
    // Without an NCF part the number is 0, and doubled slashes do no harm. From 406 on, the
    // request ends with one more zero byte.
    const Row rows[] = {
        {"TWN4/B1.06/NCF4.05/PRS1.04", 405, false},
        {"TWN4/B1.06/NCF4.06/PRS1.04", 406, true},
        {"TWN4/B1.06", 0, false},
        {"TWN4//B1.06//NCF4.10", 410, true},
    };
    for (const Row& r : rows) {
        core->setVersion(r.version);
        openDriver();
        EXPECT_EQ(driver.getSdkVersionInt(), r.sdk) << r.version;
        // Opening forgets the slot states, so every row has to power the slot again before setting
        // it up.
        ASSERT_TRUE(driver.ISO7816_powerOn(0, nullptr));
        // Drops the lines of the row before, so that the SDK message is looked for in this row's
        // call only.
        log.clear();
        EXPECT_TRUE(driver.ISO7816_setCommSettings(0, t1)) << r.version;
        Bytes expected = t1Bytes;
        if (r.extra)
            expected.push_back(0x00);
        EXPECT_EQ(String::toHex(lastRequest("1003")), String::toHex(expected)) << r.version;
        EXPECT_EQ(log.contains(String::format("[ElatecDriver] New Elatec SDK Detected : %d", r.sdk)), r.extra);
        EXPECT_TRUE(driver.ISO7816_setCommSettings(0, t0)) << r.version;
        expected = t0Bytes;
        if (r.extra)
            expected.push_back(0x00);
        EXPECT_EQ(String::toHex(lastRequest("1003")), String::toHex(expected)) << r.version;
    }

    // Digits with a leading zero read as octal: 0406 is 262, below the threshold.
    core->setVersion("TWN4/B1.06/NCF04.06");
    openDriver();
    // Octal 0406 is 4 * 64 + 0 * 8 + 6 = 262.
    EXPECT_EQ(driver.getSdkVersionInt(), 262);
}

TEST_F(ElatecDriverTest, ApduAndTpduHeaders)
{
    openDriver();
    auto sam = std::make_shared<Sim::SimpleSam>(Bytes{0x3B, 0x00});
    NFC::Driver::APDUHeader seen{};
    // The handler keeps a reference to the local seen, so no APDU may reach this SAM once the test
    // body has ended.
    sam->onApdu = [&](const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& response, int& sw) {
        seen = h;
        response = {0xCA, 0xFE};
        sw = 0x91AF;
        return true;
    };
    core->insertSam(0, sam);
    ASSERT_TRUE(driver.ISO7816_powerOn(0, nullptr));
    NFC::Driver::APDUHeader h;
    h.cla = 0x80;
    h.ins = 0xA4;
    h.p1 = 0x01;
    h.p2 = 0x02;
    h.lc = 0x0103;
    h.le = 0x0201;
    h.lePresent = true;
    h.secondFlag = true;
    const Bytes data{0x11};
    Bytes response;
    int sw = 0;
    ASSERT_TRUE(driver.ISO7816_exchangeAPDU(0, h, &data, &response, sw));
    // After the header bytes 80 A4 01 02 come lc as 03 01 and le as 01 02, low byte first, and
    // then 03 for both flags. The length 01 00 counts the one data byte actually passed, although
    // lc says 0x0103.
    EXPECT_EQ(String::toHex(lastRequest("1005")), "1005208" "0A401020301010203" "0100" "11" "FF00");
    EXPECT_EQ(response, (Bytes{0xCA, 0xFE}));
    EXPECT_EQ(sw, 0x91AF);
    EXPECT_EQ(seen.lc, 0x0103);
    EXPECT_TRUE(seen.lePresent && seen.secondFlag);

    NFC::Driver::TPDUHeader t{0x00, 0xCA, 0x01, 0x02, 0x04};
    ASSERT_TRUE(driver.ISO7816_exchangeTPDU(0, t, nullptr, &response, sw));
    // Null data is sent as length 00 00 with no bytes after it.
    EXPECT_EQ(String::toHex(lastRequest("1006")), "10062000CA0102040000" "8000");
    EXPECT_EQ(sw, 0x9000);
}

TEST_F(ElatecDriverTest, ReopenOnTheSameLine)
{
    openDriver();
    ASSERT_TRUE(driver.close());
    openDriver();
    EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
    EXPECT_EQ(sim->beeps(), 1u);
    // open on an open driver starts again with fresh slot states
    core->insertSam(0, std::make_shared<Sim::SimpleSam>(Bytes{0x3B, 0x00}));
    ASSERT_TRUE(driver.ISO7816_powerOn(0, nullptr));
    ASSERT_TRUE(driver.ISO7816_powerOff(0));
    EXPECT_EQ(driver.ISO7816_slotState(0), 1);
    openDriver();
    // If the state had outlived the reopening, this would be 1, because the slot was switched off.
    // Forgotten, it is 0, and the question powers the card.
    EXPECT_EQ(driver.ISO7816_slotState(0), 2) << "state 0 again: asked anew";
}

} // namespace
