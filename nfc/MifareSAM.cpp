/*
 * Drives a MIFARE SAM in a contact slot: it builds the APDUs, judges the status words and does the
 * host's half of the cryptography. Every APDU leaves through `exchange`, called directly, by
 * `command` for a single frame or by `chain` for long data. Host authentication runs in steps that
 * hand random numbers on to each other, and its outcome is kept in `m_unlocked`. Methods that talk
 * to the SAM report a local error or the SAM's own status word as the error code. Authentications
 * and key changes hold a `SensitiveExchange` while their frames are out.
 */
#include "nfc/MifareSAM.h"

#include "nfc/NFCCrypto.h"
#include "nfc/SensitiveExchange.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace NFC {

namespace {

// The left operand is taken by value and returned, so nested calls build a frame piece by piece
// without altering the caller's buffers.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The range must lie inside `data`; it is not tested here. Callers check the length first, as
// `hostPart2` asks for 24 bytes before it takes 16 from offset 8.
Bytes slice(const Bytes& data, size_t from, size_t n)
{
    return Bytes(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + n));
}

// Random numbers and session keys do not outlive the authentication that made them.
void wipe(Bytes& data) { std::fill(data.begin(), data.end(), 0); }

// `generateSessionKey` has one branch for 16 bytes and treats every other length as 24, so a host
// key has to pass this test before the exchange starts.
bool av2KeyLength(const Bytes& key) { return key.size() == 16 || key.size() == 24; }

// One fresh cipher object per operation: every step starts from a zero vector.
Bytes aesEncrypt(const Bytes& key, const Bytes& data) { return Crypto(Crypto::CBC_AES128, key).encrypt(data); }
Bytes aesDecrypt(const Bytes& key, const Bytes& data) { return Crypto(Crypto::CBC_AES128, key).decrypt(data); }

} // namespace

// "MIFARE Plus SAM" and "MIFARE SAM AV30" in their historical bytes.
const Bytes MifareSAM::ExpectedATR_AV2{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                                       0x03, 0x83, 0x4D, 0x49, 0x46, 0x41, 0x52, 0x45, 0x20, 0x50,
                                       0x6C, 0x75, 0x73, 0x20, 0x53, 0x41, 0x4D, 0x3B};
const Bytes MifareSAM::ExpectedATR_AV3{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                                       0x07, 0x83, 0x4D, 0x49, 0x46, 0x41, 0x52, 0x45, 0x20, 0x53,
                                       0x41, 0x4D, 0x20, 0x41, 0x56, 0x33, 0x30, 0x11};

MifareSAM::MifareSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr) : SAM(std::move(channel), atr, SAM::Mifare)
{
}

// --- framing -----------------------------------------------------------------------------------

MifareSAM::ErrorCode MifareSAM::exchange(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes* data, bool le,
                                         Bytes* response, int& sw, uint16_t leValue)
{
    // Cleared first, so a transport failure leaves 0 and not a status word from an earlier
    // command.
    sw = 0;
    if (!m_iso7816) return TransmitFailed;
    Driver::APDUHeader header;
    // The logical channel goes into the low bits of the class byte: channel 2 gives CLA 0x82.
    header.cla = static_cast<uint8_t>(0x80 | logicalChannel());
    header.ins = ins;
    header.p1 = p1;
    header.p2 = p2;
    header.lc = data ? static_cast<uint16_t>(data->size()) : 0;
    header.lePresent = le;
    header.le = leValue;
    // An empty buffer is handed over as no data at all, in step with the Lc of 0 set above.
    const Bytes* sent = (data && !data->empty()) ? data : nullptr;
    Bytes scratch;
    // A caller that does not want the answer passes null, and `scratch` takes it instead. Success
    // here means only that the exchange took place; the status word is still the caller's to
    // judge.
    if (!m_iso7816->exchangeAPDU(header, sent, response ? response : &scratch, sw)) return TransmitFailed;
    return Success;
}

// Single-frame command in which any status word but the expected one is an error. Steps that must
// be continued expect 0x90AF, so a SAM that answers 90 00 there yields the code 0x9000 and the
// sequence stops.
MifareSAM::ErrorCode MifareSAM::command(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes* data, bool le,
                                        Bytes* response, int expected)
{
    int sw = 0;
    const ErrorCode st = exchange(ins, p1, p2, data, le, response, sw);
    if (st != Success) return st;
    if (sw == expected) return Success;
    return unexpected(sw);
}

// Passes a status word on as an error code: 0x6982 stays 0x6982, which `errorToStr` can look up,
// while 0 and 0x16982 both become TransmitFailed.
MifareSAM::ErrorCode MifareSAM::unexpected(int sw)
{
    // A SAM always ends its answer with a status word; 00 00 is none, and cut to 16 bits a
    // larger value could become 0 as well: either way no valid answer came back.
    if (sw <= 0 || sw > 0xFFFF) return TransmitFailed;
    return static_cast<ErrorCode>(sw);
}

// --- identity and protocol -----------------------------------------------------------------------

bool MifareSAM::check()
{
    // A complete version answer doubles as the sign of life, so an answer that is too short fails
    // the check as well.
    Version version;
    return getVersion(version) == Success;
}

