/*
 * Puts the dispenser model on a pseudo terminal and plays its serial timing. While it lives, the
 * thread in run() owns the port: it reads bytes, stamps them with their time on the line and feeds
 * them to receive(), which finds polls and command frames, asks the model and queues the answer
 * through send(); writeDue() writes what has come due. Other threads set flags or read state under
 * m_mutex and wake the thread through an eventfd. The helpers that touch the port, the buffers or
 * the log expect that mutex to be held.
 */
#include "sim/dispenser/Els10091Simulator.h"

#include "sim/common/RawPty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Sim {

namespace {

constexpr uint8_t kNak = 0x15;
// The longest command frame the device takes: 4 header bytes, 1152 data bytes, 4 trailer bytes.
constexpr size_t kMaxFrame = 1160;

} // namespace

Els10091Simulator::Els10091Simulator(std::shared_ptr<Els10091Model> model, std::string link)
    : m_model(std::move(model))
    , m_link(std::move(link))
{
}

Els10091Simulator::~Els10091Simulator() { stop(); }

// Calling it on a running simulator changes nothing and returns true. If unplugged beforehand, the
// thread starts without a port and waits for plug().
bool Els10091Simulator::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return true;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        m_error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!m_unplugged && !openPty()) {
        ::close(m_wake);
        m_wake = -1;
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

// The thread needs m_mutex to finish its pass, so the lock is released before the join and taken
// again to close the port. The eventfd is closed last, when the thread no longer polls it.
void Els10091Simulator::stop()
{
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_wake >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
        }
    }
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    closePty();
    if (m_wake >= 0)
        ::close(m_wake);
    m_wake = -1;
}

std::string Els10091Simulator::path() const
{
    if (!m_link.empty())
        return m_link;
    return devicePath();
}

std::string Els10091Simulator::devicePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devicePath;
}

std::string Els10091Simulator::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool Els10091Simulator::openPty()
{
    RawPty pty;
    if (!pty.open(m_link, m_error))
        return false;
    // Both ends stay open here: the slave end lets lineSettings() read the settings, and keeps the
    // master from reporting a hangup when the host closes its side.
    m_master = pty.master;
    m_slave = pty.slave;
    m_devicePath = pty.devicePath;
    m_error.clear();
    return true;
}

// A half-received frame and answers not yet written are lost with the port, so nothing old appears
// after the next plug().
void Els10091Simulator::closePty()
{
    RawPty pty { m_master, m_slave, {} };
    pty.close(m_link);
    m_master = m_slave = -1;
    m_input.clear();
    m_output.clear();
    m_parse = Parse::Hunt;
}

// The running thread owns the port, so the wish is left in a flag and the thread is woken; the
// wait releases m_mutex to let it act. With no thread the port is closed here, and a later start()
// leaves it closed.
void Els10091Simulator::unplug()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wantUnplugged = true;
    if (!m_thread.joinable()) {
        closePty();
        m_unplugged = true;
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_changed.wait(lock, [this] { return m_unplugged || m_stop; });
}

// With no thread, a failed open leaves the simulator unplugged.
void Els10091Simulator::plug()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wantUnplugged = false;
    if (!m_thread.joinable()) {
        m_unplugged = !openPty();
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_changed.wait(lock, [this] { return !m_unplugged || m_stop; });
}

bool Els10091Simulator::unplugged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unplugged;
}

void Els10091Simulator::setPacing(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pacing = on;
}

bool Els10091Simulator::pacing() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pacing;
}

// Reads what is set on the slave end; false while there is no port. A speed outside the list gives
// baud 0, and parity tells only that it is on, not whether it is odd or even.
bool Els10091Simulator::lineSettings(LineSettings& out) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    termios t {};
    if (m_slave < 0 || ::tcgetattr(m_slave, &t) != 0)
        return false;
    switch (::cfgetospeed(&t)) {
    case B1200:
        out.baud = 1200;
        break;
    case B2400:
        out.baud = 2400;
        break;
    case B4800:
        out.baud = 4800;
        break;
    case B9600:
        out.baud = 9600;
        break;
    case B19200:
        out.baud = 19200;
        break;
    case B38400:
        out.baud = 38400;
        break;
    case B57600:
        out.baud = 57600;
        break;
    case B115200:
        out.baud = 115200;
        break;
    default:
        out.baud = 0;
    }
    switch (t.c_cflag & CSIZE) {
    case CS5:
        out.dataBits = 5;
        break;
    case CS6:
        out.dataBits = 6;
        break;
    case CS7:
        out.dataBits = 7;
        break;
    default:
        out.dataBits = 8;
    }
    out.parity = (t.c_cflag & PARENB) != 0;
    out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    // One conversion left on is enough to make this false: ICRNL alone would turn a received 0D
    // into 0A.
    out.raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST)
        && !(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP));
    out.flowControl = (t.c_cflag & CRTSCTS) || (t.c_iflag & (IXON | IXOFF));
    return true;
}

