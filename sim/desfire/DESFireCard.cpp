/*
 * Simulates a DESFire card one native command frame at a time. apdu() passes a request to run()
 * and dispatch(); finishReply() then adds the EV1 MAC and frameAnswer() cuts the answer into
 * frames fetched with AF. AF also continues a long write or a handshake, while any other command
 * drops what was open. m_reply records what a handler has done with the session's running vector,
 * which must take in each command once. Changes to backup, value and record files wait in the file
 * until commit(). dump() and fromJson() turn the lasting state into JSON and back.
 */
#include "sim/desfire/DESFireCard.h"

#include "String.h"
#include "nfc/NFCCrypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace Sim {

using NFC::Bytes;
using NFC::Crypto;
using DESFireAuth::AuthKind;
using DESFireAuth::Messaging;
using DESFireAuth::Session;

namespace {

// Native status bytes. OK is zero, which is what lets the handlers write `if (uint8_t st = ...)
// return st;`.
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

// The limit of one frame, command byte included. Longer writes come in several frames and are
// joined in m_write.
constexpr size_t MaxRequest = 60;

// Least significant byte first: 56 34 12 with width 3 reads as 0x123456. Callers have checked that
// the bytes are there.
uint32_t get(const Bytes& in, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(in[at + i]) << (8 * i);
    return v;
}

// The inverse of get(); with a width of 3 the top byte of `v` is dropped.
void put(Bytes& out, uint32_t v, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// `to` is an end position, not a length.
Bytes slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// Access-right nibbles, by their shift in the 16-bit word.
constexpr int RightRead = 12, RightWrite = 8, RightReadWrite = 4, RightChange = 0;

// For rights 0x1234 the read key is 1, write 2, read-write 3 and change 4.
int nibble(uint16_t rights, int shift) { return (rights >> shift) & 0x0F; }

// Storage is counted in 32-byte steps: 33 bytes take 64. The sum is 64 bits wide and capped, so
// large record files cannot wrap round to a small number.
uint32_t round32(uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>((n + 31) / 32 * 32, 0xFFFFFFFF)); }

// NoChanges is spared, so a commit with nothing pending keeps the session.
bool endsSession(uint8_t st) { return st != OK && st != AdditionalFrame && st != NoChanges; }

// Both flags at once fall through to TDES; CreateApplication and fromJson() refuse that pattern
// before they call this.
DESFireAuth::KeyType keyTypeFromFlags(uint8_t flags)
{
    switch (flags & 0xC0) {
    case 0x40: return DESFireAuth::KeyType::TDES3K;
    case 0x80: return DESFireAuth::KeyType::AES;
    default: return DESFireAuth::KeyType::TDES;
    }
}

} // namespace

uint32_t DESFireCard::File::footprint() const
{
    switch (type) {
    case StandardData: return round32(data.size());
    // Counted twice, for the committed data and the pending copy: a 40-byte backup file takes 2 *
    // 64 = 128 bytes.
    case BackupData: return 2 * round32(data.size());
    case Value: return 32;
    // The total is rounded, not each record: 5 records of 10 bytes take 64. All records are
    // counted from creation on, however few are written.
    default: return round32(uint64_t{recordSize} * maxRecords);
    }
}

DESFireCard::DESFireCard(Bytes uid) : m_uid(std::move(uid)) { }

uint32_t DESFireCard::capacity() const
{
    // The byte's upper seven bits are a power of two: 0x1A gives 13, so 8192 bytes, which is also
    // the fallback when the byte is absent.
    const unsigned exponent = m_version.hw.size() > 5 ? m_version.hw[5] >> 1 : 13;
    // Both branches fit into three bytes, the width in which FreeMem reports.
    return exponent < 24 ? uint32_t{1} << exponent : 0xFFFFFF;
}

uint32_t DESFireCard::freeMemory() const
{
    uint64_t used = 0;
    for (const auto& [aid, app] : m_apps)
        for (const auto& [no, f] : app.files) used += f.footprint();
    // An image from fromJson() may hold more than the capacity, so the difference is kept from
    // going below zero.
    return used >= capacity() ? 0 : static_cast<uint32_t>(capacity() - used);
}

DESFireCard::Application* DESFireCard::application(uint32_t aid)
{
    // Identifier 0 is the card level, which has keys and settings but stands outside m_apps.
    if (aid == 0) return &m_picc;
    auto it = m_apps.find(aid);
    return it == m_apps.end() ? nullptr : &it->second;
}

// Relies on m_selected being 0 or a key of m_apps. SelectApplication checks this,
// DeleteApplication resets it before erasing, and Format runs at card level alone.
DESFireCard::Application& DESFireCard::current() { return *application(m_selected); }

DESFireCard::File* DESFireCard::file(uint8_t no)
{
    // Null stands for both "no application selected" and "no such file"; handlers look at
    // m_selected to pick the status.
    if (m_selected == 0) return nullptr;
    auto& files = current().files;
    auto it = files.find(no);
    return it == files.end() ? nullptr : &it->second;
}

void DESFireCard::activate() { deactivate(); }

void DESFireCard::deactivate()
{
    // The transaction goes before m_selected is reset, because dropTransaction() works on the
    // files of the selected application.
    dropChains();
    dropTransaction();
    endSession();
    m_selected = 0;
}

void DESFireCard::endSession()
{
    // The counter lets run() notice that the session changed during a command, even if another one
    // took its place.
    if (m_session.active()) ++m_sessionCount;
    m_session.clear();
    m_handshake.cancel();
    m_handshakeKind = Session::None;
}

void DESFireCard::setSession(Session::Kind kind, uint8_t keyNo, Messaging sm)
{
    m_session.clear();
    m_session.kind = kind;
    m_session.keyNo = keyNo;
    m_session.sm = std::move(sm);
    // Counted as a change too, so the command that opens a session is not taken for one that ran
    // inside it.
    ++m_sessionCount;
}

