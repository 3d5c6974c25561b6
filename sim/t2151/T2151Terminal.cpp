/*
 * Answers the terminal's commands: request() decodes a payload, handle() carries it out by its
 * code with the settings kept here or the shared reader core, and finish() frames the reply,
 * alters it as the injected faults ask and logs the exchange. A firmware result has no request and
 * goes straight to finish(). In replies built here element 1 is the command code and element 2 the
 * result, with data after them. m_mutex guards settings, faults and log and is not recursive, so
 * code holding it must not call the getters. It is not held while waiting for a card.
 */
#include "sim/t2151/T2151Terminal.h"

#include "nfc/NFCTag.h"

#include <chrono>
#include <thread>

namespace Sim {

namespace {

// Beyond this many exchanges finish() drops the oldest, so a long run does not grow without end.
constexpr size_t kLogLimit = 4096;

TlvElement element(int tag, NFC::Bytes value) { return TlvElement{tag, std::move(value)}; }
TlvElement number(int tag, uint32_t value, int size) { return TlvElement{tag, T2151Wire::bigEndian(value, size)}; }
TlvElement text(int tag, const std::string& s) { return TlvElement{tag, NFC::Bytes(s.begin(), s.end())}; }

// An integer argument; false when the tag is absent or empty.
bool argument(const TlvElements& request, int tag, uint32_t& value)
{
    // On false, value is left alone, so a caller that sets it beforehand has its default, as
    // command 4 does with the option.
    const NFC::Bytes* v = T2151Wire::find(request, tag);
    if (!v || v->empty())
        return false;
    value = T2151Wire::number(*v);
    return true;
}

NFC::Bytes bytesArgument(const TlvElements& request, int tag)
{
    // An absent element and an empty one look the same to the caller; where the difference
    // matters, find() is used directly, as in command 4.
    const NFC::Bytes* v = T2151Wire::find(request, tag);
    return v ? *v : NFC::Bytes{};
}

} // namespace

const char* T2151Terminal::faultName(Fault::Kind kind)
{
    // These names appear in the log. A new kind needs a case here and a place in faultKind()'s
    // list; no default is given, so a compiler can warn of a missing case.
    switch (kind) {
    case Fault::Kind::Reply: return "reply";
    case Fault::Kind::BadCrc: return "badCrc";
    case Fault::Kind::Cut: return "cut";
    case Fault::Kind::Noise: return "noise";
    case Fault::Kind::Late: return "late";
    case Fault::Kind::Silence: return "silence";
    }
    return "?";
}

bool T2151Terminal::faultKind(const std::string& name, Fault::Kind& kind)
{
    // Compares with faultName(), so the spelling is kept in one place. kind is written only when
    // the name is found.
    for (Fault::Kind k : {Fault::Kind::Reply, Fault::Kind::BadCrc, Fault::Kind::Cut, Fault::Kind::Noise,
                          Fault::Kind::Late, Fault::Kind::Silence})
        if (name == faultName(k)) {
            kind = k;
            return true;
        }
    return false;
}

// The slots are counted through m_core because the parameter has been moved from by then, which
// relies on m_core being declared first. The core must not be null. Each slot's setting starts at
// 0.
T2151Terminal::T2151Terminal(std::shared_ptr<ReaderCore> core)
    : m_core(std::move(core)), m_commSettings(static_cast<size_t>(m_core->slots()), 0)
{
}

// ---- Settings

T2151Terminal::Identity T2151Terminal::identity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy of the whole struct; to change one text, a caller reads it, alters it and writes all
    // of it back with setIdentity().
    return m_identity;
}

void T2151Terminal::setIdentity(const Identity& identity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = identity;
}

int T2151Terminal::baudrate() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_baud;
}

void T2151Terminal::setBaudrate(int baud)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_baud = baud;
}

T2151Terminal::Identity T2151Terminal::cvendIdentity()
{
    Identity id;
    id.manufacturer = "FEIG";
    id.model = "cVend";
    id.firmware = "1.0.6";
    // This flag, not the model text, decides how commands 1, 3 and 4 behave in handle().
    id.cvend = true;
    return id;
}

