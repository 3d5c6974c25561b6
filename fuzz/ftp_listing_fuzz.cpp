// Directory listings come from the FTP server: outside bytes for the listing parser.
#include "FtpClient.h"

#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

namespace {

bool isSpaceOrNul(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

void check(const std::string& listing, const std::string& mask)
{
    std::list<std::string> names { "before" };
    FtpClient::parseListing(listing, names, mask);
    if (names.empty() || names.front() != "before") std::abort();
    names.pop_front();
    for (const auto& name : names) {
        // A name is a non-empty, trimmed last word of one line, and matches the mask.
        if (name.empty() || isSpaceOrNul(name.front()) || isSpaceOrNul(name.back())) std::abort();
        if (name.find(' ') != std::string::npos || name.find('\n') != std::string::npos) std::abort();
        if (!FtpClient::match(name, mask)) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string listing(reinterpret_cast<const char*>(data), size);
    check(listing, "*");
    check(listing, "*_T1.dat");
    check(listing, "*a*?b*.dat");
    return 0;
}
