/*
 * Runs every driver call under one mutex and fits the status polls in between. A timer tick that
 * cannot get the mutex leaves mPollOwed set, and locked() then polls on behalf of the tick.
 * Configuration input is checked against copies before mConfig changes; the merged result then
 * goes to the section callbacks and the file. Where both mutexes are held, mStateMutex is taken
 * before mDriverMutex.
 */
#include "dispenser/Quillomat.h"

#include "Utils.h"
#include "dispenser/ELS10091Driver.h"
#include "dispenser/Helpers.h"
#include "dispenser/TraceFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vorn::Quillomat {


using nlohmann::json;

namespace {

// Left out of the printed settings: the file merge puts the broker password into mConfig.
const char* const PasswordKey = "mqtt/password";

// The manager's integer settings and their ranges.
struct IntegerSetting {
    const char* key;
    // Both ends are allowed. The fallback is only named in activate's log line: the value in use
    // is the one mConfig still holds once the bad key is erased, so the two have to agree.
    int64_t min, max, fallback;
    const char* unit;
};
const IntegerSetting IntegerSettings[] = {
    { "statusPeriod", 0, Config::MaxStatusPeriod, Config::DefaultStatusPeriod, "ms" },
    { "traceMaxSize", Config::MinTraceMaxSize, Config::MaxTraceMaxSize, Config::DefaultTraceMaxSize, "bytes" },
};

// Unsigned numbers go first and are compared as uint64_t, because one above the int64_t range
// could turn negative when read as signed. The casts need bounds that are not negative. A value of
// -1 takes the signed branch; 5.0, "5" and null are refused.
bool inRange(const json& value, const IntegerSetting& setting)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>() >= static_cast<uint64_t>(setting.min) &&
               value.get<uint64_t>() <= static_cast<uint64_t>(setting.max);
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        return v >= setting.min && v <= setting.max;
    }
    return false;
}

std::string rangeRule(const IntegerSetting& setting)
{
    return std::string("'") + setting.key + "' must be an integer from " + std::to_string(setting.min) + " to " +
           std::to_string(setting.max) + " " + setting.unit;
}

} // namespace

const std::vector<Quillomat::DeviceType>& Quillomat::deviceTable()
{
    // Built on the first call and shared from then on; the language makes that first call
    // thread-safe.
    static const std::vector<DeviceType> table {
        { { { "manufacturer", "FTDI" }, { "product", "FT232R USB UART" } },
            [](const std::string& path) -> DriverPtr {
                return std::make_unique<Dispensers::EltraSistemi::ELS10091::Driver>(path);
            } },
    };
    return table;
}

Quillomat::Quillomat(const std::string& device, const std::string& configFile)
    : Quillomat(device, configFile, [](const std::string& path) { return driverFactory(path); })
{
}

Quillomat::Quillomat(const std::string& device, const std::string& configFile, Factory factory)
    : mDevice(device), mConfigFile(configFile), mFactory(std::move(factory)),
      mStatusTimer(Timer::Periodic, &Quillomat::statusFunction, this)
{
    // When the factory throws, the members already built are destroyed but ~Quillomat does not
    // run.
    mDriver = mFactory(mDevice);
}

Quillomat::~Quillomat()
{
    stop();
}

void Quillomat::start()
{
    std::lock_guard<std::mutex> g(mStateMutex);
    if (mStarted)
        return;
    mStarted = true;
    {
        // The first poll is due a period from now, as the timer's first tick.
        std::lock_guard<std::mutex> driver(mDriverMutex);
        mLastPoll = std::chrono::steady_clock::now();
    }
    // Set after mLastPoll, since a command that saw Running with the clock's epoch there could
    // find a poll due at once, and before the timer starts, so the first tick sees it too.
    mPolling = Polling::Running;
    startTimer();
}

// Not to be called from a status callback while started: mDriverMutex is held there, and the lock
// at the end would wait for its own thread.
void Quillomat::stop()
{
    {
        std::lock_guard<std::mutex> g(mStateMutex);
        if (!mStarted)
            return;
        mStarted = false;
        // Stopped comes before the timer's stop, so a tick that has begun but not yet polled gives
        // up at one of poll's two checks.
        mPolling = Polling::Stopped;
        mStatusTimer.stop();
    }
    // A poll already under way ends before stop returns; any later one sees Stopped.
    std::lock_guard<std::mutex> wait(mDriverMutex);
}

// mStateMutex stays locked through the pause, so start, stop, started and the timer step of
// setConfig wait for it. mPolling remains Running: a command arriving in the pause still polls
// when one is due.
void Quillomat::restart()
{
    std::lock_guard<std::mutex> g(mStateMutex);
    if (!mStarted)
        return;
    mStarted = false;
    mStatusTimer.stop();
    // sleep_for resumes after a signal for the rest of the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mStarted = true;
    startTimer();
}

