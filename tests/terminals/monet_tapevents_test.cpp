// The Monet side channel's tap events: the notifications the terminal simulator sends, as
// searchTag and getIdleMessages read them.
#include "MonetSideTesting.h"

#include "support/LogCapture.h"
#include "support/Process.h"

#include "sim/twn4/ModelFactory.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace MonetReader;
using test::Bytes;
using test::hex;
using test::toHex;

namespace {

// Passed to searchTag as its wait time. The number also appears inside the expected EMV log line
// below, so changing it here means changing that text as well.
constexpr int Wait = 300;

// Holds the arguments searchTag fills, started at values that a finished search should have
// replaced. Every table row expects a token other than "stale", so a search that fails to clear
// the token is caught even when no card came. A type of -1 in a row equals the starting value,
// meaning no card type was reported.
struct Search
{
    int rc = -1;
    int type = -1;
    Bytes uid;
    Bytes ats;
    Result result = static_cast<Result>(-1);
    std::string token = "stale";

    // Nothing is reset here, so a Search used twice must first be assigned Search{}, or a check
    // could pass on values from the earlier run.
    void run(SideChannelReader& reader, bool suppress = false)
    {
        rc = reader.searchTag(type, uid, ats, Wait, result, token, suppress);
    }
};

TEST(MonetTapEvents, NotificationsTable)
{
    const std::string emvWait = "[Monet] EMV card detected ===> Wait 300 ms for 'Tap Result' notification...";
    const std::string nonEmv = "[Monet] Non EMV card detected";
    const std::string malformedCard = "[Monet] Malformed Non EMV card message received";
    const std::string uid7 = "04112233445566";
    // One row: the frames queued before the search, then everything searchTag must return and log
    // for them.
    struct Case
    {
        const char* name;
        // Hex text, queued in order. A card frame is 38, four bytes, UID length and UID, L1 length
        // and bytes, L2 length and ATS, then three kind bytes. With bit 7 set in the command, a
        // status byte follows it: B8 00 reads like 38, 83 alone gives 201 for the missing status,
        // and 83 11 04 gives 200 because status 0x11 (17) is not zero.
        std::vector<std::string> frames;
        int rc;
        // The values seen in the rows are 256 for DESFire, 64 for Ultralight, 2 for type B and 512
        // for an EMV outcome. A kind that is not recognised still counts as a card: 05 05 05
        // returns 900 with type 5.
        int type;
        std::string uid;
        std::string ats;
        // For a tap result this is the fourth byte of the 53 frame negated as a signed byte: FF
        // gives 1 and F0 gives 16 (256 - 240). A missing token size turns a success into 201 but
        // leaves an error code alone, so the row with F0 keeps 16.
        int result;
        std::string token;
        // Compared as a whole list, so an extra, missing or reordered log line fails the row.
        std::vector<std::string> lines;
        bool suppress = false;
    };
    // The kind is read from the end of the frame: in the row ending AA 02010A the stray AA is
    // skipped and the ATS stays 7577. Lengths must leave those three bytes free. UID length 08
    // with five UID bytes would just fit (5 + 3 = 8) but would swallow the kind, so it is
    // malformed. After frame 50, silence, display state 2 or a foreign command is reported as a
    // DESFire card, while states 3, 6 and 9 become EMV errors 203, 205 and 204.
    const std::vector<Case> cases = {
        {"nothing", {}, 202, -1, "", "", 0, "", {}},
        {"idle states, then nothing", {"0301", "0302", "830008"}, 202, -1, "", "", 0, "", {}},
        {"DESFire", {"38 00000000 07 04112233445566 02 4403 05 7577810280 000101"}, 900, 256, uid7, "7577810280", 0, "",
         {nonEmv, "[Monet] DESFire card detected"}},
        {"DESFire with a status byte", {"B800 00000000 07 04112233445566 02 4403 05 7577810280 000101"}, 900, 256, uid7,
         "7577810280", 0, "", {nonEmv, "[Monet] DESFire card detected"}},
        {"DESFire, other reader kind", {"38 00000000 07 04112233445566 02 4403 02 7577 AA 02010A"}, 900, 256, uid7, "7577",
         0, "", {nonEmv, "[Monet] DESFire card detected"}},
        {"Ultralight 00 01 40", {"38 00000000 07 04112233445566 02 4400 00 000140"}, 900, 64, uid7, "", 0, "",
         {nonEmv, "[Monet] UL card detected"}},
        {"Ultralight 02 04 00", {"38 00000000 07 04112233445566 02 4400 00 020400"}, 900, 64, uid7, "", 0, "",
         {nonEmv, "[Monet] UL card detected"}},
        {"type B", {"38 00000000 04 11223344 00 00 02010B"}, 900, 2, "11223344", "", 0, "",
         {nonEmv, "[Monet] ISO14443_4B card detected"}},
        {"unknown kind", {"38 00000000 04 11223344 00 00 050505"}, 900, 5, "11223344", "", 0, "", {nonEmv}},
        {"ten bytes", {"38 00000000 02 1122 00 00 01"}, 201, -1, "", "", 0, "", {nonEmv, malformedCard}},
        {"UID past the end", {"38 00000000 20 0102030405 000101"}, 201, -1, "", "", 0, "", {nonEmv, malformedCard}},
        {"UID over the kind bytes", {"38 00000000 08 0102030405 000101"}, 201, -1, "", "", 0, "", {nonEmv, malformedCard}},
        {"L1 past the end", {"38 00000000 02 1122 09 00 00 000101"}, 201, -1, "", "", 0, "", {nonEmv, malformedCard}},
        {"L2 past the end", {"38 00000000 02 1122 00 05 AABB 000101"}, 201, -1, "", "", 0, "", {nonEmv, malformedCard}},
        {"EMV tap", {"50", "53 00 00 00 04 A1B2C3D4"}, 901, 512, "", "", 0, "A1B2C3D4",
         {emvWait, "[Monet] 'Tap Result' received!", "[Monet] Card OK! ===> Return Success", "[Monet] Token size: 4",
          "[Monet] EMVtoken received: A1B2C3D4"}},
        {"EMV tap refused", {"50", "53 00 01 FF 00"}, 901, 512, "", "", 1, "",
         {emvWait, "[Monet] 'Tap Result' received!", "[Monet] Error 1 received in 'Tap Result'", "[Monet] Token size: 0",
          "[Monet] Token NOT present in Tap Result ===> Return MalformedMessage!"}},
        {"EMV tap without token size", {"50", "53 00 00 00"}, 901, 512, "", "", 201, "",
         {emvWait, "[Monet] 'Tap Result' received!", "[Monet] Card OK! ===> Return Success",
          "[Monet] No token received ===> Return MalformedMessage!"}},
        {"EMV tap result cut", {"50", "53 00 00"}, 901, 512, "", "", 201, "",
         {emvWait, "[Monet] 'Tap Result' received!", "[Monet] No token received ===> Return MalformedMessage!"}},
        {"EMV tap error without token size", {"50", "D300 00 05 F0"}, 901, 512, "", "", 16, "",
         {emvWait, "[Monet] 'Tap Result' received!", "[Monet] Error 16 received in 'Tap Result'",
          "[Monet] No token received ===> Return MalformedMessage!"}},
        {"EMV, then nothing", {"50"}, 900, 256, "", "", 0, "",
         {emvWait, "[Monet] Timeout waiting for 'Tap Result'",
          "[Monet] Not supported DESFIRE card detected after timeout ===> Return nonEMVcardDetected"}},
        {"EMV, then see phone", {"50", "0306"}, 901, 512, "", "", 205, "",
         {emvWait, "[Monet] 'Display State' received with state: 0x06", "[Monet] Send SeePhone error"}},
        {"EMV, then use one card", {"50", "0303"}, 901, 512, "", "", 203, "",
         {emvWait, "[Monet] 'Display State' received with state: 0x03", "[Monet] Send UseOneCard error"}},
        {"EMV, then tap error", {"50", "830009"}, 901, 512, "", "", 204, "",
         {emvWait, "[Monet] 'Display State' received with state: 0x09", "[Monet] Send TapError error"}},
        {"EMV, then display 2", {"50", "0302"}, 900, 256, "", "", 0, "",
         {emvWait, "[Monet] 'Display State' received with state: 0x02",
          "[Monet] Not supported DESFIRE card detected ===> Return nonEMVcardDetected"}},
        {"EMV, then display without state", {"50", "03"}, 901, 512, "", "", 0, "", {emvWait}},
        {"EMV, then another frame", {"50", "C100 9100"}, 900, 256, "", "", 0, "",
         {emvWait, "[Monet] Command 0x41 received while waiting for 'Tap Result'!",
          "[Monet] Not supported DESFIRE card detected after unknown cmd ===> Return nonEMVcardDetected"}},
        {"display 3", {"0303"}, 901, 512, "", "", 203, "",
         {"[Monet] State 3 received in 'Display State' command", "[Monet] Send UseOneCard error"}},
        {"display 4", {"0304"}, 901, 512, "", "", 200, "",
         {"[Monet] State 4 received in 'Display State' command", "[Monet] Error 'Attach another card' received",
          "[Monet] Send GeneralError"}},
        {"display 4, attach error suppressed", {"0304"}, 200, 256, "", "", 0, "",
         {"[Monet] State 4 received in 'Display State' command", "[Monet] Error 'Attach another card' received",
          "[Monet] Set 'type = MIFARE_DESFire' to suppress UI message and return GeneralError"},
         true},
        {"display 5", {"0305"}, 901, 512, "", "", 200, "",
         {"[Monet] State 5 received in 'Display State' command", "[Monet] Send GeneralError error"}},
        {"display 6", {"830006"}, 901, 512, "", "", 205, "",
         {"[Monet] State 6 received in 'Display State' command", "[Monet] Send SeePhone error"}},
        {"display 7", {"0307"}, 901, 512, "", "", 200, "",
         {"[Monet] State 7 received in 'Display State' command", "[Monet] Send GeneralError error"}},
        {"display 9", {"0309"}, 901, 512, "", "", 204, "",
         {"[Monet] State 9 received in 'Display State' command", "[Monet] Send TapError error"}},
        {"display 10", {"030A"}, 901, 512, "", "", 200, "",
         {"[Monet] State 10 received in 'Display State' command", "[Monet] Send GeneralError error"}},
        {"display 8 and 11 ignored", {"0308", "030B", "03FF"}, 202, -1, "", "", 0, "", {}},
        {"error notification 52", {"52"}, 204, -1, "", "", 0, "", {"[Monet] Error notification received:"}},
        {"error notification 51", {"D100"}, 204, -1, "", "", 0, "", {"[Monet] Error notification received:"}},
        {"status missing", {"83"}, 201, -1, "", "", 0, "",
         {"[Monet] Status not found in response", "[Monet] Malformed message received",
          "[Monet] Error 201 occurred while receiving message"}},
        {"error status", {"831104"}, 200, -1, "", "", 0, "",
         {"[Monet] Erroneous status received: 17", "[Monet] Error 200 occurred while receiving message"}},
    };
    // All rows share one link and reader, so state kept by the reader carries over from row to
    // row. No SAM command is sent on it, which is why the display 4 rows expect no restart line.
    test::SimSideLink link;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : c.frames)
            ASSERT_TRUE(link.sim->notify(hex(f)));
        // Created anew for each row and after the frames are queued, so the list holds only what
        // this search logs.
        LogCapture log;
        Search s;
        s.run(link.reader, c.suppress);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(toHex(s.uid), c.uid);
        EXPECT_EQ(toHex(s.ats), c.ats);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.token, c.token);
        EXPECT_EQ(log.messages(), c.lines);
        // Whatever the case left unread is dropped before the next one.
        link.transport.dropPendingMessages();
    }
}

