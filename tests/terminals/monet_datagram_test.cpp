// The Monet B/N datagram: body codec as tables, the header, and the transport against the
// simulator and against the independent Python peer.
#include "MonetTesting.h"

#include "support/LogCapture.h"
#include "support/Process.h"

#include "Base64.h"
#include "DateTime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

using MonetReader::BprotocolMsg;
using MonetReader::BprotocolTransport;
using Fields = std::vector<BprotocolMsg::FIDandValue>;

namespace {

// Kept apart from the literals because a hex escape swallows the hex digits after it: "\x1C9"
// would be read as one escape, not as FS followed by '9'.
const std::string FS(1, '\x1C');
const std::string GS(1, '\x1D');

// One row of the parsing table. For an invalid body the two lists hold what was read before the
// error, so a row checks how far the parser got as well as its verdict.
struct BodyCase
{
    const char* name;
    std::string body;
    bool valid;
    Fields fields;
    Fields subFields;
    const char* errorLine; // nullptr: no error line
};

// The rows fix these rules: the first byte is skipped whatever it is, the next is an id, and the
// value runs to the next separator. An empty value is fine in the middle of a body, but an id as
// the very last byte is an error. A '9' field opens the sub-field list, and from there both GS and
// FS separate entries, which is why T80 after "uX" lands in subFields.
TEST(MonetBody, ParsesAsTheTerminalWritesIt)
{
    const std::vector<BodyCase> cases = {
        {"success reply", FS + "T80" + FS + "R" + FS + "g1.2", true, {{'T', "80"}, {'R', ""}, {'g', "1.2"}}, {}, nullptr},
        {"empty body", "", true, {}, {}, nullptr},
        {"ends in FS and an id", FS + "T80" + FS + "R", false, {{'T', "80"}}, {}, "[Monet] Invalid FID list detected"},
        {"two bytes only", FS + "T", false, {}, {}, "[Monet] Invalid FID list detected"},
        {"empty values", FS + "T" + FS + "R5", true, {{'T', ""}, {'R', "5"}}, {}, nullptr},
        {"'9' and two bytes", FS + "9" + GS + "u", false, {}, {}, "[Monet] Invalid sFID list detected"},
        {"'9' and one byte", FS + "9" + GS, false, {}, {}, "[Monet] Invalid sFID list detected"},
        {"one sub-field", FS + "9" + GS + "u04A1", true, {}, {{'u', "04A1"}}, nullptr},
        {"FS separates sub-fields after '9'", FS + "9" + GS + "uX" + FS + "T80", true, {}, {{'u', "X"}, {'T', "80"}},
         nullptr},
        {"sub-field list ends in a separator", FS + "9" + GS + "uX" + GS, false, {}, {{'u', "X"}},
         "[Monet] Invalid sFID list detected"},
        {"sub-field list ends in a separator and an id", FS + "9" + GS + "uX" + GS + "c", false, {}, {{'u', "X"}},
         "[Monet] Invalid sFID list detected"},
        {"fields before '9' stay", FS + "R000" + FS + "9" + GS + "c3" + GS + "FAB", true, {{'R', "000"}},
         {{'c', "3"}, {'F', "AB"}}, nullptr},
        {"empty sub-field value", FS + "9" + GS + "u" + GS + "c3", true, {}, {{'u', ""}, {'c', "3"}}, nullptr},
        {"first byte not FS", "XT80" + FS + "R000", true, {{'T', "80"}, {'R', "000"}}, {}, nullptr},
        {"any byte as separator", "\x01T8\x1CR", false, {{'T', "8"}}, {}, "[Monet] Invalid FID list detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each row, opened before the parse, so lines from an earlier row
        // can't satisfy or spoil this one.
        LogCapture log;
        auto msg = BprotocolMsg::make(c.body);
        EXPECT_EQ(msg->valid(), c.valid);
        EXPECT_EQ(msg->fields(), c.fields);
        EXPECT_EQ(msg->subFields(), c.subFields);
        if (c.errorLine) {
            // Compares the whole list, so a second error line for the same body would fail too.
            EXPECT_EQ(log.messages(), std::vector<std::string>{c.errorLine});
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

// Builds a message by pushes, checks the exact bytes, then reads it back. Order and duplicates
// count: the two R fields must both be written, in the order pushed.
TEST(MonetBody, SerialisesAndPops)
{
    auto msg = BprotocolMsg::make();
    EXPECT_TRUE(msg->valid());
    EXPECT_EQ(msg->serialize(), "");
    msg->pushFID(MonetReader::FID_Command, "87");
    msg->pushFID(MonetReader::FID_Result, "001");
    msg->pushFID(MonetReader::FID_Result, "022");
    msg->pushsFID(MonetReader::sFID_UID, "04A1");
    msg->pushsFID(MonetReader::sFID_TripData, "H4sI");
    const std::string body = msg->serialize();
    // Plain fields come first, each behind an FS. The sub-fields follow a single FS and '9', each
    // behind a GS, so two of them still give one '9'.
    EXPECT_EQ(body, FS + "T87" + FS + "R001" + FS + "R022" + FS + "9" + GS + "u04A1" + GS + "FH4sI");
    // The first of two entries, and again the same: popping leaves the entry in place.
    EXPECT_EQ(msg->popFID(MonetReader::FID_Result), "001");
    EXPECT_EQ(msg->popFID(MonetReader::FID_Result), "001");
    // A missing id gives an empty string, the same result as a field that is present with an empty
    // value.
    EXPECT_EQ(msg->popFID(MonetReader::FID_CardBrand), "");
    EXPECT_EQ(msg->popsFID(MonetReader::sFID_UID), "04A1");
    EXPECT_EQ(msg->popsFID(MonetReader::sFID_TermCless), "");

    auto back = BprotocolMsg::make(body);
    EXPECT_TRUE(back->valid());
    // This comparison also relies on the pops above having removed nothing from msg.
    EXPECT_EQ(back->fields(), msg->fields());
    EXPECT_EQ(back->subFields(), msg->subFields());

    // An explicit '9' field is written like any other.
    auto nine = BprotocolMsg::make();
    nine->pushFID(MonetReader::FID_SubFields, "x");
    EXPECT_EQ(nine->serialize(), FS + "9x");
}

// Local copy of the header's time format: 14 digits with the century cut off, so 20261218030000
// becomes 261218030000.
std::string expectedStamp()
{
    return DateTime::currentDateTime().toString("%Y%m%d%H%M%S").substr(2);
}

// Two stamps a second apart at most (the send may cross a second).
bool nearNow(const std::string& stamp, const std::string& before)
{
    // The caller must take `before` ahead of the send, while the second stamp is taken here, at
    // check time. Comparing for equality with both needs no arithmetic when a minute, a day or a
    // year rolls over.
    return stamp == before || stamp == expectedStamp();
}

// Checks the 36 header characters by position: protocol letter, type digit and "01" (4), terminal
// id (8), time (12), zeros and the body length in hex (8), then A5A5 (4). No socket is opened, as
// building the header sends nothing.
TEST(MonetHeader, NRequestOfTypeOneWithATwelveByteBody)
{
    UDPClient client;
    UDPServer server;
    BprotocolTransport transport(client, server, "127.0.0.2");
    BprotocolMsg msg;
    msg.setNprotocol(true);
    msg.setMessageType(1);
    const std::string before = expectedStamp();
    const std::string header = transport.prepareHeader(msg, 12);
    ASSERT_EQ(header.size(), 36u);
    EXPECT_EQ(header.substr(0, 4), "N101");
    // No reply has come in yet, so the id is eight spaces; the field keeps its width and the later
    // offsets hold.
    EXPECT_EQ(header.substr(4, 8), "        ");
    EXPECT_TRUE(nearNow(header.substr(12, 12), before)) << header;
    // The length is the body size passed in, in upper-case hex: 12 gives 000C.
    EXPECT_EQ(header.substr(24), "0000000CA5A5");

    msg.setNprotocol(false);
    msg.setMessageType(0);
    EXPECT_EQ(transport.prepareHeader(msg, 0x1A2B).substr(0, 4), "B001");
    EXPECT_EQ(transport.prepareHeader(msg, 0x1A2B).substr(24), "00001A2BA5A5");
}

// A frame is one start byte, the 36-byte header, the body and one end byte, so 38 bytes is a
// complete frame with an empty body and 37 can't be one.
TEST(MonetTransport, LearnsTheTerminalIdFromRepliesOfAtLeast38Bytes)
{
    test::MonetLink link;
    auto& t = *link.b.transport;
    auto request = MonetReader::BprotocolReader::makeCommand(MonetReader::GetAppInfo, MonetReader::Request, false);
    std::string id;

    // The steps share one transport and one simulator, so their order matters: each idSent is the
    // id left by the step before.
    struct Step
    {
        const char* name;
        std::optional<Sim::MonetSimulator::Fault> fault;
        bool reply;            // a message comes back
        const char* idSent;    // the id the request carried
        const char* idAfter;   // the transport's id after the reply
    };
    const std::vector<Step> steps = {
        {"37 bytes before any id", Sim::MonetSimulator::Fault::Short37, false, "        ", "        "},
        {"38 bytes bring the id", Sim::MonetSimulator::Fault::Short38, true, "        ", "MT100042"},
        {"37 bytes change nothing", Sim::MonetSimulator::Fault::Short37, false, "MT100042", "MT100042"},
        {"a full reply", std::nullopt, true, "MT100042", "MT100042"},
    };
    size_t count = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // An armed fault covers one reply only; the last step arms none and gets a full answer
        // although the step before it used Short37.
        if (s.fault)
            link.sim->armFault(*s.fault);
        auto reply = t.transceive(*request, 1000);
        // The count runs on over all steps because the simulator keeps every request. Waiting for
        // it makes sure that back() below is this step's request, even when no reply came.
        ASSERT_TRUE(link.sim->waitRequests(++count, 5000));
        EXPECT_EQ(link.sim->requests().back().terminalId, s.idSent);
        EXPECT_EQ(reply != nullptr, s.reply);
        if (reply) {
            EXPECT_TRUE(reply->valid());
            EXPECT_EQ(reply->messageType(), 1);
        }
        // With 38 bytes there is no room for a body, and an empty body is valid with no fields, as
        // in the parsing table.
        if (s.fault == Sim::MonetSimulator::Fault::Short38) {
            EXPECT_TRUE(reply->fields().empty() && reply->subFields().empty());
        }
        t.getTerminalId(id);
        EXPECT_EQ(id, s.idAfter);
    }
    // What went out is framed as the terminal reads it.
    for (const auto& r : link.sim->requests()) {
        EXPECT_TRUE(r.framingOk);
        EXPECT_TRUE(r.lengthOk);
        EXPECT_TRUE(r.bodyOk);
        EXPECT_EQ(r.protocol, 'B');
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(r.command, 0x80);
    }
}

// The blocks run in order on one link, and the terminal id carries over: still blank after the
// foreign datagram, it is known by the time the trace block sends.
TEST(MonetTransport, ForeignSenderSilenceAndMalformedBody)
{
    test::MonetLink link;
    auto& t = *link.b.transport;
    auto request = MonetReader::BprotocolReader::makeCommand(MonetReader::GetAppInfo, MonetReader::Request, false);

    {
        LogCapture log;
        link.sim->armFault(Sim::MonetSimulator::Fault::Foreign);
        EXPECT_EQ(t.transceive(*request, 2000), nullptr);
        const auto lines = log.withPrefix("[Monet] ");
        // withPrefix hands the lines back without the prefix. A single line means that the drop
        // was logged and no timeout line came with it.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Dropped a datagram from 127.0.0.3:", 0), 0u) << lines[0];
        std::string id;
        t.getTerminalId(id);
        EXPECT_EQ(id, "        ");
    }
    {
        LogCapture log;
        // Unlike an armed fault, silence lasts until it is switched off, so it has to be reset
        // before the next block expects an answer.
        link.sim->setSilent(true);
        EXPECT_EQ(t.transceive(*request, 200), nullptr);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[Monet] UDP timeout occurred"});
        link.sim->setSilent(false);
    }
    {
        LogCapture log;
        link.sim->armFault(Sim::MonetSimulator::Fault::MalformedBody);
        auto reply = t.transceive(*request, 2000);
        // A bad body doesn't lose the reply: the caller gets a message marked invalid, and
        // checkMsgResponse turns that into MalformedReply and logs its own line.
        ASSERT_NE(reply, nullptr);
        EXPECT_FALSE(reply->valid());
        EXPECT_EQ(MonetReader::BprotocolReader::checkMsgResponse(reply), MonetReader::MalformedReply);
        EXPECT_TRUE(log.contains("[Monet] Invalid FID list detected"));
        EXPECT_TRUE(log.contains("[Monet] Malformed Message"));
    }
    // The trace shows each datagram at debug level.
    {
        Log::setLevel(Log::Debug);
        LogCapture log;
        auto reply = t.transceive(*request, 2000);
        ASSERT_NE(reply, nullptr);
        Log::setLevel(Log::Info);
        const auto m = log.messages();
        // The sent datagram takes m[0] to m[3]: banner, hex, ASCII and closing rule. The received
        // one starts at m[4].
        ASSERT_EQ(m.size(), 8u);
        EXPECT_EQ(m[0], std::string(50, '=') + " TX " + std::string(50, '='));
        // 42 is 1 start byte, 36 header bytes, 4 body bytes (FS and "T80") and 1 end byte. The hex
        // opens with the start byte 02, then "B101".
        EXPECT_EQ(m[1].rfind("[Monet] (   42): 0242313031", 0), 0u) << m[1];
        // The ASCII line leaves out the start and end bytes and shows FS as a dot. "MT1" begins
        // the id learnt from the malformed reply in the block above.
        EXPECT_EQ(m[2].substr(0, 24), "[Monet] (ASCII): B101MT1");
        EXPECT_EQ(m[2].substr(m[2].size() - 4), ".T80");
        EXPECT_EQ(m[3], std::string(104, '='));
        EXPECT_EQ(m[4], std::string(50, '=') + " RX " + std::string(50, '='));
    }
}

TEST(MonetTransport, SendFailureIsLoggedAndNoWait)
{
    UDPClient client; // never connected: the send fails
    UDPServer server;
    BprotocolTransport t(client, server, "127.0.0.2");
    LogCapture log;
    auto request = MonetReader::BprotocolReader::makeCommand(MonetReader::GetAppInfo, MonetReader::Request, false);
    EXPECT_EQ(t.transceive(*request, 60000), nullptr);
    const auto lines = log.messages();
    // One line only: had the transport gone on to wait after the failed send, a timeout line would
    // follow.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Monet] UDP send() returned error: (", 0), 0u) << lines[0];
}

// The Python peer reads what the transport sends with its own codec, and its answer is read
// back here; then it plays the host against the simulator.
TEST(MonetPeer, PythonCodecAgreesWithTransportAndSimulator)
{
    const uint16_t port = test::freeUdpPort();
    test::Process::Options opt;
    opt.captureStdout = true;
    test::Process peer({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/terminals/monet_peer.py", "terminal", "--port",
                        std::to_string(port), "--count", "2"},
                       opt);
    // A datagram sent before the peer has bound its port would be lost, so nothing goes out until
    // it reports ready.
    ASSERT_TRUE(peer.waitFor("ready", 10000));

    test::MonetSide side;
    side.open("127.0.0.2", port);
    auto request = MonetReader::BprotocolReader::makeCommand(MonetReader::TapModePoll, MonetReader::Request, true);
    request->pushFID(MonetReader::FID_TapMode, "2");
    // The trip text is gzipped and then Base64 encoded to travel as a sub-field; the peer undoes
    // both and reports the plain text as "trip".
    request->pushsFID(MonetReader::sFID_TripData,
                      Base64::encode(MonetReader::BprotocolReader::gzip("Zone 1-2, adult, 2026-12-18T03:00")));
    const std::string before = expectedStamp();
    auto reply = side.transport->transceive(*request, 5000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->popFID(MonetReader::FID_Text), "py-1.0");
    EXPECT_EQ(reply->popsFID(MonetReader::sFID_UID), "PYUID01");
    // The second request carries the id the first reply brought.
    reply = side.transport->transceive(*request, 5000);
    ASSERT_NE(reply, nullptr);

    ASSERT_GE(peer.waitLine([](const std::string& l) { return l.size() > 1 && l[0] == '{'; }, 5000, 2), 0);
    const auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 3u);
    auto first = nlohmann::json::parse(lines[1]);
    auto second = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(first["stx"], true);
    EXPECT_EQ(first["etx"], true);
    EXPECT_EQ(first["protocol"], "N");
    EXPECT_EQ(first["type"], 1);
    EXPECT_EQ(first["fixed01"], "01");
    EXPECT_EQ(first["id"], "        ");
    EXPECT_TRUE(nearNow(first["time"].get<std::string>(), before)) << first["time"];
    EXPECT_EQ(first["zeros"], "0000");
    EXPECT_EQ(first["lengthOk"], true);
    EXPECT_EQ(first["magic"], "A5A5");
    EXPECT_EQ(first["bodyOk"], true);
    // Only plain fields are listed here; the trip sub-field is reported separately.
    EXPECT_EQ(first["fields"], nlohmann::json::parse(R"([["T","87"],["k","2"]])"));
    EXPECT_EQ(first["trip"], "Zone 1-2, adult, 2026-12-18T03:00");
    EXPECT_EQ(first["senderAddress"], "127.0.0.1");
    EXPECT_EQ(second["id"], "PYTERM01");

    // The host side in Python against the simulator: answered from the terminal's address
    // to the fixed port, with the simulator's codec read by Python's.
    Sim::MonetSimulator::Config cfg;
    cfg.bPort = test::freeUdpPort();
    cfg.nPort = test::freeUdpPort();
    Sim::MonetSimulator sim(cfg);
    ASSERT_TRUE(sim.start()) << sim.error();
    struct HostCase
    {
        std::vector<std::string> args;
        std::string protocol;
        // Written as JSON text because nlohmann would turn a braced list of pairs that start with
        // a string into an object, losing the array form and its order.
        nlohmann::json fields;
    };
    const std::vector<HostCase> hostCases = {
        {{"--command", "80"}, "B", nlohmann::json::parse(R"([["T","80"],["R","000"],["g","2.4.17"]])")},
        {{"--command", "80", "--protocol", "N"}, "N", nlohmann::json::parse(R"([["T","80"],["R","000"],["g","M1.9.3"]])")},
        {{"--command", "87", "--trip", "Zone 3, child"}, "B",
         nlohmann::json::parse(R"([["T","87"],["R","000"],["1","TKN0123456789ABCDEF"],["J","VISA"],["P","476173******0119"]])")},
    };
    // Each protocol has its own simulator port. Both answer with the same terminal id but a
    // different "g" value, which shows that the request reached the right side.
    for (const auto& c : hostCases) {
        std::vector<std::string> argv = {"/usr/bin/python3", VORN_SOURCE_DIR "/tests/terminals/monet_peer.py", "host",
                                         "--port", std::to_string(c.protocol == "N" ? cfg.nPort : cfg.bPort)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        ASSERT_EQ(test::runCommand(argv, &out), 0) << out;
        auto d = nlohmann::json::parse(out);
        EXPECT_EQ(d["protocol"], c.protocol);
        EXPECT_EQ(d["type"], 1);
        EXPECT_EQ(d["id"], "MT100042");
        EXPECT_EQ(d["lengthOk"], true);
        EXPECT_EQ(d["magic"], "A5A5");
        EXPECT_EQ(d["zeros"], "0000");
        EXPECT_EQ(d["bodyOk"], true);
        EXPECT_EQ(d["fields"], c.fields);
        EXPECT_EQ(d["senderAddress"], "127.0.0.2");
        // The answer must leave from the port the request was sent to, not from a temporary one.
        EXPECT_EQ(d["senderPort"], c.protocol == "N" ? cfg.nPort : cfg.bPort);
    }
    // Only the third case passes a trip, so the other two must not have added an entry.
    ASSERT_EQ(sim.tripTexts(), std::vector<std::string>{"Zone 3, child"});
}

} // namespace