void Quillomat::startTimer()
{
    // Published as an atomic because pollDue reads it without mStateMutex.
    mPeriodMs = static_cast<int64_t>(mConfig.statusPeriod());
    mStatusTimer.start(static_cast<int32_t>(mPeriodMs.load()));
}

bool Quillomat::started() const
{
    std::lock_guard<std::mutex> g(mStateMutex);
    return mStarted;
}

// With a period of 1000 ms, a command that begins 400 ms after the last poll and takes 700 ms
// finds nothing due before its call and polls at 1100 ms, after it. If the call throws, the second
// check is skipped and the guard still frees the mutex.
template <typename Call>
ErrorCode Quillomat::locked(Call&& call)
{
    std::lock_guard<std::mutex> g(mDriverMutex);
    // The tick's try-lock alone loses every tick that meets a command: with commands back to
    // back the status would never be read. The poll runs here instead, once it is due: before
    // the call when it is due already, else after it when it fell due meanwhile.
    if (pollDue())
        pollLocked();
    // mDriver is dereferenced only now, because the poll above may have replaced the driver.
    const ErrorCode result = call(*mDriver);
    if (pollDue())
        pollLocked();
    return result;
}

ErrorCode Quillomat::dispose()
{
    return locked([](Dispensers::Driver& d) { return d.dispose(); });
}

ErrorCode Quillomat::accept()
{
    return locked([](Dispensers::Driver& d) { return d.accept(); });
}

ErrorCode Quillomat::eject()
{
    return locked([](Dispensers::Driver& d) { return d.eject(); });
}

ErrorCode Quillomat::issue()
{
    return locked([](Dispensers::Driver& d) { return d.issue(); });
}

ErrorCode Quillomat::getStatus(Dispensers::Status& out)
{
    // This call itself acknowledges nothing and runs no status callback; both are left to
    // pollLocked.
    return locked([&](Dispensers::Driver& d) { return d.getStatus(out); });
}

ErrorCode Quillomat::getFirmwareVersion(std::string& out)
{
    return locked([&](Dispensers::Driver& d) { return d.getFirmwareVersion(out); });
}

ErrorCode Quillomat::getModel(std::string& out)
{
    return locked([&](Dispensers::Driver& d) { return d.getModel(out); });
}

ErrorCode Quillomat::getManufacturer(std::string& out)
{
    return locked([&](Dispensers::Driver& d) { return d.getManufacturer(out); });
}

ErrorCode Quillomat::getConnectionType(std::string& out)
{
    return locked([&](Dispensers::Driver& d) {
        // Given a value so that a driver reporting success without writing it reads as "serial".
        Dispensers::Driver::ConnectionType type = Dispensers::Driver::Serial;
        const ErrorCode result = d.getConnectionType(type);
        if (result != ErrorCode::Success)
            return result;
        switch (type) {
        case Dispensers::Driver::Serial:
            out = "serial";
            break;
        case Dispensers::Driver::Usb:
            out = "usb";
            break;
        default:
            out = "undefined";
            break;
        }
        return result;
    });
}

void Quillomat::addStatusCallback(StatusCallback callback)
{
    mStatusCallbacks.push_back(std::move(callback));
}

void Quillomat::addGetConfigCallback(const std::string& section, GetConfigCallback callback)
{
    mGetConfigCallbacks.emplace(section, std::move(callback));
}

void Quillomat::addSetConfigCallback(const std::string& section, SetConfigCallback callback)
{
    mSetConfigCallbacks.emplace(section, std::move(callback));
}

void Quillomat::addCheckConfigCallback(const std::string& section, CheckConfigCallback callback)
{
    mCheckConfigCallbacks.emplace(section, std::move(callback));
}

ErrorCode Quillomat::getConfig(json& out)
{
    json config = mConfig.toJson();
    // A callback's result replaces whatever mConfig kept under the same name. The caller's value
    // is assigned only after the last callback has returned, so one that throws leaves it
    // untouched.
    for (const auto& [section, callback] : mGetConfigCallbacks)
        config[section] = callback();
    out = std::move(config);
    return ErrorCode::Success;
}

void Quillomat::checkSections(const json& in) const
{
    if (!in.is_object())
        throw std::invalid_argument("The configuration must be a JSON object");
    auto owned = [this](const std::string& name) {
        // A callback of any one kind makes the section owned. Other names pass here and are left
        // to the range checks and checkMerge.
        return mGetConfigCallbacks.count(name) || mSetConfigCallbacks.count(name) || mCheckConfigCallbacks.count(name);
    };
    for (const auto& [name, member] : in.items()) {
        if (!owned(name))
            continue;
        if (!member.is_object())
            throw std::invalid_argument("'" + name + "' must be a JSON object");
        auto check = mCheckConfigCallbacks.find(name);
        // Without a check callback only the shape is tested: for an owned section "a", {"a": 5} is
        // refused and {"a": {}} passes.
        if (check == mCheckConfigCallbacks.end())
            continue;
        try {
            check->second(member);
        } catch (const std::exception& e) {
            throw std::invalid_argument("Invalid '" + name + "': " + e.what());
        }
    }
}

