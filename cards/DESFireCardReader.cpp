/*
 * Carries out the operations of an EV1 reader by logging the step, making one call on the chip
 * object m_desfire and turning its DESFire::Error into a bool. Anything but DESFire::None goes
 * through fail with the name of the operation. The SAM form of authenticate also keeps track of
 * the key pair in m_authPair, shared with the base class, so that a repeated request need not
 * reach the card. File creation is only logged here and then forwarded to the base class makers,
 * where a leading flag selects the variant of the file.
 */
#include "cards/DESFireCardReader.h"

#include <algorithm>
#include <utility>

namespace RFID {

using NFC::DESFire;

// Passes an empty set of named keys, so a format that wants to authenticate by key name has to use
// the other constructor.
DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam)
    : DESFireReaderBase(Chip::EV1, name, std::move(tag), std::move(sam), {})
{
}

DESFireCardReader::DESFireCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam, const NamedKeys& namedKeys)
    : DESFireReaderBase(Chip::EV1, name, std::move(tag), std::move(sam), namedKeys)
{
}

DESFireCardReader::~DESFireCardReader() = default;

// --- application level ---------------------------------------------------------------------------

bool DESFireCardReader::findApplicationId(uint32_t aid)
{
    std::vector<uint32_t> aids;
    if (!getApplicationIds(aids)) return false;
    // DESFire application identifiers are three bytes long, so the top byte of aid is dropped
    // before comparing: 0x12F48110 is looked up as 0xF48110.
    return std::find(aids.begin(), aids.end(), aid & 0xFFFFFF) != aids.end();
}

bool DESFireCardReader::deleteApplication(uint32_t aid)
{
    log(Log::Info, "Delete Application");
    // Same three-byte mask as in findApplicationId, so both methods mean the same application for
    // a given aid.
    const DESFire::Error result = m_desfire->deleteApplication(aid & 0xFFFFFF);
    if (result != DESFire::None) return fail("deleteApplication", result);
    return true;
}

bool DESFireCardReader::getKeySettings(DESFire::KeySettings1& settings1, DESFire::KeySettings2& settings2)
{
    log(Log::Info, "Gettting Key Settings");
    const DESFire::Error result = m_desfire->getKeySettings(settings1, settings2);
    if (result != DESFire::None) return fail("getKeySettings", result);
    return true;
}

bool DESFireCardReader::changeKeySettings(const DESFire::KeySettings1& settings)
{
    log(Log::Info, "Changing Key Settings");
    const DESFire::Error result = m_desfire->changeKeySettings(settings);
    if (result != DESFire::None) return fail("changeKeySettings", result);
    return true;
}

// --- authentication and keys ---------------------------------------------------------------------

bool DESFireCardReader::authenticate(uint8_t desKeyNo, uint8_t samKeyNo, bool force, uint8_t authMode,
                                     bool uidPrefix, uint8_t samKeyVersion)
{
    // The pair packs both key numbers into one value: card key 2 with SAM entry 0x15 gives 0x0215.
    // Mode, UID prefix and key version are not part of it, so a call that changes only those is
    // skipped as well unless force is true.
    const int32_t pair = pairOf(desKeyNo, samKeyNo);
    if (pair == m_authPair && !force) return true;
    DESFire::Error result;
    if (m_sam) {
        log(Log::Info, "Authenticating         : des=%02x, sam=%02x, authMode=%02x", desKeyNo, samKeyNo, authMode);
        result = m_desfire->authenticate(desKeyNo, samKeyNo, authMode, uidPrefix, samKeyVersion);
    } else {
        // The requested key numbers play no part in this call, yet the pair handed to
        // authenticated below is still the requested one. A second request for the same numbers is
        // therefore skipped, while other numbers authenticate with the default key again.
        result = authenticateDefault();
    }
    return authenticated("authenticate", result, pair);
}

bool DESFireCardReader::authenticate(const std::string& keyName)
{
    return authenticateNamed("authenticate", keyName, [this](uint8_t desKeyNo, uint8_t samKeyNo) {
        // The six arguments select the SAM form above. With force false its skip rule applies, so
        // asking for the same name repeatedly costs no card traffic while the pair stands.
        return authenticate(desKeyNo, samKeyNo, false, 0x11, false, 0);
    });
}

bool DESFireCardReader::authenticate(int desKeyNo, const std::vector<uint8_t>& key)
{
    log(Log::Info, "Authenticating (fixed key) : des=%02x", desKeyNo);
    // Neither reads nor sets m_authPair, so this form is never skipped. To return to a SAM key
    // whose pair is still recorded, call the SAM form with force set.
    const DESFire::Error result = m_desfire->authenticate(static_cast<uint8_t>(desKeyNo), key);
    if (result != DESFire::None) return fail("authenticate", result);
    return true;
}

bool DESFireCardReader::authForReload(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t VKSETissuer,
                                      std::vector<uint8_t>& divinput, uint8_t trt, const std::vector<uint8_t>& transCnt,
                                      const std::vector<uint8_t>& balanceOrPriceAmt,
                                      const std::vector<uint8_t>& nativeCMD, std::vector<uint8_t>& out)
{
    // The exchange can't be done with a host key, so there is no default-key fallback as in
    // authenticate. This exit only logs a warning and does not pass through fail.
    if (!m_sam) {
        log(Log::Warning, "No active SAM!");
        return false;
    }
    log(Log::Info, "Authenticate for reload: des=%02x, sam=%02x", desKeyNo, samKeyNo);
    // Runs on each call, since m_authPair is not consulted. divinput is a non-const reference like
    // out, so the chip layer is able to change it; a caller that needs the original bytes
    // afterwards should keep a copy.
    const DESFire::Error result = m_desfire->authForReload(desKeyNo, samKeyNo, VKSETissuer, divinput, trt, transCnt,
                                                           balanceOrPriceAmt, nativeCMD, out);
    if (result != DESFire::None) return fail("authForReload", result);
    return true;
}

