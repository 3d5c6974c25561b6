#pragma once

#include "Log.h"
#include "SettingStore.h"

#include <string>

namespace vorn::Quillomat::API::MQTT {

// The broker connection settings: the section "mqtt" of the program's configuration file.
// There is no built-in password: an empty one unless the file sets it.
class Config : public SettingStore {
public:
    Config();
    ~Config() override = default;
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;

    // Logs "Loading default configuration." and sets the four keys to their defaults.
    void defaults();

    std::string url() const;
    std::string username() const;
    std::string password() const;
    std::string base() const;
    void setUrl(const std::string& url);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setBase(const std::string& base);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

} // namespace vorn::Quillomat::API::MQTT
