#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

// Stateless helpers for files, path texts, the running process, wildcard matching and byte
// dumps. File operations report failure by their result only: they never throw or log.
// Paths go to the file system byte for byte; nothing here passes a path through a shell.
class Utils {
public:
    // Files and directories. Tests follow symbolic links; delete/rename/remove act on the
    // entry itself.
    static bool fileExists(const std::string& path);
    // True only when the path is (or leads to) an entry with the directory bit set.
    static bool pathExists(const std::string& path);
    static bool isSymlink(const std::string& path);
    // The link's stored target, unresolved; the path itself when it is not a readable link.
    static std::string readSymlink(const std::string& path);
    // Absolute canonical path; the path itself when it cannot be resolved.
    static std::string realPath(const std::string& path);
    // Whole file; empty both for a missing and for an empty file.
    static std::vector<char> readFile(const std::string& path);
    static bool deleteFile(const std::string& path);
    static bool moveFile(const std::string& oldPath, const std::string& newPath);
    // Creates the directory and its missing parents (0777 less the umask).
    static bool makePath(const std::string& path);
    // Where replaceFile failed: opening, writing (errno in err), or a write cut short after
    // `written` bytes.
    struct FileWriteError {
        enum Stage { None, Open, Write, Partial } stage = None;
        int err = 0;
        size_t written = 0;
    };
    // Replaces the file's content as a whole: the text goes to a temporary file beside it,
    // is synced and renamed over the path, so a failure leaves the previous file as it was.
    // A symbolic link stays a link to the rewritten file; an existing file keeps its mode
    // (and owner, where allowed), a new one gets newFileMode (less the umask); what is not a
    // regular file (a device, a pipe) is written in place.
    static bool replaceFile(const std::string& path, const std::string& text, unsigned newFileMode,
                            FileWriteError* error = nullptr);
    // Reads a whole regular file. Opened without blocking, so a FIFO or a device never holds
    // the caller; anything but a regular file is refused. False with errno's text (or "not a
    // regular file") in `why`; `missing` tells that nothing exists at the path.
    static bool readRegularFile(const std::string& path, std::string& content, std::string& why,
                                bool* missing = nullptr);
    // Removes a file, link or whole directory tree without following links. A missing path
    // counts as removed; the root directory is refused.
    static bool removePath(const std::string& path);

    // Listings: unsorted, names beginning with '.' skipped, the filter matched against the
    // entry name only, full paths appended to `list` (not cleared first).
    static bool listFilesInDir(const std::string& dir, std::list<std::string>& list,
                               const std::string& filter = std::string());
    static bool listDirectoriesInDir(const std::string& dir, std::list<std::string>& list,
                                     const std::string& filter = std::string());
    static std::list<std::string> listFiles(const std::string& dir, const std::string& filter = std::string());
    static std::list<std::string> listDirectories(const std::string& dir,
                                                  const std::string& filter = std::string());

    // Path texts (no file system access).
    // Joins with exactly one '/' added or one leading '/' of `second` dropped; also joins
    // MQTT topic levels.
    static std::string combinePath(const std::string& first, const std::string& second);
    // After the last '/' or '\'; the whole text when there is neither.
    static std::string getFilenameFromFilepath(const std::string& path);
    // Before the last '/' or '\'; the whole text when there is neither.
    static std::string getPathFromFilepath(const std::string& path);
    // From the last '.' to the end, dot included; does not stop at separators.
    static std::string getFileExtension(const std::string& path);
    static std::string changeFileExt(const std::string& path, const std::string& newExt);

    // Process.
    // Directory of the running program; throws std::logic_error when it cannot be resolved.
    static std::string getAppPath();
    static std::string getCurrPath();
    static std::string changeToAppPath();
    static std::string changeToPath(const std::string& path);
    static std::string getProcessId();
    // Runs the command line through /bin/sh and returns its standard output. Never pass
    // outside text in the command line.
    static std::string execute(const char* commandLine);

    // Wildcard match of the whole text against the whole pattern: '*' any run of bytes
    // ('/' included), '?' exactly one byte, everything else literal. Text FIRST, pattern
    // second. Time is bounded by text length x pattern length.
    static bool match(const std::string& text, const std::string& pattern);

    // Decimal digits, one per byte, most significant first; negative values give nothing.
    static std::vector<uint8_t> decToBCD(int32_t value);

    template <typename T>
    static std::vector<uint8_t> serialEncode(T value, bool msbFirst)
    {
        std::vector<uint8_t> out(sizeof(T));
        for (size_t i = 0; i < sizeof(T); ++i) {
            uint8_t b = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
            out[msbFirst ? sizeof(T) - 1 - i : i] = b;
        }
        return out;
    }

    // "Size : n", then lower-case hex pairs, 16 per line.
    static void printVector(const std::vector<uint8_t>& data, std::ostream& out);
    // Hex dump with `perLine` bytes per line and optionally the printable characters.
    // A `perLine` of 0 writes nothing.
    static void dump(const std::vector<uint8_t>& data, std::ostream& out, size_t perLine = 16,
                     bool showText = true);
};
