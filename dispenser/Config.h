#pragma once

#include "Log.h"
#include "SettingStore.h"

#include <cstdint>

namespace vorn::Quillomat {

// The dispenser manager's settings. Besides its own key it holds every other key read from
// the configuration file, so keys the program does not use survive a rewrite.
class Config : public SettingStore {
public:
    // Logs "Loading default configuration." and sets the defaults.
    Config();
    ~Config() override = default;
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;

    // Period of the status poll in milliseconds ("statusPeriod", default 1000).
    uint32_t statusPeriod() const;
    void setStatusPeriod(uint32_t ms);
    void defaults();

    // Size in bytes past which the byte trace file is rotated ("traceMaxSize", default 4 MiB).
    uint64_t traceMaxSize() const;

    // The accepted range of "statusPeriod": 0 polls back to back, an hour at most.
    static constexpr int64_t MaxStatusPeriod = 3600000;
    static constexpr int64_t DefaultStatusPeriod = 1000;
    // The accepted range of "traceMaxSize": 1 KiB to 1 GiB.
    static constexpr int64_t MinTraceMaxSize = 1024;
    static constexpr int64_t MaxTraceMaxSize = int64_t(1) << 30;
    static constexpr int64_t DefaultTraceMaxSize = 4 * 1024 * 1024;

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

} // namespace vorn::Quillomat
