/*
 * Answers reader frames as an Ultralight C or EV1 card, changing its memory, counters and
 * authentication state along the way. frame() checks the CRC, then hands the body to a waiting
 * second part (compatibility write or 3DES handshake) or to command(), which tests the access
 * rules before it touches m_pages. Those pages hold configuration, password and key as well as
 * user data, so a write can change the rules themselves. After a NAK the card is silent until
 * activate() runs, which also ends the authentication and puts an EV1's newly written
 * configuration in force. The scene setters and the JSON loader bypass the on-air rules.
 */
#include "sim/ultralight/UltralightCard.h"

#include "String.h"
#include "nfc/NFCCrypto.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace Sim {

namespace {

constexpr uint8_t Ack = 0x0A;
constexpr uint8_t NakArgument = 0x00;
constexpr uint8_t NakCrc = 0x01;
constexpr uint8_t NakCounter = 0x04;

constexpr int UltralightCPages = 48;
constexpr int KeyPage = 44; // Ultralight C: pages 44..47 hold the key, never read

// A missing field makes at() throw a JSON exception, which fromJson turns into
// std::invalid_argument; a wrong type or length throws that directly. A size of 0 accepts whatever
// length the text has.
NFC::Bytes hexField(const nlohmann::json& j, const char* name, size_t size)
{
    if (!j.at(name).is_string())
        throw std::invalid_argument(std::string("\"") + name + "\" must be a hex string");
    NFC::Bytes bytes = String::fromHex(j.at(name).get<std::string>());
    if (size && bytes.size() != size)
        throw std::invalid_argument(std::string("\"") + name + "\" must hold " + std::to_string(size) + " bytes");
    return bytes;
}

} // namespace

const NFC::Bytes UltralightCard::FactoryKey = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                               0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

UltralightCard::UltralightCard(Kind kind, NFC::Bytes uid, int pageCount) : m_kind(kind), m_uid(std::move(uid))
{
    // The checks use m_uid because the parameter has already been moved from. The length must be
    // settled before placeUid, which indexes bytes 0 to 6.
    if (m_uid.size() != 7)
        throw std::invalid_argument("an Ultralight UID has 7 bytes");
    if (kind == Kind::UltralightC ? pageCount != UltralightCPages : pageCount != 20 && pageCount != 41)
        throw std::invalid_argument("no Ultralight of this kind has " + std::to_string(pageCount) + " pages");
    // Pages start as zeros; the steps below fill in just the bytes that differ on a blank card.
    // placeUid sets byte 0 of page 2 and leaves the internal byte set here alone.
    m_pages.assign(static_cast<size_t>(pageCount), NFC::Bytes(4, 0x00));
    m_pages[2][1] = 0x48;
    placeUid();
    if (isC()) {
        // Page 43 stays zero, which by itself means that reads are protected too. It has no effect
        // while AUTH0 is 48, since no page number reaches that.
        m_pages[42] = {UltralightCPages, 0x00, 0x00, 0x00}; // AUTH0 beyond the memory: nothing protected
        setKey(FactoryKey);
    } else {
        if (pageCount == 41)
            m_pages[36] = {0x00, 0x00, 0x00, 0xBD};
        // For 20 pages configPage() is 16 and for 41 it is 37. AUTH0 is the last byte, and 0xFF
        // lies beyond both memories, so a blank EV1 protects nothing.
        m_pages[configPage()] = {0x00, 0x00, 0x00, 0xFF};
        m_pages[configPage() + 1] = {0x00, 0x05, 0x00, 0x00};
        m_pages[configPage() + 2] = {0xFF, 0xFF, 0xFF, 0xFF};
    }
    // The default signature is a hash of the UID: it has the 32 bytes READ_SIG returns and is the
    // same whenever the same UID is used. setSignature replaces it where a test needs a particular
    // value.
    const NFC::Bytes digest = NFC::Crypto::sha256(std::string(m_uid.begin(), m_uid.end()));
    m_signature = digest;
    // Without this, m_auth0 and m_access would keep their member defaults until the first
    // activation instead of following the pages just written.
    latchConfiguration();
}

std::shared_ptr<UltralightCard> UltralightCard::ultralightC(NFC::Bytes uid)
{
    return std::make_shared<UltralightCard>(Kind::UltralightC, std::move(uid), UltralightCPages);
}