std::pair<std::string, int> T2151Terminal::cvendConfig() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_configText, m_configNumber};
}

int T2151Terminal::option() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_option;
}

void T2151Terminal::setStatus(int hardwareStatus, bool flag, uint8_t statusByte)
{
    // One lock for all three values, so command 2 cannot report a mixture of old and new.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hardwareStatus = hardwareStatus;
    m_statusFlag = flag;
    m_statusByte = statusByte;
}

int T2151Terminal::hardwareStatus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hardwareStatus;
}

void T2151Terminal::setHardwareStatus(int hardwareStatus)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hardwareStatus = hardwareStatus;
}

std::pair<int, int> T2151Terminal::firmwareResultSetting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative second value means that the result frame carries no element 17.
    return {m_firmwareResult, m_firmwareReboot};
}

void T2151Terminal::setFirmwareResult(int result, int reboot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmwareResult = result;
    m_firmwareReboot = reboot;
}

uint8_t T2151Terminal::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

uint64_t T2151Terminal::beeps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_beeps;
}

uint64_t T2151Terminal::reboots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reboots;
}

int T2151Terminal::commSetting(int slot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // -1 tells a slot the core does not have from a setting of 0.
    return slot >= 0 && slot < static_cast<int>(m_commSettings.size()) ? m_commSettings[slot] : -1;
}

void T2151Terminal::injectFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // arm() reads the queue from the front. If two faults of one kind match the same command, the
    // later one's value counts: delays of 100 and then 500 give 500, and both are used up unless
    // sticky.
    m_faults.push_back(fault);
}

void T2151Terminal::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

size_t T2151Terminal::pendingFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.size();
}

std::vector<T2151Terminal::Exchange> T2151Terminal::log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void T2151Terminal::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_seq is not reset, so numbering goes on after a clear and no number is given twice.
    m_log.clear();
}

bool T2151Terminal::supportedBaud(int baud)
{
    for (int b : {9600, 14400, 19200, 38400, 57600, 115200, 230400, 460800})
        if (b == baud)
            return true;
    return false;
}

int T2151Terminal::tagType(uint16_t atqa, uint8_t sak, uint8_t readerType)
{
    // The reader type chooses the family first; SAK and ATQA are looked at only for 0x80.
    if (readerType == 0x81)
        return NFC::Tag::ISO14443B;
    if (readerType != 0x80)
        return NFC::Tag::Unknown;
    // NXP's identification by SAK, with the ATQA telling a DESFire (44 03 or 04 03) from
    // other ISO 14443-4 cards.
    switch (sak) {
    case 0x00: return NFC::Tag::Ultralight;
    case 0x08: return NFC::Tag::MifareClassic1K;
    case 0x09: return NFC::Tag::MifareMini;
    case 0x18: return NFC::Tag::MifareClassic4K;
    case 0x10: return NFC::Tag::MifarePlus2K;
    case 0x11: return NFC::Tag::MifarePlus4K;
    default: break;
    }
    // None of the exact values above has this bit, so the two steps do not overlap. SAK 0x28, for
    // instance, is not listed and is decided here.
    if (sak & 0x20) {
        // The wire order 44 03 is 0x0344 here. With SAK 0x20 that gives DESFire, while ATQA 0x0004
        // gives plain ISO14443A.
        const uint8_t low = static_cast<uint8_t>(atqa), high = static_cast<uint8_t>(atqa >> 8);
        if (high == 0x03 && (low == 0x44 || low == 0x04))
            return NFC::Tag::DESFire;
        return NFC::Tag::ISO14443A;
    }
    return NFC::Tag::Unknown;
}

