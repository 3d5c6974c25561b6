/*
 * Wraps POSIX file and process calls and does plain text work on paths, patterns and bytes. Saving
 * writes and syncs a temporary file before renaming it over the target, and that order is what
 * protects the old content. Removal checks the path first, then walks the tree by directory
 * descriptor. Both kinds of listing share one directory scan, which builds paths with
 * combinePath() and filters names with match(). The program's directory is resolved once at load,
 * because the working directory that changeToPath() alters belongs to the whole process.
 */
#include "Utils.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The file a save replaces: a symbolic link stays a link to the rewritten file.
std::string resolvedTarget(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string target = real;
            free(real);
            return target;
        }
    }
    return path;
}

// Opens a new, unique temporary file beside target.
int openTemporary(const std::string& target, unsigned mode, std::string& name)
{
    // The process id separates processes and the atomic counter separates threads and calls,
    // giving names such as "a.conf.tmp.1234.0". The file must be beside the target because
    // rename() cannot cross file systems.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
        // O_EXCL makes the open fail if the name exists, so a leftover file is not overwritten.
        // Only that case moves on to the next number; other errors go straight back with errno
        // set.
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A rename is sure to survive a power loss only once the directory itself is synced. The directory
// of "/etc/a" is "/etc", that of "/a" is "/" and that of "a" is ".". This is best effort: failures
// are ignored.
void syncDirectoryOf(const std::string& target)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool Utils::replaceFile(const std::string& path, const std::string& text, unsigned newFileMode,
                        FileWriteError* error)
{
    FileWriteError ignored;
    // With no error wanted, a local record takes the details, so the lambdas below can write to e
    // without a null test.
    FileWriteError& e = error ? *error : ignored;
    auto fail = [&](FileWriteError::Stage stage, int err) {
        e.stage = stage;
        e.err = err;
        return false;
    };
    // One write call; anything short of the whole text is a failure.
    auto writeText = [&](int fd) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0)
            return fail(FileWriteError::Write, errno);
        if (static_cast<size_t>(n) != text.size()) {
            e.written = static_cast<size_t>(n);
            return fail(FileWriteError::Partial, 0);
        }
        return true;
    };

    const std::string target = resolvedTarget(path);
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    // Renaming over a device or pipe would put a regular file in its place, so these are written
    // directly, without the protection of a temporary file.
    if (exists && !S_ISREG(st.st_mode)) {
        int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return fail(FileWriteError::Open, errno);
        bool written = writeText(fd);
        close(fd);
        return written;
    }

    std::string temporary;
    int fd = openTemporary(target, newFileMode, temporary);
    if (fd < 0)
        return fail(FileWriteError::Open, errno);
    bool done = writeText(fd);
    if (done && exists) {
        // The mode given to open() was reduced by the umask, so the old mode is set explicitly.
        // The mask drops the file type bits: 0100640 becomes 0640.
        if (fchmod(fd, st.st_mode & 07777) != 0)
            done = fail(FileWriteError::Write, errno);
        // Keeps a file that belongs to a service user writable for it; only root can do
        // this, and a failure leaves the saving user as the owner.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            [[maybe_unused]] int ignoredResult = fchown(fd, st.st_uid, st.st_gid);
        }
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (done && fsync(fd) != 0)
        done = fail(FileWriteError::Write, errno);
    // Closes the descriptor even after an earlier failure, but reports a close error only when
    // there was none, so the first cause is kept.
    if (close(fd) != 0 && done)
        done = fail(FileWriteError::Write, errno);
    if (done && rename(temporary.c_str(), target.c_str()) != 0)
        done = fail(FileWriteError::Write, errno);
    // Until the rename succeeds the target is untouched, so deleting the temporary file is all the
    // cleanup needed.
    if (!done) {
        unlink(temporary.c_str());
        return false;
    }
    syncDirectoryOf(target);
    return true;
}

bool Utils::fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

bool Utils::pathExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFDIR) != 0;
}

bool Utils::isSymlink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string Utils::readSymlink(const std::string& path)
{
    char buffer[1024];
    // readlink() adds no terminating zero, so the string's length must come from n.
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
    if (n < 0)
        return path;
    return std::string(buffer, static_cast<size_t>(n));
}

std::string Utils::realPath(const std::string& path)
{
    // realpath() takes no buffer size and expects room for PATH_MAX bytes.
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return path;
    return buffer;
}

std::vector<char> Utils::readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Utils::deleteFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool Utils::moveFile(const std::string& oldPath, const std::string& newPath)
{
    return ::rename(oldPath.c_str(), newPath.c_str()) == 0;
}

bool Utils::makePath(const std::string& path)
{
    if (path.empty())
        return false;
    // Create every prefix that ends before a '/', then the whole path; an existing
    // component is fine as long as it is a directory (checked at the end).
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return false;
    return pathExists(path);
}

