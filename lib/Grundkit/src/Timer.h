#pragma once

#include "Semaphore.h"
#include "Signal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// A single-shot or periodic countdown on a thread of its own. Each expiry emits timeout and
// then calls the optional C callback; when a run ends, stopped is emitted. Slots and the
// callback run on the timer's thread and may call start() and stop(); a timer is never
// destroyed from them.
//
// Time is measured on the monotonic clock, so setting the system time does not move expiries.
// The next period of a periodic timer counts from the end of the previous expiry's slots.
class Timer {
public:
    enum Type : int {
        SingleShot = 0,
        Periodic = 1,
    };
    using Callback = void (*)(void*);

    Signal<> timeout;
    Signal<> stopped;

    Timer(Type type, Callback callback, void* argument);
    explicit Timer(Type type);
    // Connects onTimeout to timeout and onStopped to stopped (empty functions are skipped).
    Timer(Type type, std::function<void()> onTimeout, std::function<void()> onStopped);
    // Stops the timer and returns once its thread has ended.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer with ms (0 fires at once, negative waits until restarted or stopped).
    // On a running timer the wait restarts from now; from a slot or the callback during an
    // expiry it re-arms the timer, single-shot ones too. Throws std::system_error when no
    // thread can be made; the timer then counts as running until stop().
    Timer& start(int32_t ms);
    // Ends the run after the current wait or expiry; stopped is emitted when it has ended.
    Signal<>& stop();

    bool running() const { return m_running.load(); }
    int32_t interval() const;
    Type type() const { return m_type; }

    // What an expiry does, on the caller's thread; the schedule is not touched.
    void notify();

private:
    void tick();
    static double nowMs();

    mutable std::mutex m_mutex;
    int32_t m_interval = 0;
    int32_t m_remaining = 0;
    std::atomic<bool> m_running { false };
    double m_startTime = 0;
    const Type m_type;
    Semaphore m_wake { "", 0, 1 };
    Callback m_callback = nullptr;
    void* m_argument = nullptr;

    // Every stop() starts a new run: a thread still ending the old run sees the change, and
    // when start() came in meanwhile, goes on with the new run itself, so that no two threads
    // ever run one timer's loop.
    uint64_t m_run = 0;
    bool m_rearmed = false;
    bool m_threadAlive = false;
    bool m_destroying = false;
    std::thread m_thread;
};