// The order matters: the SAM is told to switch first, and only then is the reader set to the new
// protocol. Reversed, the request would go out with settings the SAM does not use yet. PCK is the
// XOR of the bytes before it: FF ^ 11 ^ 18 = F6.
bool MifareSAM::setDefaultPPS()
{
    if (!m_iso7816) return false;
    Bytes answer;
    // PPSS, PPS0 (T=1, PPS1 follows), PPS1 (Fi/Di 0x18), PCK. Some SAMs answer a PPS that
    // differs from the request and still switch: the answer is not examined.
    if (!m_iso7816->transceive({0xFF, 0x11, 0x18, 0xF6}, answer)) return false;
    Driver::CommSettings settings;
    settings.protocol = 1;
    settings.commCode = 5;
    const uint8_t t1[7] = {0x18, 0x00, 0x00, 0x43, 0x00, 0xFE, 0x00};
    std::copy(t1, t1 + 7, settings.protocolData);
    return m_iso7816->setCommSettings(settings);
}

MifareSAM::ErrorCode MifareSAM::getVersion(Version& version)
{
    Bytes answer;
    const ErrorCode st = command(0x60, 0x00, 0x00, nullptr, true, &answer);
    if (st != Success) return st;
    // The layout takes 14 + 7 + 5 + 5 = 31 bytes; anything beyond is ignored. The test comes
    // before the first assignment, so a short answer leaves `version` as it was.
    if (answer.size() < 31) return WrongSize;
    // The order of this table is the byte order of the answer: seven hardware bytes, then seven
    // software bytes, so answer[7] lands in `swVendorID`. Moving an entry would mix up fields
    // without any error.
    uint8_t* fields[14] = {&version.hwVendorID,    &version.hwType,         &version.hwSubType,
                           &version.hwMajorVersion, &version.hwMinorVersion, &version.hwStorageSize,
                           &version.hwProtocol,    &version.swVendorID,     &version.swType,
                           &version.swSubType,     &version.swMajorVersion, &version.swMinorVersion,
                           &version.swStorageSize, &version.swProtocol};
    for (size_t i = 0; i < 14; ++i) *fields[i] = answer[i];
    version.uid = slice(answer, 14, 7);
    version.batchNo = slice(answer, 21, 5);
    version.productionDay = answer[26];
    version.productionMonth = answer[27];
    version.productionYear = answer[28];
    version.reserved = answer[29];
    version.mode = answer[30];
    return Success;
}

MifareSAM::ErrorCode MifareSAM::killAuthentication() { return command(0xCA, 0x00, 0x00, nullptr, false, nullptr); }

// --- AV2 host authentication and LockUnlock ------------------------------------------------------

// Every step of a host authentication runs hidden from the traces: the SAM's plain Rnd2 and
// the MACs and cryptograms under the host key give the session key to anyone who holds or
// guesses that key.
MifareSAM::ErrorCode MifareSAM::hostPart1(uint8_t ins, uint8_t p1, const Bytes& data, Bytes& rnd2)
{
    SensitiveExchange hide;
    const ErrorCode st = command(ins, p1, 0x00, &data, true, &rnd2, 0x90AF);
    if (st != Success) return st;
    // Exactly 12 bytes are needed: `generateSessionKey` reads Rnd2 up to index 11, and `MACt` has
    // room for just four more bytes in its 16-byte block.
    return rnd2.size() == 12 ? Success : WrongSize;
}

MifareSAM::ErrorCode MifareSAM::hostPart2(uint8_t ins, const Bytes& cryptogram, Bytes& encRndB)
{
    SensitiveExchange hide;
    Bytes answer;
    const ErrorCode st = command(ins, 0x00, 0x00, &cryptogram, true, &answer, 0x90AF);
    if (st != Success) return st;
    // Eight bytes of MAC and sixteen of encrypted RndB; the slice below relies on both being
    // there.
    if (answer.size() < 24) return WrongSize;
    // Bytes 0 to 7 are the SAM's own MAC over Rnd1: not checked, the RndA comparison at the end
    // proves the SAM's key.
    encRndB = slice(answer, 8, 16);
    return Success;
}

MifareSAM::ErrorCode MifareSAM::hostPart3(uint8_t ins, const Bytes& cryptogram, Bytes& answer)
{
    SensitiveExchange hide;
    return command(ins, 0x00, 0x00, &cryptogram, true, &answer);
}