namespace {

// Removes `name` relative to the directory `dirfd` without ever following a link: the
// entry's own type decides, and directories are opened with O_NOFOLLOW.
bool removeAt(int dirfd, const char* name)
{
    struct stat st {};
    // An entry that has vanished counts as removed, so another process deleting in the same tree
    // does not cause a failure.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;

    bool ok = true;
    // If the directory is swapped for a link after the type test, O_NOFOLLOW makes this open fail
    // instead of leading out of the tree.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    // On success the stream owns fd and closedir() closes it; on failure it still has to be closed
    // here.
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // Children are named relative to fd, which therefore stays open during the recursion, one
        // descriptor per level. A failed child is noted and its siblings are still removed.
        if (!removeAt(fd, e->d_name))
            ok = false;
    }
    ::closedir(dir);
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        ok = false;
    return ok;
}

} // namespace

bool Utils::readRegularFile(const std::string& path, std::string& content, std::string& why, bool* missing)
{
    if (missing)
        *missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Errno is tested before strerror() is called, since that call may change it.
        if (missing)
            *missing = errno == ENOENT;
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Tests the opened descriptor rather than the path, so the file that is checked is the very
    // one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "not a regular file";
        return false;
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The caller's string is replaced only after a complete read; a failure midway leaves it as it
    // was.
    content = std::move(data);
    return true;
}

bool Utils::removePath(const std::string& path)
{
    if (path.empty())
        return true;
    struct stat st {};
    // Uses lstat() so that a link to "/" is seen as a link and can be removed, while the directory
    // itself is refused below.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    // Refuse the root directory under any spelling ("/", "//", "/.", "/tmp/..").
    struct stat root {};
    // Device and inode together identify a directory, whatever text led to it.
    if (S_ISDIR(st.st_mode) && ::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino)
        return false;
    // AT_FDCWD resolves a relative path against the working directory; deeper levels use their
    // parent's descriptor.
    return removeAt(AT_FDCWD, path.c_str());
}

namespace {

bool listEntries(const std::string& dir, std::list<std::string>& list, const std::string& filter,
                 bool directories)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        std::string full = Utils::combinePath(dir, name);
        struct stat st {};
        // Follows links, so a link to a directory is listed with the directories, and a dangling
        // link is left out.
        if (::stat(full.c_str(), &st) != 0)
            continue;
        // Only the directory bit is tested: block devices and sockets share it.
        bool isDir = (st.st_mode & S_IFDIR) != 0;
        if (isDir != directories)
            continue;
        if (!filter.empty() && !Utils::match(name, filter))
            continue;
        list.push_back(full);
    }
    ::closedir(d);
    return true;
}

} // namespace

bool Utils::listFilesInDir(const std::string& dir, std::list<std::string>& list, const std::string& filter)
{
    return listEntries(dir, list, filter, false);
}

bool Utils::listDirectoriesInDir(const std::string& dir, std::list<std::string>& list,
                                 const std::string& filter)
{
    return listEntries(dir, list, filter, true);
}

// A directory that cannot be opened gives an empty list, just like one without matches;
// listFilesInDir() tells the two apart.
std::list<std::string> Utils::listFiles(const std::string& dir, const std::string& filter)
{
    std::list<std::string> list;
    listFilesInDir(dir, list, filter);
    return list;
}

std::list<std::string> Utils::listDirectories(const std::string& dir, const std::string& filter)
{
    std::list<std::string> list;
    listDirectoriesInDir(dir, list, filter);
    return list;
}

std::string Utils::combinePath(const std::string& first, const std::string& second)
{
    if (second.empty())
        return first;
    std::string out = first;
    // "a" with "b", "a" with "/b" and "a/" with "/b" all give "a/b". An empty first part gets no
    // separator.
    if (!out.empty() && out.back() != '/')
        out += '/';
    if (second[0] == '/')
        out.append(second, 1, std::string::npos);
    else
        out += second;
    return out;
}

