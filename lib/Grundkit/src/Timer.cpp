#include "Timer.h"

#include <chrono>

Timer::Timer(Type type, Callback callback, void* argument)
    : m_type(type)
    , m_callback(callback)
    , m_argument(argument)
{
}

Timer::Timer(Type type)
    : m_type(type)
{
}

Timer::Timer(Type type, std::function<void()> onTimeout, std::function<void()> onStopped)
    : m_type(type)
{
    if (onTimeout)
        timeout.connect(onTimeout);
    if (onStopped)
        stopped.connect(onStopped);
}

Timer::~Timer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_destroying = true;
        if (m_running) {
            m_running = false;
            ++m_run;
            m_wake.Post(1);
        }
    }
    if (m_thread.joinable())
        m_thread.join();
}

double Timer::nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t Timer::interval() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interval;
}

Timer& Timer::start(int32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_destroying)
        return *this;
    m_interval = ms;
    m_remaining = ms;
    m_startTime = nowMs();
    if (m_running) {
        m_rearmed = true;
        m_wake.Post(1);
        return *this;
    }
    m_running = true;
    m_rearmed = true;
    if (m_threadAlive)
        return *this; // the thread ending the previous run takes this one on
    // The previous thread has left its loop for good; collect it before making the next.
    if (m_thread.joinable())
        m_thread.join();
    m_thread = std::thread(&Timer::tick, this);
    m_threadAlive = true;
    return *this;
}

Signal<>& Timer::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        m_running = false;
        ++m_run;
        m_wake.Post(1);
    }
    return stopped;
}

void Timer::notify()
{
    timeout.emit();
    if (m_callback)
        m_callback(m_argument);
}

void Timer::tick()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // One run, from start() to its end.
        const uint64_t run = m_run;
        auto ended = [&] { return !m_running || m_run != run; };
        while (m_wake.Try()) {
            // wake-ups left over from the previous run
        }
        // start() took the start time: the count runs from that call.
        m_rearmed = false;
        for (;;) {
            if (ended()) // stopped before this wait began
                break;
            int32_t wait = m_remaining;
            lock.unlock();
            m_wake.Wait(wait);
            lock.lock();
            if (ended())
                break;
            int32_t left = static_cast<int32_t>(m_remaining - (nowMs() - m_startTime));
            if (left > 0) {
                // Woken early by a restart (or a wait that ended before its time).
                m_remaining = left;
                m_startTime = nowMs();
                continue;
            }
            m_remaining = 0;
            m_rearmed = false;
            lock.unlock();
            notify();
            lock.lock();
            if (m_type == Periodic) {
                if (!m_rearmed)
                    m_remaining = m_interval;
            } else if (!m_rearmed) {
                break;
            }
            // A start() from the slots already set remaining; count from the end of the expiry.
            m_rearmed = false;
            m_startTime = nowMs();
        }
        if (m_run == run)
            m_running = false;
        lock.unlock();
        stopped.emit();
        lock.lock();
        // A start() after the stop (or from a slot of stopped): go on with that run here.
        if (!m_running || m_destroying) {
            m_threadAlive = false;
            return;
        }
    }
}
