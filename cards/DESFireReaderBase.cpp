/*
 * Drives a DESFire chip object for the readers derived from it and keeps a local picture of the
 * card beside it: selection, key pair, file settings, data images and values. Control runs alike
 * in nearly every operation: look in the local picture, log, send the command, then either update
 * the picture or leave through fail and setError. The picture describes one application at a time,
 * because the cache keys are file numbers without an application id. A caller therefore selects,
 * authenticates and works on files in that order, and ends with a commit or an abort.
 */
#include "cards/DESFireReaderBase.h"

#include "nfc/DESFireEV2.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"
#include "nfc/ZQsam.h"
#include "rfid/Key.h"

#include <algorithm>

namespace RFID {

using NFC::DESFire;

// The caller picks the chip kind through chip; the version read from the card is only logged and
// selects nothing. A null tag is tolerated here: channel becomes null and uid and ats become empty
// before they are handed on.
DESFireReaderBase::DESFireReaderBase(Chip chip, const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                     std::shared_ptr<NFC::SAM> sam, const NamedKeys& namedKeys)
    : CardReader(name, tag, sam), m_namedKeys(namedKeys)
{
    std::shared_ptr<NFC::ISO14443> channel = tag ? tag->iso14443() : nullptr;
    const DESFire::Version version = NFC::DESFireEV2::version(channel);
    log(Log::Info, "Detected DESFire card : \n%s", version.toString().c_str());

    const NFC::Bytes uid = tag ? tag->uid() : NFC::Bytes{};
    const NFC::Bytes ats = tag ? tag->ats() : NFC::Bytes{};
    if (chip == Chip::EV2) {
        // EV2 secure messaging runs with a MIFARE SAM's offline keys only; the integrator's
        // SAM is never attached.
        m_desfire = std::make_shared<NFC::DESFireEV2>(channel, uid, ats);
        // The cast gives a null pointer when sam is null or of another kind, so the chip object is
        // then assigned no MIFARE SAM. The base class was handed sam in either case.
        m_desfire->assignMifareSAM(std::dynamic_pointer_cast<NFC::MifareSAM>(sam));
        return;
    }
    m_desfire = std::make_shared<DESFire>(channel, uid, ats);
    // The integrator's SAM (and the remote adapter derived from it) first; any other SAM is
    // taken as a MIFARE SAM, which is empty for a SAM of a third kind.
    if (auto zq = std::dynamic_pointer_cast<NFC::ZQsam>(sam))
        m_desfire->assignZQsam(zq);
    else
        m_desfire->assignMifareSAM(std::dynamic_pointer_cast<NFC::MifareSAM>(sam));
}

DESFireReaderBase::~DESFireReaderBase() = default;

// --- authentication helpers ----------------------------------------------------------------------

DESFire::Error DESFireReaderBase::authenticateDefault()
{
    // A card served without a SAM carries the chip's default key as its key 0.
    log(Log::Info, "Authenticating (default)");
    // The status is returned raw and nothing is recorded here. A caller passes it on to
    // authenticated, which stores the pair or reports the failure.
    return m_desfire->authenticate(0, m_desfire->defaultKey());
}

// Takes the status of an exchange that has already run. A failure goes through fail, which resets
// the pair to -1, so a pair from an earlier success does not survive a refused authentication.
bool DESFireReaderBase::authenticated(const char* operation, DESFire::Error result, int32_t pair)
{
    if (result != DESFire::None) return fail(operation, result);
    m_authPair = pair;
    return true;
}

bool DESFireReaderBase::authenticateNamed(const char* operation, const std::string& keyName,
                                          const std::function<bool(uint8_t, uint8_t)>& authenticate)
{
    const auto it = m_namedKeys.find(keyName);
    // An entry whose key pointer is null counts as unknown too; this check is what allows the
    // dereference of the key below.
    if (it == m_namedKeys.end() || !it->second.second) {
        setError(operation, "Invalid key requested for authentication");
        return false;
    }
    // Both numbers are cut to one byte, which is also the width pairOf packs: a key at position
    // 0x103 gives SAM entry 0x03, and with card key 1 the pair is 0x0103.
    return authenticate(static_cast<uint8_t>(it->second.first),
                        static_cast<uint8_t>(it->second.second->position() & 0xFF));
}

// --- file creation ---------------------------------------------------------------------------------

bool DESFireReaderBase::makeDataFile(bool backup, uint32_t fileId, uint32_t size, DESFire::FileCommSet commSet,
                                     uint16_t accessRights)
{
    const uint8_t file = static_cast<uint8_t>(fileId);
    const DESFire::Error result = backup ? m_desfire->createBackupFile(file, commSet, accessRights, size)
                                         : m_desfire->createDataFile(file, commSet, accessRights, size);
    if (result != DESFire::None) return fail(backup ? "createBackupDataFile" : "createDataFile", result);
    // A new data file reads as zeros, so its image is known without a read. After creating 32
    // bytes, writing 32 zero bytes without a MAC finds them equal in writeDataFile and sends
    // nothing.
    m_dataCache[fileId] = std::vector<uint8_t>(size, 0);
    return true;
}

// The chip call takes the limits before the initial value, while this method takes the initial
// value first. All three are uint32_t, so the compiler would not notice a swap.
bool DESFireReaderBase::makeValueFile(uint32_t fileId, uint32_t initialValue, uint32_t lowerLimit,
                                      uint32_t upperLimit, DESFire::FileCommSet commSet, uint16_t accessRights,
                                      bool limitedCredit, bool freeGetValue)
{
    const DESFire::Error result = m_desfire->createValueFile(static_cast<uint8_t>(fileId), commSet, accessRights,
                                                             lowerLimit, upperLimit, initialValue, limitedCredit,
                                                             freeGetValue);
    if (result != DESFire::None) return fail("createValueFile", result);
    // The starting value is known from the request, so a first debit or credit needs no read
    // before it.
    m_valueCache[fileId] = initialValue;
    return true;
}

// Record contents are not cached, so unlike the other two creators this one has nothing to store
// on success.
bool DESFireReaderBase::makeRecordFile(bool cyclic, uint32_t fileId, uint32_t recordSize, uint32_t maxRecords,
                                       DESFire::FileCommSet commSet, uint16_t accessRights)
{
    const uint8_t file = static_cast<uint8_t>(fileId);
    const DESFire::Error result =
        cyclic ? m_desfire->createCyclicRecordFile(file, commSet, accessRights, recordSize, maxRecords)
               : m_desfire->createLinearRecordFile(file, commSet, accessRights, recordSize, maxRecords);
    if (result != DESFire::None) return fail(cyclic ? "createCyclicRecordFile" : "createLinearRecordFile", result);
    return true;
}

// With no active card there is nothing to compare against, so the answer is true even for a key
// the request lacks. With an active card a missing key means "leave as it is" and gives false;
// otherwise the two values decide.
bool DESFireReaderBase::branchChanged(const std::string& key, const VariantMap& request) const
{
    if (!m_activeCard) return true;
    const Variant wanted = request.get(key);
    return !wanted.isNull() && wanted != m_activeCard->data().get(key);
}

// Every failure reported through fail passes here. Resetting m_unchangedAid as well means that the
// next select not only goes to the card but also empties the caches, so they outlive a failure
// just until that select.
void DESFireReaderBase::setError(const std::string& operation, const std::string& text)
{
    m_selectedAid = -1;
    m_authPair = -1;
    m_unchangedAid = -1;
    CardReader::setError(operation, text);
}

void DESFireReaderBase::clearCaches()
{
    m_valueCache.clear();
    m_dataCache.clear();
    m_fileSettings.clear();
    // The marker vouches for the contents of the caches, so it has to go when they do.
    m_unchangedAid = -1;
}

// Returns false so that an operation can report and leave in one statement. The selection and pair
// are forgotten on the way, so code after a call must not count on them.
bool DESFireReaderBase::fail(const char* operation, DESFire::Error result)
{
    setError(operation, m_desfire->errorstr(result));
    return false;
}

bool DESFireReaderBase::selectApplication(uint32_t aid)
{
    if (static_cast<int32_t>(aid) == m_selectedAid) return true;
    log(Log::Info, "Selecting Application  : %06x", aid);
    const DESFire::Error result = m_desfire->selectApplication(aid & 0xFFFFFF);
    if (result != DESFire::None) return fail("selectApplication", result);
    // After a commit without changes in application 5, m_unchangedAid is 5 and m_selectedAid is
    // -1. Selecting 5 sends the command but keeps the caches; selecting 7 empties them, since file
    // 1 of application 7 is not file 1 of application 5.
    if (static_cast<int32_t>(aid) != m_unchangedAid) clearCaches();
    // The marker serves for one select. Left standing, it could later spare caches filled in a
    // different application.
    m_unchangedAid = -1;
    m_selectedAid = static_cast<int32_t>(aid);
    return true;
}

// The settings are fixed apart from freeCreateDelete, the key count and the key type. A
// changeKeyAccessRights of 0 ties changing keys to authentication with key 0, the application's
// master key. Creating does not select: the new application still needs selectApplication before
// files can be made in it.
bool DESFireReaderBase::createApplication(uint32_t aid, uint8_t numberOfKeys, bool freeCreateDelete,
                                          uint8_t keyType)
{
    DESFire::KeySettings1 settings1;
    settings1.allowChangeMasterKey = true;
    settings1.freeDirectoryList = true;
    settings1.freeCreateDelete = freeCreateDelete;
    settings1.configurationChangeable = true;
    settings1.changeKeyAccessRights = 0;
    DESFire::KeySettings2 settings2;
    settings2.numberOfKeys = numberOfKeys;
    settings2.keyType = keyType;

    log(Log::Info, "Creating Application ID #%06x.", aid & 0xFFFFFF);
    log(Log::Info, "allowChangeMasterKey  = %d.", settings1.allowChangeMasterKey ? 1 : 0);
    log(Log::Info, "freeDirectoryList     = %d.", settings1.freeDirectoryList ? 1 : 0);
    log(Log::Info, "freeCreateDelete      = %d.", settings1.freeCreateDelete ? 1 : 0);
    log(Log::Info, "changeKeyAccessRights = %d.", settings1.changeKeyAccessRights);
    log(Log::Info, "numberOfKeys          = %d.", numberOfKeys);
    const DESFire::Error result = m_desfire->createApplication(aid & 0xFFFFFF, settings1, settings2);
    if (result != DESFire::None) return fail("createApplication", result);
    clearCaches();
    return true;
}

bool DESFireReaderBase::getApplicationIds(std::vector<uint32_t>& aids)
{
    log(Log::Info, "Gettting Application IDs");
    // Emptied before the exchange, so ids from an earlier call cannot mix with the new ones.
    aids.clear();
    const DESFire::Error result = m_desfire->getApplicationIDs(aids);
    if (result != DESFire::None) return fail("getApplicationIds", result);
    return true;
}

bool DESFireReaderBase::getFileIds(std::vector<uint8_t>& fileIds)
{
    log(Log::Info, "Gettting File IDs");
    fileIds.clear();
    const DESFire::Error result = m_desfire->getFileIDs(fileIds);
    if (result != DESFire::None) return fail("getFileIds", result);
    return true;
}

// The caches are emptied only once the card has accepted the format. On a refusal fail forgets the
// selection instead, and the next select empties them.
bool DESFireReaderBase::format()
{
    log(Log::Info, "Formatting card.");
    const DESFire::Error result = m_desfire->format();
    if (result != DESFire::None) return fail("format", result);
    clearCaches();
    return true;
}

// On plain success selection, pair and caches all stay: the caches already include the writes,
// debits and credits just committed, as each was entered when the card accepted it.
bool DESFireReaderBase::commitTransaction()
{
    log(Log::Info, "Commit transaction.");
    const DESFire::Error result = m_desfire->commitTransaction();
    if (result == DESFire::None) return true;
    if (result == DESFire::NoChanges) {
        // The card has dropped its session, so the next operation selects and authenticates
        // anew; but nothing changed, and the caches stay good for this application.
        m_unchangedAid = m_selectedAid;
        // The selection must be copied to m_unchangedAid before this reset, or the marker would
        // become -1 and the next select would drop caches that still hold.
        m_selectedAid = -1;
        m_authPair = -1;
        return true;
    }
    fail("commitTransaction", result);
    clearCaches();
    return false;
}

// Goes around fail on purpose of order: state is dropped before the status is looked at, and a bad
// status ends in a log line and false rather than in setError.
bool DESFireReaderBase::abortTransaction()
{
    log(Log::Info, "Abort transaction.");
    const DESFire::Error result = m_desfire->abortTransaction();
    // Whatever the card answered, nothing this reader believed about it can be trusted: a
    // value cache holding a dropped debit would make the retry debit twice.
    clearCaches();
    m_selectedAid = -1;
    m_authPair = -1;
    if (result != DESFire::None) {
        log(Log::Warning, "Abort transaction failed: %s", m_desfire->errorstr(result).c_str());
        return false;
    }
    return true;
}

// With a 32-byte image, a read of 16 bytes at offset 16 ends at 32 and is served locally; 17 bytes
// at the same offset would end at 33 and go to the card. On a local hit enciphered has no effect,
// as nothing is sent.
bool DESFireReaderBase::readDataFile(uint32_t fileId, uint64_t length, std::vector<uint8_t>& out, uint64_t offset,
                                     bool enciphered)
{
    const auto image = m_dataCache.find(fileId);
    // A length of 0 asks the card for the rest of the file, which the image may not hold.
    if (image != m_dataCache.end() && length > 0 && offset + length <= image->second.size()) {
        log(Log::Info, "Cached   'Data' file   : id=%02x, size=% 4d", fileId, static_cast<int>(length));
        out.assign(image->second.begin() + static_cast<std::ptrdiff_t>(offset),
                   image->second.begin() + static_cast<std::ptrdiff_t>(offset + length));
        return true;
    }
    log(Log::Info, "Reading  'Data' file   : id=%02x, size=% 4d", fileId, static_cast<int>(length));
    out.clear();
    const DESFire::Error result = m_desfire->readData(static_cast<uint8_t>(fileId), static_cast<uint32_t>(offset),
                                                      static_cast<uint32_t>(length), out, enciphered);
    if (result != DESFire::None) return fail("readDataFile", result);
    // Checked before the image is stored, so a short answer never becomes a cached image. For a
    // length of 0 any size passes, including an empty one.
    if (out.size() < length) {
        setError("readDataFile", "Invalid response size");
        return false;
    }
    // A read at a later offset cannot start an image, because the bytes before it are unknown. A
    // read of length 0 at offset 0 stores everything the card returned.
    if (offset == 0) m_dataCache[fileId] = out;
    return true;
}

bool DESFireReaderBase::writeDataFile(uint32_t fileId, uint64_t length, const std::vector<uint8_t>& data,
                                      uint64_t offset, bool enciphered, bool withMac, const std::vector<uint8_t>& mac)
{
    // Keeps the iterators below inside data: asked for 16 bytes with 10 supplied, it compares and
    // writes 10.
    length = std::min<uint64_t>(length, data.size());
    auto image = m_dataCache.find(fileId);
    // A write that carries a MAC made elsewhere (a SAM's reload) is always sent: the SAM has
    // run that command through its MAC chain, so the card must see it too.
    if (mac.empty() && image != m_dataCache.end() && offset + length <= image->second.size()
        && std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length),
                      image->second.begin() + static_cast<std::ptrdiff_t>(offset))) {
        log(Log::Info, "Skipping 'Data'  file  : id=%02x, size=% 4d, offset=%d", fileId, static_cast<int>(length),
            static_cast<int>(offset));
        return true;
    }
    log(Log::Info, "Writing  'Data'  file  : id=%02x, size=% 4d, offset=%d", fileId, static_cast<int>(length),
        static_cast<int>(offset));
    // Only the clamped part is sent, even when data is longer than length.
    const std::vector<uint8_t> bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    const DESFire::Error result =
        m_desfire->writeData(static_cast<uint8_t>(fileId), static_cast<uint32_t>(offset), bytes, enciphered, withMac, mac);
    if (result != DESFire::None) return fail("writeDataFile", result);
    // The iterator found before the exchange is still valid, as nothing in between changes
    // m_dataCache; fail leaves it alone too.
    if (image != m_dataCache.end()) {
        // The image only ever holds bytes 0..n-1 as on the card: a write past its end would
        // leave a hole of unknown bytes, so it stays as it was.
        if (image->second.size() >= offset) {
            // The image then ends where the write ended. With 16 bytes held, 8 bytes at offset 16
            // extend it to 24, while 4 bytes at offset 8 leave 12; bytes cut off are simply read
            // from the card when next needed.
            image->second.resize(offset + length);
            std::copy(bytes.begin(), bytes.end(), image->second.begin() + static_cast<std::ptrdiff_t>(offset));
        }
    } else if (offset == 0) {
        m_dataCache[fileId] = bytes;
    }
    return true;
}

