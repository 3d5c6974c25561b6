#include "cards/VornDESv3/CardReader.h"

#include "Clock.h"
#include "String.h"
#include "cards/NDC/CardReader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

namespace VornDESv3 {

using CardFields::Field;
using CardFields::Kind;
using NFC::DESFire;

namespace {

constexpr const char* TemplateName = "VornDESv3";
constexpr uint32_t DataSize = 16;
constexpr uint32_t PurseFile = 8;
constexpr uint32_t CounterFile = 9;
constexpr uint32_t UsageFile = 10;
constexpr uint32_t TopupFile = 11;
constexpr uint8_t DiversifiedMode = 0x11;
constexpr uint8_t SamTransportKey = 0x0E;
constexpr uint8_t SamPiccKey = 0x10;
constexpr uint8_t SamAppKey0 = 0x11;
constexpr uint8_t SamAppKey1 = 0x12;
constexpr uint8_t SamAppKey2 = 0x13;
// Bit 0: the changed key is the authenticated one; bit 1: diversify the new key; bit 2:
// diversify the current key (see the SAM model).
constexpr uint8_t ChangeOtherKey = 0x22;
constexpr uint8_t ChangeOwnKey = 0x23;
constexpr uint16_t AccessKey1 = 0x1120;  // read, debit and write with key 1
constexpr uint16_t AccessInfo = 0x1220;  // read with key 1, write and credit with key 2
constexpr uint16_t AccessCounter = 0x1FF0; // read and debit with key 1, no credit

const std::vector<Field> StateFields = {
    {Kind::U8, "state/status"},
    {Kind::DateTimeC, "state/statusTimestamp"},
    {Kind::U8, "state/statusDeviceType"},
    {Kind::U16, "state/statusDeviceId"},
    {Kind::Flag, "state/flags/hasEPurse", 0x01, false},
    {Kind::Flag, "state/flags/hasProduct0", 0x02, false},
    {Kind::Flag, "state/flags/hasProduct1", 0x04, false},
    {Kind::Flag, "state/flags/hasProduct2", 0x08, false},
    {Kind::Flag, "state/flags/personalized", 0x20, false},
    {Kind::Flag, "state/flags/employee", 0x40, true},
    {Kind::U8, "state/passengerType"},
};

const std::vector<Field> InfoFields = {
    {Kind::U8, "info/version"},         {Kind::U16, "info/issuerId"},
    {Kind::DateTimeC, "info/issueTimestamp"}, {Kind::U16, "info/carrierId"},
    {Kind::DateC, "info/passengerTypeExpiryDate"}, {Kind::U32, "info/passengerId"},
};

const std::vector<Field> UsageFields = {
    {Kind::U8, "transType"},         {Kind::DateTimeC, "transTimestamp"}, {Kind::U16, "transCounter"},
    {Kind::U32, "transAmount"},      {Kind::U16, "deviceId"},             {Kind::U8, "deviceType"},
    {Kind::U16, "productId"},        {Kind::DateTimeC, "initialTimestamp"}, {Kind::U16, "routeExecutionId"},
    {Kind::U16, "routeId"},          {Kind::U16, "vehicleId"},            {Kind::U16, "boardingStopId"},
    {Kind::U16, "alightingStopId"},
};

// The first seven fields of the usage record.
const std::vector<Field> TopupFields(UsageFields.begin(), UsageFields.begin() + 7);

int clampSlot(int slot) { return std::clamp(slot, 0, 2); }

} // namespace

// A data file and the branch of the card map it holds.
struct CardReader::DataFile
{
    uint32_t no;
    std::string branch;
    const std::vector<Field>& fields;
    uint8_t writeKey;
    uint8_t writeSamKey;
    const char* writer;
};

// A cyclic log file and the entries of the card map it holds.
struct CardReader::LogFile
{
    uint32_t no;
    const char* entry; // format of an entry's branch, with its index
    const char* size;  // key of the number of entries
    const std::vector<Field>& fields;
    const char* writer;
};

const std::vector<Field>& CardReader::stateFields() { return StateFields; }
const std::vector<Field>& CardReader::infoFields() { return InfoFields; }
const std::vector<Field>& CardReader::usageFields() { return UsageFields; }
const std::vector<Field>& CardReader::topupFields() { return TopupFields; }

const std::vector<Field>& CardReader::productFields(int slot)
{
    // The keys live as long as the program: the fields point into them.
    static const std::array<std::vector<std::string>, 3> keys = [] {
        std::array<std::vector<std::string>, 3> out;
        const char* suffixes[] = {"/productType", "/productId", "/status", "/issueTimestamp",
                                  "/activationTimestamp", "/initialValue", "/remainingValue"};
        for (int s = 0; s < 3; ++s)
            for (const char* suffix : suffixes) out[s].push_back("product" + std::to_string(s) + suffix);
        return out;
    }();
    static const std::array<std::vector<Field>, 3> fields = [] {
        std::array<std::vector<Field>, 3> out;
        const Kind kinds[] = {Kind::U8, Kind::U16, Kind::U8, Kind::DateTimeC, Kind::DateTimeC, Kind::U16, Kind::U16};
        for (int s = 0; s < 3; ++s)
            for (size_t i = 0; i < keys[s].size(); ++i) out[s].push_back({kinds[i], keys[s][i].c_str()});
        return out;
    }();
    return fields[clampSlot(slot)];
}

const CardReader::DataFile& CardReader::dataFile(int index)
{
    static const std::array<DataFile, 5> files = {{
        {0, "state", StateFields, 1, SamAppKey1, "writeCardState"},
        {1, "info", InfoFields, 2, SamAppKey2, "writeCardInfo"},
        {2, "product0", productFields(0), 1, SamAppKey1, "writeProductFile"},
        {3, "product1", productFields(1), 1, SamAppKey1, "writeProductFile"},
        {4, "product2", productFields(2), 1, SamAppKey1, "writeProductFile"},
    }};
    return files[static_cast<size_t>(std::clamp(index, 0, 4))];
}

const CardReader::LogFile& CardReader::usageLog()
{
    static const LogFile file{UsageFile, "usageLog/%d", "usageLog/_size", UsageFields, "writeUsageLog"};
    return file;
}

const CardReader::LogFile& CardReader::topupLog()
{
    static const LogFile file{TopupFile, "topupLog/%d", "topupLog/_size", TopupFields, "writeTopupLog"};
    return file;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid)
    : DESFireCardReader(TemplateName, std::move(tag), std::move(sam)), m_aid(aid)
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                   unsigned int aid)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam), aid);
}

