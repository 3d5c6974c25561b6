// The Monet B/N command set against the terminal simulator, with the waits shortened (one
// "second" is 100 ms) except where a test says otherwise.
#include "MonetTesting.h"

#include "support/LogCapture.h"
#include "support/Process.h"

#include "Base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <tuple>

using namespace MonetReader;
using Sim::MonetSimulator;
using Datagram = MonetSimulator::Datagram;

namespace {

// Builds one scripted answer of the simulator. The delay counts from the request, not from the
// previous datagram, so delays of 300 and 600 ms put the second answer 600 ms after the request.
// In the exchanges with several answers, type 0 is an interim and type 1 ends the exchange.
Datagram reply(int delayMs, int type, MonetSimulator::Fields fields, MonetSimulator::Fields subs = {})
{
    Datagram d;
    d.delayMs = delayMs;
    d.type = type;
    d.fields = std::move(fields);
    d.subFields = std::move(subs);
    return d;
}

// Pins how the text of the result field becomes a return code. The expected values fit a number
// read after the first character: "022" gives 22, "012x" stops at the letter and gives 12, while
// "100" leaves "00" and "0-5" leaves -5, neither of them positive, so both become 201. A number
// too large for an int ends at 2147483647 instead of wrapping to something that could look like
// success.
TEST(MonetResult, ReadsTheResultField)
{
    struct Case
    {
        // Without a value the field is left out of the message altogether, which is a different
        // input from a field that is present but empty. Both must read as success.
        std::optional<std::string> r;
        int result;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0, {}},
        {"", 0, {}},
        {"000", 0, {}},
        {"001", 0, {"[Monet] Reader returned approval code: 001"}},
        {"005", 0, {"[Monet] Reader returned approval code: 005"}},
        {"009", 0, {"[Monet] Reader returned approval code: 009"}},
        {"022", 22, {"[Monet] Reader returned error: 022"}},
        {"099", 99, {"[Monet] Reader returned error: 099"}},
        {"0010", 10, {"[Monet] Reader returned error: 0010"}},
        {"012x", 12, {"[Monet] Reader returned error: 012x"}},
        // Errors without a positive number stay errors.
        {"A", 201, {"[Monet] Reader returned error: A"}},
        {"E", 201, {"[Monet] Reader returned error: E"}},
        {"100", 201, {"[Monet] Reader returned error: 100"}},
        {"0", 201, {"[Monet] Reader returned error: 0"}},
        {"0-5", 201, {"[Monet] Reader returned error: 0-5"}},
        {"00", 201, {"[Monet] Reader returned error: 00"}},
        {"0099999999999", 2147483647, {"[Monet] Reader returned error: 0099999999999"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r.value_or("<none>"));
        LogCapture log;
        auto msg = BprotocolMsg::make();
        msg->pushFID(FID_Command, "80");
        if (c.r)
            msg->pushFID(FID_Result, *c.r);
        EXPECT_EQ(BprotocolReader::getResult(*msg), c.result);
        EXPECT_EQ(log.messages(), c.lines);
    }
    // No message at all has to be told apart from a message without a result field: the first is
    // NoReply, the second is success.
    EXPECT_EQ(BprotocolReader::checkMsgResponse(nullptr), NoReply);
}

// Each of these commands is sent at most twice. A reply whose 'T' differs from the command sent,
// an error result or silence triggers the second attempt, and whatever that one brings is final,
// even if its echo differs too.
TEST(MonetCommands, GetAppInfoAndSyncTimeSendOnceMoreWhenTheEchoDiffers)
{
    enum class Op { Info, NVersion, SyncTime };
    struct Case
    {
        const char* name;
        Op op;
        // The outer list has one entry per request. A request beyond the scripted ones gets the
        // simulator's default answer, which is why "info error, then success" scripts a single
        // reply and still ends with version 2.4.17.
        std::vector<std::vector<Datagram>> scripts; // per request
        bool silent;
        int result;
        size_t requests;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"info at once", Op::Info, {}, false, 0, 1, "2.4.17"},
        {"info echo differs, second taken unchecked", Op::Info,
         {{reply(0, 1, {{'T', "81"}, {'R', "000"}, {'g', "first"}})},
          {reply(0, 1, {{'T', "81"}, {'R', "000"}, {'g', "second"}})}},
         false, 0, 2, "second"},
        {"info with an approval code", Op::Info, {{reply(0, 1, {{'T', "80"}, {'R', "005"}, {'g', "2.5"}})}}, false, 0, 1,
         "2.5"},
        {"info error, then success", Op::Info, {{reply(0, 1, {{'T', "80"}, {'R', "022"}})}}, false, 0, 2, "2.4.17"},
        {"info error twice", Op::Info,
         {{reply(0, 1, {{'T', "80"}, {'R', "022"}})}, {reply(0, 1, {{'T', "80"}, {'R', "A"}})}}, false, 201, 2, ""},
        {"info silent", Op::Info, {}, true, 202, 2, ""},
        {"N version", Op::NVersion, {}, false, 0, 1, "M1.9.3"},
        {"N version echo differs", Op::NVersion,
         {{reply(0, 1, {{'T', "91"}, {'R', "000"}, {'g', "x"}})}, {reply(0, 1, {{'T', "91"}, {'R', "000"}, {'g', "y"}})}},
         false, 0, 2, "y"},
        {"N version silent keeps the text", Op::NVersion, {}, true, 202, 2, "keep"},
        {"sync time", Op::SyncTime, {}, false, 0, 1, ""},
        {"sync time echo differs, second result", Op::SyncTime,
         {{reply(0, 1, {{'T', "80"}, {'R', "000"}})}, {reply(0, 1, {{'T', "80"}, {'R', "033"}})}}, false, 33, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::MonetLink link;
        // Info and NVersion share one command code. What separates them on the wire is the
        // protocol letter, 'B' or 'N', checked further down.
        const int code = c.op == Op::Info ? GetAppInfo : c.op == Op::NVersion ? GetAppInfo : SyncTime;
        for (const auto& s : c.scripts)
            link.sim->script(code, s);
        link.sim->setSilent(c.silent);
        LogCapture log;
        Log::setLevel(Log::Debug);
        int rc = -1;
        if (c.op == Op::Info) {
            Info info;
            // A leftover value shows that getInfo clears the version when it fails: the silent
            // case expects an empty string. getMaintenanceAppVersion behaves differently and
            // leaves the caller's text alone, hence "keep" below.
            info.version = "stale";
            rc = link.b.reader->getInfo(info);
            EXPECT_EQ(info.version, c.version);
            // These values are expected in the silent case as well, so they do not depend on a
            // reply.
            EXPECT_EQ(info.firstCount, 4);
            EXPECT_EQ(info.secondCount, 4);
            EXPECT_EQ(info.model, "Monet");
            EXPECT_EQ(info.manufacturer, "Terminal Technologies");
            // The scripted replies carry no terminal id among their fields, yet the id is expected
            // even after two errors. Only when nothing arrives does it stay at eight blanks.
            EXPECT_EQ(info.terminalId, c.silent ? "        " : "MT100042");
        } else if (c.op == Op::NVersion) {
            std::string version = "keep";
            rc = link.n.reader->getMaintenanceAppVersion(version);
            EXPECT_EQ(version, c.version);
        } else {
            rc = link.n.reader->setTerminalDateTime();
        }
        // The level goes back before the checks because a failing ASSERT_EQ leaves the function at
        // once and would otherwise carry the Debug level into later tests.
        Log::setLevel(Log::Info);
        EXPECT_EQ(rc, c.result);
        link.sim->waitRequests(c.requests, 5000);
        const auto reqs = link.sim->requests();
        ASSERT_EQ(reqs.size(), c.requests);
        for (const auto& r : reqs) {
            EXPECT_EQ(r.protocol, c.op == Op::Info ? 'B' : 'N');
            EXPECT_EQ(r.type, 1);
            EXPECT_EQ(r.command, code);
            EXPECT_EQ(r.fields.size(), 1u);
            EXPECT_TRUE(r.subFields.empty());
        }
        const char* resend = c.op == Op::SyncTime ? "[Monet] Re-sending command SyncTime..."
                                                  : "[Monet] Re-sending command GetAppInfo...";
        // The first request logs no resend line, so one request means zero lines and two requests
        // mean one.
        EXPECT_EQ(log.count(resend), c.requests - 1);
    }
}

// The clock is read before and after the call and the sent time must lie between the two. Both
// bounds are inclusive because the header has a resolution of whole seconds, so all three values
// are often equal.
TEST(MonetCommands, SyncTimeCarriesTheCurrentTimeInItsHeader)
{
    test::MonetLink link;
    const auto before = std::time(nullptr);
    ASSERT_EQ(link.n.reader->setTerminalDateTime(), 0);
    const auto after = std::time(nullptr);
    const auto reqs = link.sim->requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::tm tm{};
    ASSERT_NE(strptime(reqs[0].time.c_str(), "%y%m%d%H%M%S", &tm), nullptr) << reqs[0].time;
    // Lets mktime work out whether daylight saving applies. The zero from the initialisation would
    // claim standard time and shift the result by an hour in summer.
    tm.tm_isdst = -1;
    const auto sent = std::mktime(&tm);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
}

// The antenna switch is a single request followed by any number of interims and one final reply.
// Unlike the commands above it is not repeated, even after silence. Two limits are at work:
// silence ends the wait for a reply, and a total of 15 s ends a stream of interims. Both return
// 202, but only the total limit logs the timeout line.
TEST(MonetCommands, TermClessWaitsForTheFinalReply)
{
    struct Case
    {
        const char* name;
        std::vector<Datagram> script;
        bool silent;
        int result;
        bool timeoutLine;
    };
    std::vector<Datagram> endless;
    // Interims every 400 ms keep the exchange alive beyond the shortened total of 1500 ms, so it
    // is the total limit that ends it and not a gap between replies.
    for (int ms = 0; ms <= 2000; ms += 400)
        endless.push_back(reply(ms, 0, {{'T', "45"}, {'R', "000"}}));
    const std::vector<Case> cases = {
        {"interim at 3 s, final at 6 s", {reply(300, 0, {{'R', "000"}}), reply(600, 1, {{'R', "000"}})}, false, 0, false},
        {"final at once", {reply(0, 1, {})}, false, 0, false},
        {"interims past 15 s", endless, false, 202, true},
        {"final after 15 s",
         {reply(0, 0, {}), reply(400, 0, {}), reply(800, 0, {}), reply(1200, 0, {}), reply(1650, 0, {}),
          reply(1700, 1, {})},
         false, 202, true},
        {"silence", {}, true, 202, false},
        {"already in tap mode", {reply(0, 1, {{'R', "030"}})}, false, 0, false},
        {"terminal error", {reply(0, 0, {}), reply(100, 1, {{'R', "017"}})}, false, 17, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::MonetLink link;
        link.sim->script(TermCless, c.script);
        link.sim->setSilent(c.silent);
        LogCapture log;
        // Result "030" counts as success here, since it says that the terminal is already in tap
        // mode. A final reply without any result field is a success too.
        EXPECT_EQ(link.b.reader->switchAntenna(), c.result);
        EXPECT_EQ(log.contains("[Monet] Timeout occurred during antenna switching"), c.timeoutLine);
        link.sim->waitRequests(1, 5000);
        const auto reqs = link.sim->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].command, TermCless);
        EXPECT_EQ(reqs[0].subFields, (MonetSimulator::Fields{{'c', "3"}}));
    }
}