// The simulator's own card descriptions and EMV tap frames.
TEST(MonetTapEvents, CardsPlacedAndTappedOnTheSimulator)
{
    test::SimSideLink link;
    std::string error;
    // The first ATS byte, 06, is its length and counts itself. The reader is expected to return
    // the five bytes behind it, 7577810280.
    auto desfire = Sim::ModelFactory::card(
        R"({"kind":"simple","uid":"04112233445566","atqa":"0344","sak":"20","ats":"067577810280"})", error);
    ASSERT_TRUE(desfire) << error;
    link.sim->setTapMode(true);
    link.sim->placeCard(desfire);
    Search s;
    s.run(link.reader);
    EXPECT_EQ(s.rc, NonEMVcardDetected);
    EXPECT_EQ(s.type, 256);
    EXPECT_EQ(toHex(s.uid), "04112233445566");
    EXPECT_EQ(toHex(s.ats), "7577810280");

    auto ultralight =
        Sim::ModelFactory::card(R"({"kind":"simple","uid":"04A1A2A3A4A5A6","atqa":"4400","sak":"00"})", error);
    ASSERT_TRUE(ultralight) << error;
    link.sim->placeCard(ultralight);
    // Starts from fresh values so that the checks below cannot pass on the DESFire result.
    s = Search{};
    s.run(link.reader);
    EXPECT_EQ(s.rc, NonEMVcardDetected);
    EXPECT_EQ(s.type, 64);
    EXPECT_EQ(toHex(s.uid), "04A1A2A3A4A5A6");

    // The default a and b stand for an accepted card, as the Success check below shows; only the
    // token is filled in.
    Sim::MonetSimulator::EmvTap tap;
    tap.token = hex("0011223344556677");
    ASSERT_TRUE(link.sim->tapEmv(tap));
    s = Search{};
    s.run(link.reader);
    EXPECT_EQ(s.rc, EMVtapResult);
    EXPECT_EQ(s.type, 512);
    EXPECT_EQ(s.result, Success);
    EXPECT_EQ(s.token, "0011223344556677");

    // 0xFE is -2 as a signed byte, so the result is 2. The token set earlier is still in the frame
    // and must be returned together with the error.
    tap.b = 0xFE;
    tap.a = 1;
    ASSERT_TRUE(link.sim->tapEmv(tap));
    s = Search{};
    s.run(link.reader);
    EXPECT_EQ(s.rc, EMVtapResult);
    EXPECT_EQ(s.result, 2);
    EXPECT_EQ(s.token, "0011223344556677");
}

