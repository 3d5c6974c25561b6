/*
 * Maps the files of one DESFire application to the keys of a card map and back, driven by tables
 * that pair each data file or log with its field list, size and writing step. read takes the state
 * file first, since its flags decide which contracts and values are fetched. write has the whole
 * request checked, then runs the writing steps in a fixed order and commits last. The steps share
 * the held card and the authentication standing on the chip, so moving one can change the key
 * under which a later one runs.
 */
#include "cards/VornDESv2/CardReader.h"

#include <algorithm>
#include <array>
#include <string>

namespace VornDESv2 {

using CardFields::Field;
using CardFields::Kind;
using NFC::DESFire;
using VornDES::DataFile;
using VornDES::LogFile;

namespace {

constexpr const char* TemplateName = "VornDESv2";
// StateSize and ContractSize are the sums of their field lists, with 4 bytes for a DateTimeC: the
// state is 1 + 4 + 1 + 2 + 1 + 1 = 10, its five flags sharing one byte, and a contract is 2 + 1 +
// 4 + 4 + 2 = 13.
constexpr uint32_t StateSize = 10;
constexpr uint32_t InfoSize = 16;
constexpr uint32_t ContractSize = 13;
constexpr uint32_t CounterFile = 5;
constexpr uint32_t PurseFile = 6;
constexpr uint32_t JourneysFile = 7;
constexpr uint32_t UsageFile = 8;
constexpr uint32_t TopupFile = 9;

// The list order is the byte order on the card. The flags are bits of one byte and true stands
// only on the last of the run, so a flag appended after "personalized" has to take that true over.
const std::vector<Field> StateFields = {
    {Kind::U8, "state/status"},
    {Kind::DateTimeC, "state/statusTimestamp"},
    {Kind::U8, "state/statusDeviceType"},
    {Kind::U16, "state/statusDeviceId"},
    {Kind::Flag, "state/cardType/hasEPurse", 0x01, false},
    {Kind::Flag, "state/cardType/hasPeriodPass0", 0x02, false},
    {Kind::Flag, "state/cardType/hasPeriodPass1", 0x04, false},
    {Kind::Flag, "state/cardType/hasStoredJourneys", 0x08, false},
    {Kind::Flag, "state/cardType/personalized", 0x20, true},
    {Kind::U8, "state/passengerType"},
};

const std::vector<Field> InfoFields = {
    {Kind::U8, "info/version"},          {Kind::U16, "info/issuerId"},
    {Kind::DateTimeC, "info/issueTimestamp"}, {Kind::DateC, "info/expiryDate"},
    {Kind::DateC, "info/passengerTypeExpiryDate"}, {Kind::U32, "info/passengerId"},
};

const std::vector<Field> ContractFields = {
    {Kind::U16, "productId"}, {Kind::U8, "status"}, {Kind::DateTimeC, "issueTimestamp"},
    {Kind::DateTimeC, "activationTimestamp"},
};

// The top-up list copies the first ten entries, up to "journeysAfter", so a field inserted among
// them shifts the top-up record as well. The copy is made during static initialization, which runs
// from top to bottom within a source file, so this vector has to stay above it.
const std::vector<Field> UsageFields = {
    {Kind::U8, "deviceType"},         {Kind::U16, "deviceId"},       {Kind::U8, "productType"},
    {Kind::U16, "productId"},         {Kind::DateTimeC, "timestamp"}, {Kind::U16, "transactionCounter"},
    {Kind::U32, "balanceBefore"},     {Kind::U32, "balanceAfter"},   {Kind::U16, "journeysBefore"},
    {Kind::U16, "journeysAfter"},     {Kind::U16, "routeId"},        {Kind::U16, "routeExecutionId"},
    {Kind::U16, "fromStopId"},        {Kind::U16, "toStopId"},
};

// The first ten fields of the usage record.
const std::vector<Field> TopupFields(UsageFields.begin(), UsageFields.begin() + 10);

// Appends the one field in which the contracts differ to a copy of the common four, then puts the
// prefix before all the names. The last key becomes "periodPass/0/days" for pass 0 and
// "storedJourneys/journeys" for the journeys.
std::vector<Field> contract(const char* prefix, const char* last)
{
    std::vector<Field> fields = ContractFields;
    fields.push_back({Kind::U16, last});
    return VornDES::prefixed(prefix, fields);
}

} // namespace

const std::vector<Field>& CardReader::stateFields() { return StateFields; }
const std::vector<Field>& CardReader::infoFields() { return InfoFields; }
const std::vector<Field>& CardReader::usageFields() { return UsageFields; }
const std::vector<Field>& CardReader::topupFields() { return TopupFields; }

// The three lists are built once, at the first call, and handed out by reference. An index out of
// range is clamped, not refused: -1 gives pass 0 and 7 gives the stored journeys.
const std::vector<Field>& CardReader::contractFields(int index)
{
    static const std::array<std::vector<Field>, 3> fields = {
        contract("periodPass/0/", "days"), contract("periodPass/1/", "days"), contract("storedJourneys/", "journeys")};
    return fields[static_cast<size_t>(std::clamp(index, 0, 2))];
}

// The row index equals the card's file number in all five rows, and readContract relies on that
// when it adds 2 to its own index. A row with key -1 needs an authentication made before its step
// runs.
const DataFile& CardReader::dataFile(int index)
{
    // Only the information file has a key of its own; the others go under the last one.
    static const std::array<DataFile, 5> files = {{
        {0, "state", StateFields, StateSize, -1, "writeCardState"},
        {1, "info", InfoFields, InfoSize, 2, "writeCardInfo"},
        {2, "periodPass/0", contractFields(0), ContractSize, -1, "writePeriodPassContract"},
        {3, "periodPass/1", contractFields(1), ContractSize, -1, "writePeriodPassContract2"},
        {4, "storedJourneys", contractFields(2), ContractSize, -1, "writeStoredJourneysContract"},
    }};
    return files[static_cast<size_t>(std::clamp(index, 0, 4))];
}

const LogFile& CardReader::usageLog()
{
    static const LogFile file{UsageFile, "usageLog/%d", "usageLog/_size", UsageFields, RecordSize, false,
                              "writeUsageLog"};
    return file;
}

const LogFile& CardReader::topupLog()
{
    static const LogFile file{TopupFile, "topupLog/%d", "topupLog/_size", TopupFields, RecordSize, false,
                              "writeTopupLog"};
    return file;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid)
    : AppReader(TemplateName, std::move(tag), std::move(sam), aid, false)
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
    // The steps use the counts u and t that readCard hands over, not the arguments of read. The
    // flags can be looked up only once readCardState has filled the map.
    return readCard(usageLogs, topupLogs, UsageFile, TopupFile, [this](VariantMap& map, unsigned int u, unsigned int t) {
        if (!readCardState(map) || !readCardInfo(map)) return false;
        const bool purse = map.get("state/cardType/hasEPurse").toBool();
        const bool pass0 = map.get("state/cardType/hasPeriodPass0").toBool();
        const bool pass1 = map.get("state/cardType/hasPeriodPass1").toBool();
        const bool journeys = map.get("state/cardType/hasStoredJourneys").toBool();
        // An unset flag counts as success, so its files are passed over and their keys stay out of
        // the map. With only the purse flag set, files 0, 1, 5 and 6 and the logs are read; the
        // counter is read whatever the flags say.
        return (!pass0 || readPeriodPassContract(map)) && (!pass1 || readPeriodPassContract2(map))
            && (!journeys || readStoredJourneysContract(map)) && readTransactionCounter(map)
            && (!purse || readBalance(map)) && (!journeys || readRemainingJourneysValue(map))
            && readUsageLogs(u, map) && readTopupLogs(t, map);
    });
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    return writeCard(
        data, [&] { return checkRequest(data); },
        [&] {
            // Key 1 comes first because the state file names no key of its own. Writing the
            // information moves on to key 2, which then stands for the contracts; a counter debit
            // goes back to key 1, and the purse and journeys start from whatever key that leaves.
            // A false from any step ends the chain before the commit.
            return authenticateKey(1) && writeCardState(data) && writeCardInfo(data) && writePeriodPassContract(data)
                && writePeriodPassContract2(data) && writeStoredJourneysContract(data)
                && writeTransactionCounter(data) && writeBalanceValue(data) && writeRemainingJourneysValue(data)
                && writeUsageLogs(data) && writeTopupLogs(data) && commitTransaction();
        });
}