void DESFireCard::dropTransaction()
{
    Application* app = application(m_selected);
    // Null when the selected application no longer exists; then there is nothing to drop.
    if (!app) return;
    for (auto& [no, f] : app->files) {
        // Clearing this flag is enough to disown pendingValue, which the code reads only while the
        // flag is set. Committed contents stay untouched.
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
    // A half-received write is forgotten before it reached its file.
    m_write = Write{};
}

// --- framing and the session's part of every answer ------------------------------------------

bool DESFireCard::apdu(const Bytes& request, Bytes& answer)
{
    answer.clear();
    uint8_t st;
    // The empty case must come first, since the next test reads request[0].
    if (request.empty() || request.size() > MaxRequest) {
        dropChains();
        st = LengthError;
        answer = {st};
    } else if (request[0] == AdditionalFrame && !m_frames.empty()) {
        // Queued frames already contain their MAC, so they go out without run() and without moving
        // the running vector again.
        st = nextFrame(answer);
    } else {
        st = run(request, answer);
    }
    // An error ends the authentication, as on the chip.
    if (endsSession(st)) endSession();
    // An error is a status byte in the answer, so the card counts as having answered in every
    // case.
    return true;
}

uint8_t DESFireCard::run(const Bytes& request, Bytes& answer)
{
    // Compared in finishReply() to tell whether the session that was open here is still the same
    // one.
    const uint64_t before = m_sessionCount;
    m_reply = Reply{};
    Bytes data;
    m_command = request;
    uint8_t st;
    if (request[0] == AdditionalFrame) {
        if (m_write.active) {
            // The AF byte is left out, so the joined command reads as if it had come in one piece;
            // that is the form the MAC and checksum cover.
            m_write.command.insert(m_write.command.end(), request.begin() + 1, request.end());
            m_command = m_write.command;
            st = finishWrite(data);
        } else {
            st = continueFrame(request, data);
        }
    } else {
        // Any other command ends whatever chain or handshake was open.
        dropChains();
        // Giving up a handshake half-way goes through endSession(), which also forgets its kind
        // and its random.
        if (m_handshake.pending()) endSession();
        st = dispatch(request, data);
    }
    // Handshake steps and requests for more write data go out bare, outside the running vector.
    // Sending them through finishReply() would put host and card out of step.
    if (m_reply.direct || st == AdditionalFrame) {
        answer = Crypto::concat({st}, data);
        return st;
    }
    const Bytes command = m_command;
    // The MAC covers the whole answer and is added before the cut, so it travels at the end of the
    // last frame.
    finishReply(st, command, data, before);
    frameAnswer(st, data, answer);
    return st;
}

void DESFireCard::finishReply(uint8_t st, const Bytes& command, Bytes& data, uint64_t sessionBefore)
{
    // Only a session that stood before the command and still stands takes part.
    if (sessionBefore != m_sessionCount || !m_session.sm.ev1()) return;
    // Skipped when a handler has already fed the request in to check its MAC or open its body; a
    // second pass would move the vector too far.
    if (!m_reply.requestTaken) m_session.sm.cmac(command);
    if (st == OK && !m_reply.sealed) {
        // The status enters the MAC after the data although it travels in front of them. Other
        // statuses carry no MAC, but the command above has still been counted.
        const Bytes mac = m_session.sm.mac(Crypto::concat(data, {OK}));
        data.insert(data.end(), mac.begin(), mac.end());
    }
}

void DESFireCard::frameAnswer(uint8_t st, const Bytes& data, Bytes& answer)
{
    // An error goes out as the status alone, whatever the handler had put into `data`.
    if (st != OK) {
        answer = {st};
        return;
    }
    m_frames.clear();
    // A frame size of zero would leave `at` in place and the loop below without an end.
    const size_t n = std::max<size_t>(1, m_reply.frame);
    size_t at = 0;
    size_t index = 0;
    // Runs at least once, so an answer without data still gives one empty frame to carry the
    // status.
    do {
        const std::vector<size_t>& split = m_reply.split;
        size_t k = std::min(n, data.size() - at);
        // The last part takes whatever remains, the MAC included: GetVersion's 28 bytes with 8 of
        // MAC go out as 7, 7 and 22.
        if (!split.empty()) k = index + 1 < split.size() ? std::min(split[index], data.size() - at) : data.size() - at;
        ++index;
        m_frames.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + k));
        at += k;
    } while (at < data.size());
    // The first frame leaves at once; the rest wait for AF requests in apdu().
    nextFrame(answer);
}

// Needs at least one queued frame. The status is AF while more remain and 00 on the last, so an
// answer of a single frame starts with 00.
uint8_t DESFireCard::nextFrame(Bytes& answer)
{
    Bytes data = std::move(m_frames.front());
    m_frames.pop_front();
    const uint8_t st = m_frames.empty() ? OK : AdditionalFrame;
    answer = {st};
    answer.insert(answer.end(), data.begin(), data.end());
    return st;
}

uint8_t DESFireCard::continueFrame(const Bytes& frame, Bytes& data)
{
    if (m_handshake.pending()) return finishHandshake(frame, data);
    // AF with no frames, write or handshake open. As an error it also ends the session.
    return IllegalCommand;
}

// --- the messaging of file access (EV1 and legacy forms) ----------------------------------------

uint8_t DESFireCard::takeRequest(Mode, const Bytes& command, size_t bodySize)
{
    // EV1 reads and value reads never carry a MAC: the request is plain in every mode.
    return command.size() == bodySize ? uint8_t{OK} : uint8_t{LengthError};
}

void DESFireCard::giveAnswer(Mode mode, Bytes& data)
{
    Messaging& sm = m_session.sm;
    // Unprotected data stay as they are here; in an EV1 session finishReply() still adds its MAC
    // to them.
    if (!sm.active() || mode == Mode::Plain) return;
    if (sm.legacy()) {
        // Legacy protection is complete after this branch, as finishReply() does nothing for that
        // scheme.
        if (mode == Mode::Mac) {
            const Bytes mac = sm.legacyMac(data);
            data.insert(data.end(), mac.begin(), mac.end());
        } else {
            data = sm.sealAnswer(data);
        }
        return;
    }
    // EV1 in Mac mode needs nothing here: the MAC that finishReply() puts on every 00 answer is
    // the one meant.
    if (mode == Mode::Full) {
        // The command enters the chain before the answer is enciphered.
        if (!m_reply.requestTaken) sm.cmac(m_command);
        // Keeps finishReply() from feeding the command in again.
        m_reply.requestTaken = true;
        data = sm.sealAnswer(data);
        // The checksum inside the cipher takes the place of the MAC, so none is added.
        m_reply.sealed = true;
    }
}

uint8_t DESFireCard::writeSize(Mode mode, uint32_t n, uint32_t& wire)
{
    const Messaging& sm = m_session.sm;
    if (mode == Mode::Plain || !sm.active()) {
        wire = n;
        // A protected mode without active messaging has no wire size, so the write is refused
        // before any data are collected.
        return mode == Mode::Plain ? uint8_t{OK} : uint8_t{PermissionDenied};
    }
    // For 10 data bytes, Mac gives 14 in legacy and 18 in EV1; Full gives 16 in both, from 10 + 2
    // or 10 + 4 rounded up.
    wire = static_cast<uint32_t>(mode == Mode::Mac ? n + sm.macSize() : sm.sealedSize(n));
    return OK;
}

