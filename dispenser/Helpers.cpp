/*
 * Wraps a few system calls and hex formatting in functions that share no state. A failed call
 * becomes an exception carrying the path and the system's error text. Driver discovery asks
 * isSymlink first and calls readSymlink only for a link.
 */
#include "dispenser/Helpers.h"

#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Helpers {

namespace {

[[noreturn]] void systemFailure(const char* call, const std::string& path)
{
    // Saved first: the allocations in building the message may overwrite errno.
    const int err = errno;
    throw std::invalid_argument(std::string(call) + "(" + path + ") failed: [" + std::to_string(err) + "] " +
                                std::strerror(err));
}

} // namespace

bool isSymlink(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        systemFailure("lstat", path);
    return S_ISLNK(st.st_mode);
}

std::string readSymlink(const std::string& path)
{
    char target[1024] = {};
    // One byte is held back because readlink writes no terminator; the zeroed array ends the text.
    if (::readlink(path.c_str(), target, sizeof target - 1) < 0)
        systemFailure("readlink", path);
    return target;
}

std::string getExecutableLocation()
{
    const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    std::string path = execfn ? execfn : "";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // dirname may change its argument and return a pointer into it, so it gets a copy that
        // lives until the result is assigned.
        std::string copy = path;
        path = ::dirname(copy.data());
    }
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        throw std::runtime_error("Cannot resolve the program's directory '" + path + "': " + std::strerror(errno));
    return resolved;
}

std::string bytesToHex(const std::vector<uint8_t>& bytes, bool spaced)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * (spaced ? 3 : 2));
    for (uint8_t b : bytes) {
        // High half first: 0x3f gives '3', then 'f'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
        if (spaced)
            out.push_back(' ');
    }
    return out;
}

std::string bytesToHex(uint32_t value)
{
    // Eight digits and the terminator.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

} // namespace Helpers