// Lays out files 0 to 9 and stops at the first that fails. Backup, value and cyclic record files
// hold a write back until the commit, whereas file 1 is a standard data file, on which DESFire
// applies a write at once.
bool CardReader::createFiles()
{
    const auto full = DESFire::Full;
    using VornDES::AccessKey1;
    // The three numbers of a value file are its start, lower limit and upper limit. The counter
    // starts at its upper limit of 65535 because it can only be debited; the purse and the
    // journeys start at 0.
    return createBackupDataFile(0, StateSize, full, AccessKey1) && createDataFile(1, InfoSize, full, VornDES::AccessInfo)
        && createBackupDataFile(2, ContractSize, full, AccessKey1)
        && createBackupDataFile(3, ContractSize, full, AccessKey1)
        && createBackupDataFile(4, ContractSize, full, AccessKey1)
        && createValueFile(CounterFile, 0xFFFF, 0, 0xFFFF, full, VornDES::AccessCounter, false, false)
        && createValueFile(JourneysFile, 0, 0, 0x7FFFFFFF, full, AccessKey1, false, false)
        && createValueFile(PurseFile, 0, 0, 0x7FFFFFFF, full, AccessKey1, false, false)
        && createCyclicRecordFile(UsageFile, RecordSize, VornDES::LogRecords, full, AccessKey1)
        && createCyclicRecordFile(TopupFile, RecordSize, VornDES::LogRecords, full, AccessKey1);
}