std::shared_ptr<UltralightCard> UltralightCard::ultralightEV1(NFC::Bytes uid, int pageCount)
{
    return std::make_shared<UltralightCard>(Kind::UltralightEV1, std::move(uid), pageCount);
}

void UltralightCard::placeUid()
{
    const NFC::Bytes& u = m_uid;
    // BCC0 also covers the cascade tag 0x88 that precedes the first three UID bytes in
    // anticollision. For UID 04 11 22 33 44 55 66 it is 88^04^11^22 = BF, and BCC1 is 33^44^55^66
    // = 44.
    m_pages[0] = {u[0], u[1], u[2], static_cast<uint8_t>(0x88 ^ u[0] ^ u[1] ^ u[2])};
    m_pages[1] = {u[3], u[4], u[5], u[6]};
    m_pages[2][0] = u[3] ^ u[4] ^ u[5] ^ u[6];
}

// ---- The scene

NFC::Bytes UltralightCard::page(int page) const
{
    // Returns the stored bytes without the access rules, so key, PWD and PACK are visible here,
    // unlike through readable(). A page outside the memory gives an empty value instead of an
    // exception.
    return page >= 0 && page < pageCount() ? m_pages[static_cast<size_t>(page)] : NFC::Bytes{};
}

void UltralightCard::setPage(int page, const NFC::Bytes& data)
{
    if (page < 0 || page >= pageCount() || data.size() != 4)
        throw std::invalid_argument("no such page, or not 4 bytes");
    m_pages[static_cast<size_t>(page)] = data;
    // Pages set from the scene count at once, while a WRITE on air to an EV1's configuration waits
    // for the next activation.
    latchConfiguration();
}

void UltralightCard::setKey(const NFC::Bytes& key16)
{
    if (!isC() || key16.size() != 16)
        throw std::invalid_argument("an Ultralight C key has 16 bytes");
    // Each 8-byte half is stored with its bytes reversed: page 44 holds K7..K4, 45 K3..K0,
    // 46 K15..K12, 47 K11..K8.
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 4; ++i)
            m_pages[static_cast<size_t>(KeyPage + p)][static_cast<size_t>(i)] =
                key16[static_cast<size_t>((p / 2) * 8 + (p % 2 == 0 ? 7 : 3) - i)];
}

NFC::Bytes UltralightCard::key() const
{
    NFC::Bytes key(16);
    // The same index formula as in setKey with source and target swapped, so the two must change
    // together. For p = 2, i = 0 it gives 8 + 7 - 0 = 15: byte 0 of page 46 is key byte 15.
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 4; ++i)
            key[static_cast<size_t>((p / 2) * 8 + (p % 2 == 0 ? 7 : 3) - i)] =
                m_pages[static_cast<size_t>(KeyPage + p)][static_cast<size_t>(i)];
    return key;
}

void UltralightCard::setPassword(uint32_t pwd, uint16_t pack)
{
    if (isC())
        throw std::invalid_argument("an Ultralight C has no password");
    // PWD_AUTH compares against this page directly, so a new password applies immediately and no
    // latching is needed. For pwd 0x01020304 the page holds 01 02 03 04.
    m_pages[static_cast<size_t>(configPage() + 2)] = {static_cast<uint8_t>(pwd >> 24), static_cast<uint8_t>(pwd >> 16),
                                                      static_cast<uint8_t>(pwd >> 8), static_cast<uint8_t>(pwd)};
    m_pages[static_cast<size_t>(configPage() + 3)] = {static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0,
                                                      0};
}

void UltralightCard::protect(uint8_t auth0, bool reads)
{
    if (isC()) {
        m_pages[42][0] = auth0;
        // The two chips use opposite polarity: here a clear bit protects reads, while on the EV1
        // below a set bit 7 does.
        m_pages[43][0] = reads ? 0x00 : 0x01;
    } else {
        m_pages[static_cast<size_t>(configPage())][3] = auth0;
        auto& access = m_pages[static_cast<size_t>(configPage() + 1)][0];
        // Only bit 7 changes, so the other ACCESS bits survive: 0x05 becomes 0x85 with reads
        // protected and 0x05 again without.
        access = reads ? (access | 0x80) : (access & 0x7F);
    }
    latchConfiguration();
}

uint32_t UltralightCard::counter(int counter) const { return m_counters.at(static_cast<size_t>(counter)); }

