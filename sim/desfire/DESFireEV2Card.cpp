/*
 * Runs the EV2First AES handshake in two frames and then guards the file commands of that session
 * with a truncated MAC, a transaction identifier and a command counter. While such a session is
 * active, dispatch checks and strips the MAC of some commands itself, and the file-access hooks do
 * so for reads, writes and values according to the mode. Both mark the reply, and finishReply then
 * raises the counter and appends the answer MAC. Without an EV2 session the hooks fall through to
 * DESFireCard. Request checks must run before finishReply, since they use the counter not yet
 * raised.
 */
#include "sim/desfire/DESFireEV2Card.h"

#include "nfc/NFCCrypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace Sim {

using NFC::Bytes;
using NFC::Crypto;

namespace {

enum Status : uint8_t {
    OK = 0x00,
    IntegrityError = 0x1E,
    NoSuchKey = 0x40,
    LengthError = 0x7E,
    PermissionDenied = 0x9D,
    AuthenticationError = 0xAE,
    AdditionalFrame = 0xAF,
};

// macMatches compares as many bytes as MACt returns against the last MacSize bytes, so the two
// lengths must agree.
constexpr size_t MacSize = 8;

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each call builds its own cipher object, so no chaining state passes from one message to the
// next.
Bytes aes(const Bytes& key, const Bytes& data, bool encrypt)
{
    Crypto c(Crypto::CBC_AES128, key);
    return encrypt ? c.encrypt(data) : c.decrypt(data);
}

// ISO/IEC 9797-1 method 2, always at least one byte.
Bytes pad80(Bytes data)
{
    // The marker goes in even when the data already fill a block: 5 bytes become 16, but 16 bytes
    // become 32. That lets unpad80 tell data ending in 00 from padding.
    data.push_back(0x80);
    while (data.size() % 16) data.push_back(0x00);
    return data;
}

// Strips zeros back to the 80 marker and removes it. On false the data have already lost their
// trailing zeros, so callers must discard them.
bool unpad80(Bytes& data)
{
    while (!data.empty() && data.back() == 0x00) data.pop_back();
    if (data.empty() || data.back() != 0x80) return false;
    data.pop_back();
    return true;
}

// An EV2 answers GetVersion with major version 0x12 (hardware) and 2 (software).
void ev2Version(DESFireCard::VersionInfo& v)
{
    v.hw = {0x04, 0x01, 0x01, 0x12, 0x00, 0x1A, 0x05};
    v.sw = {0x04, 0x01, 0x01, 0x02, 0x00, 0x1A, 0x05};
}

} // namespace

DESFireEV2Card::DESFireEV2Card(Bytes uid) : DESFireCard(std::move(uid)) { ev2Version(version()); }

// Takes the version over from the contents unchanged; fromJson decides whether the EV2 numbers
// replace it.
DESFireEV2Card::DESFireEV2Card(const DESFireCard& contents) : DESFireCard(contents) { }

std::shared_ptr<DESFireEV2Card> DESFireEV2Card::fromJson(const std::string& text)
{
    auto card = std::make_shared<DESFireEV2Card>(*DESFireCard::fromJson(text));
    try {
        // A version given in the image wins; the EV2 numbers go in only when the key is absent,
        // because the base card would otherwise keep its own defaults.
        if (!nlohmann::json::parse(text).contains("version")) ev2Version(card->version());
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("DESFire card image: ") + e.what());
    }
    return card;
}

// Builds the 32-byte input of the session key derivation: 6 fixed bytes, RndA 0-1, RndA 2-7 XOR
// RndB 0-5, RndB 6-15, RndA 8-15 (6+2+6+10+8). Both random numbers must be 16 bytes long. Only the
// first two bytes differ between the two keys.
Bytes DESFireEV2Card::sessionVector(bool macKey, const Bytes& rndA, const Bytes& rndB)
{
    Bytes sv = macKey ? Bytes{0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80} : Bytes{0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80};
    sv.insert(sv.end(), rndA.begin(), rndA.begin() + 2);
    for (int i = 0; i < 6; ++i) sv.push_back(static_cast<uint8_t>(rndA[2 + i] ^ rndB[i]));
    sv.insert(sv.end(), rndB.begin() + 6, rndB.end());
    sv.insert(sv.end(), rndA.begin() + 8, rndA.end());
    return sv;
}

