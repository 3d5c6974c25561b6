// SerialPort against pseudo-terminals: ptys honour VMIN/VTIME and FIONREAD and keep the
// speed code, so the line settings, time-outs and line splitting can be checked for real.
#include "SerialPort.h"
#include "support/Pty.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using testsupport::Pty;

namespace {
// Overwritten by each tcsetattr call that goes through the wrapper below, so read it right after
// the open under test.
termios g_lastApplied{};
}

// The pty driver keeps every line CS8 without parity whatever it is given, so the
// character format is checked on the settings as they are handed to the driver.
extern "C" int tcsetattr(int fd, int action, const termios* t)
{
    using Real = int (*)(int, int, const termios*);
    // RTLD_NEXT looks up the next definition after this one, the C library's; calling tcsetattr by
    // name here would recurse. The lookup is done once.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    // Recorded before the real call, so it holds what was asked for and not what the driver made
    // of it.
    if (t)
        g_lastApplied = *t;
    return real(fd, action, t);
}

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 99.9 ms counts as 99, one reason why the lower bounds in the
// tests sit below the nominal time-outs.
long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Bytes written to the far end reach the device side a moment later.
void waitAvailable(SerialPort& port, int n)
{
    // Only polls and consumes nothing, so the bytes are still there for the read under test. The
    // limit turns lost bytes into a failure instead of an endless loop.
    auto deadline = Clock::now() + 30s;
    while (port.available() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // A failed ASSERT leaves just this helper; the calling test carries on after it.
    ASSERT_GE(port.available(), n);
}

// The same before the code under test has the device open: counted on the pair's own
// descriptor of the device side.
void waitDeviceInput(const Pty& pty, int n)
{
    // A failing ioctl counts as -1, below any n asked for, so polling goes on until the deadline
    // and the check then fails.
    auto waiting = [&] {
        int count = 0;
        return ::ioctl(pty.slave(), FIONREAD, &count) == 0 ? count : -1;
    };
    auto deadline = Clock::now() + 30s;
    while (waiting() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(waiting(), n);
}

// The arguments of SerialPort::open after the path, in the same order.
struct Open {
    int baud, timeout, dataBits, stopBits, parity;
};

// One row: what open is given, then what must come out. Rows are filled by position, so a change
// in field order must be made in the whole table. The speed field is the termios code, baudBack
// the plain rate that getBaudrate reports.
struct LineCase {
    Open open;
    speed_t speed;
    unsigned int baudBack;
    tcflag_t csize;
    bool twoStop, parity, odd;
    // VMIN 1 with VTIME 0 blocks until a byte comes; VMIN 0 with VTIME n waits up to n tenths of a
    // second; both 0 returns at once.
    cc_t vmin, vtime;
    int timeoutBack;
};

// Found by GoogleTest through the namespace of LineCase; without it a failing row is printed as
// raw bytes.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.open.baud << " baud, time-out " << c.open.timeout;
}

class SerialPortLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialPortLine, OpenBuildsTheRawLine)
{
    const LineCase& c = GetParam();
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), c.open.baud, c.open.timeout, c.open.dataBits, c.open.stopBits, c.open.parity))
        << port.errorStr();

    // Two views are compared: what the pty kept, and what was handed to the driver. Character size
    // and PARENB can be checked only in the second, because the pty overrides them.
    termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    const termios& applied = g_lastApplied;
    EXPECT_EQ(applied.c_cflag & CSIZE, c.csize);
    EXPECT_EQ((applied.c_cflag & PARENB) != 0, c.parity);
    EXPECT_EQ((applied.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((applied.c_cflag & CSTOPB) != 0, c.twoStop);
    // CLOCAL ignores the modem status lines and CREAD enables the receiver; CRTSCTS must be off,
    // or output would wait for a handshake.
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    // Compared as a whole, not bit by bit, so any leftover translation or XON/XOFF flag in the
    // input settings fails the row.
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNPAR));
    EXPECT_EQ(t.c_oflag, tcflag_t(0));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    EXPECT_EQ(t.c_cc[VMIN], c.vmin);
    EXPECT_EQ(t.c_cc[VTIME], c.vtime);

    unsigned int baud = 0;
    ASSERT_TRUE(port.getBaudrate(baud));
    EXPECT_EQ(baud, c.baudBack);
    // A value no row expects, so an output that was never written shows up.
    int timeout = 12345;
    ASSERT_TRUE(port.getReadTimeout(&timeout));
    EXPECT_EQ(timeout, c.timeoutBack);
    EXPECT_EQ(port.error(), 0);
}

