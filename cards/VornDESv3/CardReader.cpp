/*
 * Reads and writes a DESFire application of five data files, a purse, a transaction counter and
 * two cyclic logs, each data file and log described by a table row with its fields. A read gathers
 * everything in one map, taking the state file first because its flags choose the product files
 * and the purse. A write is checked in full ahead of the writing steps, which run in a fixed order
 * and end in one commit. Each data file's row names the key it is written under, so the chain
 * needs no authentication of its own at the start.
 */
#include "cards/VornDESv3/CardReader.h"

#include <algorithm>
#include <array>
#include <string>

namespace VornDESv3 {

using CardFields::Field;
using CardFields::Kind;
using NFC::DESFire;
using VornDES::DataFile;
using VornDES::LogFile;

namespace {

constexpr const char* TemplateName = "VornDESv3";
// One size serves all five data files. The product list fills it, with 4 bytes for a DateTimeC: 1
// + 2 + 1 + 4 + 4 + 2 + 2 = 16. The state list needs only 10, so a new product field has no room
// while a new state field has.
constexpr uint32_t DataSize = 16;
constexpr uint32_t PurseFile = 8;
constexpr uint32_t CounterFile = 9;
constexpr uint32_t UsageFile = 10;
constexpr uint32_t TopupFile = 11;

// The six flags are bits of one byte, and true stands only on the last of them. A flag added after
// "employee" has to take the true over, or the field that follows no longer starts on its own
// byte.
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

// These names begin with a slash because the prefixes "product0" to "product2" end without one;
// together they give keys such as "product0/productType".
const std::vector<Field> ProductFields = {
    {Kind::U8, "/productType"},          {Kind::U16, "/productId"},      {Kind::U8, "/status"},
    {Kind::DateTimeC, "/issueTimestamp"}, {Kind::DateTimeC, "/activationTimestamp"},
    {Kind::U16, "/initialValue"},        {Kind::U16, "/remainingValue"},
};

// The first seven entries, up to "productId", are also the top-up record, so inserting or
// reordering among them changes both logs. The vector has to stay above the copy, which is made in
// definition order during static initialization.
const std::vector<Field> UsageFields = {
    {Kind::U8, "transType"},         {Kind::DateTimeC, "transTimestamp"}, {Kind::U16, "transCounter"},
    {Kind::U32, "transAmount"},      {Kind::U16, "deviceId"},             {Kind::U8, "deviceType"},
    {Kind::U16, "productId"},        {Kind::DateTimeC, "initialTimestamp"}, {Kind::U16, "routeExecutionId"},
    {Kind::U16, "routeId"},          {Kind::U16, "vehicleId"},            {Kind::U16, "boardingStopId"},
    {Kind::U16, "alightingStopId"},
};

// The first seven fields of the usage record.
const std::vector<Field> TopupFields(UsageFields.begin(), UsageFields.begin() + 7);

// Forces a slot into 0 to 2, so that slot 5 means product 2 instead of reaching past the three
// lists.
int clampSlot(int slot) { return std::clamp(slot, 0, 2); }

} // namespace

const std::vector<Field>& CardReader::stateFields() { return StateFields; }
const std::vector<Field>& CardReader::infoFields() { return InfoFields; }
const std::vector<Field>& CardReader::usageFields() { return UsageFields; }
const std::vector<Field>& CardReader::topupFields() { return TopupFields; }

// The same seven fields are prefixed once per slot at the first call, and later calls return
// references to those lists.
const std::vector<Field>& CardReader::productFields(int slot)
{
    static const std::array<std::vector<Field>, 3> fields = {
        VornDES::prefixed("product0", ProductFields), VornDES::prefixed("product1", ProductFields),
        VornDES::prefixed("product2", ProductFields)};
    return fields[clampSlot(slot)];
}

// Row numbers are also the card's file numbers, with product slot n in row 2 + n. The information
// file is the one row under key 2; the state and the products go under key 1.
const DataFile& CardReader::dataFile(int index)
{
    static const std::array<DataFile, 5> files = {{
        {0, "state", StateFields, DataSize, 1, "writeCardState"},
        {1, "info", InfoFields, DataSize, 2, "writeCardInfo"},
        {2, "product0", productFields(0), DataSize, 1, "writeProductFile"},
        {3, "product1", productFields(1), DataSize, 1, "writeProductFile"},
        {4, "product2", productFields(2), DataSize, 1, "writeProductFile"},
    }};
    return files[static_cast<size_t>(std::clamp(index, 0, 4))];
}

const LogFile& CardReader::usageLog()
{
    static const LogFile file{UsageFile, "usageLog/%d", "usageLog/_size", UsageFields, RecordSize, true,
                              "writeUsageLog"};
    return file;
}

const LogFile& CardReader::topupLog()
{
    static const LogFile file{TopupFile, "topupLog/%d", "topupLog/_size", TopupFields, RecordSize, true,
                              "writeTopupLog"};
    return file;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid)
    : AppReader(TemplateName, std::move(tag), std::move(sam), aid, true)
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
    // The flags exist in the map only after readCardState, so that step cannot move below them.
    // The counts u and t come from readCard and may not be swapped for the arguments of read.
    return readCard(usageLogs, topupLogs, UsageFile, TopupFile, [this](VariantMap& map, unsigned int u, unsigned int t) {
        if (!readCardState(map) || !readCardInfo(map)) return false;
        const bool hasPurse = map.get("state/flags/hasEPurse").toBool();
        const bool hasProduct[] = {map.get("state/flags/hasProduct0").toBool(),
                                   map.get("state/flags/hasProduct1").toBool(),
                                   map.get("state/flags/hasProduct2").toBool()};
        // A product whose flag is unset is passed over and leaves no keys, while a failed read of
        // a flagged one fails the whole read.
        for (int slot = 0; slot < 3; ++slot)
            if (hasProduct[slot] && !readProductFile(slot, map)) return false;
        // The purse depends on its flag; the counter and both logs are read for any card.
        return (!hasPurse || readBalance(map)) && readTransactionCounter(map) && readUsageLogs(u, map)
            && readTopupLogs(t, map);
    });
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    return writeCard(
        data, [&] { return checkRequest(data); },
        [&] {
            // The steps are joined by &&, so the first false keeps the commit from being sent. A
            // step with nothing to write has to return true for the same reason.
            return writeCardState(data) && writeCardInfo(data) && writeProductFile(0, data)
                && writeProductFile(1, data) && writeProductFile(2, data) && writeBalanceValue(data)
                && writeTransactionCounter(data) && writeUsageLogs(data) && writeTopupLogs(data) && commitTransaction();
        });
}

