/*
 * Plays a reader on a pseudo-terminal with one thread. run() polls the master side and hands bytes
 * to receive(), which cuts them into requests by length prefix or line end; frame() checks the CRC
 * and applies the core's faults, handle() works out the answer on the shared ReaderCore, and
 * send() frames it. The descriptors and the input buffer have no lock, because they belong to the
 * thread between start() and the join in stop(). m_mutex guards the strings and status bytes that
 * other threads read or set.
 */
#include "sim/twn4/Twn4Simulator.h"

#include "sim/common/RawPty.h"

#include "String.h"
#include "nfc/elatec/PRS.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace Sim {

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Low byte first: 0x0102 is appended as 02 01. The value must fit in 16 bits, as higher bits are
// cut off.
void le16(NFC::Bytes& b, size_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The caller must have checked that four bytes exist from at. The top byte is widened first
// because shifting it by 24 could overflow a signed int.
uint32_t le32(const NFC::Bytes& p, size_t at)
{
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

// Result bytes of the simulated reader.
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kUnknownFunction = 0x01;
constexpr uint8_t kBadParameters = 0x02;

NFC::Bytes ok() { return NFC::Bytes{kOk}; }

// A refusal by the core still carries kOk: 00 00 means no result, while a malformed request gets a
// lone kBadParameters byte.
NFC::Bytes flag(bool on) { return NFC::Bytes{kOk, static_cast<uint8_t>(on ? 1 : 0)}; }

} // namespace

Twn4Simulator::Twn4Simulator(std::shared_ptr<ReaderCore> core, int mode, std::string link)
    : m_core(std::move(core)), m_mode(mode), m_link(std::move(link))
{
}

Twn4Simulator::~Twn4Simulator() { stop(); }

bool Twn4Simulator::start()
{
    if (m_mode != 1 && m_mode != 2 && m_mode != 17 && m_mode != 18) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = "mode must be 1, 2, 17 or 18";
        return false;
    }
    // An unplugged core is no failure: the thread starts without a pty, and run() opens one once
    // the core is plugged in.
    if (!m_core->unplugged() && !openPty())
        return false;
    m_stop = false;
    // The previous thread must have been joined by stop(), since assigning to a joinable
    // std::thread ends the program.
    m_thread = std::thread([this] { run(); });
    return true;
}

void Twn4Simulator::stop()
{
    m_stop = true;
    // The join must come before closePty(), which changes the descriptors and the buffer the
    // thread works with.
    if (m_thread.joinable())
        m_thread.join();
    closePty();
}

std::string Twn4Simulator::path() const
{
    if (!m_link.empty())
        return m_link;
    return devicePath();
}

std::string Twn4Simulator::devicePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_devicePath;
}

std::string Twn4Simulator::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void Twn4Simulator::setPowerOnStatus(uint8_t s1, uint8_t s2)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_powerOnS1 = s1;
    m_powerOnS2 = s2;
}

bool Twn4Simulator::openPty()
{
    RawPty pty;
    std::string error;
    if (!pty.open(m_link, error)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
        return false;
    }
    m_master = pty.master;
    m_slave = pty.slave;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devicePath = pty.devicePath;
    m_error.clear();
    return true;
}

void Twn4Simulator::closePty()
{
    RawPty pty { m_master, m_slave, {} };
    pty.close(m_link);
    // The -1 tells run() to open a new pty. Clearing the input keeps half a request from before an
    // unplug from joining the first bytes of the next connection.
    m_master = m_slave = -1;
    m_input.clear();
}

