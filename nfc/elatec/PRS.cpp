#include "nfc/elatec/PRS.h"

#include "Log.h"
#include "SerialPort.h"
#include "String.h"
#include "nfc/SensitiveExchange.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

namespace {

std::atomic<int> probeTimeoutMs{100};
std::atomic<int> exchangeTimeoutMs{1000};

class SerialLine : public PRS::Port {
public:
    explicit SerialLine(const std::string& device)
    {
        // A failure shows in the exchanges; the port keeps its error text.
        m_port.open(device, 115200, -1, 8, 1, 0);
    }
    int writeBytes(const PRS::Bytes& data) override { return m_port.writeBytes(data); }
    int readSome(PRS::Bytes& data) override
    {
        // One read takes whatever has arrived: a whole answer usually costs one system call.
        const int n = m_port.readBytes(m_block);
        if (n > 0) {
            data.insert(data.end(), m_block.begin(), m_block.end());
            return n;
        }
        // A time-out leaves the block empty; a failed read fills it with zero bytes.
        return m_block.empty() ? 0 : -1;
    }
    bool flush() override { return m_port.flush(); }
    bool setReadTimeout(int ms) override { return m_port.setReadTimeout(ms); }
    bool setLowLatency(bool on) override { return m_port.setLowLatency(on); }

private:
    SerialPort m_port;
    PRS::Bytes m_block;
};

bool isLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

// The longest answer line: a binary frame's worth of hex digits. A line that grows past it
// without an end is noise.
constexpr size_t kMaxLine = 2 * 0xFFFF;

// The hex text of every frame is built only when a debug line can be written at all.
bool debugEnabled() { return (setlogmask(0) & LOG_MASK(LOG_DEBUG)) != 0; }

// Frames can carry key entries, session keys and passwords: inside a sensitive exchange only
// the count reaches the log.
void frameLine(char direction, size_t count, const std::string& text)
{
    if (!debugEnabled())
        return;
    if (NFC::SensitiveExchange::active())
        Log::debug("[PRS] %c (%02d) %s", direction, static_cast<int>(count), NFC::SensitiveExchange::Marker);
    else
        Log::debug("[PRS] %c (%02d) %s", direction, static_cast<int>(count), text.c_str());
}

} // namespace

PRS::PRS(const std::string& device, int mode) : m_port(std::make_unique<SerialLine>(device)) { init(mode); }

PRS::PRS(std::unique_ptr<Port> port, int mode) : m_port(std::move(port)) { init(mode); }

PRS::~PRS() = default;

void PRS::init(int mode)
{
    m_mode = mode;
    m_timeout = exchangeTimeoutMs.load();
    m_port->setReadTimeout(m_timeout);
    // A pty or a plain UART has no low-latency flag; that only costs speed.
    m_port->setLowLatency(true);
    if (m_mode == Detect)
        m_mode = detectMode();
}

uint16_t PRS::CRC(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

uint16_t PRS::CRC(const Bytes& data)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data)
        crc = CRC(crc, b);
    return crc;
}

void PRS::setProbeTimeout(int ms) { probeTimeoutMs.store(ms); }

int PRS::probeTimeout() { return probeTimeoutMs.load(); }

void PRS::setExchangeTimeout(int ms) { exchangeTimeoutMs.store(ms); }

int PRS::exchangeTimeout() { return exchangeTimeoutMs.load(); }

int PRS::detectMode()
{
    Log::debug("[PRS] Detecting Elatec communication mode...");
    m_timeout = probeTimeoutMs.load();
    m_port->setReadTimeout(m_timeout);
    const Bytes probe{0x00, 0x05};
    const Bytes probeCrc{0x00, 0x05, 0x15, 0xA7};
    Bytes answer;
    int mode = Undetected;
    // A reader ignores probes in a format other than its own, so an answer that comes after
    // the time-out still tells the format; it must not be read as the next probe's answer.
    if (xferBinary(probe, answer) == 0 || answeredLate(true)) {
        Log::debug("[PRS] Detected : Binary (w/out CRC)");
        mode = Binary;
    } else if (xferBinary(probeCrc, answer) == 0 || answeredLate(true)) {
        Log::debug("[PRS] Detected : Binary (w/ CRC)");
        mode = BinaryCrc;
    } else if (xferAscii(probe, answer) == 0 || answeredLate(false)) {
        Log::debug("[PRS] Detected : ASCII (w/out CRC)");
        mode = Ascii;
    } else if (xferAscii(probeCrc, answer) == 0 || answeredLate(false)) {
        Log::debug("[PRS] Detected : ASCII (w/ CRC)");
        mode = AsciiCrc;
    } else {
        Log::debug("[PRS] ERROR: Could not detect Elatec communication mode");
    }
    m_timeout = exchangeTimeoutMs.load();
    m_port->setReadTimeout(m_timeout);
    return mode;
}