// Checks and strips the protection of a complete request. `headerSize` is where the data start: 8
// for writes, 2 for value commands.
uint8_t DESFireCard::openWrite(Mode mode, const Bytes& command, size_t headerSize, uint32_t n, Bytes& data)
{
    Messaging& sm = m_session.sm;
    const Bytes payload(command.begin() + static_cast<long>(headerSize), command.end());
    if (mode == Mode::Plain || !sm.active()) {
        if (payload.size() != n) return LengthError;
        data = payload;
        return OK;
    }
    if (mode == Mode::Mac) {
        if (payload.size() != n + sm.macSize()) return LengthError;
        // The MAC covers what stands before it; requestMac() narrows this to the data for legacy.
        const Bytes covered(command.begin(), command.end() - static_cast<long>(sm.macSize()));
        const Bytes mac = sm.requestMac(covered, headerSize);
        // Set before the comparison, because computing the MAC has already moved the EV1 vector.
        m_reply.requestTaken = true;
        if (!std::equal(mac.begin(), mac.end(), command.end() - static_cast<long>(sm.macSize()))) return IntegrityError;
        data = slice(payload, 0, n);
        return OK;
    }
    Bytes trailer;
    m_reply.requestTaken = true;
    // The header goes in as prefix, so under EV1 a changed file number, offset or length fails the
    // checksum.
    if (!sm.openRequest(slice(command, 0, headerSize), payload, n, 0, data, trailer)) return IntegrityError;
    return OK;
}

// --- commands --------------------------------------------------------------------------------------

