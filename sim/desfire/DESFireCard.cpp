#include "sim/desfire/DESFireCard.h"

#include "String.h"
#include "nfc/NFCCrypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace Sim {

using NFC::Bytes;

namespace {

enum Status : uint8_t {
    OK = 0x00,
    NoChanges = 0x0C,
    OutOfMemory = 0x0E,
    IllegalCommand = 0x1C,
    IntegrityError = 0x1E,
    NoSuchKey = 0x40,
    LengthError = 0x7E,
    PermissionDenied = 0x9D,
    ParameterError = 0x9E,
    ApplicationNotFound = 0xA0,
    AuthenticationError = 0xAE,
    AdditionalFrame = 0xAF,
    BoundaryError = 0xBE,
    CountError = 0xCE,
    DuplicateError = 0xDE,
    FileNotFound = 0xF0,
};

constexpr size_t MaxRequest = 60;
constexpr size_t MaxAnswerData = 59;

uint32_t get(const Bytes& in, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return v;
}

void put(Bytes& out, uint32_t v, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Access-right nibbles, by their shift in the 16-bit word.
constexpr int RightRead = 12, RightWrite = 8, RightReadWrite = 4, RightChange = 0;

int nibble(uint16_t rights, int shift) { return (rights >> shift) & 0x0F; }

uint32_t round32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>((n + 31) / 32 * 32, 0xFFFFFFFF)); }

} // namespace

uint32_t DESFireCard::File::footprint() const
{
    switch (type) {
    case StandardData: return round32(data.size());
    case BackupData: return 2 * round32(data.size());
    case Value: return 32;
    default: return round32(uint64_t{recordSize} * maxRecords);
    }
}

DESFireCard::DESFireCard(Bytes uid) : m_uid(std::move(uid)) { }

uint32_t DESFireCard::capacity() const
{
    const unsigned exponent = m_version.hw.size() > 5 ? m_version.hw[5] >> 1 : 13;
    return exponent < 24 ? uint32_t{1} << exponent : 0xFFFFFF;
}

uint32_t DESFireCard::freeMemory() const
{
    uint64_t used = 0;
    for (const auto& [aid, app] : m_apps)
        for (const auto& [no, f] : app.files) used += f.footprint();
    return used >= capacity() ? 0 : static_cast<uint32_t>(capacity() - used);
}

DESFireCard::Application* DESFireCard::application(uint32_t aid)
{
    if (aid == 0) return &m_picc;
    auto it = m_apps.find(aid);
    return it == m_apps.end() ? nullptr : &it->second;
}

DESFireCard::Application& DESFireCard::current() { return *application(m_selected); }

DESFireCard::File* DESFireCard::file(uint8_t no)
{
    if (m_selected == 0) return nullptr;
    auto& files = current().files;
    auto it = files.find(no);
    return it == files.end() ? nullptr : &it->second;
}

void DESFireCard::activate() { deactivate(); }

void DESFireCard::deactivate()
{
    dropChains();
    dropTransaction();
    m_session.clear();
    m_handshake.cancel();
    m_native.cancel();
    m_selected = 0;
}

void DESFireCard::dropTransaction()
{
    Application* app = application(m_selected);
    if (!app) return;
    for (auto& [no, f] : app->files) {
        f.dirty = false;
        f.pendingData.clear();
        f.pendingRecords.clear();
        f.recordOpen = false;
        f.debited = 0;
        f.limitedUsed = false;
    }
}

void DESFireCard::dropChains()
{
    m_frames.clear();
    m_write = Write{};
}

// --- framing ---------------------------------------------------------------------------------

bool DESFireCard::apdu(const Bytes& request, Bytes& answer)
{
    answer.clear();
    uint8_t st;
    if (request.empty() || request.size() > MaxRequest) {
        dropChains();
        st = LengthError;
    } else {
        st = dispatch(request, answer);
    }
    if (answer.empty()) answer.push_back(st);
    // An error ends the authentication, as on the chip.
    if (st != OK && st != AdditionalFrame && st != NoChanges) {
        m_session.clear();
        m_handshake.cancel();
        m_native.cancel();
    }
    return true;
}

uint8_t DESFireCard::sendChained(const Bytes& data, Bytes& answer)
{
    m_frames.clear();
    size_t at = 0;
    do {
        const size_t n = std::min(MaxAnswerData, data.size() - at);
        m_frames.emplace_back(data.begin() + at, data.begin() + at + n);
        at += n;
    } while (at < data.size());
    return nextFrame(answer);
}

uint8_t DESFireCard::nextFrame(Bytes& answer)
{
    Bytes data = std::move(m_frames.front());
    m_frames.pop_front();
    const uint8_t st = m_frames.empty() ? OK : AdditionalFrame;
    answer = {st};
    answer.insert(answer.end(), data.begin(), data.end());
    return st;
}

