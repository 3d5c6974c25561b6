/*
 * Answers the commands of a MIFARE SAM from key entries, usage counters and per-channel state held
 * in memory. apdu() picks the channel from the class byte, ends whatever a different instruction
 * interrupts, and dispatch() serves the command, at first only those allowed on a locked SAM. A
 * host authentication opens the rest and records on the channel which key was proven, which the
 * change commands compare with the entry they alter. MAC and cipher commands then need a context
 * set up earlier on the same channel: an activated offline key or a finished card authentication.
 * fromJson() builds a SAM from a scenario image and dump() writes one under the same field names.
 */
#include "sim/mifaresam/MifareSamModel.h"

#include "String.h"
#include "nfc/NFCCrypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Sim {

using NFC::Bytes;
using NFC::Crypto;
using NFC::MifareSAM;

namespace {

constexpr int OK = 0x9000;
// Success with a further frame expected. Besides OK it is the one status with which apdu() lets
// response data through.
constexpr int More = 0x90AF;
constexpr int WrongLength = 0x6700;
constexpr int SecurityNotSatisfied = 0x6982;
constexpr int ConditionsNotSatisfied = 0x6985;
constexpr int NotAllowed = 0x6986;
constexpr int BadData = 0x6A80;
constexpr int VersionNotFound = 0x6A82;
constexpr int BadP1P2 = 0x6A86;
constexpr int AuthFailed = 0x901E;
constexpr int BadKeyRef = 0x6502;
constexpr int BadKUCRef = 0x6503;

// There is no bounds check, so from + n must not exceed b.size(); callers test the length of their
// input first.
Bytes part(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n)); }

Bytes rotl(const Bytes& b, unsigned n) { return Crypto::rotateLeft(b, n); }

// The cipher object lives for one call, so no chaining vector carries over to the next. aesCBC
// relies on this when it feeds single blocks.
Bytes aes(const Bytes& key, const Bytes& data, bool encrypt)
{
    Crypto c(Crypto::CBC_AES128, key);
    return encrypt ? c.encrypt(data) : c.decrypt(data);
}

Bytes tdes(const Bytes& key, const Bytes& data, bool encrypt)
{
    Crypto c(Crypto::CBC_3DES, key);
    return encrypt ? c.encrypt(data) : c.decrypt(data);
}

// The host authentication's truncated MAC: the input zero-filled or cut to one block, its
// CMAC, and of that the bytes at odd positions.
Bytes hostMact(const Bytes& data, const Bytes& key)
{
    Bytes block = data;
    // A 12-byte Rnd2 gets four zero bytes; 13 bytes, with a trailing 01, get three; 16 bytes stay
    // as they are.
    block.resize(16, 0x00);
    return Crypto::MACt(block, key);
}

// The AV2 session key from Rnd1 and Rnd2: one AES block of the session vector for an AES-128
// key; for AES-192 two vectors, whose cipher blocks overlap by 8 bytes (XORed).
Bytes hostSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2)
{
    // The pieces add up to one block: 5 + 5 + 5 + 1 = 16 bytes. With at = 7 and x = 0 these are
    // bytes 7 to 11 of each random, the XOR of bytes 0 to 4, and the tag. Starting at 7 uses the
    // last five bytes of a 12-byte random.
    auto vector = [&](size_t at, size_t x, uint8_t tag) {
        Bytes v = Crypto::concat(part(rnd1, at, 5), part(rnd2, at, 5));
        v = Crypto::concat(v, Crypto::XOR(rnd1.begin() + static_cast<long>(x), rnd2.begin() + static_cast<long>(x), 5));
        v.push_back(tag);
        return v;
    };
    auto encrypt = [&](const Bytes& v) { return Crypto(Crypto::CBC_AES128, key).encrypt(v); };
    if (key.size() == 16) return encrypt(vector(7, 0, 0x91));
    const Bytes e1 = encrypt(vector(7, 0, 0x93)), e2 = encrypt(vector(6, 1, 0x94));
    // 8 + 8 + 8 = 24 bytes, an AES-192 key: the first half of e1, the second half of e1 XOR the
    // first half of e2, the second half of e2.
    return Crypto::concat(Crypto::concat(part(e1, 0, 8), Crypto::XOR(e1.begin() + 8, e2.begin(), 8)), part(e2, 8, 8));
}

// The AV1 session key: RndA 0-3, RndB 0-3, then the last four of each, or the first ones again
// for a single-DES key (equal halves).
Bytes av1SessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    const Bytes head = Crypto::concat(part(rndA, 0, 4), part(rndB, 0, 4));
    if (key.size() == 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8)) return Crypto::concat(head, head);
    // Counting from the end covers both random sizes: bytes 4 to 7 of an 8-byte random, bytes 12
    // to 15 of a 16-byte one. The result has 16 bytes either way.
    return Crypto::concat(head, Crypto::concat(part(rndA, rndA.size() - 4, 4), part(rndB, rndB.size() - 4, 4)));
}

