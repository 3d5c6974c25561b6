#pragma once

#include "Semaphore.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

// A POSIX thread that runs either a C-style function or the virtual task() with one
// untyped argument. It can run again once its body has ended and it has been joined.
class Thread {
public:
    using Function = void (*)(void*);

    explicit Thread(Function function = nullptr, void* argument = nullptr);
    // Detaches a thread that was not joined; the owner joins first when the body may still
    // run, since the body writes the running flag as its last step.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False while a run is under way (also one whose body has not started yet).
    bool run(void* argument = nullptr);
    static void* threadFunction(void* thread);
    virtual int task(void* argument);

    // False on the thread itself and when not joinable.
    bool join();
    bool detach();
    bool running() const { return m_running.load() == 1; }

    static bool yield();
    // A plain microsecond sleep; a signal may cut it short.
    static void sleep(int ms);

    // Stop requests for the body: terminate() posts, terminated() takes one.
    bool terminate();
    bool terminated(int32_t ms = 0);

private:
    Function m_function;
    void* m_argument;
    std::atomic<int32_t> m_running { 0 };
    // Read by the body too (join on itself), so atomic.
    std::atomic<bool> m_joinable { false };
    pthread_t m_handle {};
    Semaphore m_terminate { "", 0, 1 };
};