uint8_t DESFireCard::dispatch(const Bytes& request, Bytes& answer)
{
    const uint8_t code = request[0];
    if (code == AdditionalFrame) {
        if (!m_frames.empty()) return nextFrame(answer);
        if (m_write.active) return continueWrite(request, answer);
        if (m_handshake.pending()) return authenticate(request, answer);
        if (m_native.pending()) return authenticateNative(request, answer);
        return IllegalCommand;
    }
    // Any other command ends whatever chain was open.
    dropChains();
    if (m_handshake.pending() || m_native.pending()) {
        m_handshake.cancel();
        m_native.cancel();
        m_session.clear();
    }
    const size_t n = request.size();
    switch (code) {
    case 0x5A: { // SelectApplication
        if (n != 4) return LengthError;
        const uint32_t aid = get(request, 1, 3);
        if (aid != 0 && !m_apps.count(aid)) return ApplicationNotFound;
        dropTransaction();
        m_session.clear();
        m_selected = aid;
        return OK;
    }
    case 0x1A:
        return authenticate(request, answer);
    case 0x0A:
        return authenticateNative(request, answer);
    case 0x60: { // GetVersion
        if (n != 1) return LengthError;
        m_frames.clear();
        m_frames.push_back(m_version.hw);
        m_frames.push_back(m_version.sw);
        Bytes last(m_uid.begin(), m_uid.end());
        last.resize(7, 0);
        last.insert(last.end(), m_version.batch.begin(), m_version.batch.end());
        last.resize(12, 0);
        last.push_back(m_version.week);
        last.push_back(m_version.year);
        m_frames.push_back(last);
        return nextFrame(answer);
    }
    case 0x51: { // GetCardUID: the UID with its CRC-32, enciphered under the session key
        if (n != 1) return LengthError;
        if (!m_session.active()) return AuthenticationError;
        answer = {OK};
        const Bytes enc = DESFireAuth::encodeFull(m_session.key, {}, m_uid);
        answer.insert(answer.end(), enc.begin(), enc.end());
        return OK;
    }
    case 0x6E: { // FreeMem
        if (n != 1) return LengthError;
        answer = {OK};
        put(answer, freeMemory(), 3);
        return OK;
    }
    case 0xFC: // Format
        if (n != 1) return LengthError;
        if (m_selected != 0) return PermissionDenied;
        if (!m_session.with(0)) return AuthenticationError;
        m_apps.clear();
        return OK;
    case 0x45: { // GetKeySettings
        if (n != 1) return LengthError;
        const Application& app = current();
        if (uint8_t st = masterOrFree(app, 0x02)) return st;
        answer = {OK, app.keySettings, m_selected == 0 ? uint8_t{1} : app.numberOfKeys};
        return OK;
    }
    case 0x54:
        return changeKeySettings(request);
    case 0xC4:
        return changeKey(request);
    case 0x6A: { // GetApplicationIDs
        if (n != 1) return LengthError;
        if (m_selected != 0) return PermissionDenied;
        if (uint8_t st = masterOrFree(m_picc, 0x02)) return st;
        // 19 identifiers (57 bytes) per frame.
        m_frames.clear();
        Bytes frame;
        for (const auto& [aid, app] : m_apps) {
            put(frame, aid, 3);
            if (frame.size() == 57) {
                m_frames.push_back(frame);
                frame.clear();
            }
        }
        if (!frame.empty() || m_frames.empty()) m_frames.push_back(frame);
        return nextFrame(answer);
    }
    case 0xCA: { // CreateApplication
        if (n != 6) return LengthError;
        if (m_selected != 0) return PermissionDenied;
        if (uint8_t st = masterOrFree(m_picc, 0x04)) return st;
        const uint32_t aid = get(request, 1, 3);
        const uint8_t keys = request[5] & 0x0F;
        if (aid == 0 || keys == 0 || keys > 14) return ParameterError;
        if (m_apps.count(aid)) return DuplicateError;
        if (m_apps.size() >= MaxApplications) return CountError;
        Application app;
        app.keySettings = request[4];
        app.numberOfKeys = request[5];
        app.keys.assign(keys, DESFireAuth::Key{});
        m_apps[aid] = app;
        return OK;
    }
    case 0xDA: { // DeleteApplication
        if (n != 4) return LengthError;
        const uint32_t aid = get(request, 1, 3);
        if (!m_apps.count(aid)) return ApplicationNotFound;
        // The PICC master key, or the application's own when it is the one selected.
        const bool own = m_selected == aid && m_session.with(0);
        if (!own) {
            if (m_selected != 0) return PermissionDenied;
            if (uint8_t st = masterOrFree(m_picc, 0x04)) return st;
        }
        if (m_selected == aid) {
            dropTransaction();
            m_selected = 0;
            m_session.clear();
        }
        m_apps.erase(aid);
        return OK;
    }
    case 0x6F: { // GetFileIDs
        if (n != 1) return LengthError;
        if (m_selected == 0) return PermissionDenied;
        if (uint8_t st = masterOrFree(current(), 0x02)) return st;
        answer = {OK};
        for (const auto& [no, f] : current().files) answer.push_back(no);
        return OK;
    }
    case 0xF5: { // GetFileSettings
        if (n != 2) return LengthError;
        if (m_selected == 0) return PermissionDenied;
        const File* f = file(request[1]);
        if (!f) return FileNotFound;
        if (uint8_t st = masterOrFree(current(), 0x02)) return st;
        answer = {OK, f->type, f->commSet};
        put(answer, f->accessRights, 2);
        switch (f->type) {
        case StandardData:
        case BackupData: put(answer, static_cast<uint32_t>(f->data.size()), 3); break;
        case Value:
            put(answer, static_cast<uint32_t>(f->lowerLimit), 4);
            put(answer, static_cast<uint32_t>(f->upperLimit), 4);
            put(answer, static_cast<uint32_t>(f->limitedCreditValue), 4);
            answer.push_back(static_cast<uint8_t>((f->limitedCreditEnabled ? 1 : 0) | (f->freeGetValue ? 2 : 0)));
            break;
        default:
            put(answer, f->recordSize, 3);
            put(answer, f->maxRecords, 3);
            put(answer, static_cast<uint32_t>(f->records.size()), 3);
            break;
        }
        return OK;
    }
    case 0x5F: { // ChangeFileSettings, plain
        if (n != 5) return LengthError;
        File* f = file(request[1]);
        if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
        const int change = nibble(f->accessRights, RightChange);
        if (change == 0xF) return PermissionDenied;
        if (change != 0xE && !m_session.with(static_cast<uint8_t>(change))) return AuthenticationError;
        if (request[2] != 0 && request[2] != 1 && request[2] != 3) return ParameterError;
        f->commSet = request[2];
        f->accessRights = static_cast<uint16_t>(get(request, 3, 2));
        return OK;
    }
    case 0xCD:
    case 0xCB:
    case 0xCC:
    case 0xC1:
    case 0xC0:
        return createFile(request);
    case 0xDF: { // DeleteFile
        if (n != 2) return LengthError;
        if (m_selected == 0) return PermissionDenied;
        if (!file(request[1])) return FileNotFound;
        if (uint8_t st = masterOrFree(current(), 0x04)) return st;
        current().files.erase(request[1]);
        return OK;
    }
    case 0xBD:
        return readData(request, answer);
    case 0x3D:
    case 0x3B:
        return startWrite(request, answer);
    case 0x6C:
    case 0x0C:
    case 0xDC:
    case 0x1C:
        return valueCommand(request, answer);
    case 0xBB:
        return readRecords(request, answer);
    case 0xEB: { // ClearRecordFile
        if (n != 2) return LengthError;
        File* f = file(request[1]);
        if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
        if (f->type != LinearRecord && f->type != CyclicRecord) return ParameterError;
        Access how;
        if (uint8_t st = check(*f, {RightReadWrite}, how)) return st;
        f->pendingRecords.clear();
        f->recordOpen = false;
        f->dirty = true;
        return OK;
    }
    case 0xC7:
        if (n != 1) return LengthError;
        return commit();
    case 0xA7:
        if (n != 1) return LengthError;
        dropTransaction();
        return OK;
    default:
        return IllegalCommand;
    }
}

