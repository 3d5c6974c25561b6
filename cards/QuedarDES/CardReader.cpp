/*
 * Reads, writes and sets up a DESFire card with four backup data files and two cyclic logs,
 * translating their bytes to and from a map of named values. `read` selects the application,
 * authenticates and fills a new map file by file. `write` first turns the whole request into a
 * plan of finished bytes, then sends the plan and commits it. Both keep their result as the active
 * card and return a clone. Top-up records carry a MAC, which the SAM checks on reading and makes
 * on writing.
 */
#include "cards/QuedarDES/CardReader.h"

#include "Clock.h"
#include "String.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCTag.h"
#include "rfid/Key.h"

#include <algorithm>
#include <exception>
#include <string>

namespace QuedarDES {

using namespace Layout;
using CardFields::Field;

namespace {

constexpr const char* TemplateName = "QuedarDES";
constexpr const char* ReadWriteKey = "AppRwLimited";

// Name, card key number, SAM key entry; all version 0. Only "AppRwLimited" is used here.
struct NamedKey
{
    const char* name;
    int cardKey;
    int samEntry;
};
// The SAM entry cannot be calculated from the card key number: key 9 has entry 0x3A, but key 10
// has 0x3C. Both numbers have to be looked up here.
constexpr NamedKey KeyTable[] = {
    {"PiccAppMasterKey", 0, 0x31},
    {"PiccAppChangeKey", 1, 0x32},
    {"PiccAppChangeFileAccessKey", 2, 0x33},
    {"PiccAppChangeFileAccessKey1", 3, 0x34},
    {"AppReadAll", 4, 0x35},
    {"AppReadAll1", 5, 0x36},
    {"AppWriteAll", 6, 0x37},
    {"AppWriteAll1", 7, 0x38},
    {"AppWriteAll2", 8, 0x39},
    {"AppWriteAll3", 9, 0x3A},
    {"AppRwLimited", 10, 0x3C},
    {"AppRwLimited1", 11, 0x3D},
    {"AppRwLimited2", 12, 0x3E},
    {"PiccAppRollKey", 13, 0x07},
};

RFID::DESFireReaderBase::NamedKeys namedKeys()
{
    RFID::DESFireReaderBase::NamedKeys keys;
    for (const NamedKey& k : KeyTable) keys[k.name] = {k.cardKey, std::make_shared<RFID::Key>(k.samEntry, 0)};
    return keys;
}

} // namespace

// Describes a data file that is read whole and encoded whole. `fields` is a reference, not a copy,
// so the list must live as long as the static descriptors below.
struct CardReader::DataFile
{
    uint32_t no;
    uint32_t size;
    const char* branch;
    const std::vector<Field>& fields;
    // Operation name under which a failed encoding is reported.
    const char* writer;
};

struct CardReader::LogFile
{
    uint32_t no;
    const char* branch;
    // With index 3, "usageLog/%u" gives "usageLog/3".
    const char* entry; // format of an entry's branch, with its index
    const char* size;  // key of the number of entries
    const std::vector<Field>& fields;
    // When true, the bytes from `SignedSize` on hold a MAC over the bytes before them.
    bool signedRecords;
    const char* writer;
};

// Built on the first call and then shared by all readers, as are the other descriptors; they hold
// no card data.
const CardReader::DataFile& CardReader::infoFile()
{
    static const DataFile file{InfoFile, InfoSize, "info", infoFields(), "writeCardInfo"};
    return file;
}

const CardReader::DataFile& CardReader::stateFile()
{
    static const DataFile file{StateFile, StateSize, "state", stateFields(), "writeCardState"};
    return file;
}

const CardReader::DataFile& CardReader::countersFile()
{
    static const DataFile file{CountersFile, CountersSize, "counters", countersFields(), "writeCardCounters"};
    return file;
}

const CardReader::LogFile& CardReader::usageLog()
{
    static const LogFile file{UsageFile, "usageLog", "usageLog/%u", "usageLog/_size", usageFields(), false, "writeUsageLog"};
    return file;
}

const CardReader::LogFile& CardReader::topupLog()
{
    static const LogFile file{TopupFile, "topupLog", "topupLog/%u", "topupLog/_size", topupFields(), true, "writeTopupLog"};
    return file;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
    : DESFireEV2CardReader(TemplateName, std::move(tag), std::move(sam), namedKeys())
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

// --- flows ---------------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned int usageLogs, unsigned int topupLogs)
{
    // Filled aside and made the active card only at the end, so a failed read leaves the previous
    // one in place.
    const auto card = RFID::Card::make(m_tag, name());
    VariantMap& map = card->data();
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    // Selecting an application drops the card's authentication, so the selection has to come
    // first. The chain stops at the first step that fails.
    if (!selectApplication(AID) || !authenticateEV2First(ReadWriteKey) || !readCardInfo(map) || !readCardState(map)
        || !readCardCounters(map) || !readContracts(map))
        return nullptr;
    // A count of 0 leaves the log's size key out of the map. `planLog` takes a missing size key as
    // "leave this log alone", so writing such a map back appends nothing.
    if (usageLogs > 0 && !readUsageLogs(map, usageLogs)) return nullptr;
    // A top-up log that cannot be read whole (a MAC that does not verify) only ends there.
    if (topupLogs > 0) readTopupLogs(map, topupLogs);
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // The active card is needed at the end to take the new map; a read without logs is enough for
    // that.
    if (!m_activeCard && !read(0, 0)) return nullptr;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    if (!selectApplication(AID) || !authenticateEV2First(ReadWriteKey)) return nullptr;
    // A request or a MAC that fails must leave the card as it was: all of it is ready before the
    // first write.
    Plan plan;
    if (!prepare(data, plan)) return nullptr;
    if (!carryOut(plan)) {
        // Nothing of a failed write may stay pending for a later commit on this card.
        abortTransaction();
        return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Only a committed write gets here. The map is taken from the request, not read back from the
    // card.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    // With a SAM nothing is erased or created: the card is only read. The format below runs only
    // without one.
    if (m_sam) {
        log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
        return read(0, 0);
    }
    // The master key of a card as delivered is a DES key, which EV2First does not take: the card
    // level is opened with the ISO authentication and the default key. That pair (key 0, entry 0)
    // stands afterwards, so the EV2First of key 0 in the new application sends nothing; the
    // application allows free file creation and needs none.
    if (!selectApplication(0) || !authenticate(0, 0, 0) || !format() || !createApplication(AID)
        || !selectApplication(AID) || !authenticateEV2First(0, 0))
        return nullptr;
    // Backup files hold new data back until a commit, which is what lets `write` abort a half-sent
    // plan.
    for (const auto& [file, size] : {std::pair{InfoFile, InfoSize}, std::pair{StateFile, StateSize},
                                     std::pair{CountersFile, CountersSize}, std::pair{ContractsFile, ContractsSize}})
        if (!createBackupDataFile(file, size)) return nullptr;
    // A full cyclic file overwrites its oldest record, so the logs never need clearing.
    if (!createCyclicRecordFile(UsageFile, RecordSize, Records) || !createCyclicRecordFile(TopupFile, RecordSize, Records))
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return read(0, 0);
}

// --- reading steps -------------------------------------------------------------------------------------

bool CardReader::readDataBranch(const DataFile& file, VariantMap& map)
{
    Bytes bytes;
    // The map is touched only after the whole file has been read, so a failure adds nothing of
    // this file.
    if (!readDataFile(file.no, file.size, bytes, 0)) return false;
    map.merge(CardFields::decode(file.fields, bytes));
    return true;
}

// These three steps do not authenticate by themselves, unlike `readLog`: the application must be
// selected and the key must stand.
bool CardReader::readCardInfo(VariantMap& map) { return readDataBranch(infoFile(), map); }
bool CardReader::readCardState(VariantMap& map) { return readDataBranch(stateFile(), map); }
bool CardReader::readCardCounters(VariantMap& map) { return readDataBranch(countersFile(), map); }

bool CardReader::readContracts(VariantMap& map)
{
    Bytes bytes;
    // One read fetches all slots, which are then cut apart: slot 2 starts at byte 2 *
    // `ContractSize`. The cut relies on `ContractsSize` covering `ContractSlots` whole records.
    if (!readDataFile(ContractsFile, ContractsSize, bytes, 0)) return false;
    for (int slot = 0; slot < ContractSlots; ++slot) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(ContractSize * static_cast<uint32_t>(slot));
        const Bytes record(from, from + ContractSize);
        map.merge(CardFields::decode(contractFields(slot), record));
    }
    return true;
}

bool CardReader::readLog(const LogFile& file, VariantMap& map, unsigned int index)
{
    // Sends nothing while the key stands; after a missing record the card has dropped it.
    Bytes record;
    if (!authenticateEV2First(ReadWriteKey) || !readRecord(file.no, index, RecordSize, record)) return false;
    // No record at this index counts as success with the map unchanged; `readLogs` recognises the
    // end of the log by that.
    if (record.empty()) return true;
    if (file.signedRecords
        && !verifySignature(Bytes(record.begin() + SignedSize, record.begin() + SignedSize + SignatureSize),
                            Bytes(record.begin(), record.begin() + SignedSize)))
        return false;
    // Log fields are decoded relative to their entry and put under its branch here, while the
    // fields of data files already carry the branch in their keys.
    map.set(String::format(file.entry, index), CardFields::decode(file.fields, record));
    return true;
}

bool CardReader::readLogs(const LogFile& file, VariantMap& map, unsigned int count)
{
    // Stands if all the asked records exist. With a count of 10 and three records on the card,
    // index 3 adds nothing to the map and the size becomes 3.
    unsigned int size = count;
    for (unsigned int n = 0; n < count; ++n) {
        if (!readLog(file, map, n)) return false;
        // The end is detected through the map, so it must not already hold an entry for this index
        // when the step is called.
        if (map.get(String::format(file.entry, n)).isNull()) {
            size = n;
            break;
        }
    }
    // Not reached when a record fails: the entries read so far stay in the map, but without a
    // size.
    map[file.size] = size;
    return true;
}

bool CardReader::readUsageLog(VariantMap& map, unsigned int index) { return readLog(usageLog(), map, index); }
bool CardReader::readTopupLog(VariantMap& map, unsigned int index) { return readLog(topupLog(), map, index); }
bool CardReader::readUsageLogs(VariantMap& map, unsigned int count) { return readLogs(usageLog(), map, count); }
bool CardReader::readTopupLogs(VariantMap& map, unsigned int count) { return readLogs(topupLog(), map, count); }

// --- signatures ----------------------------------------------------------------------------------------

bool CardReader::verifySignature(const Bytes& signature, const Bytes& data)
{
    log(Log::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), SignatureKey);
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        return true;
    }
    const auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
    if (!sam) {
        log(Log::Warning, "No active MIFARE SAM");
        return false;
    }
    // The key has to be active in the SAM before it can check a MAC; if this fails, its error is
    // the one reported.
    NFC::MifareSAM::ErrorCode st = sam->activateOfflineKey(SignatureKey, 0, {});
    if (st == NFC::MifareSAM::Success) {
        // The SAM takes one buffer, with the data first and the MAC at its end.
        Bytes signedData = data;
        signedData.insert(signedData.end(), signature.begin(), signature.end());
        st = sam->verifyMAC(signedData, SignatureSize);
    }
    if (st != NFC::MifareSAM::Success) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

bool CardReader::generateSignature(Bytes& signature, const Bytes& data)
{
    log(Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)",
        m_tag ? String::toHex(m_tag->uid()).c_str() : "", static_cast<int>(data.size()), SignatureKey);
    if (!m_sam) {
        log(Log::Warning, "No active SAM");
        // Zero bytes keep the record at its full length. `resize` fills only the bytes it adds, so
        // the caller passes an empty vector, as `planLog` does.
        signature.resize(SignatureSize, 0x00);
        return true;
    }
    const auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam);
    if (!sam) {
        setError("generateSignature", "No active MIFARE SAM");
        return false;
    }
    NFC::MifareSAM::ErrorCode st = sam->activateOfflineKey(SignatureKey, 0, {});
    if (st == NFC::MifareSAM::Success) st = sam->generateMAC(data, signature, SignatureSize);
    if (st != NFC::MifareSAM::Success) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // A lent SAM answers whatever its owner's SAM gave: only the asked length goes on the card.
    if (signature.size() != SignatureSize) {
        setError("generateSignature", "Invalid MAC size");
        return false;
    }
    return true;
}

