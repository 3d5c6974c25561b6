/*
 * Decides what the dispenser answers, without a line or a clock of its own: the caller passes the
 * time in. command() collects the faults that match, moves the card and prepares one reply, which
 * poll() hands out once its busy phase is over. A poll can therefore fetch something only after an
 * accepted command, and a new command discards a reply not yet fetched. The setters change the
 * state that the next command works on, and one mutex guards all of it.
 */
#include "sim/dispenser/Els10091Model.h"

#include <algorithm>

namespace Sim {

namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kBusy = 0x10;

bool knownCommand(uint8_t c)
{
    return c == '?' || c == 'I' || c == 'F' || c == '<' || c == ':' || c == '}';
}

// These four depend on the jam flag and can move the card; '?' and '}' answer normally even while
// jammed.
bool isCardCommand(uint8_t c)
{
    return c == 'I' || c == 'F' || c == '<' || c == ':';
}

} // namespace

Els10091Model::Els10091Model() = default;

// The rank grows as the stock shrinks, so each level digit tests for a rank below its limit.
// Reserve (rank 2) with all six sensors off gives 01001001111: d[1] and d[4] come from the level,
// d[7] to d[10] from the inverted sensors.
std::string Els10091Model::statusText(Level level, const std::array<bool, 6>& sensors)
{
    std::string d(11, '0');
    const int rank = static_cast<int>(level); // 0 full .. 4 missing
    d[1] = rank < 4 ? '1' : '0';
    d[4] = rank < 3 ? '1' : '0';
    d[5] = rank < 2 ? '1' : '0';
    d[6] = rank < 1 ? '1' : '0';
    d[2] = sensors[0] ? '1' : '0';
    d[3] = sensors[1] ? '1' : '0';
    for (int i = 2; i < 6; ++i)
        d[static_cast<size_t>(5 + i)] = sensors[static_cast<size_t>(i)] ? '0' : '1';
    return d;
}

// A code shorter than three characters is filled up with '0', a longer one is cut. For 'I' at
// address 00 with code 060 and no data the XOR is 7E, so the frame is 02 00 49 30 36 30 03 37 3E
// 04.
Els10091Model::Bytes Els10091Model::replyFrame(uint8_t address, uint8_t command, const std::string& code,
    const Bytes& data)
{
    Bytes f { 0x02, address, command };
    for (size_t i = 0; i < 3; ++i)
        f.push_back(i < code.size() ? static_cast<uint8_t>(code[i]) : '0');
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x03);
    uint8_t x = 0;
    for (uint8_t b : f)
        x ^= b;
    f.push_back(static_cast<uint8_t>(0x30 | (x >> 4)));
    f.push_back(static_cast<uint8_t>(0x30 | (x & 0x0F)));
    f.push_back(0x04);
    return f;
}

// The device's own outcome of a card command; moves the card. Called with the mutex held.
char Els10091Model::outcome(uint8_t command)
{
    // A jam outranks the other outcomes and leaves the card where it is.
    if (m_jammed)
        return '2';
    switch (command) {
    case 'I':
        // Checked before the cartridge, so a card under the antenna is reported even with the
        // cartridge empty or missing.
        if (m_card == CardAt::Antenna)
            return '0';
        if (m_level == Level::Missing)
            return '1';
        if (m_level == Level::Empty)
            return '7';
        // The level stays as it was set: issuing does not use up the cartridge.
        m_card = CardAt::Antenna;
        return '6';
    case 'F':
        if (m_card != CardAt::Antenna)
            return '4';
        m_card = CardAt::Mouth;
        return '0';
    case '<':
    case ':':
        if (m_card != CardAt::Mouth)
            return '1';
        m_card = CardAt::None;
        return '0';
    default:
        return '0';
    }
}

