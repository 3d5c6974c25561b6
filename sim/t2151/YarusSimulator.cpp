#include "sim/t2151/YarusSimulator.h"

#include "String.h"
#include "sim/common/RawPty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace Sim {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int baudOf(speed_t s)
{
    switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
    }
}

// How long "rz" CR may wait for the sender's ZRQINIT header.
constexpr int kRzWaitMs = 2000;
// A transfer that moves nothing for this long is given up.
constexpr int kTransferIdleMs = 60000;
// How long rz may wait for the sender's "OO" after its ZFIN.
constexpr int kFinishMs = 300;
// A broken transfer keeps cancelling until the sender has been quiet this long.
constexpr int kCancelQuietMs = 500;
// A broken transfer breaks once this much has come from the sender: file data is flowing.
constexpr size_t kBreakAfter = 1024;

} // namespace

YarusSimulator::YarusSimulator(std::shared_ptr<T2151Terminal> terminal, std::string link)
    : m_terminal(std::move(terminal)), m_link(std::move(link))
{
}

YarusSimulator::~YarusSimulator()
{
    stop();
    if (m_ownStore && !m_store.empty()) {
        const std::string cmd = "rm -rf '" + m_store + "'";
        (void)!::system(cmd.c_str());
    }
}

bool YarusSimulator::start()
{
    if (!core()->unplugged() && !openPty())
        return false;
    m_stop = false;
    m_terminal->cancel(false);
    m_thread = std::thread([this] { run(); });
    return true;
}

void YarusSimulator::stop()
{
    m_stop = true;
    m_terminal->cancel(true);
    if (m_thread.joinable())
        m_thread.join();
    closePty();
}

std::string YarusSimulator::path() const { return m_link.empty() ? devicePath() : m_link; }

std::string YarusSimulator::devicePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devicePath;
}

std::string YarusSimulator::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void YarusSimulator::setStore(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store = dir;
    m_ownStore = false;
}

std::string YarusSimulator::store() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store;
}

void YarusSimulator::breakTransfer(bool on) { m_break = on; }

void YarusSimulator::setResultDelay(int ms) { m_resultDelay = ms; }

int YarusSimulator::lineSpeed() const
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    termios t{};
    if (m_slave < 0 || ::tcgetattr(m_slave, &t) != 0)
        return 0;
    return baudOf(::cfgetospeed(&t));
}

bool YarusSimulator::openPty()
{
    RawPty pty;
    std::string error;
    if (!pty.open(m_link, error)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
        return false;
    }
    // The line starts at the terminal's speed, as a host would find it after opening.
    termios t{};
    ::tcgetattr(pty.slave, &t);
    const int baud = m_terminal->baudrate();
    for (speed_t s : {B9600, B19200, B38400, B57600, B115200, B230400, B460800})
        if (baudOf(s) == baud) {
            ::cfsetspeed(&t, s);
            ::tcsetattr(pty.slave, TCSANOW, &t);
        }
    std::lock_guard<std::mutex> wlock(m_writeMutex);
    m_master = pty.master;
    m_slave = pty.slave;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devicePath = pty.devicePath;
    m_error.clear();
    return true;
}

void YarusSimulator::closePty()
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    RawPty pty{m_master, m_slave, {}};
    pty.close(m_link);
    m_master = m_slave = -1;
    m_input.clear();
}

