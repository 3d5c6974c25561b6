// Whole transfers of the ZMODEM engine against real peers: lrzsz (rz, rb, sz) over TCP
// loopback and pseudo-terminals, and the scripted Python peer, which records every byte
// and plays the cases that lrzsz does not (skips, resynchronisation, cancels, silence,
// hostile names). Each transfer runs in a child process whose descriptors 0 and 1 are the
// line; the callbacks write what they see to an events file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/Grundkit/src/other/zmodem/libzmodem/zmodem.h"
#include "tests/zmodem/Harness.h"

#include <sys/stat.h>
#include <utime.h>

#include <fcntl.h>

namespace {

using namespace zmtest;
using nlohmann::json;

// Written only in the child. Descriptors 0 and 1 carry the protocol, so a callback must not print
// to stdout. Each callback flushes its line at once, so the record does not depend on how the
// child ends.
FILE* g_events = nullptr;
// What onTick answers the engine. sendFiles sets it in the child before the transfer; receiveFiles
// leaves it true. A false answer makes the send end with 128, as the last case of
// ReceiverDrivenCases checks.
bool g_tickResult = true;

// Event fields are read back by index: 1 is the name, 2 the position reached, 3 the total. Speed
// and time are not recorded, since they vary from run to run.
bool onTick(const char* name, int64_t done, int64_t total, int64_t bps, int m, int s, void*)
{
    fprintf(g_events, "tick %s %lld %lld\n", name, static_cast<long long>(done), static_cast<long long>(total));
    fflush(g_events);
    return g_tickResult;
}

// Index 1 is the name, 2 the result, 3 the size and 4 the date. The tests compare these by
// position, so the order of the format must stay.
void onComplete(const char* name, int result, uint64_t size, int64_t date, void*)
{
    fprintf(g_events, "complete %s %d %llu %lld\n", name, result, static_cast<unsigned long long>(size),
            static_cast<long long>(date));
    fflush(g_events);
}

// Approves each file, so a refusal in the receive tests comes from the engine and not from this
// callback. Here index 3 is the date, one place earlier than in a complete line.
bool onApprove(const char* name, uint64_t size, int64_t date, void*)
{
    fprintf(g_events, "approve %s %llu %lld\n", name, static_cast<unsigned long long>(size), static_cast<long long>(date));
    fflush(g_events);
    return true;
}

// Reads the whole events file once, in the constructor, so create it only after the transfer has
// returned. Lines are split at white space: a file name containing a blank would shift the fields
// behind it, so the tests use names without one.
struct Events {
    std::vector<std::vector<std::string>> lines;
    explicit Events(const std::string& path)
    {
        std::istringstream in(readFile(path));
        std::string l;
        while (std::getline(in, l)) {
            std::istringstream ls(l);
            std::vector<std::string> w;
            std::string x;
            while (ls >> x) w.push_back(x);
            lines.push_back(w);
        }
    }
    // Returns copies of the matching lines in the order they were written, so index 0 is the first
    // event of that kind. The test for an empty line comes first because l[0] needs at least one
    // word.
    std::vector<std::vector<std::string>> of(const std::string& kind) const
    {
        std::vector<std::vector<std::string>> r;
        for (const auto& l : lines)
            if (!l.empty() && l[0] == kind) r.push_back(l);
        return r;
    }
};

// Runs zmodem_send in a child on lineFd (or on the device at linePath).
int sendFiles(int lineFd, const std::string& linePath, const std::vector<std::string>& files, int timeout,
              const TempDir& dir, bool tickResult = true)
{
    return runOnLine(lineFd, dir / "engine.err", [&] {
        // A peer that has seen enough may be gone before the engine's last cancel string
        // (ZModem holds SIGPIPE back itself; these tests call the engine directly).
        signal(SIGPIPE, SIG_IGN);
        // For a pty the caller passes -1 and a path, and the child opens the device itself.
        // O_NOCTTY keeps it from becoming the controlling terminal. 99 tells a failed open apart
        // from the 0 and 128 that the tests expect of the engine.
        if (!linePath.empty()) {
            int fd = open(linePath.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0) return 99;
            dup2(fd, 0);
            dup2(fd, 1);
            close(fd);
        }
        // Opened after the dup2 calls, so the events descriptor cannot be one that they replace.
        g_events = fopen((dir / "events").c_str(), "w");
        g_tickResult = tickResult;
        // The pointers refer to the strings in files, which outlive the call. An empty list gives
        // a count of 0, a case that NothingToSendFailsWithoutCallbacks uses.
        std::vector<const char*> argv;
        for (const auto& f : files) argv.push_back(f.c_str());
        return zmodem_send(static_cast<int>(argv.size()), argv.data(), onTick, onComplete, 0, 0, nullptr, timeout);
    });
}

// storeDir may be null; the engine then stores below the working directory, which cwd sets for the
// child alone. 98 marks a failed chdir, so it cannot be mistaken for a protocol failure.
int receiveFiles(int lineFd, const char* storeDir, int timeout, const TempDir& dir, const std::string& cwd = "")
{
    return runOnLine(lineFd, dir / "engine.err", [&] {
        signal(SIGPIPE, SIG_IGN);
        g_events = fopen((dir / "events").c_str(), "w");
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) return 98;
        return zmodem_receive(storeDir, onApprove, onTick, onComplete, 0, 0, nullptr, timeout);
    });
}