// Time-outs are divided by 100 and held to 1..255: 250 gives 2 and reads back as 200, 50 gives 0
// and is raised to 1, 30000 gives 300 and is cut to 255, or 25500 ms. Only -1 means no limit, so
// -500 becomes the shortest time-out, while 0 stays 0 and polls. In the format rows, data bits
// outside 5..8 give 8, stop bits other than 2 give one, parity 1 is even, 2 is odd and 3 gives
// none.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialPortLine,
    ::testing::Values(
        // speeds: below 9600 and unknown rates give 9600
        LineCase{{4800, -1, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 1, 0, -1},
        LineCase{{1200, -1, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 1, 0, -1},
        LineCase{{9600, -1, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 1, 0, -1},
        LineCase{{115200, -1, 8, 1, 0}, B115200, 115200, CS8, false, false, false, 1, 0, -1},
        LineCase{{4000000, -1, 8, 1, 0}, B4000000, 4000000, CS8, false, false, false, 1, 0, -1},
        LineCase{{12345, -1, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 1, 0, -1},
        // read time-outs: tenths of a second, 1..255
        LineCase{{9600, 50, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 0, 1, 100},
        LineCase{{9600, 1000, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 0, 10, 1000},
        LineCase{{9600, 250, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 0, 2, 200},
        LineCase{{9600, 30000, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 0, 255, 25500},
        LineCase{{9600, -500, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 0, 1, 100},
        LineCase{{9600, 0, 8, 1, 0}, B9600, 9600, CS8, false, false, false, 0, 0, 0},
        // character format
        LineCase{{9600, -1, 5, 1, 0}, B9600, 9600, CS5, false, false, false, 1, 0, -1},
        LineCase{{9600, -1, 6, 1, 0}, B9600, 9600, CS6, false, false, false, 1, 0, -1},
        LineCase{{9600, -1, 7, 2, 1}, B9600, 9600, CS7, true, true, false, 1, 0, -1},
        LineCase{{9600, -1, 9, 3, 3}, B9600, 9600, CS8, false, false, false, 1, 0, -1},
        LineCase{{9600, -1, 4, 0, 2}, B9600, 9600, CS8, false, true, true, 1, 0, -1}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, and must differ from row to
        // row, so a minus becomes "m": time-out -500 at 9600 8/1/0 gives
        // baud9600_timeoutm500_format810.
        const Open& o = info.param.open;
        auto num = [](int v) { return v < 0 ? "m" + std::to_string(-v) : std::to_string(v); };
        return "baud" + num(o.baud) + "_timeout" + num(o.timeout) + "_format" + num(o.dataBits) + num(o.stopBits) +
               num(o.parity);
    });

TEST(SerialPort, SpeedAndTimeoutChangeWithoutFlushing)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 9600, 500, 8, 1, 0));
    pty.write("xyz");
    // The three bytes must have arrived before the settings change, or finding them afterwards
    // would not show that they were kept.
    waitAvailable(port, 3);
    ASSERT_TRUE(port.setBaudrate(921600));
    ASSERT_TRUE(port.setReadTimeout(-1));
    termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B921600));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNPAR));  // only speed and time-out touched
    EXPECT_EQ(port.available(), 3);
    // setBaudrate follows the same rule as open: 2400 is below the lowest rate offered and gives
    // 9600.
    ASSERT_TRUE(port.setBaudrate(2400));
    unsigned int baud = 0;
    ASSERT_TRUE(port.getBaudrate(baud));
    EXPECT_EQ(baud, 9600u);
}

TEST(SerialPort, OpenFlushesCloseRestoresAndReopenSwitchesDevice)
{
    Pty first, second;
    termios before = first.settings();
    // Settings that a raw open would not choose itself, so that a restore can be told from
    // settings merely left in place.
    cfsetospeed(&before, B2400);
    cfsetispeed(&before, B2400);
    before.c_iflag |= ICRNL | IXON;
    before.c_cc[VMIN] = 7;
    first.setSettings(before);
    first.write("stale bytes");
    // The 11 bytes must be in the device's input before open flushes it; any that came later would
    // survive and break the check for 0 below.
    waitDeviceInput(first, 11);

    SerialPort port;
    EXPECT_TRUE(port.close());  // closed port: nothing to do
    ASSERT_TRUE(port.open(first.path(), 115200, 100, 8, 1, 0));
    EXPECT_EQ(port.available(), 0);  // unread input discarded by open
    EXPECT_EQ(port.read(), -1);

    // A second open closes the first device, restoring its settings.
    ASSERT_TRUE(port.open(second.path(), 9600, 100, 8, 1, 0));
    // Read through the pair's own descriptor, since the port has already moved on to the second
    // device.
    termios after = first.settings();
    EXPECT_EQ(cfgetospeed(&after), speed_t(B2400));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], 7);

    second.write("k");
    waitAvailable(port, 1);
    EXPECT_EQ(port.read(), 'k');
    EXPECT_TRUE(port.close());
    EXPECT_EQ(port.getUnderlying(), -1);
    EXPECT_TRUE(port.close());
}

