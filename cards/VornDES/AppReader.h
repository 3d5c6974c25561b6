#pragma once

#include "cards/CardFields.h"
#include "cards/DESFireCardReader.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// What the system's own DESFire products (VornDESv2, VornDESv3, VornDESv4) share: one
/// application with three DES keys held in the MIFARE SAM (entries 0x11, 0x12, 0x13,
/// diversified with the UID; 0x0E the transport key of blank cards, 0x10 the personalised
/// PICC master key), the creation flow, the frames of reading and writing, the data files
/// that hold one branch of the card map, the cyclic logs whose entries are appended, and the
/// writers' frame that turns an encoding error into the reader's error under the writer's name.
namespace VornDES {

constexpr uint8_t DiversifiedMode = 0x11;
constexpr uint8_t SamTransportKey = 0x0E;
constexpr uint8_t SamPiccKey = 0x10;
constexpr uint8_t SamAppKey0 = 0x11;
constexpr uint8_t SamAppKey1 = 0x12;
constexpr uint8_t SamAppKey2 = 0x13;
constexpr uint16_t AccessKey1 = 0x1120;    // read, debit and write with key 1
constexpr uint16_t AccessInfo = 0x1220;    // read with key 1, write and credit with key 2
constexpr uint16_t AccessCounter = 0x1FF0; // read and debit with key 1, no credit
constexpr uint32_t LogRecords = 10;

/// A data file and the branch of the card map it holds.
struct DataFile
{
    uint32_t no;
    std::string branch;
    const std::vector<CardFields::Field>& fields;
    uint32_t size;
    int writeKey; // card key authenticated before writing; -1: under the key authenticated last
    const char* writer;
};

/// A cyclic log file and the entries of the card map it holds.
struct LogFile
{
    uint32_t no;
    const char* entry; // format of an entry's branch, with its index
    const char* size;  // key of the number of entries
    const std::vector<CardFields::Field>& fields;
    uint32_t recordSize;
    bool ownKey; // authenticates card key 1 before each record; else under the key authenticated last
    const char* writer;
};

using CardFields::prefixed;

class AppReader : public RFID::DESFireCardReader {
public:
    ~AppReader() override;

    /// Personalises the card with the application (formatting a card of another owner, adding
    /// beside the others on a national disability card); the card read back, or empty.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;

    /// PICC level of a blank card: the transport key becomes the personalised master key.
    bool writeMasterSettings();
    /// The application, its files, its keys from the SAM, and what the format writes then.
    bool writeApplication();

protected:
    /// changePiccSettings: whether writeMasterSettings ends with the PICC key settings 0x0B.
    AppReader(const char* name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam, unsigned int aid,
              bool changePiccSettings);

    /// The files of the application, in the format's order, under card key 0.
    virtual bool createFiles() = 0;
    /// After the keys are changed and authenticated.
    virtual bool finishApplication() { return true; }

    /// Card key 0, 1 or 2 with its SAM entry, diversified.
    bool authenticateKey(uint8_t key, bool force = false);

    /// The read frame: a new card, the application, the record counts of the two logs (the
    /// wanted counts lowered to them), card key 1, then body with the card's map and the counts.
    std::shared_ptr<RFID::Card> readCard(unsigned int usageLogs, unsigned int topupLogs, uint32_t usageFile,
                                         uint32_t topupFile,
                                         const std::function<bool(VariantMap&, unsigned int, unsigned int)>& body);
    /// The write frame: the card read first when none is held; check refuses a request before
    /// the card is touched; a failure of steps aborts the card's transaction.
    std::shared_ptr<RFID::Card> writeCard(const VariantMap& data, const std::function<bool()>& check,
                                          const std::function<bool()>& steps);

    /// The current record count of a log file, 0 when the card does not tell it.
    bool recordCount(uint32_t fileId, unsigned int& count);
    bool readDataBranch(const DataFile& file, VariantMap& map);
    /// Turns the branch's copy of the request into what is encoded (only for a changed branch).
    using Prepare = std::function<void(VariantMap&, bool quiet)>;
    /// The file's bytes when its branch changed; nullopt with the error set when the branch
    /// cannot be encoded; an empty vector when nothing is to be written.
    std::optional<std::vector<uint8_t>> encodeDataBranch(const DataFile& file, const VariantMap& data, bool quiet,
                                                         const Prepare& prepare = {});
    bool writeDataBranch(const DataFile& file, const VariantMap& data, const Prepare& prepare = {});
    bool readValue(uint32_t fileId, const char* key, VariantMap& map);
    bool readLogs(const LogFile& log, unsigned int count, VariantMap& map);
    bool readLog(const LogFile& log, unsigned int index, VariantMap& map);
    std::optional<std::vector<uint8_t>> encodeLog(const LogFile& log, unsigned int index, const VariantMap& data);
    bool writeLog(const LogFile& log, unsigned int index, const VariantMap& data);
    /// Every entry up to "_size", with a commit between two entries (the last goes with the
    /// final commit of the write).
    bool writeLogs(const LogFile& log, const VariantMap& data);
    /// Whether every entry of the request encodes.
    bool checkLogs(const LogFile& log, const VariantMap& data);
    std::optional<uint32_t> valueOf(const char* operation, const char* key, const VariantMap& data);
    /// The purse of fileId to the request's value: debit under key 1, credit under key 2.
    bool writePurse(uint32_t fileId, const char* key, const char* writer, const VariantMap& data);
    /// A value file set under key 1 (debit or credit of the difference, as its rights allow).
    bool writeUnderKey1(uint32_t fileId, const char* key, const char* writer, const VariantMap& data);
    /// Logs the skip of a file whose key the request lacks.
    void skipped(uint32_t fileId);

    uint32_t m_aid;
    bool m_changePiccSettings;
};

} // namespace VornDES
