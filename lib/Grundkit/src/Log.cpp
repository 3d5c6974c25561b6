/*
 * Turns log calls into single prefixed lines and delivers them to the system logger, the console
 * or standard error. The public entry points check the level mask first, then cut or expand the
 * message and pass it to line(), which adds prefix and colour, offers the result to the hook and
 * lets emit() choose the sinks. Settings read for every line are atomics, while descriptors, paths
 * and ident share sinkMutex and the hook has its own mutex. No call to open() is needed first: the
 * socket and the console are opened when a line finds them closed.
 */
#include "Log.h"

#include "Clock.h"
#include "String.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// Read by every logging thread; written during start-up (and by tests).
std::atomic<double> time_start { 0.0 };
std::atomic<bool> logfmt_mode { false };
std::atomic<bool> Log_colorEnable { false };
std::atomic<bool> toStderr { false };
// Our copy of the syslog priority mask, so that lines above the level are not even built.
std::atomic<int> levelMask { LOG_UPTO(LOG_DEBUG) };

// Mirrors whether hookFn is set, so that line() takes hookMutex only when there is a hook to call.
std::atomic<bool> hookSet { false };
std::mutex hookMutex;
Log::Hook hookFn;
bool hookPassOn = false;

// The sinks. The mutex is held only around calls that cannot block: the socket is
// non-blocking, the console is opened non-blocking, connect() on a local socket returns at
// once. Standard error is written outside it.
std::mutex sinkMutex;
std::string ident = program_invocation_short_name;
std::string loggerPath = "/dev/log";
std::string consolePath = "/dev/console";
int loggerFd = -1;
bool loggerConnected = false;
int consoleFd = -1;
// Lines that could not be written at once, reported with the next line that gets through.
std::atomic<unsigned long long> dropped { 0 };

// A value outside the enum counts as debug, so it is filtered like a debug line.
int priorityOf(Log::Level level)
{
    switch (level) {
    case Log::Error:
        return LOG_ERR;
    case Log::Warning:
        return LOG_WARNING;
    case Log::Info:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

// Info uses code 39, the terminal's default foreground, so its text looks uncoloured. An unknown
// level gets no start code.
const char* colorStart(Log::Level level)
{
    switch (level) {
    case Log::Error:
        return "\x1b[31m";
    case Log::Warning:
        return "\x1b[33m";
    case Log::Info:
        return "\x1b[39m";
    case Log::Debug:
        return "\x1b[35m";
    default:
        return "";
    }
}

std::string prefix(Log::Level level)
{
    char buf[128];
    if (logfmt_mode.load(std::memory_order_relaxed)) {
        struct tm utc = Clock::getTimeUTC();
        char ts[64];
        strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &utc);
        snprintf(buf, sizeof buf, "ts=%s level=%s ", ts, Log::levelToStr(level).c_str());
    } else {
        snprintf(buf, sizeof buf, "[%9.03f] ", (Clock::millis() - time_start.load()) / 1000.0);
    }
    return buf;
}

bool passes(int priority)
{
    // LOG_MASK gives one bit per priority. At level Warning the mask is LOG_UPTO(4) = 0x1f: an
    // error (bit 0x08) passes, an info line (bit 0x40) does not.
    return (LOG_MASK(priority) & levelMask.load(std::memory_order_relaxed)) != 0;
}

// Hands a finished line to the hook; returns whether the sinks should still get it.
bool toHook(int priority, const std::string& line)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    // setHook() may have removed the hook after line() read hookSet; the line then goes on to the
    // sinks as if there had been none.
    if (!hookFn)
        return true;
    hookFn(priority, line);
    return hookPassOn;
}

// The suffix comes on top of the size bytes kept, so the result is somewhat longer than the bound.
std::string cutMessage(const char* text, size_t size, size_t total)
{
    std::string out(text, size);
    out += "... (" + std::to_string(total) + " bytes)";
    return out;
}

// The expansion of format, cut to the message bound without building the whole text.
std::string expand(const char* format, va_list args)
{
    char small[1024];
    va_list copy;
    // vsnprintf uses up the list it is given. Working on copies leaves args intact for the second
    // pass below.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // An empty expansion and a formatting error both give an empty message; the line still goes
    // out with its prefix.
    if (n <= 0)
        return {};
    const auto total = static_cast<size_t>(n);
    if (total < sizeof small)
        return std::string(small, total);
    // An expansion of exactly 1024 bytes already comes here, since small has room for 1023 and the
    // NUL. One of 20000 bytes keeps 16384 and ends in "... (20000 bytes)".
    const size_t keep = std::min(total, Log::MessageBound);
    std::vector<char> buf(keep + 1);
    va_copy(copy, args);
    vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    return total > keep ? cutMessage(buf.data(), keep, total) : std::string(buf.data(), keep);
}

