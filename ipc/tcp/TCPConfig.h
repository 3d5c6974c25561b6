#pragma once

#include <nlohmann/json.hpp>

namespace IPC::TCP {

/// The "tcp" section of the daemon's configuration: whether the TCP service runs, its port and
/// whether it listens on the loopback address only, held as one JSON object over the built-in
/// defaults. Keys beside the known ones are carried along untouched.
///
/// Accessors read with the JSON library's typed reads and substitute nothing: a value of
/// another type throws type error 302, a section that is not an object type error 305.
class Config {
public:
    /// The defaults.
    Config();
    /// The defaults, then the section laid over them key by key (a key replaces the default
    /// whole). A section that is not an object throws type error 312.
    explicit Config(const nlohmann::json& section);

    /// The same shallow update over the current values, without the defaults first.
    Config& fromJson(const nlohmann::json& section);
    const nlohmann::json& toJson() const { return m_json; }
    /// Writes the default of every known key; other keys stay.
    void defaults();

    bool enabled() const;
    /// Any JSON number (a fraction cut toward zero) or boolean; the range is the service's
    /// concern.
    int listenPort() const;
    bool localonly() const;

    void setLocalonly(bool value);
    void setListenPort(int value);

private:
    const nlohmann::json& value(const char* key) const;

    nlohmann::json m_json;
};

} // namespace IPC::TCP