bool DESFireCardReader::getSAMbalanceData(uint32_t& samTransSN, uint32_t& countBal, uint32_t& daysBal,
                                          uint32_t& minutesBal, uint32_t& valueBal)
{
    if (!m_sam) {
        log(Log::Warning, "No active SAM!");
        return false;
    }
    log(Log::Info, "Getting SAM balance...");
    // The five results are written straight into the caller's variables; use them only when the
    // method returns true.
    const DESFire::Error result = m_desfire->getSAMbalance(samTransSN, countBal, daysBal, minutesBal, valueBal);
    if (result != DESFire::None) return fail("getSAMbalanceData", result);
    return true;
}

// SAM form: the current and the new key are named by SAM entry number and version, so no key bytes
// pass through the host program here.
bool DESFireCardReader::changeKeyPICC(uint8_t keyCompilationMethod, uint8_t cardKeyNo, bool piccMasterKey,
                                      uint8_t currentSamKeyNo, uint8_t currentSamKeyVersion, uint8_t newSamKeyNo,
                                      uint8_t newSamKeyVersion)
{
    log(Log::Info, "Changing PICC Key...");
    const DESFire::Error result = m_desfire->changeKeyPICC(keyCompilationMethod, cardKeyNo, piccMasterKey,
                                                           currentSamKeyNo, currentSamKeyVersion, newSamKeyNo,
                                                           newSamKeyVersion);
    if (result != DESFire::None) return fail("changeKeyPICC", result);
    return true;
}

// Host form, with both keys given as bytes. DESFire needs the old key as well when the key being
// changed is not the one used to authenticate. Only the key number is logged, never the key bytes.
bool DESFireCardReader::changeKeyPICC(int keyNo, const std::vector<uint8_t>& newKey,
                                      const std::vector<uint8_t>& oldKey)
{
    log(Log::Info, "Changing PICC Key : keyNo=%d", keyNo);
    const DESFire::Error result = m_desfire->changeKey(static_cast<uint8_t>(keyNo), newKey, oldKey);
    // Both overloads report under this name; the key number in the log line above tells this one
    // from the SAM form.
    if (result != DESFire::None) return fail("changeKeyPICC", result);
    return true;
}

// --- file creation ---------------------------------------------------------------------------------

bool DESFireCardReader::createDataFile(uint32_t fileId, uint32_t size, DESFire::FileCommSet commSet,
                                       uint16_t accessRights)
{
    log(Log::Info, "Creating Data file (fileID=%d, size=%d, commSet=%d, accessRights=0x%04X).", fileId, size,
        static_cast<int>(commSet), accessRights);
    // The first argument selects the file type: false for a standard data file, whose writes take
    // effect at once.
    return makeDataFile(false, fileId, size, commSet, accessRights);
}

bool DESFireCardReader::createBackupDataFile(uint32_t fileId, uint32_t size, DESFire::FileCommSet commSet,
                                             uint16_t accessRights)
{
    log(Log::Info, "Creating Backup Data file (fileID=%d, size=%d, commSet=%d, accessRights=0x%04X).", fileId,
        size, static_cast<int>(commSet), accessRights);
    // With true the file is a backup file: what is written to it becomes valid only with
    // commitTransaction and is dropped by abortTransaction.
    return makeDataFile(true, fileId, size, commSet, accessRights);
}

bool DESFireCardReader::createValueFile(uint32_t fileId, uint32_t initialValue, uint32_t lowerLimit,
                                        uint32_t upperLimit, DESFire::FileCommSet commSet, uint16_t accessRights,
                                        bool limitedCredit, bool freeGetValue)
{
    // The log calls the limitedCredit argument limitEnabled. The value and its limits follow in a
    // second line, in hexadecimal.
    log(Log::Info, "Creating Value file (fileID=%d, commSet=%d, accessRights=0x%04X, limitEnabled=%d, freeGetValue=%d).",
        fileId, static_cast<int>(commSet), accessRights, limitedCredit ? 1 : 0, freeGetValue ? 1 : 0);
    log(Log::Info, "File counter data   (initialValue=0x%08X, lowerLimit=0x%08X, upperLimit=0x%08X)", initialValue,
        lowerLimit, upperLimit);
    return makeValueFile(fileId, initialValue, lowerLimit, upperLimit, commSet, accessRights, limitedCredit,
                         freeGetValue);
}

bool DESFireCardReader::createLinearRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords,
                                               DESFire::FileCommSet commSet, uint16_t accessRights)
{
    log(Log::Info, "Creating Linear Record file (fileID=%d, size=%d, max=%d, commSet=%d, accessRights=0x%04X).",
        fileId, recordSize, maxRecords, static_cast<int>(commSet), accessRights);
    // A linear file takes no more records once it is full, until it is cleared; false selects this
    // type.
    return makeRecordFile(false, fileId, recordSize, maxRecords, commSet, accessRights);
}

bool DESFireCardReader::createCyclicRecordFile(uint32_t fileId, uint32_t recordSize, uint32_t maxRecords,
                                               DESFire::FileCommSet commSet, uint16_t accessRights)
{
    log(Log::Info, "Creating Cyclic Record file (fileID=%d, size=%d, max=%d, commSet=%d, accessRights=0x%04X).",
        fileId, recordSize, maxRecords, static_cast<int>(commSet), accessRights);
    // A cyclic file overwrites its oldest record instead of filling up. On the card, one record of
    // the count is kept for the write in progress, so a count of 6 keeps 5 committed records.
    return makeRecordFile(true, fileId, recordSize, maxRecords, commSet, accessRights);
}

} // namespace RFID
