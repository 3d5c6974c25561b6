/*
 * Drives a Linux terminal device as a raw serial line through termios and ioctl; the public class
 * forwards its calls to impl, which owns the descriptor. open() saves the line's settings,
 * installs its own through configure() and then switches to blocking reads; close() puts the saved
 * ones back. Received bytes come in through rawRead(), and one byte that getline() took too early
 * waits in m_held for the next read. Nothing here locks, so calls from several threads must be
 * serialised by the caller.
 */
#include "SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kBlockRead = 250;

struct SpeedEntry {
    unsigned int baud;
    speed_t code;
};

// Speeds below 9600 are not offered: every baud rate not listed maps to 9600, and every
// speed code not listed reads back as 9600.
constexpr SpeedEntry kSpeeds[] = {
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// A negative rate passed to open() or configure() arrives as a huge unsigned number, matches no
// entry and gives B9600. Callers get no sign of that fallback; getBaudrate() shows the speed in
// force.
speed_t speedCode(unsigned int baud)
{
    for (const auto& s : kSpeeds)
        if (s.baud == baud)
            return s.code;
    return B9600;
}

// Never returns 0, which SetRTS() depends on when it divides by the result.
unsigned int baudOf(speed_t code)
{
    for (const auto& s : kSpeeds)
        if (s.code == code)
            return s.baud;
    return 9600;
}

// Turns milliseconds into the termios pair that governs a blocking read. For example, 250 gives 2
// tenths, 50 divides to 0 and is raised to 1, and 60000 gives 600 and is cut to 255. A negative
// value other than -1 also ends at 1 tenth.
void applyTimeout(termios& t, int timeout)
{
    if (timeout == -1) {
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else if (timeout == 0) {
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    } else {
        // VTIME counts tenths of a second: 100 ms resolution, 0.1 s to 25.5 s.
        int tenths = std::clamp(timeout / 100, 1, 255);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = static_cast<cc_t>(tenths);
    }
}

}  // namespace

class SerialPort::impl {
public:
    ~impl() { close(); }

    bool open(const std::string& device, int baud, int timeout, int dataBits, int stopBits, int parity)
    {
        // An open port is closed first, so its line gets its settings back before m_saved is
        // overwritten.
        if (m_fd >= 0 && !close())
            return false;
        // Opened non-blocking: a line whose settings lack CLOCAL would otherwise block the
        // open until carrier detect. configure() sets CLOCAL; then the descriptor goes back
        // to blocking reads, which VMIN/VTIME govern.
        int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            setError(errno);
            return false;
        }
        // Taken before anything is changed, since close() and the failure path below write it
        // back. A path that is not a terminal also fails here.
        if (::tcgetattr(fd, &m_saved) != 0) {
            setError(errno);
            ::close(fd);
            return false;
        }
        // configure() works on m_fd, so the descriptor is stored before the setup has succeeded
        // and reset to -1 if it fails.
        m_fd = fd;
        m_held = -1;
        m_partner = -1;
        bool ok = configure(baud, timeout, dataBits, stopBits, parity);
        if (ok) {
            int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
                setError(errno);
                ok = false;
            }
        }
        if (!ok) {
            ::tcsetattr(fd, TCSANOW, &m_saved);
            ::close(fd);
            m_fd = -1;
        }
        return ok;
    }

    bool close()
    {
        if (m_fd < 0)
            return true;
        ::tcsetattr(m_fd, TCSANOW, &m_saved);  // best effort: the line may be gone
        int r = ::close(m_fd);
        // Copied at once, as later calls may change errno. The descriptor counts as gone even
        // after an error: Linux releases the number anyway, and a second close could hit a file
        // opened since.
        int e = errno;
        m_fd = -1;
        m_held = -1;
        m_partner = -1;
        if (r != 0) {
            setError(e);
            return false;
        }
        return true;
    }

    // Replaces the whole line setup at once, without waiting for queued output; call drain() first
    // where those bytes must leave with the old settings.
    bool configure(int baud, int timeout, int dataBits, int stopBits, int parity)
    {
        // Starting from zero is what makes the line raw: line editing, echo, signal characters,
        // CR/LF translation and XON/XOFF all stay off, whatever the line had before.
        std::memset(&m_working, 0, sizeof m_working);
        switch (dataBits) {
        case 5: m_working.c_cflag |= CS5; break;
        case 6: m_working.c_cflag |= CS6; break;
        case 7: m_working.c_cflag |= CS7; break;
        default: m_working.c_cflag |= CS8; break;
        }
        if (stopBits == 2)
            m_working.c_cflag |= CSTOPB;
        if (parity == 1)
            m_working.c_cflag |= PARENB;
        else if (parity == 2)
            m_working.c_cflag |= PARENB | PARODD;
        speed_t code = speedCode(static_cast<unsigned int>(baud));
        ::cfsetispeed(&m_working, code);
        ::cfsetospeed(&m_working, code);
        // CREAD turns the receiver on. Hardware flow control stays off, which leaves RTS to
        // SetRTS().
        m_working.c_cflag |= CLOCAL | CREAD;
        m_working.c_cflag &= ~CRTSCTS;
        m_working.c_iflag = IGNPAR;
        applyTimeout(m_working, timeout);
        // Input received under the old settings is thrown away before the new ones apply; the held
        // byte stems from that input too and is dropped on success.
        if (::tcflush(m_fd, TCIFLUSH) != 0 || ::tcsetattr(m_fd, TCSANOW, &m_working) != 0) {
            setError(errno);
            return false;
        }
        m_held = -1;
        return true;
    }

    bool write(uint8_t byte) { return rawWrite(&byte, 1) == 1; }

    // Empty input gives the same 0 as a failure, and error() cannot tell them apart while it still
    // holds an older number.
    int writeBytes(const uint8_t* data, size_t n)
    {
        if (n == 0)
            return 0;
        ssize_t r = rawWrite(data, n);
        return r < 0 ? 0 : static_cast<int>(r);
    }

    int read()
    {
        m_partner = -1;
        if (m_held >= 0)
            return takeHeld();
        uint8_t b;
        ssize_t r = rawRead(&b, 1);
        // The byte is widened from unsigned, so 0xFF comes back as 255 and cannot be taken for -1.
        return r == 1 ? b : -1;
    }

    // The time-out restarts with each rawRead(), so it limits the gap between bytes and not the
    // whole call: with 200 ms set and a byte every 150 ms, 10 bytes take about 1.5 s and still
    // arrive in full.
    std::vector<uint8_t> readBytes(size_t count)
    {
        std::vector<uint8_t> buf;
        if (count == 0)
            return buf;
        m_partner = -1;
        buf.resize(count);
        size_t got = 0;
        if (m_held >= 0)
            buf[got++] = static_cast<uint8_t>(takeHeld());
        while (got < count) {
            ssize_t r = rawRead(buf.data() + got, count - got);
            // A failure gives up the bytes gathered so far, the held one included.
            if (r < 0) {
                setError(errno);
                return {};
            }
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        buf.resize(got);
        return buf;
    }

    template <typename Buffer>
    int readBlock(Buffer& buffer)
    {
        m_partner = -1;
        buffer.assign(kBlockRead, 0);
        auto* p = reinterpret_cast<uint8_t*>(buffer.data());
        size_t got = 0;
        if (m_held >= 0) {
            // The kept byte already answers this read; add only what is waiting, so the
            // call does not block for more.
            p[got++] = static_cast<uint8_t>(takeHeld());
            int waiting = 0;
            if (::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0) {
                // At most 249 bytes fit behind the held one. A failure here is not reported,
                // because the held byte is already a result.
                ssize_t r = rawRead(p + got, std::min<size_t>(static_cast<size_t>(waiting), kBlockRead - got));
                if (r > 0)
                    got += static_cast<size_t>(r);
            }
        } else {
            ssize_t r = rawRead(p, kBlockRead);
            if (r < 0) {
                setError(errno);
                buffer.assign(kBlockRead, 0);
                return 0;
            }
            got = static_cast<size_t>(r);
        }
        buffer.resize(got);
        return static_cast<int>(got);
    }

    // Ends at the first CR or LF, then looks for the other half of a pair. If OK CR LF arrives in
    // one piece, the LF is swallowed; with OK CR A, the A goes to m_held; with OK CR alone, LF is
    // noted in m_partner. CR CR is two line ends: the second CR is held and gives an empty line
    // next. The result does not show whether a line end or a time-out finished it.
    std::string getline()
    {
        std::string line;
        // The partner of the previous line end may come a moment after it, in a later read:
        // as the first byte of this line it still belongs to that line end.
        const int latePartner = m_partner;
        // The copy above has to come first, because read() resets this field on each call.
        m_partner = -1;
        bool first = true;
        while (true) {
            int c = read();
            if (c < 0)
                return line;
            // Drops one byte at most. c is not negative here, so a latePartner of -1 matches
            // nothing.
            if (first && c == latePartner) {
                first = false;
                continue;
            }
            first = false;
            if (c == '\r' || c == '\n') {
                const int partner = c == '\r' ? '\n' : '\r';
                int waiting = 0;
                // Asks before reading: with nothing waiting, a read would block although the line
                // is already complete.
                if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
                    setError(errno);
                    return line;
                }
                if (waiting > 0) {
                    uint8_t next;
                    if (rawRead(&next, 1) == 1 && next != partner)
                        m_held = next;
                } else {
                    m_partner = partner;
                }
                return line;
            }
            line.push_back(static_cast<char>(c));
        }
    }

    bool getline(std::string& line, char delimiter)
    {
        m_partner = -1;
        while (true) {
            int c = read();
            if (c < 0)
                return false;
            // c lies in 0..255 while char may be signed, hence the conversion. The test precedes
            // the CR/LF skip, so either of them can serve as the delimiter.
            if (c == static_cast<uint8_t>(delimiter))
                return true;
            if (c == '\r' || c == '\n')
                continue;
            line.push_back(static_cast<char>(c));
        }
    }

    int available()
    {
        int waiting = 0;
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
            setError(errno);
            return 0;
        }
        // FIONREAD counts only what the driver still holds, so the byte getline() already took is
        // added.
        return waiting + (m_held >= 0 ? 1 : 0);
    }

    bool getBaudrate(unsigned int& baud)
    {
        termios t;
        if (!getAttr(t))
            return false;
        baud = baudOf(::cfgetospeed(&t));
        return true;
    }

    bool setBaudrate(unsigned int baud)
    {
        termios t;
        if (!getAttr(t))
            return false;
        speed_t code = speedCode(baud);
        ::cfsetispeed(&t, code);
        ::cfsetospeed(&t, code);
        return setAttr(t);
    }

    bool getReadTimeout(int* timeout)
    {
        termios t;
        if (!getAttr(t))
            return false;
        if (!timeout)
            return true;
        // Shows the rounded value: 250 set earlier reads back as 200. For a VMIN/VTIME pair that
        // fits neither case, *timeout keeps its old value.
        if (t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0)
            *timeout = -1;
        else if (t.c_cc[VMIN] == 0)
            *timeout = t.c_cc[VTIME] * 100;
        return true;
    }

    bool setReadTimeout(int timeout)
    {
        termios t;
        if (!getAttr(t))
            return false;
        applyTimeout(t, timeout);
        return setAttr(t);
    }

    bool getLowLatency(bool& on)
    {
        serial_struct s{};
        if (::ioctl(m_fd, TIOCGSERIAL, &s) != 0) {
            setError(errno);
            return false;
        }
        on = (s.flags & ASYNC_LOW_LATENCY) != 0;
        return true;
    }

    bool setLowLatency(bool on)
    {
        // Read first because TIOCSSERIAL takes the whole structure, not just the flag.
        serial_struct s{};
        if (::ioctl(m_fd, TIOCGSERIAL, &s) != 0) {
            setError(errno);
            return false;
        }
        if (on)
            s.flags |= ASYNC_LOW_LATENCY;
        else
            s.flags &= ~ASYNC_LOW_LATENCY;
        if (::ioctl(m_fd, TIOCSSERIAL, &s) != 0) {
            setError(errno);
            return false;
        }
        return true;
    }

    bool flush()
    {
        // Cleared before the system call, so the held byte is gone even when tcflush fails. Unsent
        // output is discarded along with the input.
        m_held = -1;
        if (::tcflush(m_fd, TCIOFLUSH) != 0) {
            setError(errno);
            return false;
        }
        return true;
    }

    bool drain()
    {
        int r;
        do
            r = ::tcdrain(m_fd);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            setError(errno);
            return false;
        }
        return true;
    }

    // TIOCMSET sets the modem lines as a group, so their current state is read first and only the
    // RTS bit is changed. For a half-duplex exchange, call with true, write, then call with false.
    bool SetRTS(bool on)
    {
        int lines = 0;
        if (::ioctl(m_fd, TIOCMGET, &lines) != 0) {
            setError(errno);
            return false;
        }
        if (on) {
            lines |= TIOCM_RTS;
            if (::ioctl(m_fd, TIOCMSET, &lines) != 0) {
                setError(errno);
                return false;
            }
            return true;
        }
        int rts = TIOCM_RTS;
        if (::ioctl(m_fd, TIOCMBIS, &rts) != 0) {
            setError(errno);
            return false;
        }
        // Spin on the transmitter-empty bit so RTS falls right after the last stop bit,
        // but only for as long as the queued bytes can take at this speed (12 bits a
        // character at most) plus a margin: a driver that never reports empty must not
        // hang the caller. The bus is released in that case all the same.
        int queued = 0;
        if (::ioctl(m_fd, TIOCOUTQ, &queued) != 0 || queued < 0)
            queued = 0;
        termios t;
        unsigned int baud = ::tcgetattr(m_fd, &t) == 0 ? baudOf(::cfgetospeed(&t)) : 9600;
        // With 99 bytes queued at 9600 baud, 100 characters of 12 bits take 125 ms; doubled and
        // with the margin added, the limit is 350 ms.
        auto budget = std::chrono::microseconds(static_cast<long long>(queued + 1) * 12 * 1000000 / baud) * 2 +
                      std::chrono::milliseconds(100);
        auto deadline = std::chrono::steady_clock::now() + budget;
        int timedOut = 0;
        while (true) {
            unsigned int lsr = 0;
            if (::ioctl(m_fd, TIOCSERGETLSR, &lsr) != 0) {
                setError(errno);
                return false;
            }
            if (lsr & TIOCSER_TEMT)
                break;
            // Running out of time only sets a flag, so RTS is still lowered below before the call
            // returns false with ETIMEDOUT.
            if (std::chrono::steady_clock::now() > deadline) {
                timedOut = ETIMEDOUT;
                break;
            }
        }
        lines &= ~TIOCM_RTS;
        if (::ioctl(m_fd, TIOCMSET, &lines) != 0) {
            setError(errno);
            return false;
        }
        if (timedOut) {
            setError(timedOut);
            return false;
        }
        return true;
    }

    void setError(int e) { m_error = e; }
    int error() const { return m_error; }
    int fd() const { return m_fd; }

