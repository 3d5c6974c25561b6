// Helpers for the ZMODEM tests: temporary directories, peers on the other end of a line
// (lrzsz through socat, the scripted Python peer), and engine runs in a child process,
// since a transfer takes over descriptors 0 and 1 and keeps process-wide state.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zmtest {

namespace fs = std::filesystem;

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/zmtest-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string randomBytes(size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Starts argv with descriptors 0 and 1 on fd01 (unless -1) in directory cwd.
inline pid_t spawn(const std::vector<std::string>& argv, int fd01, const std::string& cwd = "",
                   int errfd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (fd01 >= 0) {
            dup2(fd01, 0);
            dup2(fd01, 1);
        }
        if (errfd >= 0) dup2(errfd, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Exit status of pid, or -1 when it did not end within the time (it is killed then).
inline int waitExit(pid_t pid, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

inline bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs body in a child whose descriptors 0 and 1 are the line, standard error going to
// errPath; the child's exit status is body's result.
inline int runOnLine(int lineFd, const std::string& errPath, const std::function<int()>& body,
                     int timeoutMs = 60000)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        dup2(lineFd, 0);
        dup2(lineFd, 1);
        _exit(body() & 0xff);
    }
    return waitExit(pid, timeoutMs);
}

// A TCP connection on loopback to a program run by socat (as "rz -b -y" in dir; a socat
// address such as "SYSTEM:..." is taken as it is).
struct TcpPeer {
    int fd = -1;
    pid_t pid = -1;
    TcpPeer(const std::string& program, const std::string& dir, const std::string& errPath)
    {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
        listen(ls, 1);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid = spawn({ "socat", "TCP:127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                      program.find(':') == std::string::npos ? "EXEC:" + program : program },
                    -1, dir, err);
        close(err);
        pollfd p{ ls, POLLIN, 0 };
        if (poll(&p, 1, 10000) == 1) fd = accept(ls, nullptr, nullptr);
        close(ls);
    }
    ~TcpPeer()
    {
        if (fd >= 0) close(fd);
        if (pid > 0) waitExit(pid, 10000);
    }
};

// A pseudo-terminal pair by socat: the program runs on one side, link names the other.
struct PtyPeer {
    std::string link;
    pid_t pid = -1;
    PtyPeer(const std::string& program, const std::string& dir, const std::string& errPath)
    {
        link = dir + "/zm.tty";
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid = spawn({ "socat", "pty,raw,echo=0,link=" + link, (program.find(':') == std::string::npos ? "EXEC:" + program : program) + ",pty,raw,echo=0" },
                    -1, dir, err);
        close(err);
        waitFor([&] { return fs::exists(link); }, 10000);
    }
    ~PtyPeer()
    {
        if (pid > 0) {
            if (waitExit(pid, 10000) < 0) kill(pid, SIGKILL);
        }
    }
};

inline std::string peerScript() { return std::string(VORN_SOURCE_DIR) + "/tests/zmodem/zpeer.py"; }

// The scripted peer on one end of a socket pair; the other end is returned in lineFd.
struct ScriptPeer {
    int lineFd = -1;
    pid_t pid = -1;
    ScriptPeer(const std::string& role, const std::string& scenario, const std::string& outdir,
               const std::vector<std::string>& options = {})
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        std::vector<std::string> argv{ "/usr/bin/python3", peerScript(), role, scenario, outdir };
        argv.insert(argv.end(), options.begin(), options.end());
        int err = open((outdir + "/peer.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid = spawn(argv, sv[1], "", err);
        close(err);
        close(sv[1]);
        lineFd = sv[0];
    }
    int finish(int timeoutMs = 60000)
    {
        if (lineFd >= 0) close(lineFd);
        lineFd = -1;
        int r = waitExit(pid, timeoutMs);
        pid = -1;
        return r;
    }
    ~ScriptPeer()
    {
        if (pid > 0) finish(5000);
    }
};

}  // namespace zmtest
