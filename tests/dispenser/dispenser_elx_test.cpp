// The elx serial link against the far end of a pty: frames byte for byte, answer bytes,
// reply parsing, polling, draining, the trace, and the stop descriptor.
#include "DispenserTesting.h"

#include "dispenser/elx.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "support/Process.h"
#include "support/Pty.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

using namespace DispenserTesting;
using testsync::msSince;
using testsync::SteadyClock;

namespace {

// Everything passed to `record`, in order. The callback gets one int and no context, so the list
// is global; the fixture's SetUp and each case of the wait test clear it.
std::vector<int> g_calls;
void record(int value) { g_calls.push_back(value); }

// Poll frames are counted by the adjacent pair 12 05, so a command frame, which opens with 12 02,
// adds nothing. Testing `i + 1 < size` instead of subtracting keeps an empty vector from wrapping
// the unsigned bound.
size_t countPolls(const Bytes& written)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < written.size(); ++i)
        if (written[i] == 0x12 && written[i + 1] == 0x05)
            ++n;
    return n;
}

// Frames are compared as hex text, so a mismatch prints the bytes on the wire.
std::string hexOf(const Bytes& b)
{
    std::string out;
    // Two hex digits, a space and the terminator fill this exactly.
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X ", x);
        out += t;
    }
    return out;
}

// A link on the device side of a pty, with short byte waits; the test plays the dispenser.
class ElxLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        // Defaults come first and the test's values overwrite them; the link is opened last, once
        // `conf` is complete.
        init_conf(&conf, 0);
        conf.path = pty.path().c_str();
        // With three retries, a silent device costs about 3 x 30 = 90 ms per awaited answer. The
        // timing checks in the tests rest on these two values.
        conf.byteTimeout = { 0, 30000 };
        conf.retries = 3;
        conf.pollSleepMs = 5;
        ASSERT_GE(open_dev(&conf), 0);
    }
    // Order matters: with debug on, close_dev still writes to the trace, so the stream is closed
    // after it, and the open_memstream buffer is freed only once the stream is closed. Without a
    // trace the buffer is null, which free accepts.
    void TearDown() override
    {
        if (conf.fd >= 0)
            close_dev(&conf);
        if (trace)
            std::fclose(trace);
        std::free(traceBuffer);
        if (stop >= 0)
            ::close(stop);
    }

    // Everything the link wrote since the last call: the `expected` bytes, however long the
    // kernel takes to hand them over, and whatever else follows within a moment.
    Bytes written(size_t expected = 0)
    {
        Bytes out = pty.read(expected, std::chrono::seconds(10));
        // This second read is what exposes surplus bytes: a frame with anything behind it no
        // longer equals the expected one.
        const Bytes more = pty.read(4096, std::chrono::milliseconds(50));
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }
    // Plays the device's answer ahead of the code under test, and returns once the link's
    // side can read all of it: the kernel hands pty bytes over on a worker of its own, which a
    // busy machine can hold up past the link's 30 ms byte waits.
    void answer(const Bytes& bytes)
    {
        pty.write(bytes);
        // The count covers all unread input, so bytes left from an earlier case would satisfy it
        // too early; call fresh() first if there may be some. An empty answer passes at once,
        // which is how the silent cases work.
        testsync::waitUntil([&] {
            int n = 0;
            return ::ioctl(conf.fd, FIONREAD, &n) == 0 && static_cast<size_t>(n) >= bytes.size();
        });
    }
    // Empties both directions: input the link has not read, and output the test has not read.
    // Cases that stop early leave bytes behind, such as the 06 after an FE, and the next case
    // would take them for its own answer.
    void fresh()
    {
        ::tcflush(conf.fd, TCIFLUSH);
        pty.discard();
    }
    void traceOn()
    {
        trace = ::open_memstream(&traceBuffer, &traceLength);
        conf.debug = 1;
        conf.debugFile = trace;
    }
    // open_memstream updates the buffer pointer and the length only on a flush or close, so both
    // are stale until this fflush.
    std::string traceText()
    {
        std::fflush(trace);
        return std::string(traceBuffer, traceLength);
    }
    // The eventfd starts at 0 and so is not readable; the thread's write makes it readable after
    // the delay, when the wait under test should be under way. The caller must join `stopper`
    // before closing `stop`, starting another delay or ending the test: the thread uses the
    // descriptor, and destroying or overwriting a joinable std::thread terminates the program.
    void stopLater(std::chrono::milliseconds delay)
    {
        stop = ::eventfd(0, EFD_CLOEXEC);
        conf.stopFd = stop;
        stopper = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof one);
        });
    }

    testsupport::Pty pty;
    elx_conf conf;
    FILE* trace = nullptr;
    char* traceBuffer = nullptr;
    size_t traceLength = 0;
    // -1 means none. A test that closes the descriptor itself sets this back, so TearDown does not
    // close it twice.
    int stop = -1;
    std::thread stopper;
};

