/*
 * Drives an Ultralight C tag: configuration, lock bytes, one-time-programmable page, key storage,
 * authentication and page data. Single-page work goes straight to the m_ultralight driver, while
 * bulk data and the OTP page are handed to m_pages, which gets this class's own read methods as
 * callbacks. Authentication runs in two parts, either with a key held here or with a MIFARE SAM
 * doing the cryptography. The methods that call the driver themselves report a failure through
 * setError and return false.
 */
#include "cards/UltralightCCardReader.h"

#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCCrypto.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"

namespace RFID {

namespace {

constexpr int LockPage01 = 2;
constexpr int LockPage23 = 40;
constexpr int Auth0Page = 42;
constexpr int Auth1Page = 43;
// First of four consecutive pages that hold the 16-byte key, 44 to 47.
constexpr int KeyPage = 44;

// The factory key as the chip maker's data sheet gives it.
NFC::Bytes defaultKey = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                         0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

std::string chipText(NFC::Ultralight::Error e) { return NFC::Ultralight::errorToStr(e); }

// One debug line of the handshake, without the reader prefix, showing the value's length
// only: the plain challenges are secrets, and so are the enciphered ones, which give the
// challenges away to anyone who knows or guesses the key (the factory key, say).
void trace(const char* label, const NFC::Bytes& value)
{
    Log::debug("-- %s: (%02d) %s", label, static_cast<int>(value.size()), NFC::SensitiveExchange::Marker);
}

} // namespace

// A read-only view of the file's one default key, so a key accepted by setDefaultKey shows here at
// once, for all readers in the process.
const NFC::Bytes& UltralightCCardReader::DefaultKey = defaultKey;

bool UltralightCCardReader::setDefaultKey(const NFC::Bytes& key)
{
    // A key of another length is refused and the previous default stays in force.
    if (key.size() != 16)
        return false;
    defaultKey = key;
    return true;
}

// The tag is copied into the base rather than moved, because the driver's initialiser still reads
// it; the SAM is not needed again and can be moved. A null tag gives the driver a null channel
// with empty UID and ATS.
UltralightCCardReader::UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                             std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, std::move(sam)),
      m_ultralight(std::make_shared<NFC::Ultralight>(tag ? tag->iso14443() : nullptr, tag ? tag->uid() : NFC::Bytes{},
                                                     tag ? tag->ats() : NFC::Bytes{})),
      m_pages(*this, m_ultralight, m_pageCache)
{
}

UltralightCCardReader::~UltralightCCardReader() = default;

bool UltralightCCardReader::readPage(const char* operation, int page, NFC::Bytes& out)
{
    const NFC::Ultralight::Error e = m_ultralight->read(page, out);
    if (e != NFC::Ultralight::None) {
        setError(operation, String::format("[%04d] ERROR  %s", page, chipText(e).c_str()));
        return false;
    }
    return true;
}

bool UltralightCCardReader::readConfig(Configuration& out)
{
    log(Log::Info, "Reading configuration");
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_ultralight->read(Auth0Page, data);
    if (e != NFC::Ultralight::None) {
        setError("readConfig", String::format("Error reading page (%d): %d", Auth0Page, static_cast<int>(e)));
        return false;
    }
    // One read starting at page 42 also brings the pages after it, four bytes each, so byte 4 is
    // the first byte of page 43 and no second read is needed.
    out.auth0 = data[0];
    out.auth1 = data[4];
    return true;
}

