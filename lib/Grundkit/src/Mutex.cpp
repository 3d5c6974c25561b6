/*
 * Wraps a default pthread mutex; trylock returns false at once when the mutex is already held.
 */
#include "Mutex.h"

Mutex::Mutex()
{
    pthread_mutex_init(&m_mutex, nullptr);
}

Mutex::~Mutex()
{
    pthread_mutex_destroy(&m_mutex);
}

bool Mutex::lock()
{
    return pthread_mutex_lock(&m_mutex) == 0;
}

bool Mutex::unlock()
{
    return pthread_mutex_unlock(&m_mutex) == 0;
}

bool Mutex::trylock()
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}
