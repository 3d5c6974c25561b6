#pragma once

#include "Mutex.h"
#include "Semaphore.h"

#include <cstdint>
#include <deque>
#include <utility>

// Bounded FIFO whose semaphore counts the queued elements; the capacity is the semaphore's
// maximum. Any thread may push; one consumer waits and pops.
template <typename T>
class Queue {
public:
    explicit Queue(uint32_t capacity)
        : m_sem("", 0, capacity)
    {
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    uint32_t capacity() const { return m_sem.GetMaxCount(); }

    // False (element left with the caller) when full or when the count could not be raised.
    bool push(T& item)
    {
        m_mutex.lock();
        if (m_fifo.size() >= m_sem.GetMaxCount()) {
            m_mutex.unlock();
            return false;
        }
        m_fifo.push_back(std::move(item));
        if (!m_sem.Post(1)) {
            item = std::move(m_fifo.back());
            m_fifo.pop_back();
            m_mutex.unlock();
            return false;
        }
        m_mutex.unlock();
        return true;
    }

    // Waits up to ms for an element (see Semaphore::Wait) and takes the oldest one.
    bool pop(T& out, int32_t ms)
    {
        if (!m_sem.Wait(ms))
            return false;
        m_mutex.lock();
        out = std::move(m_fifo.front());
        m_fifo.pop_front();
        m_mutex.unlock();
        return true;
    }

    size_t size()
    {
        m_mutex.lock();
        size_t n = m_fifo.size();
        m_mutex.unlock();
        return n;
    }

private:
    Semaphore m_sem;
    Mutex m_mutex;
    std::deque<T> m_fifo;
};
