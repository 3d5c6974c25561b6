// Writing an UrbiDESv1 card: two DESFire transactions. The first carries the value part, a
// product sale or a purse change behind the ZQ SAM's reload authentication of card key 4; the
// second the changed holder profile (card key 2), the top-up record (card key 3) and the debit
// of the transaction counter. The whole request is checked and encoded before the first SAM or
// card command, so a refused request leaves card and SAM untouched.
#include "cards/UrbiDESv1/CardReader.h"

#include "Clock.h"
#include "Date.h"
#include "DateTime.h"
#include "String.h"
#include "Utils.h"
#include "cards/CardUtils.h"
#include "cards/UrbiDESv1/Layout.h"

#include <exception>
#include <stdexcept>

namespace UrbiDESv1 {

using namespace Layout;

namespace {

constexpr const char* DateFormat = "%Y-%m-%d";
constexpr const char* DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

constexpr uint8_t ReloadCardKey = 4, ReloadSamKey = 0x35;
constexpr uint8_t ProfileCardKey = 2, ProfileSamKey = 0x33;
constexpr uint8_t TopupCardKey = 3, TopupSamKey = 0x34;
constexpr uint8_t AuthMode = 0x11;

bool isInteger(const Variant& v) { return v.type() == Variant::Int || v.type() == Variant::UInt; }

// Integers match by value whatever their signedness: a read map holds small fields signed, a
// request flattened from JSON holds them unsigned. Anything else matches as Variant equality.
bool sameNumber(const Variant& a, const Variant& b)
{
    if (isInteger(a) && isInteger(b)) {
        if (a.type() == b.type()) return a == b;
        const Variant& s = a.type() == Variant::Int ? a : b;
        const Variant& u = a.type() == Variant::Int ? b : a;
        return s.toInt() >= 0 && static_cast<unsigned long>(s.toInt()) == u.toUInt();
    }
    return a == b;
}

// The DateTimeC2 bit field of a "%Y-%m-%dT%H:%M:%SZ" text, as a start-date value file holds it.
uint32_t startDateValue(const std::string& text)
{
    std::vector<uint8_t> bytes(4, 0);
    WriteCursor w(bytes);
    pushInvertedDateTimeC2(w, DateTime::fromString(text, DateTimeFormat));
    ReadCursor r(bytes);
    return popLong(r);
}

std::vector<uint8_t> hexBytes(const std::string& text, size_t n)
{
    std::vector<uint8_t> out(n, 0);
    WriteCursor w(out);
    pushHexString(w, text, n);
    return out;
}

std::vector<uint8_t> be32(uint32_t v) { return Utils::serialEncode(v, true); }

} // namespace

/// What a write sends, worked out before the first command.
struct CardReader::WritePlan
{
    int transType = -1; // -1: the top-up branch has none
    // Product sale.
    int product = -1;   // the changed product's slot, -1 none
    Bytes productCommand; // WriteData header and record, as handed to the SAM
    // Purse change.
    bool purseCredit = false;
    uint32_t purseChange = 0;
    // Both reloads.
    uint8_t keyVersion = 0;
    Bytes divinput, transCnt, amount;
    // Count and start-date steps: file, credit or debit, change (0: skipped).
    struct ValueStep
    {
        uint32_t file = 0;
        bool credit = true;
        uint32_t change = 0;
    };
    std::vector<ValueStep> valueSteps;
    // Second transaction.
    bool profile = false;
    Bytes profileHead, profileTail; // bytes 0-16 and 34-41
    bool topupSkipped = false;      // "_size" 1 with an empty branch
    Bytes topupRecord;              // empty: none written
};

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    m_topUpSign.clear();
    if (!m_activeCard && !read(0, 0)) return nullptr; // the read attached the balances
    VariantMap map = data;
    log(Log::Info, "Writing Card...");
    const double start = Clock::millis();

    WritePlan plan;
    if (!planWrite(data, plan)) return addSamMetadataToError();
    if (!carryOut(plan)) {
        // Nothing a failed write left pending may be committed later, and the next write must
        // start from what the card holds now, not from the held map.
        abortTransaction();
        m_activeCard.reset();
        return addSamMetadataToError();
    }

