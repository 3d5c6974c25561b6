/*
 * Keeps the whole state of a stored-value card in the base class's variant map and converts on
 * access between the map's values and the types callers use, so there is no second copy in members
 * to keep in step. The constructor fills the keys the accessors read, and the reader then
 * overwrites them with what the card holds. Dates pass through the map as text in DateFormat, and
 * the last log entry is translated key by key to and from a LogEntry.
 */
#include "cards/VornDESv1/Card.h"

#include "Log.h"

namespace VornDESv1 {

Card::Card(std::shared_ptr<NFC::Tag> tag) : RFID::Card(std::move(tag), TemplateName)
{
    VariantMap& map = data();
    map.set("balance", 0u);
    map.set("cardInfo/userGroup", 0);
    map.set("cardInfo/passengerName", std::string());
    map.set("cardInfo/studentSN", std::string());
    map.set("cardInfo/expiryDate", std::string());
    map.set("blockInfo/blocked", false);
    map.set("blockInfo/date", std::string());
    // With size 0 the log counts as empty: the reader then reads no entry, and the lastLog
    // defaults set below stay in place.
    map.set("logInfo/capacity", LogHeader::DefaultCapacity);
    map.set("logInfo/size", 0);
    map.set("logInfo/next", 0);
    map.set("lastLog/amount", 0);
    map.set("lastLog/terminalID", std::string());
    map.set("lastLog/timestamp", std::string());
    Log::print(Log::Warning, "[VornDESv1::Card] created @ %p.", static_cast<const void*>(this));
}

Card::Card(const Card& other) : RFID::Card(other)
{
    Log::print(Log::Warning, "[VornDESv1::Card] Copy C'tor @ %p.", static_cast<const void*>(this));
}

Card::~Card() { Log::print(Log::Warning, "[VornDESv1::Card] destroyed @ %p.", static_cast<const void*>(this)); }

std::shared_ptr<Card> Card::make(std::shared_ptr<NFC::Tag> tag) { return std::make_shared<Card>(std::move(tag)); }

// Goes through the copy constructor, so the result is a VornDESv1 card even when the original is
// held by a base pointer.
std::shared_ptr<RFID::Card> Card::clone() const { return std::make_shared<Card>(*this); }

uint32_t Card::balance() const { return static_cast<uint32_t>(data().get("balance").toUInt()); }
void Card::setBalance(uint32_t balance) { data().set("balance", balance); }

// A stored number other than 0 or 1 keeps its value through the cast, as the enum's underlying
// type is int.
UserGroup Card::userGroup() const { return static_cast<UserGroup>(data().get("cardInfo/userGroup").toInt()); }
void Card::setUserGroup(UserGroup group) { data().set("cardInfo/userGroup", static_cast<int>(group)); }

std::string Card::passengerName() const { return data().get("cardInfo/passengerName").toString(); }
void Card::setPassengerName(const std::string& name) { data().set("cardInfo/passengerName", name); }

std::string Card::studentSN() const { return data().get("cardInfo/studentSN").toString(); }
void Card::setStudentSN(const std::string& serialNumber) { data().set("cardInfo/studentSN", serialNumber); }

Date Card::expiryDate() const { return Date::fromString(data().get("cardInfo/expiryDate").toString(), DateFormat); }
void Card::setExpiryDate(const Date& date) { data().set("cardInfo/expiryDate", date.toString(DateFormat)); }

bool Card::blocked() const { return data().get("blockInfo/blocked").toBool(); }
void Card::setBlocked(bool blocked) { data().set("blockInfo/blocked", blocked); }

Date Card::blockDate() const { return Date::fromString(data().get("blockInfo/date").toString(), DateFormat); }
void Card::setBlockDate(const Date& date) { data().set("blockInfo/date", date.toString(DateFormat)); }

int Card::logCapacity() const { return static_cast<int>(data().get("logInfo/capacity").toInt()); }
int Card::logSize() const { return static_cast<int>(data().get("logInfo/size").toInt()); }

// LogEntry::fromMap takes bare names, so the entry is built from a small map with the "lastLog/"
// prefix stripped.
LogEntry Card::lastLogEntry() const
{
    LogEntry entry;
    VariantMap map;
    map.set("amount", data().get("lastLog/amount"));
    map.set("terminalID", data().get("lastLog/terminalID"));
    map.set("timestamp", data().get("lastLog/timestamp"));
    entry.fromMap(map);
    return entry;
}

// Changes the lastLog keys alone; logInfo/size and logInfo/next advance when the reader writes the
// entry to the card.
void Card::setLastLogEntry(const LogEntry& entry)
{
    const VariantMap& map = entry.toMap();
    data().set("lastLog/amount", map.get("amount"));
    data().set("lastLog/terminalID", map.get("terminalID"));
    data().set("lastLog/timestamp", map.get("timestamp"));
}

} // namespace VornDESv1