std::string Utils::getFilenameFromFilepath(const std::string& path)
{
    // A path ending in a separator gives an empty name: "logs/" has nothing after the slash.
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path)
{
    size_t pos = path.find_last_of("/\\");
    // The separator is dropped too, so "a/b/c" gives "a/b" and "/file" gives an empty text.
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string Utils::getFileExtension(const std::string& path)
{
    size_t pos = path.rfind('.');
    return pos == std::string::npos ? std::string() : path.substr(pos);
}

std::string Utils::changeFileExt(const std::string& path, const std::string& newExt)
{
    size_t pos = path.rfind('.');
    // newExt brings its own dot: "a.txt" with ".bak" becomes "a.bak". Without a dot in path,
    // newExt is simply appended.
    return (pos == std::string::npos ? path : path.substr(0, pos)) + newExt;
}

namespace {

std::string resolveAppPath()
{
    const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (execfn == nullptr)
        throw std::logic_error("Cannot determine the program's path");
    // dirname() may modify its argument and return a pointer into it, so it works on a copy that
    // lives as long as dir is used.
    std::string copy = execfn;
    const char* dir = ::dirname(copy.data());
    char buffer[PATH_MAX];
    if (::realpath(dir, buffer) == nullptr)
        throw std::logic_error(std::string("Cannot resolve the program's directory: ") + dir);
    return buffer;
}

// The start name may be relative ("./tagsrvd"); it only names the program relative to the
// working directory the process started in. Resolve it once while loading, before anyone
// can change directory, so a later call cannot resolve it against another directory.
const std::string startAppPath = [] {
    // An exception leaving a static initializer would end the process before main(). The empty
    // text instead makes getAppPath() try again, and that call can throw to its caller.
    try {
        return resolveAppPath();
    } catch (const std::exception&) {
        return std::string();
    }
}();

} // namespace

std::string Utils::getAppPath()
{
    if (!startAppPath.empty())
        return startAppPath;
    return resolveAppPath();
}

std::string Utils::getCurrPath()
{
    char buffer[1024];
    // A path too long for the buffer fails like any other error and gives an empty text.
    if (::getcwd(buffer, sizeof(buffer)) == nullptr)
        return std::string();
    return buffer;
}

std::string Utils::changeToAppPath()
{
    std::string dir = getAppPath();
    // The change applies to the whole process, so relative paths used by other threads are
    // affected too.
    return ::chdir(dir.c_str()) == 0 ? dir : std::string();
}

std::string Utils::changeToPath(const std::string& path)
{
    return ::chdir(path.c_str()) == 0 ? path : std::string();
}

std::string Utils::getProcessId()
{
    return std::to_string(::getpid());
}

std::string Utils::execute(const char* commandLine)
{
    // Only standard output is captured. The call blocks until the command closes it, and the exit
    // status is dropped, so a failed start looks the same as a command that printed nothing.
    FILE* pipe = ::popen(commandLine, "r");
    if (pipe == nullptr)
        return std::string();
    std::string out;
    char buffer[128];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer) - 1, pipe)) > 0)
        out.append(buffer, ::strnlen(buffer, n));
    ::pclose(pipe);
    return out;
}

bool Utils::match(const std::string& text, const std::string& pattern)
{
    // Iterative matcher: on a mismatch, only the most recent star is retried, one byte
    // further on. Earlier stars never need revisiting (the later star can absorb whatever
    // they would), so the work is at most text length x pattern length even for long
    // topics against many-star filters.
    const size_t n = text.size();
    const size_t m = pattern.size();
    size_t t = 0, p = 0;
    size_t starP = std::string::npos, starT = 0;
    while (t < n) {
        // The star is tested before the literal comparison, so a '*' in the text cannot use up the
        // pattern's star as an ordinary byte. A star first stands for an empty run.
        if (p < m && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < m && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            // Lets the star take one more byte and retries what follows it. For "abcbd" against
            // "a*bd", "bd" fails at "bc", then at "c", and matches once the star covers "bc".
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // With the text used up, remaining stars can each match nothing, so "ab" fits "ab**"; any
    // other byte left in the pattern means no match.
    while (p < m && pattern[p] == '*')
        ++p;
    return p == m;
}

std::vector<uint8_t> Utils::decToBCD(int32_t value)
{
    if (value < 0)
        return {};
    std::vector<uint8_t> digits;
    // The body runs before the test, so 0 gives one digit 0. For 305 the digits come out as 5, 0,
    // 3, and inserting at the front yields 3, 0, 5.
    do {
        digits.insert(digits.begin(), static_cast<uint8_t>(value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

void Utils::printVector(const std::vector<uint8_t>& data, std::ostream& out)
{
    out << "Size : " << std::dec << data.size() << std::endl;
    out << std::hex << std::setfill('0');
    for (size_t i = 0; i < data.size(); ++i) {
        out << std::setw(2) << static_cast<unsigned>(data[i]) << ' ';
        // The second condition avoids a break after a full last line, because the final endl
        // already supplies it: 32 bytes give one break here, 33 give two.
        if ((i + 1) % 16 == 0 && i + 1 < data.size())
            out << std::endl;
    }
    out << std::dec << std::endl;
}

void Utils::dump(const std::vector<uint8_t>& data, std::ostream& out, size_t perLine, bool showText)
{
    if (data.empty() || perLine == 0)
        return;
    const char oldFill = out.fill();
    const std::ios_base::fmtflags oldFlags = out.flags();
    out << std::hex << std::setfill('0');
    std::string chars;
    size_t inLine = 0;
    for (uint8_t b : data) {
        // The cast is needed because a stream prints uint8_t as a character. The width applies to
        // one output only, so it is set again for every byte.
        out << std::setw(2) << static_cast<unsigned>(b) << ' ';
        chars += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        if (++inLine == perLine) {
            if (showText)
                out << " | " << chars;
            out << '\n';
            chars.clear();
            inLine = 0;
        }
    }
    if (inLine != 0) {
        if (showText) {
            // Each missing byte takes three blanks, the width of two digits and a space, to keep
            // the text column aligned: 3 bytes in a line of 16 need 39 blanks.
            for (size_t i = inLine; i < perLine; ++i)
                out << "   ";
            out << " | " << chars;
        }
        out << '\n';
    }
    // Puts back the caller's fill and number format, so that later output to the stream is not in
    // hex.
    out.fill(oldFill);
    out.flags(oldFlags);
}