uint8_t DESFireCard::dispatch(const Bytes& request, Bytes& data)
{
    const uint8_t code = request[0];
    const size_t n = request.size();
    switch (code) {
    case 0x5A: { // SelectApplication
        if (n != 4) return LengthError;
        const uint32_t aid = get(request, 1, 3);
        if (aid != 0 && !m_apps.count(aid)) return ApplicationNotFound;
        // Must precede the change of m_selected, or the old application would keep its pending
        // changes.
        dropTransaction();
        // Selecting ends the session even when the same application is chosen again. It also
        // changes the count, so this answer carries no MAC.
        endSession();
        m_selected = aid;
        return OK;
    }
    case 0x0A: return authenticate(AuthKind::Native, request, data);
    case 0x1A: return authenticate(AuthKind::Iso, request, data);
    case 0xAA: return authenticate(AuthKind::Aes, request, data);
    case 0x60: { // GetVersion: three frames of 7, 7 and 14 bytes
        if (n != 1) return LengthError;
        data = m_version.hw;
        data.insert(data.end(), m_version.sw.begin(), m_version.sw.end());
        Bytes last(m_uid.begin(), m_uid.end());
        // A shorter UID is filled with zeros to 7 bytes and a longer one cut, which keeps the last
        // frame at 14.
        last.resize(7, 0);
        last.insert(last.end(), m_version.batch.begin(), m_version.batch.end());
        // 7 bytes of UID and 5 of batch, so week and year land at fixed places.
        last.resize(12, 0);
        last.push_back(m_version.week);
        last.push_back(m_version.year);
        data.insert(data.end(), last.begin(), last.end());
        // Set explicitly, because 28 bytes might otherwise travel in fewer frames.
        m_reply.split = {7, 7, 14};
        return OK;
    }
    case 0x51: { // GetCardUID: the UID enciphered under the session
        if (n != 1) return LengthError;
        if (!m_session.sm.active()) return AuthenticationError;
        data = m_uid;
        // Full regardless of any file's settings. This command has no plain form, hence the demand
        // for a session above.
        giveAnswer(Mode::Full, data);
        return OK;
    }
    case 0x6E: // FreeMem
        if (n != 1) return LengthError;
        put(data, freeMemory(), 3);
        return OK;
    case 0xFC: // Format
        if (n != 1) return LengthError;
        if (m_selected != 0) return PermissionDenied;
        if (!m_session.with(0)) return AuthenticationError;
        // Applications and their files go; the card's own keys, settings and session stay.
        m_apps.clear();
        return OK;
    case 0x45: { // GetKeySettings
        if (n != 1) return LengthError;
        const Application& app = current();
        if (uint8_t st = masterOrFree(app, 0x02)) return st;
        const uint8_t piccType = m_picc.keyType == KeyType::AES ? 0x80 : m_picc.keyType == KeyType::TDES3K ? 0x40 : 0x00;
        // The card level has one key, so the count is 1 with the type flag added. An application's
        // numberOfKeys already holds both in one byte.
        data = {app.keySettings, m_selected == 0 ? static_cast<uint8_t>(0x01 | piccType) : app.numberOfKeys};
        return OK;
    }
    case 0x64: { // GetKeyVersion
        if (n != 2) return LengthError;
        const Application& app = current();
        // The top two bits are masked off, so 0x41 asks for key 1. No authentication is needed to
        // read a version.
        const uint8_t keyNo = request[1] & 0x3F;
        if (keyNo >= app.keys.size()) return NoSuchKey;
        data = {app.keys[keyNo].version};
        return OK;
    }
    case 0x54: return changeKeySettings(request);
    case 0xC4: return changeKey(request);
    case 0x6A: { // GetApplicationIDs: 19 identifiers (57 bytes) per frame
        if (n != 1) return LengthError;
        if (m_selected != 0) return PermissionDenied;
        if (uint8_t st = masterOrFree(m_picc, 0x02)) return st;
        for (const auto& [aid, app] : m_apps) put(data, aid, 3);
        // Whole identifiers per frame: 20 applications make 60 bytes, sent as 57 and then 3 with
        // any MAC.
        m_reply.frame = 57;
        return OK;
    }
    case 0xCA: { // CreateApplication
        if (n != 6) return LengthError;
        if (m_selected != 0) return PermissionDenied;
        if (uint8_t st = masterOrFree(m_picc, 0x04)) return st;
        const uint32_t aid = get(request, 1, 3);
        const uint8_t keys = request[5] & 0x0F;
        // Byte 5 holds the key count in its low nibble and the type above: 0x83 is three AES keys.
        // Both type flags at once, bits 4 and 5, and counts of 0 or 15 are refused.
        if (aid == 0 || keys == 0 || keys > 14 || (request[5] & 0xC0) == 0xC0 || (request[5] & 0x30)) return ParameterError;
        if (m_apps.count(aid)) return DuplicateError;
        if (m_apps.size() >= MaxApplications) return CountError;
        Application app;
        app.keySettings = request[4];
        app.numberOfKeys = request[5];
        app.keyType = keyTypeFromFlags(request[5]);
        // Keys start as zeros with version 0, in the length their type needs.
        app.keys.assign(keys, DESFireAuth::Key{Bytes(DESFireAuth::keySize(app.keyType), 0x00), 0});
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
        // Only the application's own key leads here, as the other path needs the card level. The
        // selection is reset while the application still exists, so current() has no chance to
        // look up an erased one.
        if (m_selected == aid) {
            dropTransaction();
            m_selected = 0;
            endSession();
        }
        m_apps.erase(aid);
        return OK;
    }
    case 0x6F: // GetFileIDs
        if (n != 1) return LengthError;
        if (m_selected == 0) return PermissionDenied;
        if (uint8_t st = masterOrFree(current(), 0x02)) return st;
        for (const auto& [no, f] : current().files) data.push_back(no);
        return OK;
    case 0xF5: { // GetFileSettings
        if (n != 2) return LengthError;
        if (m_selected == 0) return PermissionDenied;
        const File* f = file(request[1]);
        if (!f) return FileNotFound;
        if (uint8_t st = masterOrFree(current(), 0x02)) return st;
        data = {f->type, f->commSet};
        // Low byte first, so rights 0x1234 travel as 34 12.
        put(data, f->accessRights, 2);
        switch (f->type) {
        case StandardData:
        case BackupData: put(data, static_cast<uint32_t>(f->data.size()), 3); break;
        case Value:
            put(data, static_cast<uint32_t>(f->lowerLimit), 4);
            put(data, static_cast<uint32_t>(f->upperLimit), 4);
            put(data, static_cast<uint32_t>(f->limitedCreditValue), 4);
            // Bit 0 tells whether limited credit is allowed, bit 1 whether the value can be read
            // without a key.
            data.push_back(static_cast<uint8_t>((f->limitedCreditEnabled ? 1 : 0) | (f->freeGetValue ? 2 : 0)));
            break;
        default:
            put(data, f->recordSize, 3);
            put(data, f->maxRecords, 3);
            // Counts committed records; one written in the open transaction is not included.
            put(data, static_cast<uint32_t>(f->records.size()), 3);
            break;
        }
        return OK;
    }
    case 0x5F: return changeFileSettings(request);
    case 0xCD:
    case 0xCB:
    case 0xCC:
    case 0xC1:
    case 0xC0: return createFile(request);
    case 0xDF: // DeleteFile
        if (n != 2) return LengthError;
        if (m_selected == 0) return PermissionDenied;
        if (!file(request[1])) return FileNotFound;
        if (uint8_t st = masterOrFree(current(), 0x04)) return st;
        // Deletion takes effect at once and AbortTransaction does not bring the file back.
        current().files.erase(request[1]);
        return OK;
    case 0xBD: return readData(request, data);
    case 0x3D:
    case 0x3B: return startWrite(request);
    case 0x6C:
    case 0x0C:
    case 0xDC:
    case 0x1C: return valueCommand(request, data);
    case 0xBB: return readRecords(request, data);
    case 0xEB: { // ClearRecordFile
        if (n != 2) return LengthError;
        File* f = file(request[1]);
        if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
        if (f->type != LinearRecord && f->type != CyclicRecord) return ParameterError;
        Mode how;
        // The read-write right alone allows clearing; a key with just the write right does not.
        if (uint8_t st = check(*f, {RightReadWrite}, how)) return st;
        // An empty pending list marked dirty is the whole operation: the old records stay readable
        // until commit() replaces them, and a write before that starts from the empty list.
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
        // Aborting succeeds even when nothing was pending, unlike commit(), which then reports
        // NoChanges.
        dropTransaction();
        return OK;
    default: return IllegalCommand;
    }
}

// --- access ----------------------------------------------------------------------------------

uint8_t DESFireCard::masterOrFree(const Application& app, uint8_t freeBit) const
{
    // The bit in the key settings opens the command to everyone: the callers pass 0x02 for listing
    // and 0x04 for creating and deleting. When it is clear, key 0 must be authenticated.
    if (app.keySettings & freeBit) return OK;
    return m_session.with(0) ? OK : AuthenticationError;
}

// Grants access if any of the given rights does, and reports in `how` the protection that goes
// with it.
uint8_t DESFireCard::check(const File& f, std::initializer_list<int> shifts, Mode& how, bool alsoFree) const
{
    how = Mode::Plain;
    if (alsoFree) return OK;
    // A free right is looked for first and means plain, even inside a session: with read set to E
    // the data go out unprotected although the read-write key is authenticated.
    for (int shift : shifts)
        if (nibble(f.accessRights, shift) == 0xE) return OK;
    bool any = false;
    for (int shift : shifts) {
        const int key = nibble(f.accessRights, shift);
        // F means no key at all, so it does not count as something a login could satisfy.
        if (key == 0xF) continue;
        any = true;
        if (m_session.with(static_cast<uint8_t>(key))) {
            // The file's own mode applies only when access comes through a key: 3 enciphers, 1
            // adds a MAC, 0 is plain.
            how = f.commSet == 3 ? Mode::Full : f.commSet == 1 ? Mode::Mac : Mode::Plain;
            return OK;
        }
    }
    // AuthenticationError says that some key would open the file; PermissionDenied says that none
    // can, as when every right asked for is F.
    return any ? AuthenticationError : PermissionDenied;
}

// --- keys --------------------------------------------------------------------------------------

uint8_t DESFireCard::authenticate(AuthKind kind, const Bytes& request, Bytes& data)
{
    // A new authentication ends the old session whatever comes of it.
    endSession();
    if (request.size() != 2) return LengthError;
    const Application& app = current();
    const uint8_t keyNo = request[1];
    if (keyNo >= app.keys.size()) return NoSuchKey;
    // The command must match the application's key type: AA takes AES, 0A takes DES and 2K3DES,
    // and 1A takes both 3DES types.
    const bool fits = kind == AuthKind::Aes ? app.keyType == KeyType::AES
        : kind == AuthKind::Native           ? app.keyType == KeyType::TDES
                                             : app.keyType != KeyType::AES;
    if (!fits) return AuthenticationError;
    // The random has 8 bytes for DES and 2K3DES and 16 for 3K3DES and AES; sessionKey() tells the
    // 3DES types apart by this length.
    const size_t size = app.keyType == KeyType::TDES ? 8 : 16;
    m_handshakeKeyNo = keyNo;
    // Kind and key number wait here until the host has answered; no session exists before that.
    m_handshakeKind = kind == AuthKind::Native ? Session::Native : kind == AuthKind::Iso ? Session::Iso : Session::Aes;
    data = m_handshake.begin(kind, app.keys[keyNo].value, m_random.next(size));
    m_reply.direct = true;
    return AdditionalFrame;
}

uint8_t DESFireCard::finishHandshake(const Bytes& request, Bytes& data)
{
    const Session::Kind kind = m_handshakeKind;
    // The AF byte and two randoms: 17 bytes or 33.
    const size_t expected = 1 + 2 * m_handshake.randomSize();
    Messaging sm;
    Bytes card;
    // A failed attempt consumes the challenge, so the host has to start again with a new
    // authentication. The length then decides which error is reported.
    if (!m_handshake.finish(Bytes(request.begin() + 1, request.end()), card, sm))
        return request.size() == expected ? AuthenticationError : LengthError;
    setSession(kind, m_handshakeKeyNo, std::move(sm));
    data = card;
    // The final answer carries no MAC, so the new session's vector is still zero when the first
    // command arrives.
    m_reply.direct = true;
    return OK;
}

uint8_t DESFireCard::changeKey(const Bytes& request)
{
    if (request.size() < 2) return LengthError;
    if (!m_session.sm.active()) return AuthenticationError;
    Application& app = current();
    const uint8_t keyByte = request[1];
    const uint8_t keyNo = keyByte & 0x3F;
    // At card level the flag bits name the new type of the master key.
    KeyType type = app.keyType;
    if (m_selected == 0) {
        // The card level has a single key, number 0.
        if (keyNo != 0) return NoSuchKey;
        type = keyTypeFromFlags(keyByte);
    } else if (keyByte & 0xC0) {
        // An application's key type is fixed at creation, so flag bits are refused there.
        return ParameterError;
    }
    if (keyNo >= app.keys.size()) return NoSuchKey;
    if (keyNo == 0) {
        if (!m_session.with(0)) return AuthenticationError;
        // Bit 0 of the settings allows the master key to change; once it is clear even that key
        // cannot replace itself.
        if (!(app.keySettings & 0x01)) return PermissionDenied;
    } else {
        // The high nibble names the key that may change the others: settings 0x2F ask for key 2. E
        // lets each key change itself and F freezes them all.
        const uint8_t rights = app.keySettings >> 4;
        if (rights == 0xF) return PermissionDenied;
        if (!m_session.with(rights == 0xE ? keyNo : rights)) return AuthenticationError;
    }
    Messaging& sm = m_session.sm;
    // Decides the layout: the key in use comes as it is, another one needs proof that the host
    // knew the old value.
    const bool own = keyNo == m_session.keyNo;
    const bool aes = type == KeyType::AES;
    // An AES key brings its version as a 17th byte; the 3DES types have 16 or 24 bytes without
    // one.
    const size_t length = DESFireAuth::keySize(type) + (aes ? 1 : 0);
    const Bytes cipher(request.begin() + 2, request.end());
    m_reply.requestTaken = true;
    Bytes data, trailer;
    // For another key the trailer is a second checksum, 2 bytes in legacy and 4 in EV1. It belongs
    // to the expected size, so a host using the wrong layout mostly fails on length or checksum
    // here.
    if (!sm.openRequest(slice(request, 0, 2), cipher, length, own ? 0 : (sm.legacy() ? 2 : 4), data, trailer))
        return cipher.size() == sm.sealedSize(length, own ? 0 : (sm.legacy() ? 2 : 4)) ? IntegrityError : LengthError;
    Bytes key = slice(data, 0, DESFireAuth::keySize(type));
    // Another key comes XORed with its old value, and the CRC of the new key follows.
    if (!own) {
        // XOR needs two values of equal length.
        if (app.keys[keyNo].value.size() != key.size()) return IntegrityError;
        // Undoes the host's XOR. A wrong old value on the host's side gives a wrong key here,
        // which the checksum below catches.
        key = Crypto::XOR(key.begin(), app.keys[keyNo].value.begin(), key.size());
        const Bytes crc = sm.legacy() ? Bytes{static_cast<uint8_t>(Crypto::crc16(key)), static_cast<uint8_t>(Crypto::crc16(key) >> 8)}
                                      : [&] { Bytes c; put(c, Crypto::crc32(key), 4); return c; }();
        if (trailer != crc) return IntegrityError;
    }
    DESFireAuth::Key& target = app.keys[keyNo];
    target.value = key;
    // For AES the version is the byte after the key, sent without XOR; for the others it is read
    // from the parity bits of the new key.
    target.version = aes ? data.back() : DESFireAuth::versionOf(type, {key, 0});
    // Set along with the key, as authenticate() picks command and random size by this type.
    if (m_selected == 0) app.keyType = type;
    // The session stood on the old key.
    if (own) endSession();
    return OK;
}

uint8_t DESFireCard::changeKeySettings(const Bytes& request)
{
    if (!m_session.with(0)) return AuthenticationError;
    Application& app = current();
    // Bit 3 permits this command, so settings written without it cannot be changed here again.
    if (!(app.keySettings & 0x08)) return PermissionDenied;
    Bytes b, trailer;
    m_reply.requestTaken = true;
    const Bytes cipher(request.begin() + 1, request.end());
    // The size is compared first, so that a wrong length is reported as such and not as an
    // integrity error.
    if (cipher.size() != m_session.sm.sealedSize(1)) return LengthError;
    // One data byte, with the command byte as the prefix its EV1 checksum covers.
    if (!m_session.sm.openRequest({0x54}, cipher, 1, 0, b, trailer)) return IntegrityError;
    app.keySettings = b[0];
    return OK;
}

uint8_t DESFireCard::applyFileSettings(File& f, const Bytes& settings)
{
    // File option (communication mode, bit 6 secure dynamic messaging), access rights, and the
    // SDM settings that bit 6 brings along.
    if (settings.size() < 3) return LengthError;
    // Bits 0 and 1 are the mode, in which 2 is not used; bits 2 to 5 must be zero.
    const uint8_t option = settings[0];
    if ((option & 0x03) == 2 || (option & 0x3C)) return ParameterError;
    // Without bit 6 anything after the access rights is an error, not ignored.
    if (!(option & 0x40) && settings.size() != 3) return LengthError;
    // The file changes only from here on, so a refused request leaves it as it was.
    f.commSet = option & 0x03;
    f.accessRights = static_cast<uint16_t>(get(settings, 1, 2));
    f.sdm = option & 0x40 ? Bytes(settings.begin() + 3, settings.end()) : Bytes{};
    return OK;
}

uint8_t DESFireCard::changeFileSettings(const Bytes& request)
{
    if (request.size() < 2) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    const int change = nibble(f->accessRights, RightChange);
    if (change == 0xF) return PermissionDenied;
    const Bytes rest(request.begin() + 2, request.end());
    // With a free change right, or in an EV2 session, the body is taken as plain settings. In
    // other sessions it is sealed and is opened further down.
    if (change == 0xE || m_session.kind == Session::AesEV2) {
        if (change != 0xE && !m_session.with(static_cast<uint8_t>(change))) return AuthenticationError;
        return applyFileSettings(*f, rest);
    }
    if (!m_session.with(static_cast<uint8_t>(change))) return AuthenticationError;
    Bytes settings, trailer;
    m_reply.requestTaken = true;
    // A sealed body holds exactly mode and access rights, so settings that follow bit 6 cannot
    // come this way.
    if (rest.size() != m_session.sm.sealedSize(3)) return LengthError;
    if (!m_session.sm.openRequest(slice(request, 0, 2), rest, 3, 0, settings, trailer)) return IntegrityError;
    return applyFileSettings(*f, settings);
}

// --- files -------------------------------------------------------------------------------------

uint8_t DESFireCard::createFile(const Bytes& request)
{
    const uint8_t code = request[0];
    // Five bytes are common: command, number, mode and two of rights. A value file adds 4 + 4 + 4
    // + 1 for 18, a record file 3 + 3 for 11, a data file 3 for 8.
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
        // The same count as footprint(), made before the memory for the data is taken.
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
        // The starting value must already lie within its limits, because later commands check just
        // the result of each step.
        if (f.lowerLimit > f.upperLimit || f.value < f.lowerLimit || f.value > f.upperLimit) return ParameterError;
        if (freeMemory() < 32) return OutOfMemory;
        break;
    default:
        f.type = code == 0xC1 ? LinearRecord : CyclicRecord;
        f.recordSize = get(request, 5, 3);
        f.maxRecords = get(request, 8, 3);
        // A cyclic file keeps one record free at commit, so with fewer than two it could hold
        // nothing.
        if (f.recordSize == 0 || f.maxRecords == 0 || (f.type == CyclicRecord && f.maxRecords < 2))
            return ParameterError;
        if (f.footprint() > freeMemory()) return OutOfMemory;
        break;
    }
    // Stored after all checks; a refused request leaves no half-made file.
    app.files[no] = f;
    return OK;
}

