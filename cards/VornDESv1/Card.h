#pragma once

#include "Date.h"
#include "cards/VornDESv1/LogRecords.h"
#include "rfid/Card.h"

#include <cstdint>
#include <memory>
#include <string>

namespace VornDESv1 {

/// The holder's group, file 1 byte 0; only the number is stored.
enum UserGroup : int { Adult = 0, Student = 1 };

/// A VornDESv1 stored-value card: template name "VornDESv1" and typed accessors over the map
/// keys "balance", "cardInfo/...", "blockInfo/...", "logInfo/..." and "lastLog/...". Dates are
/// held as "%Y-%m-%d", the last entry's timestamp as "%Y%m%d%H%M%S". Every card that the
/// VornDESv1 reader hands out, and every clone of one, is of this class.
class Card : public RFID::Card {
public:
    static constexpr const char* TemplateName = "VornDESv1";
    static constexpr const char* DateFormat = "%Y-%m-%d";

    /// The defaults of a new card: balance 0, group 0, empty texts and dates, not blocked,
    /// log capacity 115 with size and next 0, an empty last entry.
    explicit Card(std::shared_ptr<NFC::Tag> tag);
    Card(const Card& other);
    Card& operator=(const Card&) = default;
    ~Card() override;

    static std::shared_ptr<Card> make(std::shared_ptr<NFC::Tag> tag);
    std::shared_ptr<RFID::Card> clone() const override;

    uint32_t balance() const;
    void setBalance(uint32_t balance);
    UserGroup userGroup() const;
    void setUserGroup(UserGroup group);
    std::string passengerName() const;
    void setPassengerName(const std::string& name);
    std::string studentSN() const;
    void setStudentSN(const std::string& serialNumber);
    /// What Date::fromString leaves when the key holds no parsable date.
    Date expiryDate() const;
    void setExpiryDate(const Date& date);
    bool blocked() const;
    void setBlocked(bool blocked);
    Date blockDate() const;
    void setBlockDate(const Date& date);
    int logCapacity() const;
    int logSize() const;
    LogEntry lastLogEntry() const;
    void setLastLogEntry(const LogEntry& entry);
};

} // namespace VornDESv1
