#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

namespace Sim {

/// A simulator's control commands: one JSON object in, one JSON line out ({"ok":true,...} or
/// {"ok":false,"error":"..."}), from any number of threads; a quit command ends the program.
class ControlChannel {
public:
    virtual ~ControlChannel() = default;

    virtual std::string handle(const std::string& line) = 0;
    /// Runs a scenario: a JSON array of commands, or an object with "commands". False with
    /// the first failing command's answer in error.
    bool runScenario(const std::string& json, std::string& error);

    bool quitRequested() const;
    /// Waits until a quit command came (or the time-out passed; -1 none).
    bool waitQuit(int timeoutMs = -1);
    void requestQuit();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_quit = false;
};

} // namespace Sim