uint8_t DESFireCard::readData(const Bytes& request, Bytes& data)
{
    if (request.size() < 8) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    if (f->type != StandardData && f->type != BackupData) return ParameterError;
    Mode how;
    if (uint8_t st = check(*f, {RightRead, RightReadWrite}, how)) return st;
    if (uint8_t st = takeRequest(how, request, 8)) return st;
    const uint32_t offset = get(request, 2, 3);
    uint32_t length = get(request, 5, 3);
    // Must come before the next line, whose subtraction would wrap below zero. An offset equal to
    // the size is accepted and can read nothing.
    if (offset > f->data.size()) return BoundaryError;
    if (length == 0) length = static_cast<uint32_t>(f->data.size() - offset);
    // Summed in 64 bits; both values come from the host.
    if (uint64_t{offset} + length > f->data.size()) return BoundaryError;
    // Committed data: a backup file does not show the open transaction's writes until commit().
    data.assign(f->data.begin() + offset, f->data.begin() + offset + length);
    giveAnswer(how, data);
    return OK;
}

// Checks everything the header alone can tell, then lets finishWrite() handle the data, whether
// they came whole or in part.
uint8_t DESFireCard::startWrite(const Bytes& request)
{
    if (request.size() < 8) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    const bool record = request[0] == 0x3B;
    if (record ? (f->type != LinearRecord && f->type != CyclicRecord)
               : (f->type != StandardData && f->type != BackupData))
        return ParameterError;
    Write w;
    if (uint8_t st = check(*f, {RightWrite, RightReadWrite}, w.mode)) return st;
    w.fileNo = request[1];
    w.offset = get(request, 2, 3);
    w.length = get(request, 5, 3);
    // A record write stays within one record, so its offset counts from that record's start, not
    // from the file's.
    const uint64_t limit = record ? f->recordSize : f->data.size();
    if (uint64_t{w.offset} + w.length > limit) return BoundaryError;
    if (record && !f->recordOpen) {
        // Counts pending records once the file is dirty, so a full linear file accepts writes
        // again after ClearRecordFile in the same transaction.
        const size_t count = f->dirty ? f->pendingRecords.size() : f->records.size();
        // A cyclic file is not stopped here: it makes room at commit. Refusing now spares the host
        // from sending all frames in vain.
        if (f->type == LinearRecord && count >= f->maxRecords) return BoundaryError;
    }
    if (uint8_t st = writeSize(w.mode, w.length, w.expect)) return st;
    w.command = request;
    w.active = true;
    m_write = w;
    Bytes none;
    // Nothing more is expected from a short write, so it completes in this same call.
    return finishWrite(none);
}