// Common second half of `authenticateHost` and `lockUnlock`, run after part 1 has delivered Rnd2.
// The first frame is an 8-byte MAC followed by the 12-byte Rnd1, 20 bytes in all. `macSuffix` has
// to describe the same request that part 1 sent, because the MAC covers it.
MifareSAM::ErrorCode MifareSAM::hostFinish(uint8_t ins, const Bytes& key, const Bytes& rnd2, const Bytes& macSuffix)
{
    Bytes rnd1 = Crypto::random(12);
    const Bytes part2 = cat(MACt(cat(rnd2, macSuffix), key), rnd1);
    Bytes encRndB;
    ErrorCode st = hostPart2(ins, part2, encRndB);
    if (st != Success) return st;

    // Only possible now: the key depends on both random numbers, and the SAM has just accepted the
    // MAC made with the host key. Rnd1 is not needed after this.
    Bytes sessionKey = generateSessionKey(key, rnd1, rnd2);
    wipe(rnd1);
    Bytes rndA = Crypto::random(16);
    const Bytes part3 = calculateEncHost(sessionKey, encRndB, rndA);
    Bytes answer;
    st = hostPart3(ins, part3, answer);
    // A good status word is not enough: the SAM must also return our RndA under the session key.
    // Anything that does not decipher to the same 16 bytes ends as RndAMismatch.
    if (st == Success) {
        Bytes rndA2 = calculateRndA(sessionKey, answer);
        if (rndA2 != rndA) st = RndAMismatch;
        wipe(rndA2);
    }
    wipe(rndA);
    wipe(sessionKey);
    return st;
}

// The key parameter is unnamed because this step sends only the key's number and version with the
// host mode; the key itself first comes into play in the MAC of part 2.
MifareSAM::ErrorCode MifareSAM::authenticateHostPart1(const Bytes&, uint8_t keyNo, uint8_t keyVer, uint8_t hostMode,
                                                      Bytes& rnd2)
{
    return hostPart1(0xA4, 0x00, {keyNo, keyVer, hostMode}, rnd2);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2(const Bytes& cryptogram, Bytes& encRndB)
{
    return hostPart2(0xA4, cryptogram, encRndB);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart3(const Bytes& cryptogram, Bytes& answer)
{
    return hostPart3(0xA4, cryptogram, answer);
}

MifareSAM::ErrorCode MifareSAM::authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer)
{
    // Dropped before even the key length is checked, so any failed attempt also ends an earlier
    // unlocked state.
    m_unlocked = false;
    if (!av2KeyLength(key)) return BadKeyLength;
    Bytes rnd2;
    ErrorCode st = authenticateHostPart1(key, keyNo, keyVer, 0x00, rnd2);
    if (st != Success) return st;
    // The empty suffix agrees with host mode 0x00 sent in part 1: `MACt` fills the four bytes
    // after Rnd2 with zeros.
    st = hostFinish(0xA4, key, rnd2, {});
    if (st == Success) m_unlocked = true;
    return st;
}

// `switchToAV2` takes precedence over `lock`. It sends P1 0x03 with five data bytes; a lock sends
// P1 0x01 and an unlock P1 0x00, both with just the key number and version.
MifareSAM::ErrorCode MifareSAM::lockUnlockPart1(const Bytes&, uint8_t keyNo, uint8_t keyVer, Bytes& rnd2,
                                                bool switchToAV2, bool lock)
{
    Bytes data{keyNo, keyVer};
    uint8_t p1 = 0x00;
    if (switchToAV2) {
        p1 = 0x03;
        data.insert(data.end(), {0x00, 0x00, 0x00});
    } else if (lock) {
        p1 = 0x01;
    }
    return hostPart1(0x10, p1, data, rnd2);
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart2(const Bytes& cryptogram, Bytes& encRndB)
{
    return hostPart2(0x10, cryptogram, encRndB);
}

MifareSAM::ErrorCode MifareSAM::lockUnlockPart3(const Bytes& cryptogram, Bytes& answer)
{
    return hostPart3(0x10, cryptogram, answer);
}

MifareSAM::ErrorCode MifareSAM::lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool switchToAV2,
                                           bool lock)
{
    m_unlocked = false;
    if (!av2KeyLength(key)) return BadKeyLength;
    Bytes rnd2;
    ErrorCode st = lockUnlockPart1(key, keyNo, keyVer, rnd2, switchToAV2, lock);
    if (st != Success) return st;
    // The MAC also covers what the command asks for, so a lock cannot be replayed as an unlock.
    Bytes suffix;
    // The first suffix byte repeats the P1 chosen in `lockUnlockPart1`, so the two places must
    // change together. After zero filling, a lock is covered as 01 00 00 00 and an unlock as 00 00
    // 00 00.
    if (switchToAV2)
        suffix = {0x03, 0x00, 0x00, 0x00};
    else if (lock)
        suffix = {0x01};
    st = hostFinish(0x10, key, rnd2, suffix);
    // A lock that succeeds has authenticated the host too, but what it leaves behind is a locked
    // SAM, hence the negation.
    if (st == Success) m_unlocked = !lock;
    return st;
}

// --- AV1-mode host authentication --------------------------------------------------------------

MifareSAM::ErrorCode MifareSAM::authenticateHostPart1AV1mode(const Bytes&, uint8_t keyNo, uint8_t keyVer,
                                                             Bytes& encRndB)
{
    // The length of the encrypted RndB is not judged here, since it depends on the cipher; part 2
    // does that after deciphering.
    const Bytes data{keyNo, keyVer};
    SensitiveExchange hide;
    return command(0xA4, 0x00, 0x00, &data, true, &encRndB, 0x90AF);
}

MifareSAM::ErrorCode MifareSAM::authenticateHostPart2AV1mode(const Bytes& key, const Bytes& encRndB, Bytes& sessionKey)
{
    // A key of equal halves is single DES in 3DES form; any other 16-byte key is AES-128.
    const Crypto::Mode mode = isSingleDESKey(key) ? Crypto::CBC_3DES : Crypto::CBC_AES128;
    // Whole cipher blocks only: the 3DES path would decipher a short answer into a RndB too
    // short for the session key.
    Bytes rndB = Crypto(mode, key).decrypt(encRndB);
    if (rndB.empty() || rndB.size() % 8 != 0) {
        wipe(rndB);
        return WrongSize;
    }
    // RndA takes the length of RndB: 8 bytes each make a 16-byte cryptogram, 16 bytes each make
    // 32. The size test above also guarantees the four leading and trailing bytes that the session
    // key takes from each.
    Bytes rndA = Crypto::random(rndB.size());
    Bytes rotated = rndB;
    // AV1 mode turns RndB by one byte, where the AV2 exchange in `calculateEncHost` turns it by
    // two.
    rotateLeft(rotated, 1);
    Bytes plain = cat(rndA, rotated);
    const Bytes cryptogram = Crypto(mode, key).encrypt(plain);
    wipe(plain);
    wipe(rotated);

    Bytes answer;
    ErrorCode st;
    {
        // The inner scope limits the hiding to this exchange; what follows is local computation.
        SensitiveExchange hide;
        st = command(0xA4, 0x00, 0x00, &cryptogram, true, &answer);
    }
    if (st == Success) {
        // The answer holds RndA turned left by one byte, so turning it back must give our own
        // value. `sessionKey` is written only after that match and keeps its old content on
        // failure.
        Bytes rndA2 = Crypto(mode, key).decrypt(answer);
        rotateRight(rndA2, 1);
        if (rndA2 == rndA)
            sessionKey = generateSessionKeyAV1mode(key, rndA, rndB);
        else
            st = RndAMismatch;
        wipe(rndA2);
    }
    wipe(rndA);
    wipe(rndB);
    return st;
}

MifareSAM::ErrorCode MifareSAM::authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer,
                                                        Bytes& sessionKey)
{
    m_unlocked = false;
    // Stricter than the AV2 check: a 24-byte key is refused here, because only the 16-byte forms
    // of 3DES and AES-128 are told apart in part 2.
    if (key.size() != 16) return BadKeyLength;
    Bytes encRndB;
    ErrorCode st = authenticateHostPart1AV1mode(key, keyNo, keyVer, encRndB);
    if (st != Success) return st;
    st = authenticateHostPart2AV1mode(key, encRndB, sessionKey);
    if (st == Success) m_unlocked = true;
    return st;
}