// Finds the protocol number in the low nibble of TD1. For 3B 90 11 01, T0 is 0x90: TA1 and TD1
// follow, so at goes from 2 to 3 and atr[3] gives 1. Without TD1, or with an ATR that ends before
// it, the answer is 0, the default protocol of ISO 7816-3.
int T2151Terminal::atrProtocol(const NFC::Bytes& atr)
{
    // TS T0 [TA1] [TB1] [TC1] [TD1]: T0's high nibble says which of them follow.
    if (atr.size() < 2 || !(atr[1] & 0x80))
        return 0;
    size_t at = 2;
    for (uint8_t bit : {0x10, 0x20, 0x40})
        if (atr[1] & bit)
            ++at;
    return at < atr.size() ? (atr[at] & 0x0F) : 0;
}

// ---- Requests

T2151Terminal::Shaping T2151Terminal::arm(int code)
{
    // Collects every fault that applies to this command into one Shaping and uses up those that
    // are not sticky. The caller holds m_mutex, since the queue is changed here.
    Shaping s;
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        // A negative code matches every command; a fault meant for another code stays queued for
        // later.
        if (it->code >= 0 && it->code != code) {
            ++it;
            continue;
        }
        s.names.push_back(faultName(it->kind));
        switch (it->kind) {
        case Fault::Kind::Reply:
            s.replaced = true;
            s.replyPayload = it->bytes;
            break;
        case Fault::Kind::BadCrc: s.badCrc = true; break;
        case Fault::Kind::Cut: s.cut = it->value; break;
        // No bytes given means the default noise byte.
        case Fault::Kind::Noise: s.noise = it->bytes.empty() ? NFC::Bytes{0x55} : it->bytes; break;
        case Fault::Kind::Late: s.late = it->value; break;
        case Fault::Kind::Silence: s.silence = true; break;
        }
        // erase() returns the element that follows, so the loop goes on without skipping one.
        it = it->sticky ? it + 1 : m_faults.erase(it);
    }
    return s;
}

// The last step of every answer. Faults are armed here, after the work is done, so a fault
// injected during a long search still applies to that search.
T2151Terminal::Answer T2151Terminal::finish(int code, const NFC::Bytes& request, const NFC::Bytes& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Shaping s = arm(code);
    Answer a;
    a.reply = reply;
    if (!s.silence) {
        // A replacement payload is framed in the same way as a real reply; to spoil the frame
        // itself takes a BadCrc or Cut fault beside it.
        NFC::Bytes frame = T2151Wire::frame(s.replaced ? s.replyPayload : reply);
        if (s.badCrc)
            frame.back() ^= 0x01;
        // The cut is kept between 0 and the frame's length: 5 off a frame of 12 leaves 7, and 50
        // leaves nothing. Noise is added afterwards and is never cut.
        frame.resize(frame.size() - std::min(frame.size(), static_cast<size_t>(std::max(s.cut, 0))));
        a.bytes = s.noise;
        a.bytes.insert(a.bytes.end(), frame.begin(), frame.end());
        a.answered = true;
        // Only reported to the caller; nothing waits here, where the lock is held.
        a.delayMs = s.late;
    }
    Exchange e;
    // Silenced commands are logged as well, with nothing sent and answered false, while reply
    // still shows what the terminal would have said.
    e.seq = ++m_seq;
    e.code = code;
    e.request = request;
    e.reply = reply;
    e.sent = a.bytes;
    e.answered = a.answered;
    e.faults = std::move(s.names);
    m_log.push_back(std::move(e));
    if (m_log.size() > kLogLimit)
        m_log.pop_front();
    return a;
}

T2151Terminal::Answer T2151Terminal::request(const NFC::Bytes& payload)
{
    TlvElements request;
    uint32_t code = 0;
    // A payload without a code gets an empty, unanswered result. It is not logged and uses up no
    // fault.
    if (!T2151Wire::decode(payload, request) || !argument(request, 1, code))
        return {};
    // Called without m_mutex: handle() takes it where needed and may wait for a card for a long
    // time, during which settings can still be read and changed.
    const TlvElements reply = handle(request);
    Answer a = finish(static_cast<int>(code), payload, T2151Wire::encode(reply));
    // The terminal moves to a new speed once its answer is out (or would have been).
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero when no change of speed is due. Clearing it ties the change to the one command that
    // asked for it. m_baud is not touched here; setBaudrate() does that.
    a.baudAfter = m_pendingBaud;
    m_pendingBaud = 0;
    return a;
}