    if (m_topUpSign.size() == 4) {
        map["topUpSign"] = String::toHex(m_topUpSign);
    } else {
        log(Log::Info, "No topUpSign data found!");
    }
    // The counter as the card now holds it, one transaction more.
    const auto counter = m_valueCache.find(CounterFile);
    if (counter != m_valueCache.end()) map["counter"] = counterOf(counter->second);
    uint32_t samTransSN = 0, countBal = 0, daysBal = 0, minutesBal = 0, valueBal = 0;
    if (getSAMbalanceData(samTransSN, countBal, daysBal, minutesBal, valueBal)) {
        map["samMetadata/samTransSN"] = samTransSN;
        map["samMetadata/countBal"] = countBal;
        map["samMetadata/daysBal"] = daysBal;
        map["samMetadata/minutesBal"] = minutesBal;
        map["samMetadata/valueBal"] = valueBal;
    } else {
        log(Log::Error, "Failed to get samMetadata after successful card writing!");
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard->setData(map);
    return m_activeCard->clone();
}

// --- checking and encoding -------------------------------------------------------------------------

bool CardReader::planWrite(const VariantMap& request, WritePlan& plan)
{
    const VariantMap topup = request.get("topupLog/0").toMap();
    if (topup.exists("transType")) {
        const uint8_t t = static_cast<uint8_t>(topup["transType"].toUInt());
        log(Log::Info, "Transaction type received: 0x%02X", t);
        if (t != 0 && t != 2 && (t < 8 || t > 11)) {
            log(Log::Error, "Unsupported transaction type received: %d", t);
            setError("write", "Unsupported transaction type received!");
            return false;
        }
        plan.transType = t;
    }
    const int t = plan.transType;
    const bool sale = t >= 8 && t <= 11;

    // The changed product, when the type sells one.
    if (!findChangedProduct(request, plan)) return false;
    const int p = plan.product < 0 ? 0 : plan.product;

    // Every value change must be one this type writes: anything else would be shown as written
    // in the returned map while the card keeps the old value.
    const VariantMap& card = m_activeCard->data();
    const auto refuse = [&](const std::string& key) {
        setError("write", String::format("'%s' changed, but transaction type %s does not write it", key.c_str(),
                                         t < 0 ? "(none)" : std::to_string(t).c_str()));
        return false;
    };
    if (plan.product >= 0 && !sale) return refuse(String::format("products/%d", plan.product));
    if (request.exists("balance") && request["balance"].toUInt() != card.get("balance").toUInt() && t != 2)
        return refuse("balance");
    for (int n = 0; n < 2; ++n) {
        const std::string count = String::format("productCount%d", n);
        const std::string date = String::format("prodStartDate%d", n);
        // Counts and start dates move with the sale of their product only: their MACs come from
        // the session that the sale's reload opens.
        const bool sold = plan.product == n;
        if (request.exists(count) && request[count].toUInt() != card.get(count).toUInt()
            && !((t == 9 || t == 10) && sold))
            return refuse(count);
        if (request.exists(date)
            && startDateValue(request[date].toString()) != startDateValue(card.get(date).toString())
            && !((t == 8 || t == 10 || t == 11) && sold))
            return refuse(date);
    }

    bool reload = false;
    if (sale) {
        if (plan.product >= 0) {
            if (!planProductSale(request, topup, plan)) return false;
            reload = true;
        }
        if ((t == 9 || t == 10) && !planValueStep(request, "creditCountFile", p, false, plan)) return false;
        if ((t == 8 || t == 10 || t == 11) && !planValueStep(request, "creditStartDateFile", p, true, plan))
            return false;
    } else if (t == 2) {
        if (!planPurse(request, topup, plan)) return false;
        reload = plan.purseChange != 0;
    }
    bool valueChange = reload;
    for (const auto& step : plan.valueSteps) valueChange = valueChange || step.change != 0;
    if (valueChange && !m_sam) {
        log(Log::Warning, "No active SAM!");
        setError("authForReload", "No active SAM!");
        return false;
    }
    return planProfile(request, plan) && planTopup(request, plan);
}

bool CardReader::findChangedProduct(const VariantMap& request, WritePlan& plan)
{
    if (!branchChanged("products", request)) return true;
    const VariantMap& card = m_activeCard->data();
    std::vector<int> changed;
    for (int i = 0; i < 2; ++i) {
        const VariantMap wanted = request.get(String::format("products/%d", i)).toMap();
        for (int j = 0; j < 2; ++j) {
            const VariantMap held = card.get(String::format("products/%d", j)).toMap();
            if (!sameNumber(wanted.get("productNr"), held.get("productNr")) || !(wanted != held)) continue;
            const int n = static_cast<int>(wanted.get("productNr").toInt());
            log(Log::Info, "Found changed product %d ===> EF_Update PASS_ISSUE file", n);
            changed.push_back(n);
            break;
        }
    }
    if (changed.size() > 1) {
        // Only one product is sold per write: the other sale would be lost under a success.
        setError("writeCardProducts", "More than one changed product");
        return false;
    }
    if (!changed.empty()) {
        if (changed[0] != 0 && changed[0] != 1) {
            setError("writeCardProducts", String::format("Unsupported product number received %d", changed[0]));
            return false;
        }
        plan.product = changed[0];
    }
    return true;
}

bool CardReader::planReload(const VariantMap& request, const VariantMap& topup, const char* step, WritePlan& plan)
{
    try {
        plan.divinput = hexBytes(request["cardInfo/cardId"].toString(), 8);
        plan.keyVersion = static_cast<uint8_t>(request["cardInfo/keyVersion"].toUInt());
    } catch (const std::exception& e) {
        setError(step, e.what());
        return false;
    }
    // Missing keys of the top-up branch read as 0: "transSN" 0 gives FF FF FF FF.
    plan.transCnt = be32(static_cast<uint32_t>(topup.get("transSN").toUInt()) - 1u);
    return true;
}

bool CardReader::planProductSale(const VariantMap& request, const VariantMap& topup, WritePlan& plan)
{
    const int n = plan.product;
    Bytes record(ProductSize, 0);
    if (!prepareProductData(request.get(String::format("products/%d", n)).toMap(), record)) return false;
    if (!planReload(request, topup, "writeCardProducts", plan)) return false;
    plan.amount = be32(static_cast<uint32_t>(static_cast<int32_t>(topup.get("amount").toInt())));
    plan.productCommand = {0x3D, static_cast<uint8_t>(PassIssueFile), static_cast<uint8_t>(n == 1 ? 0x20 : 0x00),
                           0x00, 0x00, 0x20, 0x00, 0x00};
    plan.productCommand.insert(plan.productCommand.end(), record.begin(), record.end());
    return true;
}

bool CardReader::planPurse(const VariantMap& request, const VariantMap& topup, WritePlan& plan)
{
    uint32_t wanted = 0;
    try {
        wanted = static_cast<uint32_t>(request["balance"].toUInt());
    } catch (const std::exception& e) {
        setError("creditPurseFile", e.what());
        return false;
    }
    const uint32_t held = static_cast<uint32_t>(m_activeCard->data().get("balance").toUInt());
    plan.purseCredit = wanted > held;
    plan.purseChange = wanted > held ? wanted - held : held - wanted;
    if (plan.purseChange == 0) return true;
    if (!planReload(request, topup, "creditPurseFile", plan)) return false;
    plan.amount = be32(static_cast<uint32_t>(topup.get("balance").toUInt()));
    return true;
}

bool CardReader::planValueStep(const VariantMap& request, const char* step, int p, bool startDate, WritePlan& plan)
{
    const std::string key = String::format(startDate ? "prodStartDate%d" : "productCount%d", p);
    try {
        const Variant held = m_activeCard->data().get(key);
        const uint32_t from = startDate ? startDateValue(held.toString()) : static_cast<uint32_t>(held.toUInt());
        const uint32_t to = startDate ? startDateValue(request[key].toString())
                                      : static_cast<uint32_t>(request[key].toUInt());
        WritePlan::ValueStep s;
        s.file = (startDate ? ProductStartFile0 : ProductCountFile0) + static_cast<uint32_t>(p);
        s.credit = to > from;
        s.change = to > from ? to - from : from - to;
        plan.valueSteps.push_back(s);
    } catch (const std::exception& e) {
        setError(step, e.what());
        return false;
    }
    return true;
}

bool CardReader::prepareProductData(const VariantMap& product, Bytes& out)
{
    try {
        encodeProduct(product, out);
    } catch (const std::exception& e) {
        log(Log::Error, "prepareProductData failed!");
        setError("prepareProductData", e.what());
        return false;
    }
    return true;
}

void CardReader::encodeProduct(const VariantMap& product, Bytes& out)
{
    {
        out.assign(ProductSize, 0);
        WriteCursor c(out);
        pushByte(c, static_cast<uint8_t>(((product["mapVersion"].toUInt() & 0x0F) << 4)
                                         | (product["lokomar/allowPassInURBI"].toBool() ? 1 : 0)));
        pushString(c, product["productType"].toString(), 1);
        pushByte(c, static_cast<uint8_t>(product["regionCode"].toUInt()));
        pushByte(c, static_cast<uint8_t>(product["agencyId"].toUInt()));
        pushByte(c, static_cast<uint8_t>(product["groupId"].toUInt()));
        pushByte(c, static_cast<uint8_t>(product["productCode"].toUInt()));
        pushReverseDateTimeC2(c, DateTime::fromString(product["issueDate"].toString(), DateTimeFormat));
        pushByte(c, product["useStartDate"].toBool() ? 0 : 1);
        pushReverseDateC(c, Date::fromString(product["startDate"].toString(), DateFormat));
        pushReverseShort(c, static_cast<uint16_t>(product["permtDaysCnt"].toUInt()));
        pushReverseShort(c, static_cast<uint16_t>(product["permtTripsCnt"].toUInt()));
        pushReverseShort(c, static_cast<uint16_t>(product["permitMins"].toUInt()));
        if (product["zone/type"].toString() == "normal") {
            pushByte(c, 0xFF);
            pushByte(c, static_cast<uint8_t>(product["zone/allowedCount"].toUInt()));
        } else {
            pushByte(c, static_cast<uint8_t>(product["zone/start"].toUInt()));
            pushByte(c, static_cast<uint8_t>(product["zone/end"].toUInt()));
        }
        pushReverseShort(c, static_cast<uint16_t>(product["expDaysCnt"].toUInt()));
        pushReverseLong(c, static_cast<uint32_t>(product["deviceId"].toUInt()));
        pushByte(c, static_cast<uint8_t>(product["discountCode"].toUInt()));
        pushReverseShort(c, static_cast<uint16_t>(product["lokomar/startStationId"].toUInt()));
        pushReverseShort(c, static_cast<uint16_t>(product["lokomar/stopStationId"].toUInt()));
    }
}

bool CardReader::planProfile(const VariantMap& request, WritePlan& plan)
{
    if (!branchChanged("profileInfo", request)) return true;
    try {
        plan.profileHead.assign(17, 0);
        WriteCursor h(plan.profileHead);
        pushByte(h, 0xB2);
        pushByte(h, 0x30);
        pushByte(h, issueStatusFromStr(request["profileInfo/issueStatus"].toString()));
        pushReverseDateC(h, Date::fromString(request["profileInfo/startDate"].toString(), DateFormat));
        pushReverseDateC(h, Date::fromString(request["profileInfo/expireDate"].toString(), DateFormat));
        pushByte(h, profileLanguageFromStr(request["profileInfo/language"].toString()));
        pushByte(h, profileCodeFromStr(request["profileInfo/profileCode"].toString()));
        pushByte(h, static_cast<uint8_t>(request["profileInfo/URBIdiscProfile/code"].toUInt()));
        pushReverseDateC(h, Date::fromString(request["profileInfo/URBIdiscProfile/expireDate"].toString(), DateFormat));
        pushByte(h, static_cast<uint8_t>(request["profileInfo/LokomardiscProfile/code"].toUInt()));
        pushReverseDateC(h,
                         Date::fromString(request["profileInfo/LokomardiscProfile/expireDate"].toString(), DateFormat));
        const std::string sale = request["profileInfo/saleStatus"].toString();
        pushByte(h, sale == "no sale" ? 0 : sale == "sale" ? 1 : 0xFF);
        pushByte(h, static_cast<uint8_t>(request["profileInfo/agencyId"].toUInt()));
        plan.profileTail.assign(8, 0);
        WriteCursor tl(plan.profileTail);
        pushReverseLong(tl, static_cast<uint32_t>(request["profileInfo/profileId"].toUInt()));
        pushReverseBCDDate(tl, Date::fromString(request["profileInfo/birthDate"].toString(), DateFormat));
    } catch (const std::exception& e) {
        setError("updateCardholderProfile", e.what());
        return false;
    }
    plan.profile = true;
    return true;
}

bool CardReader::planTopup(const VariantMap& request, WritePlan& plan)
{
    if (!request.exists("topupLog/_size")) return true;
    const uint32_t n = static_cast<uint32_t>(request["topupLog/_size"].toUInt());
    if (n > 1) {
        setError("writeTopupLogs", String::format("More than one records received (%d)", static_cast<int>(n)));
        return false;
    }
    if (n == 0) return true;
    // A writable copy: a key missing inside the branch reads as 0 or the empty text.
    const VariantMap entry = request.get("topupLog/0").toMap();
    if (entry.empty()) {
        plan.topupSkipped = true;
        return true;
    }
    try {
        Bytes record(TopupRecordSize, 0);
        WriteCursor c(record);
        pushByte(c, 0x08);
        pushByte(c, 0x24);
        pushByte(c, static_cast<uint8_t>(entry.get("transType").toUInt()));
        pushReverseSignedLong(c, static_cast<int32_t>(entry.get("balance").toInt()));
        pushReverseLong(c, static_cast<uint32_t>(entry.get("transSN").toUInt()));
        pushReverseSignedLong(c, static_cast<int32_t>(entry.get("amount").toInt()));
        pushHexString(c, entry.get("samId").toString(), 8);
        pushReverseLong(c, static_cast<uint32_t>(entry.get("samTransSN").toUInt()));
        pushReverseDateTimeC2(c, DateTime::fromString(entry.get("loadingTime").toString(), DateTimeFormat));
        for (const char* key : {"discProfileCode", "discountCode", "regionCode", "prodAgencyId", "prodGroupId",
                                "productCode"})
            pushByte(c, static_cast<uint8_t>(entry.get(key).toUInt()));
        pushByte(c, 0x00);
        plan.topupRecord = std::move(record);
    } catch (const std::exception& e) {
        setError("writeTopupLog", e.what());
        return false;
    }
    return true;
}

// --- the two transactions ----------------------------------------------------------------------------

bool CardReader::takeReloadAnswer(const Bytes& answer, const char* step, Bytes& mac)
{
    // The signature is the 13th to 10th byte from the end, the MAC the 9th to 2nd; a lent SAM
    // hands back whatever its owner's gave.
    if (answer.size() < 13) {
        setError(step, String::format("Reload answer too short (%zu bytes)", answer.size()));
        return false;
    }
    const auto end = answer.end();
    m_topUpSign.insert(m_topUpSign.end(), end - 13, end - 9);
    mac.assign(end - 9, end - 1);
    return true;
}

bool CardReader::carryOut(const WritePlan& plan)
{
    const int t = plan.transType;
    if (t < 0) {
        log(Log::Info, "Transaction type not found! ===> Continue!");
        log(Log::Error, "Not a topup transaction ===> Continue!");
    } else if (t == 0) {
        log(Log::Error, "Not a topup transaction ===> Continue!");
    } else if (t >= 8) {
        if (!writeCardProducts(plan)) return false;
    } else if (!creditPurseFile(plan)) {
        return false;
    }
    for (const auto& step : plan.valueSteps)
        if (!changeValue(step.file, step.credit, step.change, true, {})) return false;
    if (!commitTransaction()) return false;

    if (!updateCardholderProfile(plan)) return false;
    if (!authenticate(TopupCardKey, TopupSamKey, true, AuthMode, false, plan.keyVersion)) return false;
    if (!writeTopupLogs(plan) || !debitCardCounter()) return false;
    if (!commitTransaction()) {
        log(Log::Error, "Last command 'commit' failed ===> Set reason to 'unconfirmed'");
        setError("write", "unconfirmed");
        return false;
    }
    return true;
}

bool CardReader::writeCardProducts(const WritePlan& plan)
{
    if (plan.product < 0) {
        log(Log::Info, "No changed products found! ===> EF_PASS_ISSUE file will not be updated");
        return true;
    }
    Bytes answer, mac;
    std::vector<uint8_t> divinput = plan.divinput;
    if (!authForReload(ReloadCardKey, ReloadSamKey, plan.keyVersion, divinput, static_cast<uint8_t>(plan.transType),
                       plan.transCnt, plan.amount, plan.productCommand, answer)) {
        log(Log::Error, "authForReload failed!");
        return false;
    }
    if (!takeReloadAnswer(answer, "writeCardProducts", mac)) return false;
    const Bytes record(plan.productCommand.begin() + 8, plan.productCommand.end());
    if (!writeDataFile(PassIssueFile, ProductSize, record, ProductSize * static_cast<uint32_t>(plan.product), false,
                       true, mac)) {
        log(Log::Error, "writeDataFile failed!");
        return false;
    }
    return true;
}

bool CardReader::creditPurseFile(const WritePlan& plan)
{
    if (plan.purseChange == 0) {
        log(Log::Info, "Credit value == 0 ===> Skipping file: id=%02x", PurseFile);
        return true;
    }
    log(Log::Info, "%s value: %u", plan.purseCredit ? "Credit" : "Debit", plan.purseChange);
    Bytes command{static_cast<uint8_t>(plan.purseCredit ? 0x0C : 0xDC), static_cast<uint8_t>(PurseFile)};
    const Bytes change = Utils::serialEncode(plan.purseChange, false);
    command.insert(command.end(), change.begin(), change.end());
    Bytes answer, mac;
    std::vector<uint8_t> divinput = plan.divinput;
    if (!authForReload(ReloadCardKey, ReloadSamKey, plan.keyVersion, divinput, 2, plan.transCnt, plan.amount,
                       command, answer))
        return false;
    if (!takeReloadAnswer(answer, "creditPurseFile", mac)) return false;
    return plan.purseCredit ? creditValueFile(PurseFile, plan.purseChange, false, true, false, mac)
                            : debitValueFile(PurseFile, plan.purseChange, false, true, false, mac);
}

bool CardReader::changeValue(uint32_t file, bool credit, uint32_t change, bool reload, const Bytes& mac)
{
    if (change == 0) {
        log(Log::Info, "Credit value == 0 ===> Skipping file: id=%02x", file);
        return true;
    }
    log(Log::Info, "%s value: %u", credit ? "Credit" : "Debit", change);
    return credit ? creditValueFile(file, change, false, true, reload, mac)
                  : debitValueFile(file, change, false, true, reload, mac);
}

bool CardReader::updateCardholderProfile(const WritePlan& plan)
{
    if (!plan.profile) {
        log(Log::Info, "Skipping file          : id=%02x, size=% 4d", HolderProfileFile,
            static_cast<int>(HolderProfileSize));
        return true;
    }
    return authenticate(ProfileCardKey, ProfileSamKey, true, AuthMode, false, plan.keyVersion)
        && writeDataFile(HolderProfileFile, plan.profileHead.size(), plan.profileHead, 0, false, true, {})
        && writeDataFile(HolderProfileFile, plan.profileTail.size(), plan.profileTail, 34, false, true, {});
}

bool CardReader::writeTopupLogs(const WritePlan& plan)
{
    if (plan.topupSkipped) {
        log(Log::Info, "Skipping file          : id=%02x", TopupLogFile);
        return true;
    }
    if (plan.topupRecord.empty()) return true;
    return writeRecord(TopupLogFile, TopupRecordSize, plan.topupRecord, false, true);
}

bool CardReader::debitCardCounter() { return debitValueFile(CounterFile, 1, false, true, false, {}); }

} // namespace UrbiDESv1
