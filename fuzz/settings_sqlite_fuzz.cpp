// SettingStore loading an SQLite settings file of any content. A file that is no database, or
// holds no usable "settings" table, is refused without an exception; rows read before a
// failure stay, and whatever was loaded can be read back as a map.
#include "Log.h"
#include "SettingStore.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

// A file whose header asks for a write-ahead log leaves one behind, and a journal would be
// taken for the next input's: each input starts without them.
void removeSideFiles(const std::string& path)
{
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// SQLite opens the file by its name (it follows links to the real path, so a memory file will
// not do): one temporary file per fuzzing process, removed at a normal exit (libFuzzer ends
// a timed run without one).
const std::string& settingsFile()
{
    // Never destroyed, so the exit handler can still name it.
    static const std::string* path = [] {
        // Refused files are logged; the fuzzer needs no log lines.
        Log::setHook([](int, const std::string&) {}, false);
        auto* name = new std::string((std::filesystem::temp_directory_path() / "vorn-settings-fuzz-").string()
                                     + std::to_string(::getpid()) + ".sqlite");
        std::atexit([] {
            removeSideFiles(settingsFile());
            ::unlink(settingsFile().c_str());
        });
        return name;
    }();
    return *path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    removeSideFiles(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0);
    require(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = settingsFile();
    writeFile(path, data, size);

    SettingStore store;
    store.set("mqtt/host", Variant("localhost"));
    if (!store.loadSQLite(path)) return 0;
    for (const std::string& key : store.keys()) (void)store.get(key).toString();
    (void)store.toMap();
    try {
        (void)store.toJson();
    } catch (const nlohmann::json::type_error& e) {
        require(e.id == 305 || e.id == 308);
    } catch (const nlohmann::json::parse_error&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
