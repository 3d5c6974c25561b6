#pragma once

#include "Log.h"
#include "Timer.h"
#include "dispenser/Config.h"
#include "dispenser/DeviceChain.h"
#include "dispenser/Driver.h"
#include "dispenser/ErrorCode.h"
#include "dispenser/Status.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn::Quillomat {

// The hub of the dispenser program: owns the one dispenser driver and serialises every use of
// it behind mDriverMutex, finds the dispenser's USB-serial adapter through udev, polls the
// status on a periodic timer and hands each change to the status callbacks, rebuilds the
// driver when the dispenser stops answering, and keeps the JSON configuration file whose
// top-level sections other components own through their config callbacks.
//
// Threads: construction, activate, start and stop come from the main thread; the poll runs
// on the timer's thread; every other operation may come from any thread (the MQTT library's).
// Register every callback before start: getConfig and setConfig take no lock.
class Quillomat {
public:
    using DriverPtr = std::unique_ptr<Dispensers::Driver>;
    // Builds the driver for a device path; the default is driverFactory.
    using Factory = std::function<DriverPtr(const std::string& device)>;
    // Runs on the timer's thread with mDriverMutex held: it must not call an operation of the
    // manager that takes the mutex (the dispenser commands, the queries, getConnectionType).
    using StatusCallback = std::function<void(Dispensers::Status)>;
    using GetConfigCallback = std::function<nlohmann::json()>;
    using SetConfigCallback = std::function<void(const nlohmann::json&)>;
    // Checks a section's new member before anything changes; throws std::exception with a
    // clear text to refuse it (for instance when its merged store does not convert to JSON).
    using CheckConfigCallback = std::function<void(const nlohmann::json&)>;

    // One entry of the discovery table: the udev system attributes a level of the device's
    // chain must carry (all counted over the whole chain, each exactly once) and the driver
    // to build on the resolved path.
    struct DeviceType {
        std::map<std::string, std::string> attributes;
        Factory create;
    };
    // The FTDI FT232R adapter of the ELS10091 dispenser.
    static const std::vector<DeviceType>& deviceTable();

    // Builds the configuration (defaults), the periodic status timer and last the driver from
    // driverFactory on the device path. The factory's and the driver's errors propagate.
    Quillomat(const std::string& device, const std::string& configFile);
    // The same with another factory (tests, a fixed driver).
    Quillomat(const std::string& device, const std::string& configFile, Factory factory);
    // Stops the timer (no poll runs after it) before anything else goes.
    virtual ~Quillomat();
    Quillomat(const Quillomat&) = delete;
    Quillomat& operator=(const Quillomat&) = delete;

    // Start the status timer with the current "statusPeriod"; stop it; stop, wait 100 ms and
    // start again. Each does nothing when already in the state it leads to. Once stop has
    // returned no poll runs and no status callback is called, until the next start.
    void start();
    void stop();
    void restart();
    bool started() const;

    // The driver's operations, each under mDriverMutex for the whole call (waiting as long as
    // it takes; a rebuild of the driver holds it through the device's start-up). Driver
    // results are returned unchanged. While started, an operation runs a poll that is due (a
    // period gone since the last one, or a tick that found the driver busy) before its own
    // call, or after it when it fell due meanwhile: operations back to back never starve the
    // status.
    ::ErrorCode dispose();
    ::ErrorCode accept();
    ::ErrorCode eject();
    ::ErrorCode issue();
    // Sends the status command to the dispenser.
    ::ErrorCode getStatus(Dispensers::Status& out);
    ::ErrorCode getFirmwareVersion(std::string& out);
    ::ErrorCode getModel(std::string& out);
    ::ErrorCode getManufacturer(std::string& out);
    // "serial", "usb" or "undefined"; a failing driver result leaves out untouched.
    ::ErrorCode getConnectionType(std::string& out);

    // Called in registration order with a copy of every changed status.
    void addStatusCallback(StatusCallback callback);
    // One callback of each kind per section: a second one for a section is dropped.
    void addGetConfigCallback(const std::string& section, GetConfigCallback callback);
    void addSetConfigCallback(const std::string& section, SetConfigCallback callback);
    void addCheckConfigCallback(const std::string& section, CheckConfigCallback callback);