// The answer is queued before the command is sent, so send_cmd must not discard pending input, or
// each answered case would turn into silence.
TEST_F(ElxLink, CommandFramesAndAnswerBytes)
{
    const Bytes statusAck { 0x06 };
    struct Case {
        const char* name;
        // 0 selects the default address, which appears in the frame as 42.
        uint8_t address;
        uint8_t cmd;
        std::string data;
        Bytes frame;
        Bytes device; // what the dispenser sends back
        int result;
    };
    // The two check characters carry the XOR of the bytes from 12 through 03, one nibble each,
    // added to 0x30. For the data case, 12^02^42^49^41^42^03 = 1B, sent as 31 3B. FF and FE double
    // as the byte reader's marks for a time-out and a stop, so a received FF uses up one of the
    // three tries and a received FE ends the wait with the 06 behind it unused.
    const Case cases[] = {
        { "status, default address", 0, '?', "", StatusFrame, statusAck, 0x06 },
        { "status to 0x41", 0x41, '?', "", StatusFrameAt41, statusAck, 0x06 },
        { "data bytes", 0, 'I', "AB", { 0x12, 0x02, 0x42, 0x49, 0x41, 0x42, 0x03, 0x31, 0x3B, 0x04 }, { 0x15 }, 0x15 },
        { "a received FF reads as a time-out", 0, '?', "", StatusFrame, { 0xFF, 0x06 }, 0x06 },
        { "FF in every wait", 0, '?', "", StatusFrame, { 0xFF, 0xFF, 0xFF }, -2 },
        { "FE reads as a failure", 0, '?', "", StatusFrame, { 0xFE, 0x06 }, -2 },
        { "silence", 0, '?', "", StatusFrame, {}, -2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        conf.address = c.address;
        answer(c.device);
        elx_cmd cmd { c.cmd, reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<int>(c.data.size()) };
        const auto t0 = SteadyClock::now();
        EXPECT_EQ(send_cmd(&cmd, &conf), c.result);
        if (c.device.empty()) { // three byte waits of 30 ms
            // Nominally 90 ms; the 5 ms below that allow for timer rounding.
            EXPECT_GE(msSince(t0), 85);
        }
        EXPECT_EQ(hexOf(written(c.frame.size())), hexOf(c.frame));
    }
}

TEST_F(ElxLink, DataLongerThanTheFrameBufferIsRefusedUnwritten)
{
    // One byte over the limit. A frame adds eight bytes around its data, four before and four
    // after, so the longest accepted data, 1152 bytes, gives 1160 bytes with the closing 04 at
    // index 1159.
    const Bytes big(1153, 'x');
    // A negative length must be refused as well, before it can serve as a size.
    for (int length : { 1153, -1 }) {
        elx_cmd cmd { 'I', big.data(), length };
        EXPECT_EQ(send_cmd(&cmd, &conf), -1);
        EXPECT_TRUE(written().empty());
    }
    answer(Bytes { 0x06 });
    elx_cmd cmd { 'I', big.data(), 1152 };
    EXPECT_EQ(send_cmd(&cmd, &conf), 0x06);
    const Bytes frame = pty.read(1160, std::chrono::seconds(10));
    ASSERT_EQ(frame.size(), 1160u);
    EXPECT_EQ(frame[1159], 0x04);
}

TEST_F(ElxLink, PollFrames)
{
    for (uint8_t address : { 0, 0x41 }) {
        fresh();
        conf.address = address;
        answer(Bytes { 0x10 });
        elx_reply* out = nullptr;
        elx_reply* reply = poll_dev(&conf, &out);
        ASSERT_NE(reply, nullptr);
        // The record is handed back twice, as the result and through the out pointer, but it is
        // one record and is released once. Releasing nulls only the pointer passed in, so `out`
        // must not be used afterwards.
        EXPECT_EQ(out, reply);
        EXPECT_EQ(reply->type, ELX_REPLY_BUSY);
        release_reply(&reply);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(written(address ? PollAt41.size() : Poll.size()), address ? PollAt41 : Poll);
    }
}

// A 04 ends the reply wherever it comes: inside the data it is kept as the last data byte, and the
// B and 03 behind it are not parsed. The check characters are stored without being verified, since
// 99 11 is accepted where the XOR of the reply would give 37 3C.
TEST_F(ElxLink, Replies)
{
    const Bytes head = StatusReplyHead;
    Bytes data1024(1024, 'a');
    Bytes data300(300, 'b');
    struct Case {
        const char* name;
        Bytes device;
        bool reply;
        std::string data = {}; // expected data bytes
        // The stored count keeps only the low eight bits: 300 - 256 = 44, and 1024 becomes 0. The
        // test therefore compares the data by the length of its own string, not by this count.
        int dataLen = 0;
        // The two check characters side by side, not decoded: 37 and 3C give 0x373C. It stays 0
        // when the reply ends before them.
        int lrc = 0;
        std::string code = "000";
    };
    const Case cases[] = {
        { "documented reply, check characters taken as they come", cat(head, { 0x99, 0x11, 0x04 }), true, "101", 3,
            0x9911 },
        { "04 right after the code", { 0x02, 0x42, 0x3F, '0', '0', '0', 0x04 }, true, "", 0, 0 },
        { "04 inside the data is kept", { 0x02, 0x42, 0x3F, '0', '1', '0', 'A', 0x04, 'B', 0x03 }, true,
            std::string("A\x04", 2), 2, 0, "010" },
        { "bytes after the check characters skipped", cat(head, { 0x37, 0x3C, 'x', 'y', 0x04 }), true, "101", 3,
            0x373C },
        { "1024 data bytes fill the record, the count wraps",
            cat(cat({ 0x02, 0x42, 0x3F, '0', '0', '0' }, data1024), { 0x03, 0x31, 0x32, 0x04 }), true,
            std::string(1024, 'a'), 0, 0x3132 },
        { "300 data bytes count 44", cat(cat({ 0x02, 0x42, 0x3F, '0', '0', '0' }, data300), { 0x03, 0x31, 0x32, 0x04 }),
            true, std::string(300, 'b'), 44, 0x3132 },
        { "1025 data bytes: no reply",
            cat(cat({ 0x02, 0x42, 0x3F, '0', '0', '0' }, cat(data1024, { 'a' })), { 0x03, 0x31, 0x32, 0x04 }), false },
        { "ACK is not a reply", { 0x06 }, false },
        { "NAK is not a reply", { 0x15, 0x02 }, false },
        { "a byte that never comes", { 0x02, 0x42, 0x3F, '0' }, false },
        { "silence", {}, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        answer(c.device);
        elx_reply sentinel {};
        // Starts non-null, so a failed poll has to overwrite it with null to pass.
        elx_reply* out = &sentinel;
        elx_reply* reply = poll_dev(&conf, &out);
        EXPECT_EQ(out, reply);
        if (!c.reply) {
            EXPECT_EQ(reply, nullptr);
            continue;
        }
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->type, ELX_REPLY_DATA_TYPE);
        EXPECT_EQ(reply->addr, 0x42);
        EXPECT_EQ(reply->cmd, '?');
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply->code), 3), c.code);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply->data), c.data.size()), c.data);
        // Shorter data is followed by a zero byte. At 1024 bytes the record is full, and reading
        // one further would run past the array.
        if (c.data.size() < ELX_REPLY_DATA) {
            EXPECT_EQ(reply->data[c.data.size()], 0);
        }
        EXPECT_EQ(reply->data_len, c.dataLen);
        EXPECT_EQ(reply->lrc, c.lrc);
        EXPECT_EQ(reply->error, ELX_REPLY_OK);
        release_reply(&reply);
    }
}

