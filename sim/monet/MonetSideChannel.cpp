/*
 * Turns one request body into one answer body: handle splits off the command byte, lets a branch
 * or helper set the status and data, and puts code and status in front. Card and SAM work goes to
 * the shared reader core, while plain settings are kept in m_settings. m_mutex guards those
 * settings and the AddAID results, and it is released before the core is called. The static
 * functions at the end build notification data and touch no state.
 */
#include "sim/monet/MonetSideChannel.h"

#include <algorithm>
#include <cstdio>

namespace Sim {

namespace {

using Bytes = MonetSideChannel::Bytes;

// Two upper-case digits per byte, so {0x0A, 0xFF} gives "0AFF"; the AID list and the refusal notes
// both use this form.
std::string hex(const Bytes& b)
{
    std::string out;
    char buf[4];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%02X", v);
        out += buf;
    }
    return out;
}

void note(std::vector<std::string>* notes, std::string text)
{
    if (notes)
        notes->push_back(std::move(text));
}

// AF has two uses in passThrough: it heads each continuation frame, and as the first byte of a
// card answer it means the card wants more.
constexpr uint8_t AdditionalFrame = 0xAF;
constexpr uint8_t WriteRecord = 0x3B;
constexpr uint8_t LongWriteRecord = 0x8B;
// The most a card frame carries, command byte included.
constexpr size_t CardFrameLimit = 60;

} // namespace

MonetSideChannel::MonetSideChannel(std::shared_ptr<ReaderCore> core) : m_core(std::move(core)) { }

// Returns a copy made under the lock, so the caller can read it while handle goes on changing the
// original.
MonetSideChannel::Settings MonetSideChannel::settings() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void MonetSideChannel::setAidResults(std::optional<Bytes> results)
{
    std::lock_guard lock(m_mutex);
    m_aidResults = std::move(results);
}