// State 8 keeps arriving: the search gives up after its ten "seconds" (100 ms each here).
TEST(MonetTapEvents, FailSafeEndsASearchFedWithIgnoredStates)
{
    test::SimSideLink link;
    // The frames are spaced 100 ms apart up to 1900 ms. The gap is shorter than Wait, so silence
    // cannot end the search, and the series outlasts the fail-safe limit.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(link.sim->notify(hex("0308"), 100 * i));
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    Search s;
    s.run(link.reader);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(s.rc, Timeout);
    EXPECT_EQ(s.result, Success);
    // Only a lower bound, eleven units of 100 ms, so a slow machine does not fail the test.
    EXPECT_GE(ms.count(), 1100);
    // A search that hears nothing also returns a timeout but logs nothing, so this line is what
    // proves that the fail-safe ended it.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Monet] Fail-Safe timeout occurred while waiting for card"});
}

// getIdleMessages reads at most ten frames and stops sooner once it has seen both 01 02 and 03 01,
// in either order. It returns true if a card frame was among them.
TEST(MonetTapEvents, IdleMessages)
{
    const std::string card = "38 00000000 07 04112233445566 02 4403 05 7577810280 000101";
    struct Case
    {
        const char* name;
        std::vector<std::string> frames;
        bool seen;
        bool sentinelLeft;   // the frame 03 0C behind them is still unread
        std::vector<std::string> lines;
    };
    // The sentinel marks where reading stopped. Ten end frames use up the ten reads and leave it
    // as the eleventh; nine frames of 03 00 leave one read, which takes it. The lone B8 is
    // malformed, so it does not report a card and reading goes on to the sentinel.
    const std::vector<Case> cases = {
        {"card, then end and idle", {card, "0102", "0301"}, true, true,
         {"[Monet] NonEMVcardPresent message received outside searchTag()"}},
        {"idle and end, with status bytes", {"830001", "810002"}, false, true, {}},
        {"end alone does not stop", {"0102", "0102", "0102", "0102", "0102", "0102", "0102", "0102", "0102", "0102"},
         false, true, {}},
        {"nine frames, then the sentinel", {"0300", "0300", "0300", "0300", "0300", "0300", "0300", "0300", "0300"},
         false, false, {}},
        {"a malformed card frame counts", {"B8"}, false, false,
         {"[Monet] Status not found in response", "[Monet] Malformed message received"}},
    };
    test::SimSideLink link;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : c.frames)
            ASSERT_TRUE(link.sim->notify(hex(f)));
        ASSERT_TRUE(link.sim->notify(hex("030C")));
        // Waits for data to reach the client first, since each read inside getIdleMessages(500)
        // waits only 50 ms and slow delivery could use up the reads.
        ASSERT_TRUE(link.client.available(2000));
        LogCapture log;
        EXPECT_EQ(link.reader.getIdleMessages(500), c.seen);
        auto next = link.transport.receive(200);
        // True only if the very next frame is the sentinel. Stopping too early would leave another
        // frame in front of it and fail the rows that expect true.
        EXPECT_EQ(next && toHex(next->serialize()) == "030C", c.sentinelLeft);
        EXPECT_EQ(log.messages(), c.lines);
        link.transport.dropPendingMessages();
    }
    // Ten empty waits of timeout / 10.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.reader.getIdleMessages(500));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// After a SAM APDU timed out, display state 4 restarts the daemon through systemctl, found
