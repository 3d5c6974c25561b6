/*
 * Opens an AES session with the card through a two-step challenge exchange and then runs reads,
 * writes and transaction commands under it. Reads and writes first ask accessMode whether the file
 * takes a plain or a MACed access, encodeRequest builds the command, transceive or readChain
 * carries it, and decodeResponse checks the answer. The MACs rest on shared state that
 * finishEV2First sets in one go: the MAC key, the transaction identifier and the command counter.
 * A request is MACed with the current counter and its answer with the next value, so
 * decodeResponse has to run exactly once for a command the card has counted.
 */
#include "nfc/DESFireEV2.h"

#include "Log.h"
#include "String.h"
#include "nfc/NFCCrypto.h"
#include "nfc/SensitiveExchange.h"

#include <algorithm>

namespace NFC {

namespace {

// The block size is also the length of the AES-128 key and of each challenge. MacSize is what the
// card appends to an answer, and MaxFrame counts the leading command or AF byte too.
constexpr size_t BlockSize = 16;
constexpr size_t MacSize = 8;
constexpr size_t MaxFrame = 60;

// Appends the low `width` bytes, least significant first, and drops higher ones: 0x000120 with
// width 3 becomes 20 01 00.
void put(Bytes& out, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites before clearing, because clear() alone only sets the size to zero and leaves the old
// bytes in the buffer.
void wipe(Bytes& b)
{
    std::fill(b.begin(), b.end(), 0);
    b.clear();
}

void debugHex(const char* label, const Bytes& bytes)
{
    ::Log::debug("%s(%02d) %s", label, static_cast<int>(bytes.size()), ::Log::cutHex(bytes).c_str());
}

// The authentication's cryptograms: under a known or guessed key they give away the challenges
// and with them the session keys, so only their length is shown.
void debugHidden(const char* label, const Bytes& bytes)
{
    ::Log::debug("%s(%02d) %s", label, static_cast<int>(bytes.size()), SensitiveExchange::Marker);
}

// AES-128 in CBC mode from a zero vector over whole blocks, nothing added or removed.
Bytes aes(const Bytes& key, const Bytes& data, bool encrypt)
{
    // A new cipher object for each call restarts the chain at the zero vector. A message of two
    // blocks must therefore be passed in one call, or its second block would not be chained to the
    // first.
    Crypto crypto(Crypto::CBC_AES128, key);
    return encrypt ? crypto.encrypt(data) : crypto.decrypt(data);
}

} // namespace

DESFireEV2::DESFireEV2(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : DESFire(std::move(channel), std::move(uid), std::move(ats))
{
}

DESFireEV2::~DESFireEV2()
{
    // The keys are overwritten and not just released with the object; the transaction identifier
    // is no secret, since finishEV2First logs it.
    wipe(m_sessionKeyMac);
    wipe(m_sessionKeyEnc);
    m_transactionId.clear();
}

// --- GetVersion on a bare channel -----------------------------------------------------------

DESFire::Version DESFireEV2::version(std::shared_ptr<ISO14443> channel)
{
    Version v;
    if (!channel) return v;
    // The EV1 GetVersion of a plain chip object over the channel: a failure leaves what was
    // filled so far.
    DESFire(std::move(channel), {}, {}).getVersion(v);
    return v;
}

// --- EV2First ---------------------------------------------------------------------------------

DESFire::Error DESFireEV2::authenticateEV2FirstPart1(uint8_t keyNo, Bytes& data)
{
    // An EV1 session of the base ends with this authentication.
    endSession();
    // `data` works both ways: on entry it holds optional bytes that follow the three fixed ones,
    // on success it is replaced by the card's enciphered challenge. Both authentications pass it
    // empty, so they send 71 keyNo 00.
    Bytes request{0x71, keyNo, 0x00};
    request.insert(request.end(), data.begin(), data.end());
    SensitiveExchange hide;
    Bytes answer;
    if (transceive(request, answer) != None) return Timeout;
    // A one-byte answer comes back as its own status, so a card error reaches the caller
    // unchanged, while 2 to 16 bytes give InvalidResponseSize.
    const Error st = checkResponse(answer, 1 + BlockSize);
    // Exactly one block: the length decides what the cipher below gets, and it comes from the
    // card. A 00 here would claim success without the challenge.
    if (st == AdditionalFrame) {
        if (answer.size() != 1 + BlockSize) return InvalidResponseSize;
        data.assign(answer.begin() + 1, answer.end());
        return None;
    }
    return st == None ? InvalidResponseSize : st;
}

// Sends the host's cryptogram as the continuation of part 1, so no other command may go to the
// card in between. `out` is written only on success and then holds exactly two enciphered blocks.
DESFire::Error DESFireEV2::authenticateEV2FirstPart2(const Bytes& cryptogram, Bytes& out)
{
    Bytes request{AdditionalFrame};
    request.insert(request.end(), cryptogram.begin(), cryptogram.end());
    SensitiveExchange hide;
    Bytes answer;
    if (transceive(request, answer) != None) return Timeout;
    const Error st = checkResponse(answer, 1 + 2 * BlockSize);
    if (st != None) return st;
    // checkResponse lets a lone 00 through as None, so this test is also what stops a success
    // without a cryptogram.
    if (answer.size() != 1 + 2 * BlockSize) return InvalidResponseSize;
    out.assign(answer.begin() + 1, answer.end());
    return None;
}

// Mutual authentication with a host key: the host deciphers the card's RndB and returns it rotated
// behind its own RndA, which shows the card that it has the key. The card's answer is deciphered
// here and judged by finishEV2First. If any step fails, the keys, identifier and counter of an
// earlier EV2 session stay as they were.
DESFire::Error DESFireEV2::authenticateEV2First(uint8_t keyNo, const Bytes& key)
{
    // Nothing goes to the card with a key the cipher cannot take.
    if (key.size() != BlockSize) return UnknownError;

    Bytes rndBenc;
    Error st = authenticateEV2FirstPart1(keyNo, rndBenc);
    if (st != None) return st;

    Bytes rndB = aes(key, rndBenc, false);
    Bytes rndBrot = Crypto::rotateLeft(rndB, 1);
    Bytes rndA = Crypto::random(BlockSize);
    Bytes plain = Crypto::concat(rndA, rndBrot);
    // Both halves are enciphered as one 32-byte CBC message, which ties the rotated RndB to the
    // RndA block before it.
    const Bytes cryptogram = aes(key, plain, true);
    wipe(plain);
    wipe(rndBrot);
    debugHidden("-- RndB_enc     : ", rndBenc);
    debugHidden("-- RndARndB_enc : ", cryptogram);

    Bytes cardCryptogram;
    st = authenticateEV2FirstPart2(cryptogram, cardCryptogram);
    if (st == None) {
        Bytes cardPlain = aes(key, cardCryptogram, false);
        KeySource source;
        // Only a pointer is stored, so the source must not outlive `key`; it is used within this
        // call alone.
        source.key = &key;
        st = finishEV2First(cardPlain, rndA, rndB, source);
        wipe(cardPlain);
    }
    // Reached after success and failure alike, so the challenges, from which the session keys can
    // be derived, do not stay behind in either case.
    wipe(rndA);
    wipe(rndB);
    return st;
}

// The same exchange as with a host key, but deciphering, enciphering and the key derivation run in
// the given SAM, so the card key never appears here. The SAM used is the argument, which need not
// be the one assigned to the object.
DESFire::Error DESFireEV2::authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyNo, std::shared_ptr<MifareSAM> sam)
{
    // Without its SAM this form has nothing to compute with; the card is left alone.
    if (!sam) return SAMError;
    ::Log::debug("Authenticating EV2 First with diversified key (desKeyNo=%d, samKeyNo=%d, samKeyVer=%d)", cardKeyNo,
                 samKeyNo, 0);

    Bytes rndBenc;
    Error st = authenticateEV2FirstPart1(cardKeyNo, rndBenc);
    if (st != None) return st;
    // The card is asked first, so the SAM is not activated for a key number the card refuses. The
    // activation must precede samDecipher, samEncipher and the later samCMAC, which work with the
    // key it selects.
    if ((st = samActivate(*sam, samKeyNo)) != None) return st;

    Bytes rndB;
    if ((st = samDecipher(*sam, rndBenc, BlockSize, rndB)) != None) return st;
    Bytes rndBrot = Crypto::rotateLeft(rndB, 1);
    Bytes rndA = Crypto::random(BlockSize);
    Bytes plain = Crypto::concat(rndA, rndBrot);
    Bytes cryptogram;
    st = samEncipher(*sam, plain, cryptogram);
    wipe(plain);
    wipe(rndBrot);
    if (st == None) {
        debugHidden("-- RndB_enc     : ", rndBenc);
        debugHidden("-- RndARndB_enc : ", cryptogram);
        Bytes cardCryptogram;
        st = authenticateEV2FirstPart2(cryptogram, cardCryptogram);
        Bytes cardPlain;
        // A failed part 2 skips the SAM, and a failed decipherment skips finishEV2First, so `st`
        // keeps the first error until the wipes below are done.
        if (st == None) st = samDecipher(*sam, cardCryptogram, 2 * BlockSize, cardPlain);
        if (st == None) {
            KeySource source;
            source.sam = sam.get();
            st = finishEV2First(cardPlain, rndA, rndB, source);
        }
        wipe(cardPlain);
    }
    wipe(rndA);
    wipe(rndB);
    return st;
}

// Checks the card's proof and then replaces the session state as a whole. The 32 plain bytes are
// the transaction identifier (0 to 3), the rotated RndA (4 to 19) and two capability fields of 6
// bytes each.
DESFire::Error DESFireEV2::finishEV2First(const Bytes& plain, const Bytes& rndA, const Bytes& rndB,
                                          const KeySource& source)
{
    // The fixed offsets below rely on this length.
    if (plain.size() != 2 * BlockSize) return InvalidResponseSize;
    const Bytes ti(plain.begin(), plain.begin() + 4);
    Bytes rndArot(plain.begin() + 4, plain.begin() + 20);
    Bytes rndAcard = Crypto::rotateRight(rndArot, 1);
    wipe(rndArot);
    debugHex("-- TI           : ", ti);
    debugHex("-- PDCap2       : ", Bytes(plain.begin() + 20, plain.begin() + 26));
    debugHex("-- PCDCap2      : ", Bytes(plain.begin() + 26, plain.end()));
    // Only a holder of the key could recover RndA and return it rotated, so this comparison
    // authenticates the card. It comes before any derivation, and a mismatch leaves the earlier
    // session untouched.
    const bool same = rndAcard == rndA;
    wipe(rndAcard);
    if (!same) return RndAMismatch;

    // Both keys first: a failed derivation leaves the earlier session as it was.
    Bytes mac, enc;
    Error st = deriveSessionKey(true, rndA, rndB, source, mac);
    if (st == None) st = deriveSessionKey(false, rndA, rndB, source, enc);
    if (st != None) {
        wipe(mac);
        wipe(enc);
        return st;
    }
    // The old keys are overwritten first, because the move assignments would release their buffers
    // with the bytes still in them.
    wipe(m_sessionKeyMac);
    wipe(m_sessionKeyEnc);
    m_sessionKeyMac = std::move(mac);
    m_sessionKeyEnc = std::move(enc);
    m_transactionId = ti;
    m_ev2Authenticated = true;
    // The card counts from zero after this authentication as well, and any other start would make
    // the first MAC fail. The cached file modes go too, since the same file number may now mean
    // another file or other settings.
    m_commandCounter = 0;
    m_fileModes.clear();
    return None;
}

// --- session keys -------------------------------------------------------------------------------

Bytes DESFireEV2::sessionVector(bool macKey, const Bytes& rndA, const Bytes& rndB)
{
    // The result has 32 bytes: 6 of prefix, RndA 0 to 1, RndA 2 to 7 XOR RndB 0 to 5, RndB 6 to 15
    // and RndA 8 to 15 (6 + 2 + 6 + 10 + 8). The two prefixes differ in their first two bytes,
    // which is enough to give two unrelated keys from the same challenges. Challenges of another
    // length give an empty vector.
    if (rndA.size() != BlockSize || rndB.size() != BlockSize) return {};
    Bytes sv = macKey ? Bytes{0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80} : Bytes{0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80};
    sv.insert(sv.end(), rndA.begin(), rndA.begin() + 2);
    const Bytes mixed = Crypto::XOR(rndA.begin() + 2, rndB.begin(), 6);
    sv.insert(sv.end(), mixed.begin(), mixed.end());
    sv.insert(sv.end(), rndB.begin() + 6, rndB.end());
    sv.insert(sv.end(), rndA.begin() + 8, rndA.end());
    return sv;
}

DESFire::Error DESFireEV2::deriveSessionKey(bool macKey, const Bytes& rndA, const Bytes& rndB,
                                            const KeySource& source, Bytes& out)
{
    // An empty source selects the assigned SAM or, without one, the default key. deriveByRule has
    // no status to return, so a result of the wrong length is reported as SAMError.
    if (!source.key && !source.sam) {
        out = deriveByRule(macKey, rndA, rndB);
        return out.size() == BlockSize ? None : SAMError;
    }
    Bytes sv = sessionVector(macKey, rndA, rndB);
    Error st = None;
    // A SAM takes precedence over a key if both are set. The whole 16-byte CMAC of the vector
    // becomes the session key, hence the length checks in both branches.
    if (source.sam) {
        st = samCMAC(*source.sam, sv, out);
        if (st == None && out.size() != BlockSize) st = SAMError;
    } else {
        // The same line as the derivation without a SAM, where it is the same computation.
        if (!m_mifareSam && *source.key == m_defaultKey) ::Log::debug("No SAM. Using default key.");
        out = Crypto::CMAC(sv, *source.key);
        if (out.size() != BlockSize) st = UnknownError;
    }
    wipe(sv);
    return st;
}

Bytes DESFireEV2::deriveByRule(bool macKey, const Bytes& rndA, const Bytes& rndB)
{
    Bytes sv = sessionVector(macKey, rndA, rndB);
    Bytes key;
    if (m_mifareSam) {
        // An empty key is the only sign of a SAM failure for the callers, so a partial result must
        // not remain.
        if (samCMAC(*m_mifareSam, sv, key) != None || key.size() != BlockSize) wipe(key);
    } else {
        ::Log::debug("No SAM. Using default key.");
        key = Crypto::CMAC(sv, m_defaultKey);
    }
    wipe(sv);
    return key;
}

Bytes DESFireEV2::generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB) { return deriveByRule(true, rndA, rndB); }

Bytes DESFireEV2::generateSessionKeyEnc(const Bytes& rndA, const Bytes& rndB) { return deriveByRule(false, rndA, rndB); }

// --- MACs -------------------------------------------------------------------------------------

Bytes DESFireEV2::macInput(uint8_t first) const
{
    // The common start of the MAC inputs: command code or answer status, counter, transaction
    // identifier. With counter 1, a read begins BD 01 00 and then the four identifier bytes. The
    // counter keeps a recorded MAC from fitting a later command, the identifier keeps it from
    // fitting another session.
    Bytes input{first};
    put(input, m_commandCounter, 2);
    input.insert(input.end(), m_transactionId.begin(), m_transactionId.end());
    return input;
}

Bytes DESFireEV2::mact(const Bytes& input) const
{
    ::Log::debug("Data for CMAC : (%d) %s", static_cast<int>(input.size()), ::Log::cutHex(input).c_str());
    return Crypto::MACt(input, m_sessionKeyMac);
}

Bytes DESFireEV2::generateRequestMAC(uint8_t cmd) { return mact(macInput(cmd)); }

Bytes DESFireEV2::generateRequestMAC(uint8_t cmd, uint8_t arg)
{
    Bytes input = macInput(cmd);
    input.push_back(arg);
    return mact(input);
}

// The MAC must cover the same bytes in the same order and widths as encodeRequest puts on the
// wire; a change to one needs the same change in the other.
Bytes DESFireEV2::generateRequestMAC(uint8_t cmd, uint8_t fileNo, uint32_t offset, uint32_t length, const Bytes& data)
{
    Bytes input = macInput(cmd);
    input.push_back(fileNo);
    put(input, offset, 3);
    put(input, length, 3);
    input.insert(input.end(), data.begin(), data.end());
    return mact(input);
}

// The counter must already have been advanced for this answer, which decodeResponse does before it
// calls here.
Bytes DESFireEV2::generateResponseMAC(uint8_t st, const Bytes& data)
{
    Bytes input = macInput(st);
    input.insert(input.end(), data.begin(), data.end());
    return mact(input);
}

// Building a request leaves the counter alone, so it can be abandoned without losing step with the
// card.
Bytes DESFireEV2::encodeRequest(FileCommSet mode, uint8_t cmd)
{
    Bytes request{cmd};
    if (macDue(mode)) {
        const Bytes mac = generateRequestMAC(cmd);
        request.insert(request.end(), mac.begin(), mac.end());
    }
    return request;
}

Bytes DESFireEV2::encodeRequest(FileCommSet mode, uint8_t cmd, uint8_t arg)
{
    Bytes request{cmd, arg};
    if (macDue(mode)) {
        const Bytes mac = generateRequestMAC(cmd, arg);
        request.insert(request.end(), mac.begin(), mac.end());
    }
    return request;
}

Bytes DESFireEV2::encodeRequest(FileCommSet mode, uint8_t cmd, uint8_t fileNo, uint32_t offset, uint32_t length,
                                const Bytes& data)
{
    Bytes request{cmd, fileNo};
    put(request, offset, 3);
    put(request, length, 3);
    request.insert(request.end(), data.begin(), data.end());
    if (macDue(mode)) {
        const Bytes mac = generateRequestMAC(cmd, fileNo, offset, length, data);
        request.insert(request.end(), mac.begin(), mac.end());
    }
    return request;
}

// `data` is the answer without its status, which must have been 00, since that value goes into the
// MAC. With counter 0 the request was MACed over 00 00 and this answer over 01 00. `out` must be a
// different object from `data` because it is cleared first, and its content counts only when None
// is returned.
DESFire::Error DESFireEV2::decodeResponse(FileCommSet mode, const Bytes& data, Bytes& out)
{
    out.clear();
    ++m_commandCounter; // wraps from 0xFFFF to 0
    // The counter has moved by now, because plain commands are counted as well.
    if (!macDue(mode)) {
        out = data;
        return None;
    }
    if (data.size() < MacSize) return InvalidResponseSize;
    out.assign(data.begin(), data.end() - MacSize);
    const Bytes mac = generateResponseMAC(0x00, out);
    return std::equal(mac.begin(), mac.end(), data.end() - MacSize) ? None : CMACMismatch;
}

// For answers without data: `answer` still has its status in front, and just the last 8 bytes are
// compared, with a MAC over the status, counter and identifier.
DESFire::Error DESFireEV2::decodeResponse(FileCommSet mode, const Bytes& answer)
{
    ++m_commandCounter;
    if (!macDue(mode)) return None;
    if (answer.size() < MacSize) return InvalidResponseSize;
    const Bytes mac = generateResponseMAC(0x00, {});
    return std::equal(mac.begin(), mac.end(), answer.end() - MacSize) ? None : CMACMismatch;
}

// --- file operations ----------------------------------------------------------------------------

DESFire::Error DESFireEV2::accessMode(uint8_t fileNo, bool write, FileCommSet& mode)
{
    mode = Mac;
    // Outside an EV2 session the card is not asked for settings and the mode stays Mac.
    if (!m_ev2Authenticated) return None;
    auto it = m_fileModes.find(fileNo);
    if (it == m_fileModes.end()) {
        // Inside the session GetFileSettings travels in MAC mode.
        Bytes answer;
        if (transceive(encodeRequest(Mac, 0xF5, fileNo), answer) != None) return Timeout;
        // The minimum is 16 bytes: status, seven bytes of settings and the MAC. It keeps the
        // indices 1 to 3 below within the data.
        const Error st = checkResponse(answer, 1 + 7 + MacSize);
        if (st != None) return st;
        Bytes settings;
        if (const Error dst = decodeResponse(Mac, Bytes(answer.begin() + 1, answer.end()), settings)) return dst;
        const auto commSet = static_cast<FileCommSet>(settings[1] & 0x03);
        const auto rights = static_cast<uint16_t>(settings[2] | settings[3] << 8);
        // Stored only after decodeResponse has accepted the answer, so altered settings cannot
        // steer later accesses.
        it = m_fileModes.emplace(fileNo, std::make_pair(commSet, rights)).first;
    }
    const auto [commSet, rights] = it->second;
    // A free right (E) in one of the nibbles the access may use makes it plain; so does a plain
    // file.
    const int first = write ? 8 : 12;
    const bool free = ((rights >> first) & 0x0F) == 0x0E || ((rights >> 4) & 0x0F) == 0x0E;
    mode = free || commSet == Plain ? Plain : Mac;
    // An enciphered file wants Full mode, which this class does not offer: the card would take a
    // MAC-mode read and answer cipher text that passes the MAC check, so nothing is sent.
    if (mode == Mac && commSet == Full) return UnknownError;
    return None;
}

// The shared path of data and record reads; the second number is a byte length for BD and a record
// count for BB.
DESFire::Error DESFireEV2::readIn(FileCommSet mode, uint8_t cmd, uint8_t fileNo, uint32_t offset,
                                  uint32_t lengthOrCount, Bytes& data)
{
    const Bytes request = encodeRequest(mode, cmd, fileNo, offset, lengthOrCount, {});
    // The chain is bounded as every read of the card is; the MAC follows the last data frame.
    Bytes collected;
    const Error st = readChain(request, collected);
    // A failed chain returns before decodeResponse, so the counter does not move and `data` is
    // left as it was.
    if (st != None) return st;
    return decodeResponse(mode, collected, data);
}

// The decipher flag is ignored: the mode follows from the file's settings, not from the caller.
DESFire::Error DESFireEV2::readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data, bool)
{
    ::Log::debug("Reading  'Data' file   : id=%02x, offset=% 4d, size=% 4d", fileNo, static_cast<int>(offset),
                 static_cast<int>(length));
    FileCommSet mode;
    if (const Error st = accessMode(fileNo, false, mode)) return st;
    return readIn(mode, 0xBD, fileNo, offset, length, data);
}