void UltralightCard::setCounter(int counter, uint32_t value)
{
    // Keeps the 24 bits the chip has, so 0x1000000 is stored as 0. An index outside 0 to 2 makes
    // at() throw std::out_of_range.
    m_counters.at(static_cast<size_t>(counter)) = value & 0xFFFFFF;
}

void UltralightCard::setSignature(const NFC::Bytes& signature32)
{
    if (signature32.size() != 32)
        throw std::invalid_argument("the signature has 32 bytes");
    m_signature = signature32;
}

void UltralightCard::setTearingFlag(int counter, uint8_t flag) { m_tearing.at(static_cast<size_t>(counter)) = flag; }

// ---- Access rules

uint8_t UltralightCard::auth0() const { return isC() ? m_pages[42][0] : m_auth0; }

bool UltralightCard::readsProtected() const
{
    if (isC())
        return (m_pages[43][0] & 0x01) == 0;
    return (m_access & 0x80) != 0;
}

void UltralightCard::latchConfiguration()
{
    // An Ultralight C has nothing to latch: auth0() and readsProtected() look at pages 42 and 43
    // each time, so a write there applies to the very next command.
    if (isC())
        return;
    m_auth0 = m_pages[static_cast<size_t>(configPage())][3];
    m_access = m_pages[static_cast<size_t>(configPage() + 1)][0];
}

int UltralightCard::readLimit() const
{
    // The key pages lie beyond the limit of an Ultralight C even after authentication. Protection
    // can only lower the limit: with 41 pages, AUTH0 = 16 and protected reads, it is 16 before
    // PWD_AUTH and 41 after.
    int limit = isC() ? KeyPage : pageCount();
    if (readsProtected() && !m_authenticated && auth0() < limit)
        limit = auth0();
    return limit;
}

// With AUTH0 = 0 and protected reads the limit is 0 and every page is refused. READ relies on this
// check, because it takes page numbers modulo the limit.
bool UltralightCard::mayRead(int page) const { return page >= 0 && page < readLimit(); }

bool UltralightCard::mayWrite(int page) const
{
    // Pages 0 and 1 hold the UID and are refused even after authentication. The key pages of an
    // Ultralight C are writable under the same rule as the others, although they cannot be read.
    return page >= 2 && page < pageCount() && (page < auth0() || m_authenticated);
}

NFC::Bytes UltralightCard::readable(int page) const
{
    // The key pages of an Ultralight C need no masking here, because readLimit() already keeps
    // readers below them.
    if (!isC() && page >= configPage() + 2)
        return NFC::Bytes(4, 0x00); // PWD and PACK are write-only
    return m_pages[static_cast<size_t>(page)];
}

bool UltralightCard::writePage(int page, const NFC::Bytes& data)
{
    auto& target = m_pages[static_cast<size_t>(page)];
    // Page 3 is OTP on both kinds; the other two are the additional lock bytes, page 40 on an
    // Ultralight C and page 36 on the larger EV1. The 20-page EV1 has no such page.
    const bool lockOrOtp = page == 3 || (isC() && page == 40) || (!isC() && pageCount() == 41 && page == 36);
    if (page == 2) {
        // Bytes 0 and 1 are the BCC and an internal byte; the lock bytes only gain bits.
        target[2] |= data[2];
        target[3] |= data[3];
    } else if (lockOrOtp) {
        // Bits can be set but not cleared: writing 0x30 over 0x0F leaves 0x3F, and writing 0x00
        // changes nothing.
        for (size_t i = 0; i < 4; ++i) target[i] |= data[i];
    } else {
        target = data;
    }
    return true;
}

// ---- On air

void UltralightCard::activate()
{
    // Must come with every selection, since this is where configuration written on air during the
    // last session takes effect. The failure count is deliberately not part of this reset and runs
    // for the life of the card object.
    latchConfiguration();
    m_mute = false;
    m_authenticated = false;
    m_handshake.cancel();
    m_compWritePage = -1;
}

void UltralightCard::deactivate() { activate(); }

bool UltralightCard::nak(uint8_t code, NFC::Bytes& answer)
{
    // The chip falls back to IDLE after a NAK: it hears nothing until it is selected again,
    // and whatever it had authenticated is gone.
    answer = {code};
    m_mute = true;
    m_authenticated = false;
    m_handshake.cancel();
    m_compWritePage = -1;
    // True means that there is something to send, not that the command succeeded. Silence is
    // reported as false, which frame() returns just for a mute card.
    return true;
}