uint8_t DESFireCard::finishWrite(Bytes& data)
{
    Write& w = m_write;
    // The first 8 bytes are the header, which startWrite() has made sure of.
    const size_t have = w.command.size() - 8;
    // More than announced: the chain is dropped, so a following AF does not continue it.
    if (have > w.expect) {
        m_write = Write{};
        return LengthError;
    }
    if (have < w.expect) {
        // Asks for the next frame with a bare AF. A plain write of 100 bytes brings at most 52 in
        // the first frame, so at least one more follows.
        m_reply.direct = true;
        return AdditionalFrame;
    }
    // A copy, because m_write is reset before the data reach the file.
    const Write done = w;
    // The finished command stays visible to the hooks while they run.
    Bytes plain;
    uint8_t st = openWrite(done.mode, done.command, 8, done.length, plain);
    // Reset on success and failure alike, so no finished write can be continued.
    m_write = Write{};
    if (st) return st;
    File* f = file(done.fileNo);
    if (!f) return FileNotFound;
    data.clear();
    if (done.command[0] == 0x3D) {
        if (f->type == StandardData) {
            // Standard files have no pending copy: the write is final at once, with no commit or
            // abort.
            std::copy(plain.begin(), plain.end(), f->data.begin() + done.offset);
        } else {
            // The first write copies the whole file and later ones build on that copy, so several
            // writes in one transaction add up.
            if (!f->dirty) f->pendingData = f->data;
            f->dirty = true;
            std::copy(plain.begin(), plain.end(), f->pendingData.begin() + done.offset);
        }
        return OK;
    }
    if (!f->dirty) {
        f->pendingRecords = f->records;
        f->dirty = true;
    }
    // The first write of a transaction opens one new record; later ones fill further parts of it
    // until commit or abort closes it.
    if (!f->recordOpen) {
        if (f->type == LinearRecord && f->pendingRecords.size() >= f->maxRecords) return BoundaryError;
        // Starts as zeros, so parts the host does not write are defined.
        f->pendingRecords.emplace_back(f->recordSize, 0);
        f->recordOpen = true;
    }
    // Fits, because startWrite() has checked offset and length against the record size.
    std::copy(plain.begin(), plain.end(), f->pendingRecords.back().begin() + done.offset);
    return OK;
}

