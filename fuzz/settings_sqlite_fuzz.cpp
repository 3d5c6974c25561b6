// SettingStore loading an SQLite settings file of any content. A file that is no database, or
// holds no usable "settings" table, is refused without an exception; rows read before a
// failure stay, and whatever was loaded can be read back as a map.
#include "FuzzTempFile.h"
#include "SettingStore.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

// A file whose header asks for a write-ahead log leaves one behind, and a journal would be
// taken for the next input's: each input starts without them. (SQLite opens the file by its
// name and follows links to the real path, so a memory file will not do.)
void removeSideFiles(const std::string& path)
{
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzfile::write("settings.sqlite", data, size);
    removeSideFiles(path);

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
