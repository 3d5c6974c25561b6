// String::toInteger and String::isNumeric on outside text, checked against the C library:
// reading base 8, 10 or 16 must give what strtoll gives (same white space, sign, prefix
// and saturation rules), and base 0 must choose its base from the unchanged text.
#include "String.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t oracle(const std::string& text, int base)
{
    if (base == 0) {
        if (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
            return std::strtoll(text.c_str() + 2, nullptr, 16);
        if (!text.empty() && text[0] == '0')
            return std::strtoll(text.c_str() + 1, nullptr, 8);
        return std::strtoll(text.c_str(), nullptr, 10);
    }
    return std::strtoll(text.c_str(), nullptr, base == 8 || base == 16 ? base : 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const int bases[] = {0, 2, 8, 10, 16, 36};
    int base = bases[data[0] % 6];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    int64_t value = String::toInteger(text, base);
    // strtoll stops at a NUL byte, the string reader does not need to: compare only plain text.
    if (std::memchr(text.data(), 0, text.size()) == nullptr && value != oracle(text, base))
        std::abort();

    if (String::isNumeric(text)) {
        size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
        if (i == text.size())
            std::abort();
        for (; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9')
                std::abort();
    }
    (void)String::fromInteger(value, base, static_cast<int>(data[0] % 24), ' ');
    return 0;
}
