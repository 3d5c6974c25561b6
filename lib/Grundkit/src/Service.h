#pragma once

#include "Log.h"

#include <atomic>
#include <memory>
#include <string>

class Thread;

namespace Grundkit {

// A named long-running service: onStart, task and onStop run either on the caller's thread
// (run(true)) or on a thread of its own (run(false)). Every log line carries "[name] ".
//
// States: 0 idle, 1 running, 2 stopping (stop() on a threaded service, until waitStop()),
// 3 stopped. A stopped or idle service can be run again.
class Service {
public:
    enum State : int {
        Idle = 0,
        Running = 1,
        Stopping = 2,
        Stopped = 3,
    };

    explicit Service(const std::string& name);
    // Waits for the service thread like waitStop(); the owner stops a running service first.
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void run(bool inCaller);
    static void threadTask(void* service);
    // Only while running. Does not wait; a threaded service's task sees the state at its
    // next turn. May be called from the service's own thread.
    virtual void stop();
    // Joins the service thread (unless called on it) and marks the service stopped. Does not
    // stop a running loop: stop() first. After the service waited for itself on its own
    // thread, the owner's waitStop() still waits for that thread to end.
    void waitStop();

    bool isRunning() const { return m_state.load() == Running; }
    bool isStopped() const { return m_state.load() == Stopped; }
    int state() const { return m_state.load(); }
    const std::string& name() const { return m_name; }

    void log(Log::Level level, const std::string& text) const;
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

protected:
    virtual void onStart() { }
    virtual void onStop() { }
    virtual void task() { }

private:
    void joinThread();

    std::string m_name;
    std::unique_ptr<Thread> m_thread;
    std::atomic<int> m_state { Idle };
};

} // namespace Grundkit
