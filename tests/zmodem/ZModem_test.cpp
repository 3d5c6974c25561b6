// ZModem over real transports: a SerialPort on a socat pseudo-terminal and a TCPClient on
// a loopback connection, with lrzsz as the peer. Each transfer runs in a child process
// (descriptors 0 and 1 of the whole process become the line); the child writes what the
// signals and the log showed to a report file that the test reads.
#include <gtest/gtest.h>

#include "Log.h"
#include "SerialPort.h"
#include "TCPClient.h"
#include "ZModem.h"
#include "support/LogCapture.h"
#include "tests/zmodem/Harness.h"

#include <sys/stat.h>
#include <termios.h>
#include <utime.h>

#include <stdexcept>

namespace {

using namespace zmtest;

// Device and inode together name the open object behind a descriptor. Two descriptor numbers on
// the same terminal, pipe or file compare equal, so a descriptor that was replaced and later
// restored counts as unchanged.
struct FdId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FdId& o) const { return dev == o.dev && ino == o.ino; }
};

FdId idOf(int fd)
{
    // The structure is zeroed first, so a descriptor that fstat rejects gives 0/0 instead of stack
    // garbage. A descriptor that is closed both before and after a call therefore compares equal
    // too.
    struct stat st {};
    fstat(fd, &st);
    return { st.st_dev, st.st_ino };
}

// Collects what a ZModem shows during the child's calls and writes it as lines.
struct Report {
    // Lines stay in the order the slots ran, which lets the parent check that progress comes
    // before the end of a file.
    std::vector<std::string> lines;
    void add(const std::string& l) { lines.push_back(l); }
    // The slots capture this, so the report must outlive the ZModem it is connected to. The tests
    // declare the report first, and it is therefore destroyed after the ZModem.
    void connect(ZModem& z, bool throwing = false)
    {
        z.started.connect([this](const std::string& n, int32_t s, int32_t d) {
            add("started " + n + " " + std::to_string(s) + " " + std::to_string(d));
        });
        z.progress.connect([this, throwing](const std::string& n, int64_t done, int64_t total, int64_t, int32_t, int32_t) {
            add("progress " + n + " " + std::to_string(done) + " " + std::to_string(total));
            // The line is recorded before the throw, so a failing slot still leaves a trace of its
            // call in the report.
            if (throwing) throw std::runtime_error("slot fails");
        });
        z.ended.connect([this](const std::string& n, bool ok, int32_t s, int32_t d) {
            add("ended " + n + " " + (ok ? "1" : "0") + " " + std::to_string(s) + " " + std::to_string(d));
        });
    }
    void write(const std::string& path, const LogCapture& log)
    {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        // rfind with position 0 is a starts-with test. Progress messages are left out, which makes
        // the remaining log short enough to compare as a whole list.
        for (const auto& m : log.messages())
            if (m.rfind("[ZModem]", 0) == 0 && m.find("Transfer progress") == std::string::npos) out += "log " + m + "\n";
        writeFile(path, out);
    }
};