// --- flows ---------------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    const auto card = RFID::Card::make(m_tag, TemplateName);
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    VariantMap& map = card->data();
    if (!selectApplication(m_aid)) return nullptr;
    // Only offsets below the current count are asked, so every record read is whole.
    unsigned int usageRecords = 0;
    if (usageLogs > 0 && !recordCount(UsageFile, usageRecords)) return nullptr;
    if (topupLogs > 0) {
        unsigned int topupRecords = 0;
        if (!recordCount(TopupFile, topupRecords)) return nullptr;
        topupLogs = std::min(topupLogs, topupRecords);
    }
    if (!authenticate(1, SamAppKey1, false, DiversifiedMode, false, 0) || !readCardState(map) || !readCardInfo(map))
        return nullptr;
    const bool hasPurse = map.get("state/flags/hasEPurse").toBool();
    const bool hasProduct[] = {map.get("state/flags/hasProduct0").toBool(), map.get("state/flags/hasProduct1").toBool(),
                               map.get("state/flags/hasProduct2").toBool()};
    for (int slot = 0; slot < 3; ++slot)
        if (hasProduct[slot] && !readProductFile(slot, map)) return nullptr;
    if (hasPurse && !readBalance(map)) return nullptr;
    if (!readTransactionCounter(map)) return nullptr;
    usageLogs = std::min(usageLogs, usageRecords);
    if (usageLogs > 0 && !readUsageLogs(usageLogs, map)) return nullptr;
    if (topupLogs > 0 && !readTopupLogs(topupLogs, map)) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    // A request that cannot be encoded is refused before the card is touched: the
    // information file changes at once, so a late refusal would leave a changed card behind.
    if (!checkRequest(data) || !selectApplication(m_aid)) return nullptr;
    const bool ok = writeCardState(data) && writeCardInfo(data) && writeProductFile(0, data)
        && writeProductFile(1, data) && writeProductFile(2, data) && writeBalanceValue(data)
        && writeTransactionCounter(data) && writeUsageLogs(data) && writeTopupLogs(data) && commitTransaction();
    if (!ok) {
        // Nothing of a failed write may stay pending for a later commit, nor may the value
        // cache keep a debit the card drops: a retry starts from the card.
        abortTransaction();
        return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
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

bool CardReader::writeMasterSettings()
{
    DESFire::KeySettings1 settings; // 0x0B: no free create/delete
    settings.allowChangeMasterKey = true;
    settings.freeDirectoryList = true;
    settings.freeCreateDelete = false;
    settings.configurationChangeable = true;
    settings.changeKeyAccessRights = 0;
    return authenticate(0, SamTransportKey, true, 0, false, 0)
        && changeKeyPICC(ChangeOwnKey, 0, true, SamTransportKey, 0, SamPiccKey, 0) && selectApplication(0)
        && authenticate(0, SamPiccKey, true, DiversifiedMode, false, 0) && changeKeySettings(settings);
}

bool CardReader::writeApplication()
{
    const auto full = DESFire::Full;
    bool ok = createApplication(m_aid, 3, false) && selectApplication(m_aid)
        && authenticate(0, m_desfire->defaultKey()) && createBackupDataFile(0, DataSize, full, AccessKey1)
        && createDataFile(1, DataSize, full, AccessInfo);
    for (uint32_t file = 2; ok && file <= 4; ++file) ok = createBackupDataFile(file, DataSize, full, AccessKey1);
    for (uint32_t file = 5; ok && file <= PurseFile; ++file)
        ok = createValueFile(file, 0, 0, 0x7FFFFFFF, full, AccessKey1, false, false);
    return ok && createValueFile(CounterFile, 0xFFFF, 0, 0xFFFF, full, AccessCounter, false, false)
        && createCyclicRecordFile(UsageFile, RecordSize, LogRecords, full, AccessKey1)
        && createCyclicRecordFile(TopupFile, RecordSize, LogRecords, full, AccessKey1)
        && authenticate(0, SamTransportKey, true, 0, false, 0)
        && changeKeyPICC(ChangeOtherKey, 1, false, SamTransportKey, 0, SamAppKey1, 0)
        && changeKeyPICC(ChangeOtherKey, 2, false, SamTransportKey, 0, SamAppKey2, 0)
        && changeKeyPICC(ChangeOwnKey, 0, false, SamTransportKey, 0, SamAppKey0, 0)
        // The change of key 0 ended the card's session; the base still believes the
        // application selected, so only the forced authentications reach the card.
        && selectApplication(m_aid) && authenticate(0, SamAppKey0, true, DiversifiedMode, false, 0)
        && authenticate(1, SamAppKey1, true, DiversifiedMode, false, 0)
        && authenticate(2, SamAppKey2, true, DiversifiedMode, false, 0);
}

// --- reading steps -------------------------------------------------------------------------------------

bool CardReader::recordCount(uint32_t fileId, unsigned int& count)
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

bool CardReader::readDataBranch(const DataFile& file, VariantMap& map)
{
    std::vector<uint8_t> bytes;
    if (!readDataFile(file.no, DataSize, bytes, 0, true)) return false;
    const VariantMap fields = CardFields::decode(file.fields, bytes);
    if (fields.empty()) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    map.merge(fields);
    return true;
}

bool CardReader::readCardState(VariantMap& map) { return readDataBranch(dataFile(0), map); }
bool CardReader::readCardInfo(VariantMap& map) { return readDataBranch(dataFile(1), map); }
bool CardReader::readProductFile(int slot, VariantMap& map) { return readDataBranch(dataFile(2 + clampSlot(slot)), map); }

bool CardReader::readBalance(VariantMap& map)
{
    uint32_t value = 0;
    if (!readValueFile(PurseFile, value, true)) return false;
    map.set("balance", static_cast<unsigned int>(value));
    return true;
}

bool CardReader::readTransactionCounter(VariantMap& map)
{
    uint32_t value = 0;
    if (!readValueFile(CounterFile, value, true)) return false;
    map.set("transactionCounter", static_cast<unsigned int>(value));
    return true;
}

bool CardReader::readLog(const LogFile& file, unsigned int index, VariantMap& map)
{
    std::vector<uint8_t> record;
    if (!readRecord(file.no, index, RecordSize, record, true)) return false;
    const VariantMap entry = CardFields::decode(file.fields, record);
    if (entry.empty()) {
        setError("readRecord", "Invalid response size");
        return false;
    }
    map.set(String::format(file.entry, static_cast<int>(index)), entry);
    return true;
}

bool CardReader::readLogs(const LogFile& file, unsigned int count, VariantMap& map)
{
    for (unsigned int i = 0; i < count; ++i)
        if (!readLog(file, i, map)) return false;
    map.set(file.size, count);
    return true;
}

bool CardReader::readUsageLog(unsigned int index, VariantMap& map) { return readLog(usageLog(), index, map); }
bool CardReader::readTopupLog(unsigned int index, VariantMap& map) { return readLog(topupLog(), index, map); }
bool CardReader::readUsageLogs(unsigned int count, VariantMap& map) { return readLogs(usageLog(), count, map); }
bool CardReader::readTopupLogs(unsigned int count, VariantMap& map) { return readLogs(topupLog(), count, map); }

// --- writing steps -------------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> CardReader::encodeDataBranch(const DataFile& file, const VariantMap& data,
                                                                 bool quiet)
{
    const bool changed = quiet ? branchChanged(file.branch, data) : dataChanged(file.no, DataSize, file.branch, data);
    if (!changed) return std::vector<uint8_t>{};
    try {
        return CardFields::encode(file.fields, data, DataSize);
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return std::nullopt;
    }
}