TEST(MonetCommands, TermClessAtTheTerminalsRealDurations)
{
    // Turns the shortening of the waits off, so this test really takes about six seconds.
    test::MonetLink link(false);
    link.sim->script(TermCless, {reply(3000, 0, {{'R', "000"}}), reply(6000, 1, {{'R', "000"}})});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.b.reader->switchAntenna(), 0);
    // Proves that the interim at 3 s did not end the call. The bound sits 100 ms below the final
    // reply's delay to allow for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5900));
}

// The reader keeps its own tap mode flag, and the simulator has a separate one. The steps below
// build on each other: the request counts are cumulative, and each step relies on the flags left
// by the one before, so moving or inserting a call changes the numbers that follow.
TEST(MonetCommands, TapModeStartAndStop)
{
    test::MonetLink link;
    auto& r = *link.b.reader;
    auto sent = [&] { return link.sim->requests().size(); };
    LogCapture log;

    EXPECT_EQ(r.enableRF(), 0);
    EXPECT_EQ(r.enableRF(), 0); // no traffic: the reader knows it is in tap mode
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(link.sim->requests()[0].fields, (MonetSimulator::Fields{{'T', "85"}, {'k', "2"}}));
    EXPECT_TRUE(log.contains("Tap Mode already enabled ===> Return Success"));
    EXPECT_TRUE(r.tapMode());

    EXPECT_EQ(r.disableRF(), 0);
    EXPECT_FALSE(r.tapMode());
    EXPECT_EQ(r.enableRF(), 0);
    link.sim->waitRequests(3, 5000);
    // Start, stop and start again make three requests. The second enableRF was answered from the
    // flag and sent nothing.
    EXPECT_EQ(sent(), 3u);

    // A lost reply is asked for once more.
    EXPECT_EQ(r.disableRF(), 0);
    // An empty script means that the next start request gets no answer. The repeat falls back to
    // the default answer and succeeds: three requests so far, plus the stop, the lost start and
    // its repeat, make six.
    link.sim->script(TapModeStart, {});
    EXPECT_EQ(r.enableRF(), 0);
    link.sim->waitRequests(6, 5000);
    EXPECT_EQ(sent(), 6u);

    // The terminal's "already" answers count as success.
    r.disableRF();
    // Puts the simulator in tap mode while the reader's flag is clear, so enableRF does send a
    // request and meets the "already" answer. Further down the same is done the other way round
    // for disableRF.
    link.sim->setTapMode(true);
    log.clear();
    EXPECT_EQ(r.enableRF(), 0);
    EXPECT_TRUE(r.tapMode());
    EXPECT_TRUE(log.contains("[Monet] Already in Tap Mode ===> Return Success"));
    link.sim->setTapMode(false);
    EXPECT_EQ(r.disableRF(), 0);
    EXPECT_TRUE(log.contains("[Monet] Not in Tap mode (Already disabled) ===> Return Success"));

    // handshake: "030" is the normal answer in tap mode.
    link.sim->setTapMode(true);
    EXPECT_EQ(r.handshake(), 0);
    EXPECT_TRUE(log.contains("[Monet] Normal response when in Tap-In mode ===> Return Success"));

    // Silence: a start is sent twice and fails; a stop clears the flag all the same.
    const size_t before = sent();
    link.sim->setTapMode(false);
    link.sim->setSilent(true);
    EXPECT_EQ(r.enableRF(), NoReply);
    EXPECT_FALSE(r.tapMode());
    link.sim->waitRequests(before + 2, 5000);
    EXPECT_EQ(sent(), before + 2);
    link.sim->setSilent(false);
    ASSERT_EQ(r.enableRF(), 0);
    // The reader is in tap mode at this point. Clearing the flag although the stop went unanswered
    // means that a later enableRF sends a request again instead of reporting success from an
    // outdated flag.
    link.sim->setSilent(true);
    EXPECT_EQ(r.disableRF(), NoReply);
    EXPECT_FALSE(r.tapMode());
    EXPECT_EQ(r.handshake(), NoReply);
    // Other terminal errors are returned and leave the flag clear.
    link.sim->setSilent(false);
    link.sim->script(TapModeStart, {reply(0, 1, {{'R', "041"}})});
    EXPECT_EQ(r.enableRF(), 41);
    EXPECT_FALSE(r.tapMode());
}

