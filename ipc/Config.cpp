#include "ipc/Config.h"

#include "Secrets.h"
#include "Utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

using nlohmann::json;

namespace {

const char* const Sections[] = {"mqtt", "tcp", "rfid"};

// Deeper than any configuration needs; it keeps the copies and the table, which recurse,
// off the end of the stack for a file nested thousands of levels deep.
constexpr int MaxDepth = 64;

// A row whose name is a secret's shows eight asterisks, unless it shows that nothing is set.
bool secretRow(const std::string& name)
{
    // "rfid.hsm.pass" and "x.keys[0]" as paths: "rfid/hsm/pass", "x/keys/0".
    std::string path = name;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '[', '/');
    path.erase(std::remove(path.begin(), path.end(), ']'), path.end());
    return Secrets::isSecretPath(path);
}

} // namespace

Config::Config(const std::string& path)
{
    log(Log::Info, "Loading configuration from '%s'.", path.c_str());
    loadDefaults();
    // Nothing at the path is the normal first start, not a failure to report.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        log(Log::Info, "Configuration file '%s' not found; creating it with the default values.", path.c_str());
        saveToFile(path);
    } else if (!loadFromFile(path)) {
        log(Log::Info, "Using default values; the file '%s' is left unchanged.", path.c_str());
    }
    mqtt = IPC::MQTT::Config(document["mqtt"]);
    tcp = IPC::TCP::Config(document["tcp"]);
    rfid = RFID::Config(document["rfid"]);
    print();
}

void Config::loadDefaults()
{
    if (document.is_null())
        document = json::object();
    document["mqtt"] = IPC::MQTT::Config().toJson();
    document["tcp"] = IPC::TCP::Config().toJson();
    document["rfid"] = RFID::Config().toJson();
}

bool Config::loadFromFile(const std::string& path)
{
    try {
        // A missing file reads as empty input, which the parser refuses with its
        // unexpected-end-of-input text. Anything else that cannot be read (no permission, a
        // directory, a FIFO that would hold start-up) is refused with the reason.
        std::string text, why;
        bool missing = false;
        if (!Utils::readRegularFile(path, text, why, &missing) && !missing)
            throw std::runtime_error("'" + path + "': " + why);
        const json parsed = json::parse(text, [](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= MaxDepth)
                throw std::runtime_error("JSON nested deeper than " + std::to_string(MaxDepth) + " levels");
            return true;
        });
        json merged = document;
        for (const char* name : Sections) {
            // A missing section is null, which update() refuses ("cannot use update() with
            // null"); a top level that is not an object fails on operator[] (type error 305).
            json section;
            if (parsed.is_object()) {
                const auto it = parsed.find(name);
                if (it != parsed.end())
                    section = *it;
            } else if (!parsed.is_null()) {
                json probe = parsed;
                section = probe[name];
            }
            merged[name].update(section);
        }
        // Every key an accessor will read is there with its type, checked once, here, before
        // anything starts: later a missing or mistyped key would end the daemon half started.
        std::string failure = RFID::Config::checkAgainst(IPC::MQTT::Config().toJson(), merged["mqtt"], "mqtt");
        if (failure.empty())
            failure = RFID::Config::checkAgainst(IPC::TCP::Config().toJson(), merged["tcp"], "tcp");
        if (failure.empty())
            failure = RFID::Config(merged["rfid"]).check("rfid");
        if (!failure.empty())
            throw std::runtime_error(failure);
        document = std::move(merged);
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not load JSON file : %s", e.what());
        return false;
    }
}

bool Config::saveToFile(const std::string& path)
{
    try {
        const std::string text = document.dump(4, ' ', false, json::error_handler_t::strict);
        // Owner only: the file takes the broker's and the key server's passwords.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error(std::strerror(errno));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int saved = errno;
                ::close(fd);
                throw std::runtime_error(std::strerror(n < 0 ? saved : EIO));
            }
            done += static_cast<size_t>(n);
        }
        if (::close(fd) != 0)
            throw std::runtime_error(std::strerror(errno));
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: Could not save JSON file : %s", e.what());
        return false;
    }
}

void Config::print() const
{
    std::map<std::string, std::string> table;
    getKeyValueTable(table, "", document);
    size_t keyWidth = 10;
    size_t valueWidth = 10;
    for (auto& [name, text] : table) {
        if (secretRow(name) && text != "\"\"" && text != "null")
            text = Secrets::Mask;
        keyWidth = std::max(keyWidth, name.size());
        valueWidth = std::max(valueWidth, text.size());
    }
    const std::string border = "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
    const int kw = static_cast<int>(keyWidth);
    const int vw = static_cast<int>(valueWidth);
    log(Log::Info, border);
    log(Log::Info, "| %-*s | %-*s |", kw, "SETTING", vw, "VALUE");
    log(Log::Info, border);
    for (const auto& [name, text] : table)
        log(Log::Info, "| %-*s : %-*s |", kw, name.c_str(), vw, text.c_str());
    log(Log::Info, border);
}

void Config::getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                              const json& value) const
{
    const auto member = [&](const std::string& key, const json& item) {
        const std::string name = prefix + (!prefix.empty() && !key.empty() ? "." : "") + key;
        if (item.is_object()) {
            getKeyValueTable(table, name, item);
        } else if (item.is_array()) {
            for (size_t i = 0; i < item.size(); ++i)
                getKeyValueTable(table, name + "[" + std::to_string(i) + "]", item[i]);
        } else {
            table[name] = item.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    };
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            member(key, item);
    } else if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            member(std::to_string(i), value[i]);
    } else if (!value.is_null()) {
        member("", value);
    }
}

void Config::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Config] " + text);
}

void Config::log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log::vprint(level, ("[Config] " + std::string(format)).c_str(), args);
    va_end(args);
}
