/*
 * Builds the terminal's settings by starting from the defaults and replacing those whose JSON key
 * holds a usable value. A bad value costs a warning and its own key, while the other keys still
 * apply.
 */
#include "terminals/Monet/Settings.h"

#include "Log.h"

namespace Monet {

namespace {

void ignored(const std::string& key, const char* why)
{
    Log::warning("[Monet] rfid.monet.%s ignored: %s", key.c_str(), why);
}

void readText(const nlohmann::json& monet, const char* key, std::string& into)
{
    const auto it = monet.find(key);
    if (it == monet.end())
        return;
    if (!it->is_string())
        return ignored(key, "must be a string");
    into = it->get<std::string>();
}

// Leaves the target unchanged unless the key holds an integer from low to high, both included. A
// number such as 5.0 is a floating-point value in JSON and is refused.
template <typename T>
void readNumber(const nlohmann::json& monet, const char* key, T& into, long long low, long long high,
                const char* why)
{
    const auto it = monet.find(key);
    if (it == monet.end())
        return;
    if (!it->is_number_integer())
        return ignored(key, "must be an integer");
    // The range is checked in the wide type before narrowing: 70000 as a port is refused, where a
    // direct cast to 16 bits would give 4464.
    const long long value = it->get<long long>();
    if (value < low || value > high)
        return ignored(key, why);
    into = static_cast<T>(value);
}

} // namespace

Settings Settings::fromJson(const nlohmann::json& rfid, const std::string& configPath)
{
    Settings s;
    s.configPath = configPath;
    // Anything but an object has no keys to look up, so the defaults stand without a warning.
    if (!rfid.is_object())
        return s;
    const auto it = rfid.find("monet");
    if (it == rfid.end() || it->is_null())
        return s;
    if (!it->is_object()) {
        Log::warning("[Monet] rfid.monet ignored: must be an object");
        return s;
    }
    const nlohmann::json& monet = *it;
    readText(monet, "address", s.address);
    readNumber(monet, "bPort", s.bPort, 1, 65535, "not a port");
    readNumber(monet, "nPort", s.nPort, 1, 65535, "not a port");
    readNumber(monet, "sidePort", s.sidePort, 1, 65535, "not a port");
    readNumber(monet, "sideReadTimeout", s.sideReadTimeoutMs, 0, 3600000, "not a time-out");
    readNumber(monet, "sideWriteTimeout", s.sideWriteTimeoutMs, 0, 3600000, "not a time-out");
    readText(monet, "interface", s.interface);
    readText(monet, "flagsFile", s.flagsFile);
    return s;
}

} // namespace Monet
