#pragma once

// A client that records everything published below a base topic (subscribed with QoS 2, so
// the publisher's QoS shows), for the tests of a service's MQTT interface.
//   test::MQTTWatcher w(broker.address(), "vorn/tvm/cardticket/dispenser");
//   w.waitOn("status");  w.on("status").back().payload

#include "MQTTClient.h"
#include "support/MQTTRecorder.h"
#include "support/Sync.h"

#include <string>
#include <vector>

namespace test {

class MQTTWatcher {
public:
    MQTTWatcher(const std::string& address, const std::string& base) : m_base(base)
    {
        client.setUrl(address);
        client.setClientId("watcher");
        client.connect();
        if (seen.waitFor("connected")) {
            client.subscribe(base + "/#", 2);
            seen.waitFor("subscribed " + base + "/#");
        }
        seen.clear();
    }
    ~MQTTWatcher()
    {
        seen.stopReconnecting();
        client.disconnect(0);
    }
    MQTTWatcher(const MQTTWatcher&) = delete;
    MQTTWatcher& operator=(const MQTTWatcher&) = delete;

    // Messages received so far on the topic below the base ("" for the base itself).
    std::vector<MQTTRecorder::Received> on(const std::string& topic) const
    {
        const std::string full = topic.empty() ? m_base : m_base + "/" + topic;
        std::vector<MQTTRecorder::Received> out;
        for (const auto& m : seen.received())
            if (m.topic == full)
                out.push_back(m);
        return out;
    }
    // True once `count` messages arrived on the topic.
    bool waitOn(const std::string& topic, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return testsync::waitUntil([&] { return on(topic).size() >= count; }, timeout);
    }

    MQTTRecorder seen;
    MQTTClient client{ &seen };

private:
    std::string m_base;
};

} // namespace test