void Quillomat::checkMerge(const json& in) const
{
    // Member by member first, so the error names the key whose shape clashes.
    for (const auto& [name, member] : in.items()) {
        try {
            // A fresh copy for each member, so one member's merge cannot influence the verdict on
            // the next.
            Config copy = mConfig;
            copy.fromJson(json { { name, member } });
            // The result is dropped; what counts is whether the conversion throws.
            copy.toJson();
        } catch (const std::exception& e) {
            throw std::invalid_argument("Invalid '" + name + "': " + e.what());
        }
    }
    try {
        // Members that pass alone may still clash with one another, so the whole input is tried as
        // well.
        Config copy = mConfig;
        copy.fromJson(in);
        copy.toJson();
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("Invalid configuration: ") + e.what());
    }
}

void Quillomat::applySections(const json& in)
{
    // Sections are applied in the map's sorted order, not in the order of the input. The presence
    // test is needed because operator[] on a const json requires the key to exist.
    for (const auto& [section, callback] : mSetConfigCallbacks)
        if (in.is_object() && in.contains(section))
            callback(json(in[section]));
}

// Both callers carry on after false, so the running settings can be newer than the file.
bool Quillomat::writeConfigFile(const json& config)
{
    // The whole text first: a failure to build it must not touch the file.
    const std::string text = config.dump(4);
    // A new file holds the broker password: readable by its owner only.
    if (Utils::replaceFile(mConfigFile, text, 0600))
        return true;
    log(Log::Error, "Could not write config file: '%s'.", mConfigFile.c_str());
    return false;
}

ErrorCode Quillomat::setConfig(const json& in)
{
    // First, because it establishes that the input is an object, which the checks after it build
    // on.
    checkSections(in);
    for (const IntegerSetting& setting : IntegerSettings)
        if (in.contains(setting.key) && !inRange(in[setting.key], setting))
            throw std::invalid_argument(rangeRule(setting));
    checkMerge(in);

    // No refusal belongs below this line: mConfig has changed, and a throw from a section callback
    // would pass over the timer and the file.
    mConfig.fromJson(in);
    Dispensers::TraceFile::setLimit(mConfig.traceMaxSize());
    applySections(in);
    {
        std::lock_guard<std::mutex> g(mStateMutex);
        // mPolling is left alone here: after stop the restarted timer ticks again, but each tick
        // ends at poll's Stopped check.
        mStatusTimer.stop();
        startTimer();
    }
    json config;
    // Read back after the sections were applied, so the file gets what their owners now report,
    // not the raw request.
    getConfig(config);
    writeConfigFile(config);
    return ErrorCode::Success;
}

void Quillomat::activate()
{
    std::ifstream file(mConfigFile, std::ios::binary);
    if (file) {
        log(Log::Info, "Reading config file: '%s'", mConfigFile.c_str());
        json parsed;
        file >> parsed; // the first value only: what follows it is not read
        file.close();
        checkSections(parsed);
        for (const IntegerSetting& setting : IntegerSettings)
            if (parsed.contains(setting.key) && !inRange(parsed[setting.key], setting)) {
                // An old file must not keep the device from starting.
                log(Log::Error, "%s; using %lld.", rangeRule(setting).c_str(), static_cast<long long>(setting.fallback));
                // Erased before the merge, so the bad value never reaches mConfig. A
                // "statusPeriod" of -5 is dropped here, while the same value given to setConfig
                // throws.
                parsed.erase(setting.key);
            }
        checkMerge(parsed);
        mConfig.fromJson(parsed);
        Dispensers::TraceFile::setLimit(mConfig.traceMaxSize());
        applySections(parsed);
    } else {
        log(Log::Error, "Could not read config file: '%s'.", mConfigFile.c_str());
    }

    // Also reached without a readable file, in which case the file is written from the current
    // settings and sections.
    json config = mConfig.toJson();
    for (const auto& [section, callback] : mGetConfigCallbacks) {
        log(Log::Debug, "Updating '%s' section.", section.c_str());
        config[section] = callback();
    }
    log(Log::Info, "Saving updated config file");
    writeConfigFile(config);

    SettingStore shown;
    // The filter affects only the log; the text written above came from the unfiltered
    // configuration. Sections fetched from callbacks are not listed, only mConfig's own keys.
    for (const std::string& key : mConfig.keys())
        if (key != PasswordKey)
            shown.set(key, mConfig.get(key));
    shown.print();
}