// --- key entries and counters ----------------------------------------------------------------

namespace {

// Lays out an entry for both change commands: the three keys, then 13 bytes of settings. `extSET`
// has to stay last, because the AV1 variant removes it with a single `pop_back`.
Bytes keyEntryBytes(const MifareSAM::KeyEntry& e)
{
    Bytes data;
    data.insert(data.end(), e.keyA.begin(), e.keyA.end());
    data.insert(data.end(), e.keyB.begin(), e.keyB.end());
    data.insert(data.end(), e.keyC.begin(), e.keyC.end());
    // The AID most significant byte first, and SET high byte first. The SAM reads the SET low
    // byte first, as it answers a read, so the value lands with its two bytes exchanged: a
    // key-store SET holds them exchanged already (see the README's key-store section).
    data.push_back(static_cast<uint8_t>(e.DF_AID >> 16));
    data.push_back(static_cast<uint8_t>(e.DF_AID >> 8));
    data.push_back(static_cast<uint8_t>(e.DF_AID));
    data.push_back(e.DF_KeyNo);
    data.push_back(e.keyNoCEK);
    data.push_back(e.keyVCEK);
    data.push_back(e.refNoKUC);
    // For example, SET 0x0020 leaves as 00 20, and `getKeyEntry` reads these two bytes back as
    // 0x2000. An entry that was read and is to be written again therefore needs its SET bytes
    // exchanged first.
    data.push_back(static_cast<uint8_t>(e.SET >> 8));
    data.push_back(static_cast<uint8_t>(e.SET));
    data.push_back(e.va);
    data.push_back(e.vb);
    data.push_back(e.vc);
    data.push_back(e.extSET);
    return data;
}

} // namespace