private:
    int takeHeld()
    {
        int c = m_held;
        m_held = -1;
        return c;
    }

    // A signal restarts the read and with it the time-out. Errors are left to the caller:
    // readBytes() records them, read() treats them like a time-out.
    ssize_t rawRead(uint8_t* p, size_t n)
    {
        ssize_t r;
        do
            r = ::read(m_fd, p, n);
        while (r < 0 && errno == EINTR);
        return r;
    }

    ssize_t rawWrite(const uint8_t* p, size_t n)
    {
        ssize_t r;
        do
            r = ::write(m_fd, p, n);
        while (r < 0 && errno == EINTR);
        if (r < 0)
            setError(errno);
        return r;
    }

    bool getAttr(termios& t)
    {
        if (::tcgetattr(m_fd, &t) != 0) {
            setError(errno);
            return false;
        }
        return true;
    }

    bool setAttr(const termios& t)
    {
        if (::tcsetattr(m_fd, TCSANOW, &t) != 0) {
            setError(errno);
            return false;
        }
        return true;
    }

    int m_fd = -1;
    termios m_saved{};
    termios m_working{};
    // Success does not clear it, so it has meaning only after a call has reported failure.
    int m_error = 0;
    // A byte read after a line end to look for its CR/LF partner that turned out to
    // belong to the next answer; every read operation hands it out first.
    int m_held = -1;
    // The partner of the last line end when it had not arrived yet: the next getline drops
    // it as its first byte. Any other read operation forgets it.
    int m_partner = -1;
};

