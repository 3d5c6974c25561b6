#pragma once

#include <pthread.h>

// A plain (not recursive) POSIX mutex; each operation is true when the system call was.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool lock();
    bool unlock();
    bool trylock();

private:
    pthread_mutex_t m_mutex;
};