std::vector<std::string> linesOf(const std::string& text)
{
    // A final newline produces no empty last entry. A report that was not written reads as empty
    // text and so gives no lines at all, which the size checks in the tests then catch.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Runs body in a child (standard error to dir/child.err); 0 when body returned true.
int inChild(const TempDir& dir, const std::function<bool()>& body)
{
    // With -1 as the line, the dup2 calls in runOnLine fail and leave descriptors 0 and 1 as
    // inherited. The body reaches the real line through the peer's descriptor, which fork also
    // hands down, or opens it by name.
    return runOnLine(-1, dir / "child.err", [&] {
        // The level is set after the fork, so the test process keeps its own. Debug is needed for
        // the log lines that the tests compare.
        Log::setLevel(Log::Debug);
        return body() ? 0 : 1;
    });
}

// What must hold around every call: descriptors 0 and 1 are the process's own again.
bool sameDescriptors(FdId in, FdId out) { return idOf(0) == in && idOf(1) == out; }

TEST(ZModem, TransmitsOneMegabyteToRzOverPtyAndTcp)
{
    for (int tcp = 0; tcp <= 1; ++tcp) {
        SCOPED_TRACE(tcp ? "tcp" : "pty");
        TempDir dir, in;
        // The seed is 40 for the terminal and 41 for TCP, so the two passes send different bytes.
        const std::string data = randomBytes(1 << 20, 40 + tcp);
        const std::string path = in / "fw.bin";
        writeFile(path, data);
        // A fixed modification time makes the date in the ended signal and in the log predictable.
        struct utimbuf ut { 1234567890, 1234567890 };
        utime(path.c_str(), &ut);

        int rc;
        if (tcp) {
            // The peer lives only in this block. Its destructor closes the parent's end and waits
            // for socat, so that has happened before the received file is read further down.
            TcpPeer peer("rz -b -y", dir.path, dir / "peer.err");
            ASSERT_GE(peer.fd, 0);
            rc = inChild(dir, [&] {
                LogCapture log;
                Report report;
                TCPClient client(peer.fd);
                ZModem z(client);
                report.connect(z);
                // The identities must be taken before the transfer, since they are the reference
                // for what has to be back afterwards.
                FdId in0 = idOf(0), out1 = idOf(1);
                bool ok = z.transmit({ path }, 90);
                report.add(std::string("fds ") + (sameDescriptors(in0, out1) ? "same" : "changed"));
                // The result goes into the report and not into the exit status: an empty list
                // returns false, while the child still reports the success of the first call.
                bool second = z.transmit({}, 5);  // a call of its own: its own count
                report.add(std::string("second ") + (second ? "1" : "0"));
                report.add(std::string("fds ") + (sameDescriptors(in0, out1) ? "same" : "changed"));
                report.write(dir / "report", log);
                return ok;
            });
        } else {
            PtyPeer peer("rz -b -y", dir.path, dir / "peer.err");
            rc = inChild(dir, [&] {
                LogCapture log;
                Report report;
                SerialPort port;
                // The port is opened by name inside the child. A failure here leaves no report,
                // and the exit status 1 makes the test fail.
                if (!port.open(peer.link, 115200, -1, 8, 1, 0)) return false;
                termios before {};
                // Read after open, so the reference is the state that open left on the line and
                // not the one socat set up.
                tcgetattr(port.getUnderlying(), &before);
                ZModem z(port);
                report.connect(z);
                FdId in0 = idOf(0), out1 = idOf(1);
                bool ok = z.transmit({ path }, 30);
                termios after {};
                tcgetattr(port.getUnderlying(), &after);
                bool same = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                            before.c_cflag == after.c_cflag && before.c_lflag == after.c_lflag &&
                            cfgetospeed(&before) == cfgetospeed(&after);
                report.add(std::string("settings ") + (same ? "same" : "changed"));
                report.add(std::string("fds ") + (sameDescriptors(in0, out1) ? "same" : "changed"));
                report.write(dir / "report", log);
                port.close();
                return ok;
            });
        }
        EXPECT_EQ(rc, 0) << readFile(dir / "child.err");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two megabytes of binary
        // data.
        EXPECT_TRUE(readFile(dir / "fw.bin") == data);
        auto lines = linesOf(readFile(dir / "report"));
        auto ended = starting(lines, "ended ");
        ASSERT_EQ(ended.size(), 1u) << readFile(dir / "report");
        // The name is the full path given to transmit, 1 is the success flag, and 1048576 is 1 <<
        // 20.
        EXPECT_EQ(ended[0], "ended " + path + " 1 1048576 1234567890");
        EXPECT_TRUE(starting(lines, "started ").empty());
        // progress only before ended, for this file and its size
        size_t endedAt = std::find(lines.begin(), lines.end(), ended[0]) - lines.begin();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("progress ", 0) == 0) {
                EXPECT_LT(i, endedAt);
                EXPECT_NE(lines[i].find(" 1048576"), std::string::npos);
            }
        for (const auto& f : starting(lines, "fds ")) EXPECT_EQ(f, "fds same");
        auto logs = starting(lines, "log ");
        if (tcp) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "settings changed"), 0);
            // The whole list is compared, so an extra or reordered message fails as well. Success
            // shows as result=0 here but as 1 in the ended signal, and the second call counts from
            // zero again.
            const std::vector<std::string> expected{
                "log [ZModem] Sending 1 file(s) (timeout=90 sec)",
                "log [ZModem] Transfer ended: name=" + path + " result=0 size=1048576 date=1234567890",
                "log [ZModem] Finished. Transferred 1 file(s).",
                "log [ZModem] Sending 0 file(s) (timeout=5 sec)",
                "log [ZModem] Finished. Transferred 0 file(s).",
            };
            EXPECT_EQ(logs, expected);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "second 0"), 1);
        } else {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "settings same"), 1);
            // The size must be asserted before the entries are indexed. The middle message is not
            // compared here.
            ASSERT_EQ(logs.size(), 3u);
            EXPECT_EQ(logs[0], "log [ZModem] Sending 1 file(s) (timeout=30 sec)");
            EXPECT_EQ(logs[2], "log [ZModem] Finished. Transferred 1 file(s).");
        }
    }
}

