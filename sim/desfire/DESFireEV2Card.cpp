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
    NoChanges = 0x0C,
    IntegrityError = 0x1E,
    NoSuchKey = 0x40,
    LengthError = 0x7E,
    PermissionDenied = 0x9D,
    AuthenticationError = 0xAE,
    AdditionalFrame = 0xAF,
    BoundaryError = 0xBE,
};

constexpr size_t MaxRequest = 60;
constexpr size_t MaxAnswerData = 59;
constexpr size_t MacSize = 8;
constexpr uint8_t MacMode = 1;

uint32_t get(const Bytes& in, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return v;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes aes(const Bytes& key, const Bytes& data, bool encrypt)
{
    Crypto c(Crypto::CBC_AES128, key);
    return encrypt ? c.encrypt(data) : c.decrypt(data);
}

bool isMacCommand(uint8_t code)
{
    switch (code) {
    case 0xBD:
    case 0xBB:
    case 0x3D:
    case 0x3B:
    case 0xEB:
    case 0xC7:
    case 0xA7: return true;
    default: return false;
    }
}

} // namespace

namespace {

// An EV2 answers GetVersion with major version 0x12 (hardware) and 2 (software).
void ev2Version(DESFireCard::VersionInfo& v)
{
    v.hw = {0x04, 0x01, 0x01, 0x12, 0x00, 0x1A, 0x05};
    v.sw = {0x04, 0x01, 0x01, 0x02, 0x00, 0x1A, 0x05};
}

} // namespace

DESFireEV2Card::DESFireEV2Card(Bytes uid) : DESFireCard(std::move(uid)) { ev2Version(version()); }

DESFireEV2Card::DESFireEV2Card(const DESFireCard& contents) : DESFireCard(contents) { }

std::shared_ptr<DESFireEV2Card> DESFireEV2Card::fromJson(const std::string& text)
{
    auto card = std::make_shared<DESFireEV2Card>(*DESFireCard::fromJson(text));
    try {
        if (!nlohmann::json::parse(text).contains("version")) ev2Version(card->version());
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("DESFire card image: ") + e.what());
    }
    return card;
}

Bytes DESFireEV2Card::sessionVector(bool macKey, const Bytes& rndA, const Bytes& rndB)
{
    Bytes sv = macKey ? Bytes{0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80} : Bytes{0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80};
    sv.insert(sv.end(), rndA.begin(), rndA.begin() + 2);
    for (int i = 0; i < 6; ++i) sv.push_back(static_cast<uint8_t>(rndA[2 + i] ^ rndB[i]));
    sv.insert(sv.end(), rndB.begin() + 6, rndB.end());
    sv.insert(sv.end(), rndA.begin() + 8, rndA.end());
    return sv;
}

void DESFireEV2Card::endSession()
{
    std::fill(m_ev2.macKey.begin(), m_ev2.macKey.end(), 0);
    std::fill(m_ev2.encKey.begin(), m_ev2.encKey.end(), 0);
    m_ev2 = EV2Session{};
    m_hs = Handshake{};
    m_frames.clear();
    m_write = Write{};
}

void DESFireEV2Card::deactivate()
{
    endSession();
    DESFireCard::deactivate();
}

void DESFireEV2Card::fail(uint8_t status, Bytes& answer)
{
    endSession();
    m_session.clear();
    answer = {status};
}

bool DESFireEV2Card::apdu(const Bytes& request, Bytes& answer)
{
    answer.clear();
    dispatch(request, answer);
    // The EV1 part ends sessions on its own (select, errors, 1A): this one goes with it.
    if (m_ev2.active && m_session.kind != DESFireAuth::Session::AesEV2) endSession();
    return true;
}

void DESFireEV2Card::dispatch(const Bytes& request, Bytes& answer)
{
    if (request.empty() || request.size() > MaxRequest) {
        endSession();
        DESFireCard::apdu(request, answer);
        return;
    }
    const uint8_t code = request[0];
    if (code == AdditionalFrame) {
        if (!m_frames.empty()) {
            const Bytes frame = std::move(m_frames.front());
            m_frames.pop_front();
            answer = {m_frames.empty() ? OK : AdditionalFrame};
            answer.insert(answer.end(), frame.begin(), frame.end());
            return;
        }
        if (m_write.active) {
            macWrite(request, answer);
            return;
        }
        if (m_hs.pending) {
            firstPart2(request, answer);
            return;
        }
        DESFireCard::apdu(request, answer);
        return;
    }
    // Any other command abandons a chain or handshake of this layer.
    m_frames.clear();
    m_write = Write{};
    if (m_hs.pending) m_hs = Handshake{};
    if (code == 0x71) {
        firstPart1(request, answer);
        return;
    }
    if (m_ev2.active && isMacCommand(code)) {
        macCommand(request, answer);
        return;
    }
    // These need the EV1 session key, which an EV2 session does not have.
    if (m_ev2.active && (code == 0x51 || code == 0xC4 || code == 0x54)) {
        fail(PermissionDenied, answer);
        return;
    }
    DESFireCard::apdu(request, answer);
}