// Silence ends the wait at the first unanswered poll, while busy answers go on until maxPolls. A
// spent budget still returns a record, the last busy one marked with an error, which the caller
// must release.
TEST_F(ElxLink, WaitReplyPollsUntilTheReplyOrTheBudgetIsSpent)
{
    const Bytes reply = cat(StatusReplyHead, { 0x37, 0x3C, 0x04 });
    struct Case {
        const char* name;
        int maxPolls;
        Bytes device;
        // What the callback is told: the first byte of each answer, 16 for busy (0x10) or 2 for
        // the start of a reply (0x02), then -1 for a poll without answer or -2 for a spent budget.
        // A budget of 0 reports nothing at all.
        std::vector<int> calls;
        int type; // -1: no record
        size_t polls;
    };
    const Case cases[] = {
        { "busy twice, then the reply", 5, cat({ 0x10, 0x10 }, reply), { 16, 16, 2 }, ELX_REPLY_DATA_TYPE, 3 },
        { "budget spent", 3, { 0x10, 0x10, 0x10 }, { 16, 16, 16, -2 }, ELX_REPLY_BUSY, 3 },
        { "no poll at all", 0, reply, {}, -1, 0 },
        { "a poll without answer", 3, {}, { -1 }, -1, 1 },
        { "busy, then silence", 3, { 0x10 }, { 16, -1 }, -1, 2 },
    };
    // Longer than the fixture's 5 ms, so that the pauses stand out in the elapsed time.
    conf.pollSleepMs = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        g_calls.clear();
        conf.maxPolls = c.maxPolls;
        answer(c.device);
        const auto t0 = SteadyClock::now();
        elx_reply* out = nullptr;
        elx_reply* r = wait_reply(&conf, &out, record);
        const double ms = msSince(t0);
        EXPECT_EQ(out, r);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(countPolls(written(Poll.size() * c.polls)), c.polls);
        if (c.type < 0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, c.type);
        if (c.type == ELX_REPLY_BUSY) {
            EXPECT_EQ(r->error, ELX_REPLY_BUDGET_SPENT);
            EXPECT_GE(ms, 3 * 40 - 5); // the last poll, too, is followed by its pause
        } else {
            EXPECT_EQ(r->error, ELX_REPLY_OK);
            // Two busy answers mean two pauses, 80 ms less the tolerance.
            EXPECT_GE(ms, 2 * 40 - 5);
        }
        release_reply(&r);
    }
}