// The vector must have 16 bytes. A tail shorter than a block is left out of the result, so callers
// refuse lengths that are not a multiple of 16.
Bytes aesCBC(const Bytes& key, Bytes iv, const Bytes& data, bool encrypt)
{
    // CBC from an explicit vector: XOR the vector into the first block, one block at a time.
    Bytes out;
    for (size_t i = 0; i + 16 <= data.size(); i += 16) {
        Bytes block = part(data, i, 16);
        if (encrypt) {
            block = aes(key, Crypto::XOR(block.begin(), iv.begin(), 16), true);
            iv = block;
            out.insert(out.end(), block.begin(), block.end());
        } else {
            Bytes plain = aes(key, block, false);
            plain = Crypto::XOR(plain.begin(), iv.begin(), 16);
            // The next block chains on this cipher block, not on the plain text, and the old
            // vector has to be used up by the XOR before it is replaced.
            iv = block;
            out.insert(out.end(), plain.begin(), plain.end());
        }
    }
    return out;
}

} // namespace

// Forgets everything one channel has built up. The unlocked flag belongs to the whole SAM and is
// left alone.
void MifareSamModel::Channel::reset()
{
    // -1 equals no key number or version byte, so the change commands refuse until a host
    // authentication on this channel sets both.
    authKey = authVer = -1;
    av1 = false;
    av1Session.clear();
    host = HostAuth{};
    picc.cancel();
    piccSm.clear();
    offlineKey.clear();
    offlineAES = true;
    iv.clear();
    crypto = Use::None;
    chainIns = 0;
    chain.clear();
    plainSize = 0;
}

MifareSamModel::MifareSamModel(Variant variant) : m_variant(variant)
{
    // An entry that a scenario does not mention still has three full-length zero keys, so slicing
    // keyB or returning a key never meets a short buffer. The counter reference FF lies outside
    // the counters 0 to 15.
    for (auto& e : m_entries) {
        e.keyA = e.keyB = e.keyC = Bytes(16, 0);
        e.refNoKUC = 0xFF;
    }
}

Bytes MifareSamModel::atr() const
{
    return m_variant == Variant::AV2 ? MifareSAM::ExpectedATR_AV2 : MifareSAM::ExpectedATR_AV3;
}

// Key entries, counters, mode and activation outlast a power cycle; only the unlocked flag and the
// channels' state are lost.
void MifareSamModel::powerOn()
{
    m_unlocked = false;
    for (auto& ch : m_channels) ch.reset();
}

void MifareSamModel::powerOff() { powerOn(); }

Bytes MifareSamModel::version() const
{
    // 14 fixed bytes, then UID, batch, production day, month and year, a zero and the mode. With a
    // 7-byte UID and a 5-byte batch that makes 31 bytes, the mode last.
    Bytes v{0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x01, 0x04, 0x01, 0x01, 0x03, 0x00, 0x1A, 0x01};
    v.insert(v.end(), m_uid.begin(), m_uid.end());
    v.insert(v.end(), m_batch.begin(), m_batch.end());
    v.insert(v.end(), {m_production[0], m_production[1], m_production[2], 0x00, m_mode});
    return v;
}

// Finds a key by version; an empty result means that no key has it, and callers must test for that
// before use. When versions repeat, the earliest match wins: with va, vb and vc all 0, version 0
// gives keyA.
Bytes MifareSamModel::keyOf(const KeyEntry& e, int version) const
{
    // Type 5 packs two 24-byte keys into the three 16-byte fields: keyA plus the first half of
    // keyB under va, keyC plus the second half of keyB under vb. vc is not consulted.
    if (keyTypeOf(e) == 5) {
        if (version == e.va) return Crypto::concat(e.keyA, part(e.keyB, 0, 8));
        if (version == e.vb) return Crypto::concat(e.keyC, part(e.keyB, 8, 8));
        return {};
    }
    if (version == e.va) return e.keyA;
    if (version == e.vb) return e.keyB;
    if (version == e.vc) return e.keyC;
    return {};
}

// The return value is always true, also for a refused command; the outcome is in sw.
bool MifareSamModel::apdu(const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& response, int& sw)
{
    ++m_commands;
    response.clear();
    // Classes 80 to 83 pass, and their low two bits number the channel: 82 works on channel 2.
    if ((h.cla & 0xFC) != 0x80) {
        sw = 0x6E00;
        return true;
    }
    Channel& ch = m_channels[h.cla & 0x03];
    // Any other command ends a pending authentication or chain on the channel.
    if (ch.host.step && !(h.ins == ch.host.ins)) ch.host = HostAuth{};
    // Collected frames belong to one instruction. Without this, data left from a broken-off chain
    // would be put in front of the next command's input.
    if (ch.chainIns && h.ins != ch.chainIns) {
        ch.chainIns = 0;
        ch.chain.clear();
    }
    // 0A is the card authentication, whose second part arrives under the same instruction and so
    // must find the first still pending.
    if (ch.picc.pending() && h.ins != 0x0A) ch.picc.cancel();
    sw = dispatch(h.ins, ch, h, data, response);
    // A handler may have filled the output before it failed, so data goes out only with a success
    // status.
    if (sw != OK && sw != More) response.clear();
    return true;
}

