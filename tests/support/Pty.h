#pragma once
// Pseudo-terminal pairs for tests of serial-line code: the code under test opens a device
// path as it would open /dev/ttyUSB0, and the test (or a simulator) plays the far end.

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// An in-process pair made with openpty(). path() is the device side for the code under
// test; the test reads and writes the other end through master(). The pair keeps its own
// descriptor of the device side open, so the line is never hung up when the code under
// test closes and reopens it, and settings() can read what that code configured.
class Pty {
public:
    Pty();  // throws std::runtime_error when no pty can be had
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    int slave() const { return m_slave; }

    // Sends bytes to the device side, as the peer on the line would.
    void write(std::string_view bytes);
    void write(const std::vector<uint8_t>& bytes);
    // Sends bytes after a pause, from a helper thread, so that a blocking read of the code
    // under test can be fed while it waits. Writes run in the order they were asked for.
    void writeLater(std::chrono::milliseconds delay, std::string bytes);
    // Waits until every writeLater has been carried out.
    void waitWrites();

    // Reads what the device side sent: returns once n bytes are in or the time-out passed.
    std::vector<uint8_t> read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string readText(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Discards whatever the device side sent and nobody read yet.
    void discard();

    // The line settings as the device side currently has them.
    termios settings() const;
    // Replaces the line settings of the device side (for example before an open that
    // must save and later restore them).
    void setSettings(const termios& t);

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    void writerLoop();

    struct Pending {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Pending> m_pending;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_writer;
};

// Two linked pty devices joined by socat, for when each end belongs to code that opens a
// device path (a simulator program on one end, a daemon on the other). Lives in its own
// temporary folder; the destructor ends that socat (by its process id) and removes the folder.
class SocatPty {
public:
    SocatPty();  // throws std::runtime_error when socat is missing or does not come up
    ~SocatPty();
    SocatPty(const SocatPty&) = delete;
    SocatPty& operator=(const SocatPty&) = delete;

    const std::string& pathA() const { return m_a; }
    const std::string& pathB() const { return m_b; }

private:
    void stop();

    int m_pid = -1;
    std::string m_dir;
    std::string m_a;
    std::string m_b;
};

}  // namespace testsupport
