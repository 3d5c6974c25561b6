#pragma once

#include "sim/dispenser/Els10091Simulator.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace Sim {

/// The dispenser simulator's control commands: one JSON object in, one JSON line out
/// ({"ok":true,...} or {"ok":false,"error":"..."}). The commands are listed in sim/README.md.
/// handle() may be called from any number of threads.
class DispenserControl {
public:
    explicit DispenserControl(std::shared_ptr<Els10091Simulator> simulator);

    std::string handle(const std::string& line);
    /// Runs a scenario: a JSON array of commands, or an object with "commands". False with
    /// the first failing command's answer in error.
    bool runScenario(const std::string& json, std::string& error);

    /// Waits until a quit command came (or the time-out passed; -1 none).
    bool waitQuit(int timeoutMs = -1);
    void requestQuit();

private:
    std::shared_ptr<Els10091Simulator> m_sim;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_quit = false;
};

} // namespace Sim