bool UltralightCard::ack(NFC::Bytes& answer)
{
    // ACK and NAK go out as a bare code; data answers go through reply(), which appends a CRC_A.
    answer = {Ack};
    return true;
}

bool UltralightCard::reply(NFC::Bytes data, NFC::Bytes& answer)
{
    answer = withCrcA(std::move(data));
    return true;
}

bool UltralightCard::frame(const NFC::Bytes& request, NFC::Bytes& answer)
{
    if (m_mute)
        return false;
    // Two CRC bytes and at least one command byte are required, so body[0] exists in everything
    // that follows.
    if (request.size() < 3 || !checkCrcA(request))
        return nak(NakCrc, answer);
    const NFC::Bytes body(request.begin(), request.end() - 2);

    // Checked before the command byte is looked at: the frame after COMPATIBILITY_WRITE part 1 is
    // data, whatever it starts with. The wait is cleared first, so it ends even if the length is
    // wrong.
    if (m_compWritePage >= 0) {
        const int page = m_compWritePage;
        m_compWritePage = -1;
        if (body.size() != 16)
            return nak(NakArgument, answer);
        // The data frame carries 16 bytes but a page has 4, so the remaining 12 are dropped.
        // Access was already tested in part 1.
        writePage(page, NFC::Bytes(body.begin(), body.begin() + 4));
        return ack(answer);
    }
    if (m_handshake.pending() && body[0] == 0xAF)
        return authenticate2(body, answer);
    // Any other command abandons a half-finished handshake; a later AF frame then reaches
    // command() as an unknown code and gets a NAK.
    m_handshake.cancel();
    return command(body, answer);
}

bool UltralightCard::command(const NFC::Bytes& body, NFC::Bytes& answer)
{
    const uint8_t cmd = body[0];
    const size_t size = body.size();
    const bool ev1 = !isC();
    // The -1 for a missing argument fails both mayRead and mayWrite. Commands that index with arg
    // check the size first.
    const int arg = size > 1 ? body[1] : -1;

    switch (cmd) {
    case 0x30: { // READ
        if (size != 2 || !mayRead(arg))
            return nak(NakArgument, answer);
        NFC::Bytes out;
        const int limit = readLimit();
        for (int i = 0; i < 4; ++i) {
            // The modulo does the roll-over: with a limit of 16, a READ of page 14 returns pages
            // 14, 15, 0 and 1.
            const NFC::Bytes p = readable((arg + i) % limit);
            out.insert(out.end(), p.begin(), p.end());
        }
        return reply(out, answer);
    }
    case 0x3A: { // FAST_READ
        // Testing the last page is enough, because readable pages run without a gap from 0 to the
        // limit and the first page is not above the last. Unlike READ, this does not roll over.
        if (!ev1 || size != 3 || body[1] > body[2] || !mayRead(body[2]))
            return nak(NakArgument, answer);
        NFC::Bytes out;
        for (int p = body[1]; p <= body[2]; ++p) {
            const NFC::Bytes bytes = readable(p);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return reply(out, answer);
    }
    case 0xA2: // WRITE
        if (size != 6 || !mayWrite(arg))
            return nak(NakArgument, answer);
        writePage(arg, NFC::Bytes(body.begin() + 2, body.end()));
        return ack(answer);
    case 0xA0: // COMPATIBILITY_WRITE, part 1: the data follows in the next frame
        if (size != 2 || !mayWrite(arg))
            return nak(NakArgument, answer);
        // Only the page number is kept; memory stays unchanged until frame() receives the data.
        m_compWritePage = arg;
        return ack(answer);
    case 0x60: { // GET_VERSION
        if (!ev1 || size != 1)
            return nak(NakArgument, answer);
        // The seventh byte is what tells a host the two memory sizes apart.
        const uint8_t storage = pageCount() == 20 ? 0x0B : 0x0E;
        return reply({0x00, 0x04, 0x03, 0x01, 0x01, 0x00, storage, 0x03}, answer);
    }
    case 0x3C: // READ_SIG
        if (!ev1 || size != 2)
            return nak(NakArgument, answer);
        return reply(m_signature, answer);
    case 0x39: { // READ_CNT, least significant byte first
        if (!ev1 || size != 2 || arg > 2)
            return nak(NakArgument, answer);
        const uint32_t v = m_counters[static_cast<size_t>(arg)];
        return reply({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)}, answer);
    }
    case 0xA5: { // INCR_CNT: three value bytes least significant first, the fourth ignored
        if (!ev1 || size != 6 || arg > 2)
            return nak(NakArgument, answer);
        const uint32_t add = body[2] | body[3] << 8 | body[4] << 16;
        uint32_t& v = m_counters[static_cast<size_t>(arg)];
        // Both operands have at most 24 bits, so the sum cannot wrap in 32 bits. A counter at
        // 0xFFFFFE accepts 1, but 2 gets a NAK and leaves the value as it was.
        if (v + add > 0xFFFFFF)
            return nak(NakCounter, answer);
        v += add;
        return ack(answer);
    }
    case 0x3E: // CHECK_TEARING_EVENT
        if (!ev1 || size != 2 || arg > 2)
            return nak(NakArgument, answer);
        return reply({m_tearing[static_cast<size_t>(arg)]}, answer);
    case 0x4B: // VCSL: 16 identifier bytes, 4 capability bytes; answers VCTID
        if (!ev1 || size != 21)
            return nak(NakArgument, answer);
        return reply({m_pages[static_cast<size_t>(configPage() + 1)][1]}, answer);
    case 0x1B: { // PWD_AUTH: answers PACK
        if (!ev1 || size != 5)
            return nak(NakArgument, answer);
        // Compares with the stored page, since readable() would give zeros. A wrong password also
        // ends an earlier authentication, through nak(); a frame of the wrong length is refused
        // without being counted.
        if (NFC::Bytes(body.begin() + 1, body.end()) != m_pages[static_cast<size_t>(configPage() + 2)]) {
            ++m_failedAuthentications;
            return nak(NakArgument, answer);
        }
        m_authenticated = true;
        const NFC::Bytes& pack = m_pages[static_cast<size_t>(configPage() + 3)];
        return reply({pack[0], pack[1]}, answer);
    }
    case 0x1A: { // AUTHENTICATE, part 1: AF and ek(RndB), from a zero IV
        if (ev1 || size != 2 || body[1] != 0x00)
            return nak(NakArgument, answer);
        // Starting over gives up an earlier authentication, so protected pages are closed again
        // until part 2 succeeds.
        m_authenticated = false;
        NFC::Bytes out{0xAF};
        // key() undoes the byte reversal of the stored pages. It is read afresh, so a key written
        // on air is used from the next AUTHENTICATE on.
        const NFC::Bytes rndBenc = m_handshake.begin(key(), m_random.next(8));
        out.insert(out.end(), rndBenc.begin(), rndBenc.end());
        return reply(out, answer);
    }
    default:
        return nak(NakArgument, answer);
    }
}

