// The link to a TWN4 reader through the reader facade and the simulated reader on a pty, set
// up and disturbed with the simulator's control commands: a late answer, a line end split
// over two writes, an unplugged and a silent reader. After each, every exchange must again
// get its own answer.
#include "nfc/DESFire.h"
#include "nfc/NFCReader.h"
#include "nfc/Ultralight.h"
#include "nfc/elatec/PRS.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

using NFC::Bytes;
using testsync::Ms;
using testsync::msSince;
using testsync::SteadyClock;

namespace {

const Bytes kDesfireUid{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
const Bytes kUltralightUid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const char* const kDesfire = R"({"cmd":"place","card":{"kind":"desfire","uid":"04A1B2C3D4E5F6"}})";
const char* const kUltralight = R"({"cmd":"place","card":{"kind":"ultralight-c","uid":"04112233445566"}})";
const Bytes kSamAtr{0x3B, 0x00, 0x11};
const char* const kSam = R"({"cmd":"insertSam","slot":0,"sam":{"kind":"simple","atr":"3B0011"}})";

const char* modeName(int mode)
{
    switch (mode) {
    case PRS::Binary: return "Binary";
    case PRS::BinaryCrc: return "BinaryCrc";
    case PRS::Ascii: return "Ascii";
    default: return "AsciiCrc";
    }
}

class Twn4Link : public ::testing::Test {
protected:
    void TearDown() override { NFC::Reader::setDriverFactory({}); }

    void start(int mode)
    {
        NFC::Reader::setDriverFactory({});
        // A link, as a daemon is given: it stays the reader's name when a plug makes a new pty.
        link = std::filesystem::temp_directory_path() / ("twn4-link-" + std::to_string(::getpid()));
        sim = std::make_unique<Sim::Twn4Simulator>(core, mode, link.string());
        ASSERT_TRUE(sim->start()) << sim->error();
    }

    void cmd(const std::string& line)
    {
        const auto answer = nlohmann::json::parse(control.handle(line));
        ASSERT_TRUE(answer.value("ok", false)) << line << ": " << answer.dump();
    }

    void open()
    {
        ASSERT_TRUE(reader.open(sim->path(), 115200)) << reader.error().what();
    }

    // Delays the next answer on `medium` well past the driver's 1 s read time-out, runs the
    // exchange that must fail for it, then waits until the simulator has sent that answer: it
    // is on the line when the next exchange starts, which must drop it. A delay just past the
    // time-out would not be late for a test thread that the scheduler holds back between its
    // request and its read.
    void lateAnswerTo(const char* medium, const std::function<void()>& exchange)
    {
        cmd(std::string(R"({"cmd":"fault","kind":"delay","value":2500,"medium":")") + medium + "\"}");
        const uint64_t before = sim->answers();
        exchange();
        EXPECT_TRUE(testsync::waitUntil([&] { return sim->answers() > before && sim->answers() == sim->requests(); }))
            << "the late answer was not sent";
    }

    // A search that must find the card with this UID, typed as T.
    template <typename T>
    std::shared_ptr<T> find(const Bytes& uid)
    {
        auto tag = reader.searchTag(1000);
        if (!tag) {
            ADD_FAILURE() << "no card found";
            return nullptr;
        }
        EXPECT_EQ(tag->uid(), uid);
        auto typed = std::dynamic_pointer_cast<T>(tag);
        EXPECT_NE(typed, nullptr) << "card of type " << tag->type();
        return typed;
    }

    Twn4Testing::PatientProbes probes;
    LogCapture log;
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Sim::Control control{core};
    std::filesystem::path link;
    std::unique_ptr<Sim::Twn4Simulator> sim;
    NFC::Reader reader;
};

class Twn4LinkEveryMode : public Twn4Link, public ::testing::WithParamInterface<int> {};

// A delayed card, SAM or reader-function answer fails its own exchange only.
TEST_P(Twn4LinkEveryMode, ALateAnswerNeverReachesALaterRequest)
{
    start(GetParam());
    cmd(kSam);
    cmd(kDesfire);
    open();

    // A slow SAM power-on: the slot looks empty this once; the late ATR is no card.
    lateAnswerTo("sam", [&] { EXPECT_TRUE(reader.isSlotEmpty(0)); });
    find<NFC::DESFire>(kDesfireUid);
    EXPECT_FALSE(reader.isSlotEmpty(0));
    const auto sam = reader.turnOnSam(0);
    ASSERT_NE(sam, nullptr);
    EXPECT_EQ(sam->atr(), kSamAtr);

    // A slow card answer: the removal and a new card are seen as they are.
    auto desfire = find<NFC::DESFire>(kDesfireUid);
    ASSERT_NE(desfire, nullptr);
    std::vector<uint32_t> aids;
    lateAnswerTo("card", [&] { EXPECT_NE(desfire->getApplicationIDs(aids), 0u); });
    cmd(R"({"cmd":"remove"})");
    EXPECT_FALSE(reader.iso14443()->checkPresence());
    EXPECT_EQ(reader.searchTag(100), nullptr);
    cmd(kUltralight);
    find<NFC::Ultralight>(kUltralightUid);

    // A slow reader function fails; the next one gets its own answer. And status() tries again
    // after a try that got nothing.
    lateAnswerTo("reader", [&] { EXPECT_FALSE(reader.beep(50, 2600, 70, 0)); });
    EXPECT_TRUE(reader.beep(50, 2600, 70, 0));
    cmd(R"({"cmd":"fault","kind":"lostAnswer","medium":"reader"})");
    EXPECT_TRUE(reader.status());
    EXPECT_TRUE(log.contains("[ElatecDriver] WARN: status() failed, attempt : 1 of 3"));
    find<NFC::Ultralight>(kUltralightUid);
    EXPECT_EQ(core->pendingFaults(), 0u);
}

// Unplugged, the reader is seen lost at once, searches give up at once, and a reopen after
// plugging it back works; a silent reader is lost after the driver's three tries.
TEST_P(Twn4LinkEveryMode, ALostReaderIsSeenThroughTheFacade)
{
    start(GetParam());
    EXPECT_FALSE(reader.status()) << "no driver";
    cmd(kDesfire);
    open();
    EXPECT_TRUE(reader.status());

    auto t0 = SteadyClock::now();
    cmd(R"({"cmd":"unplug"})");
    ASSERT_TRUE(testsync::waitUntil([&] { return !reader.status(); }, Ms(10000)));
    EXPECT_LT(msSince(t0), 3000) << "an unplugged line fails at once, no time-outs";
    t0 = SteadyClock::now();
    EXPECT_EQ(reader.searchTag(8000), nullptr);
    EXPECT_LT(msSince(t0), 4000) << "a search stops at the first failure of the line";
    EXPECT_TRUE(reader.isOpen()) << "isOpen only says that a driver is held";

    cmd(R"({"cmd":"plug"})");
    ASSERT_TRUE(testsync::waitUntil([&] { return std::filesystem::exists(link); }, Ms(10000)));
    open();
    EXPECT_TRUE(reader.status());
    find<NFC::DESFire>(kDesfireUid);

    cmd(R"({"cmd":"silent"})");
    t0 = SteadyClock::now();
    EXPECT_FALSE(reader.status());
    EXPECT_GE(msSince(t0), 3000) << "three tries, each waiting for a time-out";
    cmd(R"({"cmd":"silent","on":false})");
    EXPECT_TRUE(reader.status());
    find<NFC::DESFire>(kDesfireUid);
}

INSTANTIATE_TEST_SUITE_P(Modes, Twn4LinkEveryMode,
                         ::testing::Values(PRS::Binary, PRS::BinaryCrc, PRS::Ascii, PRS::AsciiCrc),
                         [](const auto& info) { return std::string(modeName(info.param)); });

struct SplitCase {
    int mode;
    int gapMs;
};

class Twn4LinkSplitLineEnd : public Twn4Link, public ::testing::WithParamInterface<SplitCase> {};

// The reader sends CR, then LF in a write of its own: still one line end.
TEST_P(Twn4LinkSplitLineEnd, IsOneLineEnd)
{
    start(GetParam().mode);
    cmd(R"({"cmd":"set","lineEndSplit":)" + std::to_string(GetParam().gapMs) + "}");
    cmd(kSam);
    open();
    EXPECT_EQ(reader.firmware(), core->version());
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(reader.searchTag(100), nullptr) << round;
        cmd(kDesfire);
        auto desfire = find<NFC::DESFire>(kDesfireUid);
        ASSERT_NE(desfire, nullptr);
        EXPECT_TRUE(reader.iso14443()->checkPresence());
        cmd(kUltralight);
        find<NFC::Ultralight>(kUltralightUid);
        cmd(R"({"cmd":"remove"})");
        EXPECT_TRUE(reader.status());
    }
    EXPECT_FALSE(reader.isSlotEmpty(0));
    const auto sam = reader.turnOnSam(0);
    ASSERT_NE(sam, nullptr);
    EXPECT_EQ(sam->atr(), kSamAtr);
}

INSTANTIATE_TEST_SUITE_P(Gaps, Twn4LinkSplitLineEnd,
                         ::testing::Values(SplitCase{PRS::Ascii, 0}, SplitCase{PRS::Ascii, 1},
                                           SplitCase{PRS::AsciiCrc, 0}, SplitCase{PRS::AsciiCrc, 5}),
                         [](const auto& info) {
                             return std::string(modeName(info.param.mode)) + "Gap" +
                                    std::to_string(info.param.gapMs) + "ms";
                         });

} // namespace
