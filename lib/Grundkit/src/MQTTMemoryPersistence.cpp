/*
 * Keeps the MQTT library's in-flight messages in one ordered map until they are removed or
 * cleared; they live no longer than this object. Every access to the map holds the same mutex, and
 * results are handed out as copies, so a later put or remove cannot change what a caller already
 * has.
 */
#include "MQTTMemoryPersistence.h"

#include <mqtt/exception.h>

namespace {
// The C library's MQTTCLIENT_PERSISTENCE_ERROR.
constexpr int persistenceError = -2;
}

void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_store.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_store.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    mqtt::string_collection keys;
    for (const auto& entry : m_store)
        keys.push_back(entry.first);
    return keys;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& bufs)
{
    // Joined before the lock is taken, so other threads wait only for the map update. Buffers "ab"
    // and "c" are stored as "abc".
    std::string value;
    for (const auto& b : bufs)
        value.append(b.data(), b.size());
    std::lock_guard<std::mutex> g(m_mutex);
    m_store[key] = std::move(value);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_store.find(key);
    if (it == m_store.end())
        throw mqtt::persistence_exception(persistenceError,
                                          "MQTTMemoryPersistance::get(): Key not found.");
    return it->second;
}

void MQTTMemoryPersistence::remove(const std::string& key)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // erase reports 0 or 1 removed entries, so looking up and removing are one step under the
    // lock.
    if (m_store.erase(key) == 0)
        throw mqtt::persistence_exception(persistenceError);
}

size_t MQTTMemoryPersistence::size() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_store.size();
}
