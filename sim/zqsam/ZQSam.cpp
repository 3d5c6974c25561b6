/*
 * Answers the command set of a simulated SAM. The tpdu method serves injected statuses and GET
 * RESPONSE itself, checks class and length, and passes the rest to dispatch, whose handlers return
 * a status word and fill an output buffer. An answer under status 61 xx is parked in m_pending
 * until it is fetched; other answers go back at once. DESFire commands share m_session, which a
 * two-step authentication must open first, while the Ultralight computations change no member.
 * Administrative commands run as pairs linked by m_operation or m_loadPending and alter keys,
 * balances and the transaction counter. A JSON image restores and saves the lasting state.
 */
#include "sim/zqsam/ZQSam.h"

#include "String.h"
#include "TDES.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace Sim {

using NFC::Bytes;
using Header = NFC::Driver::TPDUHeader;

namespace {

const Bytes ApplicationID{0xA0, 0x00, 0x00, 0x06, 0x93, 0x01, 0x03, 0x00, 0x01, 0x03};

constexpr int OK = 0x9000;
constexpr int WrongLength = 0x6700;
constexpr int WrongP1P2 = 0x6A86;
constexpr int OrderError = 0x9103;
constexpr int IncorrectData = 0x9101;

// Only the low byte of the length fits in the status, so 52 bytes give 0x6134 and 256 bytes would
// give 0x6100.
int announce(size_t n) { return 0x6100 | static_cast<int>(n & 0xFF); }

// With size 0 the data grow to whole 8-byte blocks and to one block at least: 0 bytes become 8, 9
// become 16, and 16 stay 16. An explicit size is applied as it stands and would also cut longer
// data.
Bytes padded(Bytes data, size_t size = 0)
{
    if (size == 0) size = std::max<size_t>(8, (data.size() + 7) / 8 * 8);
    data.resize(size, 0x00);
    return data;
}

// Without an iv each call starts from its own zero vector, so the result depends on key and data
// alone and leaves the session's chain untouched.
Bytes encrypt(const Bytes& key, const Bytes& data, Bytes* iv = nullptr)
{
    Bytes zero(8, 0x00), out;
    TDES::encryptCBC(key, data, out, iv ? iv : &zero);
    return out;
}

Bytes decrypt(const Bytes& key, const Bytes& data, Bytes* iv = nullptr)
{
    Bytes zero(8, 0x00), out;
    TDES::decryptCBC(key, data, out, iv ? iv : &zero);
    return out;
}

// Takes the half-open range [from, to) without checking it, so callers must establish the length
// of b first. That is why the handlers test data.size() before they slice.
Bytes cut(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void putBE(Bytes& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Reads four bytes, most significant first, and needs at + 4 <= b.size(). The bytes 00 00 01 2C
// give 300.
uint32_t getBE(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// P2 of the DESFire reload commands, as the client's table; 0xFF for none.
uint8_t reloadP2(uint8_t trt)
{
    // Types 8 and 10 share P2 0x02, so P2 alone does not identify the type. debitForReload
    // therefore reads the type from the data and checks that it maps to the P2 given.
    switch (trt) {
    case 2: return 0x00;
    case 8: return 0x02;
    case 9: return 0x01;
    case 10: return 0x02;
    case 11: return 0x03;
    default: return 0xFF;
    }
}

// Length of the record that initialize builds, with 0 marking an unknown operation. The common
// part is 3 + 1 + 8 + 4 + 4 + 8 = 28 bytes; a key type makes it 29, and the authentication flag
// with its 4-byte try count makes it 33. initialize picks the optional fields by these values, so
// both must change together.
size_t initLength(uint8_t operation)
{
    switch (operation) {
    case 2:
    case 7: return 28;
    case 3:
    case 4:
    case 5:
    case 6: return 29;
    case 10: return 33;
    default: return 0;
    }
}

bool isoClass(uint8_t ins) { return ins == 0xA4 || ins == 0xCA || ins == 0x78 || ins == 0xC0; }

} // namespace

ZQSam::ZQSam() = default;

Bytes ZQSam::atr() const { return {0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD}; }

Bytes ZQSam::cardKey(const Bytes& samKey, const Bytes& divinput)
{
    Bytes inverted = divinput;
    for (uint8_t& b : inverted) b ^= 0xFF;
    // No padding is applied, so the doubled input must fill whole blocks. With 8 bytes of divinput
    // it is two blocks, which is exactly a 16-byte key.
    return cut(encrypt(samKey, cat({divinput, inverted})), 0, 16);
}

Bytes ZQSam::mac(const Bytes& key, const Bytes& data)
{
    // padded yields at least one block, which keeps c.size() - 8 valid for empty data.
    const Bytes c = encrypt(key, padded(data));
    return cut(c, c.size() - 8, c.size());
}

void ZQSam::setKey(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t keyNo, const Bytes& key)
{
    m_keys[{IDcenter, VKSETissuer, keyNo}] = key;
}

Bytes ZQSam::key(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t keyNo) const
{
    auto it = m_keys.find({IDcenter, VKSETissuer, keyNo});
    return it == m_keys.end() ? Bytes{} : it->second;
}

// Entries are stored as (ins, sw), the reverse of the parameter order. Only the head of the queue
// is compared with a command, so an entry for INS 54 holds back those queued after it until a 54
// arrives.
void ZQSam::injectStatus(int sw, int ins) { m_injected.emplace_back(ins, sw); }

// A zero state would stay zero through every shift and XOR in random, so seed 0 is replaced by 1.
void ZQSam::seed(uint64_t seed) { m_random = seed ? seed : 1; }

// Advances a 64-bit xorshift state once per byte and takes bits 24 to 31. The state carries on
// across calls and power cycles, so the numbers depend on the seed and on how many bytes were
// drawn before.
Bytes ZQSam::random(size_t n)
{
    Bytes out;
    while (out.size() < n) {
        m_random ^= m_random << 13;
        m_random ^= m_random >> 7;
        m_random ^= m_random << 17;
        out.push_back(static_cast<uint8_t>(m_random >> 24));
    }
    return out;
}

void ZQSam::powerOn() { powerOff(); }

// Drops the session and every half-finished sequence, and serves as the reset for powerOn too.
// Keys, balances, the transaction counter, queued injections and the random state survive. The
// bulk remainder and length may stay because bulk sets them up again when m_bulkRunning is false.
void ZQSam::powerOff()
{
    m_pending.clear();
    m_session.clear();
    m_authPending = m_reloadPending = false;
    m_operation = m_loadPending = -1;
    m_bulkRunning = false;
    m_commands = 0;
}

// Returns 0 and fills key on success, so callers can test the result as an error status. On a
// miss, key is left alone and the table is scanned for any entry of the same IDcenter to tell an
// unknown key from an unknown centre.
int ZQSam::keyFor(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t keyNo, Bytes& key) const
{
    auto it = m_keys.find({IDcenter, VKSETissuer, keyNo});
    if (it != m_keys.end()) {
        key = it->second;
        return 0;
    }
    for (const auto& [id, k] : m_keys)
        if (std::get<0>(id) == IDcenter) return 0x6502;
    return 0x91A2;
}

// --- wire ----------------------------------------------------------------------------------

bool ZQSam::tpdu(const Header& h, const Bytes& data, Bytes& response, int& sw)
{
    ++m_commands;
    response.clear();
    // Injection comes before everything else, GET RESPONSE included. It discards a waiting answer
    // but leaves the session, pending handshakes and a running bulk transfer as they were.
    if (!m_injected.empty() && (m_injected.front().first < 0 || m_injected.front().first == h.ins)) {
        sw = m_injected.front().second;
        m_injected.pop_front();
        m_pending.clear();
        return true;
    }

    if (h.ins == 0xC0) {
        if (m_pending.empty()) {
            // Nothing is waiting, either because no answer was announced or because another
            // command has dropped it.
            sw = 0x6986;
        } else if (h.p3 != 0 && h.p3 != (m_pending.size() & 0xFF)) {
            // The answer stays in m_pending, so the host can ask again with the right length. With
            // 52 bytes waiting, a P3 of 0x10 gets 0x6C34.
            sw = 0x6C00 | static_cast<int>(m_pending.size() & 0xFF);
        } else {
            response = std::move(m_pending);
            // A moved-from vector has unspecified contents, and an empty m_pending is what marks
            // that no answer is waiting.
            m_pending.clear();
            sw = m_pendingSw;
        }
        return true;
    }
    m_pending.clear();
    // The status that accompanies a fetched answer is OK unless the handler changes it, as bulk
    // does with 0x90AF. It must be reset before dispatch or an earlier value would leak into this
    // answer.
    m_pendingSw = OK;
    // GET RESPONSE has returned above, so fetching the output between two bulk frames does not end
    // the transfer, while any other command reaching this line does.
    if (h.ins != 0xED && h.ins != 0xDD) m_bulkRunning = false;

    if ((h.cla & 0xFC) != (isoClass(h.ins) ? 0x00 : 0x80)) {
        sw = 0x6E00;
        return true;
    }
    // Without data, P3 is the expected answer length and not a data length, so it is left to the
    // handlers.
    if (!data.empty() && data.size() != h.p3) {
        sw = WrongLength;
        return true;
    }
    Bytes out;
    // A handler that announces with 61 xx has its output held back for GET RESPONSE. With any
    // other status, or with an empty output, the result goes straight into response.
    sw = dispatch(h, data, out);
    if ((sw >> 8) == 0x61 && !out.empty())
        m_pending = std::move(out);
    else
        response = std::move(out);
    return true;
}

int ZQSam::dispatch(const Header& h, const Bytes& data, Bytes& out)
{
    switch (h.ins) {
    case 0xA4:
        if (h.p1 != 0x04 || h.p2 != 0x00) return WrongP1P2;
        if (data != ApplicationID) return 0x6A82;
        out = samInfo();
        return announce(out.size());
    case 0xCA:
        if (h.p1 == 0x01 && h.p2 == 0x02) out = m_hostSN;
        else if (h.p1 == 0x02 && h.p2 == 0x00) out = m_version;
        else return WrongP1P2;
        if (h.p3 != out.size()) {
            // The length is read before clear(), since the status must name it. Emptying out keeps
            // the data from being returned along with the error; a version of two bytes gives
            // 0x6C02.
            const int sw = 0x6C00 | static_cast<int>(out.size());
            out.clear();
            return sw;
        }
        return OK;
    case 0x78:
        if (data != Bytes{0x01}) return IncorrectData;
        out = m_issuerKeyVersions;
        return announce(out.size());
    case 0x56: {
        const uint32_t values[] = {m_samTransSN, m_balance.value, m_balance.count, m_balance.days,
                                   m_balance.minutes};
        // P2 is checked before it indexes the array: 1 selects the transaction counter and 5 the
        // minutes.
        if (h.p1 != 0 || h.p2 < 1 || h.p2 > 5) return WrongP1P2;
        if (h.p3 != 4) return 0x6C04;
        putBE(out, values[h.p2 - 1]);
        return OK;
    }
    case 0x0A:
        // Part 2 carries the card's 8-byte answer, part 1 the 18 bytes of the challenge.
        if (data.size() == 8) return authPart2(data);
        return authPart1(h.p1, data, out);
    case 0x52: {
        if (h.p2 > 0x03) return WrongP1P2;
        // Runs the same first step as 0A, then moves the pending mark from m_authPending to
        // m_reloadPending. The card's answer must then come through 54, because authPart2 refuses
        // it while m_authPending is false.
        const int sw = authPart1(h.p1, data, out);
        if ((sw >> 8) == 0x61) {
            m_reloadPending = true;
            m_authPending = false;
            m_reloadP2 = h.p2;
        }
        return sw;
    }
    case 0x54: return debitForReload(h.p2, data, out);
    case 0x7C:
    case 0xE2:
        if (!m_session.active()) return OrderError;
        out = m_session.mac(data);
        return announce(8);
    case 0x5C: {
        // A card answer: status, data, and the MAC over the data followed by the status.
        if (!m_session.active()) return OrderError;
        // Nine bytes are the least possible, a status byte and the 8-byte MAC. In that case the
        // slice from 1 to size - 8 is empty and only the status is covered.
        if (data.size() < 9) return 0x6988;
        const Bytes covered = cat({cut(data, 1, data.size() - 8), {data[0]}});
        return m_session.mac(covered) == cut(data, data.size() - 8, data.size()) ? OK : 0x6988;
    }
    case 0xED:
    case 0xDD: return bulk(h, data, out);
    case 0x10:
    case 0x7E:
    case 0xE4:
    case 0xFC:
    case 0xFA:
    case 0xF6:
    case 0xF4:
    case 0x18: return ultralight(h, data, out);
    case 0x22: return initialize(h.p1, out);
    case 0x74:
    case 0x76: return keySet(h, data);
    case 0x26:
    case 0x72:
    case 0x2C: return hostSigned(h, data, out);
    case 0x34:
    case 0xB4: return initReload(h, out);
    case 0x36:
    case 0xB6: return reload(h, data, out);
    default: return 0x6D00;
    }
}

// The fields add up to 81 bytes, so selection answers 0x6151. Each balance is followed directly by
// its maximum.
Bytes ZQSam::samInfo() const
{
    Bytes a{0x5A, 0x51, 0x01, 0x00, 0x01, 0x02, 0x03, m_batchNo};
    a.insert(a.end(), m_uid.begin(), m_uid.end());
    a.insert(a.end(), m_productionDate.begin(), m_productionDate.end());
    a.insert(a.end(), 4, 0x00);
    a.push_back(m_mode);
    for (uint32_t v : {m_balance.value, m_max.value, m_balance.count, m_max.count, m_balance.days, m_max.days,
                       m_balance.minutes, m_max.minutes, m_samTransSN})
        putBE(a, v);
    a.insert(a.end(), 10, 0x00);
    a.push_back(m_issuerId);
    a.insert(a.end(), m_hostSN.begin(), m_hostSN.end());
    a.insert(a.end(), 4, 0x00);
    a.push_back(m_samType);
    return a;
}

// --- DESFire side ----------------------------------------------------------------------------

int ZQSam::authPart1(uint8_t keyNo, const Bytes& data, Bytes& out)
{
    if (data.size() != 18) return WrongLength;
    Bytes samKey;
    // A wrong length or a missing key returns before anything is cleared, so an existing session
    // or a pending handshake outlives a rejected attempt. From here on the old session is gone
    // even if the card's answer later fails.
    if (int sw = keyFor(data[0], data[1], keyNo, samKey)) return sw;
    m_session.clear();
    m_reloadPending = false;
    out = m_handshake.respond(DESFireAuth::AuthKind::Iso, cardKey(samKey, cut(data, 2, 10)), cut(data, 10, 18),
                              random(8));
    m_authPending = true;
    return announce(out.size());
}

int ZQSam::authPart2(const Bytes& data)
{
    // Eight zero bytes: the host gives up the authentication it started.
    if (data == Bytes(8, 0x00)) {
        m_authPending = false;
        return OK;
    }
    if (!m_authPending) return OrderError;
    // The mark is cleared before the check, so each part 1 allows one answer; after a failure the
    // host must start again with part 1. The session is built in a local object and kept only when
    // the answer verifies.
    m_authPending = false;
    DESFireAuth::Messaging session;
    if (!m_handshake.verify(data, session)) return 0x901E;
    m_session = session;
    return OK;
}

// Finishes the handshake begun by 52 and debits in one step. The bytes used are the type at 2, the
// card's transaction count at 11 to 14, the amount at 15 to 18, the card's answer at 19 to 26 and
// the native command from 27. Everything that can be refused is checked before the balance, the
// counter or the session changes.
int ZQSam::debitForReload(uint8_t p2, const Bytes& data, Bytes& out)
{
    if (data.size() < 3 + 16 + 8) return WrongLength;
    if (!m_reloadPending) return OrderError;
    // A wrong length leaves the reload pending, but from here it is used up, so any later refusal
    // needs a new 52.
    m_reloadPending = false;
    const uint8_t trt = data[2];
    // The type must be known and its P2 must equal both the one given to 52 and the one given now.
    // Type 9, for example, needs P2 01 in both commands.
    if (reloadP2(trt) == 0xFF || reloadP2(trt) != m_reloadP2 || p2 != m_reloadP2) return 0x9114;
    DESFireAuth::Messaging session;
    if (!m_handshake.verify(cut(data, 19, 27), session)) return 0x901E;
    const Bytes transCnt = cut(data, 11, 15);
    const uint32_t amount = getBE(data, 15);
    if (amount > m_balance.value) return 0x910C;
    m_balance.value -= amount;
    ++m_samTransSN;
    m_session = session;

    const Bytes nativeCMD = cut(data, 27, data.size());
    Bytes record;
    putBE(record, m_samTransSN);
    putBE(record, amount);
    record.insert(record.end(), transCnt.begin(), transCnt.end());
    Bytes body = nativeCMD;
    body.resize(40, 0x00);
    body.insert(body.end(), record.begin(), record.end());
    // This cipher starts from a zero vector and so does not move the session's IV; only the
    // command MAC below does. The parts add up to 39 + 4 + 8 + 1 = 52 bytes.
    out = cut(encrypt(m_session.key(), padded(body, 56)), 0, 39);
    const Bytes signature = cut(mac(m_signKey, record), 0, 4);
    out.insert(out.end(), signature.begin(), signature.end());
    // The card command's MAC, the first step of the session's chain.
    const Bytes commandMac = m_session.mac(nativeCMD);
    out.insert(out.end(), commandMac.begin(), commandMac.end());
    out.push_back(0x00);
    return announce(52);
}

// Streams data of any length through the session's cipher chain. Whole blocks are processed at
// once and up to 7 bytes wait in m_bulkRest for the next frame: 20 bytes with P1 AF yield 16 and
// keep 4, and 5 more with P1 00 make 9, padded to 16.
int ZQSam::bulk(const Header& h, const Bytes& data, Bytes& out)
{
    if (!m_session.active()) return OrderError;
    const bool encipher = h.ins == 0xED;
    Bytes input = data;
    if (!m_bulkRunning) {
        m_bulkRest.clear();
        m_bulkRunning = true;
        if (!encipher) {
            if (input.size() < 3) {
                m_bulkRunning = false;
                return WrongLength;
            }
            // The length comes least significant byte first, so 2C 01 00 means 300. Removing it
            // before the frame test below means that a first frame needs 251 bytes to count as
            // full.
            m_bulkLength = input[0] | input[1] << 8 | input[2] << 16;
            input.erase(input.begin(), input.begin() + 3);
        }
    }
    m_bulkRest.insert(m_bulkRest.end(), input.begin(), input.end());
    // Deciphering ends with its announced length or with a short frame; enciphering with P1 00.
    const bool last = encipher ? h.p1 == 0x00 : input.size() < 248;
    size_t whole = m_bulkRest.size() / 8 * 8;
    if (last && m_bulkRest.size() % 8) {
        m_bulkRest.resize(whole + 8, 0x00);
        whole += 8;
    }
    const Bytes blocks = cut(m_bulkRest, 0, whole);
    m_bulkRest.erase(m_bulkRest.begin(), m_bulkRest.begin() + whole);
    if (encipher) {
        out = m_session.chain(blocks, true);
    } else {
        out = m_session.chain(blocks, false);
        // Cuts the padding off the deciphered data. For an announced length of 300, a full frame
        // hands out 248 and leaves 52, and a following 56-byte frame is cut to 52.
        if (out.size() > m_bulkLength) out.resize(m_bulkLength);
        m_bulkLength -= out.size();
    }
    const bool done = last || (!encipher && m_bulkLength == 0);
    if (done) m_bulkRunning = false;
    // The final status travels with the fetched answer, so it is stored for GET RESPONSE. It is
    // returned directly only when there is no output, as when a frame holds less than one block.
    m_pendingSw = done ? OK : 0x90AF;
    if (out.empty()) return m_pendingSw;
    return announce(out.size());
}

// --- Ultralight side -------------------------------------------------------------------------

int ZQSam::ultralight(const Header& h, const Bytes& data, Bytes& out)
{
    // The counter input of TVALUE's card key: beyond every 24-bit chip counter.
    static const Bytes NoCounter{0xFF, 0xFF, 0xFF, 0xFF};
    // The 7-byte uid and the 4-byte counter are padded to 16 bytes, which gives a two-block card
    // key.
    auto cardKeyOf = [](const Bytes& K, const Bytes& uid, const Bytes& counter) {
        return cut(encrypt(K, padded(cat({uid, counter}), 16)), 0, 16);
    };
    // The check bytes take the card key with its halves swapped: a CBC-MAC under the enciphering
    // key itself would repeat the cipher's own chain and miss a changed first block.
    auto macKey = [](const Bytes& Kc) { return cat({cut(Kc, 8, 16), cut(Kc, 0, 8)}); };
    auto seal = [macKey](const Bytes& Kc, const Bytes& plain) {
        return encrypt(Kc, cat({plain, cut(mac(macKey(Kc), plain), 0, 4)}));
    };
    // Sets plain only once the check bytes agree, so a failed check leaves the caller's output
    // empty.
    auto open = [macKey](const Bytes& Kc, const Bytes& enc, Bytes& plain) {
        const Bytes p = decrypt(Kc, enc);
        if (cut(p, 12, 16) != cut(mac(macKey(Kc), cut(p, 0, 12)), 0, 4)) return false;
        plain = cut(p, 0, 12);
        return true;
    };

    // This command uses the sign key, and 7E takes its key number from the data, so both come
    // before the common key lookup by P1.
    if (h.ins == 0x18) {
        if (data.size() != 0x17) return WrongLength;
        out = cut(encrypt(m_signKey, padded(data, 48)), 0, 44);
        return announce(44);
    }
    if (h.ins == 0x7E) {
        // data[4] counts the bytes after the 5-byte head. With 11 there the data must be 16 bytes
        // long, and the MAC covers the last 9 of those 11.
        if (data.size() < 5 || data[2] != 0x02 || data.size() != 5u + data[4]) return WrongLength;
        Bytes K;
        if (int sw = keyFor(data[0], data[1], data[3], K)) return sw;
        // The certified part is the input's last 9 bytes, uid || issueDate: the issuer's input
        // leads them with two bytes of its own (0x01, VKSETissuer).
        const Bytes input = cut(data, 5, data.size());
        out = cut(mac(K, input.size() > 9 ? cut(input, input.size() - 9, input.size()) : input), 0, 2);
        return announce(2);
    }
    if (data.size() < 2) return WrongLength;
    Bytes K;
    if (int sw = keyFor(data[0], data[1], h.p1, K)) return sw;

    switch (h.ins) {
    case 0x10:
        if (data.size() != 13) return WrongLength;
        return cut(mac(K, cut(data, 2, 11)), 0, 2) == cut(data, 11, 13) ? OK : 0x9131;
    case 0xE4: {
        if (data.size() < 10) return WrongLength;
        const Bytes IDep = cut(data, 2, 10), payload = cut(data, 10, data.size());
        if (payload.size() % 8) return 0x9113;
        if (h.p2 == 0x00) {
            // IDep goes in as the first block, so its cipher block serves as the chaining value
            // for the payload; that block is then dropped.
            const Bytes c = encrypt(K, cat({IDep, payload}));
            out = cut(c, 8, c.size());
        } else if (h.p2 == 0x01) {
            // Decryption first rebuilds the dropped cipher block from IDep, because CBC needs it
            // to recover the first payload block. The leading plaintext block, IDep itself, is
            // removed again afterwards.
            const Bytes first = cut(encrypt(K, IDep), 0, 8);
            const Bytes p = decrypt(K, cat({first, payload}));
            out = cut(p, 8, p.size());
        } else {
            return WrongP1P2;
        }
        return announce(out.size());
    }
    case 0xFC: {
        if (data.size() != 26) return WrongLength;
        if (h.p2 == 0xFF) return 0x9114;
        out = seal(cardKeyOf(K, cut(data, 3, 10), cut(data, 10, 14)), cut(data, 14, 26));
        return announce(16);
    }
    case 0xF6: {
        if (data.size() != 30) return WrongLength;
        if (h.p2 == 0xFF) return 0x9114;
        const Bytes uid = cut(data, 3, 10), price = cut(data, 10, 14), remain = cut(data, 14, 18);
        const Bytes plain = cut(data, 18, 30);
        const Bytes Kc = cardKeyOf(K, uid, NoCounter);
        out = seal(Kc, plain);
        // The fields take 4 + 4 + 1 + 7 + 12 = 28 bytes, padded to 48 and cut to 44 after
        // enciphering. With the 16 sealed bytes the answer is 60 bytes.
        const Bytes tail = encrypt(Kc, padded(cat({price, remain, {data[2]}, uid, plain}), 48));
        out.insert(out.end(), tail.begin(), tail.begin() + 44);
        return announce(60);
    }
    case 0xFA:
    case 0xF4: {
        if (data.size() != 29) return WrongLength;
        // TVALUE is bound to no counter: the one given is not used.
        const Bytes counter = h.ins == 0xF4 ? NoCounter : cut(data, 9, 13);
        // This layout has no type byte, so the uid starts at 2, not at 3 as in FC and F6.
        if (!open(cardKeyOf(K, cut(data, 2, 9), counter), cut(data, 13, 29), out)) return IncorrectData;
        return announce(12);
    }
    default: return 0x6D00;
    }
}

// --- administration --------------------------------------------------------------------------

int ZQSam::initialize(uint8_t operation, Bytes& out)
{
    const size_t length = initLength(operation);
    if (length == 0) return WrongP1P2;
    const Bytes rnd = random(8);
    Bytes transSeq;
    putBE(transSeq, m_samTransSN);
    out = {m_issuerId, m_keyVer, m_algoId};
    if (length == 29) out.push_back(0x01); // key type
    out.push_back(m_samType);
    out.insert(out.end(), m_uid.begin(), m_uid.end());
    if (length == 33) {
        out.push_back(0x01); // authentication required
        putBE(out, 3);       // at most three tries
    }
    const Bytes sign1 = cut(mac(m_signKey, cat({m_uid, transSeq, rnd})), 0, 4);
    out.insert(out.end(), sign1.begin(), sign1.end());
    out.insert(out.end(), transSeq.begin(), transSeq.end());
    out.insert(out.end(), rnd.begin(), rnd.end());
    // Opening an operation replaces any earlier one and restarts the key count, so key numbers
    // begin at 0 again. An unknown operation returned before this and leaves the open one in
    // place.
    m_operation = operation;
    m_keysLoaded = 0;
    return OK;
}

int ZQSam::keySet(const Header& h, const Bytes& data)
{
    const bool add = h.ins == 0x74;
    const bool issuer = data.size() == 42;
    if (data.size() != 41 && data.size() != 42) return WrongLength;
    if (h.p1 != 0x01) return WrongP1P2;
    // Adding expects operation 3 for a common set and 4 for an issuer set; changing expects 5 and
    // 6. The extra issuer byte, 42 bytes of data instead of 41, tells the two kinds apart.
    if (m_operation != (add ? 3 : 5) + (issuer ? 1 : 0)) return OrderError;
    if (cut(data, 0, 8) != m_uid) return IncorrectData;
    size_t at = 8;
    const uint8_t issuerId = issuer ? data[at++] : 0;
    at++; // algoId
    at++; // samType
    const uint8_t keyVer = data[at++];
    const uint8_t keyType = data[at++];
    if (keyType != h.p2) return WrongP1P2;
    at++; // 01
    // The key number is the count of key sets stored since 22, so the third success writes key 2.
    // A refused command does not advance it, and the operation stays open for further keys.
    const KeyId id{issuerId, keyVer, m_keysLoaded};
    const bool exists = m_keys.count(id) != 0;
    if (add && exists) return 0x9105;
    if (!add && !exists) return 0x6A83;
    m_keys[id] = cut(data, at, at + 16);
    ++m_keysLoaded;
    return OK;
}

int ZQSam::hostSigned(const Header& h, const Bytes& data, Bytes& out)
{
    const int operation = h.ins == 0x26 ? 7 : h.ins == 0x72 ? 2 : 10;
    const size_t length = h.ins == 0x26 ? 91 : h.ins == 0x72 ? 13 : 20;
    if (data.size() != length) return WrongLength;
    if (m_operation != operation) return OrderError;
    if (cut(data, 0, 8) != m_uid) return IncorrectData;
    if (h.ins == 0x72) m_issuerId = data[8];
    // Closes the operation, so each opening 22 allows one signed command. A wrong length or uid
    // returns earlier and leaves it open for another try.
    m_operation = -1;
    out = cut(mac(m_signKey, data), 0, 4);
    return announce(4);
}

int ZQSam::initReload(const Header& h, Bytes& out)
{
    const bool load = h.ins == 0x34;
    out = {m_issuerId, m_keyVer, m_algoId};
    out.insert(out.end(), m_uid.begin(), m_uid.end());
    for (uint32_t v : {m_samTransSN, m_balance.value, m_max.value, m_balance.count, m_max.count, m_balance.days,
                       m_max.days, m_balance.minutes, m_max.minutes})
        putBE(out, v);
    out.push_back(h.p1); // sub-type: the load type
    const Bytes rnd = random(8);
    const Bytes sign1 = cut(mac(m_signKey, cat({m_uid, rnd})), 0, 4);
    out.insert(out.end(), sign1.begin(), sign1.end());
    out.insert(out.end(), m_lastLoadRec.begin(), m_lastLoadRec.end());
    out.insert(out.end(), 4, 0x00); // sLlog
    out.insert(out.end(), rnd.begin(), rnd.end());
    // The record is 3 + 8 + 36 + 1 + 4 + 51 + 4 + 8 = 115 bytes, so any other P3 gets 0x6C73.
    // Nothing becomes pending in that case, and the repeated command carries a new random number.
    if (h.p3 != out.size()) {
        out.clear();
        return 0x6C00 | 115;
    }
    // Direction and load type share one value so that reload can compare both at once: 34 with P1
    // 05 stores 0x105, which B6 with P2 05 does not match.
    m_loadPending = (load ? 0x100 : 0) | h.p1;
    return OK;
}

int ZQSam::reload(const Header& h, const Bytes& data, Bytes& out)
{
    const bool load = h.ins == 0x36;
    if (data.size() != 39) return WrongLength;
    if (m_loadPending != ((load ? 0x100 : 0) | h.p2)) return OrderError;
    // The pending mark is used up before the balances are checked, so a refused amount needs a new
    // 34 or B4.
    m_loadPending = -1;
    const uint32_t amounts[4] = {getBE(data, 0), getBE(data, 4), getBE(data, 8), getBE(data, 12)};
    const uint32_t hostTransSN = getBE(data, 16);
    const Bytes date = cut(data, 20, 27);
    uint32_t* balances[4] = {&m_balance.value, &m_balance.count, &m_balance.days, &m_balance.minutes};
    const uint32_t maxima[4] = {m_max.value, m_max.count, m_max.days, m_max.minutes};
    // All four balances are checked before any is changed, so a refusal alters none of them. The
    // sum is formed in 64 bits, since a 32-bit sum could wrap round and pass below the maximum.
    for (int i = 0; i < 4; ++i) {
        if (load && uint64_t(*balances[i]) + amounts[i] > maxima[i]) return 0x910B;
        if (!load && *balances[i] < amounts[i]) return 0x910C;
    }
    for (int i = 0; i < 4; ++i) *balances[i] = load ? *balances[i] + amounts[i] : *balances[i] - amounts[i];
    ++m_samTransSN;

    const uint8_t transType = load ? 0x01 : 0x02;
    Bytes counters;
    for (uint32_t v : {m_samTransSN, hostTransSN, m_balance.value, m_balance.count, m_balance.days,
                       m_balance.minutes, amounts[0], amounts[1], amounts[2], amounts[3]})
        putBE(counters, v);
    // The record is 2 + 40 + 7 + 2 = 51 bytes, the size initReload counts on. The counters hold
    // the new transaction number and the balances after the change. The answer adds the uid and an
    // 8-byte MAC, 67 bytes in all.
    m_lastLoadRec = cat({{transType, h.p2}, counters, date, {m_keyVer, m_algoId}});
    const Bytes sign = mac(m_signKey, cat({m_uid, counters, date}));
    out = cat({{transType, h.p2}, m_uid, counters, date, {m_keyVer, m_algoId}, sign});
    return announce(out.size());
}

// --- scenario --------------------------------------------------------------------------------

namespace {

// A missing field yields the fallback, and size 0 accepts any length. A value that is not a string
// throws a JSON exception, which fromJson converts.
Bytes hexField(const nlohmann::json& j, const char* name, size_t size, const Bytes& fallback)
{
    if (!j.contains(name)) return fallback;
    const Bytes b = String::fromHex(j.at(name).get<std::string>());
    if (size && b.size() != size)
        throw std::invalid_argument(std::string("\"") + name + "\" must be " + std::to_string(size) + " bytes");
    return b;
}

} // namespace

// Each optional field falls back to the value the new object already holds, so the defaults live
// in the class alone. JSON errors are rethrown as std::invalid_argument, giving callers one
// exception type for bad syntax, missing key members and wrong sizes.
std::shared_ptr<ZQSam> ZQSam::fromJson(const std::string& text)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) throw std::invalid_argument("a SAM is a JSON object");
        if (j.value("kind", std::string("zqsam")) != "zqsam") throw std::invalid_argument("not a ZQ SAM");
        auto sam = std::make_shared<ZQSam>();
        sam->m_uid = hexField(j, "uid", 8, sam->m_uid);
        sam->m_productionDate = hexField(j, "productionDate", 4, sam->m_productionDate);
        sam->m_version = hexField(j, "version", 2, sam->m_version);
        sam->m_hostSN = hexField(j, "hostSN", 4, sam->m_hostSN);
        sam->m_signKey = hexField(j, "signKey", 16, sam->m_signKey);
        sam->m_issuerKeyVersions = hexField(j, "issuerKeyVersions", 0, sam->m_issuerKeyVersions);
        if (sam->m_issuerKeyVersions.empty() || sam->m_issuerKeyVersions.size() > 2)
            throw std::invalid_argument("\"issuerKeyVersions\" holds one or two bytes");
        sam->m_batchNo = j.value("batchNo", sam->m_batchNo);
        sam->m_mode = j.value("mode", sam->m_mode);
        sam->m_issuerId = j.value("issuerId", sam->m_issuerId);
        sam->m_keyVer = j.value("keyVer", sam->m_keyVer);
        sam->m_algoId = j.value("algoId", sam->m_algoId);
        sam->m_samType = j.value("samType", sam->m_samType);
        sam->m_samTransSN = j.value("samTransSN", sam->m_samTransSN);
        if (j.contains("balances")) {
            const auto& b = j.at("balances");
            Balance& v = sam->m_balance;
            Balance& m = sam->m_max;
            v.value = b.value("value", v.value);
            m.value = b.value("valueMax", m.value);
            v.count = b.value("count", v.count);
            m.count = b.value("countMax", m.count);
            v.days = b.value("days", v.days);
            m.days = b.value("daysMax", m.days);
            v.minutes = b.value("minutes", v.minutes);
            m.minutes = b.value("minutesMax", m.minutes);
        }
        if (j.contains("keys")) {
            for (const auto& k : j.at("keys"))
                sam->setKey(k.at("idCenter").get<uint8_t>(), k.at("vkset").get<uint8_t>(), k.at("keyNo").get<uint8_t>(),
                            hexField(k, "key", 16, {}));
        }
        return sam;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
}

// Writes the same field names that fromJson reads, so a new field belongs in both. The session,
// pending commands, queued injections, random state and last-load record are not saved; a SAM
// restored from the image starts with their defaults.
std::string ZQSam::dump() const
{
    nlohmann::json j;
    j["kind"] = "zqsam";
    j["uid"] = String::toHex(m_uid);
    j["productionDate"] = String::toHex(m_productionDate);
    j["batchNo"] = m_batchNo;
    j["mode"] = m_mode;
    j["version"] = String::toHex(m_version);
    j["hostSN"] = String::toHex(m_hostSN);
    j["issuerId"] = m_issuerId;
    j["keyVer"] = m_keyVer;
    j["algoId"] = m_algoId;
    j["samType"] = m_samType;
    j["issuerKeyVersions"] = String::toHex(m_issuerKeyVersions);
    j["signKey"] = String::toHex(m_signKey);
    j["samTransSN"] = m_samTransSN;
    j["balances"] = {{"value", m_balance.value},  {"valueMax", m_max.value},   {"count", m_balance.count},
                     {"countMax", m_max.count},   {"days", m_balance.days},    {"daysMax", m_max.days},
                     {"minutes", m_balance.minutes}, {"minutesMax", m_max.minutes}};
    j["keys"] = nlohmann::json::array();
    for (const auto& [id, k] : m_keys)
        j["keys"].push_back({{"idCenter", std::get<0>(id)},
                             {"vkset", std::get<1>(id)},
                             {"keyNo", std::get<2>(id)},
                             {"key", String::toHex(k)}});
    return j.dump();
}

} // namespace Sim
