#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Sim {

/// The simulator's end of a pseudo-terminal: the master side (non-blocking) for the simulated
/// device, the device side held open as well, so a host may close and reopen the line without
/// hanging it up, and optionally a symbolic link to the device side. Raw from the start: a
/// fresh pty would echo the host's first bytes back.
struct RawPty {
    int master = -1;
    int slave = -1;
    std::string devicePath;

    /// False with `error` (and nothing left open) on failure.
    bool open(const std::string& link, std::string& error);
    /// Removes the link (when one was made) and closes both sides.
    void close(const std::string& link);
    bool isOpen() const { return master >= 0; }

    /// Writes all of data to a non-blocking master side, waiting while the host has not read
    /// enough; gives up on a write error, or when stop (if given) is set while it waits.
    static void writeAll(int master, const uint8_t* data, size_t size, const std::atomic<bool>* stop = nullptr);
};

} // namespace Sim