TEST(SerialPort, MissingDeviceLeavesPortClosedWithError)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 9600, 100, 8, 1, 0));
    // The open device is closed before the new one is tried, so a failed open leaves no port at
    // all, not the earlier one.
    EXPECT_FALSE(port.open("/dev/does-not-exist-vorn", 9600, 100, 8, 1, 0));
    EXPECT_EQ(port.getUnderlying(), -1);
    EXPECT_EQ(port.error(), ENOENT);
    EXPECT_EQ(port.errorStr(), "No such file or directory");
}

TEST(SerialPort, ClosedPortFailsWithBadDescriptor)
{
    SerialPort port;
    // The order matters: read() fails but leaves the error at 0, and readBytes(5) is the first
    // call here to record EBADF.
    EXPECT_EQ(port.read(), -1);
    EXPECT_EQ(port.error(), 0);  // read does not record
    EXPECT_TRUE(port.readBytes(5).empty());
    EXPECT_EQ(port.error(), EBADF);
    EXPECT_FALSE(port.write(0x41));
    EXPECT_EQ(port.writeBytes(std::string("ab")), 0);
    EXPECT_FALSE(port.configure(9600, -1, 8, 1, 0));
    EXPECT_FALSE(port.flush());
    unsigned int baud;
    EXPECT_FALSE(port.getBaudrate(baud));
    EXPECT_EQ(port.error(), EBADF);
    EXPECT_EQ(port.getUnderlying(), -1);
}

TEST(SerialPort, WritesReachTheLine)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, -1, 8, 1, 0));
    EXPECT_TRUE(port.write(0x02));
    EXPECT_EQ(port.writeBytes(std::string("AB\r\n")), 4);
    // Zero, 0xFF and a bare line feed would be the first to suffer from text handling or output
    // processing; they must pass unchanged.
    EXPECT_EQ(port.writeBytes(std::vector<uint8_t>{0x00, 0xFF, 0x0A}), 3);
    EXPECT_TRUE(port.drain());
    // 1 + 4 + 3 = 8 bytes, in the order of the three write calls.
    EXPECT_EQ(pty.read(8), (std::vector<uint8_t>{0x02, 'A', 'B', '\r', '\n', 0x00, 0xFF, 0x0A}));
}

