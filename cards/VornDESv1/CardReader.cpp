/*
 * Creates, reads and writes a DESFire application of four files: a value file for the balance and
 * data files for the holder, the log and the block state. Reading fills a new card step by step
 * and keeps it as m_activeCard, the state that later writes are measured against. Writing first
 * checks the request, then writes the parts that differ, commits, and only then takes the request
 * over as the held state. The log in file 2 is a ring: a header with capacity, size and next slot,
 * followed by the entries, so an entry and its header have to be written together and in that
 * order.
 */
#include "cards/VornDESv1/CardReader.h"

#include "Clock.h"
#include "cards/CardUtils.h"

#include <algorithm>
#include <initializer_list>

namespace VornDESv1 {

using NFC::DESFire;

namespace {

constexpr uint32_t BalanceFile = 0;
constexpr uint32_t PassengerFile = 1;
constexpr uint32_t LogFile = 2;
constexpr uint32_t BlockFile = 3;
// Each of the four hex digits is one access right of the file, and 0xE grants that right without
// authentication.
constexpr uint16_t FreeAccess = 0xEEEE;
constexpr size_t NameSize = 30;
constexpr size_t SerialSize = 20;
constexpr size_t ReservedSize = 30;

const char* const CardInfoKeys[] = {"cardInfo/userGroup", "cardInfo/passengerName", "cardInfo/studentSN",
                                    "cardInfo/expiryDate"};
const char* const BlockInfoKeys[] = {"blockInfo/blocked", "blockInfo/date"};
const char* const LastLogKeys[] = {"lastLog/amount", "lastLog/terminalID", "lastLog/timestamp"};
const char* const LogInfoKeys[] = {"logInfo/capacity", "logInfo/size", "logInfo/next"};

// Text fields are NUL-filled on the card and end at the first NUL.
std::string untilNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// Day, month, big-endian year; a day or month byte of 0 counts as 1.
std::string popCardDate(ReadCursor& c)
{
    // The bytes are taken in separate statements because the evaluation order of function
    // arguments is not fixed. For example 05 03 07 E8 gives day 5, month 3, year 2024, so
    // "2024-03-05".
    const int day = popByte(c);
    const int month = popByte(c);
    const int year = popReverseShort(c);
    return Date(year, month ? month : 1, day ? day : 1).toString(Card::DateFormat);
}

// Writes the four bytes that popCardDate takes, in the same order. Text that does not parse stores
// whatever fields Date::fromString leaves.
void pushCardDate(WriteCursor& c, const std::string& text)
{
    const Date date = Date::fromString(text, Card::DateFormat);
    pushByte(c, static_cast<uint8_t>(date.day()));
    pushByte(c, static_cast<uint8_t>(date.month()));
    pushReverseShort(c, static_cast<uint16_t>(date.year()));
}

} // namespace

// The SAM parameter is accepted but not kept; the base gets nullptr in its place.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM>)
    // With a SAM the base would ask card keys 1 and 2 of a one-key application.
    : DESFireCardReader(Card::TemplateName, std::move(tag), nullptr)
{
}

CardReader::~CardReader() = default;

std::shared_ptr<RFID::CardReader> CardReader::make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
{
    return std::make_shared<CardReader>(std::move(tag), std::move(sam));
}

// --- request checks ------------------------------------------------------------------------------------

namespace {

// Taking the array by reference lets N be deduced and the loop run over its real length. The first
// absent key in array order is returned, nullptr when none is absent.
template <size_t N>
const char* missingKey(const VariantMap& map, const char* const (&keys)[N])
{
    for (const char* key : keys)
        if (!map.exists(key)) return key;
    return nullptr;
}

} // namespace

// Returns false from the enclosing function, so it fits only in bool member functions that can
// call setError. The variable lives in the if statement, so several uses in one function do not
// clash.
#define VORNDES_REQUIRE_KEYS(step, map, keys)                                                                   \
    if (const char* missing = missingKey(map, keys)) {                                                          \
        setError(step, std::string("Key not found: ") + missing);                                               \
        return false;                                                                                           \
    }

// Accepts a log header only if its values can address a slot. With capacity 115, next may be 0 to
// 114 because it is a slot index, while size may reach 115 because a full log is valid.
bool CardReader::checkLogInfo(const char* step, const VariantMap& request)
{
    VORNDES_REQUIRE_KEYS(step, request, LogInfoKeys);
    // The header steers where entries are written and read: it must keep them inside file 2.
    const long capacity = request["logInfo/capacity"].toInt();
    const long size = request["logInfo/size"].toInt();
    const long next = request["logInfo/next"].toInt();
    const char* field = nullptr;
    long value = 0;
    // Capacity is tested first, as the limits of next and size depend on it. Its lower bound of 1
    // also keeps the modulo in writeLogEntry from dividing by zero.
    if (capacity < 1 || capacity > LogHeader::DefaultCapacity)
        field = "logInfo/capacity", value = capacity;
    else if (next < 0 || next >= capacity)
        field = "logInfo/next", value = next;
    else if (size < 0 || size > capacity)
        field = "logInfo/size", value = size;
    if (field) {
        setError(step, std::string("Invalid ") + field + ": " + std::to_string(value));
        return false;
    }
    return true;
}

// Runs before any writing step and asks for the keys those steps will read, so an incomplete
// request fails as a whole instead of after some files are written. The balance is not required:
// writeBalance passes over a request without it.
bool CardReader::checkRequest(const VariantMap& request)
{
    if (branchChanged("cardInfo", request)) {
        VORNDES_REQUIRE_KEYS("writePassengerInfo", request, CardInfoKeys);
    }
    if (branchChanged("blockInfo", request)) {
        VORNDES_REQUIRE_KEYS("writeBlockInfo", request, BlockInfoKeys);
    }
    if (branchChanged("lastLog", request)) {
        VORNDES_REQUIRE_KEYS("writeLogEntry", request, LastLogKeys);
        // An entry is placed by the log header, so a changed lastLog needs a valid logInfo even if
        // that branch itself is unchanged. This also covers the header check below, hence the
        // return.
        return checkLogInfo("writeLogEntry", request);
    }
    if (branchChanged("logInfo", request)) return checkLogInfo("writeLogHeader", request);
    return true;
}

// --- flows ---------------------------------------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create(bool)
{
    // Formatting happens at PICC level (application 0) and removes the applications on the card.
    // The new one must then be created and selected before its files can be, and file 2 must exist
    // before the empty log header is written. The chain stops at the first step that fails.
    log(Log::Info, "Creating Card.");
    const double start = Clock::millis();
    // The application is re-authenticated unforced after its selection: the base skips it,
    // which works because the application allows free create and delete.
    const bool ok = selectApplication(0) && authenticate(0, 0x11, false, 0x11, false, 0) && format()
        && createApplication(AID, 1, true) && selectApplication(AID) && authenticate(0, 0x11, false, 0x11, false, 0)
        && createValueFile(BalanceFile, 0, 0, 0xFFFFFF, DESFire::Plain, FreeAccess, true, true)
        && createDataFile(PassengerFile, PassengerSize, DESFire::Plain, FreeAccess)
        && createDataFile(LogFile, LogFileSize, DESFire::Plain, FreeAccess)
        && createDataFile(BlockFile, BlockSize, DESFire::Plain, FreeAccess)
        && writeLogHeader(LogHeader::DefaultCapacity, 0, 0);
    if (!ok) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Reading back also sets m_activeCard, so a write can follow without another read.
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned int, unsigned int)
{
    // The steps fill a new card, and m_activeCard is replaced only when all of them succeed; a
    // failed read leaves the card held before in place.
    const auto card = Card::make(m_tag);
    log(Log::Info, "Reading Card.");
    const double start = Clock::millis();
    VariantMap& map = card->data();
    // readLogHeader has to come before readLogEntry, which finds its slot from the logInfo values
    // just put in the map. Index 0 asks for the newest entry.
    const bool ok = selectApplication(AID) && authenticate(1, 0x12, false, 0x11, false, 0) && readPassengerInfo(map)
        && readBlockInfo(map) && readLogHeader(map) && readLogEntry(map, 0) && readBalance(map);
    if (!ok) return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    m_activeCard = card;
    // The caller gets a clone, while the held card remains the reader's own reference for the next
    // write.
    return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::write(const VariantMap& data)
{
    // The writing steps compare with the held card, so one is read first if there is none. The
    // clone that read returns is not needed here.
    if (!m_activeCard && !read(0, 0)) return nullptr;
    // A copy is needed because writeLogEntry advances the logInfo values in it, which
    // writeLogHeader then writes and the held card takes over.
    VariantMap request = data;
    log(Log::Info, "Writing Card.");
    const double start = Clock::millis();
    // Bad requests are refused before the card is touched.
    if (!checkRequest(request)) return nullptr;
    // The entry goes before the header: writeLogEntry uses the old next as its slot and leaves the
    // advanced values for writeLogHeader.
    const bool ok = writePassengerInfo(request) && writeBalance(request) && writeBlockInfo(request)
        && writeLogEntry(request) && writeLogHeader(request) && commitTransaction();
    if (!ok) {
        // A debit may be pending on the card, or dropped by it, while the value cache holds
        // the debited value: drop both, so that a retry reads the balance from the card.
        abortTransaction();
        return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // Reached only after the commit, so the held card does not run ahead of the real one.
    m_activeCard->setData(request);
    return m_activeCard->clone();
}

// --- reading steps -------------------------------------------------------------------------------------

bool CardReader::readBalance(VariantMap& map)
{
    uint32_t value = 0;
    if (!readValueFile(BalanceFile, value, true)) return false;
    map.set("balance", value);
    return true;
}

bool CardReader::readPassengerInfo(VariantMap& map)
{
    std::vector<uint8_t> bytes;
    if (!readDataFile(PassengerFile, PassengerSize, bytes, 0, true)) return false;
    ReadCursor c(bytes);
    // The fields follow each other without gaps: 1 byte group, 30 bytes name, 20 bytes serial
    // number and 4 bytes date, 55 in all. The order of these calls is the layout.
    map.set("cardInfo/userGroup", static_cast<int>(popByte(c)));
    const std::vector<uint8_t> name = popVector(c, NameSize);
    const std::vector<uint8_t> serial = popVector(c, SerialSize);
    map.set("cardInfo/passengerName", untilNul(std::string(name.begin(), name.end())));
    map.set("cardInfo/studentSN", untilNul(std::string(serial.begin(), serial.end())));
    map.set("cardInfo/expiryDate", popCardDate(c));
    return true;
}

bool CardReader::readBlockInfo(VariantMap& map)
{
    std::vector<uint8_t> bytes;
    if (!readDataFile(BlockFile, BlockSize, bytes, 0, true)) return false;
    ReadCursor c(bytes);
    // The date lies before the flag on the card, so it must be taken first although it is stored
    // in the map second. Any nonzero flag byte means blocked.
    const std::string date = popCardDate(c);
    map.set("blockInfo/blocked", popByte(c) != 0);
    map.set("blockInfo/date", date);
    return true;
}

bool CardReader::readLogHeader(VariantMap& map)
{
    std::vector<uint8_t> bytes;
    if (!readDataFile(LogFile, LogHeader::Size, bytes, 0, true)) return false;
    LogHeader header;
    header.fromVector(bytes);
    map.set("logInfo/capacity", header.capacity());
    map.set("logInfo/size", header.size());
    map.set("logInfo/next", header.next());
    return true;
}

bool CardReader::readLogEntry(VariantMap& map, unsigned int index)
{
    const long capacity = map.get("logInfo/capacity").toInt();
    const long size = map.get("logInfo/size").toInt();
    const long next = map.get("logInfo/next").toInt();
    // An empty log is not an error; the lastLog defaults of the new card stay. The test also keeps
    // a capacity of 0 away from the modulo below.
    if (capacity <= 0 || size <= 0) return true;
    const long newest = static_cast<long>(index % static_cast<unsigned long>(capacity));
    // Steps back from the next free slot. The remainder of a negative number is negative in C++,
    // so the capacity is added and the modulo repeated: with capacity 115, next 0 and index 0, -1
    // becomes slot 114; with next 5 and index 1 the slot is 3.
    const long slot = (((next - 1 - newest) % capacity) + capacity) % capacity;
    std::vector<uint8_t> bytes;
    if (!readDataFile(LogFile, LogEntry::Size, bytes, LogHeader::Size + LogEntry::Size * slot, true)) return false;
    LogEntry entry;
    entry.fromVector(bytes);
    map.set("lastLog/amount", static_cast<int>(entry.amount()));
    map.set("lastLog/terminalID", untilNul(entry.terminalID()));
    map.set("lastLog/timestamp", entry.toMap().get("timestamp"));
    return true;
}

// --- writing steps -------------------------------------------------------------------------------------

bool CardReader::writePassengerInfo(VariantMap& map)
{
    // An unchanged branch counts as success, without authentication or a write.
    if (!dataChanged(PassengerFile, PassengerSize, "cardInfo", map)) return true;
    VORNDES_REQUIRE_KEYS("writePassengerInfo", map, CardInfoKeys);
    std::vector<uint8_t> bytes(PassengerSize);
    WriteCursor c(bytes);
    pushByte(c, static_cast<uint8_t>(map["cardInfo/userGroup"].toInt()));
    pushString(c, map["cardInfo/passengerName"].toString(), NameSize);
    pushString(c, map["cardInfo/studentSN"].toString(), SerialSize);
    pushCardDate(c, map["cardInfo/expiryDate"].toString());
    // The authentication belongs directly before the write, and is done only once the bytes are
    // ready.
    return authenticate(2, 0x13, false, 0x11, false, 0)
        && writeDataFile(PassengerFile, PassengerSize, bytes, 0, true, false, {});
}

bool CardReader::writeBalance(VariantMap& map)
{
    if (!map.exists("balance")) return true;
    // A value file is changed by amounts, not set, so the difference to the held balance is sent.
    // Held 500 and wanted 350 debits 150; wanted 800 credits 300. Each subtraction runs only where
    // its result is positive, so the unsigned values do not wrap.
    const uint32_t wanted = static_cast<uint32_t>(map["balance"].toUInt());
    const uint32_t held = static_cast<uint32_t>(m_activeCard->data().get("balance").toUInt());
    if (wanted < held) return debitValueFile(BalanceFile, held - wanted, true, false, false, {});
    if (wanted == held) {
        log(Log::Info, "Skipping file         : id=%02x", BalanceFile);
        return true;
    }
    // Crediting authenticates first, unlike the debit above.
    return authenticate(2, 0x13, false, 0x11, false, 0)
        && creditValueFile(BalanceFile, wanted - held, true, false, false, {});
}

bool CardReader::writeBlockInfo(VariantMap& map)
{
    if (!dataChanged(BlockFile, BlockSize, "blockInfo", map)) return true;
    VORNDES_REQUIRE_KEYS("writeBlockInfo", map, BlockInfoKeys);
    std::vector<uint8_t> bytes(BlockSize);
    WriteCursor c(bytes);
    // Mirrors readBlockInfo: 4 bytes date, 1 byte flag, then 30 zero bytes, 35 in all.
    pushCardDate(c, map["blockInfo/date"].toString());
    pushByte(c, map["blockInfo/blocked"].toBool() ? 1 : 0);
    pushVector(c, std::vector<uint8_t>(ReservedSize, 0));
    return writeDataFile(BlockFile, BlockSize, bytes, 0, true, false, {});
}

// Writes the entry into the slot that next points to and then advances the header values in the
// map only; the card's header is left to the writeLogHeader call that must follow.
bool CardReader::writeLogEntry(VariantMap& map)
{
    if (!dataChanged(LogFile, LogEntry::Size, "lastLog", map)) return true;
    VORNDES_REQUIRE_KEYS("writeLogEntry", map, LastLogKeys);
    if (!checkLogInfo("writeLogEntry", map)) return false;
    const int capacity = static_cast<int>(map["logInfo/capacity"].toInt());
    const int size = static_cast<int>(map["logInfo/size"].toInt());
    const int next = static_cast<int>(map["logInfo/next"].toInt());
    // Slot 0 begins right behind the header, and each further slot lies one entry size later.
    const int offset = static_cast<int>(LogHeader::Size + LogEntry::Size * next);
    log(Log::Info, "Log header: [max=%d, cur=%d, next=%d, index=%d]", capacity, size, next, offset);

    LogEntry entry;
    VariantMap fields;
    fields.set("amount", static_cast<int>(static_cast<int32_t>(map["lastLog/amount"].toInt())));
    fields.set("terminalID", map["lastLog/terminalID"].toString());
    fields.set("timestamp", map["lastLog/timestamp"].toString());
    entry.fromMap(fields);
    if (!writeDataFile(LogFile, LogEntry::Size, entry.toVector(), offset, true, false, {})) return false;

    map.set("logInfo/capacity", capacity);
    // Done only after the entry is written. Size 3 and next 3 become 4 and 4; in a full log of 115
    // with next 114, size stays 115 and next wraps to 0, so the following entry replaces the
    // oldest.
    map.set("logInfo/size", size < capacity ? size + 1 : size);
    map.set("logInfo/next", (next + 1) % capacity);
    return true;
}

bool CardReader::writeLogHeader(VariantMap& map)
{
    // After a new entry the advanced logInfo values are what is compared here, which is how the
    // header gets written even if the caller left that branch alone.
    if (!dataChanged(LogFile, LogHeader::Size, "logInfo", map)) return true;
    if (!checkLogInfo("writeLogHeader", map)) return false;
    return writeLogHeader(static_cast<int>(map["logInfo/capacity"].toInt()),
                          static_cast<int>(map["logInfo/size"].toInt()), static_cast<int>(map["logInfo/next"].toInt()));
}

// Writes the header without comparing or checking, so callers pass values already known to be in
// range: create gives the default capacity with zeros, the overload above gives checked ones.
bool CardReader::writeLogHeader(int capacity, int size, int next)
{
    log(Log::Info, "Log header: [max=%d, cur=%d, next=%d]", capacity, size, next);
    LogHeader header;
    header.setCapacity(capacity);
    header.setSize(size);
    header.setNext(next);
    return writeDataFile(LogFile, LogHeader::Size, header.toVector(), 0, true, false, {});
}

#undef VORNDES_REQUIRE_KEYS

} // namespace VornDESv1
