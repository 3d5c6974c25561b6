/*
 * Keeps settings as a flat table of keys and Variant values in m_entries, and moves that table to
 * and from JSON files and SQLite databases. KeyPath translates between flat keys and nested JSON,
 * while SQLite stores one row per entry. Loading a file works on the table as it stands, without
 * clearing it first, so a store can be built up from several sources; saving writes out the whole
 * table.
 */
#include "SettingStore.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "KeyPath.h"
#include "Secrets.h"
#include "String.h"
#include "Utils.h"

namespace {

// An explicit type wins over the name. Otherwise the extension only has to contain the word, so
// sqlite3 and db3 both give Sqlite. A result of Auto means unknown: load() and save() then return
// false without a log line.
SettingStore::FileType typeOf(const std::string& path, SettingStore::FileType type)
{
    if (type != SettingStore::Auto)
        return type;
    const std::string ext = Utils::getFileExtension(path);
    if (ext.find("sqlite") != std::string::npos || ext.find("db") != std::string::npos)
        return SettingStore::Sqlite;
    if (ext.find("json") != std::string::npos)
        return SettingStore::Json;
    return SettingStore::Auto;
}

// The text print() shows for an entry: a store may hold passwords and keys. An empty value
// shows only that nothing is set.
std::string shown(const std::string& key, const Variant& value)
{
    std::string text = value.toString();
    if (!text.empty() && Secrets::isSecretPath(key))
        return Secrets::Mask;
    return text;
}

} // namespace

SettingStore::SettingStore() = default;
SettingStore::SettingStore(const SettingStore& other) = default;
SettingStore& SettingStore::operator=(const SettingStore& other) = default;
SettingStore::~SettingStore() = default;

bool SettingStore::exists(const std::string& key) const
{
    return m_entries.count(key) != 0;
}

std::vector<std::string> SettingStore::keys() const
{
    std::vector<std::string> keys;
    keys.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        keys.push_back(entry.first);
    return keys;
}

// A missing key is created with a default value even if the caller only reads, and exists() is
// true for it from then on.
Variant& SettingStore::operator[](const std::string& key)
{
    return m_entries[key];
}

Variant SettingStore::get(const std::string& key) const
{
    return KeyPath::get(m_entries, key);
}

void SettingStore::set(const std::string& key, const Variant& value)
{
    KeyPath::set(m_entries, key, value);
}

VariantMap SettingStore::toMap() const
{
    return VariantMap(m_entries);
}

// Replaces the whole table, unlike fromMap() and merge(), which keep entries the new map lacks.
void SettingStore::load(const Entries& entries)
{
    m_entries = entries;
}

// The incoming value wins: with a=1 stored and a=2, b=3 given, the table ends as a=2, b=3. merge()
// would keep a=1 and add b=3.
SettingStore& SettingStore::fromMap(const VariantMap& map)
{
    for (const std::string& key : map.keys())
        m_entries.insert_or_assign(key, map[key]);
    return *this;
}

SettingStore& SettingStore::merge(const VariantMap& map)
{
    // emplace does nothing for a key already present, so this suits defaults applied after the
    // real settings.
    for (const std::string& key : map.keys())
        m_entries.emplace(key, map[key]);
    return *this;
}

SettingStore& SettingStore::fromJson(const nlohmann::json& j)
{
    KeyPath::flatten(j, m_entries, false);
    return *this;
}

nlohmann::json SettingStore::toJson() const
{
#ifdef VORN_DISPENSER_BUILD
    // The dispenser program places elements by their index (nulls up to it), as its value
    // maps do, and its configuration file is always an object, an empty store included.
    nlohmann::json j = KeyPath::buildIndexed(m_entries);
    return j.is_null() ? nlohmann::json::object() : j;
#else
    return KeyPath::buildAppended(m_entries);
#endif
}

bool SettingStore::load(const std::string& path, FileType type)
{
    switch (typeOf(path, type)) {
    case Sqlite:
        return loadSQLite(path);
    case Json:
        return loadJSON(path);
    default:
        return false;
    }
}

bool SettingStore::save(const std::string& path, FileType type) const
{
    switch (typeOf(path, type)) {
    case Sqlite:
        return saveSQLite(path);
    case Json:
        return saveJSON(path);
    default:
        return false;
    }
}

// Malformed JSON makes the parser throw out of this function; that happens before fromJson() runs,
// so the table is unchanged.
bool SettingStore::loadJSON(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    nlohmann::json j;
    in >> j; // the first value only; what follows it is not read
    in.close();
    fromJson(j);
    return true;
}

bool SettingStore::saveJSON(const std::string& path) const
{
    // The text is complete before the file is touched, so an exception while building it leaves
    // the old file alone.
    const std::string text = toJson().dump(4);

    Utils::FileWriteError error;
    if (Utils::replaceFile(path, text, 0644, &error))
        return true;
    switch (error.stage) {
    case Utils::FileWriteError::Open:
        log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), strerror(error.err));
        break;
    case Utils::FileWriteError::Partial:
        log(Log::Error, "saveJSON(): partial write in file '%s': %d/%d", path.c_str(),
            static_cast<int>(error.written), static_cast<int>(text.size()));
        break;
    default:
        log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(), strerror(error.err));
        break;
    }
    return false;
}

// Rows enter the table one by one, so a failure halfway returns false with the earlier rows
// already in place. A missing file is an error, since read-only mode does not create it.
bool SettingStore::loadSQLite(const std::string& path)
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        // Columns are read by position, in the order key, value, type that saveSQLite() creates.
        SQLite::Statement query(db, "SELECT * FROM settings");
        auto text = [&](int column) {
            SQLite::Column c = query.getColumn(column);
            return c.isNull() ? std::string() : c.getString();
        };
        while (query.executeStep()) {
            std::string key = text(0);
            std::string value = text(1);
            // This is the number of the Variant::Type enumerator, so renumbering that enum would
            // change the meaning of existing files.
            int type = query.getColumn(2).getInt();
            m_entries.insert_or_assign(std::move(key), Variant(value, static_cast<Variant::Type>(type)));
        }
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "loadSQLite(): %s", e.what());
        return false;
    }
}

bool SettingStore::saveSQLite(const std::string& path) const
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // Drop, create and refill form one unit: keys no longer in the store vanish from the file,
        // and an exception before commit() brings the old table back.
        SQLite::Transaction transaction(db); // rolled back unless committed
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        // Keys and values are always bound, never part of the SQL text.
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& [key, value] : m_entries) {
            insert.bind(1, key);
            insert.bind(2, value.toString());
            insert.bind(3, static_cast<int>(value.type()));
            insert.exec();
            // A statement that has run must be reset before new values can be bound to it.
            insert.reset();
        }
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        log(Log::Error, "saveSQLite(): %s", e.what());
        return false;
    }
}

void SettingStore::print() const
{
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(m_entries.size());
    for (const auto& [key, value] : m_entries)
        rows.emplace_back(key, shown(key, value));
    // Each line is a std::string and so takes the overload without a format; a '%' in a key is not
    // read as a conversion by Log::vprint.
    for (const std::string& line : KeyPath::table("SETTING", rows))
        log(Log::Info, line);
}

void SettingStore::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Settings] " + text);
}

void SettingStore::log(Log::Level level, const char* format, ...)
{
    // The prefix holds no '%', so the arguments still line up with the caller's format. Variable
    // text such as a path belongs in an argument, not in the format.
    const std::string prefixed = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}
