#pragma once

#include "Semaphore.h"

#include <chrono>
#include <pthread.h>
#include <thread>

// Small helpers for tests of threads and timing: waits on a condition instead of fixed
// sleeps, elapsed time on the monotonic clock, and a switch that makes thread creation fail.
namespace testsync {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

inline double msSince(SteadyClock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// Polls cond every millisecond until it holds or the time-out passed. The default is far
// beyond what a passing run needs, so that only a real fault runs into it.
template <typename F>
bool waitUntil(F&& cond, Ms timeout = Ms(30000))
{
    auto end = SteadyClock::now() + timeout;
    while (!cond()) {
        if (SteadyClock::now() > end)
            return false;
        std::this_thread::sleep_for(Ms(1));
    }
    return true;
}

// Takes every count a semaphore holds and says how many there were.
inline int takeAll(Semaphore& s)
{
    int n = 0;
    while (s.Try())
        ++n;
    return n;
}

// While it lives, new threads with default attributes ask for a stack no machine can map,
// so their creation fails. works() tells whether that is so on this machine.
class FailThreadCreation {
public:
    FailThreadCreation()
    {
        m_saved = pthread_getattr_default_np(&m_old) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 46);
        m_set = m_saved && pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
        pthread_t probe;
        m_works = m_set && pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0;
        if (m_set && !m_works)
            pthread_join(probe, nullptr);
    }
    ~FailThreadCreation() { restore(); }
    FailThreadCreation(const FailThreadCreation&) = delete;
    FailThreadCreation& operator=(const FailThreadCreation&) = delete;

    bool works() const { return m_works; }
    void restore()
    {
        if (m_set)
            pthread_setattr_default_np(&m_old);
        if (m_saved)
            pthread_attr_destroy(&m_old);
        m_set = m_saved = false;
    }

private:
    pthread_attr_t m_old;
    bool m_saved = false;
    bool m_set = false;
    bool m_works = false;
};

} // namespace testsync