// --- access ----------------------------------------------------------------------------------

uint8_t DESFireCard::masterOrFree(const Application& app, uint8_t freeBit) const
{
    if (app.keySettings & freeBit) return OK;
    return m_session.with(0) ? OK : AuthenticationError;
}

uint8_t DESFireCard::check(const File& f, std::initializer_list<int> shifts, Access& how, bool alsoFree) const
{
    if (alsoFree) {
        how = Access::Plain;
        return OK;
    }
    bool any = false;
    for (int shift : shifts)
        if (nibble(f.accessRights, shift) == 0xE) {
            how = Access::Plain;
            return OK;
        }
    for (int shift : shifts) {
        const int key = nibble(f.accessRights, shift);
        if (key == 0xF) continue;
        any = true;
        if (m_session.with(static_cast<uint8_t>(key))) {
            how = f.commSet == 0 ? Access::Plain : Access::Protected;
            return OK;
        }
    }
    return any ? AuthenticationError : PermissionDenied;
}

namespace {

constexpr size_t MacSize = 8;

size_t cipherSize(size_t plain) { return (plain + 4 + 7) / 8 * 8; }

bool macMatches(const Bytes& key, const Bytes& covered, const Bytes& mac)
{
    return DESFireAuth::cmac3DES(key, covered) == mac;
}

} // namespace

Bytes DESFireCard::macAnswer() const
{
    return NFC::Crypto::concat({OK}, DESFireAuth::cmac3DES(m_session.key, {OK}));
}

