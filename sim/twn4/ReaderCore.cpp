/*
 * Holds the simulated reader's state behind one mutex and runs the card and SAM traffic against
 * the models. A search selects the card in the field, and powerOn readies a SAM; frames, APDUs and
 * TPDUs then go through exchange(), which checks readiness, arms due faults, calls the model and
 * logs the result under the lock. Delays and after-effects such as a leaving card follow once the
 * lock is released, because they take it again. The private helpers append(), arm(), dropCard()
 * and cardSelected() rely on the caller holding the lock.
 */
#include "sim/twn4/ReaderCore.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Sim {

namespace {

// Beyond this many entries append() drops the oldest one for each new one, so a long run keeps
// only the latest exchanges.
constexpr size_t kLogLimit = 20000;

// Indexed by the numeric value of Fault::Kind, so the order here must match the enum; faultKind()
// maps a position back to a kind in the same way.
const char* const kFaultNames[] = {"noAnswer",      "lostAnswer", "truncate",  "flipBit", "replaceStatus",
                                   "delay",         "cardLeaves", "samPulled", "silent",  "unplug"};

// Builds the flat command for the log only; the SAM model gets header and data separately. Le is
// cut to its low byte, so 256 appears as 00.
NFC::Bytes apduBytes(const NFC::Driver::APDUHeader& h, const NFC::Bytes& data)
{
    NFC::Bytes b{h.cla, h.ins, h.p1, h.p2};
    if (!data.empty()) {
        b.push_back(static_cast<uint8_t>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    if (h.lePresent)
        b.push_back(static_cast<uint8_t>(h.le));
    return b;
}

// Takes the data by value, so the caller's answer stays free of the status word. A status of
// 0x9000 is appended as 90 00.
NFC::Bytes withSw(NFC::Bytes data, int sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

void sleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// The order matters: the answer is shortened first, so the bit position is judged against what is
// left, and a replaced status comes last and overrides a flip in the status word.
void ReaderCore::Outcome::applyTo(NFC::Bytes& answer, int* sw) const
{
    // Cutting as many bytes as there are, or more, leaves an empty answer instead of wrapping the
    // unsigned size below zero.
    if (truncate > 0)
        answer.resize(answer.size() > static_cast<size_t>(truncate) ? answer.size() - truncate : 0);
    if (flip) {
        // Bit 10 is byte 1, mask 0x04. A position past the end flips the lowest bit of the last
        // byte instead, and with no bytes at all that of the status word, so 0x9000 becomes
        // 0x9001.
        const size_t byte = static_cast<size_t>(flipBit) / 8;
        if (byte < answer.size())
            answer[byte] ^= static_cast<uint8_t>(1u << (flipBit % 8));
        else if (!answer.empty())
            answer.back() ^= 0x01;
        else if (sw)
            *sw ^= 0x0001;
    }
    if (replace) {
        if (sw)
            *sw = status & 0xFFFF;
        else if (!answer.empty())
            answer[0] = static_cast<uint8_t>(status);
    }
}

const char* ReaderCore::mediumName(Medium medium)
{
    switch (medium) {
    case Medium::Card: return "card";
    case Medium::Sam: return "sam";
    case Medium::Reader: return "reader";
    case Medium::Any: return "any";
    }
    return "any";
}

const char* ReaderCore::faultName(Fault::Kind kind) { return kFaultNames[static_cast<int>(kind)]; }

// Leaves kind untouched when the name is unknown.
bool ReaderCore::faultKind(const std::string& name, Fault::Kind& kind)
{
    for (int i = 0; i < static_cast<int>(std::size(kFaultNames)); ++i)
        if (name == kFaultNames[i]) {
            kind = static_cast<Fault::Kind>(i);
            return true;
        }
    return false;
}

// A count of zero or less falls back to DefaultSlots. The vector is not resized afterwards, which
// is why validSlot() can run before the lock is taken and why references to a Slot stay valid.
ReaderCore::ReaderCore(int slots)
    : m_slots(static_cast<size_t>(slots > 0 ? slots : DefaultSlots)), m_version("TWN4/B1.06/NCF4.06/PRS1.04"), m_deviceUID{0x04, 0xA2, 0x37, 0x5C, 0x19, 0x80, 0x01, 0x6E}
{
}

// ---- Scene

void ReaderCore::dropCard()
{
    // Needs the lock held. The field flag is left alone: the field can stay on with no card in it.
    if (m_card)
        m_card->deactivate();
    m_card.reset();
    m_selected.reset();
}

void ReaderCore::placeCard(std::shared_ptr<CardModel> card)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Placing the card that is already there keeps its selection. A different one clears it, so
    // the new card answers nothing until a search has selected it.
    if (m_card != card)
        dropCard();
    m_card = std::move(card);
}

void ReaderCore::removeCard()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dropCard();
}

std::shared_ptr<CardModel> ReaderCore::card() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_card;
}

bool ReaderCore::insertSam(int slot, std::shared_ptr<SamModel> sam)
{
    if (!validSlot(slot))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The fresh Slot is unpowered with protocol -1, so the SAM needs a powerOn() before it takes
    // commands.
    m_slots[slot] = Slot{std::move(sam), false, -1};
    return true;
}

bool ReaderCore::removeSam(int slot)
{
    if (!validSlot(slot))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The model hears of the power loss only if it was powered; an idle SAM is simply taken out.
    if (m_slots[slot].sam && m_slots[slot].powered)
        m_slots[slot].sam->powerOff();
    m_slots[slot] = Slot{};
    return true;
}

std::shared_ptr<SamModel> ReaderCore::sam(int slot) const
{
    if (!validSlot(slot))
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[slot].sam;
}

int ReaderCore::slotState(int slot) const
{
    if (!validSlot(slot))
        return Empty;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Slot& s = m_slots[slot];
    return !s.sam ? Empty : s.powered ? Powered : Present;
}

int ReaderCore::slotProtocol(int slot) const
{
    if (!validSlot(slot))
        return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[slot].protocol;
}

std::string ReaderCore::dumpCard() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_card ? m_card->dump() : std::string();
}