TEST(ZModem, NothingToSendReturnsFalseWithoutSignals)
{
    // Two cases: an empty list, and a list whose only path does not exist. Both must come out the
    // same.
    for (const auto& files : std::vector<std::vector<std::string>>{ {}, { "/nonexistent/fw.bin" } }) {
        TempDir dir;
        ScriptPeer peer("receive", "normal", dir.path);
        int rc = inChild(dir, [&] {
            LogCapture log;
            Report report;
            TCPClient client(peer.lineFd);
            ZModem z(client);
            report.connect(z);
            FdId in0 = idOf(0), out1 = idOf(1);
            bool ok = z.transmit(files, 5);
            report.add(std::string("fds ") + (sameDescriptors(in0, out1) ? "same" : "changed"));
            report.write(dir / "report", log);
            return ok;
        });
        // The child has exited, so closing the parent's copy here gives the peer its end of file.
        // finish also clears pid, which keeps the destructor from waiting a second time.
        peer.finish();
        // Exactly 1 means that transmit returned false. A child that hung would give -1, and one
        // killed by a signal 1000 or more.
        EXPECT_EQ(rc, 1);
        auto lines = linesOf(readFile(dir / "report"));
        EXPECT_EQ(starting(lines, "fds "), std::vector<std::string>{ "fds same" });
        EXPECT_TRUE(starting(lines, "progress ").empty());
        EXPECT_TRUE(starting(lines, "ended ").empty());
        EXPECT_TRUE(starting(lines, "started ").empty());
    }
}

TEST(ZModem, ThrowingSlotDoesNotStopTheTransferNorKeepTheLine)
{
    TempDir dir, in;
    const std::string data = randomBytes(200000, 50);
    writeFile(in / "fw.bin", data);
    ScriptPeer peer("receive", "normal", dir.path);
    int rc = inChild(dir, [&] {
        LogCapture log;
        Report report;
        TCPClient client(peer.lineFd);
        ZModem z(client);
        // Every progress call now throws out of the slot, while the started and ended slots behave
        // normally.
        report.connect(z, true);
        FdId in0 = idOf(0), out1 = idOf(1);
        bool ok = z.transmit({ in / "fw.bin" }, 10);
        report.add(std::string("fds ") + (sameDescriptors(in0, out1) ? "same" : "changed"));
        // All messages are searched, not just those with the ZModem prefix, because write() would
        // otherwise decide what can be found.
        for (const auto& m : log.messages())
            if (m.find("slot failed") != std::string::npos) report.add("slot error");
        report.write(dir / "report", log);
        return ok;
    });
    // The peer must have ended before its output file is compared, or the file could still be
    // incomplete.
    peer.finish();
    EXPECT_EQ(rc, 0) << readFile(dir / "child.err");
    EXPECT_TRUE(readFile(dir / "got_fw.bin") == data);
    auto lines = linesOf(readFile(dir / "report"));
    EXPECT_EQ(starting(lines, "fds "), std::vector<std::string>{ "fds same" });
    EXPECT_FALSE(starting(lines, "slot error").empty());
    EXPECT_EQ(starting(lines, "ended ").size(), 1u);
}