std::vector<Els10091Simulator::LogEntry> Els10091Simulator::log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

// The sequence number and bytesSent() go on, so an entry made after the clearing can't be mistaken
// for an earlier one.
void Els10091Simulator::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
    m_commandFrames = 0;
    m_polls = 0;
}

uint64_t Els10091Simulator::commandFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commandFrames;
}

uint64_t Els10091Simulator::polls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_polls;
}

// True when nothing is unread, half received or still to be sent; an answer held back by a delay
// counts as still to be sent.
bool Els10091Simulator::idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A poll, unlike a byte count, also sees what the kernel has not handed to the line's
    // reader yet: it pushes pending input through first.
    pollfd p { m_master, POLLIN, 0 };
    const bool unread = m_master >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    return !unread && m_input.empty() && m_output.empty();
}

uint64_t Els10091Simulator::bytesSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesSent;
}

size_t Els10091Simulator::outputPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output.size();
}

// The reference holds only until the next addLog() or clearLog(), which may move or remove the
// entries; callers fill in the answer under the same lock.
Els10091Simulator::LogEntry& Els10091Simulator::addLog(const std::string& kind, const Bytes& frame)
{
    // A long run keeps only the most recent entries; the counters go on counting.
    if (m_log.size() >= LogLimit)
        m_log.erase(m_log.begin(), m_log.begin() + static_cast<long>(LogLimit / 4));
    LogEntry e;
    e.seq = ++m_seq;
    e.kind = kind;
    e.frame = frame;
    m_log.push_back(std::move(e));
    return m_log.back();
}

void Els10091Simulator::run()
{
    uint8_t buf[512];
    while (!m_stop) {
        int timeoutMs = 10;
        int master;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A failed open leaves the two flags different, so the next pass tries again while
            // plug() goes on waiting.
            if (m_wantUnplugged != m_unplugged) {
                if (m_wantUnplugged) {
                    closePty();
                    m_unplugged = true;
                } else if (openPty()) {
                    m_unplugged = false;
                }
                m_changed.notify_all();
            }
            writeDue();
            if (!m_input.empty() && Clock::now() - m_lastInput > std::chrono::milliseconds(GapMs))
                dropInput("dropped");
            if (!m_output.empty()) {
                // Cut to whole milliseconds: for a byte due in 3.7 ms the poll waits 3, and the
                // following passes poll with 0 until it is due.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_output.front().at - Clock::now());
                timeoutMs = static_cast<int>(std::clamp<long>(wait.count(), 0, 10));
            }
            master = m_master;
        }
        pollfd p[2] = { { m_wake, POLLIN, 0 }, { master, POLLIN, 0 } };
        const int r = ::poll(p, master >= 0 ? 2 : 1, timeoutMs);
        if (r <= 0)
            continue;
        if (p[0].revents) {
            // Reading sets the eventfd back to 0; otherwise each later poll would return at once.
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(m_wake, &v, sizeof v);
        }
        if (master < 0 || !(p[1].revents & POLLIN))
            continue;
        // Read and handle under the lock, so idle() never sees bytes taken off the line but
        // not answered yet. The master side does not block.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_master != master)
            continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            continue;
        const auto now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) {
            // At 9600 baud a byte takes a byte time on the line, counted from when it was
            // there to be sent (at the latest, now) or the line was free, whichever is later:
            // the first byte of a burst too.
            Clock::time_point at = now;
            // Three bytes read together on a free line are stamped 1, 2 and 3 byte times after
            // now.
            if (m_pacing)
                at = std::max(now, m_inputClock) + ByteTime;
            m_inputClock = at;
            receive(buf[i], at);
        }
        m_lastInput = now;
        writeDue();
    }
}

void Els10091Simulator::dropInput(const char* kind)
{
    if (m_input.size() > 1 || (m_input.size() == 1 && m_input[0] == 0x12))
        addLog(kind, m_input);
    m_input.clear();
    m_parse = Parse::Hunt;
}

