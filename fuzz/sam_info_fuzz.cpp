// Other daemons' SAM descriptions (their retained status, "sam/removed") through
// RFID::SAM::Info::fromJson: a description or the JSON library's exception, never a crash. A
// description that reads goes out as JSON without throwing and reads back the same.
#include "Log.h"
#include "rfid/SAM.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    RFID::SAM::Info info;
    try {
        info.fromJson(value);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const nlohmann::json form = info.toJson();
    (void)form.dump();
    (void)info.toString();
    RFID::SAM::Info again;
    again.fromJson(form);
    if (again.toJson() != form) std::abort();
    return 0;
}