bool UltralightCCardReader::writeConfig(const Configuration& config)
{
    log(Log::Info, "Writing configuration : auth0=0x%X auth1=0x%X", config.auth0, config.auth1);
    const std::pair<int, uint8_t> pages[] = {{Auth0Page, config.auth0}, {Auth1Page, config.auth1}};
    for (const auto& [page, value] : pages) {
        // Each setting is byte 0 of its page and the other three bytes are written as zero. If
        // page 43 fails, page 42 already holds the new auth0.
        const NFC::Ultralight::Error e = m_ultralight->write(page, {value, 0x00, 0x00, 0x00});
        if (e != NFC::Ultralight::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
    }
    return true;
}

bool UltralightCCardReader::writeOTP(const NFC::Bytes& data) { return m_pages.writeOTP(data); }

bool UltralightCCardReader::readOTP(NFC::Bytes& out) { return m_pages.readOTP(out); }

bool UltralightCCardReader::writeLockPage(const char* operation, int page, const NFC::Bytes& data)
{
    log(Log::Info, "[%04d] : %s", page, String::toHex(data).c_str());
    const NFC::Ultralight::Error e = m_ultralight->write(page, data);
    if (e != NFC::Ultralight::None) {
        setError(operation, String::format("[%04d] ERROR  %s", page, chipText(e).c_str()));
        return false;
    }
    return true;
}

bool UltralightCCardReader::writeLockBytes01(uint8_t lock0, uint8_t lock1)
{
    log(Log::Info, "Writing Lock Bytes 0 and 1 : lockByte0=0x%02X, lockByte1=0x%02X", lock0, lock1);
    // Lock bytes 0 and 1 are the last two bytes of page 2, so two zero bytes go before them. Lock
    // bits are one-way on this chip: a bit once set cannot be cleared by a later write.
    return writeLockPage("writeLockBytes01", LockPage01, {0x00, 0x00, lock0, lock1});
}

bool UltralightCCardReader::writeLockBytes23(uint8_t lock2, uint8_t lock3)
{
    log(Log::Info, "Writing Lock Bytes 2 and 3 : lockByte2=0x%02X, lockByte3=0x%02X", lock2, lock3);
    // Here the lock bytes come first in the page, unlike in page 2; readLockBytes23 picks them
    // from the same two positions.
    return writeLockPage("writeLockBytes23", LockPage23, {lock2, lock3, 0x00, 0x00});
}

bool UltralightCCardReader::readLockBytes01(uint8_t& lock0, uint8_t& lock1)
{
    log(Log::Info, "Reading Lock Bytes 0 and 1");
    NFC::Bytes data;
    if (!readPage("readLockBytes01", LockPage01, data))
        return false;
    // The read returns more than the page asked for, so the log line is cut to the four bytes of
    // this page.
    log(Log::Info, "[%04d] : %s", LockPage01, String::toHex(NFC::Bytes(data.begin(), data.begin() + 4)).c_str());
    lock0 = data[2];
    lock1 = data[3];
    return true;
}

bool UltralightCCardReader::readLockBytes23(uint8_t& lock2, uint8_t& lock3)
{
    log(Log::Info, "Reading Lock Bytes 2 and 3");
    NFC::Bytes data;
    if (!readPage("readLockBytes23", LockPage23, data))
        return false;
    log(Log::Info, "[%04d] : %s", LockPage23, String::toHex(NFC::Bytes(data.begin(), data.begin() + 4)).c_str());
    lock2 = data[0];
    lock3 = data[1];
    return true;
}

// Stores the key in the byte order the chip expects. The log shows two asterisks for each key
// byte, so it gives the length and not the value. A write that fails part-way returns at once,
// with the earlier pages already changed.
bool UltralightCCardReader::writeAuthKey(const NFC::Bytes& key)
{
    log(Log::Info, "Writing authentication key : (%d) %s", static_cast<int>(key.size()),
        std::string(2 * key.size(), '*').c_str());
    if (key.size() != 16) {
        setError("writeAuthKey", "Incorrect key size");
        return false;
    }
    for (int p = 0; p < 4; ++p) {
        // Each 8-byte half goes with its bytes reversed, four of them a page.
        const size_t half = static_cast<size_t>(p / 2) * 8;
        // Counting key bytes from 0, page 44 gets 7 6 5 4, page 45 gets 3 2 1 0, page 46 gets 15
        // 14 13 12 and page 47 gets 11 10 9 8.
        const size_t top = half + (p % 2 == 0 ? 7 : 3);
        const NFC::Bytes page = {key[top], key[top - 1], key[top - 2], key[top - 3]};
        NFC::Ultralight::Error e;
        {
            // The guard covers just the write that carries key bytes; the block ends its life
            // before an error is reported, and e is declared outside so that the result outlives
            // it.
            NFC::SensitiveExchange hide;
            e = m_ultralight->write(KeyPage + p, page);
        }
        if (e != NFC::Ultralight::None) {
            setError("writeAuthKey", String::format("Error writing page (%d): %s", KeyPage + p, chipText(e).c_str()));
            return false;
        }
    }
    return true;
}

// Mutual authentication with a key known to the host. The tag sends its enciphered challenge RndB;
// the host answers with its own RndA followed by RndB rotated by one byte, which proves it could
// decipher RndB; the tag then returns RndA rotated, which proves the same of the tag. The key
// length is checked before the tag is contacted.
bool UltralightCCardReader::authenticate(const NFC::Bytes& key)
{
    if (key.size() != 16) {
        setError("authenticate", "Incorrect key size");
        return false;
    }
    NFC::Bytes rndBenc;
    NFC::Ultralight::Error e = m_ultralight->authenticatePart1(rndBenc);
    if (e != NFC::Ultralight::None) {
        setError("authenticate", chipText(e));
        return false;
    }
    // One CBC chain over the whole exchange: each call continues from the last cipher block.
    NFC::Crypto crypto(NFC::Crypto::CBC_3DES, key);
    // The three cipher calls must stay in the order of the exchange, on the same object: decipher
    // RndB, encipher the answer, decipher the tag's reply. Another call between them would shift
    // the chain and the RndA comparison would fail.
    const NFC::Bytes rndB = crypto.decrypt(rndBenc);
    const NFC::Bytes rndBrot = NFC::Crypto::rotateLeft(rndB, 1);
    const NFC::Bytes rndA = NFC::Crypto::random(8);
    const NFC::Bytes rndArndB = NFC::Crypto::concat(rndA, rndBrot);
    const NFC::Bytes rndArndBenc = crypto.encrypt(rndArndB);
    trace("RndB_enc     ", rndBenc);
    trace("RndB         ", rndB);
    trace("RndB_rot     ", rndBrot);
    trace("RndA         ", rndA);
    trace("RndARndB     ", rndArndB);
    trace("RndARndB_enc ", rndArndBenc);

    NFC::Bytes rndAenc;
    e = m_ultralight->authenticatePart2(rndArndBenc, rndAenc);
    if (e != NFC::Ultralight::None) {
        setError("authenticate", chipText(e));
        return false;
    }
    const NFC::Bytes rndAdec = crypto.decrypt(rndAenc);
    // The tag rotates RndA left by one byte before enciphering it, so 01 02 ... 08 comes back as
    // 02 ... 08 01; rotating right restores the order for the comparison.
    const NFC::Bytes rndArot = NFC::Crypto::rotateRight(rndAdec, 1);
    trace("RndA_enc     ", rndAenc);
    trace("RndA_dec     ", rndAdec);
    trace("RndA_rot     ", rndArot);
    if (rndArot != rndA) {
        setError("authenticate", "Authentication error: RndA mismatch");
        return false;
    }
    return true;
}

// The same handshake with the key kept in the SAM: this method only carries messages between tag
// and SAM and sees neither the key nor the plain challenges.
bool UltralightCCardReader::authenticate(std::shared_ptr<NFC::SAM> sam, int samKeyNo, uint8_t authMode,
                                         const NFC::Bytes& divInput)
{
    // The cast gives null both for a missing SAM and for one of another kind, and either case ends
    // before the tag is contacted.
    const auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
    if (!mifare) {
        setError("authenticate", "No MIFARE SAM");
        return false;
    }
    NFC::Bytes rndBenc;
    NFC::Ultralight::Error e = m_ultralight->authenticatePart1(rndBenc);
    if (e != NFC::Ultralight::None) {
        setError("authenticate", chipText(e));
        return false;
    }
    NFC::Bytes token;
    NFC::MifareSAM::ErrorCode st =
        mifare->authenticatePICCPart1(static_cast<uint8_t>(samKeyNo), authMode, rndBenc, divInput, token, 0);
    if (st != NFC::MifareSAM::Success) {
        setError("authenticate", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // The tag expects exactly 16 bytes, two enciphered 8-byte challenges, so anything the SAM
    // returns beyond them is dropped.
    token.resize(16);
    NFC::Bytes rndAenc;
    e = m_ultralight->authenticatePart2(token, rndAenc);
    if (e != NFC::Ultralight::None) {
        // The SAM waits for the second part: end its half of the handshake first.
        mifare->authenticatePICCPart2(NFC::Bytes(8, 0x00));
        setError("authenticate", chipText(e));
        return false;
    }
    // The SAM judges the tag's reply, so there is no RndA comparison here; success of this call is
    // the proof that the tag knows the key.
    st = mifare->authenticatePICCPart2(rndAenc);
    if (st != NFC::MifareSAM::Success) {
        setError("authenticate", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

bool UltralightCCardReader::normalReadPages(int first, int count, NFC::Bytes& out)
{
    return m_pages.normalRead(first, count, out);
}

bool UltralightCCardReader::cacheReadPages(int first, int count, NFC::Bytes& out)
{
    // The callback lets the cache layer fetch pages from the tag through normalReadPages.
    return m_pages.cacheRead(first, count, out,
                             [this](int page, int n, NFC::Bytes& rest) { return normalReadPages(page, n, rest); });
}

bool UltralightCCardReader::readData(NFC::Bytes& out, int offset, int length)
{
    // Reads by byte offset and length rather than by page. The callback goes to cacheReadPages, so
    // a request passes from here through the cache and reaches the tag by way of normalReadPages.
    return m_pages.readData(out, offset, length,
                            [this](int page, int n, NFC::Bytes& buffer) { return cacheReadPages(page, n, buffer); });
}

bool UltralightCCardReader::writePages(int first, int count, const NFC::Bytes& data)
{
    return m_pages.writePages(first, count, data);
}

} // namespace RFID
