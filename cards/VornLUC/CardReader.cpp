/*
 * Creates, reads and rewrites an Ultralight EV1 card whose pages hold 80 bytes of data followed by
 * an 8 byte certificate, a MAC over that data made by the SAM. Each flow obtains the card's
 * password from the SAM by enciphering the UID. create writes the pages first and turns the
 * password on afterwards, while read and write present it before they touch the pages. Activated
 * SAM keys and the password are remembered in the object, which therefore serves one tag. Without
 * a MIFARE SAM the flows still run, but with no password, a certificate of zeros and no
 * verification.
 */
#include "cards/VornLUC/CardReader.h"

#include "Clock.h"
#include "String.h"
#include "cards/CardFields.h"
#include "cards/OfflineSam.h"
#include "cards/UltralightEV1CardReader.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"

#include <algorithm>

namespace VornLUC {

namespace {

using CardFields::Field;
using Kind = CardFields::Kind;

constexpr int FirstPage = 4;
// One past the last page: 26 - 4 = 22 pages of 4 bytes are 88 bytes, the 80 of data and 8 of
// certificate. A change to either size has to change this range as well.
constexpr int EndPage = 26; // pages 4-25: the data and its certificate

constexpr uint8_t PasswordKey = 0x15, CertKey = 0x16, DataKey = 0x17;
// Each key has a channel to itself, so activating one does not displace another.
// activateOfflineKey relies on this when it skips keys it has activated before.
constexpr int PasswordChannel = 1, CertChannel = 2, DataChannel = 3;

// The 80 data bytes, in card order.
const std::vector<Field>& fields()
{
    // The order alone gives each field its place, so inserting or removing an entry moves
    // everything behind it. A DateTimeC takes 4 bytes and a DateC 2.
    static const std::vector<Field> table = {
        {Kind::U8, "state/status"},
        {Kind::U8, "state/statusDeviceType"},
        {Kind::U16, "state/statusDeviceId"},
        {Kind::DateTimeC, "state/statusTimestamp"},
        // Bit 7 stored journeys, bit 5 period pass, bits 3-0 the version; bits 6 and 4 stay 0.
        {Kind::Flag, "state/cardType/hasStoredJourneys", 0x80, false},
        {Kind::Flag, "state/cardType/hasPeriodPass", 0x20, false},
        {Kind::Bits, "info/version", 0x0F},
        {Kind::U8, "state/passengerType"},
        {Kind::U16, "info/issuerId"},
        {Kind::DateTimeC, "info/issueTimestamp"},
        {Kind::DateC, "info/expiryDate"},
        {Kind::U16, "periodPass/productId"},
        {Kind::U8, "periodPass/status"},
        {Kind::U8, "periodPass/days"},
        {Kind::DateTimeC, "periodPass/issueTimestamp"},
        {Kind::DateTimeC, "periodPass/activationTimestamp"},
        {Kind::U16, "storedJourneys/productId"},
        {Kind::U8, "storedJourneys/status"},
        {Kind::U8, "storedJourneys/journeys"},
        {Kind::DateTimeC, "storedJourneys/issueTimestamp"},
        {Kind::DateTimeC, "storedJourneys/activationTimestamp"},
        {Kind::U8, "usageLog/deviceType"},
        {Kind::U8, "usageLog/productType"},
        {Kind::U8, "usageLog/journeysBefore"},
        {Kind::U8, "usageLog/journeysAfter"},
        {Kind::DateTimeC, "usageLog/timestamp"},
        {Kind::U16, "usageLog/deviceId"},
        {Kind::U16, "usageLog/productId"},
        {Kind::U16, "usageLog/routeId"},
        {Kind::U16, "usageLog/routeExecutionId"},
        {Kind::U16, "usageLog/fromStopId"},
        {Kind::U16, "usageLog/toStopId"},
        {Kind::U16, "usageLog/vehicleId"},
        {Kind::OptionalU8, "info/carrierId"},
        {Kind::Reserved, nullptr},
        {Kind::U8, "topupLog/deviceType"},
        {Kind::U8, "topupLog/productType"},
        {Kind::U8, "topupLog/journeysBefore"},
        {Kind::U8, "topupLog/journeysAfter"},
        {Kind::DateTimeC, "topupLog/timestamp"},
        {Kind::U16, "topupLog/deviceId"},
        {Kind::U16, "topupLog/productId"},
        // Bytes 78 and 79 stay 0 and are not read.
    };
    return table;
}

std::string hex(const NFC::Bytes& bytes) { return String::toHex(bytes); }

// A null tag gives an empty UID, so callers need no test of their own.
NFC::Bytes uidOf(const std::shared_ptr<NFC::Tag>& tag) { return tag ? tag->uid() : NFC::Bytes{}; }

} // namespace

// The tag is copied to the base, not moved, because the later initialisers still use it. The
// base's m_sam is named in full since this class has a member of the same name, which is the one
// being set. The cast yields null for a missing SAM and for one that is not a MifareSAM, and both
// then count as having no SAM.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::CardReader("VornLUC", tag, RFID::OfflineSam::first(sams)),
      m_ultralight(tag ? tag->iso14443() : nullptr, tag ? tag->uid() : NFC::Bytes{}, tag ? tag->ats() : NFC::Bytes{}),
      m_sam(std::dynamic_pointer_cast<NFC::MifareSAM>(RFID::CardReader::m_sam)),
      m_pages(*this, m_ultralight)
{
}

CardReader::~CardReader() = default;

// --- password ----------------------------------------------------------------------------------

bool CardReader::generatePassword(const NFC::Bytes& uid, uint32_t& pwd, uint16_t& pack)
{
    log(Log::Info, "Generating password for %s", hex(uid).c_str());
    // Success with zeros does not mean there is a password to send; create, read and write test
    // m_sam themselves before they use the pair.
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        pwd = 0;
        pack = 0;
        return true;
    }
    // All ones in either value means not generated yet. The UID is not compared, so the remembered
    // pair belongs to the tag this object was made for.
    if (m_password != 0xFFFFFFFF && m_pack != 0xFFFF) {
        log(Log::Debug, "Skipping password generation");
        pwd = m_password;
        pack = m_pack;
        return true;
    }
    // The key has to be active in the channel before the UID can be enciphered there.
    if (!activateOfflineKey(PasswordChannel, PasswordKey, 0))
        return false;
    // Declared outside the block because it is needed after it, while hide is meant to cover the
    // SAM exchange alone.
    NFC::Bytes cipher;
    {
        // The answer is the password.
        NFC::SensitiveExchange hide;
        if (!encipherOfflineData(PasswordChannel, cipher, uid))
            return false;
    }
    if (!RFID::OfflineSam::password(cipher, m_password, m_pack)) {
        setError("generatePassword", "Invalid SAM response size");
        return false;
    }
    pwd = m_password;
    pack = m_pack;
    return true;
}

