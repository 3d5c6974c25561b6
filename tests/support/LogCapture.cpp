/*
 * Hooks into Log and stores each line under a mutex, so that threads may log while a test queries
 * or waits. Most queries work on a copy from lines() and compare text after stripPrefix() has
 * removed the elapsed time. waitFor() checks the stored lines in place, woken by the hook after
 * each new one.
 */
#include "support/LogCapture.h"

#include "Log.h"

#include <algorithm>
#include <cctype>

LogCapture::LogCapture(bool passOn)
{
    Log::setHook(
        [this](int priority, const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back({ priority, line });
            }
            // Notified after the lock is released, so a woken waiter can take the mutex at once.
            m_cond.notify_all();
        },
        passOn);
}

LogCapture::~LogCapture()
{
    // The hook holds `this`, so it is removed before the members it writes to are destroyed.
    Log::setHook(nullptr);
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (const auto& l : lines())
        out.push_back(stripPrefix(l.text));
    return out;
}

std::vector<std::string> LogCapture::withPrefix(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& m : messages())
        if (m.rfind(prefix, 0) == 0) out.push_back(m.substr(prefix.size()));
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

bool LogCapture::contains(const std::string& text) const
{
    return count(text) > 0;
}

size_t LogCapture::count(const std::string& text) const
{
    auto m = messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), text));
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Lines already stored count too, so a wait for a repeat of a message needs a clear() first.
    return m_cond.wait_for(lock, timeout, [&] {
        return std::any_of(m_lines.begin(), m_lines.end(),
            [&](const Line& l) { return stripPrefix(l.text) == text; });
    });
}

std::string LogCapture::stripPrefix(const std::string& line)
{
    if (line.empty() || line[0] != '[')
        return line;
    auto end = line.find("] ");
    if (end == std::string::npos)
        return line;
    // Only digits, spaces, dots and minus signs may stand between the brackets. "[   12.345] x"
    // becomes "x", while "[Name] x" stays whole, which withPrefix() depends on.
    for (size_t i = 1; i < end; ++i)
        if (line[i] != ' ' && line[i] != '.' && line[i] != '-' && (line[i] < '0' || line[i] > '9'))
            return line;
    return line.substr(end + 2);
}

std::vector<std::string> hexForms(const std::string& hex)
{
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    std::string spaced;
    // "A1B2" becomes "A1 B2"; with an odd length the last group is a single digit.
    for (size_t i = 0; i < hex.size(); i += 2)
        spaced += (i ? " " : "") + hex.substr(i, 2);
    return {hex, lower(hex), spaced, lower(spaced)};
}

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}
