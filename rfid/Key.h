#pragma once

#include "nfc/MifareSAM.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace RFID {

// One MIFARE SAM key entry as the daemon holds it outside the SAM: an identifier, the entry
// number (position), up to three key values with their versions, and the entry's attributes.
// A key made from a position and a version alone names a key that lives inside a SAM.
// Always held through shared pointers; one object may sit in several key stores.
class Key {
public:
    using Bytes = NFC::Bytes;

    Key(int position, int version);
    Key(int position, int version, const Bytes& keyA);
    // Key A from hex text; bad text is logged (never shown) and leaves key A empty.
    Key(int position, int version, const std::string& keyAHex);
    Key(const std::string& id, int position, const NFC::MifareSAM::KeyEntry& entry);

    const std::string& id() const { return m_id; }
    void setId(const std::string& id) { m_id = id; }
    int position() const { return m_position; }
    int version() const { return m_entry.va; }
    // Index 0 is key A, 1 key B, 2 key C, any other index key A.
    const Bytes& data(int index) const;
    void setData(const Bytes& data, int index);
    NFC::MifareSAM::KeyEntry entry() const { return m_entry; }

    // "pos=%d, ver=%d, key=%s"; key A shown only with showKey.
    std::string toString(bool showKey = false) const;
    // The fifteen fields of a key-store line, joined by the separator.
    std::string toCSV(const std::string& separator) const;
    // Fifteen fields, or the four of the short line (id, position, version, key A). A wrong
    // field count logs a warning (quoting only the first field) and gives null; bad hex in a
    // key field throws std::invalid_argument.
    static std::shared_ptr<Key> fromCSV(const std::string& line, const std::string& separator);

    // Form 1: array of fifteen values; form 2: object (the key store's form); any other form
    // number: {"data", "position", "version"}. Without showKeys every key value is "********".
    nlohmann::json toJson(bool showKeys, int form) const;
    // Any of the three forms; throws on anything malformed and never reads past the value.
    static std::shared_ptr<Key> fromJson(const nlohmann::json& value);

    // Cut at every character of the separator text; empty fields count, nothing is trimmed.
    static std::vector<std::string> tokenize(const std::string& text, const std::string& separator);

private:
    Key() = default;

    std::string m_id;
    int32_t m_position = 0;
    NFC::MifareSAM::KeyEntry m_entry;
};

} // namespace RFID
