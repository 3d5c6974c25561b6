#pragma once

#include <cstdarg>
#include <functional>
#include <string>

// The one logger of the system: static operations over syslog (facility LOCAL1).
// Every line carries a prefix, either "[%9.03f] " with the seconds since the last open()
// or "ts=<UTC time> level=<level> " in logfmt mode, and with colour on the message is
// wrapped in the level's colour and a reset to the default colour.
class Log {
public:
    enum Level : int {
        Error = 0,
        Warning = 1,
        Info = 2,
        Debug = 3,
    };

    // The system logger keeps the ident pointer: pass text that lives as long as the program.
    static bool open(const char* ident, bool toStderr, bool color);
    static bool close();
    static void setLevel(Level level);
    static void setLogfmt(bool enable);
    static std::string levelToStr(Level level);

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
};

std::string Log_formatColor(Log::Level level, const std::string& text);
