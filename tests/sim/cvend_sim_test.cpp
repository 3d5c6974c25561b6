// The cVend terminal simulator against an independent Python host on TCP
// (tests/sim/t2151_peer.py): the cVend differences of the command set, the firmware update
// through lrzsz on the connection, one connection at a time, and the cvendsim program with
// its control commands.
#include "String.h"
#include "sim/cvend/CVendSimulator.h"
#include "sim/twn4/SimpleCard.h"
#include "support/CVendProgram.h"
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>

using json = nlohmann::json;
using NFC::Bytes;

// POSIX leaves the declaration of environ to the program; the spawn below passes it on so that
// python3 runs with the test's own environment.
extern char** environ;

namespace {

Bytes hex(const std::string& s) { return String::fromHex(s); }
std::string textHex(const std::string& s) { return String::toHex(Bytes(s.begin(), s.end())); }

// The Python host as a child process on TCP: one JSON step per line in, one JSON line out.
class Peer {
public:
    explicit Peer(int port)
    {
        // in carries steps to the child, out carries its answers back. O_CLOEXEC keeps these
        // descriptors out of other children: a second Peer would otherwise hold a copy of the
        // first one's write end, and closing m_in would no longer give the first host an end of
        // input. The copies made on 0 and 1 lose the flag and so survive the exec.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t a;
        ::posix_spawn_file_actions_init(&a);
        ::posix_spawn_file_actions_adddup2(&a, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&a, out[1], 1);
        std::vector<std::string> args{"/usr/bin/python3", VORN_SOURCE_DIR "/tests/sim/t2151_peer.py", "--tcp",
                                      "127.0.0.1:" + std::to_string(port)};
        // argv holds pointers into the strings of args, so args must stay alive and unchanged
        // until the spawn has returned.
        std::vector<char*> argv;
        for (auto& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], &a, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn python3");
        ::posix_spawn_file_actions_destroy(&a);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        // The stream takes over out[0]; the fclose in the destructor closes both.
        m_out = ::fdopen(out[0], "r");
        // Once this is answered the host is connected.
        step({{"op", "frameof"}, {"payload", ""}});
    }
    // Waits for the host to exit, so its TCP connection is gone once a Peer is destroyed. Tests
    // that open one Peer after another on the single served connection rely on this.
    ~Peer()
    {
        const std::string quit = "{\"op\":\"quit\"}\n";
        (void)!::write(m_in, quit.data(), quit.size());
        ::close(m_in);
        std::fclose(m_out);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    // Strict turn-taking: one line is written, then the call blocks until one line comes back.
    // There is no time limit here; the limits are the "timeout" values inside the steps, which the
    // Python host applies. dump() escapes newlines within strings, so a step stays on one line.
    json step(const json& s)
    {
        const std::string line = s.dump() + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("peer gone");
        // Static to keep 256 KiB off the stack, and therefore shared by all Peers: steps must not
        // run on two threads at once. The parsed result holds its own copy, so the next step may
        // overwrite the buffer.
        static char buf[1 << 18];
        if (!std::fgets(buf, sizeof buf, m_out))
            throw std::runtime_error("peer ended");
        return json::parse(buf);
    }
    json cmd(int code, const std::vector<std::pair<int, std::string>>& tlv = {}, int timeoutMs = 5000)
    {
        json t = json::array();
        // The number in front makes this pair a JSON array, such as [21,"DEADBEEF"]; with a string
        // first, the same braces could be taken for an object entry.
        for (const auto& [tag, value] : tlv)
            t.push_back({tag, value});
        return step({{"op", "cmd"}, {"code", code}, {"tlv", t}, {"timeout", timeoutMs}});
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
};

// The reply's elements after tag 1, as "tag=HEX" texts; "-" when no valid reply came.
std::vector<std::string> elementsOf(const json& r, int code)
{
    // "elements" is tested first because the answer to a timed-out step may lack the other fields,
    // and at() throws on a missing key.
    if (!r.contains("elements") || !r.at("crc").get<bool>() || !r.at("valid").get<bool>())
        return {"-"};
    const json& e = r.at("elements");
    // The reply must open with tag 1 repeating the command code as two hex digits: for command 17
    // that is [1,"11"]. The mismatch comes back as a text so that the failed comparison prints it.
    if (e.empty() || e[0] != json::array({1, String::format("%02X", code)}))
        return {"not a reply to " + std::to_string(code)};
    std::vector<std::string> out;
    // Order and repeats are kept, since the info reply carries tag 35 twice and only the position
    // tells the two results apart.
    for (size_t i = 1; i < e.size(); ++i)
        out.push_back(std::to_string(e[i][0].get<int>()) + "=" + e[i][1].get<std::string>());
    return out;
}

// Something accepts connections on the port (the probe connection is closed at once).
bool listening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The probe is a real connection, so the simulator may accept it and add it to its count.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// GoogleTest builds a new fixture for each test, so settings, faults and counters of one test do
// not reach the next. If start() fails, the assertion in SetUp keeps the test body from running.
class CVendSim : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.start()) << sim.error(); }

