/*
 * Plays a terminal that listens on a TCP port and serves one connection at a time. run() listens,
 * accepts and reads; the bytes gather in m_input, process() takes commands from them and deliver()
 * writes the answers. A firmware command hands the connection to transfer() until the exchange is
 * over. Control threads may send on the connection or shut it down meanwhile, so m_conn changes
 * only under m_connMutex.
 */
#include "sim/cvend/CVendSimulator.h"

#include "String.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace Sim {

std::shared_ptr<T2151Terminal> CVendSimulator::makeTerminal()
{
    auto terminal = std::make_shared<T2151Terminal>(std::make_shared<ReaderCore>(T2151Terminal::Slots));
    terminal->setIdentity(T2151Terminal::cvendIdentity());
    return terminal;
}

CVendSimulator::CVendSimulator(std::shared_ptr<T2151Terminal> terminal, std::string address, int port)
    : T2151Simulator(std::move(terminal), "cvendsim-store"), m_address(std::move(address)), m_port(port)
{
}

CVendSimulator::~CVendSimulator() { stop(); }

bool CVendSimulator::openLink()
{
    auto failed = [&](const std::string& what) {
        // Built before close(), which may change errno.
        const std::string text = what + ": " + std::strerror(errno);
        if (m_listen >= 0)
            ::close(m_listen);
        m_listen = -1;
        setError(text);
        return false;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port.load()));
    if (::inet_pton(AF_INET, m_address.c_str(), &addr.sin_addr) != 1) {
        // inet_pton() sets no errno for malformed text, so this case has its own message.
        setError("not an IPv4 address: " + m_address);
        return false;
    }
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return failed("socket");
    // Without this, a bind soon after an earlier run could fail while its old connections linger
    // in TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failed("bind " + m_address + ":" + std::to_string(m_port.load()));
    if (::listen(m_listen, 4) != 0)
        return failed("listen");
    // For port 0 the system picks a free port. Storing the number makes it visible through port(),
    // and a listener reopened after an unplug asks for the same port again.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    setError({});
    return true;
}

void CVendSimulator::closeLink()
{
    dropConnection();
    closeListener();
}

void CVendSimulator::closeListener()
{
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

void CVendSimulator::dropConnection()
{
    // Closing under the lock keeps writeAll() from sending to a descriptor number that the system
    // has already given to something else. A half-received command goes with its connection.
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
    // Held for the whole send, so that raw bytes from a control command cannot land in the middle
    // of an answer.
    std::lock_guard<std::mutex> lock(m_connMutex);
    return m_conn >= 0 && sendAll(m_conn, bytes.data(), bytes.size());
}

void CVendSimulator::run()
{
    uint8_t buf[4096];
    while (!m_stop) {
        // While unplugged there is neither connection nor listener, so hosts cannot connect. After
        // that, the check below opens the listener again.
        if (core()->unplugged()) {
            dropConnection();
            closeListener();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m_listen < 0 && !openLink()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Skipped while a connection is held, so a second host waits in the listen queue until the
        // first is gone.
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
        // A fragment that got no more bytes for longer than GapMs is discarded and counted as one
        // drop. This comes before the read, so that new bytes are not joined to a stale fragment.
        if (!m_input.empty() && now - m_lastInputMs > GapMs) {
            m_input.clear();
            ++m_dropped;
        }
        // Hang-up and error also go on to read(), whose result of 0 or less then drops the
        // connection.
        if (r <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(m_conn, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            dropConnection();
            continue;
        }
        // The bytes are read and thrown away, so the host sees an open connection that takes its
        // commands and gives no answer.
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
            // Bytes before `begin` are of no use to a later scan. With 10 bytes and `begin` at 3,
            // the first 3 go as one drop and 7 wait for more input.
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
        TlvElements elements;
        int code = 0;
        // The frame has to be out of m_input even when this returns false, or the loop would scan
        // the same bytes again without end.
        if (!takeCommand(s, elements, code))
            continue;
        // A silent terminal hears the command and does nothing with it.
        if (core()->silent())
            continue;
        ++m_commands;
        // Only with both elements present does the command start a transfer; otherwise it is
        // carried out like the rest.
        if (code == T2151Terminal::FirmwareCode && T2151Wire::find(elements, 16) && T2151Wire::find(elements, 17)) {
            core()->logReaderCall(String::format("%02X", code), s.payload, {}, false);
            // What followed the command in the same read may already belong to the transfer, so it
            // is passed on instead of being scanned for frames.
            NFC::Bytes rest = std::move(m_input);
            m_input.clear();
            transfer(std::move(rest));
            return;
        }
        deliver(carryOut(s.payload, code));
    }
}

void CVendSimulator::deliver(const T2151Terminal::Answer& answer)
{
    if (!answer.answered)
        return;
    // A late answer waits in short steps, so that stopping is not held up by it.
    const int64_t until = nowMs() + answer.delayMs;
    // With 25 ms to go, the sleeps are about 10, 10 and 5 ms. Should the time run out between the
    // two clock readings, the sleep is zero or negative and returns at once.
    while (!m_stop && nowMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(10, until - nowMs())));
    if (!m_stop)
        writeAll(answer.bytes);
}

void CVendSimulator::transfer(NFC::Bytes pending)
{
    m_transferring = true;
    // The bytes already read go in along with the socket. Writing and closing are passed as
    // callbacks to this class's own methods, so they still take m_connMutex.
    const RzEnd end = relay(pending, pending.size(),
        RzLine{m_conn, true, [this](const NFC::Bytes& b) { writeAll(b); }, [this] { dropConnection(); }});
    m_input.clear();
    // A transfer that ended in another way, or was cut short by stopping, gets no result.
    if (end == RzEnd::Received && !m_stop) {
        ++m_received;
        // Meanwhile the connection is read and what comes is dropped (the sender's end).
        uint8_t buf[4096];
        // The delay is read once, so changing it during the wait affects the next transfer. A host
        // that hangs up ends the wait early, and writeAll() then finds no connection.
        const int64_t until = nowMs() + m_resultDelay.load();
        while (!m_stop && nowMs() < until && m_conn >= 0) {
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLIN | POLLHUP))) {
                if (::read(m_conn, buf, sizeof buf) <= 0)
                    dropConnection();
            }
        }
        // A delay set in this answer is added to the one just waited.
        deliver(m_terminal->firmwareResult());
    }
    m_transferring = false;
}

} // namespace Sim
