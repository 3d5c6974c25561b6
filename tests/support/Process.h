#pragma once

// Child processes for peer tests: brokers, command-line clients and helper scripts.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

// A temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vorn");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The sanitizer runtime this program runs with ("" without one): a child with a preloaded
// library of this build needs it first in LD_PRELOAD.
std::string sanitizerRuntime();

// A whole file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file with `text`, byte for byte; throws when it cannot be written.
void writeFile(const std::string& path, const std::string& text);

// A free TCP port on 127.0.0.1 (bound once and released; the kernel does not hand it out
// again at once).
int freeLoopbackPort();

// True once a TCP connection to 127.0.0.1:port succeeds, false after the time-out.
bool waitForPort(int port, int timeoutMs);

// Runs a program to its end (argv[0] is looked up in PATH); returns its exit status, or -1
// when it could not be started or was killed. Standard output and error go to `output` when
// given, else to /dev/null.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// One started child process. Its standard output can be captured line by line (stderr is
// joined to it when `mergeStderr`); otherwise both go to `logFile` (or /dev/null). Standard
// input is a pipe that closes with this object, so helper scripts can end on EOF.
// The destructor kills (SIGKILL) and reaps the child.
class Process {
public:
    struct Options {
        bool captureStdout = false;
        bool mergeStderr = false;
        std::string logFile;                        // used when not capturing
        std::map<std::string, std::string> env;     // added to the environment
    };

    Process(const std::vector<std::string>& argv, Options options);
    explicit Process(const std::vector<std::string>& argv) : Process(argv, Options{}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    // False once the child has ended (it is then reaped).
    bool running();
    // Sends a signal and, for SIGKILL and SIGTERM, waits until the child has ended.
    void kill(int sig = 9);
    // Waits for the child to end; returns its exit status, or -1 when killed or on time-out.
    int wait(int timeoutMs);

    // Captured lines so far (without line ends).
    std::vector<std::string> lines() const;
    // Waits until a captured line (from index `from` on) satisfies `pred`; returns its index
    // or -1 after the time-out.
    int waitLine(const std::function<bool(const std::string&)>& pred, int timeoutMs,
                 size_t from = 0) const;
    // Waits for a line equal to `text`.
    bool waitFor(const std::string& text, int timeoutMs, size_t from = 0) const {
        return waitLine([&](const std::string& l) { return l == text; }, timeoutMs, from) >= 0;
    }

private:
    void readLoop(int fd);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_status = -1;
    bool m_reaped = false;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

} // namespace test
