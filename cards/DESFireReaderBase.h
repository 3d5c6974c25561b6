#pragma once

#include "nfc/DESFire.h"
#include "rfid/CardReader.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RFID {

class Key;

/// What the DESFire application-reader bases (EV1 `DESFireCardReader` and EV2
/// `DESFireEV2CardReader`) hold in common: the chip object over the detected tag, the
/// bookkeeping that spares the card exchanges, the operations whose logging and caching are the
/// same in both, and the error reporting. Each operation logs one line, calls the chip and
/// turns a failing status into the reader's error through the virtual setError, with a fixed
/// operation name and the chip's error text (code 202, "<operation>: <text>").
///
/// What it spares the card: the selected application and the last authenticated key pair are
/// remembered, and the file settings, the leading bytes of data files and the values of value
/// files are cached, so that
///  - selecting the selected application and authenticating the authenticated pair unforced
///    send nothing;
///  - a data read inside the cached image of the file (bytes 0..n-1) and a value read of a
///    cached value send nothing; only reads at offset 0 fill the image;
///  - writing bytes equal to the image, or a value equal to the cached one, sends nothing.
///
/// When the bookkeeping is dropped:
///  - any failure (setError) forgets selection and pair, so the next select and
///    authentication go to the card; the caches stay;
///  - a select of another application, createApplication, format and abortTransaction empty
///    the three caches (abortTransaction also forgets selection and pair);
///  - commitTransaction answered 0x0C (nothing pending) forgets selection and pair; answered
///    with any other error it also empties the caches;
///  - readRecord of a missing record (0xBE) forgets the pair only.
/// The selection keeps the pair: the card drops its authentication on a select, so a format
/// that needs a key after switching applications passes force.
///
/// The operations are protected here; each base makes public the forms it offers. A reader
/// lives for one card and runs on the manager thread only; no lock.
class DESFireReaderBase : public CardReader {
public:
    /// Named keys: the card key number and the key whose position is the SAM entry.
    using NamedKeys = std::map<std::string, std::pair<int, std::shared_ptr<Key>>>;

    ~DESFireReaderBase() override;

    /// Forgets selection and pair, then reports as RFID::CardReader::setError does.
    void setError(const std::string& operation, const std::string& text) override;

    std::shared_ptr<NFC::DESFire> desfire() const { return m_desfire; }
    int32_t selectedAid() const { return m_selectedAid; }
    int32_t authPair() const { return m_authPair; }

protected:
    enum class Chip { EV1, EV2 };

    /// Reads the version, makes the chip object of the kind and attaches the SAM: for EV1 the
    /// integrator's SAM as such and any other as a MIFARE SAM; for EV2 a MIFARE SAM only.
    DESFireReaderBase(Chip chip, const std::string& name, std::shared_ptr<NFC::Tag> tag,
                      std::shared_ptr<NFC::SAM> sam, const NamedKeys& namedKeys);

    // --- application level -------------------------------------------------------------------
    bool selectApplication(uint32_t aid);
    /// keyType: the type flags of the application's keys (KeySettings2::keyType).
    bool createApplication(uint32_t aid, uint8_t numberOfKeys, bool freeCreateDelete, uint8_t keyType = 0);
    bool getApplicationIds(std::vector<uint32_t>& aids);
    bool getFileIds(std::vector<uint8_t>& fileIds);
    bool format();
    /// 0 and 0x0C (nothing pending) succeed; see the class comment for what each forgets.
    bool commitTransaction();
    /// Drops the card's pending changes and everything this reader believed about the card
    /// (caches, selection, pair). Its own failure is only logged: the error of the operation
    /// that made the caller abort stays the reader's error.
    bool abortTransaction();

