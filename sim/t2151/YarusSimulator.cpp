/*
 * Runs a terminal on the master side of a pty. The loop in run() opens and closes the line,
 * gathers what arrives in m_input and hands it to process(), which cuts it into frames, has the
 * terminal carry out the commands and writes the answers back. A firmware transfer takes over the
 * same loop until the file is through or broken off. Writers and the opening and closing of the
 * descriptors meet at m_writeMutex, while the device path is under m_mutex; where both are held,
 * m_writeMutex comes first.
 */
#include "sim/t2151/YarusSimulator.h"

#include "String.h"
#include "sim/common/RawPty.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace Sim {

namespace {

int baudOf(speed_t s)
{
    // A speed_t is a platform code rather than the rate (B9600 is 13 on Linux), so it needs a
    // table before it can be compared with the terminal's baud rate. A code without an entry gives
    // 0, which lineSpeed() passes on as unknown.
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
// A broken transfer keeps cancelling until the sender has been quiet this long.
constexpr int kCancelQuietMs = 500;

} // namespace

YarusSimulator::YarusSimulator(std::shared_ptr<T2151Terminal> terminal, std::string link)
    : T2151Simulator(std::move(terminal), "yarussim-store"), m_link(std::move(link))
{
}

// The loop has to end while this object is still whole: run() and closeLink() are overrides and
// use members that are gone by the time the base destructor runs.
YarusSimulator::~YarusSimulator() { stop(); }

std::string YarusSimulator::path() const { return m_link.empty() ? devicePath() : m_link; }

std::string YarusSimulator::devicePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devicePath;
}

int YarusSimulator::lineSpeed() const
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    termios t{};
    // A pty has one set of line settings for both sides, so the speed the host set shows up on our
    // own descriptor. The lock keeps closeLink() from closing it in between.
    if (m_slave < 0 || ::tcgetattr(m_slave, &t) != 0)
        return 0;
    return baudOf(::cfgetospeed(&t));
}

bool YarusSimulator::openLink()
{
    RawPty pty;
    std::string error;
    if (!pty.open(m_link, error)) {
        setError(error);
        return false;
    }
    // The line starts at the terminal's speed, as a host would find it after opening.
    termios t{};
    ::tcgetattr(pty.slave, &t);
    // A rate outside the list below leaves the pty at the speed it was created with.
    const int baud = m_terminal->baudrate();
    for (speed_t s : {B9600, B19200, B38400, B57600, B115200, B230400, B460800})
        if (baudOf(s) == baud) {
            ::cfsetspeed(&t, s);
            ::tcsetattr(pty.slave, TCSANOW, &t);
        }
    {
        std::lock_guard<std::mutex> wlock(m_writeMutex);
        m_master = pty.master;
        // Holding the device side open also keeps the master from reporting a hang-up when the
        // host closes its end.
        m_slave = pty.slave;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devicePath = pty.devicePath;
    }
    setError({});
    return true;
}

void YarusSimulator::closeLink()
{
    // Waits for a write in progress, so the descriptor is not closed under it. The -1 values make
    // run() open a new line and lineSpeed() return 0, and clearing m_input keeps half a frame from
    // joining bytes of the next line.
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
                closeLink();
            m_rzSinceMs = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m_master < 0 && !openLink()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd p{m_master, POLLIN, 0};
        // The 10 ms limit lets a quiet line still notice a stop, an unplugged core and the two
        // timeouts below.
        const int r = ::poll(&p, 1, 10);
        const int64_t now = nowMs();
        // Checked before the read, so a late byte starts afresh: with half a frame received at 0
        // ms and nothing more, the first round after 50 ms drops it. Waiting for the ZMODEM header
        // is exempt and has its own, longer limit.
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
            // Bytes ahead of s.begin are cut so that the rest starts where a frame may start. With
            // 5 bytes of noise before half a frame, 5 are erased, m_dropped rises by one, and the
            // half waits for the next read.
            if (s.begin > 0) {
                m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(s.begin));
                ++m_dropped;
            }
            return;
        case T2151Wire::Scan::RzWaiting:
            // Set once per wait, so further bytes do not extend the limit.
            if (m_rzSinceMs == 0)
                m_rzSinceMs = nowMs();
            return;
        case T2151Wire::Scan::Transfer: {
            // What followed the header in the same read belongs to the transfer and must reach the
            // relay, so it is saved before m_input is cleared.
            NFC::Bytes rest(m_input.begin() + static_cast<std::ptrdiff_t>(s.end), m_input.end());
            m_input.clear();
            m_rzSinceMs = 0;
            transfer(std::move(rest));
            return;
        }
        case T2151Wire::Scan::Frame: break;
        }
        TlvElements elements;
        int code = 0;
        // The loop relies on takeCommand() to shorten m_input even when it returns false;
        // otherwise the same frame would be scanned forever.
        if (!takeCommand(s, elements, code))
            continue;
        // A pty carries bytes whatever speed is set, so a mismatch has to be imposed here. An
        // unknown speed (0) counts as a mismatch too.
        if (lineSpeed() != m_terminal->baudrate()) {
            ++m_wrongSpeed;
            continue;
        }
        // A silent terminal hears the command and does nothing with it.
        if (core()->silent())
            continue;
        ++m_commands;
        deliver(carryOut(s.payload, code));
    }
}

void YarusSimulator::deliver(const T2151Terminal::Answer& answer)
{
    if (answer.answered) {
        if (answer.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        writeAll(answer.bytes);
    }
    // Applied after the write, and also when no answer was sent. The line itself is not touched:
    // after a change from 9600 to 115200, commands count as wrong speed until the host sets
    // 115200.
    if (answer.baudAfter > 0)
        m_terminal->setBaudrate(answer.baudAfter);
}

void YarusSimulator::sendRaw(const NFC::Bytes& bytes) { writeAll(bytes); }

void YarusSimulator::writeAll(const NFC::Bytes& bytes)
{
    // Keeps bytes from sendRaw() on another thread out of the middle of a reply.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    RawPty::writeAll(m_master, bytes.data(), bytes.size(), &m_stop);
}

void YarusSimulator::transfer(NFC::Bytes pending)
{
    m_transferring = true;
    const RzEnd end = relay(pending, 0, RzLine{m_master, false, [this](const NFC::Bytes& b) { writeAll(b); }, {}});
    uint8_t buf[4096];
    if (end == RzEnd::Broken) {
        // The line drops mid-file: the sender gets the cancel sequence. It may discard its
        // input now and then: every burst it sends is answered with the cancel sequence, and
        // once more when it has gone quiet.
        NFC::Bytes cancel(8, 0x18);
        cancel.insert(cancel.end(), 10, 0x08);
        writeAll(cancel);
        int64_t quietSince = nowMs();
        // The quiet time restarts with each burst: one at 450 ms moves the earliest end to 950 ms.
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
    if (end == RzEnd::Received && !m_stop) {
        ++m_received;
        // Meanwhile the line is read and what comes is dropped (the sender's "OO"): a sender
        // that drains its output before it restores the line must not wait for us.
        const int64_t until = nowMs() + m_resultDelay.load();
        while (!m_stop && nowMs() < until) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN))
                (void)!::read(m_master, buf, sizeof buf);
        }
        // Sent through deliver(), so a delay or speed change in the result acts as for a command.
        deliver(m_terminal->firmwareResult());
    }
    m_transferring = false;
}

} // namespace Sim