int MifareSamModel::dispatch(uint8_t ins, Channel& ch, const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& out)
{
    // Either the whole SAM is unlocked or this channel has its own authentication. The first
    // switch runs without looking at it, because a locked SAM has to be able to authenticate.
    const bool open = m_unlocked || ch.authKey >= 0;
    switch (ins) {
    case 0x60: // GetVersion
        out = version();
        return OK;
    case 0xCA: // KillAuthentication
        ch.reset();
        return OK;
    case 0x84: { // GetRandom
        // A length byte of 0 asks for no particular size and gets 8 bytes.
        out = m_random.next(h.le ? h.le : 8);
        return OK;
    }
    // The entries' attributes and the counters are readable on a locked SAM too (the host
    // reads them to choose how to unlock); key values never leave the SAM.
    case 0x64: { // GetKeyEntry
        if (h.p1 >= Entries) return BadKeyRef;
        const KeyEntry& e = m_entries[h.p1];
        // Twelve bytes: three versions, the AID high byte first, four single bytes, then SET low
        // byte first. Outside AV1 mode extSET follows as the thirteenth.
        out = {e.va, e.vb, e.vc, static_cast<uint8_t>(e.DF_AID >> 16), static_cast<uint8_t>(e.DF_AID >> 8),
               static_cast<uint8_t>(e.DF_AID), e.DF_KeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC,
               static_cast<uint8_t>(e.SET), static_cast<uint8_t>(e.SET >> 8)};
        if (m_mode != AV1) out.push_back(e.extSET);
        return OK;
    }
    case 0x6C: { // GetKUCEntry
        if (h.p1 >= KUCs) return BadKUCRef;
        const KUCEntry& k = m_kucs[h.p1];
        out = {static_cast<uint8_t>(k.limit),       static_cast<uint8_t>(k.limit >> 8),
               static_cast<uint8_t>(k.limit >> 16), static_cast<uint8_t>(k.limit >> 24),
               k.keyNoCKUC,                         k.keyVCKUC,
               static_cast<uint8_t>(k.curVal),      static_cast<uint8_t>(k.curVal >> 8),
               static_cast<uint8_t>(k.curVal >> 16), static_cast<uint8_t>(k.curVal >> 24)};
        return OK;
    }
    case 0x10:
    case 0xA4:
        // In AV1 mode A4 runs the older two-step exchange, while 10 still reaches
        // hostAuthenticate; that is how an AV1-mode SAM can be switched over.
        if (ins == 0xA4 && m_mode == AV1) return av1Authenticate(ch, data, out);
        return hostAuthenticate(ch, h, data, out);
    default:
        break;
    }
    // Every command below needs an unlocked SAM or an authenticated channel.
    if (!open) return ConditionsNotSatisfied;

    switch (ins) {
    case 0xC1:
        // changeKeyEntry indexes the table without a check of its own.
        if (h.p1 >= Entries) return BadKeyRef;
        return changeKeyEntry(ch, h.p1, data);
    case 0xCC: { // ChangeKUCEntry
        if (h.p1 >= KUCs) return BadKUCRef;
        if (h.p2 != 0x80) return BadP1P2;
        if (data.size() != 6) return WrongLength;
        KUCEntry& k = m_kucs[h.p1];
        // The channel must have authenticated with the key that guards this counter, in number and
        // version. The command can name a new guard, which then applies to the next change; the
        // current value stays untouched.
        if (ch.authKey != k.keyNoCKUC || ch.authVer != k.keyVCKUC) return SecurityNotSatisfied;
        k.limit = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        k.keyNoCKUC = data[4];
        k.keyVCKUC = data[5];
        return OK;
    }
    case 0x01: { // ActivateOfflineKey
        if (data.size() < 2) return WrongLength;
        if (data[0] >= Entries) return BadKeyRef;
        const KeyEntry& e = m_entries[data[0]];
        if (!isAES(e) && !is2TDEA(e)) return NotAllowed;
        Bytes key = keyOf(e, data[1]);
        if (key.empty()) return VersionNotFound;
        const Bytes div(data.begin() + 2, data.end());
        // Bit 0 of P1 and the presence of diversification input must agree: the bit without data
        // is refused, and so is data without the bit.
        if ((h.p1 & 0x01) != !div.empty()) return BadP1P2;
        if (!div.empty()) {
            // Only 16-byte keys are diversified here. Any other length is cleared, so that it ends
            // as BadData below.
            if (key.size() != 16) key.clear();
            else key = isAES(e) ? DESFireAuth::diversifyAES128(key, div) : DESFireAuth::diversify2TDEA(key, div);
            if (key.empty()) return BadData;
        }
        ch.offlineKey = key;
        ch.offlineAES = isAES(e);
        // A vector loaded for the previous key must not leak into this one, so LoadInitVector has
        // to come after the activation.
        ch.iv.clear();
        ch.crypto = Use::Offline;
        return OK;
    }
    case 0x71: // LoadInitVector
        if (data.size() != 8 && data.size() != 16) return WrongLength;
        // Either size is accepted whatever key is active; the cipher commands use the vector only
        // if its size matches their block and otherwise start from zero.
        ch.iv = data;
        return OK;
    case 0x0E:
    case 0x0D: { // Encipher/DecipherOfflineData
        if (ch.crypto != Use::Offline) return ConditionsNotSatisfied;
        if (!ch.offlineAES) {
            // 2TDEA: 8-byte blocks, from the loaded 8-byte vector or zero.
            if (data.empty() || data.size() % 8) return WrongLength;
            // The stored vector is copied and not moved on, so each command starts again from the
            // loaded one instead of continuing the previous command's chain.
            Bytes iv = ch.iv.size() == 8 ? ch.iv : Bytes(8, 0);
            out = DESFireAuth::cbc(false, ch.offlineKey, iv, data, ins == 0x0E);
            return OK;
        }
        if (data.empty() || data.size() % 16) return WrongLength;
        const Bytes iv = ch.iv.size() == 16 ? ch.iv : Bytes(16, 0);
        out = aesCBC(ch.offlineKey, iv, data, ins == 0x0E);
        return OK;
    }
    case 0x0A:
        return authenticatePICC(ch, h.p1, data, out);
    case 0x7C:
    case 0x5C:
        return macCommand(ch, ins, h, data, out);
    case 0xED:
        return encipher(ch, h, data, out);
    case 0xDD:
        return decipher(ch, data, out);
    case 0xC4:
        return changeKeyPICC(ch, h, data, out);
    default:
        return 0x6D00;
    }
}