uint8_t DESFireCard::valueCommand(const Bytes& request, Bytes& data)
{
    const uint8_t code = request[0];
    if (request.size() < 2) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    if (f->type != Value) return ParameterError;
    Mode how;
    uint8_t st;
    switch (code) {
    // A file with free value reading passes without a key, and the answer is then plain.
    case 0x6C: st = check(*f, {RightRead, RightWrite, RightReadWrite}, how, f->freeGetValue); break;
    // Credit needs the read-write right, debit accepts read, write or read-write, and limited
    // credit write or read-write.
    case 0x0C: st = check(*f, {RightReadWrite}, how); break;
    case 0xDC: st = check(*f, {RightRead, RightWrite, RightReadWrite}, how); break;
    default: st = check(*f, {RightWrite, RightReadWrite}, how); break;
    }
    if (st) return st;
    if (code == 0x6C) {
        if (uint8_t rst = takeRequest(how, request, 2)) return rst;
        // The committed value; pending debits and credits do not show.
        put(data, static_cast<uint32_t>(f->value), 4);
        giveAnswer(how, data);
        return OK;
    }
    uint32_t wire = 0;
    if (uint8_t wst = writeSize(how, 4, wire)) return wst;
    if (request.size() != 2 + wire) return LengthError;
    Bytes v;
    if (uint8_t ost = openWrite(how, request, 2, 4, v)) return ost;
    // Read as signed, so 0xFFFFFFFF is -1 and refused below; otherwise a debit could raise the
    // value.
    const int64_t amount = static_cast<int32_t>(get(v, 0, 4));
    if (amount < 0) return ParameterError;
    // Builds on earlier steps of the same transaction: from 100, a debit of 30 and a credit of 10
    // leave 80 pending.
    const int64_t working = f->dirty ? f->pendingValue : f->value;
    int64_t next = working;
    switch (code) {
    case 0x0C: next = working + amount; break;
    case 0xDC: next = working - amount; break;
    default:
        // Tested after the amount is opened, because the bit belongs to this one command and the
        // others share the path.
        if (!f->limitedCreditEnabled) return PermissionDenied;
        if (amount > f->limitedCreditValue) return BoundaryError;
        next = working + amount;
        break;
    }
    // Worked out in 64 bits, so a credit past the 32-bit range is seen as beyond the limit and
    // does not wrap.
    if (next > f->upperLimit || next < f->lowerLimit) return BoundaryError;
    f->pendingValue = static_cast<int32_t>(next);
    f->dirty = true;
    // Adds up all debits of the transaction; commit() turns the sum into the next limited credit.
    if (code == 0xDC) f->debited += amount;
    if (code == 0x1C) f->limitedUsed = true;
    return OK;
}

uint8_t DESFireCard::readRecords(const Bytes& request, Bytes& data)
{
    if (request.size() < 8) return LengthError;
    File* f = file(request[1]);
    if (!f) return m_selected == 0 ? PermissionDenied : FileNotFound;
    if (f->type != LinearRecord && f->type != CyclicRecord) return ParameterError;
    Mode how;
    if (uint8_t st = check(*f, {RightRead, RightReadWrite}, how)) return st;
    if (uint8_t st = takeRequest(how, request, 8)) return st;
    // Counted from the newest record; sent oldest first.
    const uint32_t offset = get(request, 2, 3);
    uint32_t count = get(request, 5, 3);
    const size_t total = f->records.size();
    // An empty file fails here for every offset, even with a count of zero.
    if (offset >= total) return BoundaryError;
    // A count of zero means all records from the offset back to the oldest.
    if (count == 0) count = static_cast<uint32_t>(total - offset);
    if (uint64_t{offset} + count > total) return BoundaryError;
    // With 5 records, offset 1 and count 2 this sends indexes 2 and 3: the newest, index 4, is
    // skipped. Pending records are not included.
    for (size_t i = total - offset - count; i < total - offset; ++i)
        data.insert(data.end(), f->records[i].begin(), f->records[i].end());
    giveAnswer(how, data);
    return OK;
}

uint8_t DESFireCard::commit()
{
    // Looked up once for the loop; the card level has no files, so a commit there ends as
    // NoChanges.
    Application* app = application(m_selected);
    bool any = false;
    for (auto& [no, f] : app->files) {
        // Standard files are passed over here too, as they are not marked dirty by a write.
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
            // Replaces the whole list, so a cleared file becomes empty and new records appear in
            // one step.
            f.records = f.pendingRecords;
            // A cyclic file keeps one record free: the oldest goes.
            if (f.type == CyclicRecord)
                while (f.records.size() > f.maxRecords - 1) f.records.erase(f.records.begin());
            break;
        }
    }
    // Runs after the copies and resets each file, so the next transaction starts from the
    // committed state.
    dropTransaction();
    return any ? OK : NoChanges;
}

// --- image -------------------------------------------------------------------------------------