bool CardReader::finishApplication()
{
    // Card key 2 stands from the last authentication of the key changes.
    std::vector<uint8_t> state(StateSize, 0x00);
    // Byte 0 is "state/status", the first of StateFields. File 0 is a backup file, so the status
    // takes hold only with the commit after the write.
    state[0] = 0x01;
    return writeDataFile(0, StateSize, state, 0, true, false, {}) && commitTransaction();
}

// --- reading steps -------------------------------------------------------------------------------------

bool CardReader::readCardState(VariantMap& map) { return readDataBranch(dataFile(0), map); }
bool CardReader::readCardInfo(VariantMap& map) { return readDataBranch(dataFile(1), map); }

// Index 0 to 2 stands for files 2 to 4. "periodPass/_size" is the highest pass index read plus
// one, so a card with pass 1 alone gets 2 although it has no "periodPass/0" keys.
bool CardReader::readContract(int index, VariantMap& map)
{
    if (!readDataBranch(dataFile(2 + index), map)) return false;
    // The number of period passes is that of the last one read.
    if (index < 2) map.set("periodPass/_size", index + 1);
    return true;
}

bool CardReader::readPeriodPassContract(VariantMap& map) { return readContract(0, map); }
bool CardReader::readPeriodPassContract2(VariantMap& map) { return readContract(1, map); }
bool CardReader::readStoredJourneysContract(VariantMap& map) { return readContract(2, map); }
bool CardReader::readTransactionCounter(VariantMap& map) { return readValue(CounterFile, "transactionCounter", map); }
bool CardReader::readBalance(VariantMap& map) { return readValue(PurseFile, "balance", map); }
bool CardReader::readRemainingJourneysValue(VariantMap& map)
{
    return readValue(JourneysFile, "remainingJourneys", map);
}
bool CardReader::readUsageLogs(unsigned int count, VariantMap& map) { return readLogs(usageLog(), count, map); }
bool CardReader::readTopupLogs(unsigned int count, VariantMap& map) { return readLogs(topupLog(), count, map); }