// --- host authentication -----------------------------------------------------------------------

int MifareSamModel::hostAuthenticate(Channel& ch, const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& out)
{
    // Three commands make up the exchange, told apart by step and length. The key choice is
    // answered with the 12-byte Rnd2; 20 bytes (MAC and Rnd1) with 24 (MAC and encrypted RndB); 32
    // encrypted bytes with 16. The reference points into the channel, so clearing it also clears
    // what it was read from.
    HostAuth& a = ch.host;
    const uint8_t ins = h.ins;
    // A first step (2, 3 or 5 bytes) starts again whatever was pending.
    if (data.size() < 20) a = HostAuth{};
    if (a.step == 0) {
        const bool lockUnlock = ins == 0x10;
        if (lockUnlock) {
            // P1 03 switches an AV1-mode SAM to AV2 mode, or activates an AV3 SAM: once only.
            const bool switchable = m_mode == AV1 || !m_activated;
            // P1 03 takes five bytes and a SAM that can still be switched; P1 00 (unlock) and 01
            // (lock) take two.
            if (h.p1 == 0x03 ? (!switchable || data.size() != 5) : (h.p1 > 1 || data.size() != 2))
                return h.p1 > 3 ? BadP1P2 : (m_mode == AV1 || h.p1 == 0x03 ? NotAllowed : WrongLength);
        } else if (data.size() != 3) {
            return WrongLength;
        }
        if (data[0] >= Entries) return BadKeyRef;
        const KeyEntry& e = m_entries[data[0]];
        if (!isAES(e)) return NotAllowed;
        // Only an entry with bit 0400 in SET may lock, unlock or switch the SAM.
        if (lockUnlock && !(e.SET & 0x0400)) return NotAllowed;
        Bytes key = keyOf(e, data[1]);
        if (key.empty()) return VersionNotFound;
        // Authenticating starts the channel afresh, while a lock or unlock keeps what it has. The
        // reset also wipes the pending state, so it must come before the fields below are filled;
        // key is a local copy and survives.
        if (!lockUnlock) ch.reset();
        a = HostAuth{};
        a.step = 1;
        a.ins = ins;
        a.p1 = h.p1;
        a.keyNo = data[0];
        a.keyVer = data[1];
        a.key = key;
        a.rnd2 = m_random.next(12);
        out = a.rnd2;
        return More;
    }
    if (a.step == 1) {
        if (data.size() != 20) {
            a = HostAuth{};
            return WrongLength;
        }
        Bytes input = a.rnd2;
        // The MAC covers P1, so an answer computed for one action does not fit another. Here 12 +
        // 4 bytes fill the block exactly.
        if (ins == 0x10 && a.p1 == 0x03) input = Crypto::concat(input, {0x03, 0x00, 0x00, 0x00});
        // P1 00 needs no line of its own: the zero filling in hostMact already gives the block
        // that an appended 00 would.
        if (ins == 0x10 && a.p1 == 0x01) input.push_back(0x01);
        if (hostMact(input, a.key) != part(data, 0, 8)) {
            a = HostAuth{};
            return SecurityNotSatisfied;
        }
        const Bytes rnd1 = part(data, 8, 12);
        a.session = hostSessionKey(a.key, rnd1, a.rnd2);
        a.rndB = m_random.next(16);
        // The MAC over the host's Rnd1 shows that the SAM holds the key, and RndB under the new
        // session key is the challenge for the last step: 8 + 16 bytes.
        out = Crypto::concat(hostMact(rnd1, a.key), aes(a.session, a.rndB, true));
        a.step = 2;
        return More;
    }
    // The state is copied and cleared before any check, so a failed last step cannot be tried
    // again against the same RndB.
    const HostAuth done = a;
    a = HostAuth{};
    if (data.size() != 32) return WrongLength;
    const Bytes plain = aes(done.session, data, false);
    // The host returns its own random followed by RndB rotated left by two bytes: B0 B1 B2 ... B15
    // must come back as B2 ... B15 B0 B1.
    if (part(plain, 16, 16) != rotl(done.rndB, 2)) return AuthFailed;
    out = aes(done.session, rotl(part(plain, 0, 16), 2), true);
    // Only this branch records a key on the channel. Locking, unlocking and switching change the
    // state of the whole SAM.
    if (done.ins == 0xA4) {
        ch.authKey = done.keyNo;
        ch.authVer = done.keyVer;
        ch.av1 = false;
        m_unlocked = true;
    } else if (done.p1 == 0x03) {
        m_mode = m_variant == Variant::AV2 ? AV2 : AV3;
        // From now on P1 03 is refused, because the SAM is neither in AV1 mode nor waiting for
        // activation.
        m_activated = true;
        m_unlocked = true;
    } else {
        // P1 00 leaves the SAM unlocked, P1 01 leaves it locked.
        m_unlocked = done.p1 == 0x00;
    }
    return OK;
}