// --- SAM steps ---------------------------------------------------------------------------------

bool CardReader::haveSam(const char* operation)
{
    // The direct SAM steps fail without a SAM, whereas activateOfflineKey, generateCert and
    // verifyCert log a warning and succeed. The latter two test m_sam first, so they do not run
    // into this error.
    if (m_sam)
        return true;
    setError(operation, "No active SAM");
    return false;
}

bool CardReader::activateOfflineKey(int channel, int entry, int version)
{
    log(Log::Debug, "Activating Offline Key (channel=%d, pos=%d, ver=%d)", channel, entry, version);
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        return true;
    }
    const int id = RFID::OfflineSam::keyId(channel, entry, version);
    // The id combines channel, entry and version, so the same entry in another channel is
    // activated separately.
    if (std::find(m_activeKeys.begin(), m_activeKeys.end(), id) != m_activeKeys.end()) {
        log(Log::Debug, "Skipping key activation. Key %d already active.", entry);
        return true;
    }
    NFC::MifareSAM::ErrorCode st;
    {
        RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
        // The UID goes into the activation, so an entry in m_activeKeys stands for a key made
        // active for this tag.
        st = m_sam->activateOfflineKey(static_cast<uint8_t>(entry), static_cast<uint8_t>(version),
                                       uidOf(m_tag));
    }
    if (st != NFC::MifareSAM::Success) {
        setError("activateOfflineKey", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // Recorded only after success, so a failed activation is tried again at the next call.
    m_activeKeys.push_back(id);
    return true;
}

bool CardReader::encipherOfflineData(int channel, NFC::Bytes& out, const NFC::Bytes& in)
{
    if (!haveSam("encipherOfflineData"))
        return false;
    RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
    // The argument order turns round here: this method takes the output first, the SAM takes it
    // last. The scope object above must live until the call is over.
    const NFC::MifareSAM::ErrorCode st = m_sam->encipherOfflineData(in, out);
    if (st != NFC::MifareSAM::Success) {
        setError("encipherOfflineData", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

bool CardReader::decipherOfflineData(int channel, NFC::Bytes& out, const NFC::Bytes& in)
{
    if (!haveSam("decipherOfflineData"))
        return false;
    RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
    const NFC::MifareSAM::ErrorCode st = m_sam->decipherOfflineData(in, out);
    if (st != NFC::MifareSAM::Success) {
        setError("decipherOfflineData", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

bool CardReader::generateMac(int channel, NFC::Bytes& mac, const NFC::Bytes& data)
{
    if (!haveSam("generateMac"))
        return false;
    RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
    const NFC::MifareSAM::ErrorCode st = m_sam->generateMAC(data, mac, 0);
    if (st != NFC::MifareSAM::Success) {
        setError("generateMac", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

bool CardReader::verifyMac(int channel, const NFC::Bytes& dataAndMac)
{
    if (!haveSam("verifyMac"))
        return false;
    RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
    // Data and MAC are expected in one buffer with the MAC at the end, just as the pages are read:
    // 80 bytes, then 8.
    const NFC::MifareSAM::ErrorCode st = m_sam->verifyMAC(dataAndMac, 0);
    if (st != NFC::MifareSAM::Success) {
        setError("verifyMac", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

bool CardReader::generateCert(NFC::Bytes& cert, const NFC::Bytes& data)
{
    log(Log::Info, "Generating certificate for %s (size=%d)", hex(uidOf(m_tag)).c_str(),
        static_cast<int>(data.size()));
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        // Zeros of the full length keep the buffer at 88 bytes, so it still fills the page range.
        cert.assign(CertSize, 0x00);
        return true;
    }
    NFC::Bytes mac;
    if (!activateOfflineKey(CertChannel, CertKey, 0) || !generateMac(CertChannel, mac, data))
        return false;
    // The card has room for exactly 8 bytes.
    if (mac.size() != CertSize) {
        setError("generateCert", "Invalid SAM response size");
        return false;
    }
    cert = mac;
    return true;
}

bool CardReader::verifyCert(const NFC::Bytes& dataAndCert)
{
    log(Log::Info, "Verifying certificate for %s (size=%d)", hex(uidOf(m_tag)).c_str(),
        static_cast<int>(dataAndCert.size()));
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        // True means here that the read may go on, not that the certificate was checked.
        return true;
    }
    return activateOfflineKey(CertChannel, CertKey, 0) && verifyMac(CertChannel, dataAndCert);
}

bool CardReader::encryptData(NFC::Bytes& out, const NFC::Bytes& in)
{
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        out = in;
        return true;
    }
    return activateOfflineKey(DataChannel, DataKey, 0) && encipherOfflineData(DataChannel, out, in);
}

bool CardReader::decryptData(NFC::Bytes& out, const NFC::Bytes& in)
{
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        out = in;
        return true;
    }
    return activateOfflineKey(DataChannel, DataKey, 0) && decipherOfflineData(DataChannel, out, in);
}

// --- card data ---------------------------------------------------------------------------------

NFC::Bytes CardReader::serializeData(const VariantMap& data)
{
    try {
        return CardFields::encode(fields(), data, DataSize);
    } catch (const std::exception& e) {
        setError("serializeData", e.what());
        // An empty result is the sign of failure that write tests for; a successful encoding is
        // not empty.
        return {};
    }
}

VariantMap CardReader::deserializeData(const NFC::Bytes& data)
{
    // A short buffer gives an empty map. A longer one is fine: read passes all 88 bytes, and the
    // table ends before the certificate.
    if (data.size() < DataSize)
        return {};
    return CardFields::decode(fields(), data);
}

// --- card operations ---------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Log::Info, "Creating Card");
    const double start = Clock::millis();
    NFC::Bytes data(DataSize, 0x00);
    // Byte 8 is the card type, as the status, device type, device id and timestamp before it take
    // 1 + 1 + 2 + 4 bytes. A change to those fields must change this index.
    data[8] = 0x01; // version 1, neither product
    NFC::Bytes cert;
    if (!generateCert(cert, data))
        return nullptr;
    // Appended only after the MAC was made, since the certificate covers the 80 data bytes and not
    // itself.
    data.insert(data.end(), cert.begin(), cert.end());
    uint32_t pwd = 0;
    uint16_t pack = 0;
    if (m_sam && !generatePassword(uidOf(m_tag), pwd, pack))
        return nullptr;
    // No password goes first: only a card still writable without one can be created.
    if (!m_pages.writePages(FirstPage, EndPage, data))
        return nullptr;
    if (m_sam) {
        // Password from page 4 on, for reads too; no limit of failed attempts.
        const Configuration config{0x00, 0x04, 0x80, 0x05, pwd, pack};
        // Comes after the pages, so a failed page write leaves the card without this password
        // setting and create can be tried again.
        if (!m_pages.writeConfig(config))
            return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Reads the new card back with its password and certificate, which also makes it the held
    // card. If this fails, create returns null although the card has been written.
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, "VornLUC");
    log(Log::Info, "Reading Card");
    const double start = Clock::millis();
    if (m_sam) {
        uint32_t pwd = 0;
        uint16_t pack = 0;
        if (!generatePassword(uidOf(m_tag), pwd, pack) || !m_pages.verifyPassword(pwd, pack))
            return nullptr;
    }
    NFC::Bytes bytes;
    // The certificate is verified before anything is decoded. On failure the card held so far
    // stays as it was.
    if (!m_pages.readPages(FirstPage, EndPage, bytes) || !verifyCert(bytes))
        return nullptr;
    card->setData(deserializeData(bytes));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // A successful read sets the held card itself. If it fails, an empty one takes its place and
    // the write goes on, so a card whose content cannot be read can still be rewritten.
    if (!m_activeCard && !read(0, 0))
        m_activeCard = RFID::Card::make(m_tag, "VornLUC");
    log(Log::Info, "Writing Card");
    const double start = Clock::millis();
    if (m_sam) {
        uint32_t pwd = 0;
        uint16_t pack = 0;
        if (!generatePassword(uidOf(m_tag), pwd, pack) || !m_pages.verifyPassword(pwd, pack))
            return nullptr;
    }
    // All 80 bytes are built from the request alone; nothing is merged in from the held card. A
    // request that cannot be encoded ends here, before any page is written.
    NFC::Bytes bytes = serializeData(data);
    if (bytes.empty())
        return nullptr;
    NFC::Bytes cert;
    if (!generateCert(cert, bytes))
        return nullptr;
    bytes.insert(bytes.end(), cert.begin(), cert.end());
    if (!m_pages.writePages(FirstPage, EndPage, bytes))
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Updated only once the pages are written, so after a failed write the held card does not
    // claim the new data.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

} // namespace VornLUC
