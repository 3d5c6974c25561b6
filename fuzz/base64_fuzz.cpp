// Base64::decode on outside text: either std::invalid_argument, or bytes that encode back
// to the text's alphabet characters (white space and '=' removed) up to the dropped bits.
#include "Base64.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    try {
        decoded = Base64::decode(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (Base64::decodeV(text) != std::vector<uint8_t>(decoded.begin(), decoded.end()))
        std::abort();
    std::string clean;
    for (char c : text)
        if (c != '=' && c != ' ' && !(c >= 0x09 && c <= 0x0D))
            clean += c;
    if (decoded.size() != clean.size() * 6 / 8)
        std::abort();
    std::string again = Base64::encode(decoded);
    // Every full 4-character group comes back unchanged.
    size_t whole = clean.size() / 4 * 4;
    if (again.compare(0, whole, clean, 0, whole) != 0)
        std::abort();
    return 0;
}
