#pragma once

#include "Log.h"
#include "ipc/mqtt/MQTTConfig.h"
#include "ipc/tcp/TCPConfig.h"
#include "rfid/Config.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

/// The daemon's configuration file: one JSON object with the sections "mqtt", "tcp" and
/// "rfid", each laid over its built-in defaults (a key of the file replaces the default's
/// value whole). Read once, at construction; written only to create it with the defaults
/// when nothing exists at the path. A file that exists but does not load is never touched:
/// the daemon runs on the defaults and the operator's file (a typo away from working) keeps
/// its broker and key-server settings.
///
/// The section objects are handed on by the program entry, which changes them in memory
/// (command-line overrides); `document` keeps what the file (or the defaults) held.
class Config {
public:
    /// Loads the file at `path` (relative to the working directory) and logs the settings.
    explicit Config(const std::string& path);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    /// `document` becomes the defaults of the three sections.
    void loadDefaults();
    /// Parses the file and lays its three sections over `document`'s, all or nothing; false
    /// (after logging why) leaves `document` as it was.
    bool loadFromFile(const std::string& path);
    /// Writes `document` (indent 4, keys in byte order, no line break at the end) over the
    /// path; false after logging why it could not.
    bool saveToFile(const std::string& path);
    /// Logs `document` as a two-column table, secrets masked.
    void print() const;
    /// Adds the rows of `value` to `table`: "prefix.key", "prefix[i]", compact JSON texts.
    void getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                          const nlohmann::json& value) const;

    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

    nlohmann::json document;
    IPC::MQTT::Config mqtt;
    IPC::TCP::Config tcp;
    RFID::Config rfid;
};