std::string ReaderCore::dumpSam(int slot) const
{
    if (!validSlot(slot))
        return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[slot].sam ? m_slots[slot].sam->dump() : std::string();
}

void ReaderCore::injectFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void ReaderCore::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

size_t ReaderCore::pendingFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.size();
}

void ReaderCore::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

bool ReaderCore::silent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_silent;
}

void ReaderCore::setUnplugged(bool unplugged)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unplugged = unplugged;
    // The card and the SAMs stay where they are, only their running state is lost. Plugging in
    // again restores nothing: a new search and a new powerOn() are needed.
    if (unplugged) {
        // No power on the reader: the field and the SAMs go down with it.
        m_field = false;
        if (m_selected)
            m_selected->deactivate();
        m_selected.reset();
        for (Slot& s : m_slots) {
            if (s.sam && s.powered)
                s.sam->powerOff();
            s.powered = false;
            s.protocol = -1;
        }
        m_leds = 0;
    }
}

bool ReaderCore::unplugged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unplugged;
}

void ReaderCore::setLatency(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latency = ms < 0 ? 0 : ms;
}

int ReaderCore::latency() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latency;
}

void ReaderCore::setLineEndSplit(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any negative value becomes -1, the single write; 0 is kept, since it still means two
    // separate writes, just without a pause.
    m_lineEndSplit = ms < 0 ? -1 : ms;
}

int ReaderCore::lineEndSplit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lineEndSplit;
}

// ---- Identity

std::string ReaderCore::version() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

void ReaderCore::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = version;
}

int ReaderCore::sdkVersion() const
{
    // Works on a copy, because version() takes and releases the lock itself.
    const std::string v = version();
    // Third non-empty piece between '/'.
    int piece = 0;
    size_t i = 0;
    while (i < v.size()) {
        // Runs of '/' are skipped, so doubled or leading slashes do not count as pieces.
        while (i < v.size() && v[i] == '/')
            ++i;
        if (i >= v.size())
            break;
        size_t end = v.find('/', i);
        if (end == std::string::npos)
            end = v.size();
        // Only the digits of the piece are strung together, letters and dots fall out: the default
        // text has NCF4.06 as its third piece and gives 406.
        if (++piece == 3) {
            int n = 0;
            for (size_t k = i; k < end; ++k)
                if (v[k] >= '0' && v[k] <= '9')
                    n = n * 10 + (v[k] - '0');
            return n;
        }
        i = end;
    }
    return 0;
}