    // The whole configuration: the manager's keys (and those kept from the file) with each
    // section from its get-config callback. Always 0.
    ::ErrorCode getConfig(nlohmann::json& out);
    // Checks the request first: an object; every section with callbacks an object (and
    // accepted by its check callback); "statusPeriod" an integer from 0 to MaxStatusPeriod;
    // the merged configuration convertible to JSON. A refused request throws
    // std::invalid_argument naming the key and changes nothing. Then merges it, calls the
    // set-config callbacks of its sections, restarts the timer with "statusPeriod" (started or
    // not) and rewrites the file (a failed write is logged). 0 when applied.
    ::ErrorCode setConfig(const nlohmann::json& in);
    // At start-up, once the callbacks are registered: reads the file's first JSON value (a
    // missing or unreadable file leaves the defaults), merges it, hands each section to its
    // set-config callback, rewrites the file from the whole configuration and logs the
    // settings (never the broker password). Throws the JSON library's parse error for a file
    // that does not begin with a JSON value and std::invalid_argument for one whose shapes
    // clash or that a section's check refuses; the file is then left as it was. An out of
    // range "statusPeriod" in the file is logged and replaced by the default.
    void activate();

    // Device discovery: resolves one level of symbolic link ("/dev/" put in front of a target
    // without it), reads the udev chain of the character device and builds the driver of the
    // first table entry whose attributes all match exactly once over the chain. Throws
    // std::invalid_argument "Dispenser device not recognised" for a path that does not exist
    // or an unreadable link, std::runtime_error with the system's text when the resolved path
    // or its udev device is missing, std::runtime_error "Device not recognised" when no entry
    // matches, and whatever the driver's constructor throws.
    static DriverPtr driverFactory(const std::string& device);
    static DriverPtr driverFactory(const std::string& device, const std::vector<DeviceType>& table,
                                   const DeviceChainReader& chain);

    // The timer's callback (argument: the manager): one status poll, skipped when an
    // operation holds the driver (that operation polls when it ends) or after stop.
    static void statusFunction(void* manager);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // Starts the timer with "statusPeriod" (mStateMutex held).
    void startTimer();
    void poll();
    // One poll with mDriverMutex held.
    void pollLocked();
    bool pollDue() const;
    template <typename Call>
    ::ErrorCode locked(Call&& call);
    // The checks of setConfig and activate; throws std::invalid_argument naming the key.
    void checkSections(const nlohmann::json& in) const;
    void checkMerge(const nlohmann::json& in) const;
    void applySections(const nlohmann::json& in);
    // The configuration file's text, then the file replaced as a whole.
    bool writeConfigFile(const nlohmann::json& config);

    bool mStarted = false;
    std::string mDevice;
    std::string mConfigFile;
    Factory mFactory;
    DriverPtr mDriver;
    std::mutex mDriverMutex;
    Config mConfig;
    std::map<std::string, GetConfigCallback> mGetConfigCallbacks;
    std::map<std::string, SetConfigCallback> mSetConfigCallbacks;
    std::map<std::string, CheckConfigCallback> mCheckConfigCallbacks;
    std::list<StatusCallback> mStatusCallbacks;
    // Guards mStarted and the start and stop of the timer.
    mutable std::mutex mStateMutex;
    // Idle before the first start (ticks poll, operations do not), Running between start and
    // stop (both), Stopped after stop (neither).
    enum class Polling { Idle, Running, Stopped };
    std::atomic<Polling> mPolling { Polling::Idle };
    // The period the timer runs with, for operations on other threads.
    std::atomic<int64_t> mPeriodMs { Config::DefaultStatusPeriod };
    // A tick found the driver busy: the operation holding it polls when it ends.
    std::atomic<bool> mPollOwed { false };
    // Under mDriverMutex: when the last poll began (at first, when the manager started).
    std::chrono::steady_clock::time_point mLastPoll;
    // Last: destroyed first, so no poll runs while the rest goes.
    Timer mStatusTimer;
};

} // namespace vorn::Quillomat
