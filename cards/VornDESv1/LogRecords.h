#pragma once

#include "DateTime.h"
#include "VariantMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VornDESv1 {

/// One record of the card's ring log (file 2) as a map of plain keys, with its card bytes.
class Element {
public:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    virtual ~Element() = default;

    virtual const VariantMap& toMap() const { return m_map; }
    virtual void fromMap(const VariantMap& map) { m_map = map; }
    /// The record's card bytes.
    virtual std::vector<uint8_t> toVector() const = 0;
    /// Sets the map from the record's card bytes (the leading bytes of data). Throws
    /// std::out_of_range when data is shorter than the record.
    virtual void fromVector(const std::vector<uint8_t>& data) = 0;

protected:
    VariantMap m_map;
};

/// Bytes 0-5 of file 2: capacity (entry slots), size (entries written) and next (the slot the
/// next entry goes to), each a big-endian 16-bit value. Keys "capacity", "size", "next".
class LogHeader : public Element {
public:
    static constexpr size_t Size = 6;
    static constexpr int DefaultCapacity = 115;

    LogHeader();

    int capacity() const;
    int size() const;
    int next() const;
    void setCapacity(int capacity);
    void setSize(int size);
    void setNext(int next);

    /// The low 16 bits of each value.
    std::vector<uint8_t> toVector() const override;
    void fromVector(const std::vector<uint8_t>& data) override;
};

/// One 16-byte entry of file 2: terminal ID (5 bytes, NUL-filled), day, month, year (BE16),
/// hour, minute, second, amount (signed BE32, negative for a debit). Keys "amount",
/// "terminalID", "timestamp" ("%Y%m%d%H%M%S").
class LogEntry : public Element {
public:
    static constexpr size_t Size = 16;
    static constexpr size_t TerminalIdSize = 5;
    static constexpr const char* TimestampFormat = "%Y%m%d%H%M%S";

    /// Amount 0, empty terminal ID, 1970-01-01 00:00:00.
    LogEntry();

    int32_t amount() const;
    std::string terminalID() const;
    DateTime timestamp() const;
    void setAmount(int32_t amount);
    void setTerminalID(const std::string& terminalID);
    void setTimestamp(const DateTime& timestamp);

    /// The terminal ID cut or NUL-filled to 5 bytes.
    std::vector<uint8_t> toVector() const override;
    /// Keeps all 5 terminal-ID bytes, NULs included.
    void fromVector(const std::vector<uint8_t>& data) override;
};

} // namespace VornDESv1
