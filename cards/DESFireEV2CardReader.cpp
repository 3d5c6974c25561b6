/*
 * Offers EV2 readers a reduced set of operations over the shared base class, with the
 * communication flags, access rights and value limits already chosen. A reader first
 * authenticates, by EV2First or the native command, both of which use the same m_authPair to skip
 * a repeated request. The file methods then forward to the base class method of the same kind with
 * fixed arguments. Changes to backup, value and record files stay pending on the card until
 * commitTransaction.
 */
#include "cards/DESFireEV2CardReader.h"

#include "nfc/DESFireEV2.h"
#include "nfc/MifareSAM.h"

#include <utility>

namespace RFID {

using NFC::DESFire;

namespace {
// DESFire access rights hold four key numbers of four bits each, for read, write, read and write,
// and change. The value 0xE stands for free access, so none of the four asks for a key.
constexpr uint16_t FreeAccess = 0xEEEE;
}

DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam)
    : DESFireReaderBase(Chip::EV2, name, std::move(tag), std::move(sam), {})
{
}

DESFireEV2CardReader::DESFireEV2CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                           std::shared_ptr<NFC::SAM> sam, const NamedKeys& namedKeys)
    : DESFireReaderBase(Chip::EV2, name, std::move(tag), std::move(sam), namedKeys)
{
}

DESFireEV2CardReader::~DESFireEV2CardReader() = default;

// --- authentication ------------------------------------------------------------------------------

bool DESFireEV2CardReader::authenticateEV2First(uint8_t desKeyNo, uint8_t samKeyNo)
{
    const int32_t pair = pairOf(desKeyNo, samKeyNo);
    if (pair == m_authPair) return true;
    // m_desfire is held as the general chip type, and EV2First exists only on the EV2 class. The
    // cast gives null for another chip object, which is reported with setError because no command
    // ran and there is no DESFire::Error to pass to fail.
    const auto ev2 = std::dynamic_pointer_cast<NFC::DESFireEV2>(m_desfire);
    if (!ev2) {
        setError("authenticateEV2First", "Cannot perform EV2 secure messaging with DESFire EV1");
        return false;
    }
    DESFire::Error result;
    if (m_sam) {
        log(Log::Info, "Authenticating EV2 (F) : des=%02x, sam=%02x", desKeyNo, samKeyNo);
        // A SAM of another kind casts to nothing, which the chip layer refuses as a SAM failure.
        result = ev2->authenticateEV2First(desKeyNo, samKeyNo, std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam));
    } else {
        log(Log::Info, "Authenticating EV2 First (default)");
        // Always card key 0, whatever was asked. The requested pair is still what goes to
        // authenticated: for card key 3 and SAM entry 7 that is 0x0307, so only a repeat of those
        // same numbers is skipped.
        result = ev2->authenticateEV2First(0, NFC::Bytes(16, 0));
    }
    return authenticated("authenticateEV2First", result, pair);
}

bool DESFireEV2CardReader::authenticateEV2First(const std::string& keyName)
{
    return authenticateNamed("authenticateEV2First", keyName, [this](uint8_t desKeyNo, uint8_t samKeyNo) {
        return authenticateEV2First(desKeyNo, samKeyNo);
    });
}

bool DESFireEV2CardReader::authenticate(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode)
{
    const int32_t pair = pairOf(desKeyNo, samKeyNo);
    if (pair == m_authPair) return true;
    DESFire::Error result;
    if (m_sam) {
        log(Log::Info, "Authenticating         : des=%02x, sam=%02x", desKeyNo, samKeyNo);
        // The last two arguments fix what the EV1 reader leaves open: no UID prefix and SAM key
        // version 0. As authMode is not part of the pair, asking for the same keys in another mode
        // is skipped.
        result = m_desfire->authenticate(desKeyNo, samKeyNo, authMode, false, 0);
    } else {
        result = authenticateDefault();
    }
    return authenticated("authenticate", result, pair);
}

bool DESFireEV2CardReader::authenticate(const std::string& keyName)
{
    return authenticateNamed("authenticate", keyName, [this](uint8_t desKeyNo, uint8_t samKeyNo) {
        return authenticate(desKeyNo, samKeyNo, 0x11);
    });
}