bool CardReader::writeDataBranch(const DataFile& file, const VariantMap& data)
{
    const auto bytes = encodeDataBranch(file, data, false);
    if (!bytes) return false;
    if (bytes->empty()) return true;
    return authenticate(file.writeKey, file.writeSamKey, false, DiversifiedMode, false, 0)
        && writeDataFile(file.no, DataSize, *bytes, 0, true, false, {});
}

bool CardReader::writeCardState(const VariantMap& data) { return writeDataBranch(dataFile(0), data); }
bool CardReader::writeCardInfo(const VariantMap& data) { return writeDataBranch(dataFile(1), data); }
bool CardReader::writeProductFile(int slot, const VariantMap& data)
{
    return writeDataBranch(dataFile(2 + clampSlot(slot)), data);
}

std::optional<uint32_t> CardReader::valueOf(const char* operation, const char* key, const VariantMap& data)
{
    try {
        return static_cast<uint32_t>(data[key].toUInt());
    } catch (const std::exception& e) {
        setError(operation, e.what());
        return std::nullopt;
    }
}

bool CardReader::writeBalanceValue(const VariantMap& data)
{
    if (!data.exists("balance")) {
        log(Log::Info, "Skipping file          : id=%02x", PurseFile);
        return true;
    }
    const auto wanted = valueOf("writeBalanceValue", "balance", data);
    if (!wanted) return false;
    const uint32_t held = static_cast<uint32_t>(m_activeCard->data().get("balance").toUInt());
    const auto difference = static_cast<int32_t>(*wanted - held);
    // Debits take key 1, credits key 2. An equal value sends nothing unless the reader no
    // longer holds the card's value (after an aborted write): reading it takes key 1 too.
    const bool mustRead = difference == 0 && !m_valueCache.count(PurseFile);
    if ((difference < 0 || mustRead) && !authenticate(1, SamAppKey1, false, DiversifiedMode, false, 0))
        return false;
    if (difference > 0 && !authenticate(2, SamAppKey2, false, DiversifiedMode, false, 0)) return false;
    return writeValueFile(PurseFile, *wanted);
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    if (!data.exists("transactionCounter")) {
        log(Log::Info, "Skipping file          : id=%02x", CounterFile);
        return true;
    }
    const auto wanted = valueOf("writeTransactionCounter", "transactionCounter", data);
    return wanted && authenticate(1, SamAppKey1, false, DiversifiedMode, false, 0)
        && writeValueFile(CounterFile, *wanted);
}