Quillomat::DriverPtr Quillomat::driverFactory(const std::string& device)
{
    return driverFactory(device, deviceTable(), &readUdevChain);
}

Quillomat::DriverPtr Quillomat::driverFactory(const std::string& device, const std::vector<DeviceType>& table,
                                              const DeviceChainReader& chain)
{
    log(Log::Info, "Running factory on %s", device.c_str());
    std::string resolved;
    try {
        // A path that does not exist throws here already, and the handler below replaces the
        // system's text with its own.
        if (Helpers::isSymlink(device)) {
            // One level only; a bare name is taken as a node under /dev.
            const std::string target = Helpers::readSymlink(device);
            // For example "ttyUSB0" becomes "/dev/ttyUSB0".
            resolved = target.find("/dev/") == std::string::npos ? "/dev/" + target : target;
            log(Log::Info, "Opening device %s -> %s", device.c_str(), resolved.c_str());
        } else {
            resolved = device;
            log(Log::Info, "Opening device %s", device.c_str());
        }
    } catch (const std::exception&) {
        throw std::invalid_argument("Dispenser device not recognised");
    }

    // stat follows any further links, so st_rdev is the number of the final device node, which the
    // chain reader needs.
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0)
        throw std::runtime_error(std::strerror(errno));

    // Counts add up over the whole chain: an attribute matching on two levels counts twice
    // and the entry no longer matches.
    std::vector<size_t> counts(table.size(), 0);
    chain(st.st_rdev, [&](const SysattrLookup& attribute) {
        for (size_t i = 0; i < table.size(); ++i)
            for (const auto& [name, wanted] : table[i].attributes) {
                // For an entry with two attributes, one match of each gives 2 and fits; a second
                // level with the same manufacturer makes it 3, and the entry is passed over.
                const std::optional<std::string> value = attribute(name);
                if (value && *value == wanted)
                    ++counts[i];
            }
    });
    // The first fitting entry wins, so table order matters. An entry without attributes would fit
    // every device, as 0 equals 0.
    for (size_t i = 0; i < table.size(); ++i)
        if (counts[i] == table[i].attributes.size())
            return table[i].create(resolved);
    throw std::runtime_error("Device not recognised");
}

void Quillomat::statusFunction(void* manager)
{
    static_cast<Quillomat*>(manager)->poll();
}

void Quillomat::poll()
{
    if (mPolling == Polling::Stopped)
        return;
    // A command in progress keeps its line: the tick is not queued, the command polls when it
    // ends.
    std::unique_lock<std::mutex> lock(mDriverMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // If the command has already made its last check, the mark waits for the next command or
        // is cleared by the next tick that polls.
        mPollOwed = true;
        return;
    }
    // Asked again because stop may have come between the first check and the lock.
    if (mPolling == Polling::Stopped)
        return;
    pollLocked();
}

// Call with mDriverMutex held, as mLastPoll is not atomic. With a period of 0 a poll is due at
// every check while Running.
bool Quillomat::pollDue() const
{
    if (mPolling != Polling::Running)
        return false;
    return mPollOwed || std::chrono::steady_clock::now() - mLastPoll >= std::chrono::milliseconds(mPeriodMs.load());
}

void Quillomat::pollLocked()
{
    // Cleared at the beginning, so a tick that meets this very poll can set it again and is not
    // lost.
    mPollOwed = false;
    // Taken before the driver is asked, so periods run from start to start and a failed poll
    // counts as one too.
    mLastPoll = std::chrono::steady_clock::now();
    try {
        // A new Status is inactive and unchanged, so a driver that writes nothing into it is
        // treated as silent and rebuilt below.
        Dispensers::Status status;
        mDriver->getStatus(status); // only the status written decides
        log(Log::Debug, "Status: %s", status.toJson().dump().c_str());
        // Acknowledged only after the last callback: one that throws leaves the change marked and
        // skips the later callbacks and the rebuild in this poll.
        if (status.hasChanged()) {
            for (const StatusCallback& callback : mStatusCallbacks)
                callback(status);
            mDriver->acknowledgeStatus();
        }
        // The factory gets the configured path again, so driverFactory follows a link anew and can
        // find the adapter under another node.
        if (!status.getIsActive()) {
            // The old driver goes only once the new one is built; a failure keeps it.
            DriverPtr fresh = mFactory(mDevice);
            mDriver.swap(fresh);
        }
    } catch (const std::exception& e) {
        // Ends here so that a failed poll neither escapes into the timer's thread nor replaces the
        // result of the command that ran it.
        log(Log::Error, "%s", e.what());
    }
}

void Quillomat::log(Log::Level level, const char* format, ...)
{
    // The prefix becomes part of the format string, so it must contain no percent sign.
    const std::string prefixed = std::string("[Quillomat] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}

} // namespace vorn::Quillomat
