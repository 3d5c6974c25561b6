#include "ipc/tcp/TCPConfig.h"

using nlohmann::json;

namespace IPC::TCP {

Config::Config() { defaults(); }

Config::Config(const json& section)
{
    defaults();
    fromJson(section);
}

void Config::defaults()
{
    if (m_json.is_null())
        m_json = json::object();
    m_json["enabled"] = false;
    m_json["listen_port"] = 1415;
    m_json["localonly"] = true;
}

bool Config::enabled() const { return value("enabled").get<bool>(); }
// The library's number read takes integers, floating-point values (cut toward zero) and
// booleans, and refuses every other type with error 302.
int Config::listenPort() const { return value("listen_port").get<int>(); }
bool Config::localonly() const { return value("localonly").get<bool>(); }

void Config::setLocalonly(bool value) { m_json["localonly"] = value; }
void Config::setListenPort(int value) { m_json["listen_port"] = value; }

} // namespace IPC::TCP