TEST_F(ElxLink, SendCmdAndWaitReply)
{
    elx_cmd cmd { '?', nullptr, 0 };
    // A refused command still yields a record, with type 0 and the error set, not null; the caller
    // has to release it like any other.
    answer(Bytes { 0x15 });
    elx_reply* r = send_cmd_and_wait_reply(&cmd, &conf, nullptr, record);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, ELX_REPLY_NOT_ACKNOWLEDGED);
    EXPECT_EQ(r->type, 0);
    release_reply(&r);

    fresh();
    // The 06 is used up by the command, the 10 by the first poll and the rest by the second.
    answer(cat({ 0x06, 0x10 }, cat(StatusReplyHead, { 0x37, 0x3C, 0x04 })));
    r = send_cmd_and_wait_reply(&cmd, &conf, nullptr, record);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->error, ELX_REPLY_OK);
    EXPECT_EQ(r->data_len, 3);
    release_reply(&r);
}

TEST_F(ElxLink, DrainEndsOnQuietOrAfterAHighByte)
{
    answer(Bytes { 0x01, 0x02, 0x03 });
    auto t0 = SteadyClock::now();
    consume_usb_inbuffer(&conf);
    // The drain ends after one byte wait with nothing arriving, 30 ms here. The read below then
    // times out, which shows that all three bytes are gone.
    EXPECT_GE(msSince(t0), 28);
    uint8_t b = 0;
    EXPECT_EQ(rdch_dev(&conf, &b), -1);

    // A byte of 0x80 or more ends the drain at once: what follows stays on the line.
    conf.byteTimeout = { 10, 0 };
    answer(Bytes { 0x01, 0x85, 0x07 });
    t0 = SteadyClock::now();
    consume_usb_inbuffer(&conf);
    // A drain that waited for quiet would need at least the 10 s byte wait, so staying under 5 s
    // shows that 85 ended it. 07 is then still there to read.
    EXPECT_LT(msSince(t0), 5000);
    EXPECT_EQ(rdch_dev(&conf, &b), 0x07);
}