bool UltralightCard::authenticate2(const NFC::Bytes& body, NFC::Bytes& answer)
{
    NFC::Bytes cardCryptogram, session;
    // The leading AF is stripped, leaving the reader's cryptogram. If the handshake rejects it,
    // the attempt is counted and the NAK mutes the card, so a host must select it again before
    // retrying.
    if (!m_handshake.finish(NFC::Bytes(body.begin() + 1, body.end()), cardCryptogram, session)) {
        ++m_failedAuthentications;
        return nak(NakArgument, answer);
    }
    m_authenticated = true;
    NFC::Bytes out{0x00};
    out.insert(out.end(), cardCryptogram.begin(), cardCryptogram.end());
    return reply(out, answer);
}

// ---- JSON

std::string UltralightCard::kind() const { return isC() ? "ultralight-c" : "ultralight-ev1"; }

std::string UltralightCard::dump() const
{
    nlohmann::json j;
    j["kind"] = kind();
    j["uid"] = String::toHex(m_uid);
    j["pageCount"] = pageCount();
    auto& pages = j["pages"] = nlohmann::json::array();
    // These are the raw pages, including key or PWD and PACK, so fromJson can rebuild the card
    // without separate fields for them.
    for (const auto& p : m_pages) pages.push_back(String::toHex(p));
    if (!isC()) {
        j["counters"] = m_counters;
        j["signature"] = String::toHex(m_signature);
    }
    // Just the fixed values are written; a card that draws random ones has no such field.
    if (!m_random.fixed().empty()) {
        auto& random = j["random"] = nlohmann::json::array();
        for (const auto& r : m_random.fixed()) random.push_back(String::toHex(r));
    }
    // For the observer only: fromJson ignores these two, and a loaded card starts unauthenticated
    // and not mute.
    j["authenticated"] = m_authenticated;
    j["mute"] = m_mute;
    return j.dump();
}

