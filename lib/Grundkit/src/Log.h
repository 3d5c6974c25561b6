#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The one logger of the system: static operations over the system logger (facility LOCAL1).
// Every line carries a prefix, either "[%9.03f] " with the seconds since the last open()
// or "ts=<UTC time> level=<level> " in logfmt mode, and with colour on the message is
// wrapped in the level's colour and a reset to the default colour (on standard error only:
// the system logger always gets the plain line).
//
// Logging never waits: the line goes to the system logger's socket without blocking; when
// that socket is missing or refuses, to the console opened non-blocking (unless standard
// error already has the line). A line that cannot be written at once is dropped and counted,
// and the count is reported on the next line that gets through. A message longer than
// MessageBound is cut there and ends in "... (N bytes)".
class Log {
public:
    enum Level : int {
        Error = 0,
        Warning = 1,
        Info = 2,
        Debug = 3,
    };

    // Outside data (payloads, frames) is cut to PayloadBound before it is logged; every
    // message is cut to MessageBound whatever its source.
    static constexpr size_t PayloadBound = 4096;
    static constexpr size_t MessageBound = 16384;

    // Opens the connection to the system logger at once; the ident is copied.
    static bool open(const char* ident, bool toStderr, bool color);
    static bool close();
    static void setLevel(Level level);
    static void setLogfmt(bool enable);
    static std::string levelToStr(Level level);
    // True when lines at the level pass the mask set by setLevel.
    static bool enabled(Level level);

    // The text as it is when it is at most bound bytes; otherwise its first bound bytes and
    // "... (N bytes)" with its whole size N.
    static std::string cut(const std::string& text, size_t bound = PayloadBound);
    // Upper-case hex of at most bound bytes of data, then "... (N bytes)" when there are more.
    static std::string cutHex(const uint8_t* data, size_t size, size_t bound = PayloadBound);
    template <typename Bytes>
    static std::string cutHex(const Bytes& data, size_t bound = PayloadBound)
    {
        return cutHex(reinterpret_cast<const uint8_t*>(data.data()), data.size(), bound);
    }

    // Writes text as it is; it is never read as a format.
    static void print(Level level, const std::string& text);
    static void print(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void vprint(Level level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Capture hook for tests: sees every line that passes the level mask, with its syslog
    // priority and the finished text (prefix, colour codes and expanded message), in front of
    // the syslog call. With passOn false the line does not reach syslog. An empty hook
    // removes it. The hook runs under a lock: it must not log itself.
    using Hook = std::function<void(int priority, const std::string& line)>;
    static void setHook(Hook hook, bool passOn = false);

    // Seam for tests: the system logger's socket (default "/dev/log") and the console
    // (default "/dev/console"). Takes effect at the next line.
    static void setTargets(const std::string& loggerSocket, const std::string& console);
};

std::string Log_formatColor(Log::Level level, const std::string& text);