// Overwrites the session keys before releasing them, and drops a half-finished handshake too, so
// an AF frame arriving later no longer reaches firstPart2.
void DESFireEV2Card::endSession()
{
    std::fill(m_ev2.macKey.begin(), m_ev2.macKey.end(), 0);
    std::fill(m_ev2.encKey.begin(), m_ev2.encKey.end(), 0);
    m_ev2 = EV2Session{};
    m_hs = Handshake{};
    DESFireCard::endSession();
}

// --- commands of this layer ----------------------------------------------------------------------

uint8_t DESFireEV2Card::dispatch(const Bytes& command, Bytes& data)
{
    const uint8_t code = command[0];
    // Tested before the session check, so a reader can authenticate with or without a session in
    // progress.
    if (code == 0x71) return firstPart1(command, data);
    if (!inSession()) return DESFireCard::dispatch(command, data);
    switch (code) {
    case 0xF5:
    case 0xEB:
    case 0xC7:
    case 0xA7: {
        // MAC mode whatever the file: the MAC follows the command and its header.
        const size_t body = code == 0xF5 || code == 0xEB ? 2 : 1;
        // The length must be exact: F5 and EB take 10 bytes, C7 and A7 take 9.
        if (command.size() != body + MacSize) return LengthError;
        if (!macMatches(command)) return IntegrityError;
        reply().macMode = true;
        return DESFireCard::dispatch(Bytes(command.begin(), command.begin() + static_cast<long>(body)), data);
    }
    // The shortest form is 26 bytes: code, file number, one cipher block and the MAC. The cipher
    // part must be whole blocks.
    case 0x5F: {
        // Full mode: 5F fileNo E(settings) MACt.
        if (command.size() < 2 + 16 + MacSize || (command.size() - 2 - MacSize) % 16) return LengthError;
        // The MAC covers the enciphered settings, so it is checked before anything is deciphered.
        if (!macMatches(command)) return IntegrityError;
        Bytes iv = vector(false);
        Bytes settings = DESFireAuth::cbc(true, m_ev2.encKey, iv,
                                          Bytes(command.begin() + 2, command.end() - static_cast<long>(MacSize)), false);
        if (!unpad80(settings)) return IntegrityError;
        reply().macMode = true;
        // The base class receives the command with plain settings, as if no messaging had been
        // applied.
        return DESFireCard::dispatch(cat({0x5F, command[1]}, settings), data);
    }
    case 0x51:
    case 0xC4:
    case 0x54:
        // They need the EV1 session key, which an EV2 session does not have.
        return PermissionDenied;
    // File accesses pass unchanged from here; their MAC is checked later, in takeRequest or
    // openWrite.
    default:
        return DESFireCard::dispatch(command, data);
    }
}

uint8_t DESFireEV2Card::continueFrame(const Bytes& frame, Bytes& data)
{
    if (m_hs.pending) return firstPart2(frame, data);
    return DESFireCard::continueFrame(frame, data);
}

void DESFireEV2Card::finishReply(uint8_t status, const Bytes& command, Bytes& data, uint64_t sessionBefore)
{
    // A changed session count means this very command opened the session. Its answer belongs to
    // the handshake, so it must neither raise the new counter nor carry a MAC.
    if (!inSession() || sessionBefore != sessionCount()) {
        DESFireCard::finishReply(status, command, data, sessionBefore);
        return;
    }
    if (status != OK) return;
    // Every successful command counts, plain ones included, or reader and card would drift apart.
    // With the counter at 0 the request MAC uses 0 and the answer MAC uses 1.
    ++m_ev2.counter;
    if (!reply().macMode) return;
    Bytes input{OK, static_cast<uint8_t>(m_ev2.counter), static_cast<uint8_t>(m_ev2.counter >> 8)};
    input.insert(input.end(), m_ev2.ti.begin(), m_ev2.ti.end());
    // In full mode the data are already enciphered here, so the MAC covers the ciphertext.
    input.insert(input.end(), data.begin(), data.end());
    const Bytes mac = Crypto::MACt(input, m_ev2.macKey);
    data.insert(data.end(), mac.begin(), mac.end());
}