// --- writing steps -------------------------------------------------------------------------------------

bool CardReader::prepare(const VariantMap& data, Plan& out)
{
    return planDataFile(infoFile(), data, out) && planDataFile(countersFile(), data, out)
        && planDataFile(stateFile(), data, out) && planContracts(data, out) && planLog(usageLog(), data, out.usage)
        && planLog(topupLog(), data, out.topup);
}

bool CardReader::planDataFile(const DataFile& file, const VariantMap& data, Plan& out)
{
    try {
        // An unchanged file adds nothing to the plan; a changed one is written whole from offset
        // 0.
        if (dataChanged(file.no, file.size, file.branch, data))
            out.data.push_back({file.no, 0, CardFields::encode(file.fields, data, file.size)});
        return true;
    } catch (const std::exception& e) {
        setError(file.writer, e.what());
        return false;
    }
}

bool CardReader::planContracts(const VariantMap& data, Plan& out)
{
    try {
        for (int slot = 0; slot < ContractSlots; ++slot) {
            // A slot the map does not hold stays as it is on the card.
            if (data.get("contract" + std::to_string(slot)).isNull()) continue;
            // Slots are not compared with the card: each one the request holds is written, even if
            // equal. The offset confines the write to that slot, so slot 1 starts at
            // `ContractSize`.
            out.data.push_back({ContractsFile, ContractSize * static_cast<uint32_t>(slot),
                                CardFields::encode(contractFields(slot), data, ContractSize)});
        }
        return true;
    } catch (const std::exception& e) {
        setError("writeContracts", e.what());
        return false;
    }
}