void Els10091Simulator::receive(uint8_t byte, Clock::time_point at)
{
    switch (m_parse) {
    case Parse::Hunt:
        if (byte == 0x12) {
            m_input.assign(1, byte);
            m_parse = Parse::Type;
        }
        return;
    case Parse::Type:
        m_input.push_back(byte);
        if (byte == 0x05) {
            ++m_polls;
            LogEntry& e = addLog("poll", m_input);
            m_input.clear();
            m_parse = Parse::Hunt;
            // The stamped time is passed on, so the model's busy time is measured on the line's
            // clock and not on that of the read.
            const Bytes answer = m_model->poll(at);
            e.answered = !answer.empty();
            e.answer = answer;
            send(answer, at);
        } else if (byte == 0x02) {
            m_parse = Parse::Frame;
        } else {
            // The unexpected byte may itself be a start, so 12 12 05 still counts as a poll.
            m_input.clear();
            m_parse = byte == 0x12 ? Parse::Type : Parse::Hunt;
            if (byte == 0x12)
                m_input.assign(1, byte);
        }
        return;
    // The shortest frame is the 8 bytes 12 02 addr cmd 03 L1 L2 04. A 04 without a 03 three bytes
    // before it is kept as data.
    case Parse::Frame:
        m_input.push_back(byte);
        // 12 02 addr cmd data.. 03 L1 L2 04: the frame ends at a 04 three bytes after a 03
        // that follows the command byte.
        if (byte == 0x04 && m_input.size() >= 8 && m_input[m_input.size() - 4] == 0x03) {
            finishCommand(at);
            return;
        }
        if (m_input.size() > kMaxFrame)
            dropInput("dropped");
        return;
    }
}

void Els10091Simulator::finishCommand(Clock::time_point at)
{
    const Bytes frame = std::move(m_input);
    m_input.clear();
    m_parse = Parse::Hunt;
    ++m_commandFrames;
    const size_t n = frame.size();
    uint8_t x = 0;
    // Covers the leading 12 through the 03 and leaves out L1 L2 04. For 12 02 00 49 03 the XOR is
    // 5A, so L1 L2 must be 35 3A.
    for (size_t i = 0; i + 3 < n; ++i)
        x ^= frame[i];
    const bool lrcOk = frame[n - 3] == (0x30 | (x >> 4)) && frame[n - 2] == (0x30 | (x & 0x0F));
    LogEntry& e = addLog("command", frame);
    e.command = frame[3];
    e.lrcOk = lrcOk;
    // Refused before the model sees it, so a reply waiting there and the armed faults stay as they
    // are.
    if (!lrcOk) {
        e.answered = true;
        e.answer = { kNak };
        send(e.answer, at);
        return;
    }
    const Bytes data(frame.begin() + 4, frame.end() - 4);
    const auto answer = m_model->command(frame[2], frame[3], data, at);
    if (!answer.answer)
        return;
    e.answered = true;
    e.answer = { *answer.answer };
    send(e.answer, at + std::chrono::milliseconds(answer.delayMs));
}

// With pacing, a byte is due at least one byte time after the last one sent and the last one
// received. On a free line, a 10-byte reply to a poll that ended at T is due from T + 1 to T + 10
// byte times.
void Els10091Simulator::send(const Bytes& bytes, Clock::time_point at)
{
    for (uint8_t b : bytes) {
        Clock::time_point t = at;
        if (m_pacing) {
            t = std::max({ at, m_outputClock + ByteTime, m_inputClock + ByteTime });
            m_outputClock = t;
        }
        // Never before a byte queued earlier: the line keeps its order.
        if (!m_output.empty())
            t = std::max(t, m_output.back().at);
        m_output.push_back({ t, b });
    }
}

// Takes at most 256 bytes a call. The rest stays due and makes run() poll with 0, so an unpaced
// reply of 1110 bytes needs five calls.
void Els10091Simulator::writeDue()
{
    const auto now = Clock::now();
    uint8_t chunk[256];
    size_t n = 0;
    while (!m_output.empty() && m_output.front().at <= now && n < sizeof chunk) {
        chunk[n++] = m_output.front().byte;
        m_output.pop_front();
    }
    if (n == 0 || m_master < 0)
        return;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(m_master, chunk + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    m_bytesSent += done;
}

} // namespace Sim