// first in PATH and started without a shell; the search still reports the tap outcome.
TEST(MonetTapEvents, AttachErrorAfterSamTimeoutRestartsTheDaemon)
{
    test::TempDir bin("monetpath");
    const std::string args = bin.file("args");
    // Each argument is written with a '|' behind it, which makes the argument boundaries visible.
    // The text goes to a .tmp file and is then renamed, so the polling loop below never reads a
    // half-written file.
    test::writeFile(bin.file("systemctl"), "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + args + ".tmp\"\nmv \"" + args +
                                               ".tmp\" \"" + args + "\"\n");
    // Without the execute bit the stub could not be started from PATH.
    ASSERT_EQ(::chmod(bin.file("systemctl").c_str(), 0755), 0);
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An unset
    // PATH gives null, which must not be used to build a std::string.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);

    test::SimSideLink link;
    // Without the SAM time-out: no restart.
    ASSERT_TRUE(link.sim->notify(hex("0304")));
    Search s;
    s.run(link.reader);
    EXPECT_EQ(s.rc, EMVtapResult);
    ::usleep(200 * 1000);
    // The pause above gives a wrongly started stub time to leave its file.
    EXPECT_FALSE(test::readFile(args).size());

    // With channel S silent the SAM command gets no answer and times out, which sets the flag that
    // samCmdTimeout reports. The channel is switched back on before the display state is sent.
    link.sim->setSilent(Sim::MonetSimulator::Channel::S, true);
    Bytes response;
    int sw = 0;
    EXPECT_EQ(link.reader.SAMpassThroughAPDU(1, hex("8060000000"), response, sw), Timeout);
    // The restart depends on this flag, so the rest of the test would mean nothing without it.
    ASSERT_TRUE(link.reader.samCmdTimeout());
    link.sim->setSilent(Sim::MonetSimulator::Channel::S, false);

    ASSERT_TRUE(link.sim->notify(hex("0304")));
    // Opened after the SAM exchange so that its log lines stay out of the exact comparison below.
    LogCapture log;
    s = Search{};
    s.run(link.reader);
    EXPECT_EQ(s.rc, EMVtapResult);
    EXPECT_EQ(s.result, GeneralError);
    EXPECT_EQ(s.type, 512);
    // The restart line comes between the state line and the usual error lines: the restart is
    // added to the normal handling of state 4 and does not replace it.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[Monet] State 4 received in 'Display State' command",
                                  "[Monet] State 0x04 received after SAM command timeout ===> RESTART RFID!",
                                  "[Monet] Error 'Attach another card' received",
                                  "[Monet] Send GeneralError",
                              }));
    // The stub got exactly the two arguments, and the child is reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The stub runs as a separate process and may finish after the search has returned, so its
    // file is polled. Both loops share the one ten-second deadline.
    while (test::readFile(args).empty() && std::chrono::steady_clock::now() < deadline)
        ::usleep(20 * 1000);
    EXPECT_EQ(test::readFile(args), "restart|tagsrvd|");
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        // waitid fails with ECHILD only when this process has no children left, not even a zombie.
        // WNOWAIT leaves a finished child unreaped, so the test does not do the reaping it is
        // checking for, and WNOHANG returns at once while the child still runs. Any other child of
        // the test process would keep this false.
        reaped = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
        if (!reaped)
            ::usleep(20 * 1000);
    }
    EXPECT_TRUE(reaped);
    ::setenv("PATH", oldPath.c_str(), 1);
}