// A hit also reflects debits and credits not yet committed, because changeValue adjusts the cached
// number as soon as the card accepts each one.
bool DESFireReaderBase::readValueFile(uint32_t fileId, uint32_t& value, bool enciphered)
{
    const auto cached = m_valueCache.find(fileId);
    if (cached != m_valueCache.end()) {
        log(Log::Info, "Cached   'Value' file  : id=%02x", fileId);
        value = cached->second;
        return true;
    }
    log(Log::Info, "Reading  'Value' file  : id=%02x", fileId);
    const DESFire::Error result = m_desfire->getValue(static_cast<uint8_t>(fileId), value, enciphered);
    if (result != DESFire::None) return fail("readValueFile", result);
    m_valueCache[fileId] = value;
    return true;
}

bool DESFireReaderBase::changeValue(bool credit, uint32_t fileId, uint32_t amount, bool enciphered, bool withMac,
                                    bool reload, const std::vector<uint8_t>& mac)
{
    uint32_t value = 0;
    // The cache needs a starting number before the amount is applied to it below: without this
    // read, the map would create the entry as 0 and then hold the amount alone. The read precedes
    // the change, so a failed read leaves the value file untouched.
    if (!m_valueCache.count(fileId) && !readValueFile(fileId, value, true)) return false;
    if (reload)
        log(Log::Info, "Reload   'Value' file  : id=%02x, value=%d", fileId, static_cast<int>(amount));
    else if (credit)
        log(Log::Info, "Credit   'Value' file  : id=%02x, value=%d", fileId, static_cast<int>(amount));
    else
        log(Log::Info, "Debit    'Value' file  : id=%02x, value=%d", fileId, static_cast<int>(amount));
    const uint8_t file = static_cast<uint8_t>(fileId);
    const DESFire::Error result = credit ? m_desfire->credit(file, amount, enciphered, withMac, reload, mac)
                                         : m_desfire->debit(file, amount, enciphered, withMac, reload, mac);
    if (result != DESFire::None) return fail(credit ? "creditValueFile" : "debitValueFile", result);
    // Unsigned 32-bit arithmetic, as the card's own.
    if (credit)
        m_valueCache[fileId] += amount;
    else
        m_valueCache[fileId] -= amount;
    return true;
}