uint8_t DESFireCard::protectAnswer(const File& f, Bytes& data)
{
    if (!m_session.messaging()) return PermissionDenied;
    if (f.commSet == 3)
        data = DESFireAuth::encipherNative(m_session.key, data);
    else
        data = NFC::Crypto::concat(data, DESFireAuth::cmac3DES(m_session.key, NFC::Crypto::concat(data, {OK})));
    return OK;
}

uint8_t DESFireCard::payloadLength(const File& f, uint32_t plainLength, uint32_t& length)
{
    if (!m_session.messaging()) return PermissionDenied;
    length = static_cast<uint32_t>((f.commSet == 3 ? cipherSize(plainLength) : plainLength) + MacSize);
    return OK;
}

uint8_t DESFireCard::unprotectRequest(const File& f, const Bytes& header, Bytes& data)
{
    if (!m_session.messaging()) return PermissionDenied;
    if (data.size() < MacSize) return LengthError;
    const Bytes& key = m_session.key;
    const Bytes body(data.begin(), data.end() - MacSize), mac(data.end() - MacSize, data.end());
    if (f.commSet != 3) {
        if (!macMatches(key, NFC::Crypto::concat(header, body), mac)) return IntegrityError;
        data = body;
        return OK;
    }
    const size_t n = m_write.length;
    Bytes plain;
    // The enciphered data with a MAC over it...
    if (macMatches(key, NFC::Crypto::concat(header, body), mac) && DESFireAuth::decipherNative(key, body, n, plain)) {
        data = plain;
        return OK;
    }
    // ... or data and MAC enciphered together.
    if (DESFireAuth::decipherNative(key, data, n + MacSize, plain)) {
        const Bytes d(plain.begin(), plain.begin() + static_cast<long>(n));
        if (macMatches(key, NFC::Crypto::concat(header, d), Bytes(plain.begin() + static_cast<long>(n), plain.end()))) {
            data = d;
            return OK;
        }
    }
    return IntegrityError;
}

// --- keys --------------------------------------------------------------------------------------

uint8_t DESFireCard::authenticate(const Bytes& request, Bytes& answer) { return handshake(request, answer, false); }

uint8_t DESFireCard::authenticateNative(const Bytes& request, Bytes& answer) { return handshake(request, answer, true); }

// The ISO (1A) and the native (0A) handshake differ only in their cryptography.
uint8_t DESFireCard::handshake(const Bytes& request, Bytes& answer, bool native)
{
    auto run = [&](auto& hs, DESFireAuth::Session::Kind kind) -> uint8_t {
        if (request[0] == AdditionalFrame) {
            Bytes card, session;
            if (!hs.finish(Bytes(request.begin() + 1, request.end()), card, session))
                return request.size() == 17 ? AuthenticationError : LengthError;
            m_session.kind = kind;
            m_session.keyNo = m_handshakeKeyNo;
            m_session.key = session;
            answer = {OK};
            answer.insert(answer.end(), card.begin(), card.end());
            return OK;
        }
        m_session.clear();
        if (request.size() != 2) return LengthError;
        const Application& app = current();
        const uint8_t keyNo = request[1];
        if (keyNo >= app.keys.size()) return NoSuchKey;
        m_handshakeKeyNo = keyNo;
        const Bytes enc = hs.begin(app.keys[keyNo].value, m_random.next(8));
        answer = {AdditionalFrame};
        answer.insert(answer.end(), enc.begin(), enc.end());
        return AdditionalFrame;
    };
    return native ? run(m_native, DESFireAuth::Session::Native) : run(m_handshake, DESFireAuth::Session::Iso3DES);
}

uint8_t DESFireCard::changeKey(const Bytes& request)
{
    if (request.size() < 2) return LengthError;
    if (!m_session.active()) return AuthenticationError;
    Application& app = current();
    const uint8_t keyNo = request[1] & 0x0F;
    if (keyNo >= app.keys.size()) return NoSuchKey;
    if (keyNo == 0) {
        if (!m_session.with(0)) return AuthenticationError;
        if (!(app.keySettings & 0x01)) return PermissionDenied;
    } else {
        const uint8_t rights = app.keySettings >> 4;
        if (rights == 0xF) return PermissionDenied;
        if (!m_session.with(rights == 0xE ? keyNo : rights)) return AuthenticationError;
    }
    const Bytes cipher(request.begin() + 2, request.end());
    if (cipher.size() != 24) return LengthError;
    Bytes data;
    if (!DESFireAuth::decodeFull(m_session.key, {request[0], request[1]}, cipher, 16, data)) return IntegrityError;
    // A key other than the authenticated one comes XORed with its old value.
    const bool own = keyNo == m_session.keyNo;
    if (!own) data = NFC::Crypto::XOR(data.begin(), app.keys[keyNo].value.begin(), 16);
    app.keys[keyNo].value = data;
    // The session stood on the old key.
    if (own) m_session.clear();
    return OK;
}

