#pragma once
// A file in a private temporary directory for fuzz targets whose decoder reads a path.
// The directory is made once per process and removed at exit.

#include "Log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzfile {

inline const std::string& directory()
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/vorn-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        std::string path = made;
        static const std::string removeAtExit = path;
        std::atexit([] { std::error_code ec; std::filesystem::remove_all(removeAtExit, ec); });
        // Outside text is logged by the decoders: keep it out of the system log.
        Log::setHook([](int, const std::string&) {}, false);
        return path;
    }();
    return dir;
}

// Writes the bytes to <directory>/<name> and returns that path.
inline std::string write(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = directory() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

} // namespace fuzzfile
