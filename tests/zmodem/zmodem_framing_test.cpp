// Framing layer of the ZMODEM engine: header and subpacket bytes, escaping, CRCs, the
// header and data readers, read time-outs and the logger threshold. Writers go to
// descriptor 1, so each write runs in a child whose standard output is a pipe; readers
// take their bytes from memory or from a pipe.
#include <gtest/gtest.h>

#include "lib/Grundkit/src/other/zmodem/libzmodem/crctab.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/log.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/rbsb.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/zm.h"
#include "lib/Grundkit/src/other/zmodem/libzmodem/zreadline.h"
#include "support/Pty.h"
#include "tests/zmodem/Harness.h"

#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {
// Waits in milliseconds, in call order. They pile up until a test clears them.
std::vector<int> g_pollWaits;
// The switch affects every poll call that reaches the replacement below, so it should be on only
// around the call under test.
bool g_pollAnswersAtOnce = false;
}

// The read time-outs are pinned on the wait handed to poll, not on the clock: while the
// switch is on, poll records its wait and answers "nothing ready" at once.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    using Real = int (*)(struct pollfd*, nfds_t, int);
    // RTLD_NEXT finds the next definition after this one, normally the C library's. Calling poll
    // by name here would recurse. The lookup runs once, on the first call.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "poll"));
    if (g_pollAnswersAtOnce) {
        g_pollWaits.push_back(timeout);
        return 0;
    }
    return real(fds, count, timeout);
}

namespace {

using namespace zmtest;

std::string captureFd(int target, const std::function<void()>& fn)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Text still in the stdio buffers would be copied by fork, then flushed by the child and
    // mistaken for captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], target);
        // Once target refers to the pipe, this extra write end has to go, so that closing target
        // is enough to end the stream.
        close(p[1]);
        fn();
        // _exit does not flush stdio, so output written through it would be lost without these
        // calls.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    // The parent must give up its write end, or read would not see end of file and the loop below
    // would block for good.
    close(p[1]);
    std::string out;
    // The pipe is drained before the child is waited for. The other way round, output larger than
    // the pipe's capacity would block the child until waitExit killed it.
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitExit(pid, 10000);
    return out;
}

std::string captureStdout(const std::function<void()>& fn) { return captureFd(1, fn); }

