#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn::Quillomat::Dispensers {

// The serial link's byte trace file, kept to a bounded size: it is appended to, and once it
// has passed the limit it is renamed to the same name with ".1" appended (an older one is
// replaced) and a new file begins. The trace thus takes about two limits of disk at most.
// A failed write, rename or reopen is logged once and ends the trace; the link goes on
// without it.
//
// Not thread-safe: its owner uses it under the lock that guards the link. The limit is
// process-wide and may be changed from any thread.
class TraceFile {
public:
    // Opens `path` for appending; an empty path, or one that does not open, gives no trace.
    explicit TraceFile(std::string path);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Where the link writes now; null when there is no trace.
    FILE* file() const { return mFile; }
    const std::string& path() const { return mPath; }
    std::string rotatedPath() const { return mPath + ".1"; }

    // Between two exchanges: ends the trace when a write failed, rotates the file when it has
    // passed the limit. Returns the file to write to from now on (null: no trace).
    FILE* check();
    // Closes the file; no trace afterwards.
    void close();

    // The size in bytes past which the file is rotated.
    static void setLimit(uint64_t bytes) { sLimit = bytes; }
    static uint64_t limit() { return sLimit; }
    static constexpr uint64_t DefaultLimit = 4 * 1024 * 1024;

private:
    // Logs the failure (once: the trace ends with it) and closes the file.
    void fail(const char* what, int error);

    std::string mPath;
    FILE* mFile = nullptr;
    static std::atomic<uint64_t> sLimit;
};

} // namespace vorn::Quillomat::Dispensers
