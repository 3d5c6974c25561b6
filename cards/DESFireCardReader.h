#pragma once

#include "nfc/DESFire.h"
#include "rfid/CardReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RFID {

class Key;

/// Base of every card-format reader of a MIFARE DESFire EV1 application. It owns the chip
/// object over the detected tag (with the reader's SAM attached by kind) and offers one
/// operation per DESFire command a format needs. Each operation logs one line, calls the chip
/// and turns a failing status into the reader's error through the virtual setError, with a
/// fixed operation name and the chip's error text (code 202, "<operation>: <text>").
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
/// Without a SAM, authenticate asks card key 0 with the chip's default key whatever key is
/// named. A reader lives for one card and runs on the manager thread only; no lock.
class DESFireCardReader : public CardReader {
public:
    /// Named keys: the card key number and the key whose position is the SAM entry.
    using NamedKeys = std::map<std::string, std::pair<int, std::shared_ptr<Key>>>;

    ~DESFireCardReader() override;

    /// Forgets selection and pair, then reports as RFID::CardReader::setError does.
    void setError(const std::string& operation, const std::string& text) override;

    // --- application level -------------------------------------------------------------------
    bool selectApplication(uint32_t aid);
    bool createApplication(uint32_t aid, uint8_t numberOfKeys, bool freeCreateDelete);
    bool getApplicationIds(std::vector<uint32_t>& aids);
    /// Whether aid is on the card; false also when the identifiers could not be read.
    bool findApplicationId(uint32_t aid);
    bool deleteApplication(uint32_t aid);
    bool getFileIds(std::vector<uint8_t>& fileIds);
    bool getKeySettings(NFC::DESFire::KeySettings1& settings1, NFC::DESFire::KeySettings2& settings2);
    bool changeKeySettings(const NFC::DESFire::KeySettings1& settings);
    bool format();
    /// 0 and 0x0C (nothing pending) succeed; see the class comment for what each forgets.
    bool commitTransaction();
    /// Drops the card's pending changes and everything this reader believed about the card
    /// (caches, selection, pair). Its own failure is only logged: the error of the operation
    /// that made the caller abort stays the reader's error.
    bool abortTransaction();

    // --- authentication and keys -------------------------------------------------------------
    /// SAM form: skipped when the pair (desKeyNo << 8 | samKeyNo) is the authenticated one and
    /// force is false. Without a SAM, card key 0 with the chip's default key.
    bool authenticate(uint8_t desKeyNo, uint8_t samKeyNo, bool force, uint8_t authMode, bool uidPrefix,
                      uint8_t samKeyVersion);
    /// By name: the entry's card key, SAM entry = low 8 bits of the key's position, mode 0x11.
    bool authenticate(const std::string& keyName);
    /// Fixed key held by the host (ISO authentication); the pair is left as it is.
    bool authenticate(int desKeyNo, const std::vector<uint8_t>& key);
    /// Reload authentication of the integrator SAM; the values are passed through unchanged.
    bool authForReload(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t VKSETissuer, std::vector<uint8_t>& divinput,
                       uint8_t trt, const std::vector<uint8_t>& transCnt, const std::vector<uint8_t>& balanceOrPriceAmt,
                       const std::vector<uint8_t>& nativeCMD, std::vector<uint8_t>& out);
    bool getSAMbalanceData(uint32_t& samTransSN, uint32_t& countBal, uint32_t& daysBal, uint32_t& minutesBal,
                           uint32_t& valueBal);
    bool changeKeyPICC(uint8_t keyCompilationMethod, uint8_t cardKeyNo, bool piccMasterKey, uint8_t currentSamKeyNo,
                       uint8_t currentSamKeyVersion, uint8_t newSamKeyNo, uint8_t newSamKeyVersion);
    bool changeKeyPICC(int keyNo, const std::vector<uint8_t>& newKey, const std::vector<uint8_t>& oldKey);

    // --- file creation -------------------------------------------------------------------------
    bool createDataFile(uint32_t fileId, uint32_t size, NFC::DESFire::FileCommSet commSet, uint16_t accessRights);
    bool createBackupDataFile(uint32_t fileId, uint32_t size, NFC::DESFire::FileCommSet commSet,
                              uint16_t accessRights);
    bool createValueFile(uint32_t fileId, uint32_t initialValue, uint32_t lowerLimit, uint32_t upperLimit,
                         NFC::DESFire::FileCommSet commSet, uint16_t accessRights, bool limitedCredit,
                         bool freeGetValue);
    bool createLinearRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords,
                                NFC::DESFire::FileCommSet commSet, uint16_t accessRights);
    bool createCyclicRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords,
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

    std::shared_ptr<NFC::DESFire> desfire() const { return m_desfire; }
    int32_t selectedAid() const { return m_selectedAid; }
    int32_t authPair() const { return m_authPair; }

protected:
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                      const NamedKeys& namedKeys);

    /// What dataChanged decides for key, without its skip line: for checking a request before
    /// the card is touched.
    bool branchChanged(const std::string& key, const VariantMap& request) const;

    std::shared_ptr<NFC::DESFire> m_desfire;
    int32_t m_selectedAid = -1;
    int32_t m_authPair = -1;
    std::map<uint32_t, NFC::DESFire::FileSettings> m_fileSettings;
    std::map<uint32_t, std::vector<uint8_t>> m_dataCache;
    std::map<uint32_t, uint32_t> m_valueCache;
    NamedKeys m_namedKeys;

private:
    void init(const std::shared_ptr<NFC::Tag>& tag, const std::shared_ptr<NFC::SAM>& sam);
    void clearCaches();
    /// Debit or credit, with the value read first when none is cached.
    bool changeValue(bool credit, uint32_t fileId, uint32_t amount, bool enciphered, bool withMac, bool reload,
                     const std::vector<uint8_t>& mac);
    /// setError with the chip's text for result; false.
    bool fail(const char* operation, NFC::DESFire::Error result);
};

} // namespace RFID
