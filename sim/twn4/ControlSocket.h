#pragma once

#include "sim/twn4/Control.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Sim {

/// Serves the control commands on a Unix stream socket: one JSON object per line in, one
/// JSON line out, any number of clients at a time.
class ControlSocket {
public:
    ControlSocket(std::shared_ptr<Control> control, std::string path);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    /// Binds (replacing a stale socket file) and starts accepting; false with error().
    bool start();
    void stop();
    const std::string& error() const { return m_error; }

private:
    void acceptLoop();
    void serve(int fd);

    std::shared_ptr<Control> m_control;
    std::string m_path;
    std::string m_error;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_clients;
};

} // namespace Sim