// The answer holds settings only, so `keyA`, `keyB` and `keyC` keep whatever the caller had in
// them. On any error the whole entry is left as it was.
MifareSAM::ErrorCode MifareSAM::getKeyEntry(int keyNo, KeyEntry& entry)
{
    Bytes a;
    const ErrorCode st = command(0x64, static_cast<uint8_t>(keyNo), 0x00, nullptr, true, &a);
    if (st != Success) return st;
    if (a.size() < 12) return WrongSize;
    entry.va = a[0];
    entry.vb = a[1];
    entry.vc = a[2];
    entry.DF_AID = (uint32_t(a[3]) << 16) | (uint32_t(a[4]) << 8) | a[5];
    entry.DF_KeyNo = a[6];
    entry.keyNoCEK = a[7];
    entry.keyVCEK = a[8];
    entry.refNoKUC = a[9];
    entry.SET = static_cast<uint16_t>(a[10] | (a[11] << 8));
    // The thirteenth byte is optional. Without it `extSET` becomes 0, which `keyClass` reports as
    // "Host".
    entry.extSET = a.size() > 12 ? a[12] : 0;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::changeKeyEntry(int keyNo, const KeyEntry& entry)
{
    Bytes data = keyEntryBytes(entry);
    ErrorCode st;
    {
        // The three keys travel in the clear: neither the channel trace nor the reader's frame
        // log may show them.
        SensitiveExchange hide;
        st = command(0xC1, static_cast<uint8_t>(keyNo), 0xFF, &data, false, nullptr);
    }
    // Wiped after the exchange and before returning, whatever the SAM answered, since the buffer
    // holds all three keys.
    wipe(data);
    return st;
}

// Needs the session key from `authenticateHostAV1mode`. After the keys come 12 bytes of settings,
// 2 of CRC and 2 zeros: 16 bytes, so keys that fill whole 8-byte blocks leave the plain text a
// multiple of the 3DES block.
MifareSAM::ErrorCode MifareSAM::changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry, const Bytes& sessionKey)
{
    Bytes plain = keyEntryBytes(entry);
    plain.pop_back(); // no extended settings in the AV1 entry
    // Computed before the two zeros are added, so it covers the entry alone. It is appended low
    // byte first: 0x1234 goes out as 34 12.
    const uint16_t crc = crc16(plain);
    plain.push_back(static_cast<uint8_t>(crc));
    plain.push_back(static_cast<uint8_t>(crc >> 8));
    plain.push_back(0x00);
    plain.push_back(0x00);
    // Always 3DES, whichever cipher the AV1 authentication ran with.
    const Bytes cipher = Crypto(Crypto::CBC_3DES, sessionKey).encrypt(plain);
    wipe(plain);
    // The new keys under the session key: as secret as the keys themselves.
    SensitiveExchange hide;
    return command(0xC1, static_cast<uint8_t>(keyNo), 0xFF, &cipher, false, nullptr);
}

// Only the low four bits of the number are used, so 0x12 reads counter 2. Both 32-bit values
// arrive low byte first: 10 27 00 00 is 0x2710, or 10000.
MifareSAM::ErrorCode MifareSAM::getKUCEntry(int refNo, KUCEntry& entry)
{
    Bytes a;
    const ErrorCode st = command(0x6C, static_cast<uint8_t>(refNo & 0x0F), 0x00, nullptr, true, &a);
    if (st != Success) return st;
    if (a.size() < 10) return WrongSize;
    entry.limit = uint32_t(a[0]) | (uint32_t(a[1]) << 8) | (uint32_t(a[2]) << 16) | (uint32_t(a[3]) << 24);
    entry.keyNoCKUC = a[4];
    entry.keyVCKUC = a[5];
    entry.curVal = uint32_t(a[6]) | (uint32_t(a[7]) << 8) | (uint32_t(a[8]) << 16) | (uint32_t(a[9]) << 24);
    return Success;
}

// Sends six bytes: the limit, low byte first, then the number and version of the key. `curVal` is
// not part of them, so a changed current value in `entry` has no effect.
MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int refNo, const KUCEntry& entry)
{
    const Bytes data{static_cast<uint8_t>(entry.limit),       static_cast<uint8_t>(entry.limit >> 8),
                     static_cast<uint8_t>(entry.limit >> 16), static_cast<uint8_t>(entry.limit >> 24),
                     entry.keyNoCKUC,                         entry.keyVCKUC};
    return changeKUCEntry(refNo, data);
}

MifareSAM::ErrorCode MifareSAM::changeKUCEntry(int refNo, const Bytes& data)
{
    // The whole reference byte, unlike the read, which keeps the low four bits.
    return command(0xCC, static_cast<uint8_t>(refNo), 0x80, &data, false, nullptr);
}

MifareSAM::ErrorCode MifareSAM::getRandom(int& value)
{
    Bytes a;
    int sw = 0;
    // Goes through `exchange` rather than `command` because it has to ask for exactly four bytes
    // with its own Le; the status word is then judged by hand.
    ErrorCode st = exchange(0x84, 0x00, 0x00, nullptr, true, &a, sw, 4);
    if (st != Success) return st;
    if (sw != 0x9000) return unexpected(sw);
    if (a.size() < 4) return WrongSize;
    // First byte highest: 00 00 01 02 gives 258. With a 32-bit int, a first byte of 0x80 or more
    // makes the number negative, so callers must not take it as an index unchanged.
    value = static_cast<int>((uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3]);
    // A second draw, whose outcome does not matter, so the number handed out is not the
    // SAM's latest.
    Bytes again;
    exchange(0x84, 0x00, 0x00, nullptr, true, &again, sw, 4);
    return Success;
}

// --- offline keys, PICC authentication and key change ----------------------------------------

MifareSAM::ErrorCode MifareSAM::activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput)
{
    const Bytes data = cat({keyNo, keyVer}, divInput);
    // P1 tells the SAM whether a diversification input follows the two key bytes, so it is derived
    // from the same buffer that was appended.
    return command(0x01, divInput.empty() ? 0x00 : 0x01, 0x00, &data, false, nullptr);
}