    // --- authentication helpers ----------------------------------------------------------------
    static int32_t pairOf(uint8_t desKeyNo, uint8_t samKeyNo) { return (static_cast<int32_t>(desKeyNo) << 8) | samKeyNo; }
    /// Card key 0 with the chip's default key, as a card served without a SAM carries it.
    NFC::DESFire::Error authenticateDefault();
    /// Records pair on success; reports the failure under operation otherwise.
    bool authenticated(const char* operation, NFC::DESFire::Error result, int32_t pair);
    /// Looks the name up and hands its card key number and SAM entry (the low 8 bits of the
    /// key's position) to authenticate; an unknown name fails under operation with "Invalid key
    /// requested for authentication".
    bool authenticateNamed(const char* operation, const std::string& keyName,
                           const std::function<bool(uint8_t desKeyNo, uint8_t samKeyNo)>& authenticate);

    // --- file creation (the caller logs its own line) -------------------------------------------
    bool makeDataFile(bool backup, uint32_t fileId, uint32_t size, NFC::DESFire::FileCommSet commSet,
                      uint16_t accessRights);
    bool makeValueFile(uint32_t fileId, uint32_t initialValue, uint32_t lowerLimit, uint32_t upperLimit,
                       NFC::DESFire::FileCommSet commSet, uint16_t accessRights, bool limitedCredit,
                       bool freeGetValue);
    bool makeRecordFile(bool cyclic, uint32_t fileId, uint32_t recordSize, uint32_t maxRecords,
                        NFC::DESFire::FileCommSet commSet, uint16_t accessRights);

    // --- file access -----------------------------------------------------------------------------
    bool readDataFile(uint32_t fileId, uint64_t length, std::vector<uint8_t>& out, uint64_t offset, bool enciphered);
    bool writeDataFile(uint32_t fileId, uint64_t length, const std::vector<uint8_t>& data, uint64_t offset,
                       bool enciphered, bool withMac, const std::vector<uint8_t>& mac);
    bool readValueFile(uint32_t fileId, uint32_t& value, bool enciphered);
    bool debitValueFile(uint32_t fileId, uint32_t amount, bool enciphered, bool withMac, bool reload,
                        const std::vector<uint8_t>& mac);
    bool creditValueFile(uint32_t fileId, uint32_t amount, bool enciphered, bool withMac, bool reload,
                         const std::vector<uint8_t>& mac);
    /// Debit or credit of the difference to the cached (or read) value; nothing when equal.
    bool writeValueFile(uint32_t fileId, uint32_t newValue);
    /// Record offset 0 is the newest record. A missing record (0xBE) gives true and an empty
    /// out, and forgets the pair only.
    bool readRecord(uint32_t fileId, uint64_t recordOffset, uint64_t recordSize, std::vector<uint8_t>& out,
                    bool enciphered);
    bool writeRecord(uint32_t fileId, uint64_t recordSize, const std::vector<uint8_t>& data, bool enciphered,
                     bool withMac);
    bool clearRecords(uint32_t fileId);
    bool getFileSettings(uint32_t fileId, NFC::DESFire::FileSettings& settings);

    /// What dataChanged decides for key, without its skip line: for checking a request before
    /// the card is touched.
    bool branchChanged(const std::string& key, const VariantMap& request) const;

    /// setError with the chip's text for result; false.
    bool fail(const char* operation, NFC::DESFire::Error result);

    std::shared_ptr<NFC::DESFire> m_desfire;
    int32_t m_selectedAid = -1;
    int32_t m_authPair = -1;
    std::map<uint32_t, NFC::DESFire::FileSettings> m_fileSettings;
    std::map<uint32_t, std::vector<uint8_t>> m_dataCache;
    std::map<uint32_t, uint32_t> m_valueCache;
    NamedKeys m_namedKeys;

private:
    void clearCaches();
    /// The application a commit found unchanged (the card's no-changes answer), -1 for none:
    /// selecting it again keeps the caches, which still hold what the card holds.
    int32_t m_unchangedAid = -1;
    /// Debit or credit, with the value read first when none is cached.
    bool changeValue(bool credit, uint32_t fileId, uint32_t amount, bool enciphered, bool withMac, bool reload,
                     const std::vector<uint8_t>& mac);
};

} // namespace RFID
