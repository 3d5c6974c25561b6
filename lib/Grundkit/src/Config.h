#pragma once

#include <string>

#include "Log.h"
#include "SettingStore.h"

namespace MQTT {

// The settings of one MQTT::Client: broker address and credentials, client id, base topic,
// keep-alive and the switches of the client's message logging, with their built-in
// defaults. Nothing is read from a file; the SettingStore operations can save and load it.
class Config : public SettingStore {
public:
    // `base` is the default of "base"; `logName` names the config in its log lines.
    Config(const std::string& base, const std::string& logName);
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;
    ~Config() override = default;

    // Writes every key's default.
    void loadDefaults();

    std::string getUrl() const;
    std::string getUsername() const;
    std::string getPassword() const;
    // Empty means the process id.
    std::string getClientId() const;
    std::string getBase() const;
    unsigned int getKeepAlive() const;
    bool getLogPayload() const;
    bool getLogPublished() const;
    bool getLogSubscriptions() const;
    bool getLogReceived() const;
    bool getLogfmt() const;
    // The broker connection's own logging; not a setting, never stored.
    bool getLogLowLevel() const { return m_logLowLevel; }

    void setUrl(const std::string& url);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setClientId(const std::string& clientId);
    void setBase(const std::string& base);
    void setKeepAlive(unsigned int seconds);
    void setLogPayload(bool on);
    void setLogPublished(bool on);
    void setLogSubscriptions(bool on);
    void setLogReceived(bool on);
    void setLogfmt(bool on);
    void setLogLowLevel(bool on) { m_logLowLevel = on; }

    // "[<logName>::Config] <message>", or the logfmt form when "log/logfmt" is on.
    void log(Log::Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

private:
    std::string m_base;
    std::string m_logName;
    bool m_logLowLevel = false;
};

} // namespace MQTT
