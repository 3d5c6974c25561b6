// One key-store line through RFID::Key::fromCSV: a key, no key (wrong field count), or
// std::invalid_argument for bad hex. A key writes back a line that reads as the same key.
#include "Log.h"
#include "String.h"
#include "rfid/Key.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const std::string line(reinterpret_cast<const char*>(data), size);

    // Splitting loses nothing: the fields joined again are the line.
    if (String::join(RFID::Key::tokenize(line, ":"), ":") != line) std::abort();

    std::shared_ptr<RFID::Key> key;
    try {
        key = RFID::Key::fromCSV(line, ":");
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (!key) return 0;
    const std::string written = key->toCSV(":");
    auto again = RFID::Key::fromCSV(written, ":");
    if (!again || again->toCSV(":") != written) std::abort();
    return 0;
}