MifareSAM::ErrorCode MifareSAM::loadInitVector(const Bytes& iv) { return command(0x71, 0x00, 0x00, &iv, false, nullptr); }

MifareSAM::ErrorCode MifareSAM::authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB,
                                                      const Bytes& divInput, Bytes& out, uint8_t keyVer)
{
    Bytes data = cat({keyNo, keyVer}, encRndB);
    // Bit 0 of `authMode` decides whether the diversification input is sent, and the same byte
    // goes out as P1. With the bit clear `divInput` is ignored; with it set, the caller must
    // supply one.
    if (authMode & 0x01) data = cat(data, divInput);
    // The card's and the SAM's cryptograms of a PICC authentication stay out of the traces.
    SensitiveExchange hide;
    const ErrorCode st = command(0x0A, authMode, 0x00, &data, true, &out, 0x90AF);
    if (st != Success) return st;
    return out.size() >= 16 ? Success : WrongSize;
}

// Finishes what `authenticatePICCPart1` began: that step accepts only 90 AF, which leaves the SAM
// waiting for the card's answer. No response data is requested here, so the status word is the
// whole result.
MifareSAM::ErrorCode MifareSAM::authenticatePICCPart2(const Bytes& piccAnswer)
{
    SensitiveExchange hide;
    return command(0x0A, 0x00, 0x00, &piccAnswer, false, nullptr);
}

MifareSAM::ErrorCode MifareSAM::changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey,
                                              uint8_t keyNumCur, uint8_t keyVerCur, uint8_t keyNumNew,
                                              uint8_t keyVerNew, const Bytes& divInput, Bytes& cryptogram)
{
    // The current key comes first, then the new one; swapping the pairs would ask for the opposite
    // change.
    const Bytes data = cat({keyNumCur, keyVerCur, keyNumNew, keyVerNew}, divInput);
    // Key number in the low four bits, the master key flag in bit 4: key 3 gives 0x03, or 0x13 as
    // a master key.
    const uint8_t p2 = static_cast<uint8_t>((desKeyNum & 0x0F) | (isMasterKey ? 0x10 : 0x00));
    // The answer is the card's ChangeKey cryptogram.
    SensitiveExchange hide;
    return command(0xC4, keyCompMethod, p2, &data, true, &cryptogram);
}

MifareSAM::ErrorCode MifareSAM::encipherOfflineData(const Bytes& plain, Bytes& cipher)
{
    // The padding brings the data to whole 16-byte blocks, and `decipherOfflineData` takes it off
    // again with the same block size.
    const Bytes data = Crypto::pad(plain, 16);
    return command(0x0E, 0x00, 0x00, &data, true, &cipher);
}

// Deciphers into a local buffer first, so `plain` changes only once the SAM has reported success.
MifareSAM::ErrorCode MifareSAM::decipherOffline(const Bytes& cipher, Bytes& plain, bool unpad)
{
    Bytes answer;
    const ErrorCode st = command(0x0D, 0x00, 0x00, &cipher, true, &answer);
    if (st != Success) return st;
    plain = unpad ? Crypto::unpad(answer, 16) : answer;
    return Success;
}

MifareSAM::ErrorCode MifareSAM::decipherOfflineData(const Bytes& cipher, Bytes& plain)
{
    return decipherOffline(cipher, plain, true);
}

// Returns every deciphered byte, for data whose end is not marked by the padding that
// `encipherOfflineData` adds.
MifareSAM::ErrorCode MifareSAM::decipherOfflineDataWhole(const Bytes& cipher, Bytes& plain)
{
    return decipherOffline(cipher, plain, false);
}

// --- chained commands ------------------------------------------------------------------------

MifareSAM::ErrorCode MifareSAM::chain(uint8_t ins, const Bytes& prefix, const Bytes& data, size_t chunk,
                                      const std::function<Frame(bool last)>& shape, Bytes* out, bool append)
{
    // With a chunk of 100, 250 bytes go out as 100, 100 and 50. Empty data sends no frame, returns
    // Success and leaves `out` alone.
    for (size_t pos = 0; pos < data.size();) {
        const size_t n = std::min(chunk, data.size() - pos);
        // Known before sending, because the last frame carries different parameters. An exact
        // multiple needs no empty closing frame: of 200 bytes in chunks of 100, the second frame
        // is already the last.
        const bool last = pos + n == data.size();
        // The prefix (a size) goes in front of the first frame's share of the data.
        const Bytes frame = cat(pos == 0 ? prefix : Bytes{}, slice(data, pos, n));
        const Frame f = shape(last);
        Bytes answer;
        int sw = 0;
        const ErrorCode st = exchange(ins, f.p1, f.p2, &frame, f.le, &answer, sw);
        if (st != Success) return st;
        // Appending adds to what the buffer already holds, so the caller passes it empty. The
        // answer is stored before the status word is judged, so after an error `out` may hold part
        // of a result.
        if (out && append)
            out->insert(out->end(), answer.begin(), answer.end());
        else if (out)
            *out = answer;
        // Both words are accepted on every frame, first or last; any other one ends the chain at
        // once.
        if (sw != 0x9000 && sw != 0x90AF) return unexpected(sw);
        pos += n;
    }
    return Success;
}