std::shared_ptr<UltralightCard> UltralightCard::fromJson(const std::string& text)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object())
            throw std::invalid_argument("a card is a JSON object");
        const std::string kind = j.at("kind").get<std::string>();
        Kind k;
        int count;
        if (kind == "ultralight-c") {
            k = Kind::UltralightC;
            count = UltralightCPages;
        } else if (kind == "ultralight-ev1") {
            k = Kind::UltralightEV1;
            count = 41;
        } else {
            throw std::invalid_argument("unknown Ultralight kind \"" + kind + "\"");
        }
        // An explicit count wins, and the constructor rejects one that does not fit the kind.
        // Without it exactly 20 pages mean the small EV1; a list of 16 gives a 41-page card with
        // the rest left blank.
        if (j.contains("pageCount"))
            count = j.at("pageCount").get<int>();
        else if (k == Kind::UltralightEV1 && j.contains("pages") && j.at("pages").size() == 20)
            count = 20;
        auto card = std::make_shared<UltralightCard>(k, hexField(j, "uid", 7), count);

        if (j.contains("pages")) {
            const auto& pages = j.at("pages");
            if (!pages.is_array() || pages.size() > static_cast<size_t>(count))
                throw std::invalid_argument("\"pages\" must be an array of at most " + std::to_string(count) + " pages");
            for (size_t i = 0; i < pages.size(); ++i) {
                if (!pages[i].is_string())
                    throw std::invalid_argument("a page is a hex string");
                const NFC::Bytes p = String::fromHex(pages[i].get<std::string>());
                if (p.size() != 4)
                    throw std::invalid_argument("page " + std::to_string(i) + " must hold 4 bytes");
                card->m_pages[i] = p;
            }
            // The loop may have overwritten pages 0 to 2, so the UID and its check bytes are put
            // back. It also bypassed setPage, hence the explicit latch.
            card->placeUid();
            card->latchConfiguration();
        }
        if (j.contains("counters")) {
            const auto& counters = j.at("counters");
            if (!counters.is_array() || counters.size() > 3)
                throw std::invalid_argument("\"counters\" must be an array of at most 3 numbers");
            for (size_t i = 0; i < counters.size(); ++i) {
                const auto v = counters[i].get<int64_t>();
                if (v < 0 || v > 0xFFFFFF)
                    throw std::invalid_argument("a counter holds 24 bits");
                card->m_counters[i] = static_cast<uint32_t>(v);
            }
        }
        if (j.contains("random")) {
            const auto& random = j.at("random");
            if (!random.is_array())
                throw std::invalid_argument("\"random\" must be an array of hex strings");
            std::vector<NFC::Bytes> values;
            for (const auto& r : random) {
                if (!r.is_string() || String::fromHex(r.get<std::string>()).size() != 8)
                    throw std::invalid_argument("a card random number is 8 bytes of hex");
                values.push_back(String::fromHex(r.get<std::string>()));
            }
            // Set after the whole list has been checked for 8-byte values, the length AUTHENTICATE
            // asks for.
            card->m_random.setFixed(values);
        }
        if (j.contains("signature"))
            card->setSignature(hexField(j, "signature", 32));
        // Key and password come after the pages, so these fields override what the page list holds
        // at the same place. Each setter throws for the other kind of chip.
        if (j.contains("key"))
            card->setKey(hexField(j, "key", 16));
        if (j.contains("pwd") || j.contains("pack")) {
            // A field that is absent keeps its present value, so giving "pwd" alone does not reset
            // PACK. The fallback is a whole 4-byte page, of which PACK uses the first two bytes.
            const NFC::Bytes pwd = j.contains("pwd") ? hexField(j, "pwd", 4) : card->page(card->configPage() + 2);
            const NFC::Bytes pack = j.contains("pack") ? hexField(j, "pack", 2) : card->page(card->configPage() + 3);
            card->setPassword(static_cast<uint32_t>(pwd[0]) << 24 | pwd[1] << 16 | pwd[2] << 8 | pwd[3],
                              static_cast<uint16_t>(pack[0] << 8 | pack[1]));
        }
        return card;
    } catch (const nlohmann::json::exception& e) {
        // Parser, missing-field and type errors become the one exception type callers have to
        // handle; the std::invalid_argument thrown above passes through unchanged.
        throw std::invalid_argument(std::string("bad Ultralight card: ") + e.what());
    }
}

} // namespace Sim
