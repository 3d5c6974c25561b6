#pragma once

// In-memory store for the messages that the MQTT library has in flight. It outlives the
// library clients that use it (open and close do nothing), so one MQTTClient hands the same
// store to each library client it makes. Only MQTTClient.cpp and tests include this header:
// it pulls in the Paho headers.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/iclient_persistence.h>

class MQTTMemoryPersistence : public virtual mqtt::iclient_persistence {
public:
    MQTTMemoryPersistence() = default;
    ~MQTTMemoryPersistence() override = default;

    void open(const std::string& clientId, const std::string& serverURI) override;
    void close() override;
    void clear() override;
    bool contains_key(const std::string& key) override;
    // All keys in ascending byte order.
    mqtt::string_collection keys() const override;
    // Stores the buffers joined in order, replacing an earlier value.
    void put(const std::string& key, const std::vector<mqtt::string_view>& bufs) override;
    // Throws mqtt::persistence_exception (-2) for a missing key.
    std::string get(const std::string& key) const override;
    // Throws mqtt::persistence_exception (-2) for a missing key.
    void remove(const std::string& key) override;

    size_t size() const;

private:
    // The library calls in from its sending and receiving threads, and several library
    // clients may share the store while one replaces another.
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_store;
};
