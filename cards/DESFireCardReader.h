#pragma once

#include "cards/DESFireReaderBase.h"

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
/// operation per DESFire command a format needs. The caches, the skip rules, the logging and
/// the error reporting are those of DESFireReaderBase, which the EV2 base shares.
///
/// Without a SAM, authenticate asks card key 0 with the chip's default key whatever key is
/// named. A reader lives for one card and runs on the manager thread only; no lock.
class DESFireCardReader : public DESFireReaderBase {
public:
    ~DESFireCardReader() override;

    // --- application level -------------------------------------------------------------------
    using DESFireReaderBase::selectApplication;
    using DESFireReaderBase::createApplication;
    using DESFireReaderBase::getApplicationIds;
    /// Whether aid is on the card; false also when the identifiers could not be read.
    bool findApplicationId(uint32_t aid);
    bool deleteApplication(uint32_t aid);
    using DESFireReaderBase::getFileIds;
    bool getKeySettings(NFC::DESFire::KeySettings1& settings1, NFC::DESFire::KeySettings2& settings2);
    bool changeKeySettings(const NFC::DESFire::KeySettings1& settings);
    using DESFireReaderBase::format;
    using DESFireReaderBase::commitTransaction;
    using DESFireReaderBase::abortTransaction;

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
    using DESFireReaderBase::readDataFile;
    using DESFireReaderBase::writeDataFile;
    using DESFireReaderBase::readValueFile;
    using DESFireReaderBase::debitValueFile;
    using DESFireReaderBase::creditValueFile;
    using DESFireReaderBase::writeValueFile;
    using DESFireReaderBase::readRecord;
    using DESFireReaderBase::writeRecord;
    using DESFireReaderBase::clearRecords;
    using DESFireReaderBase::getFileSettings;

protected:
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                      const NamedKeys& namedKeys);
};

} // namespace RFID
