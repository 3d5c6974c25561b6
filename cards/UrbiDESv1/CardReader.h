#pragma once

#include "cards/DESFireCardReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace UrbiDESv1 {

/// Reader of the first operator's DESFire EV1 product, application 0x415431 (layout in
/// cards/UrbiDESv1/Layout.h). Every file is read in plain without authentication: data files 2
/// (card information), 4 (holder profile), 16 (two products) and 27 (bus and tram
/// information), value files 26 (transaction counter, counting down), 5 (purse), 12-15
/// (product counts and start dates), and up to nine records of the top-up log (file 20) and of
/// the usage log (file 6), newest first. A read also publishes the five balance counters of
/// the integrator's ZQ SAM under "samMetadata/"; a failure carries them as the error's SAM
/// metadata.
///
/// `write` sells a product or changes the purse (the top-up branch "topupLog/0" names the
/// transaction type) in a first transaction opened by the ZQ SAM's reload of card key 4, then
/// writes the changed holder profile, the top-up record and the counter debit in a second one.
///
/// The reader takes the first SAM it is given; only the ZQ SAM has the balances and the reload.
/// The format is not personalised here: `create` gives nothing.
class CardReader : public RFID::DESFireCardReader {
public:
    using Bytes = std::vector<uint8_t>;

    enum MediaType : uint8_t {
        None = 0,
        SmartCard = 1,
        MifareClassic = 2,
        MifarePlus = 3,
        MifareULStandard = 4,
        MifareULC = 5,
        MifareULEV148 = 6,
        MifareULEV128 = 7,
        MifareDESFire = 8,
        NFCMedia = 9,
    };
    enum StaffType : uint8_t {
        NoStaff = 0,
        CashOperator = 1,
        Inspector = 2,
        BusDriver = 3,
        CITOperator = 4,
        Supervisor = 5,
        StationStaff = 6,
        Administrator = 7,
        MaintenanceMan = 8,
    };
    enum CardState : uint8_t { Issued = 0, Active = 1, Deactivated = 2, Disposed = 3 };
    enum IssueStatus : uint8_t {
        FirstIssued = 0,
        ReIssuedNoCharge = 1,
        ReIssuedCharged = 2,
        Terminated = 3,
        AnonymousIssuedFree = 4,
        AnonymousIssuedCharged = 5,
        UnknownIssueStatus = 255,
    };
    enum ProfileLanguage : uint8_t {
        NoLanguage = 0,
        English = 0x2C,
        France = 0x33,
        Korean = 0x58,
        Greek = 0x71,
        Russian = 0x8A,
        Spanish = 0x9B,
    };
    enum ProfileCode : uint8_t {
        NoProfile = 0,
        Adult = 1,
        Children = 2,
        Teenagers = 3,
        Senior = 4,
        Disabled = 5,
        Student = 6,
        Beneficiary = 7,
    };

    CardReader(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~CardReader() override;

    static std::shared_ptr<RFID::CardReader> make(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);

    /// Always empty, touching neither the card nor the last error.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// At most nine records of each log. A clone of the new active card, or empty (the active
    /// card unchanged, the reason in the last error).
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Code tables: a code the table lacks gives "unknown"; a text the table lacks gives 255
    // (issue status) or 0 (language, profile). Texts match exactly, case included.
    static std::string mediaTypeToStr(MediaType code);
    static std::string staffTypeToStr(StaffType code);
    static std::string cardStateToStr(CardState code);
    static std::string issueStatusToStr(IssueStatus code);
    static std::string profileLanguageToStr(ProfileLanguage code);
    static std::string profileCodeToStr(ProfileCode code);
    static uint8_t issueStatusFromStr(const std::string& text);
    static uint8_t profileLanguageFromStr(const std::string& text);
    static uint8_t profileCodeFromStr(const std::string& text);

    // Steps of reading: each stores its fields into map and returns false on a failure already
    // reported through setError.
    bool readCardInfo(VariantMap& map);
    bool readCardholderProfile(VariantMap& map);
    bool readCardProducts(VariantMap& map);
    /// One 32-byte product record under "products/<n>", with "productNr" n.
    bool fillCardProduct(VariantMap& map, const Bytes& record, int n);
    bool readValueFiles(VariantMap& map);
    bool readUtil1File(VariantMap& map);
    /// Records 0 to count-1 (0 the newest) up to the first missing one, and "_size".
    bool readTopupLogs(VariantMap& map, unsigned int count);
    bool readTopupLog(VariantMap& map, unsigned int i);
    bool readUsageLogs(VariantMap& map, unsigned int count);
    bool readUsageLog(VariantMap& map, unsigned int i);

    /// Attaches the ZQ SAM's balances to the last error when the SAM gives them; the error
    /// itself stays the one of the failed step. Always empty.
    std::shared_ptr<RFID::Card> addSamMetadataToError();

    /// The 32-byte product record of a "products/<n>" branch (bare keys); false with the error
    /// set under "prepareProductData" when a key is missing.
    bool prepareProductData(const VariantMap& product, Bytes& out);
    /// The same record; a missing key throws std::out_of_range ("Key not found: <key>").
    static void encodeProduct(const VariantMap& product, Bytes& out);

private:
    struct WritePlan;

    // Writing, in two halves: the request checked and every byte encoded first (no card or SAM
    // command), then the two transactions.
    bool planWrite(const VariantMap& request, WritePlan& plan);
    bool findChangedProduct(const VariantMap& request, WritePlan& plan);
    bool planReload(const VariantMap& request, const VariantMap& topup, const char* step, WritePlan& plan);
    bool planProductSale(const VariantMap& request, const VariantMap& topup, WritePlan& plan);
    bool planPurse(const VariantMap& request, const VariantMap& topup, WritePlan& plan);
    bool planValueStep(const VariantMap& request, const char* step, int p, bool startDate, WritePlan& plan);
    bool planProfile(const VariantMap& request, WritePlan& plan);
    bool planTopup(const VariantMap& request, WritePlan& plan);
    bool carryOut(const WritePlan& plan);
    /// The signature goes to m_topUpSign, the MAC of the named card command to mac.
    bool takeReloadAnswer(const Bytes& answer, const char* step, Bytes& mac);
    bool writeCardProducts(const WritePlan& plan);
    bool creditPurseFile(const WritePlan& plan);
    bool changeValue(uint32_t file, bool credit, uint32_t change, bool reload, const Bytes& mac);
    bool updateCardholderProfile(const WritePlan& plan);
    bool writeTopupLogs(const WritePlan& plan);
    bool debitCardCounter();

    /// Reads a whole data file of the application and checks its length; step names the
    /// caller and what the file is called in the wrong-length text.
    bool readWholeFile(uint32_t fileId, uint32_t size, const char* step, const char* what, Bytes& out);
    bool readLogs(VariantMap& map, unsigned int count, bool topup);
    bool readLog(VariantMap& map, unsigned int i, bool topup);

    /// The signature of the last top-up (written by `write`).
    Bytes m_topUpSign;
};

} // namespace UrbiDESv1
