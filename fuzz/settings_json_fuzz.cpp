// SettingStore loading a JSON settings file of any content over its defaults. A file that does
// not parse, or nests too deep, is refused with the store unchanged; one that loads merges
// over the defaults and can then be read back, as a map and as JSON, with only the errors
// the store documents for shapes JSON cannot hold.
#include "Log.h"
#include "SettingStore.h"

#include <nlohmann/json.hpp>

#include <sys/mman.h>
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

// The file lives in memory: the fuzzer rewrites it for every input.
const std::string& settingsFile()
{
    static const std::string path = [] {
        Log::setHook([](int, const std::string&) {}, false);
        const int fd = ::memfd_create("settings.json", 0);
        require(fd >= 0);
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = std::stoi(path.substr(path.rfind('/') + 1));
    require(::ftruncate(fd, 0) == 0);
    require(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
}

// A store with a default, as the daemons' settings start out.
class Defaults : public SettingStore {
public:
    Defaults()
    {
        set("mqtt/host", Variant("localhost"));
        set("mqtt/port", Variant(1883));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = settingsFile();
    writeFile(path, data, size);

    Defaults store;
    try {
        require(store.loadJSON(path));
    } catch (const nlohmann::json::exception&) {
        // Text that is no JSON (or holds a number beyond a double): the parser's error.
        require(store.keys().size() == 2 && store.get("mqtt/host").toString() == "localhost");
        return 0;
    } catch (const std::out_of_range&) {
        // Nested deeper than the store takes.
        require(store.keys().size() == 2 && store.get("mqtt/port").toString() == "1883");
        return 0;
    }

    for (const std::string& key : store.keys()) (void)store.get(key).toString();
    (void)store.toMap();
    try {
        const nlohmann::json back = store.toJson();
        SettingStore again;
        again.fromJson(back);
    } catch (const nlohmann::json::type_error& e) {
        require(e.id == 305 || e.id == 308);
    } catch (const nlohmann::json::parse_error&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
