#pragma once

#include "cards/DESFireCardReader.h"
#include "cards/VornDESv1/Card.h"

#include <memory>

namespace VornDESv1 {

/// Reader of the VornDESv1 stored-value application (AID 3, one key, plain files with free
/// access 0xEEEE): value file 0 the balance, data file 1 the holder (55 bytes), file 2 the
/// ring log (6-byte header and 115 entries of 16 bytes), file 3 the block information (35
/// bytes). It is served without a SAM: the base authenticates card key 0 with the chip's
/// default key whatever key a step names, which is what `create` leaves on the card.
///
/// `write` takes the card's whole map with the wanted changes and writes only the groups
/// that differ from the active card, then commits; the balance change takes effect with the
/// commit. A request that changes a group without all its keys, or whose "logInfo" would
/// put the log outside file 2, is refused before anything goes to the card. A write that
/// fails after the card was touched aborts the transaction, so a retry reads the balance
/// again instead of trusting a debit that the card dropped.
class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t AID = 3;
    static constexpr uint32_t PassengerSize = 55;
    static constexpr uint32_t LogFileSize = 1846;
    static constexpr uint32_t BlockSize = 35;

    /// The SAM is not used (see the class comment).
    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    /// Formats the card and lays out the application; the card read back, or empty.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// The counts are not used: the newest log entry is always read. A clone of the new
    /// active card, or empty (the active card unchanged).
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    /// A clone of the updated active card, or empty.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Steps of the flows; each fills or writes the keys of its file and returns false on a
    // failure already reported through setError.
    bool readBalance(VariantMap& map);
    bool readPassengerInfo(VariantMap& map);
    bool readBlockInfo(VariantMap& map);
    bool readLogHeader(VariantMap& map);
    /// Index 0 the newest entry, taken modulo the capacity; nothing to read with capacity or
    /// size 0.
    bool readLogEntry(VariantMap& map, unsigned int index);
    bool writePassengerInfo(VariantMap& map);
    bool writeBalance(VariantMap& map);
    bool writeBlockInfo(VariantMap& map);
    /// Appends the request's "lastLog" at "logInfo/next" and moves size and next on in map.
    bool writeLogEntry(VariantMap& map);
    bool writeLogHeader(VariantMap& map);
    bool writeLogHeader(int capacity, int size, int next);

private:
    /// The request checks made before a write touches the card.
    bool checkRequest(const VariantMap& request);
    bool checkLogInfo(const char* step, const VariantMap& request);
};

} // namespace VornDESv1