// --- writing steps -------------------------------------------------------------------------------------

bool CardReader::writeCardState(const VariantMap& data) { return writeDataBranch(dataFile(0), data); }
bool CardReader::writeCardInfo(const VariantMap& data) { return writeDataBranch(dataFile(1), data); }
bool CardReader::writePeriodPassContract(const VariantMap& data) { return writeDataBranch(dataFile(2), data); }
bool CardReader::writePeriodPassContract2(const VariantMap& data) { return writeDataBranch(dataFile(3), data); }
bool CardReader::writeStoredJourneysContract(const VariantMap& data) { return writeDataBranch(dataFile(4), data); }

// Brings a value file to the requested amount by debiting or crediting the difference, since
// DESFire has no command that sets a value outright. A request without the key succeeds and leaves
// the file alone, which lets write call this for all three values.
bool CardReader::writeValue(uint32_t fileId, const char* key, const char* writer, const VariantMap& data)
{
    if (!data.exists(key)) {
        skipped(fileId);
        return true;
    }
    const auto wanted = valueOf(writer, key, data);
    if (!wanted) return false;
    // This is the active card's own map, not a copy, so a value fetched here because it was
    // missing also stays in the active card's data.
    VariantMap& held = m_activeCard->data();
    if (!held.exists(key) && !readValue(fileId, key, held)) return false;
    const auto old = static_cast<uint32_t>(held[key].toUInt());
    // The unsigned difference is read as signed to find the direction: 500 wanted with 800 held
    // gives -300, so 300 is debited. This holds while both values lie within 0 to 0x7FFFFFFF, the
    // widest limits the files are created with.
    const auto difference = static_cast<int32_t>(*wanted - old);
    // An earlier step may have left key 2 standing, so the counter authenticates key 1 anew before
    // its debit.
    if (difference < 0) {
        // The purse and the journeys are debited under the key last authenticated.
        if (fileId == CounterFile && !authenticateKey(1)) return false;
        return debitValueFile(fileId, old - *wanted, true, false, false, {});
    }
    if (difference == 0) {
        skipped(fileId);
        return true;
    }
    // No key may credit the counter: the card refuses it.
    return authenticateKey(2) && creditValueFile(fileId, *wanted - old, true, false, false, {});
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    return writeValue(CounterFile, "transactionCounter", "writeTransactionCounter", data);
}
bool CardReader::writeBalanceValue(const VariantMap& data)
{
    return writeValue(PurseFile, "balance", "writeBalanceValue", data);
}
bool CardReader::writeRemainingJourneysValue(const VariantMap& data)
{
    return writeValue(JourneysFile, "remainingJourneys", "writeRemainingJourneysValue", data);
}
bool CardReader::writeUsageLogs(const VariantMap& data) { return writeLogs(usageLog(), data); }
bool CardReader::writeTopupLogs(const VariantMap& data) { return writeLogs(topupLog(), data); }

// Goes through all five data files, the values present and both logs, so that a bad entry in the
// last log is found before the first file is written. Values absent from the request pass.
bool CardReader::checkRequest(const VariantMap& data)
{
    for (int i = 0; i < 5; ++i)
        if (!encodeDataBranch(dataFile(i), data, true)) return false;
    // The step names repeat those given to writeValue by its three callers, so the check and the
    // write of a value go by the same name.
    const std::pair<const char*, const char*> values[] = {{"transactionCounter", "writeTransactionCounter"},
                                                          {"balance", "writeBalanceValue"},
                                                          {"remainingJourneys", "writeRemainingJourneysValue"}};
    for (const auto& [key, writer] : values)
        if (data.exists(key) && !valueOf(writer, key, data)) return false;
    return checkLogs(usageLog(), data) && checkLogs(topupLog(), data);
}

} // namespace VornDESv2