// Works bytewise on the reflected CRC, starting from 6363, which is also the result for empty
// data. For 00 00 the value goes 6363, 51FE, 1EA0, and on the card link the low byte goes first:
// A0 1E.
uint16_t MonetSideChannel::crcA(const Bytes& data)
{
    uint16_t crc = 0x6363;
    for (uint8_t b : data) {
        uint8_t t = static_cast<uint8_t>(b ^ (crc & 0xFF));
        t = static_cast<uint8_t>(t ^ (t << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
    }
    return crc;
}

// Example 3B 81 80 01 80 80: T0 = 81 announces one historical byte and a TD; TD 80 leads to TD 01,
// which names T=1 and ends the chain at index 4. Adding the one historical byte gives index 5, the
// check byte.
std::optional<size_t> MonetSideChannel::atrCheckByte(const Bytes& atr)
{
    // TS T0, then per interface group TAi TBi TCi TDi as the previous Y nibble says; the
    // historical bytes (K, T0's low nibble) follow; TCK ends the ATR when any TDi names a
    // protocol other than T=0.
    if (atr.size() < 2)
        return std::nullopt;
    const size_t historical = atr[1] & 0x0F;
    uint8_t y = atr[1] >> 4;
    size_t at = 2;
    bool other = false;
    while (true) {
        // These steps don't test the length; an ATR cut short here is caught by the test before
        // the next TD is read or by the final one.
        for (uint8_t bit : {0x1, 0x2, 0x4})
            if (y & bit)
                ++at;
        if (!(y & 0x8))
            break;
        if (at >= atr.size())
            return std::nullopt;
        const uint8_t td = atr[at++];
        if ((td & 0x0F) != 0)
            other = true;
        y = td >> 4;
    }
    // An ATR too short to hold its check byte gives the same result as a T=0 one, so samPowerOn
    // treats both as T=0.
    if (!other || at + historical >= atr.size())
        return std::nullopt;
    return at + historical;
}

// Maps the host's slots 1 to 4 to the core's 0 to 3. It looks at the first byte alone, so callers
// check the length themselves; on failure coreSlot is left unchanged.
bool MonetSideChannel::slotOf(const Bytes& data, int& coreSlot)
{
    if (data.empty() || data[0] < 1 || data[0] > Slots)
        return false;
    coreSlot = data[0] - 1;
    return true;
}

std::optional<Bytes> MonetSideChannel::handle(const Bytes& request, std::vector<std::string>* notes)
{
    if (request.empty())
        return std::nullopt;
    const uint8_t code = request[0];
    const Bytes data(request.begin() + 1, request.end());
    uint8_t status = Ok;
    Bytes out;
    // Stores a one-byte setting chosen by member pointer; any other length sets BadRequest and
    // keeps the old value. It takes m_mutex itself, which is not recursive, so it must be called
    // without the lock.
    const auto oneByte = [&](int Settings::*field) {
        if (data.size() != 1) {
            status = BadRequest;
            return;
        }
        std::lock_guard lock(m_mutex);
        m_settings.*field = data[0];
    };

    switch (code) {
    case Echo:
        out = data;
        break;
    case SetHardwareUIconfig:
        oneByte(&Settings::uiConfig);
        break;
    case SetLEDs:
        oneByte(&Settings::leds);
        if (status == Ok)
            m_core->setLeds(data[0]);
        break;
    case PassThroughEnable:
        oneByte(&Settings::passThrough);
        break;
    case NonEMVcardOver:
        oneByte(&Settings::nonEmvCardOver);
        // The count rises only for a well-formed request. The inner scope drops the lock before
        // fieldOff enters the core.
        if (status == Ok) {
            {
                std::lock_guard lock(m_mutex);
                ++m_settings.nonEmvCardOverCount;
            }
            // The loan of the card ends: a later tap finds it anew.
            m_core->fieldOff();
        }
        break;
    case SetPassBackTimeout: {
        std::lock_guard lock(m_mutex);
        m_settings.passBackTimeout = data;
        // The flag tells an empty value the host sent from no value at all, since data may be
        // empty here.
        m_settings.passBackTimeoutSet = true;
        break;
    }
    case InitAIDlist:
        if (data != Bytes{0x01, 0x02, 0x03, 0x04}) {
            status = BadRequest;
        } else {
            std::lock_guard lock(m_mutex);
            m_settings.aids.clear();
        }
        break;
    case AddAID:
        out = addAid(data, status);
        break;
    case PassThroughAPDU:
        out = passThrough(data, status);
        break;
    case ISO14443_3:
        out = iso14443_3(data, status);
        break;
    case SAMPowerOn:
        out = samPowerOn(data, status);
        break;
    case SAMPowerOff: {
        int slot = 0;
        if (data.size() != 1 || !slotOf(data, slot))
            status = BadRequest;
        else
            m_core->powerOff(slot);
        break;
    }
    case SAMAPDU:
        out = samApdu(data, status, notes);
        break;
    case SAMclockConfig: {
        int slot = 0;
        // One slot byte and seven configuration bytes. The map is keyed by the terminal's slot
        // number, 1 to 4; slotOf serves only as the range check.
        if (data.size() != 8 || !slotOf(data, slot)) {
            status = BadRequest;
        } else {
            std::lock_guard lock(m_mutex);
            m_settings.samClock[data[0]] = Bytes(data.begin() + 1, data.end());
        }
        break;
    }
    default:
        status = UnknownCommand;
        note(notes, "unknown command " + hex({code}));
        break;
    }
    // Only an Ok answer carries data. The status words passThrough makes up itself, such as 6E 00,
    // leave the status Ok and therefore get through.
    if (status != Ok)
        out.clear();
    Bytes answer{static_cast<uint8_t>(code | 0x80), status};
    answer.insert(answer.end(), out.begin(), out.end());
    return answer;
}

Bytes MonetSideChannel::addAid(const Bytes& data, uint8_t& status)
{
    if (data.size() < 4 || !std::equal(data.begin(), data.begin() + 4, Bytes{0x01, 0x02, 0x03, 0x04}.begin())) {
        status = BadRequest;
        return {};
    }
    // AIDs are gathered locally first, so a malformed entry late in the request leaves the stored
    // list as it was.
    std::vector<std::string> aids;
    size_t at = 4;
    while (at < data.size()) {
        // Each entry is 01, a non-zero length and the AID. For 01 02 03 04 01 03 A0 00 01 the
        // entry starts at 4 and ends at 4 + 2 + 3 = 9, the size of the data, and "A00001" is
        // added.
        if (data[at] != 0x01 || at + 1 >= data.size() || at + 2 + data[at + 1] > data.size() || data[at + 1] == 0) {
            status = BadRequest;
            return {};
        }
        const size_t len = data[at + 1];
        aids.push_back(hex(Bytes(data.begin() + at + 2, data.begin() + at + 2 + len)));
        at += 2 + len;
    }
    std::lock_guard lock(m_mutex);
    m_settings.aids.insert(m_settings.aids.end(), aids.begin(), aids.end());
    // Configured result bytes are sent as they are, whatever the number of AIDs in the request.
    return m_aidResults ? *m_aidResults : Bytes(aids.size(), 0x00);
}

Bytes MonetSideChannel::passThrough(const Bytes& data, uint8_t& status)
{
    // 90 INS 00 00 [Lc data] 00, as a DESFire card takes its native commands wrapped.
    if (data.size() < 5)
        return {0x67, 0x00};
    if (data[0] != 0x90)
        return {0x6E, 0x00};
    if (data[2] != 0x00 || data[3] != 0x00)
        return {0x6A, 0x86};
    // Five bytes mean no data field; otherwise the size must be 6 + Lc. So 90 5A 00 00 03 01 02 03
    // 00 has 9 bytes with Lc 3 and reaches the card as 5A 01 02 03.
    const size_t lc = data.size() == 5 ? 0 : data[4];
    if ((data.size() > 5 && (lc == 0 || data.size() != 6 + lc)) || data.back() != 0x00)
        return {0x67, 0x00};
    const uint8_t ins = data[1];
    const Bytes payload(data.begin() + (lc ? 5 : 4), data.begin() + (lc ? 5 + lc : 4));

    Bytes answer;
    if (ins == LongWriteRecord) {
        // The card takes frames of at most 60 bytes: the write goes as 3B and its first part,
        // the rest in AF frames as long as the card asks for more.
        size_t pos = 0;
        uint8_t head = WriteRecord;
        // With 130 payload bytes the frames carry 59, 59 and 12 of them. The loop also ends when
        // the card answers anything but AF, and that last answer is what the host gets. An empty
        // payload still sends one lone 3B.
        do {
            const size_t take = std::min(CardFrameLimit - 1, payload.size() - pos);
            Bytes frame{head};
            frame.insert(frame.end(), payload.begin() + pos, payload.begin() + pos + take);
            pos += take;
            head = AdditionalFrame;
            if (!m_core->cardApdu(frame, answer) || answer.empty()) {
                status = NoCard;
                return {};
            }
        } while (answer[0] == AdditionalFrame && pos < payload.size());
    } else {
        Bytes native{ins};
        native.insert(native.end(), payload.begin(), payload.end());
        if (!m_core->cardApdu(native, answer) || answer.empty()) {
            status = NoCard;
            return {};
        }
    }
    // The card puts its status first, the wrapped form puts it last: 00 11 22 becomes 11 22 91 00.
    Bytes out(answer.begin() + 1, answer.end());
    out.push_back(0x91);
    out.push_back(answer[0]);
    return out;
}

Bytes MonetSideChannel::iso14443_3(const Bytes& data, uint8_t& status)
{
    // Only whole bytes are accepted: the bit count must be eight times the frame length, so a
    // two-byte frame needs 00 10. Six bytes as the minimum guarantees at least one frame byte.
    if (data.size() < 6 || (data[2] != 5 && data[2] != 7) ||
        ((static_cast<size_t>(data[3]) << 8) | data[4]) != (data.size() - 5) * 8) {
        status = BadRequest;
        return {};
    }
    Bytes frame(data.begin() + 5, data.end());
    const uint16_t crc = crcA(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    Bytes answer;
    if (!m_core->cardFrame(frame, answer) || answer.empty()) {
        status = NoCard;
        return {};
    }
    if (answer.size() == 1)
        return {0x00, 0x04, answer[0]}; // a 4-bit ACK or NAK
    // At least two bytes are left here, so the subtraction stays in range; an answer of exactly
    // two has an empty body and is refused by the size test below.
    const Bytes body(answer.begin(), answer.end() - 2);
    const uint16_t got = crcA(body);
    if (answer.size() < 3 || answer[answer.size() - 2] != static_cast<uint8_t>(got) ||
        answer.back() != static_cast<uint8_t>(got >> 8)) {
        status = CrcError;
        return {};
    }
    const size_t bits = body.size() * 8;
    Bytes out{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes MonetSideChannel::samPowerOn(const Bytes& data, uint8_t& status)
{
    int slot = 0;
    if (data.size() != 1 || !slotOf(data, slot)) {
        status = BadRequest;
        return {};
    }
    Bytes atr;
    if (!m_core->powerOn(slot, atr) || atr.empty()) {
        status = SamError;
        return {};
    }
    // The check byte's presence decides both things together: the slot's protocol, which samApdu
    // asks for later, and whether the ATR is cut just before that byte.
    const auto check = atrCheckByte(atr);
    m_core->setCommSettings(slot, check ? 1 : 0);
    if (check)
        atr.resize(*check);
    return atr;
}

Bytes MonetSideChannel::samApdu(const Bytes& data, uint8_t& status, std::vector<std::string>* notes)
{
    int slot = 0;
    if (data.size() < 5 || !slotOf(data, slot)) {
        status = BadRequest;
        return {};
    }
    const Bytes apdu(data.begin() + 1, data.end());
    // The APDU's size n picks its form: 4 is a bare header, 5 adds Le, 5 + Lc has data, and 6 + Lc
    // has data and Le. An Le byte of 00 stands for 256.
    NFC::Driver::APDUHeader h;
    h.cla = apdu[0];
    h.ins = apdu[1];
    h.p1 = apdu[2];
    h.p2 = apdu[3];
    Bytes body;
    const size_t n = apdu.size();
    if (n == 5) {
        h.lePresent = true;
        h.le = apdu[4] ? apdu[4] : 256;
    } else if (n > 5) {
        const size_t lc = apdu[4];
        // Lc 00 with more bytes behind it would be the extended-length form, which is refused like
        // any size that does not match Lc.
        if (lc == 0 || (n != 5 + lc && n != 6 + lc)) {
            status = BadRequest;
            return {};
        }
        h.lc = static_cast<uint16_t>(lc);
        body.assign(apdu.begin() + 5, apdu.begin() + 5 + lc);
        if (n == 6 + lc) {
            h.lePresent = true;
            h.le = apdu.back() ? apdu.back() : 256;
        }
    }
    // The slot is checked after parsing, so a malformed APDU is answered 02 even when the slot has
    // no power.
    if (m_core->slotState(slot) != ReaderCore::Powered) {
        status = SamError;
        return {};
    }
    if (m_core->slotProtocol(slot) != 1) {
        // This terminal passes APDUs to T=1 SAMs only.
        status = NotSupported;
        note(notes, "SAM APDU " + hex(apdu) + " to the T=0 SAM in slot " + std::to_string(slot + 1) + " refused");
        return {};
    }
    Bytes response;
    int sw = 0;
    if (!m_core->samApdu(slot, h, body, response, sw)) {
        status = SamError;
        return {};
    }
    response.push_back(static_cast<uint8_t>(sw >> 8));
    response.push_back(static_cast<uint8_t>(sw));
    return response;
}

Bytes MonetSideChannel::nonEmvCardPresent(const CardModel& card, const std::optional<Bytes>& kind)
{
    const Bytes uid = card.uid();
    Bytes ats = card.ats();
    // The first byte is dropped only if it equals the whole ATS length, so an ATS already stored
    // without it stays complete.
    if (!ats.empty() && ats[0] == ats.size())
        ats.erase(ats.begin()); // TL, the ATS's own length byte
    Bytes xyz;
    if (kind && kind->size() == 3)
        xyz = *kind;
    else if (card.kind().rfind("desfire", 0) == 0)
        xyz = {0x00, 0x01, 0x01};
    else if (card.kind().rfind("ultralight", 0) == 0)
        xyz = {0x00, 0x01, 0x40};
    else if (card.twn4Type() == 0x81)
        xyz = {0x02, 0x01, 0x0B};
    else
        xyz = ats.empty() ? Bytes{0x00, 0x01, 0x40} : Bytes{0x00, 0x01, 0x01};
    // The low byte goes first: an ATQA of 0344 is sent as 44 03.
    const uint16_t atqa = card.atqa();
    Bytes out{0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(uid.size())};
    out.insert(out.end(), uid.begin(), uid.end());
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(atqa));
    out.push_back(static_cast<uint8_t>(atqa >> 8));
    out.push_back(static_cast<uint8_t>(ats.size()));
    out.insert(out.end(), ats.begin(), ats.end());
    out.insert(out.end(), xyz.begin(), xyz.end());
    return out;
}

// The size takes one byte, so it can describe a token of at most 255 bytes.
Bytes MonetSideChannel::tapResult(uint8_t a, uint8_t b, const Bytes& token)
{
    Bytes out{0x00, a, b, static_cast<uint8_t>(token.size())};
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

} // namespace Sim
