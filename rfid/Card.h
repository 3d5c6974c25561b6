#pragma once

#include "VariantMap.h"

#include <memory>
#include <string>

namespace NFC {
class Tag;
}

namespace RFID {

/// The decoded content of one physical card: the tag type it was read from, its UID as text,
/// the template name of the format that decoded it, and the fields under path keys. Always
/// held through a shared pointer; readers keep their own and hand out clones.
class Card {
public:
    /// Type 0, empty texts and data. Only subclasses use it.
    Card();
    /// Type and UID from the tag (which must be set), the given template name, no data.
    Card(std::shared_ptr<NFC::Tag> tag, const std::string& name);
    Card(const Card&) = default;
    Card& operator=(const Card&) = default;
    virtual ~Card();

    static std::shared_ptr<Card> make(std::shared_ptr<NFC::Tag> tag, const std::string& name);
    /// A new card with the same type, UID, name and a copy of the data.
    virtual std::shared_ptr<Card> clone() const;

    int type() const { return m_type; }
    /// Upper-case hex, two digits per byte in the tag's byte order.
    const std::string& uidstr() const { return m_uid; }
    const std::string& name() const { return m_name; }
    const VariantMap& data() const { return m_data; }
    VariantMap& data() { return m_data; }
    void setData(const VariantMap& data) { m_data = data; }
    void setUID(const std::string& uid) { m_uid = uid; }

private:
    int m_type = 0;
    std::string m_uid;
    std::string m_name;
    VariantMap m_data;
};

} // namespace RFID
