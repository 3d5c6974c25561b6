// Outside JSON through RFID::Key::fromJson (remote SAM requests, key-store files, templates):
// a key or an exception, never a read past the value. A key's object form reads back to the
// same key.
#include "Log.h"
#include "rfid/Key.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    std::shared_ptr<RFID::Key> key;
    try {
        key = RFID::Key::fromJson(value);
    } catch (const std::exception&) {
        return 0;
    }
    if (!key) std::abort();
    for (int form : {1, 2}) {
        auto again = RFID::Key::fromJson(key->toJson(true, form));
        if (again->toCSV(":") != key->toCSV(":")) std::abort();
    }
    key->toJson(false, 0).dump();
    return 0;
}