    Sim::CVendSimulator sim;
};

TEST_F(CVendSim, AnswersTheCVendCommandSet)
{
    Peer peer(sim.port());
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        int code;
        std::vector<std::pair<int, std::string>> tlv;
        V reply;
    };
    // The rows run in order against one terminal and build on each other: "config as set" reads
    // what the row before stored, and "config unchanged" shows that the two refused sets left
    // those values alone.
    const Case cases[] = {
        {"info with both update results", 1, {},
         V{"2=00", "3=04", "4=04", "5=" + textHex("1.0.6"), "6=" + textHex("FEIG"), "7=" + textHex("cVend"),
           "35=" + textHex("OK"), "35=" + textHex("none")}},
        {"config before any set", 3, {}, V{"2=00", "33=", "34=0000"}},
        {"set config", 4, {{33, textHex("lane 3")}, {34, "01F4"}}, V{"2=00"}},
        {"config as set", 3, {}, V{"2=00", "33=" + textHex("lane 3"), "34=01F4"}},
        {"set config without the number", 4, {{33, textHex("x")}}, V{"2=04"}},
        {"set config with a line speed only", 4, {{12, "00009600"}}, V{"2=04"}},
        {"config unchanged", 3, {}, V{"2=00", "33=" + textHex("lane 3"), "34=01F4"}},
        {"update command without its tags", 7, {}, V{"2=03"}},
        {"ping", 9, {{21, "DEADBEEF"}}, V{"2=00", "21=DEADBEEF"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(elementsOf(peer.cmd(c.code, c.tlv), c.code), c.reply) << c.what;

    // The update texts follow the settings.
    auto id = sim.terminal().identity();
    id.appUpdateResult = "FAILED";
    id.sysUpdateResult = "";
    sim.terminal().setIdentity(id);
    const auto info = elementsOf(peer.cmd(1), 1);
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(info.size(), 8u);
    EXPECT_EQ(info[6], "35=" + textHex("FAILED"));
    // An empty result is still sent as an element without a value, which is why the count stays at
    // eight.
    EXPECT_EQ(info[7], "35=");
}

TEST_F(CVendSim, FirmwareAfterTheUpdateCommandReachesTheStoreAndGetsItsResult)
{
    test::TempDir dir("cvendfw");
    sim.setStore(dir.file(""));
    const std::string file = dir.file("app-2.0.tar.gz");
    std::string data(70000, '\0');
    // The fixed seed gives the same bytes on each run; random content also brings in control bytes
    // that the transfer protocol has to escape.
    std::mt19937 rng(3);
    for (char& c : data)
        c = static_cast<char>(rng());
    // Kept out of the store: rz writes there.
    test::TempDir src("cvendsrc");
    // Same name as in the store, because sz sends the file name along and the receiving side
    // stores the file under it.
    const std::string path = src.file("app-2.0.tar.gz");
    test::writeFile(path, data);

    struct Case {
        int result;
        int reboot; // -1: tag 17 left out
        std::vector<std::string> reply;
    };
    const Case cases[] = {
        {0, 1, {"2=00", "17=01"}},
        {0, 0, {"2=00", "17=00"}},
        {0, -1, {"2=00"}},
        {6, 1, {"2=06", "17=01"}},
    };
    for (const Case& c : cases) {
        sim.terminal().setFirmwareResult(c.result, c.reboot);
        // Without this, a round that stored nothing would still pass the content check with the
        // file of the round before.
        std::remove(file.c_str());
        Peer peer(sim.port());
        // The update command as the host frames it, CRC included.
        const std::string payload = "010001071000040000271011000200" "01";
        // The payload reads as tag, two-byte length, value: 01 0001 07 is the command, 10 0004
        // 00002710 is tag 16, 11 0002 0001 is tag 17. That makes 4 + 7 + 5 = 16 bytes, hence the
        // length 0010 after the leading 1A; 9F48 at the end is the CRC.
        EXPECT_EQ(peer.step({{"op", "frameof"}, {"payload", payload}})["frame"],
                  "1A0010010001071000040000271011000200019F48");
        // Sent without waiting for a reply, as the result only arrives after the transfer and is
        // picked up by the "read" step below.
        peer.step({{"op", "frame"}, {"payload", payload}});
        EXPECT_EQ(peer.step({{"op", "sz"}, {"file", path}, {"timeout", 60000}})["exit"], 0);
        EXPECT_EQ(elementsOf(peer.step({{"op", "read"}, {"timeout", 5000}}), 7), c.reply) << c.result << c.reboot;
        EXPECT_EQ(test::readFile(file), data);
        // The connection serves commands again after the transfer.
        EXPECT_EQ(elementsOf(peer.cmd(9, {{21, "01"}}), 9), (std::vector<std::string>{"2=00", "21=01"}));
    }
    // The round answered with result 6 counts too: the file arrived, only the reported result
    // differs.
    EXPECT_EQ(sim.filesReceived(), 4u);
}

TEST_F(CVendSim, BrokenTransferDropsTheConnectionWithoutAResult)
{
    test::TempDir dir("cvendfw");
    sim.setStore(dir.path());
    test::TempDir src("cvendsrc");
    const std::string path = src.file("big.tar.gz");
    test::writeFile(path, std::string(200000, 'x'));
    // Armed before the host connects, so that it is in place when the transfer starts.
    sim.breakTransfer();
    Peer peer(sim.port());
    peer.step({{"op", "frame"}, {"payload", "01000107100004000027101100020001"}});
    EXPECT_NE(peer.step({{"op", "sz"}, {"file", path}, {"timeout", 60000}})["exit"], 0);
    EXPECT_TRUE(peer.step({{"op", "read"}, {"timeout", 1000}}).value("timeout", false));
    EXPECT_EQ(sim.filesReceived(), 0u);
    // Polled, because the simulator drops the connection on its own time, not in step with the
    // test.
    EXPECT_TRUE(testsync::waitUntil([&] { return !sim.connected(); }, std::chrono::seconds(5)));
}

TEST_F(CVendSim, ServesOneConnectionAtATimeAndTheNextAfterAClose)
{
    {
        Peer first(sim.port());
        // Makes sure the first host holds the served connection before the second one queues up.
        ASSERT_TRUE(testsync::waitUntil([&] { return sim.accepts() == 1; }, std::chrono::seconds(5)));
        Peer second(sim.port()); // connected by the kernel, not yet served
        EXPECT_EQ(elementsOf(first.cmd(17), 17), std::vector<std::string>{"2=00"});
        EXPECT_TRUE(second.cmd(17, {}, 300).value("timeout", false));
        // Dropped by the terminal: the waiting one is served, its early command first.
        EXPECT_TRUE(sim.closeConnection());
        // Only reads: the command sent before the 300 ms ran out has been waiting in the socket
        // and is answered now.
        EXPECT_EQ(elementsOf(second.step({{"op", "read"}, {"timeout", 5000}}), 17), std::vector<std::string>{"2=00"});
        EXPECT_EQ(sim.accepts(), 2u);
        EXPECT_EQ(elementsOf(second.cmd(18), 18), std::vector<std::string>{"2=00"});
    }
    ASSERT_TRUE(testsync::waitUntil([&] { return !sim.connected(); }, std::chrono::seconds(5)));

    // Accepted and never answered.
    sim.setSilentAfterAccept(true);
    {
        Peer peer(sim.port());
        EXPECT_TRUE(peer.cmd(1, {}, 300).value("timeout", false));
    }
    sim.setSilentAfterAccept(false);

    // A late reply comes whole after the wait, and the next command gets its own.
    sim.terminal().injectFault({Sim::T2151Terminal::Fault::Kind::Late, 17, {}, 700});
    Peer peer(sim.port());
    EXPECT_TRUE(peer.cmd(17, {}, 300).value("timeout", false));
    EXPECT_EQ(elementsOf(peer.step({{"op", "read"}, {"timeout", 2000}}), 17), std::vector<std::string>{"2=00"});
    EXPECT_EQ(elementsOf(peer.cmd(18), 18), std::vector<std::string>{"2=00"});

    // Unplugged: nothing listens; plugged: the same port again.
    sim.core()->setUnplugged(true);
    ASSERT_TRUE(testsync::waitUntil([&] { return !sim.connected(); }, std::chrono::seconds(5)));
    sim.core()->setUnplugged(false);
    ASSERT_TRUE(testsync::waitUntil([&] { return listening(sim.port()); }, std::chrono::seconds(10)));
    Peer again(sim.port());
    EXPECT_EQ(elementsOf(again.cmd(17), 17), std::vector<std::string>{"2=00"});
}

TEST(CVendProgram, TakesItsControlCommands)
{
    test::CVendProgram cvend;
    struct Case {
        json command;
        bool ok;
    };
    // These run before any host connects, so "close" and "send" are refused here; both are
    // repeated with success once a Peer is there.
    const Case cases[] = {
        {{{"cmd", "set"}, {"appResult", "DONE"}, {"sysResult", "FAILED"}, {"rebootFlag", "none"}}, true},
        {{{"cmd", "set"}, {"baud", 9600}}, false},
        {{{"cmd", "set"}, {"rebootFlag", 2}}, false},
        {{{"cmd", "answer"}, {"code", 17}, {"lateMs", 600}}, true},
        {{{"cmd", "close"}}, false}, // no connection yet
        {{{"cmd", "send"}, {"hex", "727A"}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cvend.control(c.command).value("ok", !c.ok), c.ok) << c.command.dump();
    // Reads the state back: the accepted set took effect, and the refused ones left no trace, with
    // rebootFlag still "none" rather than 2.
    const json t = cvend.terminal();
    EXPECT_EQ(t["appResult"], "DONE");
    EXPECT_EQ(t["sysResult"], "FAILED");
    EXPECT_EQ(t["manufacturer"], "FEIG");
    EXPECT_EQ(t["rebootFlag"], "none");
    EXPECT_FALSE(t.contains("baud"));

    {
        Peer peer(cvend.port);
        const auto info = elementsOf(peer.cmd(1), 1);
        ASSERT_EQ(info.size(), 8u);
        EXPECT_EQ(info[6], "35=" + textHex("DONE"));
        EXPECT_TRUE(peer.cmd(17, {}, 300).value("timeout", false)); // the late answer armed above
        EXPECT_TRUE(cvend.control({{"cmd", "send"}, {"hex", "727A"}}).value("ok", false));
        // The raw bytes go out at once, the late answer after them.
        EXPECT_EQ(peer.step({{"op", "readraw"}, {"n", 9}, {"timeout", 2000}})["bytes"].get<std::string>().substr(
                      0, 8),
                  "727A1A00");
        EXPECT_TRUE(cvend.control({{"cmd", "close"}}).value("ok", false));
        EXPECT_TRUE(testsync::waitUntil([&] { return !cvend.terminal()["connected"].get<bool>(); },
                                        std::chrono::seconds(5)));
    }
    Peer again(cvend.port);
    // The kernel completes a connect before the program accepts it, so the count is polled. It
    // reaches 2 with this host and the one closed above.
    EXPECT_TRUE(testsync::waitUntil([&] { return cvend.control({{"cmd", "accepts"}})["accepts"] == 2; },
                                    std::chrono::seconds(5)));
}

} // namespace
