#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Collects the lines that Log writes while it lives (priority and finished text, as handed
// to syslog), so tests can compare them exactly. Only one capture at a time.
class LogCapture {
public:
    struct Line {
        int priority;
        std::string text;
    };

    // passOn: also let the lines reach syslog (and its stderr copy).
    explicit LogCapture(bool passOn = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // The texts with the "[   12.345] " prefix cut off (the elapsed-seconds prefix only).
    std::vector<std::string> messages() const;
    void clear();
    // True when some message (prefix cut off) equals text.
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    // The messages that begin with the prefix (a component's "[Name] "), the prefix cut off.
    std::vector<std::string> withPrefix(const std::string& prefix) const;
    // Waits until a message equal to text has been logged (or the time-out passed).
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Cuts a leading "[....] " prefix off one line.
    static std::string stripPrefix(const std::string& line);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<Line> m_lines;
};

// The forms in which bytes written as the hex text `hex` could show in a log line, for a
// search for leaked secrets: the text as given and in lower case, each also with a space
// between bytes.
std::vector<std::string> hexForms(const std::string& hex);

// How many of the lines begin with the prefix.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix);