int MifareSamModel::av1Authenticate(Channel& ch, const Bytes& data, Bytes& out)
{
    HostAuth& a = ch.host;
    // Two bytes are always a first step, so a host can start over at any point.
    if (data.size() == 2) a = HostAuth{};
    if (a.step == 0) {
        if (data.size() != 2) return WrongLength;
        if (data[0] >= Entries) return BadKeyRef;
        const KeyEntry& e = m_entries[data[0]];
        Bytes key = keyOf(e, data[1]);
        if (key.empty()) return VersionNotFound;
        // This also clears the pending state that a refers to, so the fields may be set only
        // afterwards.
        ch.reset();
        a.step = 1;
        a.ins = 0xA4;
        a.keyNo = data[0];
        a.keyVer = data[1];
        a.av1 = keyTypeOf(e) != 4; // 3DES unless the entry holds an AES-128 key
        a.key = key;
        // The random has the cipher's block size, which fixes the next input at 2 * n: 16 bytes
        // for 3DES, 32 for AES.
        a.rndB = m_random.next(a.av1 ? 8 : 16);
        out = a.av1 ? tdes(key, a.rndB, true) : aes(key, a.rndB, true);
        return More;
    }
    const HostAuth done = a;
    a = HostAuth{};
    const size_t n = done.rndB.size();
    if (data.size() != 2 * n) return WrongLength;
    const Bytes plain = done.av1 ? tdes(done.key, data, false) : aes(done.key, data, false);
    // The rotation is by one byte here, against two in hostAuthenticate.
    if (part(plain, n, n) != rotl(done.rndB, 1)) return SecurityNotSatisfied;
    const Bytes rndA = part(plain, 0, n);
    const Bytes rotA = rotl(rndA, 1);
    out = done.av1 ? tdes(done.key, rotA, true) : aes(done.key, rotA, true);
    ch.authKey = done.keyNo;
    ch.authVer = done.keyVer;
    ch.av1 = true;
    // changeKeyEntry deciphers the 64-byte form of its data with this key.
    ch.av1Session = av1SessionKey(done.key, rndA, done.rndB);
    m_unlocked = true;
    return OK;
}

int MifareSamModel::changeKeyEntry(Channel& ch, int no, const Bytes& data)
{
    KeyEntry& target = m_entries[static_cast<size_t>(no)];
    // The check is against the guard stored now, not the one in the new data. Storing the entry
    // may name another guard, and the next change then needs an authentication with that one.
    if (ch.authKey != target.keyNoCEK || ch.authVer != target.keyVCEK) return SecurityNotSatisfied;
    Bytes plain;
    // 61 bytes are the entry in clear, with extSET at the end. 64 bytes are the AV1 form under the
    // session key: 60 bytes of entry, a two-byte CRC and two zeros. Each form is tied to its kind
    // of authentication.
    if (data.size() == 61) {
        if (ch.av1) return ConditionsNotSatisfied;
        plain = data;
    } else if (data.size() == 64) {
        if (!ch.av1) return ConditionsNotSatisfied;
        plain = tdes(ch.av1Session, data, false);
        const uint16_t crc = Crypto::crc16(part(plain, 0, 60));
        // The CRC comes low byte first: for 1234 hex, byte 60 is 34 and byte 61 is 12.
        if (plain[60] != (crc & 0xFF) || plain[61] != (crc >> 8) || plain[62] || plain[63]) return BadData;
        plain.resize(60);
        // The AV1 form has no extSET, so the entry keeps its old one and both forms go through the
        // same 61-byte parsing.
        plain.push_back(target.extSET);
    } else {
        return WrongLength;
    }
    KeyEntry e;
    e.keyA = part(plain, 0, 16);
    e.keyB = part(plain, 16, 16);
    e.keyC = part(plain, 32, 16);
    // The AID is high byte first, unlike SET below: 12 34 56 becomes 123456.
    e.DF_AID = uint32_t(plain[48]) << 16 | uint32_t(plain[49]) << 8 | plain[50];
    e.DF_KeyNo = plain[51];
    e.keyNoCEK = plain[52];
    e.keyVCEK = plain[53];
    e.refNoKUC = plain[54];
    // Low byte first, as GET KEY ENTRY answers it (README, "Keys and the key-store tool").
    e.SET = static_cast<uint16_t>(plain[55] | plain[56] << 8);
    e.va = plain[57];
    e.vb = plain[58];
    e.vc = plain[59];
    e.extSET = plain[60];
    // The entry is replaced in one go after all checks, so refused data leaves the old one whole.
    target = e;
    return OK;
}

// --- PICC side -----------------------------------------------------------------------------------