DESFire::Error DESFireEV2::readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t length, Bytes& data,
                                       bool)
{
    ::Log::debug("Reading  'Record' file : id=%02x, size=% 4d, offset=% 2d, noOfRecords=% 2d", fileNo,
                 static_cast<int>(length), static_cast<int>(offset), static_cast<int>(count));
    FileCommSet mode;
    if (const Error st = accessMode(fileNo, false, mode)) return st;
    // The card gets the number of records; `length` appears only in the log line.
    return readIn(mode, 0xBB, fileNo, offset, count, data);
}

// Builds and MACs the request as a whole and only then cuts it into frames, so the MAC may be
// split between two of them. For 100 data bytes with a MAC the request has 8 + 100 + 8 = 116
// bytes, sent as 60 and then AF with the remaining 56.
DESFire::Error DESFireEV2::writeIn(FileCommSet mode, uint8_t cmd, uint8_t fileNo, uint32_t offset, const Bytes& data)
{
    const Bytes request = encodeRequest(mode, cmd, fileNo, offset, static_cast<uint32_t>(data.size()), data);
    // The first frame is the first 60 bytes of the whole request, MAC included; then AF and at
    // most 59 more each.
    size_t sent = 0;
    Bytes answer;
    // The request has at least its 8 header bytes, so the loop runs at least once even for empty
    // data. checkResponse refuses an empty answer, which makes answer[0] below valid.
    while (sent < request.size()) {
        Bytes frame;
        if (sent > 0) frame.push_back(AdditionalFrame);
        const size_t n = std::min(MaxFrame - frame.size(), request.size() - sent);
        frame.insert(frame.end(), request.begin() + sent, request.begin() + sent + n);
        sent += n;
        if (transceive(frame, answer) != None) return Timeout;
        const Error st = checkResponse(answer, 1);
        // An error ends the write at once with the counter unchanged; AF only means that the card
        // expects the next frame.
        if (st != None && st != AdditionalFrame) return st;
    }
    // All bytes are out and the card still asks for more: the write is not complete, whatever
    // else the answer says. With a session the MAC check below reports it.
    if (!macDue(mode) && answer[0] == AdditionalFrame) {
        ++m_commandCounter;
        return AdditionalFrame;
    }
    return decodeResponse(mode, answer);
}

