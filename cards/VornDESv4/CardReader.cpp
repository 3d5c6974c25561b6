/*
 * Maps the files of one DESFire application to named values and back, using field tables that the
 * helpers of AppReader work from. The state, product, usage and top-up tables are built from those
 * of VornDESv3, so a change there moves bytes here too. Reading begins with the card state,
 * because its five flags decide which product slots, purse and token are read at all. Writing
 * takes the same flags from the request, runs checkRequest over all of it, then goes through the
 * write steps and ends with commitTransaction. A step returns false to stop the flow, and true
 * also when it had nothing to do.
 */
#include "cards/VornDESv4/CardReader.h"

#include "String.h"
#include "cards/VornDESv3/CardReader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

namespace VornDESv4 {

using CardFields::Field;
using CardFields::Kind;
using NFC::DESFire;
using VornDES::DataFile;
using VornDES::LogFile;

namespace {

constexpr const char* TemplateName = "VornDESv4";
constexpr const char* DateFormat = "%Y-%m-%d";
constexpr uint32_t DataSize = 16;
constexpr uint32_t CappingSize = 24;
constexpr uint32_t RecordSize = 32;
constexpr uint32_t ActionFile = 5;
constexpr uint32_t PurseFile = 8;
constexpr uint32_t CounterFile = 9;
constexpr uint32_t UsageFile = 10;
constexpr uint32_t TopupFile = 11;
constexpr uint32_t TokenFile = 12;
constexpr uint16_t AccessAction = 0x2210; // credit and debit with key 1, read and write with key 2
// The position matters: index 0 and 1 here are the index of cappingFields, writeCap and
// otherCapping, and become dataFile index 5 and 6.
const char* const Cappings[] = {"capping-trips", "capping-epurse"};
// read, write and checkRequest address these by number: 0 is the purse, 1 + slot the product
// slots, 4 the account token. Reordering them would switch the wrong files on and off.
const char* const Flags[] = {"state/flags/hasEPurse", "state/flags/hasProduct0", "state/flags/hasProduct1",
                             "state/flags/hasProduct2", "state/flags/hasAbt"};

// The state of VornDESv3, with bit 7 of its flags for the account token and the expiry of
// the passenger type behind it.
std::vector<Field> state()
{
    std::vector<Field> fields = VornDESv3::CardReader::stateFields();
    // Finds the flag that closes the flags byte. The table of VornDESv3 must contain one, since
    // the result is used without a test for end().
    const auto flagsEnd = std::find_if(fields.begin(), fields.end(), [](const Field& f) {
        return f.kind == Kind::Flag && f.endsByte;
    });
    // The closing mark has to move to the new flag. If the old one kept it, bit 0x80 would fall
    // into a byte of its own and the fields behind it would shift by one byte.
    flagsEnd->endsByte = false;
    // insert may reallocate the vector and so invalidate flagsEnd, which is why endsByte is
    // cleared before this line and the iterator is not used after it.
    fields.insert(flagsEnd + 1, {Kind::Flag, "state/flags/hasAbt", 0x80, true});
    // Appended at the end, so the fields of VornDESv3 keep their places.
    fields.push_back({Kind::DateC, "state/passengerTypeExpiryDate"});
    return fields;
}

const std::vector<Field> InfoFields = {
    {Kind::U8, "info/version"},         {Kind::U16, "info/issuerId"},
    {Kind::DateTimeC, "info/issueTimestamp"}, {Kind::U16, "info/carrierId"},
    {Kind::CompactDate, "info/passengerBirthDate"}, {Kind::U32, "info/passengerId"},
};

// The product slot of VornDESv3 whose first byte holds the type in its low nibble and the
// value unit in its high nibble.
std::vector<Field> product(int slot)
{
    // Two fields share one byte, and only the second ends it. A first byte of 0x23 gives product
    // type 3 and a raw unit of 2.
    const std::vector<Field> byte0 = {{Kind::Bits, "/productType", 0x0F, false},
                                      {Kind::ValueUnit, "/valueUnit", 0xF0, true}};
    std::vector<Field> fields = VornDES::prefixed("product" + std::to_string(slot), byte0);
    const auto& v3 = VornDESv3::CardReader::productFields(slot);
    // Skips the first entry of VornDESv3, the byte that byte0 has just described. Copying it as
    // well would count that byte twice and shift the rest of the slot.
    fields.insert(fields.end(), v3.begin() + 1, v3.end());
    return fields;
}

// Builds a date and five pairs of zone and count. With two bytes for each of the eleven fields
// that is 22 bytes, which fits the 24 of CappingSize.
std::vector<Field> cappingFields(const char* branch)
{
    std::vector<Field> fields = {{Kind::DateC, "/date"}};
    static const char* const zones[] = {"/zone0Id", "/zone0Count", "/zone1Id", "/zone1Count", "/zone2Id",
                                        "/zone2Count", "/zone3Id", "/zone3Count", "/zone4Id", "/zone4Count"};
    for (const char* zone : zones) fields.push_back({Kind::U16, zone});
    return VornDES::prefixed(branch, fields);
}

// The top-up record of VornDESv3 and the action behind it.
std::vector<Field> topup()
{
    std::vector<Field> fields = VornDESv3::CardReader::topupFields();
    fields.push_back({Kind::U32, "actionId"});
    return fields;
}

int clampSlot(int slot) { return std::clamp(slot, 0, 2); }

} // namespace

const std::vector<Field>& CardReader::stateFields()
{
    static const std::vector<Field> fields = state();
    return fields;
}

const std::vector<Field>& CardReader::infoFields() { return InfoFields; }
const std::vector<Field>& CardReader::usageFields() { return VornDESv3::CardReader::usageFields(); }

const std::vector<Field>& CardReader::topupFields()
{
    static const std::vector<Field> fields = topup();
    return fields;
}

const std::vector<Field>& CardReader::productFields(int slot)
{
    // All three tables are built at the first call, whichever slot is asked for, and live until
    // the program ends, so the returned reference stays valid.
    static const std::array<std::vector<Field>, 3> fields = {product(0), product(1), product(2)};
    return fields[clampSlot(slot)];
}

const std::vector<Field>& CardReader::cappingFields(int index)
{
    // The namespace has to be spelled out: inside the class, plain cappingFields finds the member
    // taking an index, not the free function taking a branch name.
    static const std::array<std::vector<Field>, 2> fields = {VornDESv4::cappingFields(Cappings[0]),
                                                             VornDESv4::cappingFields(Cappings[1])};
    return fields[static_cast<size_t>(std::clamp(index, 0, 1))];
}

const DataFile& CardReader::dataFile(int index)
{
    // The position in this array is the index the read and write steps use, and the first column
    // is the file number on the card. They agree for 0 to 4 only: index 5 is file 13 and index 6
    // is file 14.
    static const std::array<DataFile, 7> files = {{
        {0, "state", stateFields(), DataSize, 1, "writeCardState"},
        {1, "info", InfoFields, DataSize, 2, "writeCardInfo"},
        {2, "product0", productFields(0), DataSize, 1, "writeProductFile"},
        {3, "product1", productFields(1), DataSize, 1, "writeProductFile"},
        {4, "product2", productFields(2), DataSize, 1, "writeProductFile"},
        {13, Cappings[0], cappingFields(0), CappingSize, 1, "writeCap0"},
        {14, Cappings[1], cappingFields(1), CappingSize, 1, "writeCap1"},
    }};
    return files[static_cast<size_t>(std::clamp(index, 0, 6))];
}

const LogFile& CardReader::usageLog()
{
    static const LogFile file{UsageFile, "usageLog/%d", "usageLog/_size", usageFields(), RecordSize, true,
                              "writeUsageLog"};
    return file;
}

const LogFile& CardReader::topupLog()
{
    static const LogFile file{TopupFile, "topupLog/%d", "topupLog/_size", topupFields(), RecordSize, true,
                              "writeTopupLog"};
    return file;
}

std::string CardReader::tokenText(const std::vector<uint8_t>& bytes) { return String::toHex(bytes); }

std::vector<uint8_t> CardReader::tokenBytes(const std::string& text)
{
    std::vector<uint8_t> bytes = String::fromHex(text);
    // Brings any length to 16 bytes. "A1B2" becomes A1 B2 and 14 zero bytes, and reads back with
    // those zeros; of a text of 20 bytes the last 4 are dropped.
    bytes.resize(DataSize, 0x00);
    return bytes;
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
    return readCard(usageLogs, topupLogs, UsageFile, TopupFile, [this](VariantMap& map, unsigned int u, unsigned int t) {
        // The state has to be read first, since the flags looked up next come from the map it
        // fills.
        if (!readCardState(map) || !readCardInfo(map)) return false;
        bool set[5];
        for (int i = 0; i < 5; ++i) set[i] = map.get(Flags[i]).toBool();
        // A part not in use shows as an empty map under its key: set() would store nothing,
        // and a Variant of an empty VariantMap reads as null in the JSON.
        const Variant none("{}", Variant::Map);
        for (int slot = 0; slot < 3; ++slot) {
            if (!set[1 + slot])
                map["product" + std::to_string(slot)] = none;
            else if (!readProductFile(slot, map))
                return false;
        }
        // The action counter, the transaction counter, the logs and both capping files have no
        // flag and are read from every card.
        if (!readActionCounter(map)) return false;
        if (!set[0])
            map["balance"] = none;
        else if (!readBalance(map))
            return false;
        if (!readTransactionCounter(map) || !readUsageLogs(u, map) || !readTopupLogs(t, map)) return false;
        if (!set[4])
            map["accountToken"] = none;
        else if (!readABT(map))
            return false;
        return readCap0(map) && readCap1(map);
    });
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    return writeCard(
        data, [&] { return checkRequest(data); },
        [&] {
            if (!writeCardState(data) || !writeCardInfo(data)) return false;
            // Looked up and found by the check.
            bool set[5];
            for (int i = 0; i < 5; ++i) set[i] = data[Flags[i]].toBool();
            // The flag of the request decides, so a product branch sent along with a clear flag is
            // not written.
            for (int slot = 0; slot < 3; ++slot)
                if (set[1 + slot] && !writeProductFile(slot, data)) return false;
            // The chain stops at the first false, and the commit comes last because DESFire makes
            // changes to backup, value and record files effective only then. Files 1 and 12 are
            // created as plain data files, which the card writes at once, outside the transaction.
            return writeActionCounter(data) && (!set[0] || writeBalanceValue(data)) && writeTransactionCounter(data)
                && writeUsageLogs(data) && writeTopupLogs(data) && (!set[4] || writeABT(data)) && writeCap0(data)
                && writeCap1(data) && commitTransaction();
        });
}

bool CardReader::createFiles()
{
    const auto full = DESFire::Full;
    using VornDES::AccessKey1;
    // What has to change together with the purse and logs goes into backup files, which take part
    // in the card's transaction.
    bool ok = createBackupDataFile(0, DataSize, full, AccessKey1) && createDataFile(1, DataSize, full, VornDES::AccessInfo);
    for (uint32_t file = 2; ok && file <= 4; ++file) ok = createBackupDataFile(file, DataSize, full, AccessKey1);
    return ok && createValueFile(ActionFile, 0, 0, 0x7FFFFFFF, full, AccessAction, false, false)
        && createValueFile(PurseFile, 0, 0, 0x7FFFFFFF, full, AccessKey1, false, false)
        && createValueFile(CounterFile, 0xFFFF, 0, 0xFFFF, full, VornDES::AccessCounter, false, false)
        && createCyclicRecordFile(UsageFile, RecordSize, VornDES::LogRecords, full, AccessKey1)
        && createCyclicRecordFile(TopupFile, RecordSize, VornDES::LogRecords, full, AccessKey1)
        && createDataFile(TokenFile, DataSize, full, VornDES::AccessInfo)
        && createBackupDataFile(13, CappingSize, full, AccessKey1)
        && createBackupDataFile(14, CappingSize, full, AccessKey1);
}

// --- reading steps -------------------------------------------------------------------------------------

bool CardReader::readCardState(VariantMap& map) { return readDataBranch(dataFile(0), map); }
bool CardReader::readCardInfo(VariantMap& map) { return readDataBranch(dataFile(1), map); }
// The slot is clamped before 2 is added. Unclamped, slot -1 would select index 1, the card
// information, and slot 3 index 5, a capping file.
bool CardReader::readProductFile(int slot, VariantMap& map) { return readDataBranch(dataFile(2 + clampSlot(slot)), map); }
bool CardReader::readActionCounter(VariantMap& map) { return readValue(ActionFile, "actionCounter", map); }
bool CardReader::readBalance(VariantMap& map) { return readValue(PurseFile, "balance", map); }
bool CardReader::readTransactionCounter(VariantMap& map) { return readValue(CounterFile, "transactionCounter", map); }
bool CardReader::readUsageLogs(unsigned int count, VariantMap& map) { return readLogs(usageLog(), count, map); }
bool CardReader::readTopupLogs(unsigned int count, VariantMap& map) { return readLogs(topupLog(), count, map); }
bool CardReader::readCap0(VariantMap& map) { return readDataBranch(dataFile(5), map); }
bool CardReader::readCap1(VariantMap& map) { return readDataBranch(dataFile(6), map); }

bool CardReader::readABT(VariantMap& map)
{
    std::vector<uint8_t> bytes;
    if (!readDataFile(TokenFile, DataSize, bytes, 0, true)) return false;
    // Tested before the resize below, which would otherwise fill a short answer up with zeros and
    // pass it off as a token. A longer answer is cut to 16 bytes.
    if (bytes.size() < DataSize) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    bytes.resize(DataSize);
    map["accountToken"] = tokenText(bytes);
    return true;
}

// --- writing steps -------------------------------------------------------------------------------------

Date CardReader::birthdate(const std::string& text, bool warn)
{
    const Date epoch(1900, 1, 1);
    const char* warning = nullptr;
    Date result = epoch;
    // "1985-7-4" has 8 characters and therefore gives 1900-01-01, although it names a valid day.
    if (text.empty()) {
        warning = "Birthdate is empty. Setting to %s";
    } else if (text.size() != 10) {
        warning = "Birthdate is invalid. Setting to %s";
    } else {
        result = Date::fromString(text, DateFormat);
        // 1899-12-31 becomes 1900-01-01, while any date within 1900 is kept.
        if (result.year() < 1900) {
            warning = "Birthdate is less than epoch. Setting to %s";
            result = epoch;
        }
    }
    // The warning texts each hold one %s, filled here with the replacement date. The warn argument
    // affects the log only, never the result.
    if (warning && warn) log(Log::Warning, warning, epoch.toString(DateFormat).c_str());
    return result;
}

Date CardReader::extractBirthdate(const std::string& text) { return birthdate(text, true); }

void CardReader::prepareInfo(VariantMap& data, bool quiet)
{
    const char* key = "info/passengerBirthDate";
    // Replaces the text by the date that will really be stored, so "1850-01-01" turns into
    // "1900-01-01". A missing key is not added here.
    if (data.exists(key)) data[key] = birthdate(data[key].toString(), !quiet).toString(DateFormat);
}

bool CardReader::writeCardState(const VariantMap& data) { return writeDataBranch(dataFile(0), data); }

bool CardReader::writeCardInfo(const VariantMap& data)
{
    // checkRequest passes the same hook to its encoding, so the birth date that is checked is the
    // one that is written. A change to one call belongs in the other too.
    return writeDataBranch(dataFile(1), data, [this](VariantMap& branch, bool quiet) { prepareInfo(branch, quiet); });
}

bool CardReader::writeProductFile(int slot, const VariantMap& data)
{
    return writeDataBranch(dataFile(2 + clampSlot(slot)), data);
}

bool CardReader::writeActionCounter(const VariantMap& data)
{
    // An unchanged value counts as success without any write; the same pattern serves the purse
    // and the transaction counter.
    return !dataChanged(ActionFile, 4, "actionCounter", data)
        || writeUnderKey1(ActionFile, "actionCounter", "writeActionCounter", data);
}

bool CardReader::writeBalanceValue(const VariantMap& data)
{
    return !dataChanged(PurseFile, 4, "balance", data) || writePurse(PurseFile, "balance", "writeBalanceValue", data);
}

bool CardReader::writeTransactionCounter(const VariantMap& data)
{
    return !dataChanged(CounterFile, 4, "transactionCounter", data)
        || writeUnderKey1(CounterFile, "transactionCounter", "writeTransactionCounter", data);
}

bool CardReader::writeUsageLogs(const VariantMap& data) { return writeLogs(usageLog(), data); }
bool CardReader::writeTopupLogs(const VariantMap& data) { return writeLogs(topupLog(), data); }

bool CardReader::writeABT(const VariantMap& data)
{
    if (!dataChanged(TokenFile, DataSize, "accountToken", data)) return true;
    std::vector<uint8_t> bytes;
    // The text is converted before the authentication, so a bad token fails without an exchange
    // with the card. Exceptions become setError and false, as the flow only looks at the return
    // value.
    try {
        bytes = tokenBytes(data["accountToken"].toString());
    } catch (const std::exception& e) {
        setError("writeABT", e.what());
        return false;
    }
    return authenticateKey(2) && writeDataFile(TokenFile, DataSize, bytes, 0, true, false, {});
}

bool CardReader::otherCapping(int index, const VariantMap& data)
{
    // The presence of the key alone decides; its value is not looked at.
    return data.exists(std::string(Cappings[index]) + "/dailySince");
}

bool CardReader::writeCap(int index, const VariantMap& data)
{
    if (otherCapping(index, data)) {
        log(Log::Warning, "Invalid data format in '%s'. Skipping writing.", Cappings[index]);
        // Returns true so that the remaining steps and the commit still run; false would make the
        // whole write fail because of a branch that is merely skipped.
        return true;
    }
    return writeDataBranch(dataFile(5 + index), data);
}

bool CardReader::writeCap0(const VariantMap& data) { return writeCap(0, data); }
bool CardReader::writeCap1(const VariantMap& data) { return writeCap(1, data); }

bool CardReader::checkRequest(const VariantMap& data)
{
    // The flags first: without them nothing of the request can be judged.
    bool set[5];
    try {
        for (int i = 0; i < 5; ++i) set[i] = data[Flags[i]].toBool();
    } catch (const std::exception& e) {
        setError("write", e.what());
        return false;
    }
    if (!encodeDataBranch(dataFile(0), data, true)) return false;
    if (!encodeDataBranch(dataFile(1), data, true,
                          [this](VariantMap& branch, bool quiet) { prepareInfo(branch, quiet); }))
        return false;
    for (int slot = 0; slot < 3; ++slot)
        if (set[1 + slot] && !encodeDataBranch(dataFile(2 + slot), data, true)) return false;
    const std::pair<const char*, const char*> values[] = {{"actionCounter", "writeActionCounter"},
                                                          {"balance", "writeBalanceValue"},
                                                          {"transactionCounter", "writeTransactionCounter"}};
    for (const auto& [key, writer] : values)
        if ((set[0] || key != values[1].first) && branchChanged(key, data) && !valueOf(writer, key, data))
            return false;
    if (!checkLogs(usageLog(), data) || !checkLogs(topupLog(), data)) return false;
    // Same conditions as in write and writeABT, so a token that would not be written cannot make
    // the request fail. The conversion is run only to see whether it throws.
    if (set[4] && branchChanged("accountToken", data)) {
        try {
            (void)tokenBytes(data["accountToken"].toString());
        } catch (const std::exception& e) {
            setError("writeABT", e.what());
            return false;
        }
    }
    for (int index = 0; index < 2; ++index)
        if (!otherCapping(index, data) && !encodeDataBranch(dataFile(5 + index), data, true)) return false;
    return true;
}

} // namespace VornDESv4