TEST(SerialPort, EmptyWritesAndZeroReadsTouchNothing)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 9600, 100, 8, 1, 0));
    bool on;
    // Fails on a pty and so plants a non-zero error. Calls that touch nothing must leave it alone,
    // neither clearing nor replacing it.
    ASSERT_FALSE(port.getLowLatency(on));  // leaves an error to watch
    int err = port.error();
    ASSERT_NE(err, 0);
    EXPECT_EQ(port.writeBytes(std::string()), 0);
    EXPECT_EQ(port.writeBytes(std::vector<uint8_t>()), 0);
    EXPECT_EQ(port.error(), err);

    pty.write("q");
    waitAvailable(port, 1);
    // Asking for 0 bytes must neither wait nor take the waiting 'q'.
    EXPECT_TRUE(port.readBytes(0).empty());
    EXPECT_EQ(port.available(), 1);
    EXPECT_EQ(port.read(), 'q');
    auto t0 = Clock::now();
    EXPECT_EQ(port.read(), -1);  // time-out
    EXPECT_GE(msSince(t0), 90);  // the line's time-out counts in kernel ticks
    // The time-out just seen is a normal outcome and is not recorded as an error.
    EXPECT_EQ(port.error(), err);
}

TEST(SerialPort, ReadBytesReturnsWhatCameBeforeTheTimeout)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 9600, 300, 8, 1, 0));
    pty.write("1234");
    waitAvailable(port, 4);
    auto t0 = Clock::now();
    auto got = port.readBytes(10);
    // Ten bytes are asked for and four exist: the call hands over those four after a full time-out
    // of silence, hence the lower bound of 290 ms for a 300 ms setting.
    EXPECT_EQ(got, (std::vector<uint8_t>{'1', '2', '3', '4'}));
    EXPECT_GE(msSince(t0), 290);
    EXPECT_LT(msSince(t0), 10000);
}

TEST(SerialPort, ReadBytesWithoutTimeoutWaitsForAll)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 9600, -1, 8, 1, 0));
    pty.writeLater(0ms, "ab");
    pty.writeLater(100ms, "cd");
    pty.writeLater(100ms, "ef");
    // Five bytes need all three pieces, so the call must go on reading past the gaps. It takes 'e'
    // but leaves 'f' in place for the next read.
    auto got = port.readBytes(5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
    EXPECT_EQ(port.read(), 'f');
}

TEST(SerialPort, BlockReadTakesAtMost250Bytes)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 9600, 200, 8, 1, 0));
    pty.write(std::string(300, 'z'));
    waitAvailable(port, 300);
    // Old content that must be replaced, not appended to.
    std::string s = "old";
    int n = port.readBytes(s);
    EXPECT_GT(n, 0);
    // 300 bytes wait and one block takes at most 250, so at least 50 remain for the vector read
    // below.
    EXPECT_LE(n, 250);
    EXPECT_EQ(s, std::string(static_cast<size_t>(n), 'z'));
    std::vector<uint8_t> v;
    int m = port.readBytes(v);
    EXPECT_EQ(static_cast<size_t>(m), v.size());
    // A time-out is a count of 0, not an error.
    port.readBytes(400);
    // The read of 400 above has used up whatever was left, so this one meets a silent line.
    EXPECT_EQ(port.readBytes(v), 0);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(port.error(), 0);
}

TEST(SerialPort, GetlineSplitsOnEveryLineEnd)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, 200, 8, 1, 0));
    // The length is passed because the text holds a NUL, at which a plain C string would end after
    // "G".
    pty.write(std::string("AB\r\nCD\nEF\n\rG\0H\rIJ", 17));
    waitAvailable(port, 17);
    EXPECT_EQ(port.getline(), "AB");
    EXPECT_EQ(port.getline(), "CD");
    EXPECT_EQ(port.getline(), "EF");  // LF CR is one line end too
    // NUL is data, not a line end, so it stays inside the line.
    EXPECT_EQ(port.getline(), std::string("G\0H", 3));
    EXPECT_EQ(port.getline(), "IJ");  // time-out ends the line
    EXPECT_EQ(port.available(), 0);
}

