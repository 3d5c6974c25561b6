#pragma once

#include "cards/VornDES/AppReader.h"

#include <memory>
#include <vector>

namespace VornDESv3 {

/// Reader of the system's main DESFire product (application 0xA9C003 by default): three DES
/// application keys held in the MIFARE SAM (entries 0x11, 0x12, 0x13, diversified with the
/// UID), twelve fully enciphered files: card state (0), card information (1), product slots
/// (2 to 4), the purse (value file 8), the transaction counter (value file 9, count-down
/// only), and the cyclic usage (10) and top-up (11) logs of 10 records of 32 bytes.
///
/// Card map: "state/...", "info/...", "product<n>/..." for the slots whose state flag is set,
/// "balance" when the purse is in use, "transactionCounter", and the log entries read under
/// "usageLog/<i>" and "topupLog/<i>" with their "_size" (entry 0 the newest record).
///
/// `write` takes the card's map with the wanted changes: a data file is written only when its
/// branch differs from the held card, and then needs the branch whole; the purse and counter
/// move by debit or credit of the difference. Log entries are never compared: every entry of
/// the request is appended as a new record (in index order, the last one becomes the newest),
/// so a client sends only the entries to add, never the ones it read. A request that cannot
/// be encoded is refused before the card is touched; a write that fails after that aborts the
/// card's transaction, so nothing of it stays pending.
class CardReader : public VornDES::AppReader {
public:
    static constexpr uint32_t DefaultAID = 0xA9C003;
    static constexpr uint32_t RecordSize = 32;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                  unsigned int aid);

    /// At most usageLogs and topupLogs log entries. A clone of the new held card, or empty
    /// (the held card unchanged).
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    /// A clone of the held card carrying data as its map, or empty.
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Steps of the flows; false on a failure already reported through setError.
    bool readCardState(VariantMap& map);
    bool readCardInfo(VariantMap& map);
    /// Slots below 0 count as 0, above 2 as 2.
    bool readProductFile(int slot, VariantMap& map);
    bool readBalance(VariantMap& map);
    bool readTransactionCounter(VariantMap& map);
    bool readUsageLog(unsigned int index, VariantMap& map);
    bool readTopupLog(unsigned int index, VariantMap& map);
    bool readUsageLogs(unsigned int count, VariantMap& map);
    bool readTopupLogs(unsigned int count, VariantMap& map);
    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writeProductFile(int slot, const VariantMap& data);
    bool writeBalanceValue(const VariantMap& data);
    bool writeTransactionCounter(const VariantMap& data);
    bool writeUsageLog(unsigned int index, const VariantMap& data);
    bool writeTopupLog(unsigned int index, const VariantMap& data);
    bool writeUsageLogs(const VariantMap& data);
    bool writeTopupLogs(const VariantMap& data);

    /// The record layouts, shared with the decoders' fuzz target.
    static const std::vector<CardFields::Field>& stateFields();
    static const std::vector<CardFields::Field>& infoFields();
    static const std::vector<CardFields::Field>& productFields(int slot);
    static const std::vector<CardFields::Field>& usageFields();
    static const std::vector<CardFields::Field>& topupFields();

protected:
    bool createFiles() override;

private:
    /// 0 state, 1 information, 2 to 4 the product slots.
    static const VornDES::DataFile& dataFile(int index);
    static const VornDES::LogFile& usageLog();
    static const VornDES::LogFile& topupLog();
    /// Every encoding and conversion of the request, without the card: false (error set) when
    /// any would fail.
    bool checkRequest(const VariantMap& data);
};

} // namespace VornDESv3