// --- application level ---------------------------------------------------------------------------

bool DESFireEV2CardReader::createApplication(uint32_t aid)
{
    // An AES key: EV2First, the only authentication of this base's sessions, takes no other.
    return DESFireReaderBase::createApplication(aid, 1, true, 0x80);
}

// --- file creation ---------------------------------------------------------------------------------

bool DESFireEV2CardReader::createDataFile(uint32_t fileId, uint32_t size)
{
    log(Log::Info, "Creating Data file (fileID=%d, size=%d).", fileId, size);
    return makeDataFile(false, fileId, size, DESFire::Plain, FreeAccess);
}

bool DESFireEV2CardReader::createBackupDataFile(uint32_t fileId, uint32_t size)
{
    log(Log::Info, "Creating Backup Data file (fileID=%d, size=%d).", fileId, size);
    return makeDataFile(true, fileId, size, DESFire::Plain, FreeAccess);
}

bool DESFireEV2CardReader::createValueFile(uint32_t fileId, uint32_t initialValue)
{
    log(Log::Info, "Creating Value file (fileID=%d).", fileId);
    // initialValue has to lie between the limits 0 and 0xFFFFFF (16,777,215); 0x1000000 would
    // already be above the upper one. The limits are not in the log line, which shows only the
    // file number.
    return makeValueFile(fileId, initialValue, 0, 0xFFFFFF, DESFire::Plain, FreeAccess, true, true);
}

bool DESFireEV2CardReader::createLinearRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords)
{
    log(Log::Info, "Creating Linear Record file (fileID=%d, size=%d, max=%d).", fileId, recordSize, maxRecords);
    return makeRecordFile(false, fileId, recordSize, maxRecords, DESFire::Plain, FreeAccess);
}

bool DESFireEV2CardReader::createCyclicRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords)
{
    log(Log::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d).", fileId, recordSize, maxRecords);
    // As in the EV1 reader, the leading flag is all that separates cyclic (true) from linear
    // (false).
    return makeRecordFile(true, fileId, recordSize, maxRecords, DESFire::Plain, FreeAccess);
}

// --- file access -------------------------------------------------------------------------------------

bool DESFireEV2CardReader::readDataFile(uint32_t fileId, uint64_t length, std::vector<uint8_t>& out, uint64_t offset)
{
    // The base class name is required in this and the following calls: a method declared here
    // hides the base methods of the same name, so an unqualified call would find only the shorter
    // form.
    return DESFireReaderBase::readDataFile(fileId, length, out, offset, true);
}

bool DESFireEV2CardReader::writeDataFile(uint32_t fileId, uint64_t length, const std::vector<uint8_t>& data,
                                         uint64_t offset)
{
    // The true and false after offset are the enciphered flag, set, and the MAC flag, not set.
    return DESFireReaderBase::writeDataFile(fileId, length, data, offset, true, false, {});
}

bool DESFireEV2CardReader::readValueFile(uint32_t fileId, uint32_t& value)
{
    return DESFireReaderBase::readValueFile(fileId, value, true);
}

bool DESFireEV2CardReader::debitValueFile(uint32_t fileId, uint32_t amount)
{
    // A debit is only pending after success; without commitTransaction the card keeps the old
    // value.
    return DESFireReaderBase::debitValueFile(fileId, amount, true, false, false, {});
}

bool DESFireEV2CardReader::creditValueFile(uint32_t fileId, uint32_t amount)
{
    return DESFireReaderBase::creditValueFile(fileId, amount, true, false, false, {});
}

bool DESFireEV2CardReader::readRecord(uint32_t fileId, uint64_t recordOffset, uint64_t recordSize,
                                      std::vector<uint8_t>& out)
{
    // As a missing record also gives true, callers should check that out is not empty before
    // decoding it.
    return DESFireReaderBase::readRecord(fileId, recordOffset, recordSize, out, true);
}

bool DESFireEV2CardReader::writeRecord(uint32_t fileId, uint64_t recordSize, const std::vector<uint8_t>& data)
{
    // Adds a new record rather than changing an existing one; once committed it is the one read at
    // record offset 0.
    return DESFireReaderBase::writeRecord(fileId, recordSize, data, true, false);
}

} // namespace RFID
