/*
 * Keeps an append-only trace stream and hands it out through check, which also notices write
 * errors and moves a full file aside. A null mFile means tracing is off, and no later call turns
 * it on again. Callers must ask check for the stream each time, since rotation closes the old one.
 */
#include "dispenser/TraceFile.h"

#include "Log.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::Quillomat::Dispensers {

std::atomic<uint64_t> TraceFile::sLimit { TraceFile::DefaultLimit };

namespace {

void logStopped(const std::string& path, const char* what, int error)
{
    std::string text = "[EltraSistemi::ELS10091::Driver] Byte trace stopped: " + std::string(what) + " " + path + " failed";
    if (error != 0)
        text += std::string(": ") + std::strerror(error);
    Log::print(Log::Warning, text);
}

} // namespace

TraceFile::TraceFile(std::string path)
    : mPath(std::move(path))
{
    if (mPath.empty())
        return;
    mFile = std::fopen(mPath.c_str(), "ae");
    if (!mFile)
        logStopped(mPath, "opening", errno);
}

TraceFile::~TraceFile()
{
    close();
}

void TraceFile::close()
{
    if (mFile)
        std::fclose(mFile);
    mFile = nullptr;
}

void TraceFile::fail(const char* what, int error)
{
    logStopped(mPath, what, error);
    close();
}

FILE* TraceFile::check()
{
    if (!mFile)
        return nullptr;
    // The link flushes after every write; a full disk shows as the stream's error flag (the
    // system's reason is gone by now).
    if (std::ferror(mFile)) {
        fail("writing", 0);
        return nullptr;
    }
    const off_t size = ::ftello(mFile);
    // With a limit of 1000, a file at 999 is handed out and one at 1000 is rotated.
    if (size < 0 || static_cast<uint64_t>(size) < sLimit.load())
        return mFile;

    const int closed = std::fclose(mFile);
    // Cleared even if fclose failed, since the stream is gone and fail would close it twice.
    mFile = nullptr;
    if (closed != 0) {
        fail("writing", errno);
        return nullptr;
    }
    // rename replaces a file already at the rotated path.
    if (std::rename(mPath.c_str(), rotatedPath().c_str()) != 0) {
        fail("renaming", errno);
        return nullptr;
    }
    mFile = std::fopen(mPath.c_str(), "ae");
    if (!mFile)
        fail("opening", errno);
    return mFile;
}

} // namespace vorn::Quillomat::Dispensers