uint8_t DESFireCard::changeKeySettings(const Bytes& request)
{
    if (!m_session.with(0)) return AuthenticationError;
    Application& app = current();
    if (!(app.keySettings & 0x08)) return PermissionDenied;
    const Bytes cipher(request.begin() + 1, request.end());
    if (cipher.size() != 8) return LengthError;
    Bytes b;
    // The SAM enciphers the settings without seeing the command: no header under the CRC then.
    const Bytes header = nativeSession() ? Bytes{} : Bytes{0x54};
    if (!DESFireAuth::decodeFull(m_session.key, header, cipher, 1, b)) return IntegrityError;
    app.keySettings = b[0];
    return OK;
}

// --- files -------------------------------------------------------------------------------------

uint8_t DESFireCard::createFile(const Bytes& request)
{
    const uint8_t code = request[0];
    const size_t need = code == 0xCC ? 18 : (code == 0xC1 || code == 0xC0) ? 11 : 8;
    if (request.size() != need) return LengthError;
    if (m_selected == 0) return PermissionDenied;
    Application& app = current();
    if (uint8_t st = masterOrFree(app, 0x04)) return st;
    const uint8_t no = request[1];
    File f;
    f.commSet = request[2];
    f.accessRights = static_cast<uint16_t>(get(request, 3, 2));
    if (no > 31 || (f.commSet != 0 && f.commSet != 1 && f.commSet != 3)) return ParameterError;
    if (app.files.count(no)) return DuplicateError;
    switch (code) {
    case 0xCD:
    case 0xCB: {
        const uint32_t size = get(request, 5, 3);
        if (size == 0) return ParameterError;
        f.type = code == 0xCD ? StandardData : BackupData;
        if (round32(size) * (code == 0xCB ? 2u : 1u) > freeMemory()) return OutOfMemory;
        f.data.assign(size, 0);
        break;
    }
    case 0xCC:
        f.type = Value;
        f.lowerLimit = static_cast<int32_t>(get(request, 5, 4));
        f.upperLimit = static_cast<int32_t>(get(request, 9, 4));
        f.value = static_cast<int32_t>(get(request, 13, 4));
        f.limitedCreditEnabled = request[17] & 0x01;
        f.freeGetValue = request[17] & 0x02;
        if (f.lowerLimit > f.upperLimit || f.value < f.lowerLimit || f.value > f.upperLimit) return ParameterError;
        if (freeMemory() < 32) return OutOfMemory;
        break;
    default:
        f.type = code == 0xC1 ? LinearRecord : CyclicRecord;
        f.recordSize = get(request, 5, 3);
        f.maxRecords = get(request, 8, 3);
        if (f.recordSize == 0 || f.maxRecords == 0 || (f.type == CyclicRecord && f.maxRecords < 2))
            return ParameterError;
        if (f.footprint() > freeMemory()) return OutOfMemory;
        break;
    }
    app.files[no] = f;
    return OK;
}

uint8_t DESFireCard::readData(const Bytes& request, Bytes& answer)
{
    if (request.size() != 8) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    if (f->type != StandardData && f->type != BackupData) return ParameterError;
    Access how;
    if (uint8_t st = check(*f, {RightRead, RightReadWrite}, how)) return st;
    const uint32_t offset = get(request, 2, 3);
    uint32_t length = get(request, 5, 3);
    if (offset > f->data.size()) return BoundaryError;
    if (length == 0) length = static_cast<uint32_t>(f->data.size() - offset);
    if (uint64_t{offset} + length > f->data.size()) return BoundaryError;
    Bytes data(f->data.begin() + offset, f->data.begin() + offset + length);
    if (how == Access::Protected)
        if (uint8_t st = protectAnswer(*f, data)) return st;
    return sendChained(data, answer);
}

uint8_t DESFireCard::startWrite(const Bytes& request, Bytes& answer)
{
    if (request.size() < 8) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    const bool record = request[0] == 0x3B;
    if (record ? (f->type != LinearRecord && f->type != CyclicRecord)
               : (f->type != StandardData && f->type != BackupData))
        return ParameterError;
    Access how;
    if (uint8_t st = check(*f, {RightWrite, RightReadWrite}, how)) return st;
    Write w;
    w.code = request[0];
    w.fileNo = request[1];
    w.offset = get(request, 2, 3);
    w.length = get(request, 5, 3);
    w.header.assign(request.begin(), request.begin() + 8);
    const uint64_t limit = record ? f->recordSize : f->data.size();
    if (uint64_t{w.offset} + w.length > limit) return BoundaryError;
    if (record && !f->recordOpen) {
        const size_t count = f->dirty ? f->pendingRecords.size() : f->records.size();
        if (f->type == LinearRecord && count >= f->maxRecords) return BoundaryError;
    }
    w.keyed = how == Access::Protected;
    w.expect = w.length;
    if (w.keyed)
        if (uint8_t st = payloadLength(*f, w.length, w.expect)) return st;
    w.payload.assign(request.begin() + 8, request.end());
    if (w.payload.size() > w.expect) return LengthError;
    w.active = true;
    m_write = w;
    return continueWrite({}, answer);
}