// --- EV2First -------------------------------------------------------------------------------

void DESFireEV2Card::firstPart1(const Bytes& request, Bytes& answer)
{
    // A new authentication ends the old session whatever comes of it.
    endSession();
    m_session.clear();
    if (request.size() < 3 || request[2] > 6 || request.size() != 3u + request[2]) return fail(LengthError, answer);
    const Application* app = application(selected());
    const uint8_t keyNo = request[1];
    if (!app || keyNo >= app->keys.size()) return fail(NoSuchKey, answer);
    m_hs.pending = true;
    m_hs.keyNo = keyNo;
    m_hs.key = app->keys[keyNo].value;
    m_hs.rndB = random().next(16);
    answer = cat({AdditionalFrame}, aes(m_hs.key, m_hs.rndB, true));
}

void DESFireEV2Card::firstPart2(const Bytes& request, Bytes& answer)
{
    const Handshake hs = m_hs;
    m_hs = Handshake{};
    if (request.size() != 33) return fail(LengthError, answer);
    const Bytes plain = aes(hs.key, Bytes(request.begin() + 1, request.end()), false);
    const Bytes rndA(plain.begin(), plain.begin() + 16);
    if (Bytes(plain.begin() + 16, plain.end()) != Crypto::rotateLeft(hs.rndB, 1)) return fail(AuthenticationError, answer);
    const Bytes ti = random().next(4);
    const Bytes cardPlain = cat(cat(ti, Crypto::rotateLeft(rndA, 1)), Bytes(12, 0x00));
    answer = cat({OK}, aes(hs.key, cardPlain, true));
    m_ev2.active = true;
    m_ev2.keyNo = hs.keyNo;
    m_ev2.macKey = Crypto::CMAC(sessionVector(true, rndA, hs.rndB), hs.key);
    m_ev2.encKey = Crypto::CMAC(sessionVector(false, rndA, hs.rndB), hs.key);
    m_ev2.ti = ti;
    m_ev2.counter = 0;
    // The EV1 part sees an authenticated key for its access rules.
    m_session.kind = DESFireAuth::Session::AesEV2;
    m_session.keyNo = hs.keyNo;
    m_session.key = m_ev2.macKey;
}

// --- MAC mode ---------------------------------------------------------------------------------

bool DESFireEV2Card::requestMacOk(const Bytes& request) const
{
    if (request.size() < 1 + MacSize) return false;
    Bytes input{request[0], static_cast<uint8_t>(m_ev2.counter), static_cast<uint8_t>(m_ev2.counter >> 8)};
    input.insert(input.end(), m_ev2.ti.begin(), m_ev2.ti.end());
    input.insert(input.end(), request.begin() + 1, request.end() - MacSize);
    const Bytes mac = Crypto::MACt(input, m_ev2.macKey);
    return std::equal(mac.begin(), mac.end(), request.end() - MacSize);
}

Bytes DESFireEV2Card::answerMac(const Bytes& data)
{
    ++m_ev2.counter;
    Bytes input{OK, static_cast<uint8_t>(m_ev2.counter), static_cast<uint8_t>(m_ev2.counter >> 8)};
    input.insert(input.end(), m_ev2.ti.begin(), m_ev2.ti.end());
    input.insert(input.end(), data.begin(), data.end());
    return Crypto::MACt(input, m_ev2.macKey);
}

void DESFireEV2Card::sendFrames(const Bytes& data, Bytes& answer)
{
    m_frames.clear();
    size_t at = 0;
    do {
        const size_t n = std::min(MaxAnswerData, data.size() - at);
        m_frames.emplace_back(data.begin() + at, data.begin() + at + n);
        at += n;
    } while (at < data.size());
    const Bytes first = std::move(m_frames.front());
    m_frames.pop_front();
    answer = cat({m_frames.empty() ? OK : AdditionalFrame}, first);
}

