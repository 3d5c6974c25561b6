#include "ipc/tcp/TCPConfig.h"

using nlohmann::json;

namespace IPC::TCP {

Config::Config() { defaults(); }

Config::Config(const json& section)
{
    defaults();
    fromJson(section);
}

Config& Config::fromJson(const json& section)
{
    m_json.update(section);
    return *this;
}

void Config::defaults()
{
    if (m_json.is_null())
        m_json = json::object();
    m_json["enabled"] = false;
    m_json["listen_port"] = 1415;
    m_json["localonly"] = true;
}

const json& Config::value(const char* key) const
{
    // The const operator[] of a non-object throws the library's type error 305; a missing
    // key (only possible after the whole section was replaced) is an out-of-range error.
    if (!m_json.is_object())
        return m_json[key];
    return m_json.at(key);
}

bool Config::enabled() const { return value("enabled").get<bool>(); }
// The library's number read takes integers, floating-point values (cut toward zero) and
// booleans, and refuses every other type with error 302.
int Config::listenPort() const { return value("listen_port").get<int>(); }
bool Config::localonly() const { return value("localonly").get<bool>(); }

void Config::setLocalonly(bool value) { m_json["localonly"] = value; }
void Config::setListenPort(int value) { m_json["listen_port"] = value; }

} // namespace IPC::TCP