// Without systemctl in PATH the search goes on with an error line.
TEST(MonetTapEvents, RestartWithoutSystemctl)
{
    // PATH is replaced by this empty directory, not extended, so a systemctl installed on the
    // machine cannot be found either.
    test::TempDir empty("monetnopath");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    test::SimSideLink link;
    link.sim->setSilent(Sim::MonetSimulator::Channel::S, true);
    Bytes response;
    int sw = 0;
    // The same SAM timeout as in the test before, needed so that display state 4 tries the
    // restart.
    EXPECT_EQ(link.reader.SAMpassThroughAPDU(1, hex("8060000000"), response, sw), Timeout);
    link.sim->setSilent(Sim::MonetSimulator::Channel::S, false);
    ASSERT_TRUE(link.sim->notify(hex("0304")));
    LogCapture log;
    Search s;
    s.run(link.reader);
    ::setenv("PATH", oldPath.c_str(), 1);
    // The failed start must not change the outcome: the search still reports the tap result.
    EXPECT_EQ(s.rc, EMVtapResult);
    // The line must be there as soon as the search returns, so the failed start is noticed during
    // the search. The ending is the system's text for ENOENT. Only this line is looked for, as the
    // usual state 4 lines are logged too.
    EXPECT_TRUE(log.contains("[Monet] Cannot start systemctl: No such file or directory"));
}

} // namespace