int MifareSamModel::authenticatePICC(Channel& ch, uint8_t mode, const Bytes& data, Bytes& out)
{
    // A pending first part makes this the second one, and its data is the card's answer rather
    // than a key choice.
    if (ch.picc.pending()) {
        m_lastPart2 = data;
        DESFireAuth::Messaging session;
        if (!ch.picc.verify(data, session)) return AuthFailed;
        ch.piccSm = session;
        // The card session takes over the channel, so the offline cipher commands refuse until a
        // key is activated again.
        ch.crypto = Use::PICC;
        return OK;
    }
    if (data.size() < 2) return WrongLength;
    if (data[0] >= Entries) return BadKeyRef;
    const KeyEntry& e = m_entries[data[0]];
    DESFireAuth::AuthKind kind;
    switch (keyTypeOf(e)) {
    case 0: kind = DESFireAuth::AuthKind::Native; break;
    case 1: kind = DESFireAuth::AuthKind::Iso; break;
    case 4: kind = DESFireAuth::AuthKind::Aes; break;
    default: return NotAllowed;
    }
    // The card's encrypted random has one block: an AES request has at least 2 + 16 = 18 bytes, a
    // DES one 10. Whatever follows is diversification input.
    const size_t n = kind == DESFireAuth::AuthKind::Aes ? 16 : 8;
    if (data.size() < 2 + n) return WrongLength;
    Bytes key = keyOf(e, data[1]);
    if (key.empty()) return VersionNotFound;
    const Bytes encRndB = part(data, 2, n);
    const Bytes div(data.begin() + static_cast<long>(2 + n), data.end());
    if (!(mode & 0x01) && !div.empty()) return WrongLength;
    if (mode & 0x01) {
        key = kind == DESFireAuth::AuthKind::Aes ? DESFireAuth::diversifyAES128(key, div)
                                                 : DESFireAuth::diversify2TDEA(key, div);
        if (key.empty()) return BadData;
    }
    // The old session ends before the new challenge goes out, so a failed attempt leaves no usable
    // card session. An activated offline key stays in force until the second part succeeds.
    ch.piccSm.clear();
    if (ch.crypto == Use::PICC) ch.crypto = Use::None;
    out = ch.picc.respond(kind, key, encRndB, m_random.next(n));
    return More;
}

int MifareSamModel::macCommand(Channel& ch, uint8_t ins, const NFC::Driver::APDUHeader& h, const Bytes& data,
                               Bytes& out)
{
    // Both contexts can compute MACs; the rest of the method splits by which one is active.
    if (ch.crypto == Use::None) return ConditionsNotSatisfied;
    ch.chain.insert(ch.chain.end(), data.begin(), data.end());
    if (h.p1 == 0xAF) {
        ch.chainIns = ins;
        return More;
    }
    // The chain is emptied before the checks, so a refused command leaves nothing for the next
    // one.
    Bytes input = ch.chain;
    ch.chain.clear();
    ch.chainIns = 0;
    const size_t length = h.p2 & 0x1F;
    if (ch.crypto == Use::Offline) {
        // A length of 0 means 8 bytes, and a longer request is cut to the full MAC: 20 gives 16
        // with an AES key and 8 with 2TDEA. The first n bytes are the ones kept.
        const size_t n = length == 0 ? 8 : std::min<size_t>(length, ch.offlineAES ? 16 : 8);
        auto mac = [&](const Bytes& d) {
            Bytes m = ch.offlineAES ? Crypto::CMAC(d, ch.offlineKey) : DESFireAuth::cmac3DES(ch.offlineKey, d);
            m.resize(n);
            return m;
        };
        if (ins == 0x7C) {
            out = mac(input);
            return OK;
        }
        if (input.size() < n) return WrongLength;
        // When verifying, the MAC is the last n bytes of the joined frames and everything before
        // it is the message.
        const Bytes given(input.end() - static_cast<long>(n), input.end());
        input.resize(input.size() - n);
        return mac(input) == given ? OK : AuthFailed;
    }
    DESFireAuth::Messaging& sm = ch.piccSm;
    const size_t n = length == 0 ? sm.macSize() : std::min(length, sm.macSize());
    auto mac = [&](const Bytes& d) {
        Bytes m = sm.legacy() ? sm.legacyMac(d) : sm.mac(d);
        m.resize(n);
        return m;
    };
    if (ins == 0x7C) {
        out = mac(input);
        return OK;
    }
    // A card's answer: status byte first, the MAC over the data followed by the status (EV1),
    // over the data alone (legacy).
    if (input.size() < n + 1) return WrongLength;
    const Bytes given(input.end() - static_cast<long>(n), input.end());
    input.resize(input.size() - n);
    const uint8_t status = input[0];
    input.erase(input.begin());
    // Status 00, data D1 D2 and a MAC: the MAC is computed over D1 D2 00 for EV1, and over D1 D2
    // for legacy.
    if (!sm.legacy()) input.push_back(status);
    return mac(input) == given ? OK : AuthFailed;
}

int MifareSamModel::encipher(Channel& ch, const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& out)
{
    if (ch.crypto != Use::PICC) return ConditionsNotSatisfied;
    ch.chain.insert(ch.chain.end(), data.begin(), data.end());
    if (h.p1 == 0xAF) {
        ch.chainIns = 0xED;
        return More;
    }
    const Bytes plain = ch.chain;
    ch.chain.clear();
    ch.chainIns = 0;
    // The low four bits of P2 count the leading bytes that stay in clear, at most all of them.
    // With P2 02 and ten bytes, two go out as they are and eight are sealed.
    const size_t offset = std::min<size_t>(h.p2 & 0x0F, plain.size());
    const Bytes header = part(plain, 0, offset);
    out = Crypto::concat(header, ch.piccSm.sealRequest(header, Bytes(plain.begin() + static_cast<long>(offset), plain.end())));
    return OK;
}

