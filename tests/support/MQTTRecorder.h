#pragma once

// An MQTTClientListener that writes down every call as a line of text, for tests:
//   "connected", "disconnected", "subscribed <topic>", "unsubscribed <topic>", "sent <id>",
//   "delivered <id>", "received <topic> qos=<q> retained=<0|1> <payload>",
//   "connectFailed <reason>", "subscribeFailed <topic>", "unsubscribeFailed <topic>",
//   "sendFailed <id>".
// Payloads are kept whole (NUL bytes included) in the event list.
// With a reconnect pause set it behaves like the system's owners: after a loss or a failed
// attempt it waits that long on the library's thread and calls connect() again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MQTTClient.h"
#include "MQTTClientListener.h"

namespace test {

class MQTTRecorder : public MQTTClientListener {
public:
    struct Received {
        std::string topic;
        std::string payload;
        int qos;
        bool retained;
    };

    // Reconnect `client` after every loss or failure, pausing `pauseMs` first (0: never).
    void reconnect(MQTTClient* client, int pauseMs)
    {
        m_client = client;
        m_pauseMs = pauseMs;
    }
    // Stop reconnecting (call before the client goes).
    void stopReconnecting() { m_pauseMs = 0; }

    void onConnected() override { add("connected"); }
    void onDisconnected() override
    {
        add("disconnected");
        again();
    }
    void onSubscribed(const std::string& t) override { add("subscribed " + t); }
    void onUnsubscribed(const std::string& t) override { add("unsubscribed " + t); }
    void onMessageSent(int id) override { add("sent " + std::to_string(id)); }
    void onMessageDelivered(int id) override { add("delivered " + std::to_string(id)); }
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                           bool retained) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_received.push_back({topic, payload, qos, retained});
        }
        add("received " + topic + " qos=" + std::to_string(qos) +
            " retained=" + (retained ? "1" : "0") + " " + payload);
    }
    void onConnectFailed(const std::string& reason) override
    {
        add("connectFailed " + reason);
        again();
    }
    void onSubscribeFailed(const std::string& t) override { add("subscribeFailed " + t); }
    void onUnsubscribeFailed(const std::string& t) override { add("unsubscribeFailed " + t); }
    void onMessageSendFailed(int id) override { add("sendFailed " + std::to_string(id)); }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }
    std::vector<Received> received() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_received;
    }
    size_t count(const std::string& event) const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (const auto& e : m_events)
            n += e == event;
        return n;
    }
    size_t countPrefix(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (const auto& e : m_events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.clear();
        m_received.clear();
    }

    // Waits until the event has been seen `times` times in all.
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 size_t times = 1) const
    {
        return waitUntil([&] {
            size_t n = 0;
            for (const auto& e : m_events)
                n += e == event;
            return n >= times;
        }, timeout);
    }
    // Waits for an event that begins with `prefix`; returns it, or "" after the time-out.
    std::string waitForPrefix(const std::string& prefix,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        std::string found;
        waitUntil([&] {
            for (const auto& e : m_events)
                if (e.rfind(prefix, 0) == 0) {
                    found = e;
                    return true;
                }
            return false;
        }, timeout);
        return found;
    }
    // Waits until a message on `topic` has been received.
    bool waitForTopic(const std::string& topic,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return waitUntil([&] {
            for (const auto& m : m_received)
                if (m.topic == topic)
                    return true;
            return false;
        }, timeout);
    }
    // Runs `pred` under the recorder's lock (it must not call the recorder) until it holds.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cond.wait_for(g, timeout, pred);
    }

    // Threads that are inside a listener call right now.
    int inside() const { return m_inside.load(); }

private:
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_events.push_back(e);
        m_cond.notify_all();
    }
    void again()
    {
        const int pause = m_pauseMs.load();
        if (pause <= 0 || !m_client)
            return;
        ++m_inside;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if (m_pauseMs.load() > 0)
            m_client->connect();
        --m_inside;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<std::string> m_events;
    std::vector<Received> m_received;
    MQTTClient* m_client = nullptr;
    std::atomic<int> m_pauseMs{0};
    std::atomic<int> m_inside{0};
};

} // namespace test