// A line end whose second byte comes in a later read is still one line end; only the
// partner of the line end just read is dropped, and only as the next line's first byte.
TEST(SerialPort, LatePartnerOfALineEndIsNoEmptyLine)
{
    struct Row {
        const char* what;
        const char* first;
        const char* late;
        // The first entry is read before the late bytes are sent, the others after them.
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"CR, then LF", "AB\r", "\nCD\n", {"AB", "CD"}},
        {"LF, then CR", "AB\n", "\rCD\n", {"AB", "CD"}},
        {"CR, then CR is a second line end", "AB\r", "\rCD\n", {"AB", "", "CD"}},
        {"CR LF, then LF is an empty line", "AB\r\n", "\nCD\n", {"AB", "", "CD"}},
    };
    // A new port for each row, so that no remembered line end carries over from the row before.
    for (const Row& r : rows) {
        Pty pty;
        SerialPort port;
        ASSERT_TRUE(port.open(pty.path(), 115200, 1000, 8, 1, 0));
        pty.write(r.first);
        EXPECT_EQ(port.getline(), r.lines[0]) << r.what;
        // The delay lets the next getline begin before the partner arrives, and the port's 1000 ms
        // time-out leaves room for the 50 ms.
        pty.writeLater(50ms, r.late);
        for (size_t i = 1; i < r.lines.size(); ++i)
            EXPECT_EQ(port.getline(), r.lines[i]) << r.what;
    }

    // Another read operation in between takes the late byte as it is.
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, 1000, 8, 1, 0));
    pty.write("AB\r");
    waitAvailable(port, 3);
    ASSERT_EQ(port.getline(), "AB");
    pty.write("\n");
    // The read takes LF as ordinary data and ends the wait for a partner of the earlier CR. The LF
    // sent next is therefore a line end of its own and yields the empty line.
    EXPECT_EQ(port.read(), '\n');
    pty.write("\nCD\n");
    waitAvailable(port, 4);
    EXPECT_EQ(port.getline(), "");
    EXPECT_EQ(port.getline(), "CD");
}

// After 'AB' CR the next byte 'X' is looked at and kept: every read operation must see it first.
struct HeldCase {
    const char* name;
    // Performs one read operation and returns what it saw as text, so that all kinds can be
    // compared with one expected string.
    std::function<std::string(SerialPort&)> take;
    std::string expect;
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class SerialPortHeldByte : public ::testing::TestWithParam<HeldCase> {};

TEST_P(SerialPortHeldByte, IsSeenFirst)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, 200, 8, 1, 0));
    pty.write("AB\rX");
    // All four bytes must be in before getline, so that 'X' is there when it looks past the CR.
    waitAvailable(port, 4);
    ASSERT_EQ(port.getline(), "AB");
    // The kept byte must count as available, or a caller polling available() would not know of it.
    EXPECT_EQ(port.available(), 1);
    pty.write("YZ;");
    // One kept byte plus the three new ones.
    waitAvailable(port, 4);
    EXPECT_EQ(GetParam().take(port), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SerialPortHeldByte,
    ::testing::Values(
        HeldCase{"read", [](SerialPort& p) { return std::string(1, static_cast<char>(p.read())); }, "X"},
        HeldCase{"readBytesCount",
                 [](SerialPort& p) {
                     // Two bytes force the kept 'X' and a byte from the device to be joined in one
                     // result.
                     auto v = p.readBytes(2);
                     return std::string(v.begin(), v.end());
                 },
                 "XY"},
        HeldCase{"readBytesString",
                 [](SerialPort& p) {
                     std::string s;
                     p.readBytes(s);
                     // Only the first character is compared, because a block read is free to
                     // return 'X' alone or together with what follows.
                     return s.substr(0, 1);
                 },
                 "X"},
        HeldCase{"readBytesVector",
                 [](SerialPort& p) {
                     std::vector<uint8_t> v;
                     p.readBytes(v);
                     return std::string(v.begin(), v.begin() + 1);
                 },
                 "X"},
        HeldCase{"getline", [](SerialPort& p) { return p.getline(); }, "XYZ;"},
        HeldCase{"getlineDelimiter",
                 [](SerialPort& p) {
                     // A false return becomes "failed", which cannot match the expected text.
                     std::string s;
                     return p.getline(s, ';') ? s : "failed";
                 },
                 "XYZ"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPort, GetlineWithDelimiter)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, 200, 8, 1, 0));
    pty.write("a\r\nb;");
    waitAvailable(port, 5);
    // This form appends: "x" is kept, CR and LF are dropped because they are not the delimiter,
    // and "a" and "b" are added, giving "xab".
    std::string line = "x";
    EXPECT_TRUE(port.getline(line, ';'));
    EXPECT_EQ(line, "xab");

    pty.write("q\xFFr");
    waitAvailable(port, 3);
    line.clear();
    // Where char is signed, '\xFF' is -1 while the byte on the line is 255; the two must still
    // match.
    EXPECT_TRUE(port.getline(line, '\xFF'));
    EXPECT_EQ(line, "q");

    // A time-out gives false and keeps what came.
    line.clear();
    // The 'r' was left behind by the previous call and is handed over although no delimiter comes.
    EXPECT_FALSE(port.getline(line, ';'));
    EXPECT_EQ(line, "r");

    // CR or LF as the delimiter ends the line.
    pty.write("cd\ref");
    waitAvailable(port, 5);
    line.clear();
    // The delimiter is tested before CR and LF are dropped; the other way round, this line would
    // never end at the CR.
    EXPECT_TRUE(port.getline(line, '\r'));
    EXPECT_EQ(line, "cd");
}