SerialPort::SerialPort() : m_impl(std::make_unique<impl>()) {}
// Defaulted here because unique_ptr needs the complete impl to delete it.
SerialPort::~SerialPort() = default;

bool SerialPort::open(const std::string& device, int baud, int timeout, int dataBits, int stopBits, int parity)
{
    return m_impl->open(device, baud, timeout, dataBits, stopBits, parity);
}
bool SerialPort::close() { return m_impl->close(); }
bool SerialPort::configure(int baud, int timeout, int dataBits, int stopBits, int parity)
{
    return m_impl->configure(baud, timeout, dataBits, stopBits, parity);
}
bool SerialPort::write(uint8_t byte) { return m_impl->write(byte); }
int SerialPort::writeBytes(const std::string& data)
{
    return m_impl->writeBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
int SerialPort::writeBytes(const std::vector<uint8_t>& data) { return m_impl->writeBytes(data.data(), data.size()); }
int SerialPort::read() { return m_impl->read(); }
std::vector<uint8_t> SerialPort::readBytes(size_t count) { return m_impl->readBytes(count); }
int SerialPort::readBytes(std::string& buffer) { return m_impl->readBlock(buffer); }
int SerialPort::readBytes(std::vector<uint8_t>& buffer) { return m_impl->readBlock(buffer); }
std::string SerialPort::getline() { return m_impl->getline(); }
bool SerialPort::getline(std::string& line, char delimiter) { return m_impl->getline(line, delimiter); }
int SerialPort::available() { return m_impl->available(); }
bool SerialPort::getBaudrate(unsigned int& baud) { return m_impl->getBaudrate(baud); }
bool SerialPort::setBaudrate(unsigned int baud) { return m_impl->setBaudrate(baud); }
bool SerialPort::getReadTimeout(int* timeout) { return m_impl->getReadTimeout(timeout); }
bool SerialPort::setReadTimeout(int timeout) { return m_impl->setReadTimeout(timeout); }
bool SerialPort::getLowLatency(bool& on) { return m_impl->getLowLatency(on); }
bool SerialPort::setLowLatency(bool on) { return m_impl->setLowLatency(on); }
bool SerialPort::flush() { return m_impl->flush(); }
bool SerialPort::drain() { return m_impl->drain(); }
bool SerialPort::SetRTS(bool on) { return m_impl->SetRTS(on); }
int SerialPort::error() const { return m_impl->error(); }
std::string SerialPort::errorStr() const { return std::strerror(m_impl->error()); }
int SerialPort::getUnderlying() const { return m_impl->fd(); }
