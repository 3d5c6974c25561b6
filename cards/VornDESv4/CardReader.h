#pragma once

#include "Date.h"
#include "cards/VornDES/AppReader.h"

#include <memory>
#include <string>
#include <vector>

namespace VornDESv4 {

/// Reader of version 4 of the system's DESFire product (application 0xA9C004 by default): the
/// layout of VornDESv3 with an action counter (value file 5), an account token (file 12), trip
/// and purse capping (files 13 and 14), the passenger's birth date and a value unit per product.
///
/// Card map as VornDESv3, plus "state/flags/hasAbt", "state/passengerTypeExpiryDate",
/// "info/passengerBirthDate", "product<n>/valueUnit", "actionCounter", "accountToken",
/// "capping-trips/..." and "capping-epurse/...". A product slot, the purse or the account
/// token whose flag is clear reads as an empty map value under its key ("product1": {}).
///
/// Writing follows the flags of the request: product files only for set flags, the purse only
/// with "hasEPurse", the token only with "hasAbt"; the capping files always, unless the request
/// carries the other capping format ("dailySince"), which is skipped with a warning. The five
/// flags are required; the whole request is checked before the card is touched, and a failed
/// write aborts the card's transaction.
class CardReader : public VornDES::AppReader {
public:
    static constexpr uint32_t DefaultAID = 0xA9C004;

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                                                  unsigned int aid);

    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Steps of the flows; false on a failure already reported through setError.
    bool readCardState(VariantMap& map);
    bool readCardInfo(VariantMap& map);
    /// Slots below 0 count as 0, above 2 as 2.
    bool readProductFile(int slot, VariantMap& map);
    bool readActionCounter(VariantMap& map);
    bool readBalance(VariantMap& map);
    bool readTransactionCounter(VariantMap& map);
    bool readUsageLogs(unsigned int count, VariantMap& map);
    bool readTopupLogs(unsigned int count, VariantMap& map);
    bool readABT(VariantMap& map);
    bool readCap0(VariantMap& map);
    bool readCap1(VariantMap& map);
    bool writeCardState(const VariantMap& data);
    bool writeCardInfo(const VariantMap& data);
    bool writeProductFile(int slot, const VariantMap& data);
    bool writeActionCounter(const VariantMap& data);
    bool writeBalanceValue(const VariantMap& data);
    bool writeTransactionCounter(const VariantMap& data);
    bool writeUsageLogs(const VariantMap& data);
    bool writeTopupLogs(const VariantMap& data);
    bool writeABT(const VariantMap& data);
    bool writeCap0(const VariantMap& data);
    bool writeCap1(const VariantMap& data);

    /// The birth date of a "%Y-%m-%d" text of exactly 10 characters; 1900-01-01, with a
    /// warning, for an empty or otherwise sized text and for a year before 1900.
    Date extractBirthdate(const std::string& text);

    /// The record layouts, shared with the decoders' fuzz target.
    static const std::vector<CardFields::Field>& stateFields();
    static const std::vector<CardFields::Field>& infoFields();
    static const std::vector<CardFields::Field>& productFields(int slot);
    /// 0 trip capping, 1 purse capping.
    static const std::vector<CardFields::Field>& cappingFields(int index);
    static const std::vector<CardFields::Field>& usageFields();
    static const std::vector<CardFields::Field>& topupFields();
    /// The account token's text of its 16 bytes, and the 16 bytes of a token text (throws
    /// std::invalid_argument for text that is not hexadecimal).
    static std::string tokenText(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> tokenBytes(const std::string& text);

protected:
    bool createFiles() override;

private:
    /// 0 state, 1 information, 2 to 4 the product slots, 5 and 6 the capping files.
    static const VornDES::DataFile& dataFile(int index);
    static const VornDES::LogFile& usageLog();
    static const VornDES::LogFile& topupLog();
    Date birthdate(const std::string& text, bool warn);
    /// The birth date of the request as it is written (warnings unless quiet).
    void prepareInfo(VariantMap& data, bool quiet);
    bool writeCap(int index, const VariantMap& data);
    /// The capping branch carries the other format: not written.
    static bool otherCapping(int index, const VariantMap& data);
    bool checkRequest(const VariantMap& data);
};

} // namespace VornDESv4