TEST(ZModem, PeerDroppingTheConnectionFailsTheCallButNotTheProcess)
{
    TempDir dir, in;
    writeFile(in / "fw.bin", randomBytes(3000000, 51));
    ScriptPeer peer("receive", "hangup", dir.path);
    int rc = inChild(dir, [&] {
        TCPClient client(peer.lineFd);
        ZModem z(client);
        FdId in0 = idOf(0), out1 = idOf(1);
        bool ok = z.transmit({ in / "fw.bin" }, 5);
        // The result is turned round: the child succeeds when transmit failed and the descriptors
        // are back. Death by SIGPIPE, signal 13 on Linux, would show as 1013 in the parent.
        return !ok && sameDescriptors(in0, out1);
    });
    peer.finish();
    EXPECT_EQ(rc, 0) << readFile(dir / "child.err");  // not killed by SIGPIPE
}

TEST(ZModem, ReceivesFromSzIntoStoreDirOrWorkingDirectory)
{
    for (int withDir = 0; withDir <= 1; ++withDir) {
        SCOPED_TRACE(withDir ? "store dir" : "working dir");
        TempDir dir, in, store;
        const std::string a = randomBytes(30000, 60), b = randomBytes(10, 61);
        writeFile(in / "a.bin", a);
        writeFile(in / "b.bin", b);
        // Only b.bin gets a fixed date, so its started line is the one that can be compared in
        // full.
        struct utimbuf ut { 1300000000, 1300000000 };
        utime((in / "b.bin").c_str(), &ut);
        // The / operator binds tighter than +, so both paths are complete before the command line
        // is joined. It contains no colon, so TcpPeer puts EXEC: in front.
        TcpPeer peer("sz -b " + in / "a.bin" + " " + in / "b.bin", dir.path, dir / "peer.err");
        ASSERT_GE(peer.fd, 0);
        int rc = inChild(dir, [&] {
            // The directory changes only in the child, and before receive runs. The report still
            // lands in the right place because the TempDir paths are absolute.
            if (!withDir && chdir(store.path.c_str()) != 0) return false;
            LogCapture log;
            Report report;
            TCPClient client(peer.fd);
            ZModem z(client);
            if (withDir) z.setStoreDir(store.path);
            report.connect(z);
            // The old entry must be gone afterwards: the check below accepts exactly the two
            // received names.
            std::vector<std::string> got{ "stale" };
            bool ok = z.receive(got, 10);
            for (const auto& g : got) report.add("got " + g);
            report.write(dir / "report", log);
            return ok;
        });
        EXPECT_EQ(rc, 0) << readFile(dir / "child.err");
        EXPECT_TRUE(readFile(store / "a.bin") == a);
        EXPECT_TRUE(readFile(store / "b.bin") == b);
        // With a store directory the reported names carry its path. Without one they are bare, as
        // in "got a.bin".
        const std::string base = withDir ? store.path + "/" : "";
        auto lines = linesOf(readFile(dir / "report"));
        EXPECT_EQ(starting(lines, "got "), (std::vector<std::string>{ "got " + base + "a.bin", "got " + base + "b.bin" }));
        auto started = starting(lines, "started ");
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[1], "started " + base + "b.bin 10 1300000000");
        EXPECT_EQ(starting(lines, "ended ").size(), 2u);
        auto logs = starting(lines, "log ");
        ASSERT_FALSE(logs.empty());
        // When no directory was set, the log names the working directory as a single dot.
        EXPECT_EQ(logs.front(), "log [ZModem] Receiving file(s) (path=" + (withDir ? store.path : std::string(".")) +
                                    ", timeout=10 sec)");
        EXPECT_EQ(logs.back(), "log [ZModem] Finished. Received 2 file(s).");
    }
}

}  // namespace
