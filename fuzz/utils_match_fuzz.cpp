// Utils::match with an outside text (an MQTT topic, a file name) against a pattern, both
// taken from the input: the first byte says where the pattern ends. The answer is checked
// against a dynamic-programming matcher on inputs small enough for it.
#include "Utils.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool oracle(const std::string& text, const std::string& pattern)
{
    const size_t n = text.size(), m = pattern.size();
    std::vector<char> next(m + 1), cur(m + 1);
    // next = row for text position i + 1; start with the row for the end of the text.
    next[m] = 1;
    for (size_t j = m; j-- > 0;)
        next[j] = pattern[j] == '*' && next[j + 1];
    for (size_t i = n; i-- > 0;) {
        cur[m] = 0;
        for (size_t j = m; j-- > 0;)
            cur[j] = pattern[j] == '*' ? (cur[j + 1] || next[j])
                                       : ((pattern[j] == '?' || pattern[j] == text[i]) && next[j + 1]);
        next.swap(cur);
    }
    return next[0];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t split = 1 + data[0] % 64;
    if (split > size)
        split = size;
    std::string pattern(reinterpret_cast<const char*>(data + 1), split - 1);
    std::string text(reinterpret_cast<const char*>(data + split), size - split);
    bool answer = Utils::match(text, pattern);
    if (text.size() * (pattern.size() + 1) <= 1u << 22 && answer != oracle(text, pattern))
        std::abort();
    return 0;
}