bool DESFireReaderBase::debitValueFile(uint32_t fileId, uint32_t amount, bool enciphered, bool withMac, bool reload,
                                       const std::vector<uint8_t>& mac)
{
    return changeValue(false, fileId, amount, enciphered, withMac, reload, mac);
}

bool DESFireReaderBase::creditValueFile(uint32_t fileId, uint32_t amount, bool enciphered, bool withMac, bool reload,
                                        const std::vector<uint8_t>& mac)
{
    return changeValue(true, fileId, amount, enciphered, withMac, reload, mac);
}

// Turns an absolute value into a relative change, the only kind sent here. From 500 to 380, the
// unsigned subtraction wraps and reads as -120 when signed, so 120 is debited; from 380 to 500,
// 120 is credited. Both go enciphered and without a MAC.
bool DESFireReaderBase::writeValueFile(uint32_t fileId, uint32_t newValue)
{
    uint32_t old = 0;
    if (!readValueFile(fileId, old, true)) return false;
    const int32_t difference = static_cast<int32_t>(newValue - old);
    if (difference < 0) return debitValueFile(fileId, old - newValue, true, false, false, {});
    if (difference == 0) {
        log(Log::Info, "Skipping 'Value' file  : id=%02x, value=%d", fileId, difference);
        return true;
    }
    return creditValueFile(fileId, newValue - old, true, false, false, {});
}

