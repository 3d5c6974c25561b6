#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Log.h"
#include "Variant.h"

// Settings under slash-separated path keys, persisted as an indented JSON file or as the
// SQLite table "settings" (key, value, type). Loading merges: a subclass sets its defaults
// with set() in its constructor, then loads a file; the file's values win, the defaults
// stay where the file says nothing, and keys only the file has are added. Nothing is
// loaded or saved implicitly.
//
// The JSON form keeps no tags (they come back from the JSON kind) and holds arrays of plain
// values only: entries such as 'list/0', 'list/1' become an array in numeric order of their
// index parts, and a key that continues after an index part ('rows/0/name') is refused
// rather than saved as different data. The SQLite form keeps every entry exactly.
class SettingStore {
public:
    using Entries = std::map<std::string, Variant>;

    enum FileType {
        Auto = 0, // by the extension: "sqlite" or "db" in it for SQLite, else "json" for JSON
        Sqlite = 1,
        Json = 2,
    };

    SettingStore();
    SettingStore(const SettingStore& other);
    SettingStore& operator=(const SettingStore& other);
    virtual ~SettingStore();

    bool exists(const std::string& key) const;
    std::vector<std::string> keys() const;
    // Inserts a Null value for a missing key.
    Variant& operator[](const std::string& key);
    // The exact entry, else the branch gathered into a Map value, else Null.
    Variant get(const std::string& key) const;
    // A Map value is expanded into the branch (arrays in it arrive with "_size" entries).
    void set(const std::string& key, const Variant& value);

    VariantMap toMap() const;
    // Replaces all entries.
    void load(const Entries& entries);
    // Stores every entry of map here, overwriting.
    SettingStore& fromMap(const VariantMap& map);
    // Adds the entries of map whose keys are absent here.
    SettingStore& merge(const VariantMap& map);
    // Merges the flattened value (no "_size" entries) into the entries. Throws
    // std::out_of_range, with the entries unchanged, for JSON nested deeper than 64 levels.
    SettingStore& fromJson(const nlohmann::json& j);
    // Raises the JSON library's type errors 305 and 308 for conflicting shapes, its parse
    // error for bad embedded JSON, and std::invalid_argument for a key that continues after
    // an index part. An empty store gives null.
    nlohmann::json toJson() const;

    // false, without a log line, when Auto finds no type.
    bool load(const std::string& path, FileType type = Auto);
    bool save(const std::string& path, FileType type = Auto) const;
    // Reads the first JSON value of the file; a parse error reaches the caller and leaves the
    // entries unchanged.
    bool loadJSON(const std::string& path);
    // Replaces the file as a whole (temporary file, fsync, rename): a failed save leaves the
    // previous file as it was. A new file gets mode 0644, an existing one keeps its mode.
    // Errors of toJson reach the caller and touch no file.
    bool saveJSON(const std::string& path) const;
    // Rows read before a failure stay stored.
    bool loadSQLite(const std::string& path);
    // One transaction: a failure keeps the previous table.
    bool saveSQLite(const std::string& path) const;

    // Logs the entries as a table at level info; values at keys named like secrets
    // (Secrets::isSecretPath) are shown as "********", in the log only.
    void print() const;

    static void log(Log::Level level, const std::string& text);
    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    Entries m_entries;
};
