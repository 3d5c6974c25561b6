#pragma once

#include "Semaphore.h"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

// Ordered callbacks with a completion semaphore. emit() runs the slots in ascending id order
// on the emitting thread, under the signal's mutex, then posts the semaphore once: when a
// wait on semaphore() succeeds, the slots of one emission have returned and their effects
// are visible. The maximum of 1 is not enforced, so unwaited emissions leave counts behind:
// a caller waiting for one particular emission uses a fresh signal.
//
// The mutex is not recursive: a slot must not connect to, disconnect from or emit the
// signal that calls it.
template <typename... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Ids start at 1 and are never reused, not even after disconnect_all().
    int connect(const Slot& slot) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int id = ++m_lastId;
        m_slots.emplace(id, slot);
        return id;
    }

    // The object is not owned and must outlive the connection.
    template <typename O>
    int connect_member(O* object, void (O::*member)(Args...)) const
    {
        return connect([object, member](Args... args) { (object->*member)(std::forward<Args>(args)...); });
    }

    void disconnect(int id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.erase(id);
    }

    void disconnect_all() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.clear();
    }

    // Number of connected slots.
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slots.size();
    }

    // A slot throwing a std::exception (or an empty slot) skips the rest; the semaphore is
    // posted and a plain std::exception leaves emit. Other exceptions pass without the post.
    void emit(Args... args)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            // The map cannot change while the mutex is held: the slots are called in place.
            for (const auto& entry : m_slots)
                entry.second(args...);
        } catch (const std::exception&) {
            m_sem.Post(1);
            throw std::exception();
        }
        m_sem.Post(1);
    }

    Semaphore& semaphore() const { return m_sem; }

private:
    mutable std::map<int, Slot> m_slots;
    mutable int m_lastId = 0;
    mutable Semaphore m_sem { "", 0, 1 };
    mutable std::mutex m_mutex;
};
