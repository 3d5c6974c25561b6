#include "Log.h"

#include "Clock.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <vector>

namespace {

// Read by every logging thread; written during start-up (and by tests).
std::atomic<double> time_start { 0.0 };
std::atomic<bool> logfmt_mode { false };
std::atomic<bool> Log_colorEnable { false };
// Our copy of the syslog priority mask, so that lines above the level are not even built.
std::atomic<int> levelMask { LOG_UPTO(LOG_DEBUG) };

std::atomic<bool> hookSet { false };
std::mutex hookMutex;
Log::Hook hookFn;
bool hookPassOn = false;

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

std::string message(Log::Level level, const std::string& text)
{
    return Log_colorEnable.load(std::memory_order_relaxed) ? Log_formatColor(level, text) : text;
}

bool passes(int priority)
{
    return (LOG_MASK(priority) & levelMask.load(std::memory_order_relaxed)) != 0;
}

// Hands a finished line to the hook; returns whether syslog should still get it.
bool toHook(int priority, const std::string& line)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    if (!hookFn)
        return true;
    hookFn(priority, line);
    return hookPassOn;
}

std::string expand(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    return std::string(buf.data(), static_cast<size_t>(n));
}

} // namespace

std::string Log_formatColor(Log::Level level, const std::string& text)
{
    return std::string(colorStart(level)) + text + "\x1b[39m";
}

bool Log::open(const char* ident, bool toStderr, bool color)
{
    int options = LOG_CONS | LOG_NDELAY;
    if (toStderr)
        options |= LOG_PERROR;
    openlog(ident, options, LOG_LOCAL1);
    Log_colorEnable = color;
    time_start = Clock::millis();
    return true;
}

bool Log::close()
{
    closelog();
    return true;
}

void Log::setLevel(Level level)
{
    int mask = LOG_UPTO(priorityOf(level));
    levelMask = mask;
    setlogmask(mask);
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
    char buf[48];
    snprintf(buf, sizeof buf, "<unknown-level(%d)>", static_cast<int>(level));
    return buf;
}

void Log::print(Level level, const std::string& text)
{
    int priority = priorityOf(level);
    if (!passes(priority))
        return;
    std::string line = prefix(level) + message(level, text);
    if (hookSet.load() && !toHook(priority, line))
        return;
    syslog(priority, "%s", line.c_str());
}

void Log::vprint(Level level, const char* format, va_list args)
{
    int priority = priorityOf(level);
    if (!passes(priority))
        return;
    // The joined text is handed on as the format: prefix and colour codes hold no '%'.
    std::string joined = prefix(level) + message(level, format);
    if (hookSet.load() && !toHook(priority, expand(joined.c_str(), args)))
        return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsyslog(priority, joined.c_str(), args);
#pragma GCC diagnostic pop
}

void Log::print(Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprint(level, format, args);
    va_end(args);
}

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
    std::lock_guard<std::mutex> lock(hookMutex);
    hookFn = std::move(hook);
    hookPassOn = passOn;
    hookSet = static_cast<bool>(hookFn);
}
