#pragma once

#include <string>

#include "ipc/ConfigSection.h"

namespace IPC::MQTT {

/// The "mqtt" section of the daemon's configuration: whether the MQTT service runs, the
/// broker's address and credentials and the base topic, held as one JSON object over the
/// built-in defaults. Keys beside the known ones are carried along untouched.
class Config : public ConfigSection<Config> {
public:
    /// The defaults.
    Config();
    /// The defaults, then the section laid over them key by key (a key replaces the default
    /// whole). A section that is not an object throws type error 312.
    explicit Config(const nlohmann::json& section);

    /// Writes the default of every known key; other keys stay.
    void defaults();

    bool enabled() const;
    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;
};

} // namespace IPC::MQTT