// Makes repeatable text from the 95 printable ASCII characters, space to '~'. The output of
// mt19937 is fixed by the C++ standard for a given seed. Random characters compress poorly, so the
// gzip size grows with the length, which the search below depends on.
std::string tripText(size_t length, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s;
    for (size_t i = 0; i < length; ++i)
        s += static_cast<char>(' ' + gen() % 95);
    return s;
}

// A trip text whose encoded form has exactly `encoded` characters.
std::string tripTextEncodedTo(size_t encoded)
{
    // Tries lengths until the encoded size fits exactly. Padded Base64 grows in steps of four: 256
    // characters hold 190 to 192 bytes of gzip data and 260 hold 193 to 195, so 260 is the
    // smallest size above the limit. If no length fits, the result is empty, which the caller must
    // check.
    for (size_t n = 100; n < 400; ++n) {
        const std::string t = tripText(n, 7);
        if (Base64::encode(BprotocolReader::gzip(t)).size() == encoded)
            return t;
    }
    return {};
}

// The poll is sent whatever the state of the trip data. Data that is empty or too long is left out
// of the request and decides the return code, but the card data of the reply is still handed over.
TEST(MonetCommands, TapModePollHandsOverTheTripData)
{
    const std::string at256 = tripTextEncodedTo(256);
    const std::string at260 = tripTextEncodedTo(260);
    ASSERT_FALSE(at256.empty());
    ASSERT_FALSE(at260.empty());
    std::string typical = "T=2026-12-18T03:00:00;Z=1-2;P=ADULT;N=1;F=290;C=EUR;O=VORN;D=MAIN-ST;L=LINE-7;V=v3;"
                          "S=00042;K=SINGLE;Q=1;R=0;B=0;X=";
    // The text above has 114 characters, so this appends 36 zeros as the value of X.
    typical.resize(150, '0');

    MonetSimulator::Tap noBrand;
    noBrand.brand = "";
    struct Case
    {
        const char* name;
        std::string trip;
        std::optional<MonetSimulator::Tap> tap;
        std::vector<Datagram> script; // empty: the default answer
        bool silent;
        // The trip data error outranks a missing reply: silence without trip data gives
        // NoTicketsSelected, not NoReply.
        int result;
        bool tripSent;
        // The values expected to be appended, in fixed positions: UID, token, brand and masked
        // card number. A reply that lacks a field still yields an empty string in its place, as
        // the terminal error case shows with "", "T", "", "P". Without a reply nothing is
        // appended.
        std::vector<std::string> cardData;
        std::vector<std::string> lines; // must be logged
    };
    const std::vector<std::string> full = {"04A1B2C3D4E5F6", "TKN0123456789ABCDEF", "VISA", "476173******0119"};
    const std::vector<Case> cases = {
        {"150 characters", typical, {}, {}, false, 0, true, full, {"//Add Base64 data to message"}},
        {"256 Base64 characters go", at256, {}, {}, false, 0, true, full, {"tripDataBase64(256): " + Base64::encode(BprotocolReader::gzip(at256))}},
        {"260 are too many", at260, {}, {}, false, TripDataTooBig, false, full,
         {"tripData > 256 bytes! ===> Return ERROR: TripDataTooBig"}},
        {"no trip data", "", {}, {}, false, NoTicketsSelected, false, full,
         {"No tripData received! ===> Return ERROR: NoTicketsSelected"}},
        {"no brand", typical, noBrand, {}, false, 0, true, {"04A1B2C3D4E5F6", "TKN0123456789ABCDEF", "", "476173******0119"}, {}},
        {"terminal error, card data kept", typical, {}, {reply(0, 1, {{'R', "055"}, {'1', "T"}, {'P', "P"}})}, false, 55,
         true, {"", "T", "", "P"}, {"An error occured during EMV transaction completion: 55"}},
        {"silent", typical, {}, {}, true, NoReply, true, {}, {"[Monet] No Card Data Received!"}},
        {"silent without trip data", "", {}, {}, true, NoTicketsSelected, false, {}, {"[Monet] No Card Data Received!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::MonetLink link;
        if (c.tap)
            link.sim->setTap(*c.tap);
        // An empty list must not be passed on, because the simulator would take it as "do not
        // answer" instead of using its default reply.
        if (!c.script.empty())
            link.sim->script(TapModePoll, c.script);
        link.sim->setSilent(c.silent);
        LogCapture log;
        // An entry already in the vector shows that the call appends to it and does not replace
        // its contents.
        std::vector<std::string> cardData = {"earlier"};
        EXPECT_EQ(link.b.reader->completeEMVtransaction(c.trip, cardData), c.result);
        std::vector<std::string> expected = {"earlier"};
        expected.insert(expected.end(), c.cardData.begin(), c.cardData.end());
        EXPECT_EQ(cardData, expected);
        ASSERT_TRUE(link.sim->waitRequests(1, 5000));
        const auto req = link.sim->requests().at(0);
        EXPECT_EQ(req.command, TapModePoll);
        EXPECT_EQ(req.fields.size(), 1u);
        if (c.tripSent) {
            ASSERT_EQ(req.subFields.size(), 1u);
            EXPECT_EQ(req.subFields[0].first, 'F');
            EXPECT_LE(req.subFields[0].second.size(), 256u);
            // Compares the text as the simulator recovered it from the field, so compression and
            // encoding are checked as a round trip. The request is recorded in the silent cases
            // too.
            EXPECT_EQ(link.sim->tripTexts(), std::vector<std::string>{c.trip});
        } else {
            EXPECT_TRUE(req.subFields.empty());
            EXPECT_TRUE(link.sim->tripTexts().empty());
        }
        for (const auto& l : c.lines)
            EXPECT_TRUE(log.contains(l)) << l;
        if (!c.silent) {
            EXPECT_TRUE(log.contains("[Monet] Card Data Received:"));
            EXPECT_TRUE(log.contains("[Monet] UID: " + c.cardData[0]));
            EXPECT_TRUE(log.contains("[Monet] CardBrand: " + c.cardData[2]));
        }
    }
}

TEST(MonetCommands, TapModePeekReadsTheToken)
{
    test::MonetLink link;
    std::vector<std::string> data;
    EXPECT_EQ(link.b.reader->getEMVcardToken(data), 0);
    EXPECT_EQ(data, (std::vector<std::string>{"TKN0123456789ABCDEF", "2712", "476173******0119"}));
    link.sim->setSilent(true);
    LogCapture log;
    EXPECT_EQ(link.b.reader->getEMVcardToken(data), NoReply);
    // The same vector is used again: a call without a reply neither clears the three earlier
    // values nor adds to them.
    EXPECT_EQ(data.size(), 3u);
    EXPECT_TRUE(log.contains("An error occured during token retrieval: 202"));
    EXPECT_TRUE(log.contains("[Monet] No Card Data Received!"));
}

// The two exchanges that accept interims, switchAntenna and updateParamsFirmware, report a failed
// send as NotSent. The others report it as NoReply, the same code as for silence.
TEST(MonetCommands, FailedSendsGive200Or202)
{
    UDPClient client; // never connected
    UDPServer server;
    BprotocolTransport transport(client, server, "127.0.0.2");
    BprotocolReader reader(transport);
    // With a wait of a minute per reply, any call that waited after a failed send would show up as
    // a very slow test.
    reader.timing().replyMs = 60000; // a failed send never waits
    bool will = false, might = false;
    EXPECT_EQ(reader.switchAntenna(), NotSent);
    EXPECT_EQ(reader.updateParamsFirmware(will, 300, {}, might), NotSent);
    EXPECT_EQ(reader.enableRF(), NoReply);
    EXPECT_EQ(reader.disableRF(), NoReply);
    EXPECT_EQ(reader.handshake(), NoReply);
    Info info;
    EXPECT_EQ(reader.getInfo(info), NoReply);
    EXPECT_EQ(reader.setTerminalDateTime(), NoReply);
}

using Step = std::tuple<int, int, int>;

// What one call of updateParamsFirmware returned and reported: the progress steps as percent,
// minutes and seconds left, and the requested sleeps in milliseconds.
struct CallParamsRun
{
    int result;
    std::vector<Step> progress;
    std::vector<int> sleeps;
};

// Runs one update attempt and records it. The sleep function is replaced by one that only notes
// the duration, so the minute's wait for a reboot costs no time. The two flags are passed through
// by reference because they must survive from one attempt to the next.
CallParamsRun callParams(test::MonetLink& link, bool& will, bool& might, int limit = 300)
{
    CallParamsRun run;
    link.n.reader->setSleep([&](int ms) { run.sleeps.push_back(ms); });
    run.result = link.n.reader->updateParamsFirmware(
        will, limit, [&](int p, int m, int s) { run.progress.emplace_back(p, m, s); }, might);
    return run;
}

// A notice uses result "099" together with a text in 'g'. In this exchange it is not treated as a
// failure: the text decides what happens, and the download can go on.
Datagram notice(const std::string& text, int type = 0)
{
    return reply(0, type, {{'R', "099"}, {'g', text}});
}

// Every message moves the progress on by one step, the final one included: 95 interims and the
// final reply make 96 steps, between the initial 0 and the closing 100.
TEST(MonetCallParams, ProgressFollowsTheMessagesUpTo95)
{
    test::MonetLink link;
    std::vector<Datagram> script;
    for (int i = 0; i < 95; ++i)
        script.push_back(reply(i, 0, {{'R', "000"}}));
    script.push_back(reply(100, 1, {{'R', "000"}}));
    link.sim->script(CallParams, script);
    bool will = false, might = false;
    LogCapture log;
    const auto run = callParams(link, will, might);
    EXPECT_EQ(run.result, 0);

    std::vector<Step> expected = {{0, 0, 0}};
    // Up to step 49 the remaining time is 1 min plus 50 - k seconds, so step 49 shows 1:01. From
    // step 50 it is 109 - k seconds, so step 50 shows 0:59 and step 94 shows 0:15. Steps 95 and 96
    // both stay at 95 percent and 0:15.
    for (int k = 1; k <= 96; ++k)
        expected.emplace_back(k <= 49 ? Step{k, 1, 50 - k} : k <= 94 ? Step{k, 0, 109 - k} : Step{95, 0, 15});
    expected.emplace_back(100, 0, 0);
    EXPECT_EQ(run.progress, expected);
    EXPECT_EQ(run.progress[50], (Step{50, 0, 59}));
    EXPECT_TRUE(log.contains("[Monet] TMS update successful!"));

    // The request and the acknowledgement, both on the N protocol.
    ASSERT_TRUE(link.sim->waitRequests(2, 5000));
    const auto reqs = link.sim->requests();
    EXPECT_EQ(reqs[0].fields, (MonetSimulator::Fields{{'T', "90"}, {'V', "1"}}));
    EXPECT_EQ(reqs[0].type, 1);
    EXPECT_EQ(reqs[0].protocol, 'N');
    // The acknowledgement repeats the command without the 'V' field and goes out as type 0, which
    // is what tells it from the request.
    EXPECT_EQ(reqs[1].fields, (MonetSimulator::Fields{{'T', "90"}}));
    EXPECT_EQ(reqs[1].type, 0);
    EXPECT_EQ(reqs[1].protocol, 'N');
    EXPECT_EQ(link.sim->acknowledgements(), 1u);
}

TEST(MonetCallParams, WillRebootWaitsAMinuteInSixSteps)
{
    test::MonetLink link;
    link.sim->script(CallParams, {notice("Will reboot"), reply(50, 1, {{'R', "000"}})});
    bool will = false, might = false;
    LogCapture log;
    auto run = callParams(link, will, might);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(will);
    EXPECT_EQ(run.sleeps, std::vector<int>(6, 10000));
    // The notice itself is step 1. Each 10 s sleep is preceded by a step, from 50 percent with 50
    // s left to 95 with none. The final message then stays at 95 instead of falling back to step
    // 2, and 100 closes the run.
    const std::vector<Step> expected = {{0, 0, 0},   {1, 1, 49},  {50, 0, 50}, {60, 0, 40}, {70, 0, 30},
                                        {80, 0, 20}, {90, 0, 10}, {95, 0, 0},  {95, 0, 0},  {100, 0, 0}};
    EXPECT_EQ(run.progress, expected);
    EXPECT_TRUE(log.contains("[Monet] WARNING: RFID Device will reboot. Waiting for 1 min..."));
    EXPECT_TRUE(log.contains("[Monet] 1 min elapsed! Continue waiting for N2 message ..."));
    link.sim->waitRequests(2, 5000);
    EXPECT_EQ(link.sim->acknowledgements(), 1u);

    // Once per sequence of attempts: the flag belongs to the caller.
    link.sim->script(CallParams, {notice("Will reboot"), reply(50, 1, {{'R', "000"}})});
    log.clear();
    // The flag is still set from the first run, so the same notice no longer causes a wait.
    run = callParams(link, will, might);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.sleeps.empty());
    EXPECT_TRUE(log.contains("[Monet] Reader reboot notification received: Will reboot ===> Continue downloading"));
}

// The first "Might reboot" notice tries to create a marker file in the configured directory and,
// if that works, ends the exchange with FirmwareFileCreated. If the file cannot be created, the
// update carries on and returns 0. The path is joined correctly with or without a trailing '/'.
TEST(MonetCallParams, MightRebootCreatesTheFirmwareMarkerOnce)
{
    test::TempDir dir("monet");
    const std::string fw = dir.file("fw");
    ASSERT_EQ(::mkdir(fw.c_str(), 0755), 0);
    struct Case
    {
        const char* name;
        std::string config; // "" : no configuration file
        bool flagBefore;
        int result;
        bool created;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"directory without '/'", R"({"rfid": {"firmwarePath": ")" + fw + R"("}})", false, FirmwareFileCreated, true,
         {"[Monet] Reader FW udate notification received (might reboot) ===> Create MonetFW.mfh to continue downloading",
          "[Monet] Creating Monet FW file " + fw + "/MonetFW.mfh"}},
        {"directory with '/'", R"({"rfid": {"firmwarePath": ")" + fw + R"(/"}})", false, FirmwareFileCreated, true,
         {"[Monet] Creating Monet FW file " + fw + "/MonetFW.mfh"}},
        {"second notice only logs", R"({"rfid": {"firmwarePath": ")" + fw + R"("}})", true, 0, false,
         {"[Monet] Reader reboot notification received: Might reboot ===> Continue downloading"}},
        {"no configuration", "", false, 0, false,
         {"[Monet] Failed to create Monet FW file", "[Monet] Failed to display taskbar ===> Continue downloading ..."}},
        {"not JSON", "{rfid", false, 0, false, {"[Monet] Failed to create Monet FW file"}},
        {"no firmware path", R"({"rfid": {"firmwarePath": 7}})", false, 0, false, {"[Monet] Failed to create Monet FW file"}},
        {"directory missing", R"({"rfid": {"firmwarePath": ")" + fw + R"(/none"}})", false, 0, false,
         {"[Monet] Failed to create Monet FW file"}},
        {"other notice", "", false, 0, false,
         {"[Monet] Reader reboot notification received: Might reboot later ===> Continue downloading"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((fw + "/MonetFW.mfh").c_str());
        // All cases share these two paths, so both files are removed first. Otherwise a marker or
        // configuration from the previous case would decide the outcome of this one.
        const std::string configPath = dir.file("daemon.conf");
        ::unlink(configPath.c_str());
        if (!c.config.empty())
            test::writeFile(configPath, c.config);
        test::MonetLink link;
        link.n.reader->setConfigPath(configPath);
        const std::string text = std::string(c.name) == "other notice" ? "Might reboot later" : "Might reboot";
        link.sim->script(CallParams, {notice(text), reply(50, 1, {{'R', "000"}})});
        bool will = false, might = c.flagBefore;
        LogCapture log;
        const auto run = callParams(link, will, might);
        EXPECT_EQ(run.result, c.result);
        // The flag is set even when creating the file failed, so the attempt is made once per
        // sequence. Only the exact text counts: "Might reboot later" leaves the flag clear.
        EXPECT_EQ(might, text == "Might reboot");
        EXPECT_EQ(::access((fw + "/MonetFW.mfh").c_str(), F_OK) == 0, c.created);
        for (const auto& l : c.lines)
            EXPECT_TRUE(log.contains(l)) << l;
        // 902 ends the exchange without the acknowledgement.
        if (c.result == FirmwareFileCreated) {
            // The run stops right after the notice, at step 1, and does not report 100.
            EXPECT_EQ(run.progress.back(), (Step{1, 1, 49}));
        } else {
            link.sim->waitRequests(2, 5000);
            EXPECT_EQ(link.sim->acknowledgements(), 1u);
        }
    }
}

TEST(MonetCallParams, TimeLimitErrorsAndSilence)
{
    {
        SCOPED_TRACE("only interims until the time limit has passed");
        test::MonetLink link;
        std::vector<Datagram> script;
        // Interims every 100 ms up to 2900 ms leave no gap that could pass for silence, so the
        // time limit is what ends the exchange.
        for (int ms = 0; ms < 3000; ms += 100)
            script.push_back(reply(ms, 0, {}));
        link.sim->script(CallParams, script);
        bool will = false, might = false;
        const auto start = std::chrono::steady_clock::now();
        const auto run = callParams(link, will, might, 1);
        // Unlike the antenna switch, reaching the time limit counts as success here: progress goes
        // to 100 and the acknowledgement is sent.
        EXPECT_EQ(run.result, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2800));
        EXPECT_EQ(run.progress.back(), (Step{100, 0, 0}));
        link.sim->waitRequests(2, 5000);
        EXPECT_EQ(link.sim->acknowledgements(), 1u);
    }
    {
        SCOPED_TRACE("terminal error");
        test::MonetLink link;
        // The error arrives in an interim, not in a final reply, and still ends the exchange at
        // once, without an acknowledgement.
        link.sim->script(CallParams, {reply(0, 0, {}), reply(10, 0, {{'R', "013"}})});
        bool will = false, might = false;
        EXPECT_EQ(callParams(link, will, might).result, 13);
        EXPECT_EQ(link.sim->acknowledgements(), 0u);
    }
    {
        SCOPED_TRACE("silence");
        test::MonetLink link;
        link.sim->setSilent(true);
        bool will = false, might = false;
        const auto run = callParams(link, will, might);
        EXPECT_EQ(run.result, NoReply);
        // The wait that brought no message is reported as step 1 as well, but 100 is not reached.
        EXPECT_EQ(run.progress, (std::vector<Step>{{0, 0, 0}, {1, 1, 49}}));
    }
}

} // namespace