TEST_F(ElxLink, TraceHoldsEveryByteOfAnExchange)
{
    traceOn();
    answer(Bytes { 0x06 });
    elx_cmd cmd { '?', nullptr, 0 };
    ASSERT_EQ(send_cmd(&cmd, &conf), 0x06);
    answer(cat({ 0x10 }, cat(StatusReplyHead, { 0x37, 0x3C, 0x04 })));
    // Appears in the expected text as the total in "sleeping 1/100".
    conf.maxPolls = 100;
    elx_reply* r = wait_reply(&conf, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    release_reply(&r);
    EXPECT_EQ(poll_dev(&conf, nullptr), nullptr); // silent
    EXPECT_EQ(send_cmd(&cmd, &conf), -2);         // silent
    // Taken before closing, as the last trace line names the descriptor that was open.
    const int fd = conf.fd;
    close_dev(&conf);
    // The two silent exchanges are traced differently: the poll writes a line for each time-out
    // and one for the limit, while the command writes each time-out as a received FF.
    EXPECT_EQ(traceText(),
        "TX> 12 02 42 3F 03 36 3E 04 \r\nRX> 06 \r\n"
        "TX> 12 05 \r\nRX> \r\nGot response\r\n10 sleeping 1/100\r\n"
        "TX> 12 05 \r\nRX> \r\nGot response\r\n02 42 3F 30 30 30 31 30 31 03 37 3C 04 \r\n"
        "TX> 12 05 \r\nRX> \r\nrdch_dev timeout 1/3\r\nrdch_dev timeout 2/3\r\nrdch_dev timeout 3/3\r\n"
        "Reached max retries 3\r\n"
        "TX> 12 02 42 3F 03 36 3E 04 \r\nRX> FF FF FF \r\n"
        "Closing serial port '"
            + pty.path() + "' (FD=" + std::to_string(fd) + ")\r\n");

    elx_conf missing;
    // Debug is off in this call, so no log file is created; the fields set next send the messages
    // to the trace already in use.
    init_conf(&missing, 0);
    missing.debug = 1;
    missing.debugFile = trace;
    missing.path = "/nonexistent/ttyUSB9";
    // Current without another flush: traceText has just flushed, and nothing has been written to
    // the stream since.
    const size_t before = traceLength;
    EXPECT_EQ(open_dev(&missing), -1);
    EXPECT_EQ(missing.fd, -1);
    EXPECT_EQ(traceText().substr(before),
        "Opening serial port '/nonexistent/ttyUSB9'\r\nerror opening /nonexistent/ttyUSB9\r\n");
}

TEST_F(ElxLink, StopDescriptorEndsWaitsAndKeepsFramesUnwritten)
{
    // Already stopped: nothing goes out.
    stop = ::eventfd(1, EFD_CLOEXEC);
    conf.stopFd = stop;
    elx_cmd cmd { '?', nullptr, 0 };
    // The same result as silence, so the caller cannot tell a stop from a time-out by this value;
    // the empty output below shows that the frame was held back.
    EXPECT_EQ(send_cmd(&cmd, &conf), -2);
    EXPECT_EQ(poll_dev(&conf, nullptr), nullptr);
    EXPECT_TRUE(written().empty());
    ::close(stop);
    stop = -1;

    // Stopped during a long byte wait.
    conf.byteTimeout = { 30, 0 };
    stopLater(std::chrono::milliseconds(50));
    uint8_t b = 0;
    auto t0 = SteadyClock::now();
    EXPECT_EQ(rdch_dev(&conf, &b), -2);
    // A stop leaves FE in the byte, which is why a received FE counts as a failure in the command
    // cases.
    EXPECT_EQ(b, 0xFE);
    EXPECT_LT(msSince(t0), 10000);
    stopper.join();
    ::close(stop);
    stop = -1;

    // Stopped in the pause after a busy answer: no record, and no -1 reported.
    conf.pollSleepMs = 30000;
    answer(Bytes { 0x10 });
    stopLater(std::chrono::milliseconds(50));
    t0 = SteadyClock::now();
    EXPECT_EQ(wait_reply(&conf, nullptr, record), nullptr);
    EXPECT_LT(msSince(t0), 10000);
    // Only the busy answer is reported. A stop is therefore silent to the callback, unlike a poll
    // without answer or a spent budget.
    EXPECT_EQ(g_calls, std::vector<int> { 16 });
    stopper.join();
}

TEST(Elx, InitConfDefaultsAndTheDebugFile)
{
    test::TempDir dir("elx");
    const auto cwd = std::filesystem::current_path();
    // The debug log is created by bare name in the current directory, so the test moves to a
    // temporary one and goes back before that is removed.
    std::filesystem::current_path(dir.path());
    elx_conf c;
    init_conf(&c, 0);
    EXPECT_EQ(c.pollSleepMs, 200);
    EXPECT_EQ(c.maxPolls, 100);
    EXPECT_EQ(c.address, 0);
    EXPECT_EQ(c.byteTimeout.tv_sec, 1);
    EXPECT_EQ(c.byteTimeout.tv_usec, 0);
    EXPECT_EQ(c.retries, 10);
    EXPECT_EQ(c.baud, 13);
    EXPECT_STREQ(c.path, "/dev/ttyUSB0");
    EXPECT_EQ(c.debugFile, nullptr);
    // The name is filled in even with debug off, though no file is made. Month, day and time parts
    // may have one digit, so names need not sort by time.
    EXPECT_TRUE(std::regex_match(c.debugFileName, std::regex(R"(dbg_elx_\d{4}-\d{1,2}-\d{1,2}_\d{1,2}\.\d{1,2}\.\d{1,2}\.log)")))
        << c.debugFileName;
    EXPECT_EQ(countEntries(dir.path().c_str()), 0u);

    init_conf(&c, 1);
    ASSERT_NE(c.debugFile, nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.file(c.debugFileName)));
    // This link is never opened or closed, so the test closes the log itself.
    std::fclose(c.debugFile);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(get_elx_version(), 0x30001);
}

