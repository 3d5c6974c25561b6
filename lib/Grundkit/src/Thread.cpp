/*
 * Starts a POSIX thread on a function or on task() and keeps two flags about it. m_running is
 * claimed by run() and released by the body as it ends; m_joinable says whether the handle still
 * has to be joined or detached. Stopping is cooperative: terminate() only posts a request, which
 * the body must pick up with terminated().
 */
#include "Thread.h"

#include <sched.h>
#include <unistd.h>

Thread::Thread(Function function, void* argument)
    : m_function(function)
    , m_argument(argument)
{
}

Thread::~Thread()
{
    if (m_joinable)
        detach();
}

bool Thread::run(void* argument)
{
    int32_t idle = 0;
    // The atomic exchange lets just one of several simultaneous callers start a run.
    if (!m_running.compare_exchange_strong(idle, 1))
        return false;
    if (!m_argument)
        m_argument = argument;
    // A previous run that nobody joined: let its finished thread go.
    if (m_joinable)
        detach();
    // Set before the thread exists, because the body may look at it straight away.
    m_joinable = true;
    if (pthread_create(&m_handle, nullptr, &Thread::threadFunction, this) != 0) {
        m_joinable = false;
        m_running = 0;
        return false;
    }
    return true;
}

void* Thread::threadFunction(void* thread)
{
    auto* self = static_cast<Thread*>(thread);
    if (self->m_function)
        self->m_function(self->m_argument);
    else
        self->task(self->m_argument);
    self->m_running = 0;
    return nullptr;
}

int Thread::task(void*)
{
    return 0;
}

bool Thread::join()
{
    if (!m_joinable || pthread_equal(pthread_self(), m_handle))
        return false;
    // Cleared before blocking, so a second join() or detach() meanwhile returns false; restored if
    // the join fails.
    m_joinable = false;
    if (pthread_join(m_handle, nullptr) != 0) {
        m_joinable = true;
        return false;
    }
    return true;
}

bool Thread::detach()
{
    if (!m_joinable || pthread_detach(m_handle) != 0)
        return false;
    m_joinable = false;
    return true;
}

bool Thread::yield()
{
    return sched_yield() == 0;
}

void Thread::sleep(int ms)
{
    if (ms > 0)
        usleep(static_cast<useconds_t>(ms) * 1000);
}

bool Thread::terminate()
{
    return m_terminate.Post(1);
}

bool Thread::terminated(int32_t ms)
{
    return ms == 0 ? m_terminate.Try() : m_terminate.Wait(ms);
}
