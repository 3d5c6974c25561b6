#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Sim {

/// A Unix stream socket that answers lines: each line received (blank ones skipped) goes to
/// the handler, whose answer goes back followed by a newline. Any number of clients at a time,
/// each on its own thread.
class LineServer {
public:
    using Handler = std::function<std::string(const std::string&)>;

    LineServer(Handler handler, std::string path);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    /// Binds (replacing a stale socket file) and starts accepting; false with error().
    bool start();
    void stop();
    const std::string& error() const { return m_error; }

private:
    void acceptLoop();
    void serve(int fd);

    Handler m_handler;
    std::string m_path;
    std::string m_error;
    int m_listen = -1;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_clients;
};

} // namespace Sim