// --- EV2First -------------------------------------------------------------------------------

uint8_t DESFireEV2Card::firstPart1(const Bytes& request, Bytes& data)
{
    // A new authentication ends the old session whatever comes of it.
    endSession();
    // The third byte gives the number of bytes that follow, 0 to 6; they are checked for length
    // but otherwise not used.
    if (request.size() < 3 || request[2] > 6 || request.size() != 3u + request[2]) return LengthError;
    const Application* app = application(selected());
    const uint8_t keyNo = request[1];
    if (!app || keyNo >= app->keys.size()) return NoSuchKey;
    // The AES authentication takes AES keys only: a DES or 3DES key (the PICC master key of a
    // card as delivered, an application created without the AES flag) is refused at once.
    if (app->keyType != KeyType::AES || app->keys[keyNo].value.size() != 16) return AuthenticationError;
    // Set only after all checks have passed; continueFrame then sends the next AF frame to
    // firstPart2.
    m_hs.pending = true;
    m_hs.keyNo = keyNo;
    m_hs.key = app->keys[keyNo].value;
    m_hs.rndB = random().next(16);
    data = aes(m_hs.key, m_hs.rndB, true);
    reply().direct = true;
    return AdditionalFrame;
}

uint8_t DESFireEV2Card::firstPart2(const Bytes& request, Bytes& data)
{
    const Handshake hs = m_hs;
    // Cleared before any check, so a failed second frame cannot be retried against the same RndB.
    m_hs = Handshake{};
    // One AF byte and two cipher blocks holding RndA and the rotated RndB.
    if (request.size() != 33) return LengthError;
    const Bytes plain = aes(hs.key, Bytes(request.begin() + 1, request.end()), false);
    const Bytes rndA(plain.begin(), plain.begin() + 16);
    // Returning RndB rotated proves that the reader holds the key.
    if (Bytes(plain.begin() + 16, plain.end()) != Crypto::rotateLeft(hs.rndB, 1)) return AuthenticationError;
    const Bytes ti = random().next(4);
    // 4 bytes of identifier, 16 of rotated RndA and 12 zeros fill two blocks exactly, so no
    // padding is added.
    data = aes(hs.key, cat(cat(ti, Crypto::rotateLeft(rndA, 1)), Bytes(12, 0x00)), true);
    reply().direct = true;
    // The EV1 part sees an authenticated key for its access rules, without EV1 messaging.
    setSession(DESFireAuth::Session::AesEV2, hs.keyNo, {});
    m_ev2.active = true;
    m_ev2.keyNo = hs.keyNo;
    m_ev2.macKey = Crypto::CMAC(sessionVector(true, rndA, hs.rndB), hs.key);
    m_ev2.encKey = Crypto::CMAC(sessionVector(false, rndA, hs.rndB), hs.key);
    m_ev2.ti = ti;
    m_ev2.counter = 0;
    return OK;
}

// --- the modes of file access -------------------------------------------------------------------

Bytes DESFireEV2Card::requestMac(const Bytes& body) const
{
    // The counter goes in low byte first, between the command code and the rest: 0x0102 becomes 02
    // 01.
    Bytes input{body[0], static_cast<uint8_t>(m_ev2.counter), static_cast<uint8_t>(m_ev2.counter >> 8)};
    input.insert(input.end(), m_ev2.ti.begin(), m_ev2.ti.end());
    input.insert(input.end(), body.begin() + 1, body.end());
    return Crypto::MACt(input, m_ev2.macKey);
}

