#pragma once

#include "ipc/ConfigSection.h"

namespace IPC::TCP {

/// The "tcp" section of the daemon's configuration: whether the TCP service runs, its port and
/// whether it listens on the loopback address only, held as one JSON object over the built-in
/// defaults. Keys beside the known ones are carried along untouched.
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
    /// Any JSON number (a fraction cut toward zero) or boolean; the range is the service's
    /// concern.
    int listenPort() const;
    bool localonly() const;

    void setLocalonly(bool value);
    void setListenPort(int value);
};

} // namespace IPC::TCP
