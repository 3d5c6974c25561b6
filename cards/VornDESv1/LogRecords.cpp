/*
 * Converts the ring log's header and entries between the keys of a map and fixed big-endian byte
 * layouts. The getters and setters work straight on the map inherited from Element, which is the
 * only state. toVector and fromVector go through those same accessors, so the order of pushes in
 * one has to match the order of pops in the other.
 */
#include "cards/VornDESv1/LogRecords.h"

#include "cards/CardUtils.h"

namespace VornDESv1 {

// The defaults describe an empty log whose first entry goes to slot 0. A capacity of 115 fills
// file 2 exactly: 6 + 115 * 16 = 1846 bytes.
LogHeader::LogHeader()
{
    m_map.set("capacity", DefaultCapacity);
    m_map.set("size", 0);
    m_map.set("next", 0);
}

int LogHeader::capacity() const { return static_cast<int>(m_map.get("capacity").toInt()); }
int LogHeader::size() const { return static_cast<int>(m_map.get("size").toInt()); }
int LogHeader::next() const { return static_cast<int>(m_map.get("next").toInt()); }
void LogHeader::setCapacity(int capacity) { m_map.set("capacity", capacity); }
void LogHeader::setSize(int size) { m_map.set("size", size); }
void LogHeader::setNext(int next) { m_map.set("next", next); }

std::vector<uint8_t> LogHeader::toVector() const
{
    std::vector<uint8_t> bytes(Size);
    WriteCursor c(bytes);
    pushReverseShort(c, static_cast<uint16_t>(capacity()));
    pushReverseShort(c, static_cast<uint16_t>(size()));
    pushReverseShort(c, static_cast<uint16_t>(next()));
    return bytes;
}

// All three values are popped before the map is touched, so data that runs out partway leaves the
// old header in place. The bytes 00 73 00 02 00 02 give capacity 115, size 2 and next 2.
void LogHeader::fromVector(const std::vector<uint8_t>& data)
{
    ReadCursor c(data);
    const int cap = popReverseShort(c);
    const int sz = popReverseShort(c);
    const int nx = popReverseShort(c);
    setCapacity(cap);
    setSize(sz);
    setNext(nx);
}

LogEntry::LogEntry()
{
    m_map.set("amount", 0);
    m_map.set("terminalID", std::string());
    m_map.set("timestamp", std::string("19700101000000"));
}

int32_t LogEntry::amount() const { return static_cast<int32_t>(m_map.get("amount").toInt()); }
std::string LogEntry::terminalID() const { return m_map.get("terminalID").toString(); }
DateTime LogEntry::timestamp() const { return DateTime::fromString(m_map.get("timestamp").toString(), TimestampFormat); }
void LogEntry::setAmount(int32_t amount) { m_map.set("amount", static_cast<int>(amount)); }
void LogEntry::setTerminalID(const std::string& terminalID) { m_map.set("terminalID", terminalID); }
void LogEntry::setTimestamp(const DateTime& timestamp) { m_map.set("timestamp", timestamp.toString(TimestampFormat)); }

// The pushes add up to Size: 5 + 1 + 1 + 2 + 1 + 1 + 1 + 4 = 16.
std::vector<uint8_t> LogEntry::toVector() const
{
    const DateTime t = timestamp();
    const Date d = t.date();
    const Time tm = t.time();
    std::vector<uint8_t> bytes(Size);
    WriteCursor c(bytes);
    pushString(c, terminalID(), TerminalIdSize);
    pushByte(c, static_cast<uint8_t>(d.day()));
    pushByte(c, static_cast<uint8_t>(d.month()));
    pushReverseShort(c, static_cast<uint16_t>(d.year()));
    pushByte(c, static_cast<uint8_t>(tm.hour()));
    pushByte(c, static_cast<uint8_t>(tm.minute()));
    pushByte(c, static_cast<uint8_t>(tm.second()));
    pushReverseSignedLong(c, amount());
    return bytes;
}

void LogEntry::fromVector(const std::vector<uint8_t>& data)
{
    ReadCursor c(data);
    c.need(Size, "LogEntry");
    const std::vector<uint8_t> id = popVector(c, TerminalIdSize);
    const int day = popByte(c);
    const int month = popByte(c);
    const int year = popReverseShort(c);
    const int hour = popByte(c);
    const int minute = popByte(c);
    const int second = popByte(c);
    const int32_t value = popReverseSignedLong(c);
    // An ID of "AB" comes back as five characters with three trailing NULs, so it does not compare
    // equal to "AB".
    setTerminalID(std::string(id.begin(), id.end()));
    setTimestamp(DateTime(Date(year, month, day), Time(hour, minute, second)));
    setAmount(value);
}

} // namespace VornDESv1
