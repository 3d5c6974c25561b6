#pragma once
// A pyftpdlib server on 127.0.0.1 for FTP client tests and benchmarks: plain or explicit FTPS,
// one user, a home directory of the test's own, the port chosen by the kernel and every
// command received logged to a file. Header-only so that benchmarks can use it too.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

inline std::string supportDir()
{
#ifdef VORN_SOURCE_DIR
    // __FILE__ is relative to the build directory when ccache rewrites paths (CCACHE_BASEDIR).
    return VORN_SOURCE_DIR "/tests/support";
#else
    return std::filesystem::path(__FILE__).parent_path().string();
#endif
}

// Certificates and keys made by make_test_certs.sh (see there for the files).
inline std::string makeTestCerts(const std::string& dir)
{
    const std::string command = "bash '" + supportDir() + "/make_test_certs.sh' '" + dir + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make test certificates");
    return dir;
}

struct FtpServerOptions {
    std::string user = "user";
    std::string password = "secret";
    // normal, nosize, fixedlist, dropdata or slow (see ftp_server.py)
    std::string variant = "normal";
    int delayMs = 0; // slow: the delay of every reply
    std::string sizeReply; // nosize: the reply to SIZE
    std::string listFile; // fixedlist: the bytes LIST answers
    std::string cert; // explicit TLS when set
    std::string key;
    std::string clientCa; // require a client certificate from this CA
};

class FtpServer {
public:
    FtpServer(const std::string& home, const std::string& log, const FtpServerOptions& options = {})
        : m_log(log)
    {
        std::vector<std::string> args = { "/usr/bin/python3", supportDir() + "/ftp_server.py", "--home", home,
            "--log", log, "--user", options.user, "--password", options.password, "--variant", options.variant };
        if (!options.sizeReply.empty()) args.insert(args.end(), { "--size-reply", options.sizeReply });
        if (!options.listFile.empty()) args.insert(args.end(), { "--list-file", options.listFile });
        if (options.delayMs > 0) args.insert(args.end(), { "--delay-ms", std::to_string(options.delayMs) });
        if (!options.cert.empty()) args.insert(args.end(), { "--cert", options.cert, "--key", options.key });
        if (!options.clientCa.empty()) args.insert(args.end(), { "--client-ca", options.clientCa });

        // Built before fork: the child of a threaded process only execs.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // The server must not outlive a test that crashed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_port = readPort(out[0]);
        close(out[0]);
        if (m_port <= 0) {
            stop();
            throw std::runtime_error("FTP test server did not start");
        }
    }

    ~FtpServer() { stop(); }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int port() const { return m_port; }

    // "ftp://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path = "/") const
    {
        return "ftp://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // Every command received so far, in order (the argument of PASS masked).
    std::vector<std::string> commands() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The commands received after the first `from` ones.
    std::vector<std::string> commandsSince(size_t from) const
    {
        auto all = commands();
        if (from >= all.size()) return {};
        return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
    }

    void stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    static int readPort(int fd)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p { fd, POLLIN, 0 };
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[64];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return -1;
            text.append(buf, static_cast<size_t>(n));
            const auto eol = text.find('\n');
            if (eol != std::string::npos) {
                if (text.rfind("PORT ", 0) != 0) return -1;
                return std::atoi(text.c_str() + 5);
            }
        }
        return -1;
    }

    std::string m_log;
    pid_t m_pid = -1;
    int m_port = -1;
};

// A TCP port on 127.0.0.1 that completes connections (the kernel does, from the backlog) and
// never says a word: a server that hangs.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent server: no socket");
        m_port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(m_fd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace test
