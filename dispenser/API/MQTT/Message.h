#pragma once

#include <cstdint>
#include <string>

namespace vorn::Quillomat::API::MQTT {

// One MQTT message, its topic relative to the service's base topic. A record that no handler
// filled has an empty topic and payload.
struct Message {
    std::string topic;
    std::string payload;
    int32_t qos = 0;
    bool retained = false;
};

} // namespace vorn::Quillomat::API::MQTT
