/*
 * Gives the client's settings typed access on top of a key/value store. The constructor fills the
 * store with defaults, the setters write single keys, and the getters look up and convert the
 * stored value on each call. log() takes its output form from the same store, so changing a key
 * changes the very next line.
 */
#include "Config.h"

#include <cstdarg>

#include "String.h"

namespace MQTT {

// Both names must be in place before loadDefaults runs, because it stores m_base under "base" and
// logs under m_logName.
Config::Config(const std::string& base, const std::string& logName)
    : m_base(base), m_logName(logName), m_logLowLevel(false)
{
    loadDefaults();
}

// Calling this again resets the keys listed here. "base" returns to the constructor's value, not
// to one given to setBase, and the low-level logging switch keeps its state because it lives
// outside the store.
void Config::loadDefaults()
{
    set("log/logfmt", true);
    // "log/logfmt" is on at this point, so this line goes out in the logfmt form. The last set
    // below leaves the key at false, its real default.
    log(Log::Info, "Loading default configuration.");
    set("url", "127.0.0.1:1883");
    set("username", "");
    set("password", "");
    set("clientId", "");
    set("base", m_base);
    // A signed value, where setKeepAlive stores an unsigned one; both read back the same.
    set("keepAliveSec", 20);
    set("log/payload", false);
    set("log/subscriptions", false);
    set("log/published", false);
    set("log/received", false);
    set("log/logfmt", false);
}

std::string Config::getUrl() const { return get("url").toString(); }
std::string Config::getUsername() const { return get("username").toString(); }
std::string Config::getPassword() const { return get("password").toString(); }
std::string Config::getClientId() const { return get("clientId").toString(); }
std::string Config::getBase() const { return get("base").toString(); }
unsigned int Config::getKeepAlive() const { return static_cast<unsigned int>(get("keepAliveSec").toUInt()); }
bool Config::getLogPayload() const { return get("log/payload").toBool(); }
bool Config::getLogPublished() const { return get("log/published").toBool(); }
bool Config::getLogSubscriptions() const { return get("log/subscriptions").toBool(); }
bool Config::getLogReceived() const { return get("log/received").toBool(); }
bool Config::getLogfmt() const { return get("log/logfmt").toBool(); }

void Config::setUrl(const std::string& url) { set("url", url); }
void Config::setUsername(const std::string& username) { set("username", username); }
void Config::setPassword(const std::string& password) { set("password", password); }
void Config::setClientId(const std::string& clientId) { set("clientId", clientId); }
void Config::setBase(const std::string& base) { set("base", base); }
void Config::setKeepAlive(unsigned int seconds) { set("keepAliveSec", seconds); }
void Config::setLogPayload(bool on) { set("log/payload", on); }
void Config::setLogPublished(bool on) { set("log/published", on); }
void Config::setLogSubscriptions(bool on) { set("log/subscriptions", on); }
void Config::setLogReceived(bool on) { set("log/received", on); }
void Config::setLogfmt(bool on) { set("log/logfmt", on); }

// The log name becomes part of a printf format, where a bare percent sign would consume an
// argument meant for the message; hence the pass through String::formatLiteral.
void Config::log(Log::Level level, const char* fmt, ...) const
{
    // The message's format goes into the template first; the arguments apply to the result.
    const std::string name = String::formatLiteral(m_logName);
    const std::string line = getLogfmt()
        ? "lib=grundkit module=mqtt class=Config client=\"" + name + "\" message=\"" + fmt + "\""
        : "[" + name + "::Config] " + fmt;
    va_list ap;
    va_start(ap, fmt);
    Log::vprint(level, line.c_str(), ap);
    va_end(ap);
}

} // namespace MQTT