TEST(SerialPort, FlushDropsInputAndTheKeptByte)
{
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, 100, 8, 1, 0));
    pty.write("A\rBCD");
    waitAvailable(port, 5);
    ASSERT_EQ(port.getline(), "A");
    // At this point 'B' is held by the port and "CD" by the driver, so flushing the driver alone
    // would leave 'B' to be read.
    ASSERT_TRUE(port.flush());
    EXPECT_EQ(port.available(), 0);
    EXPECT_EQ(port.read(), -1);
}

TEST(SerialPort, LowLatencyAndRtsFailOnAPty)
{
    // A pty has neither serial driver information nor modem lines: the calls must fail
    // at once with the error number kept, not hang.
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.open(pty.path(), 115200, -1, 8, 1, 0));
    // The port has no read time-out here, so the overall time is checked to show that none of
    // these calls waits for data.
    auto t0 = Clock::now();
    bool on = true;
    EXPECT_FALSE(port.getLowLatency(on));
    EXPECT_NE(port.error(), 0);
    EXPECT_FALSE(port.setLowLatency(true));
    EXPECT_NE(port.error(), 0);
    EXPECT_FALSE(port.SetRTS(true));
    EXPECT_NE(port.error(), 0);
    EXPECT_FALSE(port.SetRTS(false));
    EXPECT_NE(port.error(), 0);
    EXPECT_FALSE(port.errorStr().empty());
    EXPECT_LT(msSince(t0), 10000);
}

TEST(SerialPort, WorksOnSocatLinkedPtys)
{
    testsupport::SocatPty link;
    SerialPort a, b;
    // socat is a process of its own: give it time to pass the bytes on.
    ASSERT_TRUE(a.open(link.pathA(), 115200, 10000, 8, 1, 0)) << a.errorStr();
    ASSERT_TRUE(b.open(link.pathB(), 115200, 10000, 8, 1, 0)) << b.errorStr();
    EXPECT_EQ(a.writeBytes(std::string("ping\r\n")), 6);
    EXPECT_EQ(b.getline(), "ping");
    // A lone CR is enough to end the line on the other side; the LF sent with "ping" is not
    // required.
    EXPECT_EQ(b.writeBytes(std::string("pong\r")), 5);
    EXPECT_EQ(a.getline(), "pong");
}

}  // namespace