// Caller holds sinkMutex. Clearing both variables makes the next sendLogger() start with a new
// socket.
void closeLogger()
{
    if (loggerFd >= 0)
        ::close(loggerFd);
    loggerFd = -1;
    loggerConnected = false;
}

// Caller holds sinkMutex.
bool connectLogger()
{
    // A socket whose connect() failed is kept, and the next call tries again on it.
    if (loggerFd < 0) {
        loggerFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (loggerFd < 0)
            return false;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL, which the copy below includes. A longer one
    // makes the logger count as absent.
    if (loggerPath.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, loggerPath.c_str(), loggerPath.size() + 1);
    loggerConnected = connect(loggerFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return loggerConnected;
}

enum class Sent { Ok, Busy, Absent };

// Caller holds sinkMutex. A logger that is there but cannot take the line now is Busy; one
// that is missing or refuses is Absent.
Sent sendLogger(const std::string& datagram)
{
    // The second round is for a connection that went stale: the first send fails, the socket is
    // closed, and the same datagram goes out on a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!loggerConnected && !connectLogger())
            return Sent::Absent;
        // A datagram is taken whole or not at all, so there is no partial send to continue.
        if (send(loggerFd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return Sent::Ok;
        // EMSGSIZE belongs here because reconnecting would not make the datagram fit; the line is
        // counted as dropped.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EMSGSIZE
            || errno == EINTR)
            return Sent::Busy;
        // The logger went away or restarted: connect again once.
        closeLogger();
    }
    return Sent::Absent;
}

// Caller holds sinkMutex.
bool writeConsole(const std::string& text)
{
    // Opened on first need and kept. O_NOCTTY stops the console from becoming the process's
    // controlling terminal.
    if (consoleFd < 0)
        consoleFd = ::open(consolePath.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (consoleFd < 0)
        return false;
    ssize_t n = ::write(consoleFd, text.data(), text.size());
    // A full or interrupted console stays open for the next line; after any other error the
    // descriptor is closed, so the next line opens it afresh.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ::close(consoleFd);
        consoleFd = -1;
    }
    return n > 0;
}

std::string syslogHeader(int priority)
{
    char head[64];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%h %e %T", &local);
    // The number is facility plus priority: LOG_LOCAL1 is 136, so an error (3) gives "<139>".
    snprintf(head, sizeof head, "<%d>%s ", LOG_LOCAL1 | priority, stamp);
    return head;
}

// Built directly by emit(), so the report passes neither the level mask nor the hook.
std::string droppedReport(unsigned long long count)
{
    return prefix(Log::Warning) + "[Log] " + std::to_string(count)
        + " log lines were dropped: nothing could take them at once";
}

// The plain line to the system logger or, failing that, to the console; then the line with
// its colour to standard error.
void emit(int priority, const std::string& plain, const std::string& coloured)
{
    // Read once, so that skipping the console and writing to standard error rest on the same
    // answer even if open() changes the flag meanwhile.
    const bool stderrCopy = toStderr.load(std::memory_order_relaxed);
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        // Copied under the lock because open() may replace ident, while the tag is still needed
        // after the lock is released.
        tag = ident + ": ";
        // Lines lost before are counted first, on the sink that takes this one.
        unsigned long long pending = dropped.load(std::memory_order_relaxed);
        Sent sent = Sent::Ok;
        if (pending) {
            sent = sendLogger(syslogHeader(LOG_WARNING) + tag + droppedReport(pending));
            if (sent == Sent::Ok) {
                dropped.fetch_sub(pending);
                pending = 0;
            }
        }
        // When the report did not get through, the line is not tried either and shares its
        // outcome: with 3 lines pending and a busy logger, the count becomes 4.
        if (sent == Sent::Ok)
            sent = sendLogger(syslogHeader(priority) + tag + plain);
        if (sent == Sent::Busy) {
            dropped.fetch_add(1);
        } else if (sent == Sent::Absent && !stderrCopy) {
            // With a standard error copy this branch is skipped: the line is not counted as lost,
            // and earlier losses stay pending. Here pending is 0 if the logger already took the
            // report, so it is not repeated on the console.
            const bool reported = !pending || writeConsole(tag + droppedReport(pending) + "\r\n");
            if (reported && pending)
                dropped.fetch_sub(pending);
            if (!reported || !writeConsole(tag + plain + "\r\n"))
                dropped.fetch_add(1);
        }
    }
    // This write may block, and outside the lock it holds up only the calling thread. The loop
    // continues after partial writes and interruptions and gives up on any other error.
    if (stderrCopy) {
        const std::string line = tag + coloured + "\n";
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
}

void line(Log::Level level, const std::string& text)
{
    const int priority = priorityOf(level);
    const std::string head = prefix(level);
    std::string plain = head + text;
    // Only the text is coloured, never the prefix. The hook gets this version too, without the
    // ident tag.
    std::string coloured = Log_colorEnable.load(std::memory_order_relaxed)
        ? head + Log_formatColor(level, text)
        : plain;
    if (hookSet.load() && !toHook(priority, coloured))
        return;
    emit(priority, plain, coloured);
}

} // namespace

std::string Log_formatColor(Log::Level level, const std::string& text)
{
    return std::string(colorStart(level)) + text + "\x1b[39m";
}

// Returns true even when the logger cannot be reached, since sendLogger() tries to connect again
// for each line. Calling it again restarts the seconds in the prefix.
bool Log::open(const char* ident_, bool toStderr_, bool color)
{
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        ident = ident_ ? ident_ : program_invocation_short_name;
        closeLogger();
        connectLogger(); // at once, as the system logger's "no delay" option does
    }
    toStderr = toStderr_;
    Log_colorEnable = color;
    time_start = Clock::millis();
    return true;
}

