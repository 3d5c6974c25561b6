#include "sim/cvend/CVendSimulator.h"

#include "String.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace Sim {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A transfer that moves nothing for this long is given up.
constexpr int kTransferIdleMs = 60000;
// How long rz may wait for the sender's "OO" after its ZFIN.
constexpr int kFinishMs = 300;
// A broken transfer breaks once this much has come from the sender: file data is flowing.
constexpr size_t kBreakAfter = 1024;

} // namespace

std::shared_ptr<T2151Terminal> CVendSimulator::makeTerminal()
{
    auto terminal = std::make_shared<T2151Terminal>(std::make_shared<ReaderCore>(T2151Terminal::Slots));
    terminal->setIdentity(T2151Terminal::cvendIdentity());
    return terminal;
}

CVendSimulator::CVendSimulator(std::shared_ptr<T2151Terminal> terminal, std::string address, int port)
    : m_terminal(std::move(terminal)), m_address(std::move(address)), m_port(port)
{
}

CVendSimulator::~CVendSimulator()
{
    stop();
    if (m_ownStore && !m_store.empty()) {
        const std::string cmd = "rm -rf '" + m_store + "'";
        (void)!::system(cmd.c_str());
    }
}

bool CVendSimulator::start()
{
    if (!core()->unplugged() && !listen())
        return false;
    m_stop = false;
    m_terminal->cancel(false);
    m_thread = std::thread([this] { run(); });
    return true;
}

void CVendSimulator::stop()
{
    m_stop = true;
    m_terminal->cancel(true);
    if (m_thread.joinable())
        m_thread.join();
    dropConnection();
    closeListener();
}

std::string CVendSimulator::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void CVendSimulator::setStore(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store = dir;
    m_ownStore = false;
}

std::string CVendSimulator::store() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store;
}

bool CVendSimulator::listen()
{
    auto failed = [&](const std::string& what) {
        const std::string text = what + ": " + std::strerror(errno);
        if (m_listen >= 0)
            ::close(m_listen);
        m_listen = -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = text;
        return false;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port.load()));
    if (::inet_pton(AF_INET, m_address.c_str(), &addr.sin_addr) != 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = "not an IPv4 address: " + m_address;
        return false;
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return failed("socket");
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failed("bind " + m_address + ":" + std::to_string(m_port.load()));
    if (::listen(m_listen, 4) != 0)
        return failed("listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error.clear();
    return true;
}

void CVendSimulator::closeListener()
{
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

void CVendSimulator::dropConnection()
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_conn >= 0)
        ::close(m_conn);
    m_conn = -1;
    m_connected = false;
    m_input.clear();
}

bool CVendSimulator::closeConnection()
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_conn < 0)
        return false;
    // The thread sees the end and lets the descriptor go.
    ::shutdown(m_conn, SHUT_RDWR);
    return true;
}

bool CVendSimulator::sendRaw(const NFC::Bytes& bytes) { return writeAll(bytes); }

bool CVendSimulator::writeAll(const NFC::Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_conn < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

void CVendSimulator::run()
{
    uint8_t buf[4096];
    while (!m_stop) {
        if (core()->unplugged()) {
            dropConnection();
            closeListener();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m_listen < 0 && !listen()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (m_conn < 0) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN))
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> lock(m_connMutex);
            m_conn = fd;
            m_connected = true;
            m_input.clear();
            ++m_accepts;
            continue;
        }
        pollfd p{m_conn, POLLIN, 0};
        const int r = ::poll(&p, 1, 10);
        const int64_t now = nowMs();
        if (!m_input.empty() && now - m_lastInputMs > GapMs) {
            m_input.clear();
            ++m_dropped;
        }
        if (r <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(m_conn, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            dropConnection();
            continue;
        }
        if (m_silentAfterAccept)
            continue;
        m_lastInputMs = now;
        m_input.insert(m_input.end(), buf, buf + n);
        process();
    }
}

void CVendSimulator::process()
{
    while (!m_input.empty() && m_conn >= 0) {
        T2151Wire::Scan s = T2151Wire::scan(m_input);
        switch (s.kind) {
        case T2151Wire::Scan::Nothing:
        case T2151Wire::Scan::Partial:
        case T2151Wire::Scan::RzWaiting:
            if (s.begin > 0) {
                m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(s.begin));
                ++m_dropped;
            }
            return;
        case T2151Wire::Scan::Transfer:
            // A transfer comes only after the update command.
            m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(s.end));
            ++m_dropped;
            continue;
        case T2151Wire::Scan::Frame: break;
        }
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(s.end));
        if (!s.crcOk) {
            ++m_dropped;
            continue;
        }
        TlvElements elements;
        if (!T2151Wire::decode(s.payload, elements) || !T2151Wire::find(elements, 1)) {
            ++m_dropped;
            continue;
        }
        // A silent terminal hears the command and does nothing with it.
        if (core()->silent())
            continue;
        ++m_commands;
        const int code = static_cast<int>(T2151Wire::number(*T2151Wire::find(elements, 1)));
        if (code == T2151Terminal::FirmwareCode && T2151Wire::find(elements, 16) && T2151Wire::find(elements, 17)) {
            core()->logReaderCall(String::format("%02X", code), s.payload, {}, false);
            NFC::Bytes rest = std::move(m_input);
            m_input.clear();
            transfer(std::move(rest));
            return;
        }
        command(s.payload, code);
    }
}

