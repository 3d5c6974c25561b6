#pragma once

#include "cards/DESFireReaderBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

/// Base of card-format readers of MIFARE DESFire EV2 applications that use EV2 secure
/// messaging. A sibling of DESFireCardReader with the same caches, skip rules, logging and
/// error reporting (DESFireReaderBase), but with an `NFC::DESFireEV2` chip object, EV2First
/// through a MIFARE SAM's offline key, and plain files with free access (0xEEEE) only.
///
/// Data and records are always read and written with the enciphered flag set and without a
/// MAC, values read with it set: the EV2 chip object runs its data and record commands in MAC
/// mode inside the session whatever the flags say.
///
/// EV2First and the native authenticate share the authenticated pair: whichever succeeded
/// last makes the other be skipped for that pair. Neither has a force argument.
class DESFireEV2CardReader : public DESFireReaderBase {
public:
    ~DESFireEV2CardReader() override;

    // --- authentication ------------------------------------------------------------------------
    /// EV2First with the SAM's offline key samKeyNo (version 0, diversified with the UID);
    /// skipped while the pair stands. Without a SAM, card key 0 with 16 zero bytes whatever
    /// key is asked, and the asked pair recorded.
    bool authenticateEV2First(uint8_t desKeyNo, uint8_t samKeyNo);
    /// By name: the entry's card key, SAM entry = low 8 bits of the key's position.
    bool authenticateEV2First(const std::string& keyName);
    /// Native (EV1) authentication through the SAM, skipped while the pair stands.
    bool authenticate(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode);
    /// By name, with authMode 0x11.
    bool authenticate(const std::string& keyName);

    // --- application level -------------------------------------------------------------------
    using DESFireReaderBase::selectApplication;
    /// Key settings 0x0F (master key changeable, free directory list, free create/delete,
    /// configuration changeable), one AES key (all zero, as the card makes it).
    bool createApplication(uint32_t aid);
    using DESFireReaderBase::commitTransaction;
    using DESFireReaderBase::abortTransaction;
    using DESFireReaderBase::format;
    using DESFireReaderBase::getApplicationIds;
    using DESFireReaderBase::getFileIds;

    // --- file creation: plain, access rights 0xEEEE ------------------------------------------------
    bool createDataFile(uint32_t fileId, uint32_t size);
    bool createBackupDataFile(uint32_t fileId, uint32_t size);
    /// Limits 0 and 0xFFFFFF, limited credit and free GetValue enabled.
    bool createValueFile(uint32_t fileId, uint32_t initialValue);
    bool createLinearRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords);
    bool createCyclicRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords);

    // --- file access -----------------------------------------------------------------------------
    bool readDataFile(uint32_t fileId, uint64_t length, std::vector<uint8_t>& out, uint64_t offset);
    bool writeDataFile(uint32_t fileId, uint64_t length, const std::vector<uint8_t>& data, uint64_t offset);
    bool readValueFile(uint32_t fileId, uint32_t& value);
    bool debitValueFile(uint32_t fileId, uint32_t amount);
    bool creditValueFile(uint32_t fileId, uint32_t amount);
    using DESFireReaderBase::writeValueFile;
    /// Record offset 0 is the newest; a missing record (0xBE) gives true and an empty out.
    bool readRecord(uint32_t fileId, uint64_t recordOffset, uint64_t recordSize, std::vector<uint8_t>& out);
    bool writeRecord(uint32_t fileId, uint64_t recordSize, const std::vector<uint8_t>& data);
    using DESFireReaderBase::clearRecords;
    using DESFireReaderBase::getFileSettings;

protected:
    DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam,
                         const NamedKeys& namedKeys);
};

} // namespace RFID