// The encipher and MAC arguments are ignored. The mode comes from the file's settings, and a MAC
// is computed here from the session key.
DESFire::Error DESFireEV2::writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool, bool, const Bytes&)
{
    ::Log::debug("Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileNo, static_cast<int>(data.size()),
                 static_cast<int>(offset));
    FileCommSet mode;
    if (const Error st = accessMode(fileNo, true, mode)) return st;
    return writeIn(mode, 0x3D, fileNo, offset, data);
}

DESFire::Error DESFireEV2::writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool, bool)
{
    ::Log::debug("Writing  'Record' file : id=%02x, size=% 4d, offset=%d", fileNo, static_cast<int>(data.size()),
                 static_cast<int>(offset));
    FileCommSet mode;
    if (const Error st = accessMode(fileNo, true, mode)) return st;
    return writeIn(mode, 0x3B, fileNo, offset, data);
}

// One exchange for the commands whose answer holds nothing but a status and a MAC.
DESFire::Error DESFireEV2::shortMac(const Bytes& request)
{
    Bytes answer;
    if (transceive(request, answer) != None) return Timeout;
    const Error st = checkResponse(answer, 1 + MacSize);
    // 0C (nothing to commit) and errors carry no MAC and do not count.
    if (st != None) return st;
    // A lone 00 also gets here, since checkResponse passes single bytes on; where a MAC is due,
    // decodeResponse refuses it as too short.
    return decodeResponse(Mac, answer);
}

DESFire::Error DESFireEV2::clearRecordFile(uint8_t fileNo)
{
    ::Log::debug("Clear record file (fileId=%02x)", fileNo);
    return shortMac(encodeRequest(Mac, 0xEB, fileNo));
}

// NoChanges from the card is handed on as the result, so a caller has to tell it apart from a real
// failure.
DESFire::Error DESFireEV2::commitTransaction()
{
    ::Log::debug("Commit transaction.");
    return shortMac(encodeRequest(Mac, 0xC7));
}

DESFire::Error DESFireEV2::abortTransaction()
{
    ::Log::debug("Abort transaction.");
    return shortMac(encodeRequest(Mac, 0xA7));
}

} // namespace NFC
