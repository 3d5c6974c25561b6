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
#include <optional>

namespace VornLUC {

namespace {

using CardFields::Field;
using Kind = CardFields::Kind;

constexpr int FirstPage = 4;
constexpr int EndPage = 26; // pages 4-25: the data and its certificate
constexpr int ConfigPage = 37;
constexpr int PwdPage = 39;

constexpr uint8_t PasswordKey = 0x15, CertKey = 0x16, DataKey = 0x17;
constexpr int PasswordChannel = 1, CertChannel = 2, DataChannel = 3;

// The 80 data bytes, in card order.
const std::vector<Field>& fields()
{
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

NFC::Bytes uidOf(const std::shared_ptr<NFC::Tag>& tag) { return tag ? tag->uid() : NFC::Bytes{}; }

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::CardReader("VornLUC", tag, RFID::OfflineSam::first(sams)),
      m_ultralight(tag ? tag->iso14443() : nullptr, tag ? tag->uid() : NFC::Bytes{}, tag ? tag->ats() : NFC::Bytes{}),
      m_sam(std::dynamic_pointer_cast<NFC::MifareSAM>(RFID::CardReader::m_sam))
{
}

CardReader::~CardReader() = default;

// --- pages -------------------------------------------------------------------------------------

bool CardReader::readPages(int first, int end, NFC::Bytes& out)
{
    log(Log::Info, "Reading pages %d to %d", first, end);
    std::map<int, NFC::Bytes> pages;
    cacheRead(first, end, pages);
    const int from = first + static_cast<int>(pages.size());
    if (!fastRead(from, end, pages) && !normalRead(from, end, pages))
        return false;
    NFC::Bytes bytes;
    for (int page = first; page < end; ++page) {
        const auto it = pages.find(page);
        if (it == pages.end()) {
            setError("readPages", String::format("Page %d not read", page));
            return false;
        }
        bytes.insert(bytes.end(), it->second.begin(), it->second.end());
    }
    out = bytes;
    return true;
}

bool CardReader::cacheRead(int first, int end, std::map<int, NFC::Bytes>& pages)
{
    for (int page = first; page < end; ++page) {
        const auto it = m_pageCache.find(page);
        if (it == m_pageCache.end())
            break;
        pages[page] = it->second;
        log(Log::Info, "[%04d] : %s [Cached]", page, hex(it->second).c_str());
    }
    return true;
}

bool CardReader::fastRead(int first, int end, std::map<int, NFC::Bytes>& pages)
{
    if (end - first < 1)
        return true;
    log(Log::Debug, "Fast reading pages %d to %d", first, end);
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_ultralight.fastRead(first, end - first, data);
    if (e != NFC::Ultralight::None) {
        setError("fastRead", String::format("Error fast reading pages: %d", static_cast<int>(e)));
        return false;
    }
    if (data.size() % 4 != 0) {
        setError("fastRead", String::format("Incorrect buffer length : %d bytes", static_cast<int>(data.size())));
        return false;
    }
    for (size_t i = 0; i < data.size(); i += 4) {
        const int page = first + static_cast<int>(i / 4);
        const NFC::Bytes word(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 4));
        m_pageCache[page] = word;
        pages[page] = word;
        log(Log::Info, "[%04d] : %s", page, hex(word).c_str());
    }
    return true;
}

bool CardReader::normalRead(int first, int end, std::map<int, NFC::Bytes>& pages)
{
    if (end - first <= 0)
        return true;
    log(Log::Debug, "Normal reading pages %d to %d", first, end);
    for (int page = first; page < end; page += 4) {
        NFC::Bytes data;
        const NFC::Ultralight::Error e = m_ultralight.read(page, data);
        if (e != NFC::Ultralight::None) {
            setError("normalRead", String::format("Error reading page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
        if (data.size() < 16) {
            setError("normalRead", String::format("Incorrect buffer length (%d) : %d bytes", page,
                                                  static_cast<int>(data.size())));
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            const NFC::Bytes word(data.begin() + 4 * i, data.begin() + 4 * i + 4);
            m_pageCache[page + i] = word;
            pages[page + i] = word;
        }
    }
    return true;
}

bool CardReader::writePages(int first, int end, const NFC::Bytes& data)
{
    if (end > first && data.size() < 4 * static_cast<size_t>(end - first)) {
        setError("writePages", "Invalid data size");
        return false;
    }
    for (int page = first; page < end; ++page) {
        const auto at = data.begin() + 4 * (page - first);
        const NFC::Bytes word(at, at + 4);
        const auto it = m_pageCache.find(page);
        if (it != m_pageCache.end() && it->second == word) {
            log(Log::Info, "Skipping page (no changes) : %d", page);
            continue;
        }
        const NFC::Ultralight::Error e = m_ultralight.write(page, word);
        if (e != NFC::Ultralight::None) {
            // A lost answer may hide a page the card took: forget what the cache held.
            m_pageCache.erase(page);
            setError("writePages", String::format("Error writing page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
        m_pageCache[page] = word;
        log(Log::Info, "[%04d] : %s", page, hex(word).c_str());
    }
    return true;
}

// --- configuration and password ----------------------------------------------------------------

bool CardReader::readConfig(Configuration& out)
{
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_ultralight.read(ConfigPage, data);
    if (e != NFC::Ultralight::None) {
        setError("readConfig", String::format("Error reading page (%d): %d", ConfigPage, static_cast<int>(e)));
        return false;
    }
    for (int i = 0; i < 4; ++i)
        log(Log::Info, "[%04d] : %s", ConfigPage + i,
            hex(NFC::Bytes(data.begin() + 4 * i, data.begin() + 4 * i + 4)).c_str());
    out = RFID::configurationOf(data);
    return true;
}

bool CardReader::writeConfig(const Configuration& config)
{
    const auto pages =
        RFID::configurationPages(config.mod, config.auth0, config.access, config.vctid, config.pwd, config.pack);
    for (int i = 0; i < 4; ++i) {
        const int page = ConfigPage + i;
        const bool secret = page >= PwdPage;
        NFC::Ultralight::Error e;
        {
            std::optional<NFC::SensitiveExchange> hide;
            if (secret)
                hide.emplace();
            e = m_ultralight.write(page, pages[static_cast<size_t>(i)]);
        }
        if (e != NFC::Ultralight::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
        // The password and its acknowledge are never logged.
        log(Log::Info, "[%04d] : %s", page, secret ? "********" : hex(pages[static_cast<size_t>(i)]).c_str());
    }
    return true;
}

bool CardReader::verifyPassword(uint32_t pwd, uint16_t pack)
{
    uint16_t received = 0;
    const NFC::Ultralight::Error e = m_ultralight.authenticatePass(pwd, received);
    if (e != NFC::Ultralight::None) {
        setError("verifyPassword", String::format("Error authenticating password : %d", static_cast<int>(e)));
        return false;
    }
    if (received != pack) {
        setError("verifyPassword", RFID::packMismatch(pack, received));
        return false;
    }
    log(Log::Info, "Password verified");
    return true;
}

bool CardReader::generatePassword(const NFC::Bytes& uid, uint32_t& pwd, uint16_t& pack)
{
    log(Log::Info, "Generating password for %s", hex(uid).c_str());
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        pwd = 0;
        pack = 0;
        return true;
    }
    if (m_password != 0xFFFFFFFF && m_pack != 0xFFFF) {
        log(Log::Debug, "Skipping password generation");
        pwd = m_password;
        pack = m_pack;
        return true;
    }
    if (!activateOfflineKey(PasswordChannel, PasswordKey, 0))
        return false;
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
    if (std::find(m_activeKeys.begin(), m_activeKeys.end(), id) != m_activeKeys.end()) {
        log(Log::Debug, "Skipping key activation. Key %d already active.", entry);
        return true;
    }
    NFC::MifareSAM::ErrorCode st;
    {
        RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
        st = m_sam->activateOfflineKey(static_cast<uint8_t>(entry), static_cast<uint8_t>(version),
                                       uidOf(m_tag));
    }
    if (st != NFC::MifareSAM::Success) {
        setError("activateOfflineKey", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    m_activeKeys.push_back(id);
    return true;
}

bool CardReader::encipherOfflineData(int channel, NFC::Bytes& out, const NFC::Bytes& in)
{
    if (!haveSam("encipherOfflineData"))
        return false;
    RFID::OfflineSam::ChannelScope scope(*m_sam, static_cast<uint8_t>(channel));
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
        return {};
    }
}

VariantMap CardReader::deserializeData(const NFC::Bytes& data)
{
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
    data[8] = 0x01; // version 1, neither product
    NFC::Bytes cert;
    if (!generateCert(cert, data))
        return nullptr;
    data.insert(data.end(), cert.begin(), cert.end());
    uint32_t pwd = 0;
    uint16_t pack = 0;
    if (m_sam && !generatePassword(uidOf(m_tag), pwd, pack))
        return nullptr;
    // No password goes first: only a card still writable without one can be created.
    if (!writePages(FirstPage, EndPage, data))
        return nullptr;
    if (m_sam) {
        // Password from page 4 on, for reads too; no limit of failed attempts.
        const Configuration config{0x00, 0x04, 0x80, 0x05, pwd, pack};
        if (!writeConfig(config))
            return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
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
        if (!generatePassword(uidOf(m_tag), pwd, pack) || !verifyPassword(pwd, pack))
            return nullptr;
    }
    NFC::Bytes bytes;
    if (!readPages(FirstPage, EndPage, bytes) || !verifyCert(bytes))
        return nullptr;
    card->setData(deserializeData(bytes));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!m_activeCard && !read(0, 0))
        m_activeCard = RFID::Card::make(m_tag, "VornLUC");
    log(Log::Info, "Writing Card");
    const double start = Clock::millis();
    if (m_sam) {
        uint32_t pwd = 0;
        uint16_t pack = 0;
        if (!generatePassword(uidOf(m_tag), pwd, pack) || !verifyPassword(pwd, pack))
            return nullptr;
    }
    NFC::Bytes bytes = serializeData(data);
    if (bytes.empty())
        return nullptr;
    NFC::Bytes cert;
    if (!generateCert(cert, bytes))
        return nullptr;
    bytes.insert(bytes.end(), cert.begin(), cert.end());
    if (!writePages(FirstPage, EndPage, bytes))
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

} // namespace VornLUC