// The simulator reads the line settings from its own side of the pty.
TEST(Elx, OpenDevSetsNineThousandSixHundredEightNOneRaw)
{
    Sim::Els10091Simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    {
        // Something else first, so a setting derived from the old one would show.
        const int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t {};
        ::tcgetattr(fd, &t);
        // The speed bits live in c_cflag too, so the flags are assigned before the two speed
        // calls; the other way round would overwrite the output speed.
        t.c_cflag = B19200 | CS7 | PARENB | CSTOPB | CRTSCTS | CREAD;
        t.c_lflag = ICANON | ECHO;
        t.c_iflag = IXON | ICRNL;
        cfsetospeed(&t, B19200);
        cfsetispeed(&t, B19200);
        ::tcsetattr(fd, TCSANOW, &t);
        ::close(fd);
    }
    elx_conf c;
    init_conf(&c, 0);
    // `c.path` only points at the text, so this string has to live as long as the link uses it.
    const std::string path = sim.path();
    c.path = path.c_str();
    ASSERT_GE(open_dev(&c), 0);
    Sim::Els10091Simulator::LineSettings line;
    // Read while the link is still open, so these are the settings open_dev left in force.
    ASSERT_TRUE(sim.lineSettings(line));
    EXPECT_EQ(line.baud, 9600);
    EXPECT_EQ(line.dataBits, 8);
    EXPECT_FALSE(line.parity);
    EXPECT_EQ(line.stopBits, 1);
    EXPECT_TRUE(line.raw);
    EXPECT_FALSE(line.flowControl);
    close_dev(&c);
}

} // namespace