std::optional<std::vector<uint8_t>> CardReader::encodeLog(const LogFile& file, unsigned int index,
                                                          const VariantMap& data)
{
    try {
        const VariantMap entry = data.get(String::format(file.entry, static_cast<int>(index))).toMap();
        if (entry.empty()) return std::vector<uint8_t>{};
        return CardFields::encode(file.fields, entry, RecordSize, CardFields::Missing::Empty);
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return std::nullopt;
    }
}

bool CardReader::writeLog(const LogFile& file, unsigned int index, const VariantMap& data)
{
    const auto record = encodeLog(file, index, data);
    if (!record) return false;
    if (record->empty()) {
        log(Log::Info, "Skipping file          : id=%02x", file.no);
        return true;
    }
    return authenticate(1, SamAppKey1, false, DiversifiedMode, false, 0)
        && writeRecord(file.no, RecordSize, *record, true, false);
}

bool CardReader::writeLogs(const LogFile& file, const VariantMap& data)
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

bool CardReader::writeUsageLog(unsigned int index, const VariantMap& data) { return writeLog(usageLog(), index, data); }
bool CardReader::writeTopupLog(unsigned int index, const VariantMap& data) { return writeLog(topupLog(), index, data); }
bool CardReader::writeUsageLogs(const VariantMap& data) { return writeLogs(usageLog(), data); }
bool CardReader::writeTopupLogs(const VariantMap& data) { return writeLogs(topupLog(), data); }

bool CardReader::checkRequest(const VariantMap& data)
{
    for (int i = 0; i < 5; ++i)
        if (!encodeDataBranch(dataFile(i), data, true)) return false;
    if (data.exists("balance") && !valueOf("writeBalanceValue", "balance", data)) return false;
    if (data.exists("transactionCounter") && !valueOf("writeTransactionCounter", "transactionCounter", data))
        return false;
    for (const LogFile* file : {&usageLog(), &topupLog()}) {
        if (!data.exists(file->size)) continue;
        const auto count = valueOf(file->writer, file->size, data);
        if (!count) return false;
        for (uint32_t i = 0; i < *count; ++i)
            if (!encodeLog(*file, i, data)) return false;
    }
    return true;
}

} // namespace VornDESv3