int MifareSamModel::decipher(Channel& ch, const Bytes& data, Bytes& out)
{
    if (ch.crypto != Use::PICC) return ConditionsNotSatisfied;
    if (ch.chainIns != 0xDD) {
        if (data.size() < 3) return WrongLength;
        // The first frame opens with the plain length, low byte first: 20 00 00 means 32 bytes,
        // and zero means the length is not known. Later frames of the chain carry cipher only.
        ch.plainSize = uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16;
        ch.chain.assign(data.begin() + 3, data.end());
    } else {
        ch.chain.insert(ch.chain.end(), data.begin(), data.end());
    }
    ch.chainIns = 0xDD;
    // The client sends P1 00 on every frame: the end is where the cipher is complete.
    const Bytes& cipher = ch.chain;
    // Ends the chain on every final status. It empties the buffer that cipher refers to, so cipher
    // must not be read after it.
    auto finish = [&](int st) {
        ch.chain.clear();
        ch.chainIns = 0;
        return st;
    };
    DESFireAuth::Messaging& sm = ch.piccSm;
    // Cipher text is complete only at a block boundary, so anything else waits for another frame.
    if (cipher.empty() || cipher.size() % sm.block()) return More;
    if (ch.plainSize) {
        // A known length fixes the sealed size: fewer bytes wait for more, extra bytes are an
        // error.
        const size_t expected = sm.sealedSize(ch.plainSize);
        if (cipher.size() < expected) return More;
        if (cipher.size() > expected) return finish(WrongLength);
        Bytes plain;
        if (!sm.openAnswer(cipher, ch.plainSize, plain)) return finish(AuthFailed);
        out = plain;
        return finish(OK);
    }
    // Unknown size: the shortest value whose CRC and zero padding fit; the session moves on
    // only with the attempt that fits.
    DESFireAuth::Messaging attempt = sm;
    Bytes plain;
    if (!attempt.openAnswer(cipher, DESFireAuth::Messaging::npos, plain)) return More;
    sm = attempt;
    out = plain;
    return finish(OK);
}

int MifareSamModel::changeKeyPICC(Channel& ch, const NFC::Driver::APDUHeader& h, const Bytes& data, Bytes& out)
{
    if (ch.crypto != Use::PICC || !ch.piccSm.active()) return ConditionsNotSatisfied;
    if (data.size() < 4) return WrongLength;
    if (data[0] >= Entries || data[2] >= Entries) return BadKeyRef;
    const Bytes div(data.begin() + 4, data.end());
    DESFireAuth::Messaging& sm = ch.piccSm;
    // The session's kind, not the entry's, chooses the diversification. An empty result stands for
    // an unknown version and also for a failed diversification.
    auto key = [&](int no, int version, bool diversify) {
        Bytes k = keyOf(m_entries[static_cast<size_t>(no)], version);
        if (!k.empty() && diversify)
            k = sm.aes() ? DESFireAuth::diversifyAES128(k, div) : DESFireAuth::diversify2TDEA(k, div);
        return k;
    };
    // Bit 0 of P1 says that the card key being changed is the one authenticated with; bit 1
    // diversifies the new key and bit 2 the current one.
    const bool same = h.p1 & 0x01;
    Bytes next = key(data[2], data[3], h.p1 & 0x02);
    const Bytes current = key(data[0], data[1], h.p1 & 0x04);
    if (current.empty() || next.empty()) return VersionNotFound;
    // The XOR below reads 16 bytes of each key, so other lengths must stop here.
    if (current.size() != 16 || next.size() != 16) return BadData;
    // DESFire keeps a DES key's version in its parity bits; an AES key's version byte follows
    // the key (outside the XOR and outside the CRC of the new key).
    if (!sm.aes()) next = DESFireAuth::withDESVersion(next, data[3]);
    // The DES version has to be in the new key by now, since both this XOR and the CRC below cover
    // it. Changing the same key sends the new key itself, as the session already proves the old
    // one.
    Bytes keyData = same ? next : Crypto::XOR(next.begin(), current.begin(), 16);
    if (sm.aes()) keyData.push_back(data[3]);
    const Bytes header{0xC4, static_cast<uint8_t>(h.p2 & 0x0F)};
    // For another key the card receives an XOR, so the CRC of the new key itself goes along with
    // it.
    out = same ? sm.sealRequest(header, keyData) : sm.sealRequest(header, keyData, sm.crc(next));
    return OK;
}

// --- scenario image ------------------------------------------------------------------------------

