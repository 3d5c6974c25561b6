#include "nfc/elatec/PRS.h"

#include "Log.h"
#include "SerialPort.h"
#include "String.h"
#include "nfc/SensitiveExchange.h"

#include <syslog.h>

#include <atomic>
#include <stdexcept>

namespace {

std::atomic<int> probeTimeoutMs{100};

class SerialLine : public PRS::Port {
public:
    explicit SerialLine(const std::string& device)
    {
        // A failure shows in the exchanges; the port keeps its error text.
        m_port.open(device, 115200, -1, 8, 1, 0);
    }
    int writeBytes(const PRS::Bytes& data) override { return m_port.writeBytes(data); }
    PRS::Bytes readBytes(size_t count) override { return m_port.readBytes(count); }
    std::string getline() override { return m_port.getline(); }
    bool setReadTimeout(int ms) override { return m_port.setReadTimeout(ms); }
    bool setLowLatency(bool on) override { return m_port.setLowLatency(on); }

private:
    SerialPort m_port;
};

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
    m_port->setReadTimeout(1000);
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

int PRS::detectMode()
{
    Log::debug("[PRS] Detecting Elatec communication mode...");
    m_port->setReadTimeout(probeTimeoutMs.load());
    const Bytes probe{0x00, 0x05};
    const Bytes probeCrc{0x00, 0x05, 0x15, 0xA7};
    Bytes answer;
    int mode = Undetected;
    if (xferBinary(probe, answer) == 0) {
        Log::debug("[PRS] Detected : Binary (w/out CRC)");
        mode = Binary;
    } else if (xferBinary(probeCrc, answer) == 0) {
        Log::debug("[PRS] Detected : Binary (w/ CRC)");
        mode = BinaryCrc;
    } else if (xferAscii(probe, answer) == 0) {
        Log::debug("[PRS] Detected : ASCII (w/out CRC)");
        mode = Ascii;
    } else if (xferAscii(probeCrc, answer) == 0) {
        Log::debug("[PRS] Detected : ASCII (w/ CRC)");
        mode = AsciiCrc;
    } else {
        Log::debug("[PRS] ERROR: Could not detect Elatec communication mode");
    }
    m_port->setReadTimeout(1000);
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

int PRS::xferBinary(const Bytes& frame, Bytes& answer)
{
    Bytes out{static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8)};
    out.insert(out.end(), frame.begin(), frame.end());
    frameLine('>', out.size(), debugEnabled() ? String::toHex(out) : std::string());
    if (m_port->writeBytes(out) <= 0)
        return -1;
    const Bytes length = m_port->readBytes(2);
    if (length.size() < 2)
        return -1;
    const size_t n = length[0] | (length[1] << 8);
    Bytes in = n ? m_port->readBytes(n) : Bytes{};
    if (in.empty())
        return -1;
    answer = std::move(in);
    frameLine('<', answer.size(), debugEnabled() ? String::toHex(answer) : std::string());
    return 0;
}

int PRS::xferAscii(const Bytes& frame, Bytes& answer)
{
    const std::string text = String::toHex(frame) + "\r";
    // The count includes the CR; the line shows the text without it.
    frameLine('>', text.size(), text.substr(0, text.size() - 1));
    if (m_port->writeBytes(text.size() ? Bytes(text.begin(), text.end()) : Bytes{}) <= 0)
        return -1;
    const std::string line = m_port->getline();
    if (line.empty())
        return -1;
    frameLine('<', line.size(), line);
    try {
        answer = String::fromHex(line);
    } catch (const std::invalid_argument& e) {
        Log::error("[PRS] ERROR: xferAscii() Exception : %s", e.what());
        return -1;
    }
    return 0;
}
