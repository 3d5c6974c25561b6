// String::fromHex on outside text: either std::invalid_argument or bytes that print back
// as the same text in upper case.
#include "String.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<uint8_t> bytes = String::fromHex(text);
        if (bytes.size() * 2 != text.size() || String::toHex(bytes) != String::toUpper(text))
            std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