NFC::Bytes ReaderCore::deviceUID() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceUID;
}

void ReaderCore::setDeviceUID(const NFC::Bytes& uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceUID = uid;
}

uint8_t ReaderCore::usbType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_usbType;
}

void ReaderCore::setUsbType(uint8_t type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_usbType = type;
}

uint8_t ReaderCore::leds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leds;
}

void ReaderCore::setLeds(uint8_t leds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the three LED bits are kept, so 0xFF is stored as 0x07.
    m_leds = leds & 0x07;
}

void ReaderCore::tagTypes(uint32_t& lf, uint32_t& hf) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    lf = m_lfTypes;
    hf = m_hfTypes;
}

void ReaderCore::setTagTypes(uint32_t lf, uint32_t hf)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lfTypes = lf;
    m_hfTypes = hf;
}

bool ReaderCore::fieldOn() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_field;
}

// ---- Log

void ReaderCore::append(Medium medium, int slot, const std::string& what, const NFC::Bytes& request,
                        const NFC::Bytes& answer, bool answered)
{
    // Needs the lock held, which keeps the sequence numbers in the order of the log.
    Exchange e;
    e.seq = ++m_seq;
    e.medium = medium;
    e.slot = slot;
    e.what = what;
    e.request = request;
    e.answer = answer;
    e.answered = answered;
    m_log.push_back(std::move(e));
    if (m_log.size() > kLogLimit)
        m_log.pop_front();
}

std::vector<ReaderCore::Exchange> ReaderCore::log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void ReaderCore::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The sequence number runs on after a clear, so later entries never reuse a number handed out
    // before. Faults still waiting are kept.
    m_log.clear();
    m_counters = Counters{};
}

ReaderCore::Counters ReaderCore::counters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

void ReaderCore::logReaderCall(const std::string& what, const NFC::Bytes& request, const NFC::Bytes& answer,
                               bool answered)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.readerCalls;
    append(Medium::Reader, -1, what, request, answer, answered);
}

// ---- Faults

ReaderCore::Outcome ReaderCore::arm(Medium medium, int slot)
{
    // Needs the lock held. Several faults can fire on the same exchange and are merged into one
    // outcome; where two set the same value, such as the delay, the one injected later wins.
    Outcome o;
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        bool match = it->medium == medium || (it->medium == Medium::Any && medium != Medium::Reader);
        // The slot filter counts for SAM exchanges only; a fault of medium Any that names a slot
        // still matches every card exchange.
        if (match && medium == Medium::Sam && it->slot >= 0 && it->slot != slot)
            match = false;
        // The countdown runs only for a match, thanks to the short circuit. With after = 3 two
        // matching exchanges pass and the third fires; 1, or anything lower, fires at once.
        if (!match || --it->after > 0) {
            ++it;
            continue;
        }
        ++m_counters.faultsFired;
        switch (it->kind) {
        case Fault::Kind::NoAnswer: o.noAnswer = true; break;
        case Fault::Kind::LostAnswer: o.lostAnswer = true; break;
        case Fault::Kind::Truncate: o.truncate = it->value > 0 ? it->value : 1; break;
        case Fault::Kind::FlipBit:
            o.flip = true;
            o.flipBit = it->value;
            break;
        case Fault::Kind::ReplaceStatus:
            o.replace = true;
            o.status = it->value;
            break;
        case Fault::Kind::Delay: o.delay = it->value; break;
        case Fault::Kind::CardLeaves: o.cardLeaves = true; break;
        case Fault::Kind::SamPulled:
            o.samPulled = true;
            // A fault without a slot pulls the SAM being addressed. On a card exchange that leaves
            // -1, which settle() ignores, whereas a fault naming slot 1 pulls that SAM even then.
            o.samSlot = it->slot >= 0 ? it->slot : slot;
            break;
        case Fault::Kind::Silent: o.silent = true; break;
        case Fault::Kind::Unplug: o.unplug = true; break;
        }
        // A fired fault is used up; erase() yields the next element, so the loop must not advance
        // again here.
        it = m_faults.erase(it);
    }
    return o;
}