// Asks for exactly one record per call, and each call goes to the card. Since a missing record
// also returns true, a caller tells the two outcomes apart by whether out is empty.
bool DESFireReaderBase::readRecord(uint32_t fileId, uint64_t recordOffset, uint64_t recordSize,
                                   std::vector<uint8_t>& out, bool enciphered)
{
    log(Log::Info, "Reading  'Record' file : id=%02x, size=% 4d, record=% 2d", fileId, static_cast<int>(recordSize),
        static_cast<int>(recordOffset));
    out.clear();
    const DESFire::Error result =
        m_desfire->readRecords(static_cast<uint8_t>(fileId), static_cast<uint32_t>(recordOffset), 1,
                               static_cast<uint32_t>(recordSize), out, enciphered);
    if (result == DESFire::BoundaryError) {
        // No such record: the card has dropped the authentication with its error status.
        log(Log::Info, "Record not found. Aborting.");
        out.clear();
        // The selection stays, so the caller can authenticate again without a new select. Going
        // through fail would have forgotten it and reported an error for what is a normal end of
        // the records.
        m_authPair = -1;
        return true;
    }
    if (result != DESFire::None) return fail("readRecord", result);
    if (out.size() < recordSize) {
        setError("readRecord", "Wrong response size");
        return false;
    }
    return true;
}