bool CardReader::planLog(const LogFile& file, const VariantMap& data, std::optional<Plan::Log>& out)
{
    // `out` stays empty here, and `appendEntries` then skips the log.
    if (!data.exists(file.size)) return true;
    Plan::Log planned;
    planned.count = static_cast<uint32_t>(data[file.size].toUInt());
    // "_size" is a client's number: only the entries the map holds are looked up.
    std::vector<uint32_t> indexes;
    for (const std::string& key : data.get(file.branch).toMap().keys()) {
        // A key may be a path below the entry: "3/x" and "3" both give "3".
        const std::string head = key.substr(0, key.find('/'));
        // Keeps plain decimal indexes only, which also drops the "_size" key of the same branch.
        if (head.empty() || head.size() > 10 || head.find_first_not_of("0123456789") != std::string::npos) continue;
        const unsigned long index = std::stoul(head);
        // Compared before the conversion to 32 bits, so that a larger number cannot wrap around to
        // a valid index.
        if (index < planned.count) indexes.push_back(static_cast<uint32_t>(index));
    }
    // An entry with several fields can give its index several times. `unique` removes only
    // neighbours, so the sort comes first; `appendEntries` also needs the ascending order.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (uint32_t index : indexes) {
        Bytes record;
        try {
            const VariantMap entry = data.get(String::format(file.entry, index)).toMap();
            // An empty entry is not planned, and `appendEntries` passes over its index.
            if (entry.empty()) continue;
            // A field the entry lacks is written 0.
            record = CardFields::encode(file.fields, entry, RecordSize, CardFields::Missing::Empty);
        } catch (const std::exception& e) {
            setError(file.writer, e.what());
            return false;
        }
        if (file.signedRecords) {
            Bytes signature;
            if (!generateSignature(signature, Bytes(record.begin(), record.begin() + SignedSize))) return false;
            // The MAC goes directly behind the bytes it covers. It fits because
            // `generateSignature` succeeds only with `SignatureSize` bytes.
            std::copy(signature.begin(), signature.end(), record.begin() + SignedSize);
        }
        planned.entries.emplace_back(index, std::move(record));
    }
    // Assigned only once all entries are ready, so a failure never leaves a partial log in the
    // plan.
    out = std::move(planned);
    return true;
}