ReaderCore::Outcome ReaderCore::armReaderCall()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return arm(Medium::Reader, -1);
}

// Call it without the lock: the setters below take the mutex themselves, and it is not recursive.
// The delay comes first, so the scene changes only after the late answer's time has passed.
void ReaderCore::settle(const Outcome& o)
{
    sleepMs(o.delay);
    if (o.cardLeaves)
        removeCard();
    if (o.samPulled && validSlot(o.samSlot))
        removeSam(o.samSlot);
    if (o.silent)
        setSilent(true);
    if (o.unplug)
        setUnplugged(true);
}

void ReaderCore::sleepLatency() const { sleepMs(latency()); }

// ---- Field

bool ReaderCore::search(uint8_t& type, NFC::Bytes& uid)
{
    // Sleeps before taking the lock, so that other threads can still use the core meanwhile.
    sleepLatency();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.searches;
    // The field goes on even when nothing is found and stays on until fieldOff(), a reset or an
    // unplug.
    m_field = true;
    if (!m_card) {
        m_selected.reset();
        return false;
    }
    // Every search runs anticollision and selection anew: whatever the card had open before
    // (an authentication, a selected application) is gone.
    if (m_selected && m_selected != m_card)
        m_selected->deactivate();
    m_selected = m_card;
    // A card that was already selected gets activate() again without a deactivate() in between, so
    // a model has to drop its old session state in activate() too.
    m_selected->activate();
    ++m_counters.cardsFound;
    type = m_card->twn4Type();
    uid = m_card->uid();
    return true;
}

bool ReaderCore::selected(uint16_t& atqa, uint8_t& sak, NFC::Bytes& ats, NFC::Bytes& atqb) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Fails without touching the output arguments.
    if (!m_selected || m_selected != m_card || !m_field)
        return false;
    atqa = m_selected->atqa();
    sak = m_selected->sak();
    ats = m_selected->ats();
    atqb = m_selected->atqb();
    return true;
}

bool ReaderCore::checkPresence()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Asks the model directly and not through exchange(), so it adds no latency, uses up no fault
    // and leaves no log entry.
    return m_selected && m_selected == m_card && m_field && m_selected->iso14443_4();
}

void ReaderCore::fieldOff()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_field = false;
    // The card remains in the field area; only the selection ends, and the next search can find it
    // again.
    if (m_selected)
        m_selected->deactivate();
    m_selected.reset();
}

// The common path of card and SAM commands. The model writes into local buffers, and the caller's
// outputs are set only at the end, after faults, log entry and delays.
bool ReaderCore::exchange(Medium medium, int slot, const char* what, const NFC::Bytes& request,
                          const std::function<bool()>& ready, const std::function<bool(NFC::Bytes&, int&)>& call,
                          NFC::Bytes& answer, int* sw)
{
    Outcome o;
    bool ok = false;
    NFC::Bytes out;
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++(medium == Medium::Card ? m_counters.cardExchanges : m_counters.samExchanges);
        // When the chip is not ready, no fault is armed, so its countdown does not move; the
        // attempt is still counted and logged as unanswered.
        if (ready()) {
            o = arm(medium, slot);
            // With noAnswer the model is not called and keeps its state. With lostAnswer it runs,
            // so a write or a counter step takes effect although the caller sees a failure.
            if (!o.noAnswer)
                ok = call(out, status);
            if (o.lostAnswer)
                ok = false;
            if (ok)
                o.applyTo(out, sw ? &status : nullptr);
        }
        if (!ok)
            out.clear();
        // Logged after the faults were applied, so the entry shows the answer as the caller
        // receives it, not as the model gave it.
        append(medium, slot, what, request, ok && sw ? withSw(out, status) : out, ok);
    }
    // The lock was released at the end of the block above; settle() would deadlock otherwise.
    // Latency and after-effects apply to failed exchanges as well.
    sleepLatency();
    settle(o);
    if (ok) {
        answer = std::move(out);
        if (sw)
            *sw = status;
    } else if (!sw) {
        // On failure an exchange without a status word empties the answer; one with a status word
        // leaves both the response and sw as the caller had them.
        answer.clear();
    }
    return ok;
}