void YarusSimulator::run()
{
    uint8_t buf[4096];
    while (!m_stop) {
        if (core()->unplugged()) {
            if (m_master >= 0)
                closePty();
            m_rzSinceMs = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m_master < 0 && !openPty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd p{m_master, POLLIN, 0};
        const int r = ::poll(&p, 1, 10);
        const int64_t now = nowMs();
        if (!m_input.empty() && now - m_lastInputMs > GapMs && m_rzSinceMs == 0) {
            m_input.clear();
            ++m_dropped;
        }
        if (m_rzSinceMs != 0 && now - m_rzSinceMs > kRzWaitMs) {
            m_input.clear();
            m_rzSinceMs = 0;
            ++m_dropped;
        }
        if (r <= 0 || !(p.revents & POLLIN))
            continue;
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            continue;
        m_lastInputMs = now;
        m_input.insert(m_input.end(), buf, buf + n);
        process();
    }
}

void YarusSimulator::process()
{
    while (!m_input.empty()) {
        T2151Wire::Scan s = T2151Wire::scan(m_input);
        switch (s.kind) {
        case T2151Wire::Scan::Nothing:
        case T2151Wire::Scan::Partial:
            if (s.begin > 0) {
                m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(s.begin));
                ++m_dropped;
            }
            return;
        case T2151Wire::Scan::RzWaiting:
            if (m_rzSinceMs == 0)
                m_rzSinceMs = nowMs();
            return;
        case T2151Wire::Scan::Transfer: {
            NFC::Bytes rest(m_input.begin() + static_cast<std::ptrdiff_t>(s.end), m_input.end());
            m_input.clear();
            m_rzSinceMs = 0;
            transfer(std::move(rest));
            return;
        }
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
        if (lineSpeed() != m_terminal->baudrate()) {
            ++m_wrongSpeed;
            continue;
        }
        // A silent terminal hears the command and does nothing with it.
        if (core()->silent())
            continue;
        ++m_commands;
        command(s.payload, static_cast<int>(T2151Wire::number(*T2151Wire::find(elements, 1))));
    }
}

void YarusSimulator::command(const NFC::Bytes& payload, int code)
{
    ReaderCore& core = *m_terminal->core();
    // The reader faults of the core act on the command as a whole: kept from the terminal,
    // its answer lost or changed, late, or followed by a change of the scene.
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

void YarusSimulator::deliver(const T2151Terminal::Answer& answer)
{
    if (answer.answered) {
        if (answer.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        writeAll(answer.bytes);
    }
    if (answer.baudAfter > 0)
        m_terminal->setBaudrate(answer.baudAfter);
}

void YarusSimulator::sendRaw(const NFC::Bytes& bytes) { writeAll(bytes); }

void YarusSimulator::writeAll(const NFC::Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    RawPty::writeAll(m_master, bytes.data(), bytes.size(), &m_stop);
}

void YarusSimulator::transfer(NFC::Bytes pending)
{
    m_transferring = true;
    relay(std::move(pending));
    m_transferring = false;
}

void YarusSimulator::relay(NFC::Bytes pending)
{
    ++m_transfers;
    std::string dir = store();
    if (dir.empty()) {
        char tmpl[] = "/tmp/yarussim-store-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        dir = tmpl;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_store = dir;
        m_ownStore = true;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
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
        return;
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
    // "OO", which a sender that flushes its line as it ends may never deliver.
    static const std::string zfin = "*\x18" "B08";
    std::string tail;
    int64_t finMs = 0;
    size_t relayed = 0;
    uint8_t buf[4096];
    while (ok && !m_stop) {
        pollfd p[2] = {{m_master, POLLIN, 0}, {sock, POLLIN, 0}};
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
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) {
                relayed += static_cast<size_t>(n);
                if (breakThis && relayed > kBreakAfter) {
                    // The line drops mid-file: rz is gone, the sender gets the cancel sequence.
                    broken = true;
                    break;
                }
                ok = toRz(buf, static_cast<size_t>(n));
                lastMs = nowMs();
            }
        }
        if (nowMs() - lastMs > kTransferIdleMs)
            break;
    }
    // Killed, not ended: on a signal rz would put its cancel sequence on the line.
    if (broken || m_stop || finMs != 0 || nowMs() - lastMs > kTransferIdleMs)
        ::kill(pid, SIGKILL);
    ::close(sock);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (broken) {
        // The sender may discard its input now and then: every burst it sends is answered
        // with the cancel sequence, and once more when it has gone quiet.
        NFC::Bytes cancel(8, 0x18);
        cancel.insert(cancel.end(), 10, 0x08);
        writeAll(cancel);
        int64_t quietSince = nowMs();
        while (!m_stop && nowMs() - quietSince < kCancelQuietMs) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN) && ::read(m_master, buf, sizeof buf) > 0) {
                writeAll(cancel);
                quietSince = nowMs();
            }
        }
        writeAll(cancel);
    }
    m_input.clear();
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (broken || m_stop || !(exited || finMs != 0))
        return;
    ++m_received;
    // Meanwhile the line is read and what comes is dropped (the sender's "OO"): a sender
    // that drains its output before it restores the line must not wait for us.
    const int64_t until = nowMs() + m_resultDelay.load();
    while (!m_stop && nowMs() < until) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN))
            (void)!::read(m_master, buf, sizeof buf);
    }
    deliver(m_terminal->firmwareResult());
}

} // namespace Sim