uint8_t DESFireCard::continueWrite(const Bytes& request, Bytes& answer)
{
    if (!request.empty()) m_write.payload.insert(m_write.payload.end(), request.begin() + 1, request.end());
    if (m_write.payload.size() > m_write.expect) {
        m_write = Write{};
        return LengthError;
    }
    if (m_write.payload.size() < m_write.expect) return AdditionalFrame;
    const uint8_t st = finishWrite();
    const bool mac = m_write.keyed && m_session.messaging();
    m_write = Write{};
    if (st == OK && mac) answer = macAnswer();
    return st;
}

uint8_t DESFireCard::finishWrite()
{
    File* f = file(m_write.fileNo);
    if (!f) return FileNotFound;
    Bytes data = m_write.payload;
    if (m_write.keyed)
        if (uint8_t st = unprotectRequest(*f, m_write.header, data)) return st;
    if (data.size() != m_write.length) return LengthError;
    if (m_write.code == 0x3D) {
        if (f->type == StandardData) {
            std::copy(data.begin(), data.end(), f->data.begin() + m_write.offset);
        } else {
            if (!f->dirty) f->pendingData = f->data;
            f->dirty = true;
            std::copy(data.begin(), data.end(), f->pendingData.begin() + m_write.offset);
        }
        return OK;
    }
    if (!f->dirty) {
        f->pendingRecords = f->records;
        f->dirty = true;
    }
    if (!f->recordOpen) {
        if (f->type == LinearRecord && f->pendingRecords.size() >= f->maxRecords) return BoundaryError;
        f->pendingRecords.emplace_back(f->recordSize, 0);
        f->recordOpen = true;
    }
    std::copy(data.begin(), data.end(), f->pendingRecords.back().begin() + m_write.offset);
    return OK;
}

uint8_t DESFireCard::valueCommand(const Bytes& request, Bytes& answer)
{
    const uint8_t code = request[0];
    const size_t plainSize = code == 0x6C ? 2u : 6u;
    if (m_session.messaging() ? request.size() < 2 : request.size() != plainSize) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    if (f->type != Value) return ParameterError;
    Access how;
    uint8_t st;
    switch (code) {
    case 0x6C: st = check(*f, {RightRead, RightWrite, RightReadWrite}, how, f->freeGetValue); break;
    case 0x0C: st = check(*f, {RightReadWrite}, how); break;
    case 0xDC: st = check(*f, {RightRead, RightWrite, RightReadWrite}, how); break;
    default: st = check(*f, {RightWrite, RightReadWrite}, how); break;
    }
    if (st) return st;
    const bool keyed = how == Access::Protected;
    if (keyed && !m_session.messaging()) return PermissionDenied;
    if (!keyed && request.size() != plainSize) return LengthError;
    if (code == 0x6C) {
        if (request.size() != 2) return LengthError;
        Bytes v;
        put(v, static_cast<uint32_t>(f->value), 4);
        if (keyed) protectAnswer(*f, v);
        answer = NFC::Crypto::concat({OK}, v);
        return OK;
    }
    // Native session: the value (enciphered in an enciphered file), then an optional MAC over
    // the request before it.
    Bytes v(request.begin() + 2, request.end());
    bool withMac = false;
    if (keyed) {
        const size_t valueSize = f->commSet == 3 ? 8 : 4;
        if (v.size() == valueSize + MacSize) {
            const Bytes covered(request.begin(), request.end() - MacSize);
            if (!macMatches(m_session.key, covered, Bytes(request.end() - MacSize, request.end()))) return IntegrityError;
            v.resize(valueSize);
            withMac = true;
        } else if (v.size() != valueSize) {
            return LengthError;
        }
        Bytes plain;
        if (f->commSet == 3) {
            if (!DESFireAuth::decipherNative(m_session.key, v, 4, plain)) return IntegrityError;
            v = plain;
        }
    }
    const int64_t amount = static_cast<int32_t>(get(v, 0, 4));
    if (amount < 0) return ParameterError;
    const int64_t working = f->dirty ? f->pendingValue : f->value;
    int64_t next = working;
    switch (code) {
    case 0x0C: next = working + amount; break;
    case 0xDC: next = working - amount; break;
    default:
        if (!f->limitedCreditEnabled) return PermissionDenied;
        if (amount > f->limitedCreditValue) return BoundaryError;
        next = working + amount;
        break;
    }
    if (next > f->upperLimit || next < f->lowerLimit) return BoundaryError;
    f->pendingValue = static_cast<int32_t>(next);
    f->dirty = true;
    if (code == 0xDC) f->debited += amount;
    if (code == 0x1C) f->limitedUsed = true;
    if (withMac) answer = macAnswer();
    return OK;
}

