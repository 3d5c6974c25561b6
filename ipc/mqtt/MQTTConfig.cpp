/*
 * Lays a JSON section over built-in broker settings in the inherited `m_json` and reads them back
 * typed. Each accessor converts when called, so a value of the wrong type throws there, not at
 * construction.
 */
#include "ipc/mqtt/MQTTConfig.h"

using nlohmann::json;

namespace IPC::MQTT {

Config::Config() { defaults(); }

Config::Config(const json& section)
{
    // Must come first: the update replaces only the keys the section holds, so one with just
    // "base" keeps the default url.
    defaults();
    fromJson(section);
}

void Config::defaults()
{
    if (m_json.is_null())
        m_json = json::object();
    m_json["enabled"] = true;
    m_json["url"] = "localhost:1883";
    m_json["username"] = "";
    m_json["password"] = "";
    m_json["base"] = "vorn/rfid";
}

bool Config::enabled() const { return value("enabled").get<bool>(); }
std::string Config::url() const { return value("url").get<std::string>(); }
std::string Config::username() const { return value("username").get<std::string>(); }
std::string Config::password() const { return value("password").get<std::string>(); }
std::string Config::base() const { return value("base").get<std::string>(); }

} // namespace IPC::MQTT
