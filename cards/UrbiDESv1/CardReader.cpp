#include "cards/UrbiDESv1/CardReader.h"

#include "Clock.h"
#include "String.h"
#include "cards/UrbiDESv1/Layout.h"

#include <algorithm>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

namespace UrbiDESv1 {

using namespace Layout;

namespace {

constexpr const char* TemplateName = "UrbiDESv1";

template <typename Code>
std::string lookUp(const std::map<Code, std::string>& table, Code code)
{
    const auto it = table.find(code);
    return it == table.end() ? "unknown" : it->second;
}

template <typename Code>
uint8_t reverseLookUp(const std::map<Code, std::string>& table, const std::string& text, uint8_t otherwise)
{
    for (const auto& [code, name] : table)
        if (name == text) return static_cast<uint8_t>(code);
    return otherwise;
}

} // namespace

// --- code tables -----------------------------------------------------------------------------------

std::string CardReader::mediaTypeToStr(MediaType code)
{
    static const std::map<MediaType, std::string> Table = {
        {None, "none"},
        {SmartCard, "smartCard"},
        {MifareClassic, "mifareClassic"},
        {MifarePlus, "mifarePlus"},
        {MifareULStandard, "mifareULStandard"},
        {MifareULC, "mifareULC"},
        {MifareULEV148, "mifareULEV148"},
        {MifareULEV128, "mifareULEV128"},
        {MifareDESFire, "mifareDESFire"},
        {NFCMedia, "NFC"},
    };
    return lookUp(Table, code);
}

std::string CardReader::staffTypeToStr(StaffType code)
{
    static const std::map<StaffType, std::string> Table = {
        {NoStaff, "none"},
        {CashOperator, "cashOperator"},
        {Inspector, "inspector"},
        {BusDriver, "busDriver"},
        {CITOperator, "CIToperator"},
        {Supervisor, "supervisor"},
        {StationStaff, "stationStaff"},
        {Administrator, "administrator"},
        {MaintenanceMan, "maintenanceMan"},
    };
    return lookUp(Table, code);
}

std::string CardReader::cardStateToStr(CardState code)
{
    static const std::map<CardState, std::string> Table = {
        {Issued, "issued"},
        {Active, "active"},
        {Deactivated, "deactivated"},
        {Disposed, "disposed"},
    };
    return lookUp(Table, code);
}

namespace {

const std::map<CardReader::IssueStatus, std::string>& issueStatusTable()
{
    static const std::map<CardReader::IssueStatus, std::string> Table = {
        {CardReader::FirstIssued, "firstIssued"},
        {CardReader::ReIssuedNoCharge, "reIssuedNoCharge"},
        {CardReader::ReIssuedCharged, "reIssuedCharged"},
        {CardReader::Terminated, "terminated"},
        {CardReader::AnonymousIssuedFree, "anonymousIssuedFree"},
        {CardReader::AnonymousIssuedCharged, "anonymousIssuedCharged"},
    };
    return Table;
}

const std::map<CardReader::ProfileLanguage, std::string>& profileLanguageTable()
{
    static const std::map<CardReader::ProfileLanguage, std::string> Table = {
        {CardReader::NoLanguage, "none"}, {CardReader::English, "English"}, {CardReader::France, "France"},
        {CardReader::Korean, "Korean"},   {CardReader::Greek, "Greek"},     {CardReader::Russian, "Russian"},
        {CardReader::Spanish, "Spanish"},
    };
    return Table;
}

const std::map<CardReader::ProfileCode, std::string>& profileCodeTable()
{
    static const std::map<CardReader::ProfileCode, std::string> Table = {
        {CardReader::NoProfile, "none"},   {CardReader::Adult, "adult"},       {CardReader::Children, "children"},
        {CardReader::Teenagers, "teenagers"}, {CardReader::Senior, "senior"},  {CardReader::Disabled, "disabled"},
        {CardReader::Student, "student"},  {CardReader::Beneficiary, "beneficiary"},
    };
    return Table;
}

} // namespace

std::string CardReader::issueStatusToStr(IssueStatus code) { return lookUp(issueStatusTable(), code); }
std::string CardReader::profileLanguageToStr(ProfileLanguage code) { return lookUp(profileLanguageTable(), code); }
std::string CardReader::profileCodeToStr(ProfileCode code) { return lookUp(profileCodeTable(), code); }

uint8_t CardReader::issueStatusFromStr(const std::string& text)
{
    return reverseLookUp(issueStatusTable(), text, UnknownIssueStatus);
}

uint8_t CardReader::profileLanguageFromStr(const std::string& text)
{
    return reverseLookUp(profileLanguageTable(), text, NoLanguage);
}

uint8_t CardReader::profileCodeFromStr(const std::string& text)
{
    return reverseLookUp(profileCodeTable(), text, NoProfile);
}

// --- life cycle --------------------------------------------------------------------------------------

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireCardReader(TemplateName, std::move(tag), std::move(sam))
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

std::shared_ptr<RFID::Card> CardReader::create(bool) { return nullptr; }

// --- reading -----------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    const auto card = RFID::Card::make(m_tag, name());
    VariantMap& map = card->data();
    const double start = Clock::millis();
    if (!selectApplication(AID) || !readCardInfo(map) || !readCardholderProfile(map) || !readCardProducts(map)
        || !readValueFiles(map) || !readUtil1File(map))
        return addSamMetadataToError();
    if (topupLogs != 0 && !readTopupLogs(map, std::min(topupLogs, MaxLogRecords))) return addSamMetadataToError();
    if (usageLogs != 0 && !readUsageLogs(map, std::min(usageLogs, MaxLogRecords))) return addSamMetadataToError();