MifareSAM::ErrorCode MifareSAM::generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength)
{
    // Each frame's answer replaces the MAC: the last one's stays.
    return chain(0x7C, {}, data, MACChunk, [&](bool last) {
        // Only the last frame asks for an answer and carries the MAC length, cut to five bits: 8
        // goes out as P2 0x08. The frames before it are marked as continued with P1 0xAF.
        return last ? Frame{0x00, static_cast<uint8_t>(macLength & 0x1F), true} : Frame{0xAF, 0x00, false};
    }, &mac, false);
}

// The SAM makes the comparison. There is no MAC parameter, so the MAC has to be inside `data`, and
// a refusal comes back as the SAM's status word.
MifareSAM::ErrorCode MifareSAM::verifyMAC(const Bytes& data, uint8_t macLength)
{
    return chain(0x5C, {}, data, MACChunk, [&](bool last) {
        return last ? Frame{0x00, static_cast<uint8_t>(macLength & 0x1F), false} : Frame{0xAF, 0x00, false};
    }, nullptr, false);
}

MifareSAM::ErrorCode MifareSAM::encipherData(const Bytes& plain, Bytes& cipher, int offset)
{
    // The offset is cut to four bits and repeated on every frame. Each frame also requests its own
    // share of the cipher text, which is why the answers are appended.
    const uint8_t p2 = static_cast<uint8_t>(offset & 0x0F);
    return chain(0xED, {}, plain, EncipherChunk, [&](bool last) { return Frame{last ? uint8_t{0x00} : uint8_t{0xAF}, p2, true}; },
                 &cipher, true);
}

MifareSAM::ErrorCode MifareSAM::decipherData(const Bytes& cipher, Bytes& plain, uint64_t plainSize)
{
    // The length is sent in three bytes, low byte first: 300 becomes 2C 01 00. Higher bits are
    // dropped, so the size must stay below 2^24. It comes on top of the first chunk, making that
    // frame three bytes longer.
    const Bytes size{static_cast<uint8_t>(plainSize), static_cast<uint8_t>(plainSize >> 8),
                     static_cast<uint8_t>(plainSize >> 16)};
    // P1 stays 00 on every frame here, unlike the encipher chain.
    return chain(0xDD, size, cipher, DecipherChunk, [](bool) { return Frame{0x00, 0x00, true}; }, &plain, true);
}

// --- static helpers ----------------------------------------------------------------------------

Bytes MifareSAM::generateSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2)
{
    // Builds one 16-byte block: five bytes of each random number from `a`, the XOR of five bytes
    // of both from `x`, then the tag. For a = 7 that reads indexes 7 to 11, the end of the 12-byte
    // numbers.
    auto sv = [&](size_t a, size_t x, uint8_t tag) {
        Bytes v = slice(rnd1, a, 5);
        v = cat(v, slice(rnd2, a, 5));
        v = cat(v, XOR(rnd1.begin() + static_cast<long>(x), rnd2.begin() + static_cast<long>(x), 5));
        v.push_back(tag);
        return v;
    };
    if (key.size() == 16) {
        Bytes sv1 = sv(7, 0, 0x91);
        Bytes out = aesEncrypt(key, sv1);
        wipe(sv1);
        return out;
    }
    // A 24-byte key needs 24 bytes of session key, more than one block gives. Two blocks are
    // encrypted, and the second half of the first is XORed with the first half of the second: 8 +
    // 8 + 8 bytes.
    Bytes sv1 = sv(7, 0, 0x93), sv2 = sv(6, 1, 0x94);
    Bytes e1 = aesEncrypt(key, sv1), e2 = aesEncrypt(key, sv2);
    Bytes out = slice(e1, 0, 8);
    out = cat(out, XOR(e1.begin() + 8, e2.begin(), 8));
    out = cat(out, slice(e2, 8, 8));
    wipe(sv1);
    wipe(sv2);
    wipe(e1);
    wipe(e2);
    return out;
}

Bytes MifareSAM::generateSessionKeyAV1mode(const Bytes& key, const Bytes& rndA, const Bytes& rndB)
{
    // With a single DES key the first eight bytes are repeated, so the session key again has equal
    // halves. Otherwise the last four bytes of each number follow, for 4 + 4 + 4 + 4 = 16.
    Bytes out = cat(slice(rndA, 0, 4), slice(rndB, 0, 4));
    if (isSingleDESKey(key)) return cat(out, out);
    out = cat(out, slice(rndA, rndA.size() - 4, 4));
    return cat(out, slice(rndB, rndB.size() - 4, 4));
}

Bytes MifareSAM::calculateEncHost(const Bytes& key, const Bytes& encRndB, const Bytes& rndA)
{
    // Deciphering RndB and returning it turned by two bytes shows the SAM that the host has the
    // session key. RndA goes in front as the challenge for the SAM, making 32 bytes with a 16-byte
    // RndB.
    Bytes rndB = aesDecrypt(key, encRndB);
    rotateLeft(rndB, 2);
    Bytes plain = cat(rndA, rndB);
    const Bytes out = aesEncrypt(key, plain);
    wipe(rndB);
    wipe(plain);
    return out;
}