// Not final: a later line opens the sinks again. Level, hook, ident and targets stay as they are.
bool Log::close()
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    closeLogger();
    if (consoleFd >= 0)
        ::close(consoleFd);
    consoleFd = -1;
    return true;
}

void Log::setLevel(Level level)
{
    int mask = LOG_UPTO(priorityOf(level));
    levelMask = mask;
    setlogmask(mask); // read back by the trace code of the reader drivers
}

bool Log::enabled(Level level)
{
    return passes(priorityOf(level));
}

void Log::setLogfmt(bool enable)
{
    logfmt_mode = enable;
}

std::string Log::levelToStr(Level level)
{
    switch (level) {
    case Error:
        return "error";
    case Warning:
        return "warn";
    case Info:
        return "info";
    case Debug:
        return "debug";
    }
    // Reached only by a number cast to Level, such as 7, which gives "<unknown-level(7)>".
    char buf[48];
    snprintf(buf, sizeof buf, "<unknown-level(%d)>", static_cast<int>(level));
    return buf;
}

std::string Log::cut(const std::string& text, size_t bound)
{
    return text.size() <= bound ? text : cutMessage(text.data(), bound, text.size());
}

std::string Log::cutHex(const uint8_t* data, size_t size, size_t bound)
{
    // The bound counts bytes of data, not hex digits, and so does the size in the suffix.
    const size_t shown = std::min(size, bound);
    std::string out = String::toHex(data, shown);
    if (size > shown)
        out += "... (" + std::to_string(size) + " bytes)";
    return out;
}

void Log::print(Level level, const std::string& text)
{
    if (!passes(priorityOf(level)))
        return;
    // The bound applies to the message alone; prefix and colour codes are added afterwards.
    if (text.size() > MessageBound)
        line(level, cutMessage(text.data(), MessageBound, text.size()));
    else
        line(level, text);
}

void Log::vprint(Level level, const char* format, va_list args)
{
    // Checked before expanding, so a filtered line costs no formatting.
    if (!passes(priorityOf(level)))
        return;
    line(level, expand(format, args));
}

// A plain C string selects this overload and is read as a format; only a std::string is printed as
// it is.
void Log::print(Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(level, format, args);
    va_end(args);
}

// A variadic function cannot hand its "..." on to another, so each of these collects a va_list for
// vprint().
#define LOG_LEVEL_FN(fn, level)                                                                              \
    void Log::fn(const char* format, ...)                                                                    \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        vprint(level, format, args);                                                                         \
        va_end(args);                                                                                        \
    }

LOG_LEVEL_FN(error, Error)
LOG_LEVEL_FN(warning, Warning)
LOG_LEVEL_FN(info, Info)
LOG_LEVEL_FN(debug, Debug)

#undef LOG_LEVEL_FN

void Log::setHook(Hook hook, bool passOn)
{
    // The hook runs under this mutex, so once setHook() returns the previous hook is no longer
    // running.
    std::lock_guard<std::mutex> lock(hookMutex);
    hookFn = std::move(hook);
    hookPassOn = passOn;
    hookSet = static_cast<bool>(hookFn);
}

void Log::setTargets(const std::string& loggerSocket, const std::string& console)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    loggerPath = loggerSocket;
    consolePath = console;
    // Both sinks are closed because an open descriptor would go on using the old path.
    closeLogger();
    if (consoleFd >= 0)
        ::close(consoleFd);
    consoleFd = -1;
}