    uint32_t samTransSN = 0, countBal = 0, daysBal = 0, minutesBal = 0, valueBal = 0;
    if (getSAMbalanceData(samTransSN, countBal, daysBal, minutesBal, valueBal)) {
        map["samMetadata/samTransSN"] = samTransSN;
        map["samMetadata/countBal"] = countBal;
        map["samMetadata/daysBal"] = daysBal;
        map["samMetadata/minutesBal"] = minutesBal;
        map["samMetadata/valueBal"] = valueBal;
    } else {
        log(Log::Error, "Failed to get samMetadata after successful card reading!");
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::addSamMetadataToError()
{
    // The balance query reports its own failure as the reader's error; the client must still see
    // the fault that ended the operation.
    const RFID::Error failure = error();
    uint32_t samTransSN = 0, countBal = 0, daysBal = 0, minutesBal = 0, valueBal = 0;
    if (getSAMbalanceData(samTransSN, countBal, daysBal, minutesBal, valueBal)) {
        addSamMetadata({{"samTransSN", samTransSN},
                        {"countBal", countBal},
                        {"daysBal", daysBal},
                        {"minutesBal", minutesBal},
                        {"valueBal", valueBal}});
    } else {
        log(Log::Error, "Failed to get samMetadata after a card reading/writing error!");
        restoreError(failure);
    }
    return nullptr;
}

bool CardReader::readWholeFile(uint32_t fileId, uint32_t size, const char* step, const char* what, Bytes& out)
{
    if (!readDataFile(fileId, size, out, 0, false)) return false;
    if (out.size() != size) {
        setError(step, String::format("Wrong %s file length received (expected: %u - received: %zu)", what, size,
                                      out.size()));
        return false;
    }
    return true;
}

bool CardReader::readCardInfo(VariantMap& map)
{
    Bytes file;
    if (!readWholeFile(CardInfoFile, CardInfoSize, "readCardInfo", "CARD_INFO", file)) return false;
    try {
        map.merge(decodeCardInfo(file));
    } catch (const std::exception& e) {
        setError("readCardInfo", e.what());
        return false;
    }
    return true;
}

bool CardReader::readCardholderProfile(VariantMap& map)
{
    Bytes file;
    if (!readWholeFile(HolderProfileFile, HolderProfileSize, "readCardholderProfile", "HOLDER_PROFILE", file))
        return false;
    try {
        map.merge(decodeHolderProfile(file));
    } catch (const std::exception& e) {
        setError("readCardholderProfile", e.what());
        return false;
    }
    return true;
}

bool CardReader::readCardProducts(VariantMap& map)
{
    Bytes file;
    if (!readWholeFile(PassIssueFile, PassIssueSize, "readCardProducts", "PASS_ISSUE", file)) return false;
    const Bytes product0(file.begin(), file.begin() + ProductSize);
    const Bytes product1(file.begin() + ProductSize, file.begin() + 2 * ProductSize);
    return fillCardProduct(map, product0, 0) && fillCardProduct(map, product1, 1);
}

bool CardReader::fillCardProduct(VariantMap& map, const Bytes& record, int n)
{
    try {
        map.set(String::format("products/%d", n), Variant(decodeProduct(record, n)));
    } catch (const std::exception& e) {
        setError("fillCardProduct", e.what());
        return false;
    }
    return true;
}

bool CardReader::readValueFiles(VariantMap& map)
{
    // Every value file passes readValueFile, so that a write finds each in the value cache.
    uint32_t value = 0;
    if (!readValueFile(CounterFile, value, false)) return false;
    map["counter"] = counterOf(value);
    if (!readValueFile(PurseFile, value, false)) return false;
    map["balance"] = value;
    if (!readValueFile(ProductCountFile0, value, false)) return false;
    map["productCount0"] = value;
    if (!readValueFile(ProductCountFile0 + 1, value, false)) return false;
    map["productCount1"] = value;
    try {
        if (!readValueFile(ProductStartFile0, value, false)) return false;
        map["prodStartDate0"] = startDateOf(value);
        if (!readValueFile(ProductStartFile0 + 1, value, false)) return false;
        map["prodStartDate1"] = startDateOf(value);
    } catch (const std::exception& e) {
        setError("readValueFiles", e.what());
        return false;
    }
    return true;
}

bool CardReader::readUtil1File(VariantMap& map)
{
    Bytes file;
    if (!readDataFile(Util1File, Util1Size, file, 0, false)) return false;
    if (file.size() != Util1Size) {
        setError("readUtil1File", String::format("Wrong Util1 file length received (expected: %u - received: %zu)",
                                                 Util1Size, file.size()));
        return false;
    }
    try {
        map.merge(decodeUtil1(file));
    } catch (const std::exception& e) {
        setError("readUtil1File", e.what());
        return false;
    }
    return true;
}

bool CardReader::readLog(VariantMap& map, unsigned int i, bool topup)
{
    const uint32_t fileId = topup ? TopupLogFile : UsageLogFile;
    const uint32_t size = topup ? TopupRecordSize : UsageRecordSize;
    Bytes record;
    if (!readRecord(fileId, i, size, record, false)) return false;
    if (record.empty()) return true;
    try {
        const VariantMap fields = topup ? decodeTopupRecord(record) : decodeUsageRecord(record);
        map.set(String::format(topup ? "topupLog/%u" : "usageLog/%u", i), Variant(fields));
    } catch (const std::exception& e) {
        setError(topup ? "readTopupLog" : "readUsageLog", e.what());
        return false;
    }
    return true;
}

bool CardReader::readLogs(VariantMap& map, unsigned int count, bool topup)
{
    const char* entry = topup ? "topupLog/%u" : "usageLog/%u";
    unsigned int size = count;
    try {
        for (unsigned int i = 0; i < count; ++i) {
            if (!(topup ? readTopupLog(map, i) : readUsageLog(map, i))) return false;
            if (map.get(String::format(entry, i)).isNull()) {
                size = i;
                break;
            }
        }
        map[topup ? "topupLog/_size" : "usageLog/_size"] = size;
    } catch (const std::exception& e) {
        setError(topup ? "readTopupLogs" : "readUsageLogs", e.what());
        return false;
    }
    return true;
}

bool CardReader::readTopupLogs(VariantMap& map, unsigned int count) { return readLogs(map, count, true); }
bool CardReader::readTopupLog(VariantMap& map, unsigned int i) { return readLog(map, i, true); }
bool CardReader::readUsageLogs(VariantMap& map, unsigned int count) { return readLogs(map, count, false); }
bool CardReader::readUsageLog(VariantMap& map, unsigned int i) { return readLog(map, i, false); }

} // namespace UrbiDESv1