// Reads shared state without locking, so it is meant for code that already holds the mutex, such
// as the ready check in exchange().
bool ReaderCore::cardSelected() const { return m_selected && m_selected == m_card && m_field; }

// Needs only a selected card. Passing no status pointer makes a ReplaceStatus fault overwrite the
// first answer byte.
bool ReaderCore::cardFrame(const NFC::Bytes& request, NFC::Bytes& answer)
{
    return exchange(
        Medium::Card, -1, "frame", request, [this] { return cardSelected(); },
        [&](NFC::Bytes& out, int&) { return m_selected->frame(request, out); }, answer, nullptr);
}

bool ReaderCore::cardApdu(const NFC::Bytes& request, NFC::Bytes& answer)
{
    // Unlike a frame, an APDU also requires a card that reports ISO 14443-4 support; others fail
    // before their model is called.
    return exchange(
        Medium::Card, -1, "apdu", request, [this] { return cardSelected() && m_selected->iso14443_4(); },
        [&](NFC::Bytes& out, int&) { return m_selected->apdu(request, out); }, answer, nullptr);
}

// ---- Contact slots

bool ReaderCore::powerOn(int slot, NFC::Bytes& atr)
{
    if (!validSlot(slot))
        return false;
    Slot& s = m_slots[slot];
    // Runs as an exchange, so faults apply to the ATR. A lost answer reports failure yet leaves
    // the slot powered, while noAnswer leaves the slot as it was.
    return exchange(
        Medium::Sam, slot, "powerOn", {}, [&] { return s.sam != nullptr; },
        [&](NFC::Bytes& out, int&) {
            s.sam->powerOn();
            s.powered = true;
            // Each power-on forgets the protocol, also on a SAM already running, so
            // setCommSettings() has to be called again afterwards.
            s.protocol = -1;
            out = s.sam->atr();
            return true;
        },
        atr, nullptr);
}

bool ReaderCore::powerOff(int slot)
{
    if (!validSlot(slot))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot& s = m_slots[slot];
    // Goes past exchange(): it is logged, but meets no faults or latency and does not raise the
    // SAM exchange counter.
    if (s.sam && s.powered)
        s.sam->powerOff();
    s.powered = false;
    s.protocol = -1;
    append(Medium::Sam, slot, "powerOff", {}, {}, s.sam != nullptr);
    // Tells whether a SAM is in the slot, not whether it was powered; switching off an idle SAM
    // also succeeds.
    return s.sam != nullptr;
}

bool ReaderCore::setCommSettings(int slot, int protocol)
{
    if (!validSlot(slot))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot& s = m_slots[slot];
    // Only 0 (T=0) and 1 (T=1) are accepted, and only on a powered SAM, since the choice lasts
    // just until the next power change.
    if (!s.sam || !s.powered || (protocol != 0 && protocol != 1))
        return false;
    s.protocol = protocol;
    s.sam->commSettings(protocol);
    return true;
}

bool ReaderCore::samRaw(int slot, const NFC::Bytes& request, NFC::Bytes& answer)
{
    if (!validSlot(slot))
        return false;
    Slot& s = m_slots[slot];
    return exchange(
        Medium::Sam, slot, "raw", request, [&] { return s.sam && s.powered; },
        [&](NFC::Bytes& out, int&) { return s.sam->raw(request, out); }, answer, nullptr);
}

