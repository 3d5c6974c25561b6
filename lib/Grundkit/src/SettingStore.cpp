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

// The file a save replaces: a symbolic link stays a link to the rewritten file.
std::string resolvedTarget(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string target = real;
            free(real);
            return target;
        }
    }
    return path;
}

// Opens a new, unique temporary file beside target, created with 0644 (less the umask) as a
// new settings file would be.
int openTemporary(const std::string& target, std::string& name)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void syncDirectoryOf(const std::string& target)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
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

void SettingStore::load(const Entries& entries)
{
    m_entries = entries;
}

SettingStore& SettingStore::fromMap(const VariantMap& map)
{
    for (const std::string& key : map.keys())
        m_entries.insert_or_assign(key, map[key]);
    return *this;
}

SettingStore& SettingStore::merge(const VariantMap& map)
{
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
    return KeyPath::buildAppended(m_entries);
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
    const std::string text = toJson().dump(4);

    auto openFailed = [&](int err) {
        log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), strerror(err));
        return false;
    };
    auto writeFailed = [&](int err) {
        log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(), strerror(err));
        return false;
    };
    // One write call; anything short of the whole text is a failure.
    auto writeText = [&](int fd) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0)
            return writeFailed(errno);
        if (static_cast<size_t>(n) != text.size()) {
            log(Log::Error, "saveJSON(): partial write in file '%s': %d/%d", path.c_str(), static_cast<int>(n),
                static_cast<int>(text.size()));
            return false;
        }
        return true;
    };

    const std::string target = resolvedTarget(path);
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Not a file that can be replaced (a device, a pipe): written in place.
        int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return openFailed(errno);
        bool written = writeText(fd);
        close(fd);
        return written;
    }

    // The previous settings are replaced only by a complete, synced new file.
    std::string temporary;
    int fd = openTemporary(target, temporary);
    if (fd < 0)
        return openFailed(errno);
    bool done = writeText(fd);
    if (done && exists) {
        if (fchmod(fd, st.st_mode & 07777) != 0)
            done = writeFailed(errno);
        // Keeps a file that belongs to a service user writable for it; only root can do
        // this, and a failure leaves the saving user as the owner.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            [[maybe_unused]] int ignored = fchown(fd, st.st_uid, st.st_gid);
        }
    }
    if (done && fsync(fd) != 0)
        done = writeFailed(errno);
    if (close(fd) != 0 && done)
        done = writeFailed(errno);
    if (done && rename(temporary.c_str(), target.c_str()) != 0)
        done = writeFailed(errno);
    if (!done) {
        unlink(temporary.c_str());
        return false;
    }
    syncDirectoryOf(target);
    return true;
}

bool SettingStore::loadSQLite(const std::string& path)
{
    try {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT * FROM settings");
        auto text = [&](int column) {
            SQLite::Column c = query.getColumn(column);
            return c.isNull() ? std::string() : c.getString();
        };
        while (query.executeStep()) {
            std::string key = text(0);
            std::string value = text(1);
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
    for (const std::string& line : KeyPath::table("SETTING", rows))
        log(Log::Info, line);
}

void SettingStore::log(Log::Level level, const std::string& text)
{
    Log::print(level, "[Settings] " + text);
}

void SettingStore::log(Log::Level level, const char* format, ...)
{
    const std::string prefixed = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}
