// The body of a Monet B/N datagram from the terminal: any bytes parse without reading out of
// range; a body that parses writes back to the same bytes' lists, and its values never hold
// a separator they would be cut at.
#include "terminals/Monet/BprotocolMsg.h"

#include "Log.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using MonetReader::BprotocolMsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto msg = BprotocolMsg::make(body);
    size_t taken = 0;
    for (const auto& f : msg->fields()) {
        if (f.value.find(BprotocolMsg::FS) != std::string::npos || f.id == '9')
            std::abort();
        taken += 2 + f.value.size();
    }
    for (const auto& s : msg->subFields()) {
        if (s.value.find_first_of(std::string{BprotocolMsg::FS, BprotocolMsg::GS}) != std::string::npos)
            std::abort();
        taken += 2 + s.value.size();
    }
    if (!msg->subFields().empty())
        taken += 2;
    if (taken > size)
        std::abort();
    if (!msg->valid())
        return 0;
    if (taken != size)
        std::abort();
    auto again = BprotocolMsg::make(msg->serialize());
    if (!again->valid() || again->fields() != msg->fields() || again->subFields() != msg->subFields())
        std::abort();
    return 0;
}
