/*
 * Stores the settings under string keys in the inherited SettingStore and reads them back as
 * unsigned numbers. Construction runs defaults(), so both keys exist before a getter is called.
 */
#include "dispenser/Config.h"

#include <cstdarg>
#include <string>

namespace vorn::Quillomat {

Config::Config()
{
    defaults();
}

void Config::defaults()
{
    log(Log::Info, "Loading default configuration.");
    set("statusPeriod", Variant(static_cast<int64_t>(DefaultStatusPeriod)));
    set("traceMaxSize", Variant(static_cast<int64_t>(DefaultTraceMaxSize)));
}

uint64_t Config::traceMaxSize() const
{
    return get("traceMaxSize").toUInt();
}

uint32_t Config::statusPeriod() const
{
    return static_cast<uint32_t>(get("statusPeriod").toUInt());
}

void Config::setStatusPeriod(uint32_t ms)
{
    set("statusPeriod", Variant(static_cast<uint64_t>(ms)));
}

void Config::log(Log::Level level, const char* format, ...)
{
    // The prefix becomes part of the printf format, so it must not contain a percent sign.
    const std::string prefixed = std::string("[Config] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace vorn::Quillomat
