/*
 * Feeds a JSON list of commands one by one to the virtual handle(), and keeps the flag that ends
 * the program. One mutex guards the flag and a condition variable wakes those waiting for it; once
 * set, nothing here clears it.
 */
#include "sim/common/ControlChannel.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

namespace Sim {

bool ControlChannel::runScenario(const std::string& text, std::string& error)
{
    using json = nlohmann::ordered_json;
    json commands;
    try {
        const json j = json::parse(text);
        commands = j.is_array() ? j : j.at("commands");
        if (!commands.is_array())
            throw std::invalid_argument("\"commands\" is not an array");
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    for (const auto& c : commands) {
        const std::string answer = handle(c.dump());
        // An answer without "ok" counts as failed. The commands before it have already taken
        // effect, and those after it are not run.
        if (!json::parse(answer).value("ok", false)) {
            error = answer;
            return false;
        }
    }
    return true;
}

bool ControlChannel::quitRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quit;
}

bool ControlChannel::waitQuit(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs < 0) {
        m_cond.wait(lock, [this] { return m_quit; });
        return true;
    }
    // False only when the time passes with the flag still unset.
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_quit; });
}

void ControlChannel::requestQuit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    m_cond.notify_all();
}

} // namespace Sim