uint8_t DESFireCard::readRecords(const Bytes& request, Bytes& answer)
{
    if (request.size() != 8) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    if (f->type != LinearRecord && f->type != CyclicRecord) return ParameterError;
    Access how;
    if (uint8_t st = check(*f, {RightRead, RightReadWrite}, how)) return st;
    // Counted from the newest record; sent oldest first.
    const uint32_t offset = get(request, 2, 3);
    uint32_t count = get(request, 5, 3);
    const size_t total = f->records.size();
    if (offset >= total) return BoundaryError;
    if (count == 0) count = static_cast<uint32_t>(total - offset);
    if (uint64_t{offset} + count > total) return BoundaryError;
    Bytes data;
    for (size_t i = total - offset - count; i < total - offset; ++i)
        data.insert(data.end(), f->records[i].begin(), f->records[i].end());
    if (how == Access::Protected)
        if (uint8_t st = protectAnswer(*f, data)) return st;
    return sendChained(data, answer);
}

uint8_t DESFireCard::commit()
{
    Application* app = application(m_selected);
    bool any = false;
    for (auto& [no, f] : app->files) {
        if (!f.dirty) continue;
        any = true;
        switch (f.type) {
        case BackupData: f.data = f.pendingData; break;
        case Value:
            f.value = f.pendingValue;
            // Limited credit may give back what this transaction debited, once.
            if (f.debited > 0) f.limitedCreditValue = static_cast<int32_t>(std::min<int64_t>(f.debited, INT32_MAX));
            else if (f.limitedUsed) f.limitedCreditValue = 0;
            break;
        default:
            f.records = f.pendingRecords;
            // A cyclic file keeps one record free: the oldest goes.
            if (f.type == CyclicRecord)
                while (f.records.size() > f.maxRecords - 1) f.records.erase(f.records.begin());
            break;
        }
    }
    dropTransaction();
    return any ? OK : NoChanges;
}

// --- image -------------------------------------------------------------------------------------

namespace {

const char* typeName(uint8_t type)
{
    static const char* names[] = {"data", "backup", "value", "linear", "cyclic"};
    return type < 5 ? names[type] : "data";
}

uint8_t typeOf(const std::string& name)
{
    static const char* names[] = {"data", "backup", "value", "linear", "cyclic"};
    for (uint8_t i = 0; i < 5; ++i)
        if (name == names[i]) return i;
    throw std::invalid_argument("unknown file type: " + name);
}

Bytes hexField(const nlohmann::json& j, const char* key, const Bytes& fallback)
{
    if (!j.contains(key)) return fallback;
    return String::fromHex(j.at(key).get<std::string>());
}

nlohmann::json keysJson(const std::vector<DESFireAuth::Key>& keys)
{
    nlohmann::json out = nlohmann::json::array();
    for (const auto& k : keys) out.push_back({{"key", String::toHex(k.value)}, {"version", k.version}});
    return out;
}

std::vector<DESFireAuth::Key> keysFrom(const nlohmann::json& j, size_t count)
{
    std::vector<DESFireAuth::Key> keys(count);
    if (!j.contains("keys")) return keys;
    const auto& list = j.at("keys");
    if (list.size() > count) throw std::invalid_argument("more keys than the key count");
    for (size_t i = 0; i < list.size(); ++i) {
        keys[i].value = String::fromHex(list[i].value("key", std::string(32, '0')));
        if (keys[i].value.size() != 16) throw std::invalid_argument("a key has 16 bytes");
        keys[i].version = list[i].value("version", 0);
    }
    return keys;
}

} // namespace