// Bitwise reference CRCs, independent of the engine's tables.
uint16_t refCrc16(const std::string& s)
{
    // Starts at zero and takes the highest bit first with polynomial 0x1021. Each byte enters at
    // the top of the register, so no trailing zero bytes are needed, unlike with updcrc.
    uint16_t crc = 0;
    for (unsigned char c : s) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint32_t refCrc32(const std::string& s)
{
    // The reflected form: lowest bit first, all ones at the start and the complement at the end.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Undoes ZDLE escapes; counts control bytes that came through unescaped.
std::string unescape(const std::string& s, int* rawCtl = nullptr, int* raw7fff = nullptr)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A ZDLE as the very last byte has no partner and falls through to the ordinary branch,
        // where it counts as a raw control byte.
        if (c == ZDLE && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[++i]);
            if (d == 'l') {
                out += '\x7f';
            } else if (d == 'm') {
                out += '\xff';
            } else if (d >= 'h' && d <= 'k') {
                // The end letters 'h' to 'k' become 0xe8 to 0xeb.
                out += static_cast<char>(d | 0x80);  // marks a subpacket end
            } else {
                // An ordinary escape flips bit 6: 'M' (0x4d) turns back into CR (0x0d), and 'P'
                // (0x50) into 0x10.
                out += static_cast<char>(d ^ 0x40);
            }
        } else {
            // The mask matches 0x00 to 0x1f and 0x80 to 0x9f, that is, control bytes with or
            // without the high bit.
            if (rawCtl && (c & 0x60) == 0) ++*rawCtl;
            if (raw7fff && (c == 0x7f || c == 0xff)) ++*raw7fff;
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Owns the engine state and frees it in the destructor. A copy would free it twice, so pass it by
// reference.
struct Zm {
    zm_t* zm;
    explicit Zm(int zctlesc = 1, int fd = 0, int rxTimeout = 10)
        : zm(zm_init(fd, 128, 256, 0, rxTimeout, 0, 0, 2400, zctlesc, 1400))
    {
    }
    ~Zm() { zm_deinit(zm); }
    // Only a pointer and a length are handed over, so the string should stay alive and unchanged
    // while the reader is in use.
    void feed(const std::string& bytes) { zreadline_set_source(zm->zr, bytes.data(), bytes.size()); }
};

TEST(ZmodemCrc, TablesMatchPublishedCheckValues)
{
    const std::string check = "123456789";
    unsigned short c16 = 0;
    for (unsigned char c : check) c16 = updcrc(c, c16);
    c16 = updcrc(0, updcrc(0, c16));  // shift-in form: two zero bytes finish it
    EXPECT_EQ(c16, 0x31C3);
    EXPECT_EQ(refCrc16(check), 0x31C3);

    unsigned long c32 = 0xFFFFFFFFUL;
    for (unsigned char c : check) c32 = UPDC32(c, c32);
    // unsigned long can have 64 bits. The complement then sets the upper half as well, and the
    // mask removes it.
    EXPECT_EQ(~c32 & 0xFFFFFFFFUL, 0xCBF43926UL);
    EXPECT_EQ(refCrc32(check), 0xCBF43926u);
}

TEST(ZmodemFraming, HexHeadersAreLowerCaseWithXonExceptZfinAndPlainZack)
{
    struct Case {
        int type;
        uint32_t payload;
        size_t length;
        bool xon;
    };
    // Length 21 is 4 bytes of prefix, 14 hex digits, CR, 0x8a and XON; without XON it is 20. ZACK
    // with bit 7 set asks for the XON that a plain ZACK does not get.
    const Case cases[] = {
        { ZRQINIT, 0, 21, true },        { ZRPOS, 0xABCDEF12u, 21, true },
        { ZFIN, 0, 20, false },          { ZACK, 0x1234u, 20, false },
        { ZACK | 0x80, 0x1234u, 21, true }, { ZRINIT, 0x23000000u, 21, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::string out = captureStdout([&] {
            Zm z;
            zm_set_header_payload(z.zm, c.payload);
            zm_send_hex_header(z.zm, c.type);
        });
        ASSERT_EQ(out.size(), c.length);
        // The literal is split because B is a hex digit and would otherwise be read as part of the
        // \x18 escape.
        EXPECT_EQ(out.substr(0, 4), std::string("**\x18" "B"));
        std::string hex = out.substr(4, 14);
        for (char h : hex) EXPECT_TRUE((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f')) << hex;
        // type without bit 7, payload byte 0 first, CRC-16 high byte first
        std::string raw;
        // Fourteen digits give seven bytes: the type, four of payload and two of CRC.
        for (size_t i = 0; i < 14; i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(static_cast<unsigned char>(raw[0]), c.type & 0x7f);
        // 0xABCDEF12 travels as 12 ef cd ab. The last byte is widened to unsigned before the shift
        // by 24, since a value of 0x80 or more would not fit a signed int.
        uint32_t p = static_cast<unsigned char>(raw[1]) | static_cast<unsigned char>(raw[2]) << 8 |
                     static_cast<unsigned char>(raw[3]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(raw[4])) << 24;
        EXPECT_EQ(p, c.payload);
        EXPECT_EQ(refCrc16(raw.substr(0, 5)), (static_cast<unsigned char>(raw[5]) << 8) | static_cast<unsigned char>(raw[6]));
        EXPECT_EQ(out[18], '\r');
        EXPECT_EQ(static_cast<unsigned char>(out[19]), 0x8a);
        if (c.xon) {
            EXPECT_EQ(out[20], '\x11');
        }
    }
    // The same header as literal bytes. With type and payload all zero, the CRC that starts at
    // zero stays zero too.
    EXPECT_EQ(captureStdout([] { Zm z; zm_set_header_payload(z.zm, 0); zm_send_hex_header(z.zm, ZRQINIT); }),
              std::string("**\x18" "B00000000000000\r\x8a\x11"));
}

TEST(ZmodemFraming, WithZctlescEveryControlByteIsEscapedButNot7fAndFf)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (int crc32 = 0; crc32 <= 1; ++crc32) {
        SCOPED_TRACE(crc32);
        std::string out = captureStdout([&] {
            Zm z(1);
            // Set directly on the state. It selects the header format, and the data writer below
            // is chosen to match.
            z.zm->use_crc32 = crc32;
            // The payload bytes are 00, 1f, 80 and 9f, the edges of both control ranges, so the
            // header's escaping is tested along with the data's.
            zm_set_header_payload(z.zm, 0x9F801F00u);
            zm_send_binary_header(z.zm, ZDATA);
            if (crc32)
                zm_send_data32(z.zm, all.data(), all.size(), ZCRCW);
            else
                zm_send_data(z.zm, all.data(), all.size(), ZCRCW);
        });
        ASSERT_GT(out.size(), 3u);
        EXPECT_EQ(out.substr(0, 3), std::string("*\x18") + (crc32 ? "C" : "A"));
        // Everything after the header start up to the final XON.
        ASSERT_EQ(out.back(), '\x11');
        int rawCtl = 0, raw7fff = 0;
        // Starting at index 2 skips the pad byte and the header's own ZDLE, which would otherwise
        // swallow the format letter as an escape pair. The length size - 3 leaves out the closing
        // XON.
        unescape(out.substr(2, out.size() - 3), &rawCtl, &raw7fff);
        EXPECT_EQ(rawCtl, 0);
        // One 0x7f and one 0xff from the 256 data bytes, both sent raw. The count also covers the
        // header and CRC bytes, which add none for these inputs.
        EXPECT_EQ(raw7fff, 2);
    }
}

TEST(ZmodemFraming, WithoutZctlescCrIsEscapedOnlyAfterAt)
{
    std::string out = captureStdout([] {
        Zm z(0);
        const std::string d = "@\rA\r\x10\x98";
        zm_send_data(z.zm, d.data(), d.size(), ZCRCG);
    });
    // The CR after '@' becomes ZDLE 'M', while the one after 'A' stays raw. 0x10 becomes ZDLE 'P'
    // even with zctlesc off.
    EXPECT_EQ(out.substr(0, 7), std::string("@\x18" "MA\r\x18P"));
    EXPECT_EQ(static_cast<unsigned char>(out[7]), 0x98);  // sent as it is
}

TEST(ZmodemFraming, BinaryHeadersRoundTripAndCrc32GoesLowByteFirst)
{
    for (int crc32 = 0; crc32 <= 1; ++crc32) {
        SCOPED_TRACE(crc32);
        std::string out = captureStdout([&] {
            Zm z(1);
            z.zm->use_crc32 = crc32;
            // On the wire the payload is 00 13 18 11. It includes XOFF, ZDLE and XON, which must
            // be escaped for the header to survive the trip.
            zm_set_header_payload(z.zm, 0x11181300u);
            zm_send_binary_header(z.zm, ZFILE);
        });
        // The first three bytes are the pad, ZDLE and the format letter. After them come the type,
        // four payload bytes and a CRC of two or four bytes, so 7 or 9 in all.
        std::string body = unescape(out.substr(3));
        ASSERT_EQ(body.size(), crc32 ? 9u : 7u);
        if (crc32) {
            uint32_t crc = refCrc32(body.substr(0, 5));
            for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<unsigned char>(body[5 + i]), (crc >> (8 * i)) & 0xff);
        } else {
            uint16_t crc = refCrc16(body.substr(0, 5));
            EXPECT_EQ(static_cast<unsigned char>(body[5]), crc >> 8);
            EXPECT_EQ(static_cast<unsigned char>(body[6]), crc & 0xff);
        }
        // The reader runs with zctlesc off, although the writer had it on: the extra escapes must
        // be undone either way.
        Zm r(0);
        r.feed(out);
        uint32_t payload = 0;
        EXPECT_EQ(zm_get_header(r.zm, &payload), ZFILE);
        EXPECT_EQ(payload, 0x11181300u);
        EXPECT_EQ(r.zm->rx_frame_kind, crc32 ? 'C' : 'A');
        EXPECT_TRUE(r.zm->header_seen);
    }
}

TEST(ZmodemFraming, HeaderReaderTable)
{
    // The bad inputs below would otherwise fill the test output with log messages. The setting is
    // process-wide, so it is switched back at the end of the test.
    log_set_quiet(1);
    // Type 01, payload bytes 00 00 00 23 and CRC be50. With the lowest byte first, the payload
    // reads as 0x23000000.
    std::string good = "**\x18" "B0100000023be50\r\x8a\x11";
    std::string upper = "**\x18" "B0100000023BE50\r\x8a\x11";
    std::string badCrc = "**\x18" "B0100000023be51\r\x8a\x11";
    struct Case {
        std::string name;
        std::string bytes;
        int result;
    };
    // Five CAN bytes in a row cancel, while four followed by nothing run out as a time-out.
    // Garbage before a valid header is skipped, but upper-case digits or a wrong CRC make the
    // header an error.
    const Case cases[] = {
        { "lower-case hex", good, ZRINIT },
        { "garbage before", "rz\r\nabc*x" + good, ZRINIT },
        { "upper-case hex", upper, ZM_ERROR },
        { "bad crc", badCrc, ZM_ERROR },
        { "five CAN", std::string(5, '\x18'), ZCAN },
        { "cancel string", std::string(10, '\x18') + std::string(10, '\b'), ZCAN },
        { "CAN then k", "\x18k", ZM_ERROR },
        { "nothing", "", ZM_TIMEOUT },
        { "four CAN", std::string(4, '\x18'), ZM_TIMEOUT },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zm z(0);
        z.feed(c.bytes);
        uint32_t payload = 0;
        EXPECT_EQ(zm_get_header(z.zm, &payload), c.result);
        if (c.result == ZRINIT) {
            EXPECT_EQ(payload, 0x23000000u);
            EXPECT_EQ(z.zm->rx_frame_kind, 'B');
        }
    }
    log_set_quiet(0);
}

TEST(ZmodemFraming, DataReaderTable)
{
    log_set_quiet(1);
    // Builds a bare subpacket with no header in front. The CRC size is therefore not announced in
    // the bytes, and the reader has to be told it separately.
    auto packet = [](int crc32, const std::string& data, int end) {
        return captureStdout([=] {
            Zm z(1);
            if (crc32)
                zm_send_data32(z.zm, data.data(), data.size(), end);
            else
                zm_send_data(z.zm, data.data(), data.size(), end);
            fflush(stdout);
        });
    };
    const std::string data = randomBytes(300, 7);
    struct Case {
        std::string name;
        int kind;
        std::string bytes;
        int capacity;
        int result;
        size_t length;
    };
    std::string good16 = packet(0, data, ZCRCG);
    std::string good32 = packet(1, data, ZCRCW);
    std::string bad32 = good32;
    // A single flipped bit inside the data, with the CRC left as it was.
    bad32[10] = static_cast<char>(bad32[10] ^ 0x01);
    // The capacity cases pin the limit: 300 bytes are accepted with capacity 299 and refused with
    // 298. The lengths given for failing cases are not checked.
    const Case cases[] = {
        { "crc16", 'A', good16, 1024, GOTCRCG, data.size() },
        { "crc32", 'C', good32, 1024, GOTCRCW, data.size() },
        { "crc32 read as crc16", 'A', good32, 1024, ZM_ERROR, 0 },
        { "corrupt", 'C', bad32, 1024, ZM_ERROR, 0 },
        { "capacity + 1 fits", 'A', good16, 299, GOTCRCG, data.size() },
        { "too long", 'A', good16, 298, ZM_ERROR, 0 },
        { "five CAN", 'A', "ab" + std::string(5, '\x18'), 1024, ZCAN, 0 },
        { "cut short", 'C', good32.substr(0, 40), 1024, ZM_TIMEOUT, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zm z(0);
        // Normally set by the header reader. 'A' makes the data reader expect a CRC-16 and 'C' a
        // CRC-32.
        z.zm->rx_frame_kind = c.kind;
        z.feed(c.bytes);
        // The reader may store one byte more than the capacity it is given, so the buffer needs
        // the extra room.
        std::vector<char> buf(static_cast<size_t>(c.capacity) + 1);
        size_t got = 0;
        EXPECT_EQ(zm_receive_data(z.zm, buf.data(), c.capacity, &got), c.result);
        // The four subpacket end codes start at GOTCRCE, and the error, time-out and cancel
        // results lie below it.
        if (c.result >= GOTCRCE) {
            EXPECT_EQ(got, c.length);
            EXPECT_EQ(std::string(buf.data(), got), data);
        }
    }
    log_set_quiet(0);
}

TEST(ZmodemReadline, TimeoutsAreWholeSecondsAndAClosedPeerReadsAsTimeout)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    zreadline_t* zr = zreadline_init(p[0], 128, 256, 0);
    // Time-outs in tenths become waits of whole seconds, cut toward zero: read off the wait
    // handed to poll, which answers "nothing" at once.
    const struct {
        int tenths;
        int ms;
    } cases[] = { { 0, 0 }, { 5, 0 }, { 9, 0 }, { 10, 1000 }, { 19, 1000 }, { 25, 2000 }, { -3, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tenths);
        g_pollWaits.clear();
        g_pollAnswersAtOnce = true;
        EXPECT_EQ(zreadline_getc(zr, c.tenths), ZM_TIMEOUT);
        g_pollAnswersAtOnce = false;
        // Comparing the whole list also proves that one read polls exactly once.
        EXPECT_EQ(g_pollWaits, std::vector<int>{ c.ms });
    }
    // And the real wait is not cut short.
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    // The switch is off again and the pipe is empty but still open, so this waits one real second.
    // The upper bound is wide to allow for a busy machine.
    EXPECT_EQ(zreadline_getc(zr, 10), ZM_TIMEOUT);
    auto waited = clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::seconds(10));

    ASSERT_EQ(write(p[1], "xy", 2), 2);
    // A time-out of zero still returns bytes that are already there.
    EXPECT_EQ(zreadline_getc(zr, 0), 'x');
    EXPECT_EQ(zreadline_getc(zr, 0), 'y');
    zreadline_deinit(zr);
    close(p[0]);
    close(p[1]);

    // A closed peer ends each 10 s wait at once.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    zr = zreadline_init(sv[0], 128, 256, 0);
    t0 = clock::now();
    // 100 tenths are 10 seconds, so three full waits would take 30. Staying below 9 shows that not
    // even one of them was waited out.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zreadline_getc(zr, 100), ZM_TIMEOUT);
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(9));
    zreadline_deinit(zr);
    close(sv[0]);
}

TEST(ZmodemLog, ThresholdFourLetsOnlyErrorAndFatalThrough)
{
    std::string err = captureFd(2, [] {
        // Set inside the forked child, so the threshold does not carry over to other tests.
        log_set_level(4);
        log_trace("t-line");
        log_debug("d-line");
        log_info("i-line");
        log_warn("w-line");
        log_error("e-line %d", 1);
        log_fatal("f-line");
    });
    for (const char* dropped : { "t-line", "d-line", "i-line", "w-line" }) EXPECT_EQ(err.find(dropped), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR"), std::string::npos);
    EXPECT_NE(err.find("e-line 1"), std::string::npos);
    EXPECT_NE(err.find("FATAL"), std::string::npos);

    std::string out = captureStdout([] { log_disp("%s", "rz\r"); });
    // log_disp writes to standard output, not standard error, and adds the newline itself.
    EXPECT_EQ(out, "rz\r\n");
}

TEST(ZmodemLineModes, EachTransferGetsBackItsOwnLinesSettings)
{
    testsupport::Pty a, b;
    // The two terminals get different speeds and input flags, so settings restored to the wrong
    // line would show.
    termios ta = a.settings(), tb = b.settings();
    cfsetspeed(&ta, B9600);
    ta.c_iflag |= ICRNL;
    cfsetspeed(&tb, B19200);
    tb.c_iflag |= INLCR;
    a.setSettings(ta);
    b.setSettings(tb);
    auto same = [](const termios& x, const termios& y) {
        return x.c_iflag == y.c_iflag && x.c_oflag == y.c_oflag && x.c_cflag == y.c_cflag && x.c_lflag == y.c_lflag &&
               cfgetospeed(&x) == cfgetospeed(&y);
    };

    EXPECT_EQ(io_mode(a.slave(), 1), 9600);
    EXPECT_EQ(a.settings().c_iflag, static_cast<tcflag_t>(IGNBRK));
    // A second mode without a restore in between. The original settings must stay the saved ones,
    // not those of mode 1, as the restore below confirms.
    EXPECT_EQ(io_mode(a.slave(), 2), 9600);
    EXPECT_EQ(a.settings().c_iflag, static_cast<tcflag_t>(BRKINT | IXON));
    io_mode(a.slave(), 0);
    EXPECT_TRUE(same(a.settings(), ta));

    // A socket has no settings: nothing is kept from it for the next line.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With no terminal settings to read, the speed comes back as 38400. The restore that follows
    // must leave nothing behind that could reach the second terminal.
    EXPECT_EQ(io_mode(sv[0], 1), 38400);
    io_mode(sv[0], 0);
    close(sv[0]);
    close(sv[1]);

    EXPECT_EQ(io_mode(b.slave(), 3), 19200);
    EXPECT_EQ(b.settings().c_iflag, static_cast<tcflag_t>(IGNBRK | IXOFF));
    io_mode(b.slave(), 0);
    EXPECT_TRUE(same(b.settings(), tb));
    // Restoring the second line must not touch the first, which still has its own settings.
    EXPECT_TRUE(same(a.settings(), ta));
}

}  // namespace