bool DESFireEV2Card::macMatches(const Bytes& command) const
{
    // Guarantees at least a command code before the MAC, which requestMac reads without a check of
    // its own.
    if (command.size() < 1 + MacSize) return false;
    const Bytes mac = requestMac(Bytes(command.begin(), command.end() - static_cast<long>(MacSize)));
    return std::equal(mac.begin(), mac.end(), command.end() - static_cast<long>(MacSize));
}

// The IV is one enciphered block: 2 label bytes, 4 identifier bytes, 2 counter bytes and 8 zeros.
// An answer uses counter + 1 because it is enciphered before finishReply raises the counter, so
// its IV matches the number in its MAC.
Bytes DESFireEV2Card::vector(bool answer) const
{
    const uint16_t ctr = answer ? static_cast<uint16_t>(m_ev2.counter + 1) : m_ev2.counter;
    Bytes input = answer ? Bytes{0x5A, 0xA5} : Bytes{0xA5, 0x5A};
    input.insert(input.end(), m_ev2.ti.begin(), m_ev2.ti.end());
    input.push_back(static_cast<uint8_t>(ctr));
    input.push_back(static_cast<uint8_t>(ctr >> 8));
    input.resize(16, 0x00);
    return aes(m_ev2.encKey, input, true);
}

uint8_t DESFireEV2Card::takeRequest(Mode mode, const Bytes& command, size_t bodySize)
{
    if (!inSession()) return DESFireCard::takeRequest(mode, command, bodySize);
    // A plain request must carry no MAC, and as macMode stays unset its answer has none either.
    if (mode == Mode::Plain) return command.size() == bodySize ? uint8_t{OK} : uint8_t{LengthError};
    // MAC and full mode share this form, since there are no data to encipher.
    if (command.size() != bodySize + MacSize) return LengthError;
    if (!macMatches(command)) return IntegrityError;
    reply().macMode = true;
    return OK;
}

void DESFireEV2Card::giveAnswer(Mode mode, Bytes& data)
{
    if (!inSession()) {
        DESFireCard::giveAnswer(mode, data);
        return;
    }
    // In MAC mode the data leave readable; finishReply adds the MAC.
    if (mode != Mode::Full) return;
    Bytes iv = vector(true);
    data = DESFireAuth::cbc(true, m_ev2.encKey, iv, pad80(data), true);
}

uint8_t DESFireEV2Card::writeSize(Mode mode, uint32_t n, uint32_t& wire)
{
    if (!inSession()) return DESFireCard::writeSize(mode, n, wire);
    switch (mode) {
    case Mode::Plain: wire = n; break;
    case Mode::Mac: wire = n + MacSize; break;
    // Mirrors pad80: 15 bytes take 16 + 8 = 24 on the wire, 16 bytes take 32 + 8 = 40.
    case Mode::Full: wire = static_cast<uint32_t>((n / 16 + 1) * 16 + MacSize); break;
    }
    return OK;
}

uint8_t DESFireEV2Card::openWrite(Mode mode, const Bytes& command, size_t headerSize, uint32_t n, Bytes& data)
{
    if (!inSession()) return DESFireCard::openWrite(mode, command, headerSize, n, data);
    const Bytes payload(command.begin() + static_cast<long>(headerSize), command.end());
    if (mode == Mode::Plain) {
        if (payload.size() != n) return LengthError;
        data = payload;
        return OK;
    }
    uint32_t wire = 0;
    writeSize(mode, n, wire);
    if (payload.size() != wire) return LengthError;
    if (!macMatches(command)) return IntegrityError;
    reply().macMode = true;
    Bytes body(payload.begin(), payload.end() - static_cast<long>(MacSize));
    if (mode == Mode::Full) {
        Bytes iv = vector(false);
        body = DESFireAuth::cbc(true, m_ev2.encKey, iv, body, false);
        // The wire length alone does not fix the data length: for n = 20 the 32 cipher bytes could
        // also unpad to 25, so the result is compared with n.
        if (!unpad80(body) || body.size() != n) return IntegrityError;
    }
    data = body;
    return OK;
}

} // namespace Sim