T2151Terminal::Answer T2151Terminal::firmwareResult()
{
    // The inner block ends before finish() is called, because finish() takes the same mutex and
    // would otherwise block for good.
    TlvElements reply{number(1, FirmwareCode, 1)};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reply.push_back(number(2, static_cast<uint32_t>(m_firmwareResult), 1));
        if (m_firmwareReboot >= 0)
            reply.push_back(number(17, static_cast<uint32_t>(m_firmwareReboot), 1));
    }
    return finish(FirmwareCode, {}, T2151Wire::encode(reply));
}

bool T2151Terminal::waitFor(uint32_t ms, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        // Tried before the clock is read, so a timeout of 0 still gets one attempt.
        if (done())
            return true;
        // cancel() sets this flag when the simulator stops; the thread could otherwise be held for
        // the whole timeout.
        if (m_cancel || std::chrono::steady_clock::now() >= end)
            return false;
        // A search round of the front end takes a few milliseconds; do not spin the core.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TlvElements T2151Terminal::searchTag(const TlvElements& request)
{
    uint32_t timeout = 0;
    if (!argument(request, 16, timeout))
        return {number(2, BadArgument, 1)};
    uint8_t readerType = 0;
    NFC::Bytes uid;
    // The attempt that succeeds leaves the reader type and UID in the captured variables; the
    // failed ones only cost time. Running out of time and being cancelled both give Failed.
    if (!waitFor(timeout, [&] { return m_core->search(readerType, uid); }))
        return {number(2, Failed, 1)};
    uint16_t atqa = 0;
    uint8_t sak = 0;
    NFC::Bytes ats, atqb;
    // ATQA and SAK are needed for the type in element 18. The ATQB is fetched because the call
    // returns it, but it does not go into the reply.
    m_core->selected(atqa, sak, ats, atqb);
    return {number(2, Ok, 1), number(18, static_cast<uint32_t>(tagType(atqa, sak, readerType)), 2),
            element(19, uid), element(20, ats)};
}

// Handles codes 48 to 54, which all name their slot in element 23. The returned list begins with
// the result, since handle() adds it to the reply unchanged.
TlvElements T2151Terminal::slotCommand(int code, const TlvElements& request)
{
    uint32_t slotArg = 0;
    // Compared unsigned, before the cast: a huge value is refused and cannot turn into a negative
    // index.
    if (!argument(request, 23, slotArg) || slotArg >= static_cast<uint32_t>(m_core->slots()))
        return {number(2, BadArgument, 1)};
    const int slot = static_cast<int>(slotArg);
    ReaderCore& core = *m_core;
    const TlvElement failed = number(2, Failed, 1), ok = number(2, Ok, 1);
    switch (code) {
    // Reports whether a card is in the slot, powered or not.
    case 48: return {ok, number(32, core.slotState(slot) != ReaderCore::Empty ? 1 : 0, 1)};
    case 49: {
        NFC::Bytes atr;
        if (!core.powerOn(slot, atr))
            return {failed};
        // The slot's settings in the core follow the protocol the ATR names, for example 1 for 3B
        // 90 11 01 and 0 when it names none.
        core.setCommSettings(slot, atrProtocol(atr));
        return {ok, element(22, atr)};
    }
    case 50: return {core.powerOff(slot) ? ok : failed};
    case 51: {
        uint32_t setting = 0;
        if (!argument(request, 14, setting))
            return {number(2, BadArgument, 1)};
        // The setting is accepted only for a powered card, and a refused one leaves the old value
        // in place.
        if (core.slotState(slot) != ReaderCore::Powered)
            return {failed};
        // Locked only now, after the call into the core. The value is kept here and read back with
        // commSetting().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commSettings[static_cast<size_t>(slot)] = static_cast<int>(setting);
        return {ok};
    }
    case 52: {
        NFC::Bytes answer;
        if (!core.samRaw(slot, bytesArgument(request, 21), answer))
            return {failed};
        return {ok, element(21, answer)};
    }
    case 53:
    case 54: {
        uint32_t cla, ins, p1, p2;
        // All four header bytes must be present; otherwise the command ends before the card sees
        // anything.
        if (!argument(request, 25, cla) || !argument(request, 26, ins) || !argument(request, 27, p1) ||
            !argument(request, 28, p2))
            return {number(2, BadArgument, 1)};
        const NFC::Bytes data = bytesArgument(request, 21);
        NFC::Bytes response;
        int sw = 0;
        bool done;
        if (code == 53) {
            // Command 53 carries a single P3, while command 54 has a length for the data and, if
            // wanted, one for the answer.
            uint32_t p3;
            if (!argument(request, 29, p3))
                return {number(2, BadArgument, 1)};
            const NFC::Driver::TPDUHeader h{static_cast<uint8_t>(cla), static_cast<uint8_t>(ins),
                                            static_cast<uint8_t>(p1), static_cast<uint8_t>(p2),
                                            static_cast<uint8_t>(p3)};
            done = core.samTpdu(slot, h, data, response, sw);
        } else {
            uint32_t lc = 0, le = 0;
            if (!argument(request, 30, lc))
                return {number(2, BadArgument, 1)};
            NFC::Driver::APDUHeader h;
            h.cla = static_cast<uint8_t>(cla);
            h.ins = static_cast<uint8_t>(ins);
            h.p1 = static_cast<uint8_t>(p1);
            h.p2 = static_cast<uint8_t>(p2);
            h.lc = static_cast<uint16_t>(lc);
            // Presence is kept apart from the value: an Le of 0 that was sent is not the same as
            // none, though h.le is 0 in both cases.
            h.lePresent = argument(request, 31, le);
            h.le = static_cast<uint16_t>(le);
            done = core.samApdu(slot, h, data, response, sw);
        }
        // Failed means that the exchange itself did not take place. An error the card reports,
        // such as 6A82, still gives Ok, with the status word in element 24 for the host to judge.
        if (!done)
            return {failed};
        return {ok, number(24, static_cast<uint32_t>(sw), 2), element(21, response)};
    }
    default: return {number(2, UnknownCommand, 1)};
    }
}

TlvElements T2151Terminal::handle(const TlvElements& request)
{
    uint32_t code = 0;
    // The return value is not needed: request() has refused payloads without a code. Were there
    // none, 0 would end in the default case.
    argument(request, 1, code);
    TlvElements reply{number(1, code, 1)};
    // Each path adds exactly one result, straight after the code and before any data.
    auto result = [&](int r) { reply.push_back(number(2, static_cast<uint32_t>(r), 1)); };
    auto add = [&](TlvElements more) { reply.insert(reply.end(), more.begin(), more.end()); };
    ReaderCore& core = *m_core;
    switch (code) {
    case 1: {
        // Copied first, since identity() takes the lock itself; the reply is then built without
        // holding it.
        const Identity id = identity();
        result(Ok);
        add({number(3, static_cast<uint32_t>(id.count), 1), number(4, static_cast<uint32_t>(id.ledCount), 1),
             text(5, id.firmware), text(6, id.manufacturer), text(7, id.model)});
        // Both texts use tag 35 and can be told apart only by their order: application first, then
        // system.
        if (id.cvend)
            add({text(35, id.appUpdateResult), text(35, id.sysUpdateResult)});
        break;
    }
    case 2: {
        std::lock_guard<std::mutex> lock(m_mutex);
        result(Ok);
        add({number(8, static_cast<uint32_t>(m_hardwareStatus), 1), number(9, m_statusFlag ? 1 : 0, 1),
             number(10, m_statusByte, 1)});
        break;
    }
    case 3: {
        // Read before the lock below: identity() locks the same mutex, so the other order would
        // block for good.
        const bool cvend = identity().cvend;
        std::lock_guard<std::mutex> lock(m_mutex);
        result(Ok);
        if (cvend) {
            add({text(33, m_configText), number(34, static_cast<uint32_t>(m_configNumber), 2)});
            break;
        }
        add({number(12, static_cast<uint32_t>(m_baud), 4), number(13, static_cast<uint32_t>(m_option), 1)});
        break;
    }
    case 4: {
        if (identity().cvend) {
            const NFC::Bytes* configText = T2151Wire::find(request, 33);
            uint32_t configNumber = 0;
            // The text may be empty but must be there, hence find() and not bytesArgument(). The
            // number is limited to what command 3 can report in two bytes: 65535 passes, 65536
            // does not.
            if (!configText || !argument(request, 34, configNumber) || configNumber > 0xFFFF) {
                result(BadArgument);
                break;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_configText.assign(configText->begin(), configText->end());
            m_configNumber = static_cast<int>(configNumber);
            result(Ok);
            break;
        }
        uint32_t baud = 0, opt = 0;
        if (!argument(request, 12, baud) || !supportedBaud(static_cast<int>(baud))) {
            result(BadArgument);
            break;
        }
        // Optional: if it is absent, opt stays 0, and that replaces the option set before.
        argument(request, 13, opt);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only noted here, as the reply still has to go out at the old speed; request() hands it
        // to the caller along with that reply.
        m_pendingBaud = static_cast<int>(baud);
        m_option = static_cast<int>(opt);
        result(Ok);
        break;
    }
    case 5: {
        uint32_t frequency = 0, duration = 0;
        // Both arguments must be present, but their values change nothing; the beep is only
        // counted.
        if (!argument(request, 14, frequency) || !argument(request, 15, duration)) {
            result(BadArgument);
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_beeps;
        result(Ok);
        break;
    }
    case 6: {
        uint32_t mask = 0;
        if (!argument(request, 10, mask)) {
            result(BadArgument);
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_leds = static_cast<uint8_t>(mask);
        result(Ok);
        break;
    }
    case 8: {
        uint32_t time = 0;
        if (!argument(request, 16, time)) {
            result(BadArgument);
            break;
        }
        // The core is reset before m_mutex is taken, so the lock is not held during a call into
        // the core. The time in element 16 is required but not waited for.
        core.resetReader();
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_reboots;
        result(Ok);
        break;
    }
    case 9:
        result(Ok);
        // Echoes the data; without element 21 an empty one goes back.
        add({element(21, bytesArgument(request, 21))});
        break;
    case 17: result(Ok); break;
    case 18:
        core.fieldOff();
        result(Ok);
        break;
    // searchTag() supplies the result element itself, as slotCommand() does, so result() must not
    // be called for either.
    case 19: add(searchTag(request)); break;
    case 20: {
        uint32_t time = 0;
        if (!argument(request, 16, time)) {
            result(BadArgument);
            break;
        }
        uint16_t atqa;
        uint8_t sak;
        NFC::Bytes ats, atqb;
        // Here success is the card being gone: the wait ends when selected() turns false, and
        // Failed means it was still there when the time ran out.
        result(waitFor(time, [&] { return !core.selected(atqa, sak, ats, atqb); }) ? Ok : Failed);
        break;
    }
    case 32: {
        uint16_t atqa;
        uint8_t sak;
        NFC::Bytes ats, atqb;
        const bool selected = core.selected(atqa, sak, ats, atqb);
        // An ISO 14443-4 card must also answer at that level; others only stay selected.
        result(selected && (ats.empty() || core.checkPresence()) ? Ok : Failed);
        break;
    }
    case 33:
    case 34: {
        NFC::Bytes answer;
        const NFC::Bytes data = bytesArgument(request, 21);
        // The two commands differ only in the core call, raw frame or APDU; a false from either
        // gives a reply without element 21.
        if (!(code == 33 ? core.cardFrame(data, answer) : core.cardApdu(data, answer))) {
            result(Failed);
            break;
        }
        result(Ok);
        add({element(21, answer)});
        break;
    }
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54: add(slotCommand(static_cast<int>(code), request)); break;
    default: result(UnknownCommand); break;
    }
    return reply;
}

} // namespace Sim
