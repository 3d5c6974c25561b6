#include "cards/VornDES/AppReader.h"

#include "Clock.h"
#include "String.h"
#include "cards/NDC/CardReader.h"

#include <algorithm>
#include <exception>

namespace VornDES {

using CardFields::Field;
using NFC::DESFire;

namespace {

// Bit 0: the changed key is the authenticated one; bit 1: diversify the new key; bit 2:
// diversify the current key (see the SAM model).
constexpr uint8_t ChangeOtherKey = 0x22;
constexpr uint8_t ChangeOwnKey = 0x23;

} // namespace

AppReader::AppReader(const char* name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                     unsigned int aid, bool changePiccSettings)
    : DESFireCardReader(name, std::move(tag), std::move(sam)), m_aid(aid), m_changePiccSettings(changePiccSettings)
{
}

AppReader::~AppReader() = default;

bool AppReader::authenticateKey(uint8_t key, bool force)
{
    return authenticate(key, static_cast<uint8_t>(SamAppKey0 + key), force, DiversifiedMode, false, 0);
}

void AppReader::skipped(uint32_t fileId) { log(Log::Info, "Skipping file          : id=%02x", fileId); }

// --- flows ---------------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> AppReader::readCard(unsigned int usageLogs, unsigned int topupLogs, uint32_t usageFile,
                                                uint32_t topupFile,
                                                const std::function<bool(VariantMap&, unsigned int, unsigned int)>& body)
{
    const auto card = RFID::Card::make(m_tag, name());
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    if (!selectApplication(m_aid)) return nullptr;
    // Only offsets below the current count are asked, so every record read is whole.
    unsigned int usageRecords = 0;
    if (usageLogs > 0 && !recordCount(usageFile, usageRecords)) return nullptr;
    if (topupLogs > 0) {
        unsigned int topupRecords = 0;
        if (!recordCount(topupFile, topupRecords)) return nullptr;
        topupLogs = std::min(topupLogs, topupRecords);
    }
    usageLogs = std::min(usageLogs, usageRecords);
    if (!authenticateKey(1) || !body(card->data(), usageLogs, topupLogs)) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> AppReader::writeCard(const VariantMap& data, const std::function<bool()>& check,
                                                 const std::function<bool()>& steps)
{
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    // A request that cannot be encoded is refused before the card is touched: the
    // information file changes at once, so a late refusal would leave a changed card behind.
    if (!check() || !selectApplication(m_aid)) return nullptr;
    if (!steps()) {
        // Nothing of a failed write may stay pending for a later commit, nor may the value
        // cache keep a debit the card drops: a retry starts from the card.
        abortTransaction();
        return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> AppReader::create(bool)
{
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    if (!m_sam) {
        setError("create", "No active SAM");
        return nullptr;
    }
    const bool carrier = NDC::CardReader::identify(std::dynamic_pointer_cast<DESFire>(m_tag));
    // identify selected application 0 on the chip behind the base's back.
    m_selectedAid = -1;
    m_authPair = -1;
    if (carrier) {
        log(Log::Warning, "WARN: National disability card detected");
        if (findApplicationId(m_aid)) {
            log(Log::Warning, "WARN: Application already present. Skipping creation.");
            return read(0, 0);
        }
    } else if (authenticate(0, m_desfire->defaultKey())) {
        log(Log::Info, "New card detected. Writing card master settings.");
        if (!writeMasterSettings()) return nullptr;
    } else {
        log(Log::Info, "WARN: Card already initialized. Formatting card.");
        if (!selectApplication(0) || !authenticate(0, SamPiccKey, true, DiversifiedMode, false, 0) || !format())
            return nullptr;
    }
    if (!writeApplication()) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return read(0, 0);
}

bool AppReader::writeMasterSettings()
{
    if (!authenticate(0, SamTransportKey, true, 0, false, 0)
        || !changeKeyPICC(ChangeOwnKey, 0, true, SamTransportKey, 0, SamPiccKey, 0) || !selectApplication(0)
        || !authenticate(0, SamPiccKey, true, DiversifiedMode, false, 0))
        return false;
    if (!m_changePiccSettings) return true;
    DESFire::KeySettings1 settings; // 0x0B: no free create/delete
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = false;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    return changeKeySettings(settings);
}

bool AppReader::writeApplication()
{
    return createApplication(m_aid, 3, false) && selectApplication(m_aid)
        && authenticate(0, m_desfire->defaultKey()) && createFiles()
        && authenticate(0, SamTransportKey, true, 0, false, 0)
        && changeKeyPICC(ChangeOtherKey, 1, false, SamTransportKey, 0, SamAppKey1, 0)
        && changeKeyPICC(ChangeOtherKey, 2, false, SamTransportKey, 0, SamAppKey2, 0)
        && changeKeyPICC(ChangeOwnKey, 0, false, SamTransportKey, 0, SamAppKey0, 0)
        // The change of key 0 ended the card's session; the base still believes the
        // application selected, so only the forced authentications reach the card.
        && selectApplication(m_aid) && authenticateKey(0, true) && authenticateKey(1, true)
        && authenticateKey(2, true) && finishApplication();
}

// --- reading steps -------------------------------------------------------------------------------------

bool AppReader::recordCount(uint32_t fileId, unsigned int& count)
{
    DESFire::FileSettings settings;
    if (getFileSettings(fileId, settings)) {
        count = settings.currentRecords;
        return true;
    }
    // No records then. The failure made the base forget the selection but not the card:
    // select again now, or a later select would drop the session the base still trusts.
    count = 0;
    return selectApplication(m_aid);
}

bool AppReader::readDataBranch(const DataFile& file, VariantMap& map)
{
    std::vector<uint8_t> bytes;
    if (!readDataFile(file.no, file.size, bytes, 0, true)) return false;
    const VariantMap fields = CardFields::decode(file.fields, bytes);
    if (fields.empty()) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    map.merge(fields);
    return true;
}

bool AppReader::readValue(uint32_t fileId, const char* key, VariantMap& map)
{
    uint32_t value = 0;
    if (!readValueFile(fileId, value, true)) return false;
    map.set(key, static_cast<unsigned int>(value));
    return true;
}

bool AppReader::readLog(const LogFile& file, unsigned int index, VariantMap& map)
{
    std::vector<uint8_t> record;
    if (!readRecord(file.no, index, file.recordSize, record, true)) return false;
    const VariantMap entry = CardFields::decode(file.fields, record);
    if (entry.empty()) {
        setError("readRecord", "Invalid response size");
        return false;
    }
    map.set(String::format(file.entry, static_cast<int>(index)), entry);
    return true;
}

bool AppReader::readLogs(const LogFile& file, unsigned int count, VariantMap& map)
{
    for (unsigned int i = 0; i < count; ++i)
        if (!readLog(file, i, map)) return false;
    if (count > 0) map.set(file.size, count);
    return true;
}

// --- writing steps -------------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> AppReader::encodeDataBranch(const DataFile& file, const VariantMap& data,
                                                                bool quiet, const Prepare& prepare)
{
    const bool changed = quiet ? branchChanged(file.branch, data) : dataChanged(file.no, file.size, file.branch, data);
    if (!changed) return std::vector<uint8_t>{};
    try {
        if (!prepare) return CardFields::encode(file.fields, data, file.size);
        VariantMap prepared = data;
        prepare(prepared, quiet);
        return CardFields::encode(file.fields, prepared, file.size);
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return std::nullopt;
    }
}

bool AppReader::writeDataBranch(const DataFile& file, const VariantMap& data, const Prepare& prepare)
{
    const auto bytes = encodeDataBranch(file, data, false, prepare);
    if (!bytes) return false;
    if (bytes->empty()) return true;
    return (file.writeKey < 0 || authenticateKey(static_cast<uint8_t>(file.writeKey)))
        && writeDataFile(file.no, file.size, *bytes, 0, true, false, {});
}

std::optional<uint32_t> AppReader::valueOf(const char* operation, const char* key, const VariantMap& data)
{
    try {
        return static_cast<uint32_t>(data[key].toUInt());
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return std::nullopt;
    }
}

bool AppReader::writePurse(uint32_t fileId, const char* key, const char* writer, const VariantMap& data)
{
    const auto wanted = valueOf(writer, key, data);
    if (!wanted) return false;
    const uint32_t held = static_cast<uint32_t>(m_activeCard->data().get(key).toUInt());
    const auto difference = static_cast<int32_t>(*wanted - held);
    // Debits take key 1, credits key 2. An equal value sends nothing unless the reader no
    // longer holds the card's value (after an aborted write): reading it takes key 1 too.
    const bool mustRead = difference == 0 && !m_valueCache.count(fileId);
    if ((difference < 0 || mustRead) && !authenticateKey(1)) return false;
    if (difference > 0 && !authenticateKey(2)) return false;
    return writeValueFile(fileId, *wanted);
}

bool AppReader::writeUnderKey1(uint32_t fileId, const char* key, const char* writer, const VariantMap& data)
{
    const auto wanted = valueOf(writer, key, data);
    return wanted && authenticateKey(1) && writeValueFile(fileId, *wanted);
}

std::optional<std::vector<uint8_t>> AppReader::encodeLog(const LogFile& file, unsigned int index,
                                                         const VariantMap& data)
{
    try {
        const VariantMap entry = data.get(String::format(file.entry, static_cast<int>(index))).toMap();
        if (entry.empty()) return std::vector<uint8_t>{};
        return CardFields::encode(file.fields, entry, file.recordSize, CardFields::Missing::Empty);
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return std::nullopt;
    }
}

bool AppReader::writeLog(const LogFile& file, unsigned int index, const VariantMap& data)
{
    const auto record = encodeLog(file, index, data);
    if (!record) return false;
    if (record->empty()) {
        skipped(file.no);
        return true;
    }
    return (!file.ownKey || authenticateKey(1)) && writeRecord(file.no, file.recordSize, *record, true, false);
}

bool AppReader::writeLogs(const LogFile& file, const VariantMap& data)
{
    if (!data.exists(file.size)) return true;
    const auto count = valueOf(file.writer, file.size, data);
    if (!count) return false;
    for (uint32_t i = 0; i < *count; ++i) {
        if (!writeLog(file, i, data)) return false;
        // Each commit also commits what the earlier steps left pending; the last entry goes
        // with the final commit of the write.
        if (i + 1 < *count && !commitTransaction()) return false;
    }
    return true;
}

bool AppReader::checkLogs(const LogFile& file, const VariantMap& data)
{
    if (!data.exists(file.size)) return true;
    const auto count = valueOf(file.writer, file.size, data);
    if (!count) return false;
    for (uint32_t i = 0; i < *count; ++i)
        if (!encodeLog(file, i, data)) return false;
    return true;
}

} // namespace VornDES
