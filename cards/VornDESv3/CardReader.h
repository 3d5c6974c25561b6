#pragma once

#include "cards/CardFields.h"
#include "cards/DESFireCardReader.h"

#include <memory>
#include <optional>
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
class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t DefaultAID = 0xA9C003;
    static constexpr uint32_t RecordSize = 32;
    static constexpr uint32_t LogRecords = 10;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                  unsigned int aid);

    /// Personalises the card with the application (formatting a card of another owner, adding
    /// beside the others on a national disability card); the card read back, or empty.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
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
    bool writeMasterSettings();
    bool writeApplication();

    /// The record layouts, shared with the decoders' fuzz target.
    static const std::vector<CardFields::Field>& stateFields();
    static const std::vector<CardFields::Field>& infoFields();
    static const std::vector<CardFields::Field>& productFields(int slot);
    static const std::vector<CardFields::Field>& usageFields();
    static const std::vector<CardFields::Field>& topupFields();

private:
    struct DataFile;
    struct LogFile;
    /// 0 state, 1 information, 2 to 4 the product slots.
    static const DataFile& dataFile(int index);
    static const LogFile& usageLog();
    static const LogFile& topupLog();
    /// The current record count of a log file, 0 when the card does not tell it.
    bool recordCount(uint32_t fileId, unsigned int& count);
    bool readDataBranch(const DataFile& file, VariantMap& map);
    /// The file's 16 bytes when its branch changed; nullopt with the error set when the branch
    /// cannot be encoded; an empty vector when nothing is to be written.
    std::optional<std::vector<uint8_t>> encodeDataBranch(const DataFile& file, const VariantMap& data, bool quiet);
    bool writeDataBranch(const DataFile& file, const VariantMap& data);
    bool readLogs(const LogFile& log, unsigned int count, VariantMap& map);
    bool readLog(const LogFile& log, unsigned int index, VariantMap& map);
    std::optional<std::vector<uint8_t>> encodeLog(const LogFile& log, unsigned int index, const VariantMap& data);
    bool writeLog(const LogFile& log, unsigned int index, const VariantMap& data);
    bool writeLogs(const LogFile& log, const VariantMap& data);
    std::optional<uint32_t> valueOf(const char* operation, const char* key, const VariantMap& data);
    /// Every encoding and conversion of the request, without the card: false (error set) when
    /// any would fail.
    bool checkRequest(const VariantMap& data);

    uint32_t m_aid;
};

} // namespace VornDESv3