std::shared_ptr<MifareSamModel> MifareSamModel::fromJson(const std::string& text)
{
    // JSON errors leave as std::invalid_argument with a prefix. The checks inside already throw
    // that type and pass through the handler unchanged.
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        const std::string variant = j.value("variant", std::string("av3"));
        if (variant != "av2" && variant != "av3") throw std::invalid_argument("variant is av2 or av3");
        auto sam = std::make_shared<MifareSamModel>(variant == "av2" ? Variant::AV2 : Variant::AV3);
        const std::string mode = j.value("mode", std::string("av1"));
        if (mode != "av1" && mode != "av2" && mode != "inactive")
            throw std::invalid_argument("mode is av1, av2 or inactive");
        if (mode == "inactive" && variant != "av3") throw std::invalid_argument("mode inactive is for variant av3");
        // The scenario's av2 stands for the newer mode of either variant, so it gives AV3 on an
        // AV3 SAM. An inactive SAM is also in AV3 mode, only not yet activated.
        sam->m_mode = mode == "av1" ? AV1 : (variant == "av2" ? AV2 : AV3);
        sam->m_activated = mode != "inactive";
        if (j.contains("uid")) {
            sam->m_uid = String::fromHex(j.at("uid").get<std::string>());
            if (sam->m_uid.size() != 7) throw std::invalid_argument("uid has 7 bytes");
        }
        if (j.contains("batch")) {
            sam->m_batch = String::fromHex(j.at("batch").get<std::string>());
            if (sam->m_batch.size() != 5) throw std::invalid_argument("batch has 5 bytes");
        }
        if (j.contains("production")) {
            const std::string text = j.at("production").get<std::string>();
            int year = 0, month = 0, day = 0;
            char tail = 0;
            // The extra character catches trailing text: 2024-05-01x converts four fields instead
            // of three. The year ends at 2255 because it is kept as a byte counted from 2000.
            if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3 || year < 2000 ||
                year > 2255 || month < 1 || month > 12 || day < 1 || day > 31)
                throw std::invalid_argument("production is YYYY-MM-DD, 2000 to 2255");
            sam->m_production = {static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                                 static_cast<uint8_t>(year - 2000)};
        }
        if (j.contains("random")) {
            std::vector<Bytes> values;
            for (const auto& r : j.at("random")) values.push_back(String::fromHex(r.get<std::string>()));
            // The image can fix the random values, which makes an exchange repeatable.
            sam->m_random.setFixed(values);
        }
        for (const auto& je : j.value("entries", nlohmann::json::array())) {
            const int no = je.at("no").get<int>();
            if (no < 0 || no >= Entries) throw std::invalid_argument("key entries are 0 to 127");
            KeyEntry& e = sam->m_entries[static_cast<size_t>(no)];
            for (auto [name, field] : {std::pair{"keyA", &e.keyA}, {"keyB", &e.keyB}, {"keyC", &e.keyC}}) {
                // A key that is not named keeps its present value, zero in a fresh entry. The
                // other fields default the same way, so a second object with the same number
                // amends the first.
                if (!je.contains(name)) continue;
                *field = String::fromHex(je.at(name).get<std::string>());
                if (field->size() != 16) throw std::invalid_argument("keys have 16 bytes");
            }
            e.va = je.value("va", e.va);
            e.vb = je.value("vb", e.vb);
            e.vc = je.value("vc", e.vc);
            // The AID has three bytes; higher bits are dropped so that GetKeyEntry reports the
            // stored value in full.
            e.DF_AID = je.value("aid", e.DF_AID) & 0xFFFFFF;
            e.DF_KeyNo = je.value("dfKeyNo", e.DF_KeyNo);
            e.keyNoCEK = je.value("kce", e.keyNoCEK);
            e.keyVCEK = je.value("kcv", e.keyVCEK);
            e.refNoKUC = je.value("kuc", e.refNoKUC);
            e.SET = je.value("set", e.SET);
            e.extSET = je.value("extSet", e.extSET);
        }
        for (const auto& jk : j.value("kucs", nlohmann::json::array())) {
            const int no = jk.at("no").get<int>();
            if (no < 0 || no >= KUCs) throw std::invalid_argument("key usage counters are 0 to 15");
            KUCEntry& k = sam->m_kucs[static_cast<size_t>(no)];
            k.limit = jk.value("limit", k.limit);
            k.keyNoCKUC = jk.value("kce", k.keyNoCKUC);
            k.keyVCKUC = jk.value("kcv", k.keyVCKUC);
            k.curVal = jk.value("value", k.curVal);
        }
        return sam;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("MIFARE SAM image: ") + e.what());
    }
}

std::string MifareSamModel::dump() const
{
    nlohmann::json j;
    j["kind"] = "mifaresam";
    j["variant"] = m_variant == Variant::AV2 ? "av2" : "av3";
    // Both newer modes are written as av2, the word that fromJson reads back with the variant.
    j["mode"] = !m_activated ? "inactive" : m_mode == AV1 ? "av1" : "av2";
    // For inspection only: fromJson does not read it, so a lock state is not restored from an
    // image.
    j["unlocked"] = m_unlocked;
    j["uid"] = String::toHex(m_uid);
    j["batch"] = String::toHex(m_batch);
    char production[16];
    // Stored as day, month, year: 1, 5, 24 prints as 2024-05-01.
    std::snprintf(production, sizeof production, "%04d-%02d-%02d", 2000 + m_production[2], m_production[1],
                  m_production[0]);
    j["production"] = production;
    nlohmann::json entries = nlohmann::json::array();
    for (int no = 0; no < Entries; ++no) {
        const KeyEntry& e = m_entries[static_cast<size_t>(no)];
        // The names must match those in fromJson, or a dumped image would lose the field when
        // loaded. The key values are written out in full.
        entries.push_back({{"no", no},
                           {"keyA", String::toHex(e.keyA)},
                           {"keyB", String::toHex(e.keyB)},
                           {"keyC", String::toHex(e.keyC)},
                           {"va", e.va},
                           {"vb", e.vb},
                           {"vc", e.vc},
                           {"aid", e.DF_AID},
                           {"dfKeyNo", e.DF_KeyNo},
                           {"kce", e.keyNoCEK},
                           {"kcv", e.keyVCEK},
                           {"kuc", e.refNoKUC},
                           {"set", e.SET},
                           {"extSet", e.extSET}});
    }
    j["entries"] = entries;
    nlohmann::json kucs = nlohmann::json::array();
    for (int no = 0; no < KUCs; ++no) {
        const KUCEntry& k = m_kucs[static_cast<size_t>(no)];
        kucs.push_back({{"no", no}, {"limit", k.limit}, {"kce", k.keyNoCKUC}, {"kcv", k.keyVCKUC}, {"value", k.curVal}});
    }
    j["kucs"] = kucs;
    return j.dump();
}

} // namespace Sim
