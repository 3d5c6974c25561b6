/*
 * Keeps the broker settings as string variants under four keys of the inherited store, filled with
 * defaults at construction so the getters have values before a configuration section is merged in.
 */
#include "dispenser/API/MQTT/Config.h"

#include <cstdarg>

namespace vorn::Quillomat::API::MQTT {

Config::Config()
{
    defaults();
}

void Config::defaults()
{
    log(Log::Info, "Loading default configuration.");
    set("url", Variant(std::string("127.0.0.1:1883")));
    set("username", Variant(std::string("GrundkitUser")));
    set("password", Variant(std::string()));
    set("base", Variant(std::string("vorn/tvm/cardticket/dispenser")));
}

std::string Config::url() const { return get("url").toString(); }
std::string Config::username() const { return get("username").toString(); }
std::string Config::password() const { return get("password").toString(); }
std::string Config::base() const { return get("base").toString(); }
void Config::setUrl(const std::string& url) { set("url", Variant(url)); }
void Config::setUsername(const std::string& username) { set("username", Variant(username)); }
void Config::setPassword(const std::string& password) { set("password", Variant(password)); }
// Give it no trailing slash: Service::removeBase skips the base plus one character, so base "a/b"
// turns "a/b/info/get" into "info/get".
void Config::setBase(const std::string& base) { set("base", Variant(base)); }

void Config::log(Log::Level level, const char* format, ...)
{
    // The prefix holds no percent sign, so the caller's arguments still line up with the
    // placeholders in format.
    const std::string prefixed = std::string("[MQTT::Config] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace vorn::Quillomat::API::MQTT