Els10091Model::CommandAnswer Els10091Model::command(uint8_t address, uint8_t command, const Bytes& data,
    Clock::time_point now)
{
    (void)data;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The faults of this exchange; one-shot ones are used up.
    std::vector<Fault> active;
    // Every matching one-shot fault is used up here, even one that an early return below leaves
    // without effect: nak and code armed together are both gone after one command.
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if (it->command < 0 || it->command == command) {
            active.push_back(*it);
            if (!it->sticky) {
                it = m_faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    // When two faults of a kind match, the one armed first wins.
    auto find = [&](Fault::Kind k) -> const Fault* {
        for (const auto& f : active)
            if (f.kind == k)
                return &f;
        return nullptr;
    };

    // Done before the early returns, so the old reply can't be fetched after a NAK or a silent
    // exchange either.
    m_pending.reset();
    m_exchangeSilent = false;
    CommandAnswer out;
    if (find(Fault::Silent)) {
        m_exchangeSilent = true;
        return out;
    }
    if (const Fault* f = find(Fault::LateAnswer))
        out.delayMs = std::max(0, f->value);
    if (const Fault* f = find(Fault::Nak)) {
        out.answer = static_cast<uint8_t>(f->value < 0 ? kNak : f->value);
        return out;
    }
    if (!knownCommand(command)) {
        out.answer = kNak;
        return out;
    }

    // Sets the lasting flag rather than this one outcome, so later card commands report '2' as
    // well until setJammed(false).
    if (find(Fault::Jam) && isCardCommand(command))
        m_jammed = true;
    std::string code = "000";
    Bytes reply;
    if (command == '?') {
        const std::string s = statusText(m_level, m_sensors);
        reply.assign(s.begin(), s.end());
    } else if (command == '}') {
        reply.assign(m_firmware.begin(), m_firmware.end());
    }
    // A code given by a fault is all the device does: the card stays where it is.
    if (const Fault* f = find(Fault::Code))
        code = f->text;
    else if (isCardCommand(command))
        code[1] = outcome(command);
    if (const Fault* f = find(Fault::Data))
        reply.assign(f->text.begin(), f->text.end());
    // Replaces the data, even that of a data fault, with A to Z over and over. EotInData is
    // applied afterwards and so lands inside it.
    if (const Fault* f = find(Fault::LongData)) {
        const size_t n = static_cast<size_t>(f->value < 0 ? 1100 : f->value);
        reply.resize(n);
        for (size_t i = 0; i < n; ++i)
            reply[i] = static_cast<uint8_t>('A' + i % 26);
    }
    if (const Fault* f = find(Fault::EotInData)) {
        // An index past the end is cut to the end; -1 with the 11-character status text inserts at
        // index 5.
        const size_t at = f->value < 0 ? reply.size() / 2 : std::min(reply.size(), static_cast<size_t>(f->value));
        reply.insert(reply.begin() + static_cast<long>(at), 0x04);
    }
    uint8_t replyCommand = command;
    if (const Fault* f = find(Fault::ReplyCommand))
        replyCommand = static_cast<uint8_t>(f->value);

    Pending p;
    p.reply = replyFrame(address, replyCommand, code, reply);
    if (const Fault* f = find(Fault::BusyPolls))
        p.busyPolls = std::max(0, f->value);
    p.busyUntil = now;
    if (const Fault* f = find(Fault::BusyFor))
        p.busyUntil = now + std::chrono::milliseconds(std::max(0, f->value));
    m_pending = std::move(p);
    out.answer = kAck;
    return out;
}

Els10091Model::Bytes Els10091Model::poll(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays set until the next command or clearFaults().
    if (m_exchangeSilent)
        return {};
    // Silences polls even before a first command has come in; a silent fault for one command byte
    // does not.
    for (const auto& f : m_faults)
        if (f.kind == Fault::Silent && f.sticky && f.command < 0)
            return {};
    if (!m_pending)
        return { kBusy };
    // The counted polls go first, then the time: with 2 busy polls and 100 ms, polls at 10, 20, 50
    // and 120 ms get busy, busy, busy and the reply.
    if (m_pending->busyPolls > 0) {
        --m_pending->busyPolls;
        return { kBusy };
    }
    if (now < m_pending->busyUntil)
        return { kBusy };
    // A reply is delivered once; afterwards nothing is pending.
    Bytes reply = std::move(m_pending->reply);
    m_pending.reset();
    return reply;
}

// A status reply already waiting keeps the old level, since command() has built its text.
void Els10091Model::setLevel(Level level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_level = level;
}

void Els10091Model::setSensors(const std::array<bool, 6>& sensors)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensors = sensors;
}

void Els10091Model::setJammed(bool jammed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jammed = jammed;
}

void Els10091Model::setCard(CardAt at)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_card = at;
}

void Els10091Model::setFirmware(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmware = text;
}

void Els10091Model::arm(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

// Ends a silent exchange at once, but a reply already prepared keeps its altered content and its
// busy phase.
void Els10091Model::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    m_exchangeSilent = false;
}

Els10091Model::Level Els10091Model::level() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_level;
}

std::array<bool, 6> Els10091Model::sensors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sensors;
}

bool Els10091Model::jammed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jammed;
}

Els10091Model::CardAt Els10091Model::card() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_card;
}

std::string Els10091Model::firmware() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firmware;
}

size_t Els10091Model::pendingFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.size();
}

bool Els10091Model::replyPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.has_value();
}

namespace {

// Indexed by the enum's value, so the order must match Level, and the length the loop in
// levelFromName().
const char* const kLevelNames[] = { "full", "normal", "reserve", "empty", "missing" };
const char* const kCardNames[] = { "none", "antenna", "mouth" };

struct KindName {
    const char* name;
    Els10091Model::Fault::Kind kind;
};

const KindName kKinds[] = {
    { "nak", Els10091Model::Fault::Nak },
    { "silent", Els10091Model::Fault::Silent },
    { "lateAnswer", Els10091Model::Fault::LateAnswer },
    { "busyPolls", Els10091Model::Fault::BusyPolls },
    { "busyFor", Els10091Model::Fault::BusyFor },
    { "code", Els10091Model::Fault::Code },
    { "data", Els10091Model::Fault::Data },
    { "replyCommand", Els10091Model::Fault::ReplyCommand },
    { "eotInData", Els10091Model::Fault::EotInData },
    { "longData", Els10091Model::Fault::LongData },
    { "jam", Els10091Model::Fault::Jam },
};

} // namespace

const char* Els10091Model::levelName(Level level)
{
    return kLevelNames[static_cast<int>(level)];
}

// Leaves `level` untouched when the name is unknown; upper and lower case differ.
bool Els10091Model::levelFromName(const std::string& name, Level& level)
{
    for (int i = 0; i < 5; ++i)
        if (name == kLevelNames[i]) {
            level = static_cast<Level>(i);
            return true;
        }
    return false;
}

const char* Els10091Model::cardName(CardAt at)
{
    return kCardNames[static_cast<int>(at)];
}

bool Els10091Model::cardFromName(const std::string& name, CardAt& at)
{
    for (int i = 0; i < 3; ++i)
        if (name == kCardNames[i]) {
            at = static_cast<CardAt>(i);
            return true;
        }
    return false;
}

bool Els10091Model::faultKind(const std::string& name, Fault::Kind& kind)
{
    for (const auto& k : kKinds)
        if (name == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

} // namespace Sim