Bytes MifareSAM::calculateRndA(const Bytes& key, const Bytes& encRndA)
{
    // Undoes the two-byte turn in the SAM's answer, so that `hostFinish` can compare the result
    // directly with its own RndA.
    Bytes rndA = aesDecrypt(key, encRndA);
    rotateRight(rndA, 2);
    return rndA;
}

Bytes MifareSAM::MACt(const Bytes& data, const Bytes& key)
{
    // Always exactly one block: shorter input is filled with zeros and longer input is cut. Twelve
    // bytes of Rnd2 and a suffix of up to four fit without loss.
    Bytes block = data;
    block.resize(16, 0x00);
    const Bytes mac = Crypto::CMAC(block, key);
    Bytes out;
    // Keeps every second byte, from index 1 to 15, so a 16-byte CMAC gives the 8-byte MAC that
    // goes in front of Rnd1.
    for (size_t i = 1; i < mac.size(); i += 2) out.push_back(mac[i]);
    return out;
}

// {1, 2, 3, 4} turned by 1 becomes {2, 3, 4, 1}. A count equal to or above the length leaves the
// data unchanged and is not reduced, which also covers an empty buffer.
void MifareSAM::rotateLeft(Bytes& data, unsigned n)
{
    if (n >= data.size()) return;
    std::rotate(data.begin(), data.begin() + n, data.end());
}

// The inverse of `rotateLeft` for the same count: {2, 3, 4, 1} turned by 1 becomes {1, 2, 3, 4}
// again.
void MifareSAM::rotateRight(Bytes& data, unsigned n)
{
    if (n >= data.size()) return;
    std::rotate(data.begin(), data.end() - n, data.end());
}

Bytes MifareSAM::XOR(Bytes::const_iterator a, Bytes::const_iterator b, size_t n) { return Crypto::XOR(a, b, n); }

uint16_t MifareSAM::crc16(const Bytes& data) { return Crypto::crc16(data); }

bool MifareSAM::isSingleDESKey(const Bytes& key) { return Crypto::isSingleDESKey(key); }

// --- names and texts ---------------------------------------------------------------------------

std::string MifareSAM::KeyEntry::keyClass() const
{
    static const char* const names[8] = {"Host",          "PICC",          "OfflineChange", "Unknown",
                                         "OfflineCrypto", "OfflineUpload", "OfflinePerso",  "Unknown"};
    // The mask keeps the index within the eight names, so the higher bits of `extSET` play no
    // part: 0x09 gives "PICC".
    return names[extSET & 7];
}

std::string MifareSAM::KeyEntry::keyType() const
{
    static const char* const names[8] = {"TDEA DESFire4", "TDEA ISO10116", "MIFARE", "3TDEA ISO10116",
                                         "AES128",        "AES192",        "TDEA ISO10116", "Unknown"};
    // Bits 11 to 13 of SET, in the form `getKeyEntry` delivers: 0x2000 gives index 4, "AES128".
    // With the two bytes exchanged, 0x0020, the index would be 0 and the name wrong.
    return names[(SET >> 11) & 7];
}

std::string MifareSAM::errorToStr(ErrorCode code)
{
    static const std::map<ErrorCode, const char*> texts{
        {0x6400, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {0x6401, "RC52x/RC663 interface error."},
        {0x6502, "SAM Key reference invalid."},
        {0x6503, "SAM Key usage counter number invalid."},
        {0x6581, "EEPROM high voltage failure. SAM permanently disabled."},
        {0x6700, "Wrong length of the APDU or wrong Lc byte."},
        {0x6883, "Final chained command expected; running command aborted, new command ignored."},
        {0x6982, "Security status not satisfied (cryptogram incorrect)."},
        {0x6984, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {0x6985, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {0x6986, "Command not allowed in current conditions."},
        {0x6A80, "Incorrect parameters in the command data field or incorrect APDU framing."},
        {0x6A82, "Key Version not found."},
        {0x6A84, "SAM Host protection error, only valid in AV2 mode."},
        {0x6A86, "Incorrect value for parameter P1 and/or P2."},
        {0x6C00, "Incorrect Le value."},
        {0x6D00, "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {0x6E00, "Class not supported."},
        {0x6F00, "No precise diagnosis."},
        {0x901E, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {0xFF01, "APDU transmit failed or no response received."},
        {0xFF02, "Received APDU data has wrong size."},
        {0xFF03, "ICC not present in selected slot."},
        {0xFF04, "ICC power on/off failed."},
        {0xFF05, "Set Protocol Parameter Selection (PPS) failed."},
        {0xFF06, "Set Communication settings failed."},
        {0xFF07, "Unexpected Answer-to-Reset received."},
        {0xFF08, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    // The code always comes first in hex, so one that is not in the table can still be identified:
    // 0x90AF gives "(90af) Unknown error code."
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "(%04x) ", static_cast<unsigned>(code));
    const auto it = texts.find(code);
    return std::string(prefix) + (it == texts.end() ? "Unknown error code." : it->second);
}

} // namespace NFC
