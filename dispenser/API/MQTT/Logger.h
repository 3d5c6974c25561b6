#pragma once

#include "Log.h"

#include <cstdarg>
#include <string>

namespace vorn::Quillomat::API::MQTT {

// Puts "[<name>] " in front of every log line of the class that derives from it.
class Logger {
public:
    explicit Logger(std::string name = std::string()) : mName(std::move(name)) {}
    virtual ~Logger() = default;

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)))
    {
        const std::string prefixed = "[" + mName + "] " + format;
        va_list args;
        va_start(args, format);
        Log::vprint(level, prefixed.c_str(), args);
        va_end(args);
    }

protected:
    std::string mName;
};

} // namespace vorn::Quillomat::API::MQTT