bool CardReader::carryOut(const Plan& plan)
{
    for (const Plan::DataWrite& w : plan.data)
        if (!writeDataFile(w.file, w.bytes.size(), w.bytes, w.offset)) return false;
    // The logs come after the data files, and the last commit makes effective whatever is still
    // pending.
    return appendEntries(usageLog(), plan.usage) && appendEntries(topupLog(), plan.topup) && commitTransaction();
}

bool CardReader::appendEntries(const LogFile& file, const std::optional<Plan::Log>& planned)
{
    if (!planned) return true;
    auto entry = planned->entries.begin();
    // With a count of 3 and entries 0 and 2, index 0 is written and committed, index 1 is skipped,
    // and index 2 is written and left for the final commit.
    for (uint32_t i = 0; i < planned->count; ++i) {
        // One pass is enough because the planned indexes are ascending, free of duplicates and
        // below the count.
        if (entry != planned->entries.end() && entry->first == i) {
            if (!writeRecord(file.no, RecordSize, entry->second)) return false;
            ++entry;
        } else {
            log(Log::Info, "Skipping file          : id=%02x", file.no);
        }
        // The chip takes one new record per file and transaction: each entry but the last is
        // committed on its own, with whatever the earlier steps left pending; the last goes with
        // the final commit of the write.
        if (i + 1 < planned->count && !commitTransaction()) return false;
    }
    return true;
}

} // namespace QuedarDES