void DESFireEV2Card::macCommand(const Bytes& request, Bytes& answer)
{
    const uint8_t code = request[0];
    if (code == 0x3D || code == 0x3B) {
        if (request.size() < 8) return fail(LengthError, answer);
        const uint32_t length = get(request, 5, 3);
        if (length > capacity()) return fail(BoundaryError, answer);
        m_write.active = true;
        m_write.total = 8 + length + MacSize;
        m_write.request.clear();
        return macWrite(cat({AdditionalFrame}, request), answer);
    }
    if (code == 0xBD || code == 0xBB) return macRead(request, answer);

    const size_t size = code == 0xEB ? 2 + MacSize : 1 + MacSize;
    if (request.size() != size) return fail(LengthError, answer);
    if (!requestMacOk(request)) return fail(IntegrityError, answer);
    Bytes plain;
    DESFireCard::apdu(Bytes(request.begin(), request.end() - MacSize), plain);
    if (plain.size() != 1 || plain[0] != OK) {
        // 0C keeps the session and goes out without a MAC; an error has ended it.
        answer = plain;
        if (plain.empty() || plain[0] != NoChanges) endSession();
        return;
    }
    answer = cat({OK}, answerMac({}));
}

void DESFireEV2Card::macRead(const Bytes& request, Bytes& answer)
{
    if (request.size() != 8 + MacSize) return fail(LengthError, answer);
    if (!requestMacOk(request)) return fail(IntegrityError, answer);
    Bytes part;
    DESFireCard::apdu(Bytes(request.begin(), request.begin() + 8), part);
    Bytes data;
    for (;;) {
        const uint8_t st = part.empty() ? uint8_t{LengthError} : part[0];
        if (st != OK && st != AdditionalFrame) {
            answer = part;
            endSession();
            return;
        }
        data.insert(data.end(), part.begin() + 1, part.end());
        if (st == OK) break;
        DESFireCard::apdu({AdditionalFrame}, part);
    }
    const Bytes mac = answerMac(data);
    sendFrames(cat(data, mac), answer);
}

void DESFireEV2Card::macWrite(const Bytes& frame, Bytes& answer)
{
    m_write.request.insert(m_write.request.end(), frame.begin() + 1, frame.end());
    if (m_write.request.size() > m_write.total) return fail(LengthError, answer);
    if (m_write.request.size() < m_write.total) {
        answer = {AdditionalFrame};
        return;
    }
    finishWrite(answer);
}

void DESFireEV2Card::finishWrite(Bytes& answer)
{
    const Bytes request = std::move(m_write.request);
    m_write = Write{};
    if (!requestMacOk(request)) return fail(IntegrityError, answer);
    // The EV1 part takes the command without its MAC, in its own frames.
    const Bytes body(request.begin(), request.end() - MacSize);
    Bytes part;
    size_t at = 0;
    while (at < body.size()) {
        Bytes f;
        if (at > 0) f.push_back(AdditionalFrame);
        const size_t n = std::min(MaxRequest - f.size(), body.size() - at);
        f.insert(f.end(), body.begin() + at, body.begin() + at + n);
        at += n;
        DESFireCard::apdu(f, part);
        const uint8_t st = part.empty() ? uint8_t{LengthError} : part[0];
        if (st != AdditionalFrame && st != OK) {
            answer = part;
            endSession();
            return;
        }
        if (st == OK && at < body.size()) return fail(LengthError, answer);
    }
    if (part.empty() || part[0] != OK) return fail(LengthError, answer);
    answer = cat({OK}, answerMac({}));
}

// --- file modes -------------------------------------------------------------------------------

uint8_t DESFireEV2Card::protectAnswer(const File& file, Bytes& data)
{
    if (m_ev2.active && file.commSet == MacMode) return OK;
    return DESFireCard::protectAnswer(file, data);
}

uint8_t DESFireEV2Card::payloadLength(const File& file, uint32_t plainLength, uint32_t& length)
{
    if (m_ev2.active && file.commSet == MacMode) {
        length = plainLength;
        return OK;
    }
    return DESFireCard::payloadLength(file, plainLength, length);
}

uint8_t DESFireEV2Card::unprotectRequest(const File& file, const Bytes& header, Bytes& data)
{
    if (m_ev2.active && file.commSet == MacMode) return OK;
    return DESFireCard::unprotectRequest(file, header, data);
}

} // namespace Sim
