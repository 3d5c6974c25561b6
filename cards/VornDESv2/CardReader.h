#pragma once

#include "cards/VornDES/AppReader.h"

#include <memory>
#include <vector>

namespace VornDESv2 {

/// Reader of version 2 of the system's DESFire product (application 0xA9C002 by default), with
/// the key plan and creation of VornDESv3: card state (0, 10 bytes), card information (1),
/// period passes 0 and 1 (2, 3) and the stored-journeys contract (4, 13 bytes each), the
/// transaction counter (value file 5, count-down only), the purse (6), the remaining journeys
/// (7), and cyclic usage (8) and top-up (9) logs of 10 records of 48 bytes.
///
/// Card map: "state/..." (flags under "state/cardType/"), "info/...", "periodPass/0/..." and
/// "periodPass/1/..." with "periodPass/_size", "storedJourneys/..." and "remainingJourneys"
/// when its flag is set, "transactionCounter", "balance" with the purse, and the log entries
/// under "usageLog/<i>" and "topupLog/<i>" with their "_size".
///
/// Writing: one authentication of card key 1 at the start; only the information file takes
/// card key 2 of its own, the other data files and the log records go under the key
/// authenticated last. Values move by debit (under the key last authenticated, key 1 for the
/// counter) or credit (key 2) of the difference to the held card's value, which is read from
/// the card first when the held card lacks it. Requests are checked whole before the card is
/// touched; a failed write aborts the card's transaction.
class CardReader : public VornDES::AppReader {
public:
    static constexpr uint32_t DefaultAID = 0xA9C002;
    static constexpr uint32_t RecordSize = 48;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                  unsigned int aid);

    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Steps of the flows; false on a failure already reported through setError.
    bool readCardState(VariantMap& map);
    bool readCardInfo(VariantMap& map);
    bool readPeriodPassContract(VariantMap& map);
    bool readPeriodPassContract2(VariantMap& map);
    bool readStoredJourneysContract(VariantMap& map);
    bool readTransactionCounter(VariantMap& map);
    bool readBalance(VariantMap& map);
    bool readRemainingJourneysValue(VariantMap& map);
    bool readUsageLogs(unsigned int count, VariantMap& map);
    bool readTopupLogs(unsigned int count, VariantMap& map);
    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writePeriodPassContract(const VariantMap& data);
    bool writePeriodPassContract2(const VariantMap& data);
    bool writeStoredJourneysContract(const VariantMap& data);
    bool writeTransactionCounter(const VariantMap& data);
    bool writeBalanceValue(const VariantMap& data);
    bool writeRemainingJourneysValue(const VariantMap& data);
    bool writeUsageLogs(const VariantMap& data);
    bool writeTopupLogs(const VariantMap& data);

    /// The record layouts, shared with the decoders' fuzz target.
    static const std::vector<CardFields::Field>& stateFields();
    static const std::vector<CardFields::Field>& infoFields();
    /// 0 and 1 the period passes, 2 the stored-journeys contract.
    static const std::vector<CardFields::Field>& contractFields(int index);
    static const std::vector<CardFields::Field>& usageFields();
    static const std::vector<CardFields::Field>& topupFields();

protected:
    bool createFiles() override;
    /// File 0 of a new card: status 1, everything else 0, committed.
    bool finishApplication() override;

private:
    /// 0 state, 1 information, 2 and 3 the period passes, 4 the stored journeys.
    static const VornDES::DataFile& dataFile(int index);
    static const VornDES::LogFile& usageLog();
    static const VornDES::LogFile& topupLog();
    bool readContract(int index, VariantMap& map);
    bool writeValue(uint32_t fileId, const char* key, const char* writer, const VariantMap& data);
    bool checkRequest(const VariantMap& data);
};

} // namespace VornDESv2