void CVendSimulator::command(const NFC::Bytes& payload, int code)
{
    ReaderCore& core = *m_terminal->core();
    const ReaderCore::Outcome fault = core.armReaderCall();
    T2151Terminal::Answer answer;
    if (!fault.noAnswer)
        answer = m_terminal->request(payload);
    if (fault.lostAnswer)
        answer.answered = false;
    if (answer.answered)
        fault.applyTo(answer.bytes, nullptr);
    else
        answer.bytes.clear();
    // Searches that found nothing are not logged: a host polls many of them.
    TlvElements reply;
    const NFC::Bytes* result = nullptr;
    const bool emptySearch = code == 19 && answer.answered && T2151Wire::decode(answer.reply, reply) &&
                             (result = T2151Wire::find(reply, 2)) && T2151Wire::number(*result) != 0;
    if (!emptySearch)
        core.logReaderCall(String::format("%02X", code), payload, answer.bytes, answer.answered);
    core.settle(fault);
    if (core.silent() || core.unplugged())
        answer.answered = false;
    deliver(answer);
}

void CVendSimulator::deliver(const T2151Terminal::Answer& answer)
{
    if (!answer.answered)
        return;
    // A late answer waits in short steps, so that stopping is not held up by it.
    const int64_t until = nowMs() + answer.delayMs;
    while (!m_stop && nowMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(10, until - nowMs())));
    if (!m_stop)
        writeAll(answer.bytes);
}

void CVendSimulator::transfer(NFC::Bytes pending)
{
    m_transferring = true;
    ++m_transfers;
    const bool ok = relay(std::move(pending));
    m_input.clear();
    if (ok && !m_stop) {
        ++m_received;
        // Meanwhile the connection is read and what comes is dropped (the sender's end).
        uint8_t buf[4096];
        const int64_t until = nowMs() + m_resultDelay.load();
        while (!m_stop && nowMs() < until && m_conn >= 0) {
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLIN | POLLHUP))) {
                if (::read(m_conn, buf, sizeof buf) <= 0)
                    dropConnection();
            }
        }
        deliver(m_terminal->firmwareResult());
    }
    m_transferring = false;
}

bool CVendSimulator::relay(NFC::Bytes pending)
{
    std::string dir = store();
    if (dir.empty()) {
        char tmpl[] = "/tmp/cvendsim-store-XXXXXX";
        if (!::mkdtemp(tmpl))
            return false;
        dir = tmpl;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_store = dir;
        m_ownStore = true;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char arg0[] = "rz", arg1[] = "-b", arg2[] = "-y";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "rz", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (spawned != 0) {
        ::close(sv[0]);
        return false;
    }
    const int sock = sv[0];
    auto toRz = [&](const uint8_t* data, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::send(sock, data + done, n - done, MSG_NOSIGNAL);
            if (w > 0)
                done += static_cast<size_t>(w);
            else if (w < 0 && errno == EINTR)
                continue;
            else
                return false;
        }
        return true;
    };
    bool broken = false;
    bool ok = toRz(pending.data(), pending.size());
    const bool breakThis = m_break.exchange(false);
    int64_t lastMs = nowMs();
    // rz's ZFIN header: the file is complete and closed. rz then waits for the sender's
    // "OO", which a sender may never deliver.
    static const std::string zfin = "*\x18" "B08";
    std::string tail;
    int64_t finMs = 0;
    size_t relayed = pending.size();
    uint8_t buf[4096];
    while (ok && !m_stop && m_conn >= 0) {
        pollfd p[2] = {{m_conn, POLLIN, 0}, {sock, POLLIN, 0}};
        if (::poll(p, 2, 20) < 0 && errno != EINTR)
            break;
        if (p[1].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(sock, buf, sizeof buf);
            if (n <= 0)
                break; // rz has ended
            writeAll(NFC::Bytes(buf, buf + n));
            lastMs = nowMs();
            tail.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            if (finMs == 0 && tail.find(zfin) != std::string::npos)
                finMs = lastMs;
            if (tail.size() > zfin.size())
                tail.erase(0, tail.size() - zfin.size());
        }
        if (finMs != 0 && nowMs() - finMs > kFinishMs)
            break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(m_conn, buf, sizeof buf);
            if (n <= 0) {
                broken = true; // the sender has gone
                dropConnection();
                break;
            }
            relayed += static_cast<size_t>(n);
            if (breakThis && relayed > kBreakAfter) {
                broken = true;
                dropConnection();
                break;
            }
            ok = toRz(buf, static_cast<size_t>(n));
            lastMs = nowMs();
        }
        if (nowMs() - lastMs > kTransferIdleMs)
            break;
    }
    // Killed, not ended: on a signal rz would put its cancel sequence on the link.
    if (broken || m_stop || finMs != 0 || nowMs() - lastMs > kTransferIdleMs || m_conn < 0)
        ::kill(pid, SIGKILL);
    ::close(sock);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return !broken && !m_stop && (exited || finMs != 0);
}

} // namespace Sim