// ok carries the result through the loops, so no further file is created after a failure. File 1
// is a standard data file, on which DESFire applies a write at once; the backup, value and record
// files wait for the commit.
bool CardReader::createFiles()
{
    const auto full = DESFire::Full;
    bool ok = createBackupDataFile(0, DataSize, full, VornDES::AccessKey1)
        && createDataFile(1, DataSize, full, VornDES::AccessInfo);
    for (uint32_t file = 2; ok && file <= 4; ++file)
        ok = createBackupDataFile(file, DataSize, full, VornDES::AccessKey1);
    // Files 5 to 8 are created alike, the purse being the last: start 0, limits 0 and 0x7FFFFFFF.
    for (uint32_t file = 5; ok && file <= PurseFile; ++file)
        ok = createValueFile(file, 0, 0, 0x7FFFFFFF, full, VornDES::AccessKey1, false, false);
    // The counter starts at its upper limit of 65535, which leaves the whole range down to 0 for
    // debits.
    return ok && createValueFile(CounterFile, 0xFFFF, 0, 0xFFFF, full, VornDES::AccessCounter, false, false)
        && createCyclicRecordFile(UsageFile, RecordSize, VornDES::LogRecords, full, VornDES::AccessKey1)
        && createCyclicRecordFile(TopupFile, RecordSize, VornDES::LogRecords, full, VornDES::AccessKey1);
}

// --- reading steps -------------------------------------------------------------------------------------

bool CardReader::readCardState(VariantMap& map) { return readDataBranch(dataFile(0), map); }
bool CardReader::readCardInfo(VariantMap& map) { return readDataBranch(dataFile(1), map); }
// The slot is clamped before 2 is added, here and in writeProductFile. The clamp in dataFile alone
// would not do: slot -1 would give row 1, the information file.
bool CardReader::readProductFile(int slot, VariantMap& map) { return readDataBranch(dataFile(2 + clampSlot(slot)), map); }
bool CardReader::readBalance(VariantMap& map) { return readValue(PurseFile, "balance", map); }
bool CardReader::readTransactionCounter(VariantMap& map) { return readValue(CounterFile, "transactionCounter", map); }
bool CardReader::readUsageLog(unsigned int index, VariantMap& map) { return readLog(usageLog(), index, map); }
bool CardReader::readTopupLog(unsigned int index, VariantMap& map) { return readLog(topupLog(), index, map); }
bool CardReader::readUsageLogs(unsigned int count, VariantMap& map) { return readLogs(usageLog(), count, map); }
bool CardReader::readTopupLogs(unsigned int count, VariantMap& map) { return readLogs(topupLog(), count, map); }

// --- writing steps -------------------------------------------------------------------------------------

bool CardReader::writeCardState(const VariantMap& data) { return writeDataBranch(dataFile(0), data); }
bool CardReader::writeCardInfo(const VariantMap& data) { return writeDataBranch(dataFile(1), data); }
bool CardReader::writeProductFile(int slot, const VariantMap& data)
{
    return writeDataBranch(dataFile(2 + clampSlot(slot)), data);
}

// A request without "balance" leaves the purse as it is and still counts as success, so the rest
// of the chain in write goes on.
bool CardReader::writeBalanceValue(const VariantMap& data)
{
    if (!data.exists("balance")) {
        skipped(PurseFile);
        return true;
    }
    return writePurse(PurseFile, "balance", "writeBalanceValue", data);
}

// Handles an absent key as writeBalanceValue does, but goes through writeUnderKey1 where the purse
// uses writePurse.
bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    if (!data.exists("transactionCounter")) {
        skipped(CounterFile);
        return true;
    }
    return writeUnderKey1(CounterFile, "transactionCounter", "writeTransactionCounter", data);
}

bool CardReader::writeUsageLog(unsigned int index, const VariantMap& data) { return writeLog(usageLog(), index, data); }
bool CardReader::writeTopupLog(unsigned int index, const VariantMap& data) { return writeLog(topupLog(), index, data); }
bool CardReader::writeUsageLogs(const VariantMap& data) { return writeLogs(usageLog(), data); }
bool CardReader::writeTopupLogs(const VariantMap& data) { return writeLogs(topupLog(), data); }

// Covers all that write may send: the five data files, the two values when present, and both logs.
// It stops at the first part that fails, and a data file or value added to write needs its check
// here too, or a bad request would be noticed only after earlier files were written.
bool CardReader::checkRequest(const VariantMap& data)
{
    for (int i = 0; i < 5; ++i)
        if (!encodeDataBranch(dataFile(i), data, true)) return false;
    if (data.exists("balance") && !valueOf("writeBalanceValue", "balance", data)) return false;
    if (data.exists("transactionCounter") && !valueOf("writeTransactionCounter", "transactionCounter", data))
        return false;
    return checkLogs(usageLog(), data) && checkLogs(topupLog(), data);
}

} // namespace VornDESv3