std::string DESFireCard::dump() const
{
    nlohmann::json j;
    j["kind"] = kind();
    j["uid"] = String::toHex(m_uid);
    j["ats"] = String::toHex(m_ats);
    j["version"] = {{"hw", String::toHex(m_version.hw)},
                    {"sw", String::toHex(m_version.sw)},
                    {"batch", String::toHex(m_version.batch)},
                    {"week", m_version.week},
                    {"year", m_version.year}};
    nlohmann::json random = nlohmann::json::array();
    for (const auto& r : m_random.fixed()) random.push_back(String::toHex(r));
    j["random"] = random;
    j["picc"] = {{"keySettings", m_picc.keySettings}, {"keys", keysJson(m_picc.keys)}};
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& [aid, app] : m_apps) {
        nlohmann::json a = {{"aid", aid},
                            {"keySettings", app.keySettings},
                            {"numberOfKeys", app.numberOfKeys},
                            {"keys", keysJson(app.keys)}};
        nlohmann::json files = nlohmann::json::array();
        for (const auto& [no, f] : app.files) {
            nlohmann::json jf = {{"no", no}, {"type", typeName(f.type)}, {"commSet", f.commSet},
                                 {"accessRights", f.accessRights}};
            switch (f.type) {
            case StandardData:
            case BackupData:
                jf["size"] = f.data.size();
                jf["data"] = String::toHex(f.data);
                break;
            case Value:
                jf["lowerLimit"] = f.lowerLimit;
                jf["upperLimit"] = f.upperLimit;
                jf["value"] = f.value;
                jf["limitedCreditValue"] = f.limitedCreditValue;
                jf["limitedCreditEnabled"] = f.limitedCreditEnabled;
                jf["freeGetValue"] = f.freeGetValue;
                break;
            default: {
                jf["recordSize"] = f.recordSize;
                jf["maxRecords"] = f.maxRecords;
                nlohmann::json records = nlohmann::json::array();
                for (const auto& r : f.records) records.push_back(String::toHex(r));
                jf["records"] = records;
                break;
            }
            }
            files.push_back(jf);
        }
        a["files"] = files;
        apps.push_back(a);
    }
    j["applications"] = apps;
    return j.dump();
}

std::shared_ptr<DESFireCard> DESFireCard::fromJson(const std::string& text)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        auto card = std::make_shared<DESFireCard>();
        card->m_uid = hexField(j, "uid", card->m_uid);
        card->m_ats = hexField(j, "ats", card->m_ats);
        if (j.contains("version")) {
            const auto& v = j.at("version");
            card->m_version.hw = hexField(v, "hw", card->m_version.hw);
            card->m_version.sw = hexField(v, "sw", card->m_version.sw);
            card->m_version.batch = hexField(v, "batch", card->m_version.batch);
            card->m_version.week = v.value("week", card->m_version.week);
            card->m_version.year = v.value("year", card->m_version.year);
            if (card->m_version.hw.size() != 7 || card->m_version.sw.size() != 7 || card->m_version.batch.size() != 5)
                throw std::invalid_argument("version: hw and sw have 7 bytes, batch 5");
        }
        if (j.contains("random")) {
            std::vector<Bytes> values;
            for (const auto& r : j.at("random")) values.push_back(String::fromHex(r.get<std::string>()));
            card->m_random.setFixed(values);
        }
        if (j.contains("picc")) {
            const auto& p = j.at("picc");
            card->m_picc.keySettings = p.value("keySettings", card->m_picc.keySettings);
            card->m_picc.keys = keysFrom(p, 1);
        }
        for (const auto& a : j.value("applications", nlohmann::json::array())) {
            const uint32_t aid = a.at("aid").get<uint32_t>();
            if (aid == 0 || aid > 0xFFFFFF) throw std::invalid_argument("an application identifier has 3 bytes");
            Application app;
            app.keySettings = a.value("keySettings", app.keySettings);
            app.numberOfKeys = a.value("numberOfKeys", app.numberOfKeys);
            const size_t keys = app.numberOfKeys & 0x0F;
            if (keys == 0 || keys > 14) throw std::invalid_argument("an application has 1 to 14 keys");
            app.keys = keysFrom(a, keys);
            for (const auto& jf : a.value("files", nlohmann::json::array())) {
                const int no = jf.at("no").get<int>();
                if (no < 0 || no > 31) throw std::invalid_argument("file numbers are 0 to 31");
                File f;
                f.type = typeOf(jf.value("type", std::string("data")));
                f.commSet = jf.value("commSet", 0);
                f.accessRights = jf.value("accessRights", 0xEEEE);
                switch (f.type) {
                case StandardData:
                case BackupData:
                    f.data = hexField(jf, "data", {});
                    f.data.resize(jf.value("size", f.data.size()), 0);
                    break;
                case Value:
                    f.lowerLimit = jf.value("lowerLimit", 0);
                    f.upperLimit = jf.value("upperLimit", 0);
                    f.value = jf.value("value", 0);
                    f.limitedCreditValue = jf.value("limitedCreditValue", 0);
                    f.limitedCreditEnabled = jf.value("limitedCreditEnabled", false);
                    f.freeGetValue = jf.value("freeGetValue", false);
                    break;
                default:
                    f.recordSize = jf.value("recordSize", 1u);
                    f.maxRecords = jf.value("maxRecords", 1u);
                    for (const auto& r : jf.value("records", nlohmann::json::array())) {
                        Bytes record = String::fromHex(r.get<std::string>());
                        record.resize(f.recordSize, 0);
                        f.records.push_back(record);
                    }
                    if (f.records.size() > f.maxRecords) throw std::invalid_argument("more records than the file holds");
                    break;
                }
                app.files[static_cast<uint8_t>(no)] = f;
            }
            card->m_apps[aid] = app;
        }
        return card;
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("DESFire card image: ") + e.what());
    }
}

} // namespace Sim
