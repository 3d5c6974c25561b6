// The cVend command layer and driver against the independent Python terminal on TCP: the
// reply waits, a late answer dropped before the next request, replies with missing tags,
// the configuration tags, the firmware update on the same connection (in a child process:
// the transfer takes over standard input and output), and the driver's open, info, status
// and exception handling.
#include "Log.h"
#include "TCPClient.h"
#include "nfc/NFCReader.h"
#include "sim/cvend/CVendSimulator.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/T2151Testing.h"
#include "terminals/Terminals.h"
#include "terminals/cvend/Driver.h"
#include "terminals/cvend/Reader.h"
#include "terminals/cvend/Transport.h"
#include "zmodem/Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace terminaltest;
using nlohmann::json;

namespace {

// A reply payload built tag by tag, as hex for the peer's script.
struct Tlv {
    // Has to be declared, since the copy constructor below suppresses the implicit one.
    Tlv() = default;
    // A copy gets a message of its own.
    Tlv(const Tlv& o) : m(cvend::Message::make(o.m->serialize())) {}
    // Goes through the serialised bytes like the copy constructor, so a tag added to one object
    // later does not show up in the other.
    Tlv& operator=(const Tlv& o)
    {
        m = cvend::Message::make(o.m->serialize());
        return *this;
    }
    cvend::MessagePtr m = cvend::Message::make();
    // Appends one tag and returns the object, so replies are written as chains. Each tag takes one
    // byte, its length two: ok().i(32, 1, 1) gives 02 0001 00 20 0001 01, eight bytes.
    Tlv& i(int tag, int size, int value)
    {
        m->pushInt(tag, size, value);
        return *this;
    }
    Tlv& s(int tag, const std::string& value)
    {
        m->pushStr(tag, value);
        return *this;
    }
    Tlv& v(int tag, const Bytes& value)
    {
        m->pushVec(tag, value);
        return *this;
    }
    // The payload alone. The peer's "send" step puts the frame around it, while "raw" steps give
    // their bytes as they are.
    std::string hex() const { return terminaltest::hex(m->serialize()); }
};

// The inner pair starts with a string, so nlohmann builds an object with one key. The scripts
// around these steps use json::array explicitly, to stay arrays whatever they hold.
json expect() { return json{{"expect", "frame"}}; }
json send(const Tlv& t) { return json{{"send", t.hex()}}; }
json pause(int ms) { return json{{"sleep", ms}}; }

// A zero result and no tag 1. The reader accepts such a reply for whatever command it waits for; a
// reply is dropped as late when its tag 1 names another command.
Tlv ok() { return Tlv{}.i(2, 1, 0); }

struct Connection {
    // The members are built in the order of their declaration below: the client before the
    // transport that refers to it, the transport before the reader. Moving them would hand out
    // references to objects not yet built.
    explicit Connection(int port) : transport(client), reader(transport)
    {
        client.connect("127.0.0.1", static_cast<uint16_t>(port));
    }
    ~Connection() { client.close(); }
    TCPClient client;
    cvend::Transport transport;
    cvend::Reader reader;
};

double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

using Op = std::function<int(cvend::Reader&)>;

// Drops the slot state, because the wait test compares the return code alone. The plain signature
// lets it serve as an Op.
int slotStatus(cvend::Reader& r)
{
    bool present = false;
    return r.getSlotStatus(1, present);
}

// The rows put an answer on either side of each wait. A slot command still takes one after 1500 ms
// and has given up by 2500 ms; a ping keeps to the caller's 300 ms; a search waits twice its
// search time, so 400 ms takes an answer after 650 ms but not after 1100 ms.
TEST(CvendReader, ReplyWaits)
{
    struct Case {
        const char* name;
        Op op;
        int delay;
        int result;
    };
    // Binds the search time by value and returns an operation on the reader, so the rows differ in
    // a number and not in code.
    const auto search = [](int t) {
        return [t](cvend::Reader& r) {
            int type = 0;
            Bytes uid, ats;
            return r.searchTag(t, type, uid, ats);
        };
    };
    const auto ping = [](int t) { return [t](cvend::Reader& r) { return r.ping({0xDE, 0xAD, 0xBE, 0xEF}, t); }; };
    // Tag 20 is present but empty. Left out, it would make the search return BrokenReply instead
    // of Ok.
    const Tlv searchReply = ok().i(18, 1, 1).v(19, {1, 2, 3, 4}).v(20, {});
    const std::vector<std::tuple<Case, Tlv>> cases{
        {{"slot command answered after 1500 ms", slotStatus, 1500, cvend::Ok}, ok().i(32, 1, 1)},
        {{"slot command answered after 2500 ms", slotStatus, 2500, cvend::NoReply}, ok().i(32, 1, 1)},
        {{"enableRF answered after 1500 ms", [](cvend::Reader& r) { return r.enableRF(); }, 1500, cvend::Ok}, ok()},
        {{"ping waits the caller's 300 ms: 100", ping(300), 100, cvend::Ok}, ok()},
        {{"ping waits the caller's 300 ms: 600", ping(300), 600, cvend::NoReply}, ok()},
        {{"searchTag 400 waits 800: 650", search(400), 650, cvend::Ok}, searchReply},
        {{"searchTag 400 waits 800: 1100", search(400), 1100, cvend::NoReply}, searchReply},
    };
    for (const auto& [c, reply] : cases) {
        SCOPED_TRACE(c.name);
        // The pause stands after the expected frame, so the delay runs from the arrival of the
        // request and not from the connection.
        Peer peer(LinkKind::Tcp, json::array({expect(), pause(c.delay), send(reply)}));
        Connection conn(peer.port());
        EXPECT_EQ(c.op(conn.reader), c.result);
        // Compared as std::string, since == on two char pointers compares addresses. The request
        // must carry the caller's 400 ms (0x190), not the 800 ms the reader waits.
        if (c.name == std::string("searchTag 400 waits 800: 650")) {
            const std::string req = peer.request();
            // Tag 16 carries the search time in four bytes.
            EXPECT_NE(req.find("100004" "00000190"), std::string::npos) << req;
        }
    }
}

// An answer that arrives after its operation gave up is dropped; the next request gets
// its own answer.
TEST(CvendReader, LateAnswerIsDroppedBeforeTheNextRequest)
{
    LogCapture log;
    Log::setLevel(Log::Debug);
    Peer peer(LinkKind::Tcp, json::array({expect(), pause(2400), send(ok().i(32, 1, 1)), expect(), send(ok().i(32, 1, 0))}));
    Connection conn(peer.port());
    bool present = false;
    EXPECT_EQ(conn.reader.getSlotStatus(1, present), cvend::NoReply);
    // The first call gives up between 1500 and 2400 ms, so this sleep ends at 2500 ms or later. By
    // then the answer sent at 2400 ms has arrived and lies unread when the second request is about
    // to go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The late answer says 1 and the right one 0. Starting from true, the false checked below can
    // come from the second answer alone.
    present = true;
    EXPECT_EQ(conn.reader.getSlotStatus(1, present), cvend::Ok);
    EXPECT_FALSE(present);
    // The level belongs to the whole process, so it is put back for the tests that follow.
    Log::setLevel(Log::Info);
    bool logged = false;
    // 13 bytes are the eight of the late payload plus five of its frame: three in front and two
    // behind.
    for (const auto& l : log.withPrefix("[cvend] "))
        logged = logged || l.find("Discarded 13 bytes") != std::string::npos;
    EXPECT_TRUE(logged);
}

// An answer that comes after its operation gave up and after the next request went out
// (the drop before the write cannot see it) names its own command in tag 1: it is dropped,
// the wait for the right answer goes on without starting over, and every later operation gets
// its own answer. The 'r' 'z' stand-in is no late answer and still reaches the operation.
TEST(CvendReader, LateAnswerAfterTheNextRequestIsDroppedByItsCommand)
{
    using Step = std::function<void(cvend::Reader&)>;
    // The response starts as 0xEE, which no answer here carries, so a call without a reply must be
    // seen to leave it untouched.
    const auto tdx4 = [](int result, Bytes want) -> Step {
        return [=](cvend::Reader& r) {
            Bytes response{0xEE};
            EXPECT_EQ(r.TDX4({0x30, 0x04}, response), result);
            EXPECT_EQ(response, result == cvend::Ok ? want : Bytes{0xEE});
        };
    };
    const auto slot = [](int result, bool want) -> Step {
        return [=](cvend::Reader& r) {
            // Starts as the opposite of what is wanted, so an Ok that did not write the state
            // fails.
            bool present = !want;
            EXPECT_EQ(r.getSlotStatus(1, present), result);
            if (result == cvend::Ok) {
                EXPECT_EQ(present, want);
            }
        };
    };
    const auto search = [](int result, Bytes want) -> Step {
        return [=](cvend::Reader& r) {
            int type = 0;
            Bytes uid, ats;
            EXPECT_EQ(r.searchTag(300, type, uid, ats), result);
            if (result == cvend::Ok) {
                EXPECT_EQ(uid, want);
            }
        };
    };
    // The peer's bare 'r' 'z' reaches the reader as a reply with tag 1 = 7 and no result tag.
    // Although 7 is not the 17 of enableRF, it is not dropped as late; reading the missing result
    // then throws.
    const Step rzThrows = [](cvend::Reader& r) {
        try {
            r.enableRF();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "missing tag type: int");
        }
    };
    // Answers naming their command, as the terminal sends them.
    const auto answer = [](int code) { return Tlv{}.i(1, 1, code).i(2, 1, 0); };
    // The codes are the ones the drop lines name: 19 for a search, 34 for TDX4 and 48 for the slot
    // state. Different data, 0xBB and 0xCC, tell two TDX4 answers apart.
    const Tlv searchA = answer(19).i(18, 1, 1).v(19, {1, 2, 3, 4}).v(20, {});
    const Tlv tdx4B = answer(34).v(21, {0xBB});
    const Tlv tdx4C = answer(34).v(21, {0xCC});
    const Tlv slotIn = answer(48).i(32, 1, 1);
    const Tlv slotOut = answer(48).i(32, 1, 0);
    struct Case {
        const char* name;
        // Two expect steps in a row hold the first answer back until the second request has been
        // read, so the drop before the write cannot have met it.
        json script;
        std::vector<Step> steps;
        // The debug line of the drop.
        const char* dropped;
    };
    // In the second row the slot answer comes 1000 + 700 = 1700 ms after its request, within the
    // wait. In the third it comes after 1500 + 900 = 2400 ms: a wait begun anew by the drop at
    // 1500 ms would still be running and would take it, so NoReply shows that the first deadline
    // holds. That slot answer is then late itself and meets the TDX4 request already sent, which
    // must drop it as command 48.
    const std::vector<Case> cases{
        {"a search answered once the next request is out, just before that one's answer",
         json::array({expect(), expect(), send(searchA), send(tdx4B), expect(), send(slotIn)}),
         {search(cvend::NoReply, {}), tdx4(cvend::Ok, {0xBB}), slot(cvend::Ok, true)},
         "Dropped an answer to command 19 while waiting for command 34"},
        {"the late answer in the middle of the next wait, the own one later within it",
         json::array({expect(), expect(), pause(1000), send(tdx4B), pause(700), send(slotIn), expect(), send(tdx4C)}),
         {tdx4(cvend::NoReply, {}), slot(cvend::Ok, true), tdx4(cvend::Ok, {0xCC})},
         "Dropped an answer to command 34 while waiting for command 48"},
        {"a dropped answer does not start the wait over; two late in a row",
         json::array({expect(), expect(), pause(1500), send(tdx4B), pause(900), send(slotIn), expect(), send(tdx4C),
                      expect(), send(slotOut)}),
         {tdx4(cvend::NoReply, {}), slot(cvend::NoReply, false), tdx4(cvend::Ok, {0xCC}), slot(cvend::Ok, false)},
         "Dropped an answer to command 48 while waiting for command 34"},
        {"the 'r' 'z' stand-in after a dropped answer still reaches the operation",
         json::array({expect(), expect(), send(tdx4B), json{{"raw", "727A"}}, expect(), send(tdx4C)}),
         {tdx4(cvend::NoReply, {}), rzThrows, tdx4(cvend::Ok, {0xCC})},
         "Dropped an answer to command 34 while waiting for command 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Log::setLevel(Log::Debug);
        Peer peer(LinkKind::Tcp, c.script);
        Connection conn(peer.port());
        // All steps share one connection, so an answer left unread by one step would reach the
        // next.
        for (const auto& step : c.steps)
            step(conn.reader);
        Log::setLevel(Log::Info);
        bool logged = false;
        for (const auto& l : log.withPrefix("[cvend] "))
            logged = logged || l.find(c.dropped) != std::string::npos;
        EXPECT_TRUE(logged) << c.dropped;
    }
}

// The same against the simulated terminal: its answer to one command goes out late, while
// the host already waits for the next; from then on each operation reads its own answer.
TEST(CvendReader, OperationsAfterALateSimulatorAnswerGetTheirOwn)
{
    // lateMs must exceed the wait of the late operation, 900 against 600 ms and 2600 against 2000
    // ms, so that the first call ends with NoReply.
    struct Case {
        const char* name;
        int code;
        int lateMs;
        std::function<int(cvend::Reader&)> late;
    };
    const std::vector<Case> cases{
        {"a search (waits 600 ms) answered after 900 ms", 19, 900,
         [](cvend::Reader& r) {
             int type = 0;
             Bytes uid, ats;
             return r.searchTag(300, type, uid, ats);
         }},
        {"getInfo (waits 2000 ms) answered after 2600 ms", 1, 2600,
         [](cvend::Reader& r) {
             cvend::Info info;
             return r.getInfo(info);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::CVendSimulator sim;
        ASSERT_TRUE(sim.start()) << sim.error();
        Connection conn(sim.port());
        // Set before the call, and tied to the code of the command that is to be answered late.
        sim.terminal().injectFault({Sim::T2151Terminal::Fault::Kind::Late, c.code, {}, c.lateMs});
        EXPECT_EQ(c.late(conn.reader), cvend::NoReply);
        // One leftover answer would shift the replies after it by one. Three different commands,
        // run twice, would show that shift as a wrong result or wrong texts.
        for (int round = 0; round < 2; ++round) {
            cvend::Status status;
            status.statusFlag = true;
            EXPECT_EQ(conn.reader.getStatus(status), cvend::Ok);
            EXPECT_EQ(status.hardwareStatus, cvend::HardwareStatus::Ok);
            EXPECT_EQ(conn.reader.ping({0xDE, 0xAD, 0xBE, 0xEF}, 1000), cvend::Ok);
            cvend::Info info;
            EXPECT_EQ(conn.reader.getInfo(info), cvend::Ok);
            EXPECT_EQ(info.manufacturer, "FEIG");
            EXPECT_EQ(info.model, "cVend");
        }
        // Closes the host's end first; the destructor of conn would do so after the simulator has
        // stopped.
        conn.client.close();
        sim.stop();
    }
}

TEST(CvendReader, MissingReplyTags)
{
    // Each check fills its outputs with marker values first, so it can tell a field the reply
    // wrote from one the reader left as it was.
    struct Case {
        const char* name;
        Tlv reply;
        std::function<void(cvend::Reader&)> check;
    };
    // Tags 3 to 7 are the slot count, the LED count, the firmware, the manufacturer and the model.
    // getInfo needs them all for Ok; the update texts in tag 35 may be missing.
    const Tlv info = ok().i(3, 1, 4).i(4, 1, 3).s(5, "1.0.6").s(6, "FEIG").s(7, "cVend");
    // A missing tag has one of three effects. Without the result tag 2 the call throws; without a
    // needed data tag it returns BrokenReply but keeps what it did read; without an optional one
    // it returns Ok and leaves the field alone. Two tags 35 are told apart by their order alone,
    // the application first.
    const std::vector<Case> cases{
        {"only tag 1 = 7 (the 'r' 'z' stand-in) throws", Tlv{}.i(1, 1, 7),
         [](cvend::Reader& r) {
             try {
                 r.enableRF();
                 ADD_FAILURE() << "no exception";
             } catch (const std::runtime_error& e) {
                 EXPECT_STREQ(e.what(), "missing tag type: int");
             }
         }},
        {"getInfo without tag 35 keeps the update texts", info,
         [](cvend::Reader& r) {
             cvend::Info i;
             i.appUpdateResult = "old app";
             i.sysUpdateResult = "old sys";
             EXPECT_EQ(r.getInfo(i), cvend::Ok);
             EXPECT_EQ(i.model, "cVend");
             EXPECT_EQ(i.appUpdateResult, "old app");
             EXPECT_EQ(i.sysUpdateResult, "old sys");
         }},
        {"getInfo with 3, 4, 5 only gives 2, still reads tag 35",
         ok().i(3, 1, 4).i(4, 1, 3).s(5, "1.0.6").s(35, "OK").s(35, "none"),
         [](cvend::Reader& r) {
             cvend::Info i;
             i.manufacturer = "kept";
             // The manufacturer is missing, yet tag 35 behind it is still read: a broken reply
             // does not end the reading at the first gap.
             EXPECT_EQ(r.getInfo(i), cvend::BrokenReply);
             EXPECT_EQ(i.count, 4);
             EXPECT_EQ(i.ledCount, 3);
             EXPECT_EQ(i.firmware, "1.0.6");
             EXPECT_EQ(i.manufacturer, "kept");
             EXPECT_EQ(i.appUpdateResult, "OK");
             EXPECT_EQ(i.sysUpdateResult, "none");
         }},
        {"getInfo: first tag 35 application, second system", Tlv(info).s(35, "app done").s(35, "sys failed"),
         [](cvend::Reader& r) {
             cvend::Info i;
             EXPECT_EQ(r.getInfo(i), cvend::Ok);
             EXPECT_EQ(i.appUpdateResult, "app done");
             EXPECT_EQ(i.sysUpdateResult, "sys failed");
         }},
        {"searchTag without tag 20 gives 2 with type and UID", ok().i(18, 1, 1).v(19, {4, 0x11, 0x22}),
         [](cvend::Reader& r) {
             int type = 0;
             Bytes uid, ats{9};
             // The type and UID are already stored when the missing tag 20 is noticed, so a caller
             // must not take changed outputs for success.
             EXPECT_EQ(r.searchTag(300, type, uid, ats), cvend::BrokenReply);
             EXPECT_EQ(type, 1);
             EXPECT_EQ(uid, (Bytes{4, 0x11, 0x22}));
             EXPECT_EQ(ats, Bytes{9});
         }},
        {"a terminal's non-zero result is returned as it is", Tlv{}.i(2, 1, 9),
         [](cvend::Reader& r) {
             Bytes response{7};
             // The terminal's own code 9 passes through unchanged, and the response is not
             // touched.
             EXPECT_EQ(r.TDX4({1, 2}, response), 9);
             EXPECT_EQ(response, Bytes{7});
         }},
        {"getConfig reads tags 33 and 34", ok().s(33, "mode=a").i(34, 2, 0x1234),
         [](cvend::Reader& r) {
             cvend::Config c;
             EXPECT_EQ(r.getConfig(c), cvend::Ok);
             EXPECT_EQ(c.configText, "mode=a");
             EXPECT_EQ(c.configNumber, 0x1234);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copy: each Tlv holds its own message.
        Tlv reply = c.reply;
        Peer peer(LinkKind::Tcp, json::array({expect(), send(reply)}));
        Connection conn(peer.port());
        c.check(conn.reader);
    }
}

// The request is compared from hex digit 6, past the three bytes in front of the payload, for 28
// digits: 4 + 5 + 5 = 14 bytes. The two closing bytes of the frame are left out. Tags 33 and 34
// appear as 21 and 22.
TEST(CvendReader, SetConfigSendsTags33And34)
{
    Peer peer(LinkKind::Tcp, json::array({expect(), send(ok())}));
    Connection conn(peer.port());
    EXPECT_EQ(conn.reader.setConfig({"ab", 0x0102}), cvend::Ok);
    // 01 0001 04 | 21 0002 "ab" | 22 0002 0102
    EXPECT_EQ(peer.request().substr(6, 28), "010001042100026162220002" "0102");
}

// updateFirmware in a child process; the outcome comes back through a pipe.
struct FirmwareOutcome {
    // 0 means that the child ran the update and reported back, 3 that it could not connect, 4 that
    // its report did not fit into one write. The other fields count for something after a 0 alone.
    int exitStatus = -1;
    int result = -1;
    bool reboot = false;
    std::vector<std::array<int, 3>> progress;
};

// The child opens a connection of its own, runs the update and writes one text into the pipe: the
// result and the reboot flag on the first line, then a line of three numbers per progress call,
// such as "0 1" and "100 0 0". The parent turns it back into a FirmwareOutcome.
FirmwareOutcome runUpdate(int port, const std::string& file, int resultTimeout, bool rebootBefore, bool closeFirst,
                          const std::string& errPath)
{
    int p[2];
    if (::pipe(p) != 0)
        return {};
    // Without the flushes the child would inherit unwritten output and could put it out a second
    // time, on the standard output that the transfer uses.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The child's standard error goes to a file, which the tests print when its exit status is
        // not 0.
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        Log::open("cvend-firmware", true, false);
        Log::setLevel(Log::Debug);
        TCPClient client;
        try {
            client.connect("127.0.0.1", static_cast<uint16_t>(port));
        } catch (...) {
            ::_exit(3);
        }
        cvend::Transport transport(client);
        cvend::Reader reader(transport);
        // 0 leaves the reader's own result time-out in place.
        if (resultTimeout > 0)
            reader.setFirmwareResultTimeout(resultTimeout);
        // Closed after the connect has succeeded, so the update itself has to notice the closed
        // connection.
        if (closeFirst)
            client.close();
        bool reboot = rebootBefore;
        std::string calls;
        // The child's memory is a copy, so the calls are gathered as text for the pipe instead of
        // in the parent's vector.
        const int result = reader.updateFirmware(file, 90, reboot, [&](int a, int b, int c) {
            calls += std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + "\n";
        });
        const std::string out = std::to_string(result) + " " + (reboot ? "1" : "0") + "\n" + calls;
        // The child leaves with _exit on every path, which skips the exit handlers and stdio
        // buffers inherited from the test program.
        if (::write(p[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            ::_exit(4);
        ::_exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Ends when the last write end is closed, which is why the parent has closed its own above.
    // Reading before the wait for the exit also keeps a long report from blocking the child on a
    // full pipe.
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    FirmwareOutcome o;
    o.exitStatus = zmtest::waitExit(pid, 120000);
    std::istringstream in(text);
    int reboot = 0;
    in >> o.result >> reboot;
    o.reboot = reboot != 0;
    std::array<int, 3> call;
    // Takes whole triples and stops at the end of the text.
    while (in >> call[0] >> call[1] >> call[2])
        o.progress.push_back(call);
    return o;
}

TEST(CvendReader, FirmwareUpdateOnTheSameConnection)
{
    // The update command: tag 1 = 7, tag 16 = 10000 in four bytes, tag 17 = 1 in two.
    const std::string command = "1A0010010001071000040000271011000200019F48";
    // zmodem holds extra keys for the transfer step and after the steps that follow it. result and
    // reboot are the expected outcome; arrives tells whether the whole file must be in the store.
    struct Case {
        const char* name;
        json zmodem;
        json after;
        int resultTimeout;
        bool rebootBefore;
        bool closeFirst;
        int result;
        bool reboot;
        bool arrives;
    };
    // rebootBefore is the flag's value before the call. A reply without tag 17 must leave it, so
    // that case runs once from true and once from false. The broken-off transfer also starts from
    // true and must end so, while the row without a result shortens the wait to 500 ms.
    const std::vector<Case> cases{
        {"result asks for a reboot", json::object(), json::array({send(ok().i(17, 1, 1))}), 0, false, false, 0, true, true},
        {"result without tag 17 leaves the flag", json::object(), json::array({send(ok())}), 0, true, false, 0, true, true},
        {"result without tag 17 leaves it clear", json::object(), json::array({send(ok())}), 0, false, false, 0, false, true},
        {"non-zero result", json::object(), json::array({send(Tlv{}.i(2, 1, 4))}), 0, false, false, 4, false, true},
        {"no result", json::object(), json::array(), 500, false, false, cvend::NoReply, false, true},
        {"transfer broken off", json{{"abort", 8000}}, json::array(), 0, true, false, cvend::TransferFailed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so a file received in an earlier one cannot pass for this
        // row's.
        test::TempDir store("cvend-store");
        test::TempDir work("cvend-fw");
        const std::string file = work.file("app-2.0.tar.gz");
        test::writeFile(file, zmtest::randomBytes(40000, 11));
        // The row's extra keys come first and the store path is added to them: the broken-off row
        // becomes one step with both "abort" and "zmodem".
        json step = c.zmodem;
        step["zmodem"] = store.path();
        json script = json::array({step});
        for (const auto& s : c.after)
            script.push_back(s);
        Peer peer(LinkKind::Tcp, script);
        const auto o = runUpdate(peer.port(), file, c.resultTimeout, c.rebootBefore, c.closeFirst, work.file("child.err"));
        // Stops here when the child failed, since the values after it would be defaults.
        ASSERT_EQ(o.exitStatus, 0) << test::readFile(work.file("child.err"));
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.reboot, c.reboot);
        // The command frame first, then the sender's "rz\r".
        EXPECT_EQ(peer.next("ZSTART "), command + "727A0D");
        if (c.arrives) {
            EXPECT_EQ(peer.next("RZ "), "0");
            EXPECT_EQ(test::readFile(store.file("app-2.0.tar.gz")), test::readFile(file));
        }
        // back() on an empty vector is undefined, hence the assert. The last progress call is 100,
        // 0, 0 in every row, the broken-off transfer included.
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(o.progress.back(), (std::array<int, 3>{100, 0, 0}));
    }
}

TEST(CvendReader, FirmwareUpdateOnAClosedConnectionGives6)
{
    // The script is empty: the peer is needed for the connect alone, and the child closes its end
    // before the update begins.
    Peer peer(LinkKind::Tcp, json::array());
    test::TempDir work("cvend-fw");
    const std::string file = work.file("app.tar.gz");
    test::writeFile(file, zmtest::randomBytes(100, 1));
    const auto o = runUpdate(peer.port(), file, 0, false, true, work.file("child.err"));
    ASSERT_EQ(o.exitStatus, 0) << test::readFile(work.file("child.err"));
    EXPECT_EQ(o.result, cvend::TransferFailed);
}

// A listening socket that counts the connections it is offered, without accepting any
// answer: the driver's numeric-address test must come before any connection.
struct Listener {
    // The port stays 0 in the address, so the kernel picks a free one and getsockname reads it
    // back. The socket is non-blocking so that accepted() can empty the queue without hanging.
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // The kernel completes connections up to the backlog without an accept, so attempts made
    // earlier are still queued and can be counted afterwards. Each is closed as it is counted, so
    // a second call reports new ones alone.
    int accepted()
    {
        int n = 0;
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n)
            ::close(c);
        return n;
    }
    int fd;
    int port;
};

// A host name, an IPv6 address, a device path, five number groups and an empty text are all turned
// down quickly and with an empty error text. That differs from a failed connection, which sets
// one.
TEST(CvendDriver, OpenRefusesWhatIsNotANumericAddress)
{
    Listener listener;
    for (const std::string address : {"terminal.example", "::1", "/dev/ttyUSB0", "127.0.0.1.5", ""}) {
        SCOPED_TRACE(address);
        CVendRemote::Driver driver;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(driver.open(address, listener.port, &error));
        EXPECT_LT(msSince(t0), 50.0);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(driver.isOpen());
    }
    EXPECT_EQ(listener.accepted(), 0);
}

TEST(CvendDriver, OpenFailures)
{
    {
        SCOPED_TRACE("nothing listening");
        int port;
        {
            // Its destructor closes the socket at the end of the block, which leaves a port number
            // where nothing listens any more.
            Listener gone;
            port = gone.port;
        }
        CVendRemote::Driver driver;
        std::string error;
        EXPECT_FALSE(driver.open("127.0.0.1", port, &error));
        EXPECT_NE(error, "");
    }
    {
        SCOPED_TRACE("a peer that never answers");
        Peer peer(LinkKind::Tcp, json::array({pause(5000)}));
        CVendRemote::Driver driver;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(driver.open("127.0.0.1", peer.port(), &error));
        const double ms = msSince(t0);
        // The lower bound shows that the driver did wait for an answer; the upper one lies far
        // below the peer's pause of 5000 ms. The connection itself succeeded, so the error text
        // stays empty.
        EXPECT_GE(ms, 180.0);
        EXPECT_LT(ms, 1500.0);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(driver.isOpen());
    }
    {
        SCOPED_TRACE("description read fails");
        // open() makes two requests. The first is answered well here, so the failure comes from
        // the second, the description, with its result 1.
        Peer peer(LinkKind::Tcp, json::array({expect(), send(ok()), expect(), send(Tlv{}.i(2, 1, 1))}));
        CVendRemote::Driver driver;
        EXPECT_FALSE(driver.open("127.0.0.1", peer.port(), nullptr));
        EXPECT_FALSE(driver.isOpen());
    }
    {
        SCOPED_TRACE("description reply without its result");
        LogCapture log;
        // The reader throws on this reply; the driver must catch that, log it and let open()
        // return false with the connection closed.
        Peer peer(LinkKind::Tcp, json::array({expect(), send(ok()), expect(), json{{"raw", "727A"}}}));
        CVendRemote::Driver driver;
        EXPECT_FALSE(driver.open("127.0.0.1", peer.port(), nullptr));
        EXPECT_FALSE(driver.isOpen());
        EXPECT_TRUE(log.contains("[cvend] ERROR: missing tag type: int"));
    }
}

TEST(CvendDriver, OpenInfoStatusAndRzReplies)
{
    LogCapture log;
    const Tlv info = ok().i(3, 1, 4).i(4, 1, 3).s(5, "1.0.6").s(6, "FEIG").s(7, "cVend").s(35, "OK").s(35, "none");
    // The steps follow the calls below: two requests from open(), then status, enableRF, the slot
    // state and disableRF. info() has no step because it answers from what open() read; a request
    // of its own would use up the status reply and shift the rest.
    Peer peer(LinkKind::Tcp, json::array({expect(), send(ok()), expect(), send(info),
                                          // status: hardware fault
                                          expect(), send(ok().i(8, 1, 1).i(9, 1, 0).i(10, 1, 0)),
                                          // enableRF answered by "rz"
                                          expect(), json{{"raw", "727A"}},
                                          // a slot state answered by "rz"
                                          expect(), json{{"raw", "727A"}},
                                          // the driver goes on with its own answer
                                          expect(), send(ok())}));
    CVendRemote::Driver driver;
    // Only the first "localhost" stands for the loopback address.
    ASSERT_TRUE(driver.open("localhost", peer.port(), nullptr));
    EXPECT_TRUE(driver.isOpen());
    const auto i = driver.info();
    EXPECT_EQ(i.type, NFC::Driver::Local);
    EXPECT_EQ(i.manufacturer, "FEIG");
    EXPECT_EQ(i.model, "cVend");
    EXPECT_EQ(i.firmware, "1.0.6");
    EXPECT_EQ(i.numberOfSlots, 4);
    EXPECT_EQ(i.numberOfLEDs, 3);
    EXPECT_EQ(i.appUpdateResult, "OK");
    EXPECT_EQ(i.sysUpdateResult, "none");
    EXPECT_EQ(i.deviceUID, "n/a");
    // The exchange succeeds with result 0, but tag 8 = 1 reports a hardware fault, and that alone
    // makes the status false.
    EXPECT_FALSE(driver.status());
    EXPECT_TRUE(log.contains("[cvend] ERROR: Hardware status : (1) Hardware Fault"));
    // The driver turns the reader's exception into the plain failure value of each call, false
    // here and 0 for the slot state, and logs one error line for each, which makes the two counted
    // below.
    EXPECT_FALSE(driver.enableRF());
    EXPECT_EQ(driver.ISO7816_slotState(1), 0);
    EXPECT_EQ(log.count("[cvend] ERROR: missing tag type: int"), 2u);
    EXPECT_TRUE(driver.disableRF());
    driver.close();
    EXPECT_FALSE(driver.isOpen());
}

TEST(CvendDriver, OnlyTheFirstLocalhostIsReplaced)
{
    Listener listener;
    CVendRemote::Driver driver;
    std::string error;
    EXPECT_FALSE(driver.open("localhostlocalhost", listener.port, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace

// The facade offers a numeric address to the cVend driver first and takes the terminal.
TEST(CvendFacade, NumericAddressFindsTheTerminal)
{
    // The facade picks among registered drivers, so this has to come before open().
    Terminals::registerDrivers();
    Log::setLevel(Log::Debug);
    LogCapture log;
    const Tlv info = ok().i(3, 1, 4).i(4, 1, 3).s(5, "1.0.6").s(6, "FEIG").s(7, "cVend").s(35, "OK").s(35, "none");
    // After the two replies open() needs, the peer echoes, so further requests of the facade, up
    // to its close, still find an answer.
    Peer peer(LinkKind::Tcp, json::array({expect(), send(ok()), expect(), send(info), json{{"serve", "echo"}}}));
    NFC::Reader reader;
    ASSERT_TRUE(reader.open("127.0.0.1:" + std::to_string(peer.port()), 9600)) << reader.error().what();
    EXPECT_TRUE(log.contains("[NFCReader] Found 'FEIG' device : 1.0.6"));
    EXPECT_EQ(reader.model(), "cVend");
    EXPECT_EQ(reader.numberOfSlots(), 4);
    EXPECT_TRUE(reader.close());
    Log::setLevel(Log::Info);
}