json peerResult(const TempDir& dir) { return json::parse(readFile(dir / "result.json")); }

// Ten CAN bytes followed by ten backspaces. The tests search for it anywhere in the recorded
// bytes, because other traffic can come before it.
const std::string kCancel = std::string(10, '\x18') + std::string(10, '\b');

// ---------------------------------------------------------------- sender against lrzsz

TEST(ZmodemSend, OneMegabyteToRzOverTcpAndPtyArrivesIdentical)
{
    for (int pty = 0; pty <= 1; ++pty) {
        SCOPED_TRACE(pty ? "pty" : "tcp");
        TempDir dir, in;
        // The seed differs per pass (11 for TCP, 12 for the pty), so the two lines carry different
        // data. 1 << 20 is 1048576 bytes, the size expected in the complete and tick events.
        const std::string data = randomBytes(1 << 20, 11 + pty);
        writeFile(in / "firmware.bin", data);
        // A fixed modification time makes the date in the complete event predictable. It is set
        // after writeFile, since writing would change it again.
        struct utimbuf ut { 1500000000, 1500000000 };
        utime((in / "firmware.bin").c_str(), &ut);

        auto t0 = std::chrono::steady_clock::now();
        int result;
        if (pty) {
            PtyPeer peer("rz -b -y", dir.path, dir / "peer.err");
            result = sendFiles(-1, peer.link, { in / "firmware.bin" }, 30, dir);
        } else {
            TcpPeer peer("rz -b -y", dir.path, dir / "peer.err");
            ASSERT_GE(peer.fd, 0);
            result = sendFiles(peer.fd, "", { in / "firmware.bin" }, 30, dir);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::printf("[ timing ] %s: 1 MiB sent in %lld ms\n", pty ? "pty" : "tcp", static_cast<long long>(ms));
        EXPECT_EQ(result, 0) << readFile(dir / "engine.err");
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary
        // data. Other large contents in these tests are compared the same way.
        EXPECT_TRUE(readFile(dir / "firmware.bin") == data);

        Events ev(dir / "events");
        auto completes = ev.of("complete");
        ASSERT_EQ(completes.size(), 1u);
        EXPECT_EQ(completes[0][1], in / "firmware.bin");
        EXPECT_EQ(completes[0][3], std::to_string(data.size()));
        EXPECT_EQ(completes[0][4], "1500000000");
        EXPECT_EQ(ev.lines.back()[0], "complete");  // progress only before it
        for (const auto& t : ev.of("tick")) EXPECT_EQ(t[3], std::to_string(data.size()));
    }
}

TEST(ZmodemSend, LaterTransfersOfTheProcessCompleteToo)
{
    // The sender keeps state from run to run (first negotiation, block lengths, progress).
    TempDir dir, in, out1, out2, out3;
    const std::string data = randomBytes(300000, 13);
    writeFile(in / "fw.bin", data);
    TcpPeer p1("rz -b -y", out1.path, dir / "peer1.err"), p2("rz -b -y", out2.path, dir / "peer2.err");
    PtyPeer p3("rz -b -y", out3.path, dir / "peer3.err");
    ASSERT_GE(p1.fd, 0);
    ASSERT_GE(p2.fd, 0);
    // One child runs all three transfers; sendFiles would start a new process each time and lose
    // the state under test. The events file is opened once for the same reason, and so must hold
    // three complete lines at the end.
    int result = runOnLine(-1, dir / "engine.err", [&] {
        signal(SIGPIPE, SIG_IGN);
        g_events = fopen((dir / "events").c_str(), "w");
        const std::string path = in / "fw.bin";
        const char* files[] = { path.c_str() };
        int failures = 0;
        for (int line : { p1.fd, p2.fd, -1 }) {
            // -1 stands for the pty, which the child opens by its path. The two sockets were
            // connected by the parent and are used through their inherited descriptors. Each pass
            // then puts its line on 0 and 1 in place of the previous one.
            if (line < 0) line = open(p3.link.c_str(), O_RDWR | O_NOCTTY);
            dup2(line, 0);
            dup2(line, 1);
            if (zmodem_send(1, files, onTick, onComplete, 0, 0, nullptr, 10) != 0) ++failures;
        }
        // The count of failed transfers becomes the result, so 0 means that all three succeeded,
        // and a failure in one does not keep the later ones from running.
        return failures;
    });
    EXPECT_EQ(result, 0) << readFile(dir / "engine.err");
    for (const auto* out : { &out1, &out2, &out3 }) EXPECT_TRUE(readFile(*out / "fw.bin") == data);
    EXPECT_EQ(Events(dir / "events").of("complete").size(), 3u);
}

TEST(ZmodemSend, YmodemFallbackSendsWholeFilesToRb)
{
    TempDir dir, in;
    const std::string big = randomBytes(5000, 3), small = randomBytes(100, 4);
    writeFile(in / "big.bin", big);
    writeFile(in / "small.bin", small);
    // rb on a socket pair: a pty hang-up right after rb's last ACK would drop that ACK.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int err = open((dir / "peer.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t rb = spawn({ "rb", "-b" }, sv[1], dir.path, err);
    close(err);
    // The parent gives up its copy of rb's end. If it stayed open, the engine would not see end of
    // file when rb exits.
    close(sv[1]);
    int result = sendFiles(sv[0], "", { in / "big.bin", in / "small.bin" }, 30, dir);
    // Closed before waiting for rb, so that an rb still reading sees the line end instead of
    // waiting for more input.
    close(sv[0]);
    EXPECT_EQ(waitExit(rb, 10000), 0);
    EXPECT_EQ(result, 0) << readFile(dir / "engine.err") << readFile(dir / "peer.err");
    EXPECT_TRUE(readFile(dir / "big.bin") == big);
    EXPECT_TRUE(readFile(dir / "small.bin") == small);
    EXPECT_EQ(Events(dir / "events").of("complete").size(), 2u);
}

TEST(ZmodemSend, NothingToSendFailsWithoutCallbacks)
{
    const std::string longPath = "/tmp/" + std::string(4100, 'x');
    // The first case has no files at all, the second has only files that cannot be opened. The
    // long path has 4105 characters, more than Linux accepts. Both must end with 128 and still
    // send the cancel string, so that the waiting receiver is released.
    for (const auto& files : std::vector<std::vector<std::string>>{ {}, { "/nonexistent/a", longPath } }) {
        TempDir dir;
        ScriptPeer peer("receive", "normal", dir.path);
        EXPECT_EQ(sendFiles(peer.lineFd, "", files, 5, dir), 128);
        // finish() comes before the peer's files are read, here and in the other scripted tests:
        // wire.bin and result.json are the peer's own records of the session.
        peer.finish();
        EXPECT_TRUE(Events(dir / "events").lines.empty());
        EXPECT_NE(readFile(dir / "wire.bin").find(kCancel), std::string::npos);
        if (!files.empty()) {
            // Only the start of the name is compared, so the message may shorten a path of this
            // length.
            EXPECT_NE(readFile(dir / "engine.err").find("cannot open /tmp/xxxx"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- sender against the script

TEST(ZmodemSend, WireFormatAgainstScriptedReceiver)
{
    // flags is what the scripted receiver announces; zsinit tells whether the sender must answer
    // with a ZSINIT frame. The two values differ in bit 0x40, the request to escape control
    // characters: 0x23 lacks it, so the sender has to ask for it, while 0x63 already has it.
    struct Case {
        std::string name;
        std::string flags;
        bool zsinit;
    };
    for (const Case& c : { Case{ "no ESCCTL", "0x23", true }, Case{ "asks ESCCTL", "0x63", false } }) {
        SCOPED_TRACE(c.name);
        TempDir dir, in;
        const std::string data = randomBytes(40000, 5);
        writeFile(in / "a.bin", data);
        writeFile(in / "b.bin", data.substr(0, 3000));
        ScriptPeer peer("receive", "normal", dir.path, { "flags=" + c.flags, "bufsize=256" });
        EXPECT_EQ(sendFiles(peer.lineFd, "", { in / "a.bin", in / "b.bin" }, 10, dir), 0) << readFile(dir / "engine.err");
        peer.finish();
        json r = peerResult(dir);
        const std::string wire = readFile(dir / "wire.bin");
        // The opening is 4 bytes of "rz" line, 4 of hex header prefix, 14 hex digits for type,
        // position and CRC (all zero for ZRQINIT) and 3 closing bytes, 25 in all. The literal is
        // split after \x18 because B is a hex digit and would otherwise join the escape.
        EXPECT_EQ(wire.substr(0, 25), std::string("rz\r\n**\x18" "B00000000000000\r\x8a\x11"));
        if (c.zsinit) {
            ASSERT_TRUE(r["zsinit"].is_object()) << r.dump();
            EXPECT_EQ(r["zsinit"]["flags"], 0x40);
            EXPECT_EQ(r["zsinit"]["attn"], "00");
        } else {
            EXPECT_TRUE(r["zsinit"].is_null());
        }
        ASSERT_EQ(r["zfile_info"].size(), 2u);
        for (const auto& z : r["zfile_info"]) {
            std::string info = z["info"];
            EXPECT_EQ(info.substr(info.size() - 4), " 0 0") << info;  // files left, bytes left
        }
        EXPECT_EQ(r["zfile_info"][0]["name"], "a.bin");
        EXPECT_EQ(r["unescaped"], 0);
        EXPECT_GT(r["raw7fff"].get<int>(), 0);
        // The two letters that close a ZMODEM session after the ZFIN exchange. value() with a
        // default turns a missing key into a failed comparison instead of an exception.
        EXPECT_EQ(r.value("oo", ""), "OO");
        EXPECT_TRUE(readFile(dir / "got_a.bin") == data);
        EXPECT_TRUE(readFile(dir / "got_b.bin") == data.substr(0, 3000));
    }
}

TEST(ZmodemSend, ReceiverDrivenCases)
{
    const std::string data = randomBytes(65536, 9);
    // options go to the script, timeout and tickResult to the engine, and result is the expected
    // return value. A result other than 0 also selects the checks for a cancelled session below.
    struct Case {
        std::string scenario;
        std::vector<std::string> options;
        int timeout;
        bool tickResult;
        int result;
    };
    // In the silent case the peer is told 4 and the engine 2, so the engine gives up first. The
    // last case has a well-behaved peer, and only the false answer of onTick ends it.
    const Case cases[] = {
        { "normal", { "rpos=10240" }, 10, true, 0 },
        { "skip", {}, 10, true, 0 },
        { "crc", {}, 10, true, 0 },
        { "resync", { "back=2048" }, 10, true, 0 },
        { "cancel", {}, 10, true, 128 },
        { "abort", {}, 10, true, 128 },
        { "silent", { "silence=4" }, 2, true, 128 },
        { "normal", {}, 10, false, 128 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + (c.options.empty() ? "" : " " + c.options[0]) + (c.tickResult ? "" : " tick false"));
        TempDir dir, in;
        writeFile(in / "a.bin", data);
        writeFile(in / "b.bin", data.substr(0, 5000));
        ScriptPeer peer("receive", c.scenario, dir.path, c.options);
        int result = sendFiles(peer.lineFd, "", { in / "a.bin", in / "b.bin" }, c.timeout, dir, c.tickResult);
        peer.finish();
        EXPECT_EQ(result, c.result) << readFile(dir / "engine.err");
        json r = peerResult(dir);
        Events ev(dir / "events");
        const std::string wire = readFile(dir / "wire.bin");
        const std::string err = readFile(dir / "engine.err");
        // Every failing case must leave the cancel string on the line and report no file as
        // complete. The checks of stored contents do not apply to it.
        if (c.result != 0) {
            EXPECT_NE(wire.find(kCancel), std::string::npos);
            EXPECT_TRUE(ev.of("complete").empty());
            continue;
        }
        // A skipped file is not an error: the result stays 0 and b.bin still goes out. a.bin gets
        // a log line but no complete event.
        if (c.scenario == "skip") {
            ASSERT_EQ(ev.of("complete").size(), 1u);
            EXPECT_EQ(ev.of("complete")[0][1], in / "b.bin");
            EXPECT_NE(err.find("skipped: " + in / "a.bin"), std::string::npos) << err;
            continue;
        }
        // With rpos=10240 the receiver asks for the data from that offset, so the first 10240
        // bytes are never sent and cannot be compared. The remaining 55296 of 65536 must match.
        const bool resumed = !c.options.empty() && c.options[0] == "rpos=10240";
        EXPECT_TRUE(readFile(dir / "got_a.bin").substr(resumed ? 10240 : 0) == data.substr(resumed ? 10240 : 0));
        ASSERT_EQ(ev.of("complete").size(), 2u);
        if (resumed) {
            auto ticks = ev.of("tick");
            ASSERT_FALSE(ticks.empty());
            // Progress counts from the start of the file and not from the resume point, so the
            // first tick already shows 10240.
            EXPECT_EQ(ticks[0][2], "10240");
        }
        if (c.scenario == "crc") {
            // CRC-32 worked out bit by bit, independently of the engine's own code: start with all
            // ones, shift right with the reflected polynomial, and invert at the end, which is the
            // ~crc below. Type 13 is the ZCRC frame that carries the answer.
            uint32_t crc = 0xFFFFFFFFu;
            for (unsigned char ch : data) {
                crc ^= ch;
                for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
            EXPECT_EQ(r["zcrc"]["type"], 13);
            EXPECT_EQ(r["zcrc"]["value"].get<uint32_t>(), ~crc);
        }
        if (c.scenario == "resync") {
            // Three ZRPOS at one position: the error count reaches 2 and halves the subpackets.
            std::vector<int> lens = r["subpackets"];
            EXPECT_NE(std::find(lens.begin(), lens.end(), 512), lens.end()) << r["subpackets"].dump();
            EXPECT_EQ(r["first_zdata"][1], 2048);
        }
    }
}

// ---------------------------------------------------------------- receiver

TEST(ZmodemReceive, FilesFromSzKeepTimeAndModeAndReplaceExisting)
{
    TempDir dir, in, store;
    const std::string a = randomBytes(100000, 21), b = randomBytes(777, 22);
    writeFile(in / "a.bin", a);
    writeFile(in / "tool", b);
    // The set-user-ID bit is set on purpose. The receiver must keep the permission bits but drop
    // this one, so 04755 arrives as 0755.
    chmod((in / "tool").c_str(), 04755);
    struct utimbuf ut { 1600000000, 1600000000 };
    utime((in / "tool").c_str(), &ut);
    writeFile(store / "a.bin", "old contents that must go away, and longer than nothing");

    int result;
    {
        TcpPeer peer("sz -b " + in / "a.bin" + " " + in / "tool", dir.path, dir / "peer.err");
        ASSERT_GE(peer.fd, 0);
        result = receiveFiles(peer.fd, store.path.c_str(), 10, dir);
    }
    EXPECT_EQ(result, 0) << readFile(dir / "engine.err");
    EXPECT_TRUE(readFile(store / "a.bin") == a);
    EXPECT_TRUE(readFile(store / "tool") == b);
    struct stat st {};
    ASSERT_EQ(stat((store / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    Events ev(dir / "events");
    ASSERT_EQ(ev.of("approve").size(), 2u);
    // The approval callback gets the full target path below the store directory, not the bare name
    // that the sender announced.
    EXPECT_EQ(ev.of("approve")[1][1], store / "tool");
    EXPECT_EQ(ev.of("approve")[1][3], "1600000000");
    ASSERT_EQ(ev.of("complete").size(), 2u);
    EXPECT_EQ(ev.of("complete")[0][3], std::to_string(a.size()));
}

TEST(ZmodemReceive, FullPathFromSzIsRefused)
{
    TempDir dir, in, store;
    writeFile(in / "x.bin", "payload");
    int result;
    {
        TcpPeer peer("sz -b -f " + in / "x.bin", dir.path, dir / "peer.err");
        ASSERT_GE(peer.fd, 0);
        result = receiveFiles(peer.fd, store.path.c_str(), 10, dir);
    }
    EXPECT_EQ(result, 128);
    // Sender and receiver share one file system, so following the full path would open the very
    // file being sent. Its unchanged contents and the empty store show that the name was neither
    // followed nor cut down to x.bin.
    EXPECT_EQ(readFile(in / "x.bin"), "payload");
    EXPECT_TRUE(fs::is_empty(store.path));
}

TEST(ZmodemReceive, NamesFromTheSender)
{
    // info tells whether the sender adds size, time and mode to the name, which changes how the
    // name is treated. storeDir selects between an explicit directory and null with a working
    // directory.
    struct Case {
        std::string name;
        bool info;
        bool storeDir;
        int result;
        std::string storedAs;  // below the store (or working) directory; empty: nothing stored
    };
    TempDir outside;
    const std::string abs = outside / "abs";
    // With information, a name that leaves the directory or starts with a dot ends the session
    // with 128. Without it, slashes are replaced and the file is stored, so ../x becomes .._x. The
    // absolute name has an empty storedAs there because its flat form depends on the temporary
    // path; it is checked separately below.
    const Case cases[] = {
        { "../x", true, true, 128, "" },
        { abs, true, true, 128, "" },
        { "sub/../../x", true, true, 128, "" },
        { ".hidden", true, false, 128, "" },
        { "../x", false, true, 0, ".._x" },
        { abs, false, true, 0, "" },
        { "plain.txt", true, false, 0, "plain.txt" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.info ? " with info" : " without info"));
        TempDir dir, store;
        fs::create_directory(store / "inner");
        // The store directory lies one level below a directory the test owns, so an accepted ../x
        // would appear as store/x, where the checks below can see it. With a null store directory
        // the child works in store itself.
        const std::string base = c.storeDir ? store / "inner" : store.path;
        writeFile(store / ".hidden", "keep me");
        json files = json::array({ { { "name", c.name }, { "text", "new contents" } } });
        // Size in decimal, then time and mode in octal. 12 is the length of "new contents", and
        // octal 13000000000 is 1476395008 seconds.
        if (c.info) files[0]["info"] = "12 13000000000 100644";
        ScriptPeer peer("send", "normal", dir.path, { "files=" + files.dump() });
        int result = receiveFiles(peer.lineFd, c.storeDir ? base.c_str() : nullptr, 5, dir, store.path);
        peer.finish();
        EXPECT_EQ(result, c.result) << readFile(dir / "engine.err");
        EXPECT_FALSE(fs::exists(abs));
        EXPECT_FALSE(fs::exists(store / "x"));
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_EQ(readFile(store / ".hidden"), "keep me");
        if (!c.storedAs.empty()) {
            EXPECT_EQ(readFile(base + "/" + c.storedAs), "new contents");
        }
        if (c.name == abs && !c.info) {
            // without information the slashes become underscores
            std::string flat = abs;
            std::replace(flat.begin(), flat.end(), '/', '_');
            EXPECT_EQ(readFile(base + "/" + flat), "new contents");
        }
    }
}

TEST(ZmodemReceive, AbortMidFileRemovesOnlyTheUnfinishedFile)
{
    TempDir dir, store;
    writeFile(store / "second", "an older second file");
    const std::string first = randomBytes(3000, 31), second = randomBytes(50000, 32);
    // Random bytes are not valid UTF-8, and dump() throws on such strings, so contents travel as
    // two hex digits per byte: 0xa7 becomes "a7".
    auto hex = [](const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) h += d[c >> 4], h += d[c & 15];
        return h;
    };
    json files = json::array({ { { "name", "first" }, { "info", "3000 0 100644" }, { "hex", hex(first) } },
                               { { "name", "second" }, { "info", "50000 0 100644" }, { "hex", hex(second) } } });
    ScriptPeer peer("send", "abort-mid", dir.path, { "files=" + files.dump() });
    int result = receiveFiles(peer.lineFd, store.path.c_str(), 5, dir);
    peer.finish();
    EXPECT_EQ(result, 128);
    EXPECT_TRUE(readFile(store / "first") == first);  // completed before the failure: kept
    EXPECT_FALSE(fs::exists(store / "second"));       // truncated by this call, not completed
    EXPECT_EQ(Events(dir / "events").of("complete").size(), 1u);
}

TEST(ZmodemReceive, EofAtAnotherPositionDoesNotCloseTheFile)
{
    TempDir dir, store;
    // The text is exactly the 20 bytes announced. The peer's end-of-file frame for another
    // position must neither close the file nor cause a second complete event.
    json files = json::array({ { { "name", "f" }, { "info", "20 0 100644" }, { "text", "twenty bytes of text" } } });
    ScriptPeer peer("send", "eof-elsewhere", dir.path, { "files=" + files.dump() });
    int result = receiveFiles(peer.lineFd, store.path.c_str(), 5, dir);
    peer.finish();
    EXPECT_EQ(result, 0) << readFile(dir / "engine.err");
    EXPECT_EQ(readFile(store / "f"), "twenty bytes of text");
    auto completes = Events(dir / "events").of("complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0][3], "20");
}

TEST(ZmodemReceive, ResumeContinuesAtTheExistingLengthOrStartsOver)
{
    const std::string full = randomBytes(5000, 41);
    // existing is what the store holds beforehand, with an empty string meaning no file at all.
    // rpos is the offset that the receiver must ask for.
    struct Case {
        std::string name;
        std::string existing;
        int rpos;
    };
    // Of 2500 existing bytes the receiver keeps 2048, so the last 452 are sent again. A file of
    // 9000 bytes cannot be the start of one of 5000, so it is replaced from 0.
    const Case cases[] = {
        { "partial file", full.substr(0, 2500), 2048 },
        { "longer than announced", randomBytes(9000, 42), 0 },
        { "no file", "", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, store;
        if (!c.existing.empty()) writeFile(store / "fw", c.existing);
        std::string hex;
        for (unsigned char ch : full) {
            static const char* d = "0123456789abcdef";
            hex += d[ch >> 4];
            hex += d[ch & 15];
        }
        json files = json::array({ { { "name", "fw" }, { "info", "5000 0 100644" }, { "hex", hex } } });
        ScriptPeer peer("send", "normal", dir.path, { "files=" + files.dump(), "conv=3" });
        int result = receiveFiles(peer.lineFd, store.path.c_str(), 5, dir);
        peer.finish();
        EXPECT_EQ(result, 0) << readFile(dir / "engine.err");
        // The array must have exactly one element: the receiver names its position once and does
        // not ask again later.
        EXPECT_EQ(peerResult(dir)["rpos"], json::array({ c.rpos }));
        // Comparing the whole file checks the join at the resume point, and in the second case
        // also that nothing of the longer old file remains behind byte 5000.
        EXPECT_TRUE(readFile(store / "fw") == full);
    }
}

}  // namespace