bool DESFireReaderBase::writeRecord(uint32_t fileId, uint64_t recordSize, const std::vector<uint8_t>& data,
                                    bool enciphered, bool withMac)
{
    log(Log::Info, "Writing  'Record' file : id=%02x, size=% 4d", fileId, static_cast<int>(recordSize));
    const DESFire::Error result = m_desfire->writeRecord(static_cast<uint8_t>(fileId), 0, data, enciphered, withMac);
    if (result != DESFire::None) return fail("writeRecord", result);
    // The settings of a record file include its current number of records, so a copy cached before
    // this write is out of date; the next getFileSettings asks the card.
    m_fileSettings.erase(fileId);
    return true;
}

bool DESFireReaderBase::clearRecords(uint32_t fileId)
{
    log(Log::Info, "Clearing 'Record' file : id=%02x", fileId);
    const DESFire::Error result = m_desfire->clearRecordFile(static_cast<uint8_t>(fileId));
    if (result != DESFire::None) return fail("clearRecords", result);
    // Clearing changes the record count as well, so the cached settings go for the same reason as
    // in writeRecord.
    m_fileSettings.erase(fileId);
    return true;
}

// A cached copy is served until a record write or clear erases it or clearCaches empties the map.
// Any new operation that alters a file's settings on the card has to erase its entry here too.
bool DESFireReaderBase::getFileSettings(uint32_t fileId, DESFire::FileSettings& settings)
{
    const auto cached = m_fileSettings.find(fileId);
    if (cached != m_fileSettings.end()) {
        log(Log::Info, "Cached File Settings   : id=%d", fileId);
        settings = cached->second;
        return true;
    }
    log(Log::Info, "Gettting File Settings : id = %d", fileId);
    const DESFire::Error result = m_desfire->getFileSettings(static_cast<uint8_t>(fileId), settings);
    if (result != DESFire::None) return fail("getFileSettings", result);
    // Stored only after success, so a failed query leaves no entry and the next call asks the card
    // again.
    m_fileSettings[fileId] = settings;
    return true;
}

} // namespace RFID