bool ReaderCore::samTpdu(int slot, const NFC::Driver::TPDUHeader& header, const NFC::Bytes& data,
                         NFC::Bytes& response, int& sw)
{
    if (!validSlot(slot))
        return false;
    Slot& s = m_slots[slot];
    // This flat copy, five header bytes and then the data, serves the log; the model receives
    // header and data as they came.
    NFC::Bytes request(5 + data.size());
    request[0] = header.cla;
    request[1] = header.ins;
    request[2] = header.p1;
    request[3] = header.p2;
    request[4] = header.p3;
    std::copy(data.begin(), data.end(), request.begin() + 5);
    // A slot switched to T=1 does not speak T=0.
    return exchange(
        Medium::Sam, slot, "tpdu", request, [&] { return s.sam && s.powered && s.protocol != 1; },
        [&](NFC::Bytes& out, int& status) { return s.sam->tpdu(header, data, out, status); }, response, &sw);
}

// Runs under the lock as the model call of samApdu(). Because exchange() wraps the whole sequence,
// a fault counts the APDU once, and the log shows one entry however many TPDUs were needed.
bool ReaderCore::apduOverT0(SamModel& sam, const NFC::Driver::APDUHeader& header, const NFC::Bytes& data,
                            NFC::Bytes& response, int& sw)
{
    // Case 1 and 3 send Lc (or nothing), case 2 asks for Le bytes (0 meaning 256).
    NFC::Driver::TPDUHeader t{header.cla, header.ins, header.p1, header.p2,
                              static_cast<uint8_t>(data.empty() ? (header.lePresent ? header.le : 0) : data.size())};
    // P3 is the data length if there is data, so three bytes give 3 and Le is not sent; without
    // data it is Le, where 256 is cut to 0.
    if (!sam.tpdu(t, data, response, sw))
        return false;
    // Wrong Le: the SAM names the right one; ask again once.
    if (data.empty() && (sw >> 8) == 0x6C) {
        // For example 6C 10 repeats the same command with P3 = 0x10. What came with the first try
        // is dropped, and a second 6C is handed back to the caller.
        t.p3 = static_cast<uint8_t>(sw & 0xFF);
        response.clear();
        if (!sam.tpdu(t, data, response, sw))
            return false;
    }
    // Answer data waiting: fetch it with GET RESPONSE, as often as the SAM announces more.
    NFC::Bytes collected = response;
    // 61 08 asks for eight more bytes, and the status of each fetch decides whether another
    // follows. After 16 rounds the loop ends even if the SAM still announces data, and that 61 xx
    // is returned as the status.
    for (int i = 0; i < 16 && (sw >> 8) == 0x61; ++i) {
        const NFC::Driver::TPDUHeader get{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw & 0xFF)};
        NFC::Bytes part;
        if (!sam.tpdu(get, {}, part, sw))
            return false;
        collected.insert(collected.end(), part.begin(), part.end());
    }
    response = std::move(collected);
    return true;
}

bool ReaderCore::samApdu(int slot, const NFC::Driver::APDUHeader& header, const NFC::Bytes& data,
                         NFC::Bytes& response, int& sw)
{
    if (!validSlot(slot))
        return false;
    Slot& s = m_slots[slot];
    // A slot switched to T=0 carries the APDU as a TPDU, as a contact reader does.
    return exchange(
        Medium::Sam, slot, "apdu", apduBytes(header, data), [&] { return s.sam && s.powered; },
        [&](NFC::Bytes& out, int& status) {
            // Protocol 1 and the unset -1 both go to the model's apdu(); only an explicit T=0
            // takes the TPDU path.
            return s.protocol == 0 ? apduOverT0(*s.sam, header, data, out, status)
                                   : s.sam->apdu(header, data, out, status);
        },
        response, &sw);
}

void ReaderCore::resetReader()
{
    // Must come before the lock below, because fieldOff() locks the same mutex. SAMs stay
    // inserted, and LEDs, tag types and waiting faults are not touched by a reset.
    fieldOff();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Slot& s : m_slots) {
        if (s.sam && s.powered)
            s.sam->powerOff();
        s.powered = false;
        s.protocol = -1;
    }
}

} // namespace Sim
