/*
 * Runs child processes for tests and supplies their temporary directories, files and loopback
 * ports. The Process constructor spawns the child and, when capturing, a reader thread that splits
 * the pipe into m_lines under m_mutex and signals m_cond; wait, lines and waitLine look at that
 * state from the test's side. The exit status is collected in running(), which wait and kill go
 * through, and is kept in m_status. m_pid and m_reaped are not under the mutex, so running, wait
 * and kill belong on one thread.
 */
#include "support/Process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test {

TempDir::TempDir(const std::string& prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so the path is only valid to copy
    // afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    m_path = tmpl;
    // Brokers started as root may drop to another user; let them read what is here.
    chmod(m_path.c_str(), 0755);
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // An unreadable or empty file inserts nothing and sets failbit on s, but str() still gives an
    // empty string.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

int freeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back into a.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool waitForPort(int port, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The test comes last, so even a time-out of 0 makes one attempt.
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string sanitizerRuntime()
{
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // The main program is listed with an empty name, so only a runtime loaded as a shared
            // object can match. A nonzero return ends the walk at the first match.
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            for (const char* runtime : { "/libasan.so", "/libtsan.so", "/libubsan.so" })
                if (name.find(runtime) != std::string::npos) {
                    *static_cast<std::string*>(out) = name;
                    return 1;
                }
            return 0;
        },
        &found);
    return found;
}

int runCommand(const std::vector<std::string>& argv, std::string* output)
{
    Process::Options o;
    o.captureStdout = output != nullptr;
    o.mergeStderr = true;
    Process p(argv, o);
    // After two minutes this gives -1; the output read so far is still returned, and the
    // destructor of p kills the child.
    int rc = p.wait(120000);
    if (output) {
        output->clear();
        for (const auto& l : p.lines())
            *output += l + "\n";
    }
    return rc;
}

Process::Process(const std::vector<std::string>& argv, Options options)
{
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children. One that inherited in[1] would hold
    // this child's standard input open, and its EOF would not come. The dup2 copies made for the
    // child do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (options.captureStdout && pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (options.captureStdout) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (options.mergeStderr)
            posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        else
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
        const std::string& f = options.logFile.empty() ? std::string("/dev/null") : options.logFile;
        posix_spawn_file_actions_addopen(&fa, 1, f.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Inherited variables that options.env also sets are left out, so the child sees one value
        // per name. An LD_PRELOAD given in options.env still gets through, as it is appended after
        // this loop.
        if (eq != std::string::npos && options.env.count(kv.substr(0, eq)))
            continue;
        // Sanitizer settings of the test program are not meant for its children.
        if (kv.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        envs.push_back(kv);
    }
    for (const auto& [k, v] : options.env)
        envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once envs is complete, because growing the vector could move the
    // strings.
    for (auto& s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& s : args)
        av.push_back(s.data());
    av.push_back(nullptr);

    int rc = posix_spawnp(&m_pid, av[0], &fa, nullptr, av.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, the reader would never see
    // end of file.
    close(in[0]);
    m_stdin = in[1];
    if (options.captureStdout)
        close(out[1]);
    if (rc != 0) {
        // A constructor that throws gets no destructor call, so the remaining pipe ends are closed
        // here.
        m_pid = -1;
        m_reaped = true;
        if (options.captureStdout)
            close(out[0]);
        close(m_stdin);
        m_stdin = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
    }
    if (options.captureStdout) {
        int fd = out[0];
        m_reader = std::thread([this, fd] { readLoop(fd); });
    } else {
        // Without a reader nobody else would set m_eof, and wait would sit out its whole deadline.
        m_eof = true;
    }
}

Process::~Process()
{
    // The child goes first and the join last: the reader returns only at end of file or on a read
    // error, so joining a live child's reader could block.
    if (m_pid > 0 && !m_reaped)
        kill(SIGKILL);
    if (m_stdin >= 0)
        close(m_stdin);
    if (m_reader.joinable())
        m_reader.join();
}

void Process::readLoop(int fd)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        std::lock_guard<std::mutex> g(m_mutex);
        // A read can end mid-line: after "ab\ncd" the line "ab" is stored and "cd" stays in
        // pending for the next read.
        while ((pos = pending.find('\n')) != std::string::npos) {
            m_lines.push_back(pending.substr(0, pos));
            pending.erase(0, pos + 1);
        }
        m_cond.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> g(m_mutex);
    // Output that ends without a newline still counts as a last line.
    if (!pending.empty())
        m_lines.push_back(pending);
    m_eof = true;
    m_cond.notify_all();
}

bool Process::running()
{
    if (m_reaped)
        return false;
    int st = 0;
    // WNOHANG gives 0 while the child lives. Once it is reaped the pid may be reused, so m_reaped
    // stops later calls from waiting on or signalling it.
    pid_t r = waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid) {
        m_reaped = true;
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

void Process::kill(int sig)
{
    if (m_reaped || m_pid <= 0)
        return;
    ::kill(m_pid, sig);
    // Other signals are sent without waiting. SIGTERM gets ten seconds before SIGKILL follows.
    if (sig == SIGKILL || sig == SIGTERM)
        wait(sig == SIGKILL ? 60000 : 10000) ;
    if (sig == SIGTERM && running()) {
        ::kill(m_pid, SIGKILL);
        wait(60000);
    }
}

int Process::wait(int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the reader take the last output.
    std::unique_lock<std::mutex> g(m_mutex);
    // The reader may lag behind the exit. The wait is bounded because a grandchild can keep the
    // pipe open; a child that ends right at the deadline still leaves two seconds for its output.
    m_cond.wait_until(g, end + std::chrono::seconds(2), [this] { return m_eof; });
    return m_status;
}

std::vector<std::string> Process::lines() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lines;
}

int Process::waitLine(const std::function<bool(const std::string&)>& pred, int timeoutMs,
                      size_t from) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> g(m_mutex);
    size_t i = from;
    for (;;) {
        // The index survives wakeups, so each line is tested once. pred runs with m_mutex held and
        // must not call lines() or waitLine() on this object.
        for (; i < m_lines.size(); ++i)
            if (pred(m_lines[i]))
                return static_cast<int>(i);
        // Checked after the scan, so lines stored together with the end of file are not missed.
        if (m_eof)
            return -1;
        // The reader may have added lines before the lock was retaken, hence one more scan after a
        // time-out.
        if (m_cond.wait_until(g, end) == std::cv_status::timeout) {
            for (; i < m_lines.size(); ++i)
                if (pred(m_lines[i]))
                    return static_cast<int>(i);
            return -1;
        }
    }
}

} // namespace test