void Twn4Simulator::run()
{
    uint8_t buf[4096];
    while (!m_stop) {
        if (m_core->unplugged()) {
            if (m_master >= 0)
                closePty();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (m_master < 0 && !openPty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd p{m_master, POLLIN, 0};
        // The 10 ms limit lets the loop notice m_stop, an unplug and the input gap while the line
        // is idle.
        const int r = ::poll(&p, 1, 10);
        // Done before poll's result is tested, so that a partial request is dropped on an idle
        // line too, and before read(), so that late bytes cannot complete it.
        if (!m_input.empty() && nowMs() - m_lastInputMs > GapMs) {
            m_input.clear();
            ++m_dropped;
        }
        if (r <= 0 || !(p.revents & POLLIN))
            continue;
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0)
            receive(buf, static_cast<size_t>(n));
    }
}

void Twn4Simulator::receive(const uint8_t* data, size_t n)
{
    const int64_t now = nowMs();
    // The gap is measured from the previous chunk, so m_lastInputMs must be renewed after this
    // test, not before.
    if (!m_input.empty() && now - m_lastInputMs > GapMs) {
        m_input.clear();
        ++m_dropped;
    }
    m_lastInputMs = now;
    m_input.insert(m_input.end(), data, data + n);
    if (m_mode == PRS::Binary || m_mode == PRS::BinaryCrc) {
        while (m_input.size() >= 2) {
            // The length is low byte first and does not count itself: 02 00 05 00 is one request
            // with the body 05 00. Several requests from one read are handled in turn, and an
            // incomplete one stays buffered.
            const size_t length = m_input[0] | (m_input[1] << 8);
            if (m_input.size() < 2 + length)
                break;
            NFC::Bytes f(m_input.begin() + 2, m_input.begin() + 2 + length);
            m_input.erase(m_input.begin(), m_input.begin() + 2 + length);
            frame(f);
        }
        return;
    }
    while (true) {
        size_t end = 0;
        while (end < m_input.size() && m_input[end] != '\r' && m_input[end] != '\n')
            ++end;
        if (end == m_input.size())
            return;
        const std::string line(m_input.begin(), m_input.begin() + end);
        // Takes one terminator away. After CR LF the LF is left over as an empty line, which is
        // skipped below.
        m_input.erase(m_input.begin(), m_input.begin() + end + 1);
        if (line.empty())
            continue;
        try {
            frame(String::fromHex(line));
        } catch (const std::invalid_argument&) {
            // Not hex: a reader in ASCII mode does not answer it.
        }
    }
}

void Twn4Simulator::frame(const NFC::Bytes& in)
{
    NFC::Bytes f = in;
    // Bit 0x10 is set in the CRC modes, 17 (0x11) and 18 (0x12). Four bytes are the minimum there:
    // the function code and the CRC, low byte first.
    if (m_mode & 0x10) {
        if (f.size() < 4)
            return;
        const uint16_t received = static_cast<uint16_t>(f[f.size() - 2] | (f.back() << 8));
        f.resize(f.size() - 2);
        if (PRS::CRC(f) != received)
            return;
    }
    if (f.size() < 2 || m_core->silent())
        return;
    ++m_requests;
    const uint16_t code = static_cast<uint16_t>(f[0] << 8 | f[1]);
    const NFC::Bytes params(f.begin() + 2, f.end());
    const ReaderCore::Outcome fault = m_core->armReaderCall();
    NFC::Bytes answer;
    // With noAnswer the function does not run at all; with lostAnswer it runs and takes effect,
    // and its answer is dropped afterwards.
    bool answered = !fault.noAnswer;
    if (answered)
        answer = handle(code, params);
    if (fault.lostAnswer)
        answered = false;
    if (answered)
        fault.applyTo(answer, nullptr);
    else
        answer.clear();
    // Empty searches are counted by the core, not logged: a host polls thousands of them.
    const bool emptySearch = answered && code == 0x0500 && answer.size() >= 2 && answer[1] == 0;
    if (!emptySearch)
        m_core->logReaderCall(String::format("%04X", code), f, answer, answered);
    m_core->settle(fault);
    // Asked again because the core may have been silenced or unplugged while the request was being
    // handled.
    if (!answered || m_core->silent() || m_core->unplugged())
        return;
    send(std::move(answer));
    ++m_answers;
}

void Twn4Simulator::send(NFC::Bytes answer)
{
    if (m_mode & 0x10) {
        // The CRC covers the bare answer and is added before framing, so the binary length counts
        // it: answer 00 goes out as 03 00 00 and two CRC bytes.
        const uint16_t crc = PRS::CRC(answer);
        answer.push_back(static_cast<uint8_t>(crc));
        answer.push_back(static_cast<uint8_t>(crc >> 8));
    }
    if (m_mode == PRS::Binary || m_mode == PRS::BinaryCrc) {
        NFC::Bytes out;
        le16(out, answer.size());
        out.insert(out.end(), answer.begin(), answer.end());
        writeAll(out);
        return;
    }
    const std::string text = String::toHex(answer);
    const int split = m_core->lineEndSplit();
    // A negative value sends the line end in one write, 0 in two writes without a pause, and a
    // larger one sets the pause in milliseconds.
    if (split < 0) {
        writeAll(text + "\r\n");
        return;
    }
    // The line end in two writes, as a reader's UART may deliver it.
    writeAll(text + "\r");
    if (split > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(split));
    writeAll("\n");
}

void Twn4Simulator::writeAll(std::string_view bytes)
{
    RawPty::writeAll(m_master, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void Twn4Simulator::writeAll(const NFC::Bytes& bytes)
{
    writeAll(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

NFC::Bytes Twn4Simulator::handle(uint16_t code, const NFC::Bytes& p)
{
    ReaderCore& core = *m_core;
    // Slot parameters start at 0x20, so 0x21 is slot 1. The subtraction is done in int: 0x1F gives
    // -1 and is refused instead of wrapping. The slot may be used only after a true result.
    auto slotOf = [&](int& slot) {
        if (p.empty())
            return false;
        slot = p[0] - 0x20;
        return slot >= 0 && slot < core.slots();
    };
    switch (code) {
    case 0x0001: // reset
        core.resetReader();
        return ok();
    case 0x0004: { // version string
        if (p.size() != 1)
            return {kBadParameters};
        std::string v = core.version();
        // The parameter is the longest text the host accepts: with 5, a longer version is cut to
        // five characters and the count byte says 5.
        if (v.size() > p[0])
            v.resize(p[0]);
        NFC::Bytes a{kOk, static_cast<uint8_t>(v.size())};
        a.insert(a.end(), v.begin(), v.end());
        return a;
    }
    case 0x0005: return NFC::Bytes{kOk, core.usbType()};
    case 0x0006: return NFC::Bytes{kOk, 0x18};
    case 0x0008: {
        NFC::Bytes a{kOk};
        const NFC::Bytes uid = core.deviceUID();
        a.insert(a.end(), uid.begin(), uid.end());
        return a;
    }
    case 0x0407: // beep
        if (p.size() != 7)
            return {kBadParameters};
        ++m_beeps;
        return ok();
    case 0x0410: // init LEDs
    case 0x0411: // on
    case 0x0412: // off
    case 0x0413: // toggle
        if (p.size() != 1)
            return {kBadParameters};
        // The parameter is a bit mask: with LEDs at 0x03, mask 0x01 gives 0x03 for on and 0x02 for
        // off or toggle. Init matches no branch and leaves the LEDs as they are.
        if (code == 0x0411)
            core.setLeds(core.leds() | p[0]);
        else if (code == 0x0412)
            core.setLeds(core.leds() & ~p[0]);
        else if (code == 0x0413)
            core.setLeds(core.leds() ^ p[0]);
        return ok();
    case 0x0500: { // search
        uint8_t type = 0;
        NFC::Bytes uid;
        if (!core.search(type, uid))
            return flag(false);
        // The UID length is given in bits and then in bytes, so a 7-byte UID is preceded by 56 and
        // 7.
        NFC::Bytes a{kOk, 0x01, type, static_cast<uint8_t>(uid.size() * 8), static_cast<uint8_t>(uid.size())};
        a.insert(a.end(), uid.begin(), uid.end());
        return a;
    }
    case 0x0501: core.fieldOff(); return ok();
    case 0x0502:
        if (p.size() != 8)
            return {kBadParameters};
        core.setTagTypes(le32(p, 0), le32(p, 4));
        return ok();
    case 0x0503:
    case 0x0504: {
        // 0x0504 answers with these all-ones masks; 0x0503 replaces them with the core's current
        // ones.
        uint32_t lf = 0xFFFFFFFF, hf = 0xFFFFFFFF;
        if (code == 0x0503)
            core.tagTypes(lf, hf);
        NFC::Bytes a{kOk};
        for (uint32_t v : {lf, hf})
            for (int i = 0; i < 4; ++i)
                a.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return a;
    }
    case 0x1001: { // power on
        int slot;
        if (p.size() != 3 || !slotOf(slot))
            return {kBadParameters};
        NFC::Bytes atr;
        if (!core.powerOn(slot, atr))
            return flag(false);
        NFC::Bytes a{kOk, 0x01, static_cast<uint8_t>(atr.size())};
        a.insert(a.end(), atr.begin(), atr.end());
        // One lock covers both bytes, so setPowerOnStatus() cannot change the pair halfway. It is
        // taken after the core call and not held during it.
        std::lock_guard<std::mutex> lock(m_mutex);
        a.push_back(m_powerOnS1);
        a.push_back(m_powerOnS2);
        return a;
    }
    case 0x1002: { // power off
        int slot;
        if (p.size() != 1 || !slotOf(slot))
            return {kBadParameters};
        if (!core.powerOff(slot))
            return flag(false);
        return NFC::Bytes{kOk, 0x01, 0x00, 0x00, 0x00};
    }
    case 0x1003: { // comm settings: 13 parameter bytes, one more from SDK 406 on
        int slot;
        const size_t expected = core.sdkVersion() > 405 ? 14 : 13;
        // A bad slot or size is answered with 00 00 here, not with kBadParameters as in the
        // neighbouring cases.
        if (!slotOf(slot) || p.size() != 1 + expected)
            return flag(false);
        return flag(core.setCommSettings(slot, p[1]));
    }
    case 0x1004: { // transceive
        int slot;
        if (p.size() < 4 || !slotOf(slot))
            return {kBadParameters};
        // After the data comes one trailing byte that is counted but not read, so 4 data bytes
        // need 8 parameter bytes.
        const size_t length = p[1] | (p[2] << 8);
        if (p.size() != 4 + length)
            return {kBadParameters};
        NFC::Bytes rx;
        if (!core.samRaw(slot, NFC::Bytes(p.begin() + 3, p.begin() + 3 + length), rx))
            return flag(false);
        NFC::Bytes a{kOk, 0x01};
        le16(a, rx.size());
        a.insert(a.end(), rx.begin(), rx.end());
        return a;
    }
    case 0x1005:   // APDU
    case 0x1006: { // TPDU
        int slot;
        // The layout is slot, header, two length bytes, data and two trailing bytes that are not
        // read. With the 9-byte header the length is at p[10] and the data at p[12]; with the
        // 5-byte header they are at p[6] and p[8]. The first size check makes the length readable,
        // the second the data.
        const size_t headerSize = code == 0x1005 ? 9 : 5;
        if (p.size() < 1 + headerSize + 2 + 2 || !slotOf(slot))
            return {kBadParameters};
        const size_t length = p[1 + headerSize] | (p[2 + headerSize] << 8);
        if (p.size() != 1 + headerSize + 2 + length + 2)
            return {kBadParameters};
        const NFC::Bytes data(p.begin() + 3 + headerSize, p.begin() + 3 + headerSize + length);
        NFC::Bytes response;
        int sw = 0;
        bool done;
        if (code == 0x1005) {
            NFC::Driver::APDUHeader h;
            h.cla = p[1];
            h.ins = p[2];
            h.p1 = p[3];
            h.p2 = p[4];
            h.lc = static_cast<uint16_t>(p[5] | (p[6] << 8));
            h.le = static_cast<uint16_t>(p[7] | (p[8] << 8));
            h.lePresent = (p[9] & 0x01) != 0;
            h.secondFlag = (p[9] & 0x02) != 0;
            done = core.samApdu(slot, h, data, response, sw);
        } else {
            NFC::Driver::TPDUHeader h{p[1], p[2], p[3], p[4], p[5]};
            done = core.samTpdu(slot, h, data, response, sw);
        }
        if (!done)
            return flag(false);
        NFC::Bytes a{kOk, 0x01};
        le16(a, response.size());
        a.insert(a.end(), response.begin(), response.end());
        // SW2 first.
        a.push_back(static_cast<uint8_t>(sw));
        a.push_back(static_cast<uint8_t>(sw >> 8));
        return a;
    }
    case 0x1200:   // ATS
    case 0x1201: { // ATQB
        uint16_t atqa;
        uint8_t sak;
        NFC::Bytes ats, atqb;
        if (!core.selected(atqa, sak, ats, atqb))
            return flag(false);
        const NFC::Bytes& v = code == 0x1200 ? ats : atqb;
        // A selected card that lacks this value, such as one with an empty ATS, is answered like
        // no card at all.
        if (v.empty())
            return flag(false);
        NFC::Bytes a{kOk, 0x01};
        a.insert(a.end(), v.begin(), v.end());
        return a;
    }
    case 0x1202: return flag(core.checkPresence());
    case 0x1203:   // ISO 14443-4
    case 0x1207: { // ISO 14443-3
        // One length byte, the data, then trailing bytes that are counted but not read: 0x1207
        // with 5 data bytes needs 9 in all.
        const size_t tail = code == 0x1203 ? 1 : 3;
        if (p.empty() || p.size() != 1 + p[0] + tail)
            return {kBadParameters};
        const NFC::Bytes tx(p.begin() + 1, p.begin() + 1 + p[0]);
        NFC::Bytes rx;
        const bool done = code == 0x1203 ? core.cardApdu(tx, rx) : core.cardFrame(tx, rx);
        if (!done)
            return flag(false);
        NFC::Bytes a{kOk, 0x01, static_cast<uint8_t>(rx.size())};
        a.insert(a.end(), rx.begin(), rx.end());
        return a;
    }
    case 0x1204:
    case 0x1205: {
        uint16_t atqa;
        uint8_t sak;
        NFC::Bytes ats, atqb;
        if (!core.selected(atqa, sak, ats, atqb))
            return flag(false);
        // The ATQA goes out low byte first, so 0x0344 becomes 44 03.
        if (code == 0x1204)
            return NFC::Bytes{kOk, 0x01, static_cast<uint8_t>(atqa), static_cast<uint8_t>(atqa >> 8)};
        return NFC::Bytes{kOk, 0x01, sak};
    }
    default: return {kUnknownFunction};
    }
}

} // namespace Sim
