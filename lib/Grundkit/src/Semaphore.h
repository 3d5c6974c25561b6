#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <semaphore.h>
#include <string>

// Process-private POSIX counting semaphore. The maximum caps only the initial count and is
// read back by users (a message queue takes it as its capacity); Post does not enforce it.
class Semaphore {
public:
    Semaphore(const std::string& name = "", uint32_t initial = 0, uint32_t maximum = 1);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Posts count times (0 counts as 1); false at the first failed post.
    bool Post(uint32_t count = 1);
    // ms < 0: without limit (a signal ends the wait with false); 0: one try; ms > 0: up to ms
    // milliseconds, retried on signals. True when a count was taken.
    bool Wait(int32_t ms);
    bool Try();

    uint32_t GetMaxCount() const { return m_maxCount; }
    const std::string& GetName() const { return m_name; }

    // Timed waits run on the monotonic clock, so setting the system time neither shortens
    // nor stretches a wait in progress.
    static constexpr clockid_t waitClock = CLOCK_MONOTONIC;
    // The absolute deadline ms milliseconds after now, nanoseconds carried into seconds.
    static struct timespec deadline(const struct timespec& now, int32_t ms);

private:
    std::string m_name;
    std::unique_ptr<sem_t> m_sem;
    uint32_t m_maxCount;
};
