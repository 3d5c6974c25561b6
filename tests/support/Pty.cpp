/*
 * Provides pseudo-terminals for tests: Pty holds both ends of a pair in this process, and SocatPty
 * has a socat child link two of them. Pty sends through the master, at once with write or from the
 * m_writer thread with writeLater, and read collects from the master what was written to the
 * slave. The queue, m_stop and m_busy are shared with that thread under m_mutex, with m_cv
 * announcing changes. SocatPty's constructor returns once both links resolve, and stop() ends the
 * child and removes the directory.
 */
#include "support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

std::runtime_error sysError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void writeAll(int fd, const char* p, size_t n)
{
    // The terminal may take only part of the data: if 6 of 10 bytes go out, p moves on by 6 and
    // the loop sends the other 4.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw sysError("pty write");
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

Pty::Pty()
{
    char name[128] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw sysError("openpty");
    m_path = name;
    // Raw on both sides: the far end must see exactly the bytes sent, whatever the code
    // under test has configured so far (a fresh pty echoes and maps CR to LF).
    termios t{};
    ::tcgetattr(m_slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_slave, TCSANOW, &t);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so the writer cannot miss it between testing its condition and going
        // to sleep. Entries still queued are dropped, and the descriptors stay open until the join
        // because the writer uses m_master.
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_writer.joinable())
        m_writer.join();
    ::close(m_master);
    ::close(m_slave);
}

void Pty::write(std::string_view bytes)
{
    writeAll(m_master, bytes.data(), bytes.size());
}

void Pty::write(const std::vector<uint8_t>& bytes)
{
    writeAll(m_master, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void Pty::writeLater(std::chrono::milliseconds delay, std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries leave in call order, not by due time: 100 ms for A followed by 10 ms for B sends B
    // only after A.
    m_pending.push_back({std::chrono::steady_clock::now() + delay, std::move(bytes)});
    // The thread starts with the first delayed write and blocks on m_mutex until this call
    // returns.
    if (!m_writer.joinable())
        m_writer = std::thread([this] { writerLoop(); });
    m_cv.notify_all();
}

void Pty::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_cv.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        if (m_stop)
            return;
        auto at = m_pending.front().at;
        // True means stop, false means the entry is due. Notifications for new entries do not cut
        // the delay short, as the predicate looks at m_stop alone.
        if (m_cv.wait_until(lock, at, [this] { return m_stop; }))
            return;
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        // Marks the entry that has left the queue but is not yet written; without it waitWrites
        // could return too early. The lock is released meanwhile because a full terminal can block
        // the write.
        m_busy = true;
        lock.unlock();
        write(p.bytes);
        lock.lock();
        m_busy = false;
        m_cv.notify_all();
    }
}

void Pty::waitWrites()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_stop || (m_pending.empty() && !m_busy); });
}

std::vector<uint8_t> Pty::read(size_t n, std::chrono::milliseconds timeout)
{
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        // One deadline covers the whole call, so trickling bytes do not extend it. The cast
        // truncates toward zero: 0.4 ms past the deadline counts as 0, which still allows a poll
        // for bytes already waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        uint8_t buf[4096];
        // Never takes more than was asked for, leaving the rest for the next read. With n = 5000
        // the first read takes at most 4096 bytes, and after a full one the next at most 904.
        ssize_t got = ::read(m_master, buf, std::min(sizeof buf, n - out.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

std::string Pty::readText(size_t n, std::chrono::milliseconds timeout)
{
    auto v = read(n, timeout);
    return std::string(v.begin(), v.end());
}

void Pty::discard()
{
    ::tcflush(m_master, TCIFLUSH);
}

termios Pty::settings() const
{
    termios t{};
    if (::tcgetattr(m_slave, &t) != 0)
        throw sysError("tcgetattr");
    return t;
}

void Pty::setSettings(const termios& t)
{
    if (::tcsetattr(m_slave, TCSANOW, &t) != 0)
        throw sysError("tcsetattr");
}

SocatPty::SocatPty()
{
    char tmpl[] = "/tmp/vorn-pty-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw sysError("mkdtemp");
    m_dir = tmpl;
    m_a = m_dir + "/a";
    m_b = m_dir + "/b";
    std::string endA = "pty,raw,echo=0,link=" + m_a;
    std::string endB = "pty,raw,echo=0,link=" + m_b;
    // These pointers refer into endA and endB, which must stay alive and unchanged until the
    // spawn.
    const char* argv[] = {"socat", "-d", "-d", endA.c_str(), endB.c_str(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = m_dir + "/socat.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "socat", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // The destructor does not run when the constructor throws, so each failure path from here
        // on cleans up for itself.
        std::filesystem::remove_all(m_dir);
        throw std::runtime_error(std::string("cannot start socat: ") + std::strerror(rc));
    }
    m_pid = pid;

    // socat makes the links once both ptys exist; give a loaded machine a few seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        struct stat st;
        // stat follows the links, so both terminals behind them must exist too.
        if (::stat(m_a.c_str(), &st) == 0 && ::stat(m_b.c_str(), &st) == 0)
            break;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child is already reaped here, so its pid must not be signalled again.
            m_pid = -1;
            std::filesystem::remove_all(m_dir);
            throw std::runtime_error("socat ended before its ptys were ready");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("socat ptys did not appear");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SocatPty::~SocatPty()
{
    stop();
}

void SocatPty::stop()
{
    // The child is ended and reaped before its directory goes. Resetting m_pid and m_dir makes a
    // second call do nothing.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

}  // namespace testsupport
