#include "TimeText.h"

#include <algorithm>
#include <clocale>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace TimeText {

std::string format(const struct tm& value, const char* fmt)
{
    if (fmt == nullptr || *fmt == '\0')
        return std::string();
    std::vector<char> buffer(128);
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        if (std::strftime(buffer.data(), buffer.size(), fmt, &value) > 0)
            return std::string(buffer.data());
        // 0 means "did not fit" or "nothing to write"; strftime cannot tell which.
        if (buffer.size() >= 64 * 1024)
            return std::string();
        buffer.resize(buffer.size() * 8);
    }
}

void parse(const std::string& text, const char* fmt, struct tm& value, bool processLocale)
{
    std::istringstream in(text);
    if (processLocale) {
        const char* name = std::setlocale(LC_ALL, nullptr);
        try {
            in.imbue(name != nullptr ? std::locale(name) : std::locale::classic());
        } catch (const std::runtime_error&) {
            // Composite or unknown names ("LC_CTYPE=...;LC_TIME=...") the C++ library
            // cannot build.
            in.imbue(std::locale::classic());
        }
    }
    in >> std::get_time(&value, fmt);
}

} // namespace TimeText