int PRS::xfer(uint16_t code, const Bytes* request, Bytes* response)
{
    Bytes frame{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    if (request)
        frame.insert(frame.end(), request->begin(), request->end());
    // Mode 255 (nothing detected) falls back to plain ASCII, without CRC.
    const bool crcMode = m_mode == AsciiCrc || m_mode == BinaryCrc;
    if (crcMode) {
        const uint16_t crc = CRC(frame);
        frame.push_back(static_cast<uint8_t>(crc));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
    }
    Bytes answer;
    const int r = (m_mode == Binary || m_mode == BinaryCrc) ? xferBinary(frame, answer) : xferAscii(frame, answer);
    if (r != 0)
        return -1;
    if (crcMode) {
        // Result byte and both CRC bytes must be there.
        if (answer.size() < 3)
            return -1;
        const uint16_t received = static_cast<uint16_t>(answer[answer.size() - 2] | (answer.back() << 8));
        answer.resize(answer.size() - 2);
        if (CRC(answer) != received)
            return -2;
    }
    if (answer.empty())
        return -1;
    if (response)
        response->assign(answer.begin() + 1, answer.end());
    return answer[0];
}

void PRS::settle(Bytes& late)
{
    // The last answer is late or incomplete: wait until the line has been quiet for a
    // time-out, so that its rest is not read as the next answer. A line that never stops
    // talking is given up on after a few time-outs.
    const auto deadline = std::chrono::steady_clock::now() + 3 * std::chrono::milliseconds(m_timeout);
    while (std::chrono::steady_clock::now() < deadline && late.size() <= kMaxLine) {
        if (m_port->readSome(late) <= 0)
            break;
    }
    m_unsettled = false;
}

void PRS::prepare()
{
    if (m_unsettled) {
        Bytes scrap;
        settle(scrap);
    }
    m_input.clear();
    // One system call less per exchange on a clean line; the first request, and every one
    // after an answer that was late, short, long or missing, still starts from an empty line.
    if (!m_clean)
        m_port->flush();
    m_clean = false;
}

bool PRS::answeredLate(bool binary)
{
    if (!m_unsettled)
        return false;
    Bytes late = std::move(m_input);
    m_input.clear();
    settle(late);
    if (binary) {
        if (late.size() < 2)
            return false;
        const size_t n = late[0] | (late[1] << 8);
        return n > 0 && late.size() >= 2 + n;
    }
    const auto start = std::find_if_not(late.begin(), late.end(), isLineEnd);
    const auto end = std::find_if(start, late.end(), isLineEnd);
    if (start == end || end == late.end())
        return false;
    try {
        String::fromHex(std::string(start, end));
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

bool PRS::send(const Bytes& bytes)
{
    prepare();
    m_noAnswer = m_port->writeBytes(bytes) <= 0;
    return !m_noAnswer;
}

PRS::Read PRS::fill(size_t n)
{
    while (m_input.size() < n) {
        const int r = m_port->readSome(m_input);
        if (r < 0)
            return Read::Failed;
        if (r == 0)
            return Read::TimedOut;
    }
    return Read::Done;
}

PRS::Read PRS::readLine(std::string& line)
{
    size_t scanned = 0;
    while (true) {
        // A line end in front of the text is stray: the late half of the last pair, or noise.
        while (!m_input.empty() && isLineEnd(m_input.front())) {
            m_input.erase(m_input.begin());
            scanned = 0;
        }
        const auto end = std::find_if(m_input.begin() + scanned, m_input.end(), isLineEnd);
        if (end != m_input.end()) {
            line.assign(m_input.begin(), end);
            // Its partner, when already here, goes with it; later it is skipped as above.
            auto next = end + 1;
            if (next != m_input.end() && isLineEnd(*next) && *next != *end)
                ++next;
            m_input.erase(m_input.begin(), next);
            return Read::Done;
        }
        scanned = m_input.size();
        if (scanned > kMaxLine) {
            m_input.clear();
            return Read::Overlong;
        }
        const int r = m_port->readSome(m_input);
        if (r <= 0) {
            line.assign(m_input.begin(), m_input.end());
            m_input.clear();
            return r < 0 ? Read::Failed : Read::TimedOut;
        }
    }
}

int PRS::xferBinary(const Bytes& frame, Bytes& answer)
{
    Bytes out{static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8)};
    out.insert(out.end(), frame.begin(), frame.end());
    frameLine('>', out.size(), debugEnabled() ? ::Log::cutHex(out) : std::string());
    if (!send(out))
        return -1;
    Read r = fill(2);
    if (r != Read::Done) {
        m_noAnswer = r == Read::Failed || m_input.empty();
        m_unsettled = true;
        return -1;
    }
    const size_t n = m_input[0] | (m_input[1] << 8);
    r = fill(2 + n);
    if (r == Read::Failed) {
        m_noAnswer = true;
        return -1;
    }
    // A short answer is taken as it came; more bytes than announced are not ours. Either
    // way the line has to settle before the next request.
    m_unsettled = m_input.size() != 2 + n;
    const size_t got = std::min(m_input.size(), 2 + n);
    Bytes in(m_input.begin() + 2, m_input.begin() + static_cast<std::ptrdiff_t>(got));
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(got));
    if (in.empty())
        return -1;
    m_clean = !m_unsettled;
    answer = std::move(in);
    frameLine('<', answer.size(), debugEnabled() ? ::Log::cutHex(answer) : std::string());
    return 0;
}

int PRS::xferAscii(const Bytes& frame, Bytes& answer)
{
    const std::string text = String::toHex(frame) + "\r";
    // The count includes the CR; the line shows the text without it.
    frameLine('>', text.size(), text.substr(0, text.size() - 1));
    if (!send(Bytes(text.begin(), text.end())))
        return -1;
    std::string line;
    const Read r = readLine(line);
    if (r != Read::Done) {
        m_noAnswer = r == Read::Failed || (r == Read::TimedOut && line.empty());
        m_unsettled = true;
        if (r != Read::TimedOut)
            return -1;
    } else if (!m_input.empty()) {
        // More than one line came back: the line has to settle before the next request.
        m_unsettled = true;
    }
    if (line.empty())
        return -1;
    // A line end's partner may still be on its way; the next answer skips it.
    m_clean = r == Read::Done && !m_unsettled;
    frameLine('<', line.size(), line);
    try {
        answer = String::fromHex(line);
    } catch (const std::invalid_argument& e) {
        Log::error("[PRS] ERROR: xferAscii() Exception : %s", e.what());
        return -1;
    }
    return 0;
}
