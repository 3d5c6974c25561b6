/*
 * Wraps an unnamed POSIX semaphore: Post raises the count, Wait and Try take one from it. Wait
 * chooses its system call by the sign of ms. If sem_init fails, the pointer is emptied, and Post,
 * Wait and Try then return false.
 */
#include "Semaphore.h"

#include <algorithm>
#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer does not know sem_clockwait: tell it that a taken count acquires what
// the matching sem_post released, as it does itself for sem_wait and sem_timedwait.
#define VORN_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#else
#define VORN_TSAN_ACQUIRE(addr) ((void)0)
#endif

Semaphore::Semaphore(const std::string& name, uint32_t initial, uint32_t maximum)
    : m_name(name)
    , m_sem(new sem_t)
    , m_maxCount(maximum)
{
    if (sem_init(m_sem.get(), 0, std::min(initial, maximum)) != 0)
        m_sem.reset();
}

Semaphore::~Semaphore()
{
    if (m_sem)
        sem_destroy(m_sem.get());
}

bool Semaphore::Post(uint32_t count)
{
    if (!m_sem)
        return false;
    if (count == 0)
        count = 1;
    for (uint32_t i = 0; i < count; ++i)
        if (sem_post(m_sem.get()) != 0)
            return false;
    return true;
}

struct timespec Semaphore::deadline(const struct timespec& now, int32_t ms)
{
    // Widened to 64 bits first, since the product overflows 32 bits above 2147 ms. With ms = 1500
    // and now = 10 s 600000000 ns the sum is 2100000000, so the deadline is 12 s 100000000 ns.
    int64_t nsec = static_cast<int64_t>(ms) * 1000000 + now.tv_nsec;
    struct timespec out = now;
    if (nsec > 999999999) {
        out.tv_sec += nsec / 1000000000;
        nsec %= 1000000000;
    }
    out.tv_nsec = nsec;
    return out;
}

bool Semaphore::Wait(int32_t ms)
{
    if (!m_sem)
        return false;
    if (ms < 0)
        return sem_wait(m_sem.get()) == 0;
    if (ms == 0)
        return Try();
    struct timespec now {};
    if (clock_gettime(waitClock, &now) != 0)
        return false;
    struct timespec until = deadline(now, ms);
    int rc;
    // The deadline is absolute, so a retry after a signal waits only for the time left.
    while ((rc = sem_clockwait(m_sem.get(), waitClock, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return false;
    VORN_TSAN_ACQUIRE(m_sem.get());
    return true;
}

bool Semaphore::Try()
{
    return m_sem && sem_trywait(m_sem.get()) == 0;
}