namespace {

const char* typeName(uint8_t type)
{
    static const char* names[] = {"data", "backup", "value", "linear", "cyclic"};
    // The names stand in the order of the type numbers, so an index is a type; typeOf() depends on
    // the same order.
    return type < 5 ? names[type] : "data";
}

uint8_t typeOf(const std::string& name)
{
    static const char* names[] = {"data", "backup", "value", "linear", "cyclic"};
    for (uint8_t i = 0; i < 5; ++i)
        if (name == names[i]) return i;
    // Not a JSON exception, so it leaves fromJson() with this message unchanged.
    throw std::invalid_argument("unknown file type: " + name);
}

Bytes hexField(const nlohmann::json& j, const char* key, const Bytes& fallback)
{
    // A missing field keeps the fallback, while one given as an empty string is still converted.
    if (!j.contains(key)) return fallback;
    return String::fromHex(j.at(key).get<std::string>());
}

nlohmann::json keysJson(const std::vector<DESFireAuth::Key>& keys)
{
    nlohmann::json out = nlohmann::json::array();
    for (const auto& k : keys) out.push_back({{"key", String::toHex(k.value)}, {"version", k.version}});
    return out;
}

const char* keyTypeName(DESFireAuth::KeyType type)
{
    switch (type) {
    case DESFireAuth::KeyType::TDES3K: return "3k3des";
    case DESFireAuth::KeyType::AES: return "aes";
    default: return "des";
    }
}

std::vector<DESFireAuth::Key> keysFrom(const nlohmann::json& j, size_t count, DESFireAuth::KeyType type)
{
    const size_t size = DESFireAuth::keySize(type);
    // Keys the image does not list stay zero with version 0, so a short list is allowed; a longer
    // one is an error.
    std::vector<DESFireAuth::Key> keys(count, DESFireAuth::Key{Bytes(size, 0x00), 0});
    if (!j.contains("keys")) return keys;
    const auto& list = j.at("keys");
    if (list.size() > count) throw std::invalid_argument("more keys than the key count");
    for (size_t i = 0; i < list.size(); ++i) {
        // A listed entry without a key gets zeros of the right length, two hex digits to a byte.
        keys[i].value = String::fromHex(list[i].value("key", std::string(2 * size, '0')));
        // Checked against the type, because the cipher and the XOR in changeKey() count on this
        // length.
        if (keys[i].value.size() != size)
            throw std::invalid_argument(size == 24 ? "a 3K3DES key has 24 bytes" : "a key has 16 bytes");
        // A DES or 3DES key carries its version in its parity bits; only AES keys have a byte.
        keys[i].version = type == DESFireAuth::KeyType::AES ? list[i].value("version", 0)
                                                            : DESFireAuth::versionOf(type, keys[i]);
    }
    return keys;
}

} // namespace

// Writes committed state. Sessions, chains and pending changes are left out, so a card loaded from
// the result starts without any of them.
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
    // Holds the fixed values but not the position in them, so a loaded card begins again with the
    // first.
    for (const auto& r : m_random.fixed()) random.push_back(String::toHex(r));
    j["random"] = random;
    j["picc"] = {{"keySettings", m_picc.keySettings},
                 {"keyType", keyTypeName(m_picc.keyType)},
                 {"keys", keysJson(m_picc.keys)}};
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& [aid, app] : m_apps) {
        // No key type is written: its flags are part of numberOfKeys, from which fromJson() works
        // it out.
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
                // Size and data say the same here; on loading, the size has the last word.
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
                // In stored order, oldest first, which loading must keep because reads count back
                // from the end.
                for (const auto& r : f.records) records.push_back(String::toHex(r));
                jf["records"] = records;
                break;
            }
            }
            if (!f.sdm.empty()) jf["sdm"] = String::toHex(f.sdm);
            files.push_back(jf);
        }
        a["files"] = files;
        apps.push_back(a);
    }
    j["applications"] = apps;
    return j.dump();
}

// Builds a card from such an image. Fields left out keep the card's defaults; contents the code
// refuses end in std::invalid_argument.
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
            // GetVersion cuts its first two frames at 7 bytes each, so other lengths would shift
            // the parts.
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
            const std::string type = p.value("keyType", std::string("des"));
            if (type == "3k3des") card->m_picc.keyType = KeyType::TDES3K;
            else if (type == "aes") card->m_picc.keyType = KeyType::AES;
            else if (type != "des") throw std::invalid_argument("keyType is des, 3k3des or aes");
            // The type must be set before this call, since it decides the key length expected.
            card->m_picc.keys = keysFrom(p, 1, card->m_picc.keyType);
        }
        for (const auto& a : j.value("applications", nlohmann::json::array())) {
            const uint32_t aid = a.at("aid").get<uint32_t>();
            // Zero is the card level, and larger numbers would not fit the three bytes of the
            // commands.
            if (aid == 0 || aid > 0xFFFFFF) throw std::invalid_argument("an application identifier has 3 bytes");
            Application app;
            app.keySettings = a.value("keySettings", app.keySettings);
            app.numberOfKeys = a.value("numberOfKeys", app.numberOfKeys);
            // The same 1 to 14 as in CreateApplication; bits 4 and 5 are not looked at here.
            const size_t keys = app.numberOfKeys & 0x0F;
            if (keys == 0 || keys > 14) throw std::invalid_argument("an application has 1 to 14 keys");
            if ((app.numberOfKeys & 0xC0) == 0xC0) throw std::invalid_argument("numberOfKeys: one key type flag");
            // Derived, so an image cannot give a type that contradicts the flags.
            app.keyType = keyTypeFromFlags(app.numberOfKeys);
            app.keys = keysFrom(a, keys, app.keyType);
            for (const auto& jf : a.value("files", nlohmann::json::array())) {
                const int no = jf.at("no").get<int>();
                if (no < 0 || no > 31) throw std::invalid_argument("file numbers are 0 to 31");
                File f;
                f.type = typeOf(jf.value("type", std::string("data")));
                f.commSet = jf.value("commSet", 0);
                // Without rights in the image every operation is free.
                f.accessRights = jf.value("accessRights", 0xEEEE);
                switch (f.type) {
                case StandardData:
                case BackupData:
                    f.data = hexField(jf, "data", {});
                    // The size wins over the data given: 4 bytes with a size of 32 get 28 zeros, a
                    // smaller size cuts them, and no size keeps them.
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
                        // Each record gets the full length, so the copies in finishWrite() stay
                        // within it.
                        record.resize(f.recordSize, 0);
                        f.records.push_back(record);
                    }
                    // Allows a cyclic file to load with every slot filled; the next commit that
                    // changes it brings it down to one fewer.
                    if (f.records.size() > f.maxRecords) throw std::invalid_argument("more records than the file holds");
                    break;
                }
                f.sdm = hexField(jf, "sdm", {});
                // A number that occurs twice replaces the earlier file, and the same holds for
                // application identifiers below.
                app.files[static_cast<uint8_t>(no)] = f;
            }
            card->m_apps[aid] = app;
        }
        return card;
    } catch (const nlohmann::json::exception& e) {
        // JSON errors become the same exception type as the checks above, so callers have one type
        // to catch for both.
        throw std::invalid_argument(std::string("DESFire card image: ") + e.what());
    }
}

} // namespace Sim
