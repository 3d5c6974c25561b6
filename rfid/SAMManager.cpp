#include "rfid/SAMManager.h"

#include "FtpClient.h"
#include "String.h"
#include "Utils.h"
#include "nfc/NFCReader.h"
#include "nfc/NFCSam.h"
#include "rfid/DeploymentKeys.h"
#include "rfid/Key.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include <sys/stat.h>
#include <unistd.h>

namespace RFID {

namespace {

const char* const KeyCacheFile = "ks.dat";
const char* const KeyCacheBadFile = "ks.dat.bad";
const char* const StatusFile = "SAMstatuses";
const char* const StatusTempFile = "SAMstatuses.tmp";
constexpr int UnlockAttempts = 3;

// Process-wide: the first manager of the process reads the status file; later managers (one
// per initialisation of the reader) find the statuses as they were left. The statuses are
// also written by the remote-SAM handlers on the MQTT thread, hence the lock.
std::mutex g_statusMutex;
bool g_afterRestart = true;
std::string g_statuses(SAMManager::MaxStatusSlots, '1');

std::mutex g_providerMutex;
RemoteSamProvider g_provider;

RemoteSamProvider provider()
{
    std::lock_guard<std::mutex> lock(g_providerMutex);
    return g_provider;
}

bool statusDisabled(int slot)
{
    if (slot < 0 || slot >= SAMManager::MaxStatusSlots) return false;
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return g_statuses[static_cast<size_t>(slot)] == '0';
}

std::string statusesWith(int slot, bool enabled)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    std::string text = g_statuses;
    text[static_cast<size_t>(slot)] = enabled ? '1' : '0';
    return text;
}

void setStatus(int slot, bool enabled)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_statuses[static_cast<size_t>(slot)] = enabled ? '1' : '0';
}

/// Written beside the file and renamed over it, so a failed write never leaves half a file.
/// 0 success, 1 could not open, 2 could not write.
int writeStatusText(const std::string& text)
{
    std::FILE* file = std::fopen(StatusTempFile, "w");
    if (!file) return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || std::rename(StatusTempFile, StatusFile) != 0) {
        std::remove(StatusTempFile);
        return 2;
    }
    return 0;
}

/// The built-in unlock keys by name, made once per process from the deployment keys file.
const std::map<std::string, std::shared_ptr<Key>>& builtInKeys()
{
    static const std::map<std::string, std::shared_ptr<Key>> keys = [] {
        std::map<std::string, std::shared_ptr<Key>> table;
        for (const auto& k : DeploymentKeys::current().unlockKeys)
            table[k.name] = std::make_shared<Key>(k.entry, k.version, k.key);
        return table;
    }();
    return keys;
}

bool fileHasContent(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_size > 0;
}

// The whole transfer, connection included: a key server that accepts and never answers must
// not hold the manager thread (and with it card polling) for longer.
constexpr long HsmTimeoutSeconds = 30;
// A personalisation file of a full SAM (128 entries) is some 20 KB; a download is held in
// memory until it is written, so a larger one is refused.
constexpr size_t MaxKeyStoreFileSize = 1024 * 1024;

// Receives a download into a string, refusing bytes past its limit (the stream then fails,
// which stops the transfer).
class CappedBuffer : public std::streambuf {
public:
    CappedBuffer(std::string& out, size_t limit) : m_out(out), m_limit(limit) {}
    bool overflowed() const { return m_overflowed; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        const size_t room = m_limit - m_out.size();
        const size_t taken = std::min(static_cast<size_t>(count), room);
        m_out.append(data, taken);
        if (taken < static_cast<size_t>(count)) m_overflowed = true;
        return static_cast<std::streamsize>(taken);
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    std::string& m_out;
    size_t m_limit;
    bool m_overflowed = false;
};

// A name from the server's listing that may become a local file: not a path, not hidden (nor
// "." or ".."), no control characters, and never the key cache, which a download would
// replace when the key-store directory is the working directory.
bool isSafeDownloadName(const std::string& name)
{
    if (name.empty() || name.front() == '.' || name == KeyCacheFile) return false;
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    return true;
}

// A server's name for the log: control characters would start lines of their own.
std::string printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// "ftp://", the host and the path with exactly one '/' between them.
std::string hsmUrl(const std::string& host, const std::string& path)
{
    std::string url = "ftp://" + host;
    while (!url.empty() && url.back() == '/') url.pop_back();
    const size_t start = path.find_first_not_of('/');
    if (start != std::string::npos) url += "/" + path.substr(start);
    return url;
}

} // namespace

void SAMManager::setRemoteSamProvider(RemoteSamProvider remote)
{
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(remote);
}

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config)
    : m_reader(std::move(reader)), m_mqtt(std::make_shared<MQTT::Client>("", "MQTT")), m_config(config),
      m_slotCount(m_reader ? m_reader->numberOfSlots() : 0)
{
    // The deployment keys set the store cipher key: before "ks.dat" is read.
    builtInKeys();
    loadKeyCache();
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        first = g_afterRestart;
        g_afterRestart = false;
    }
    if (first) checkReadStatusFile();
    loadKeys();
    probeSlots();
}

SAMManager::~SAMManager()
{
    // The client goes on while remote SAMs hold it: stopped first, a late command on one of
    // them answers "no reply"; the gate then waits for a handler still running and turns
    // away any later one, which would find this manager gone.
    if (m_mqtt->isRunning()) m_mqtt->stop();
    {
        std::lock_guard<std::mutex> lock(m_gate->mutex);
        m_gate->open = false;
    }
    for (const auto& topic : m_config.samServer().topics) {
        m_mqtt->unsubscribeCommand(topic + "/status", true);
        m_mqtt->unsubscribeCommand(topic + "/sam/removed", true);
    }
}

void SAMManager::log(Log::Level level, const char* format, ...) const
{
    const std::string line = std::string("[SAMManager] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, line.c_str(), args);
    va_end(args);
}

void SAMManager::log(Log::Level level, const std::string& text) const { Log::print(level, "[SAMManager] " + text); }

int SAMManager::probeSlots()
{
    log(Log::Info, "Number of Slots   : %d", m_slotCount);
    for (int i = 0; i < m_slotCount; ++i)
        log(Log::Info, "SAM Slot #%d       : %s", i, m_reader->isSlotEmpty(i) ? "Not Present" : "Present");
    return m_slotCount;
}

// --- key cache ----------------------------------------------------------------------------------

void SAMManager::loadKeyCache()
{
    bool loaded = false;
    try {
        loaded = m_keyCache.load(KeyCacheFile);
    } catch (const std::exception&) {
        // The exception text may quote the file's bytes: it is not logged.
        m_keyCache = KeyStore();
    }
    if (!loaded && fileHasContent(KeyCacheFile)) {
        m_keyCache = KeyStore();
        m_keyCacheUnreadable = true;
        log(Log::Error, "ERROR: Could not read the key cache '%s'. Starting with the built-in keys; the file "
                        "is kept as '%s' at the first save.",
            KeyCacheFile, KeyCacheBadFile);
    }
}

bool SAMManager::saveKeyCache()
{
    // A file that did not load (a wrong cipher-key setting, say) may still hold the only copy
    // of unlock keys: keep it aside rather than write over it.
    if (m_keyCacheUnreadable) {
        m_keyCacheUnreadable = false;
        if (std::rename(KeyCacheFile, KeyCacheBadFile) == 0)
            log(Log::Warning, "WARN: Unreadable key cache kept as '%s'", KeyCacheBadFile);
    }
    return m_keyCache.save(KeyCacheFile);
}

void SAMManager::loadKeys()
{
    for (const auto& [name, key] : builtInKeys()) m_keyCache.add(name, key);
    log(Log::Info, "Cached Keys       : %d", static_cast<int>(m_keyCache.size()));
}

// --- the slot map -------------------------------------------------------------------------------

std::vector<std::shared_ptr<SAM>> SAMManager::sams()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<SAM>> out;
    out.reserve(m_sams.size());
    for (const auto& entry : m_sams) out.push_back(entry.second);
    return out;
}

std::shared_ptr<SAM> SAMManager::sam(int slot) { return findSAM(slot); }

std::shared_ptr<SAM> SAMManager::findSAM(int slot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sams.find(slot);
    return it == m_sams.end() ? nullptr : it->second;
}

std::shared_ptr<SAM> SAMManager::findSAM(const std::string& uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_sams)
        if (entry.second->info().uid == uid) return entry.second;
    return nullptr;
}

std::vector<bool> SAMManager::slots()
{
    std::vector<bool> out(static_cast<size_t>(m_slotCount > 0 ? m_slotCount : 0), false);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_sams)
        if (entry.first >= 0 && entry.first < m_slotCount) out[static_cast<size_t>(entry.first)] = true;
    return out;
}

bool SAMManager::isSamPresent(int slot) { return findSAM(slot) != nullptr; }

std::shared_ptr<SAM> SAMManager::activeSam() { return m_activeSlot < 0 ? nullptr : findSAM(m_activeSlot); }

void SAMManager::addSAM(const std::shared_ptr<SAM>& sam)
{
    if (!sam) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    putLocked(sam);
}

void SAMManager::putLocked(const std::shared_ptr<SAM>& sam)
{
    const int slot = sam->info().slot;
    const auto held = m_sams.find(slot);
    if (held != m_sams.end()) {
        log(Log::Warning, "SAM already exists. Overwritting.");
        m_lenders.erase(held->second.get());
    }
    log(Log::Info, "\n%s", sam->info().toString().c_str());
    m_sams[slot] = sam;
    if (statusDisabled(slot)) {
        log(Log::Warning, "The SAM was found disabled ===> Update SAM status to 'disabled'");
        sam->setStatus(false);
    }
}

bool SAMManager::removeSAM(const std::shared_ptr<SAM>& sam)
{
    if (!sam) return false;
    const int slot = sam->info().slot;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The slot may have been given to another SAM since the caller looked (a lender's status
    // arrives on the client's thread at any time): that one stays.
    const auto held = m_sams.find(slot);
    if (held == m_sams.end() || held->second != sam) return false;
    m_lenders.erase(sam.get());
    m_sams.erase(held);
    return true;
}

bool SAMManager::addRemoteSAM(const std::shared_ptr<SAM>& sam, const std::string& prefix, std::shared_ptr<SAM>& local)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto held = m_sams.find(sam->info().slot);
    // A SAM of this reader is never evicted from outside.
    if (held != m_sams.end() && !isRemoteLocked(held->second.get())) {
        local = held->second;
        return false;
    }
    putLocked(sam);
    m_lenders[sam.get()] = prefix;
    return true;
}

std::shared_ptr<SAM> SAMManager::addLocalSAM(const std::shared_ptr<SAM>& sam)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<SAM> displaced;
    const auto held = m_sams.find(sam->info().slot);
    if (held != m_sams.end() && isRemoteLocked(held->second.get())) displaced = held->second;
    putLocked(sam);
    return displaced;
}

std::string SAMManager::lenderOf(const std::shared_ptr<SAM>& sam)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_lenders.find(sam.get());
    return found == m_lenders.end() ? std::string() : found->second;
}

// --- probing and unlocking ----------------------------------------------------------------------

void SAMManager::probe()
{
    for (const auto& sam : sams()) {
        if (sam->check()) continue;
        // Only the SAM the slot still holds: a lender's status may have replaced it meanwhile.
        if (removeSAM(sam)) removed.emit(sam);
    }
    for (int slot = 0; slot < m_slotCount; ++slot) {
        const auto held = findSAM(slot);
        if (held && lenderOf(held).empty()) continue;
        if (auto sam = initializeSAM(slot)) {
            if (const auto displaced = addLocalSAM(sam)) {
                log(Log::Warning, "WARN: SAM of this reader in slot #%d replaces remote SAM %s", slot,
                    displaced->info().uid.c_str());
                removed.emit(displaced);
            }
            added.emit(sam);
        }
    }
    if (!m_config.samServer().broker.empty() && !m_mqtt->isRunning()) initMqtt();
}

std::shared_ptr<SAM> SAMManager::turnOnSAM(int slot)
{
    const auto nfc = m_reader ? m_reader->turnOnSam(slot) : nullptr;
    return nfc ? std::make_shared<SAM>(nfc) : nullptr;
}

std::shared_ptr<SAM> SAMManager::initializeSAM(int slot)
{
    const std::string id = std::to_string(slot);
    log(Log::Info, "Turning on SAM in slot #%d", slot);
    auto sam = turnOnSAM(slot);
    if (!sam) {
        log(Log::Error, "ERROR: Could not turn on SAM in slot #%d", slot);
        return nullptr;
    }
    // A SAM of neither known kind has no description: its wrapper would claim slot 0 and
    // evict the SAM held there.
    if (!sam->nfcSam()) {
        log(Log::Warning, "WARN: SAM in slot #%d is neither a MIFARE SAM nor a ZQ SAM. Leaving it out.", slot);
        return nullptr;
    }
    if (isPersonalizationRequired(sam) && handleAutoPersonalize(sam)) return sam;
    if (sam->info().unlocked) return sam;

    if (const auto key = m_keyCache.find(id)) {
        log(Log::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %d", slot, key->position(), key->version(),
            slot);
        if (!unlockSAM(sam, key, UnlockAttempts)) return sam;
    }
    for (const auto& cacheId : m_keyCache.ids()) {
        const auto key = m_keyCache.find(cacheId);
        if (!key) continue;
        log(Log::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %s", slot, key->position(), key->version(),
            cacheId.c_str());
        if (!unlockSAM(sam, key, UnlockAttempts)) break;
    }
    return sam;
}

Error SAMManager::unlockSAM(const std::shared_ptr<SAM>& sam, const std::shared_ptr<Key>& key, int attempts)
{
    const int slot = sam->info().slot;
    Error last;
    for (int i = 1; i <= attempts; ++i) {
        log(Log::Info, "Unlocking SAM in slot #%d (attempt %d of %d)", slot, i, attempts);
        last = sam->unlock(0, key);
        if (!last) {
            m_activeSlot = slot;
            log(Log::Info, "SAM unlocked. Adding key to cache for slot #%d", slot);
            m_keyCache.add(std::to_string(slot), key);
            saveKeyCache();
            return Error();
        }
        log(Log::Error, "ERROR: %s", last.what().c_str());
    }
    return last;
}

bool SAMManager::isPersonalizationRequired(const std::shared_ptr<SAM>& sam)
{
    const SAM::Info info = sam->info();
    if (info.mode == "AV1") {
        log(Log::Warning, "WARN: SAM is in AV1 mode. Attempting auto-personalize.");
        return true;
    }
    if (info.mode != "AV2") return false;
    if (info.templateName == "Unknown") {
        log(Log::Warning, "WARN: SAM is in AV2 mode with unknown template. Attempting auto-personalize.");
        return true;
    }
    // The SAM keeps 16 characters of the name: a longer setting is compared by its start.
    const std::string target = m_config.hsm().templateName.substr(0, 16);
    if (info.templateName == target) return false;
    log(Log::Warning, "WARN: SAM is in AV2 mode with mismatching template. Attempting auto-personalize.");
    log(Log::Info, "Current template : %s", info.templateName.c_str());
    log(Log::Info, "Target  template : %s", target.c_str());
    return true;
}

Error SAMManager::handleAutoPersonalize(const std::shared_ptr<SAM>& sam)
{
    const std::string directory = m_config.samKeyStorePath();
    downloadFromHsm(directory);

    log(Log::Info, "Checking for key store files in : %s", directory.c_str());
    const std::list<std::string> files = Utils::listFiles(directory, "*.dat");
    log(Log::Info, "Found %d key store file(s)", static_cast<int>(files.size()));

    Error result;
    for (const auto& path : files) {
        log(Log::Info, "Found key store file : %s", path.c_str());
        if (Utils::getFilenameFromFilepath(path) == KeyCacheFile) {
            log(Log::Warning, "WARN: Will not process : %s", path.c_str());
            continue;
        }
        KeyStore store;
        bool loaded = false;
        try {
            loaded = store.load(path);
        } catch (const std::exception&) {
            // Bad hex or a wrong JSON shape; the text may quote the file's bytes (key values).
            loaded = false;
        }
        if (!loaded) {
            log(Log::Error, "ERROR: Failed to load key store file");
            continue;
        }
        result = sam->personalize(0, store);
        if (result) {
            log(Log::Error, "ERROR: Failed to personalize SAM");
            continue;
        }
        for (const auto& id : store.findAny("SUK*").ids()) {
            log(Log::Info, "Adding unlock key to cache : %s", id.c_str());
            m_keyCache.add(id, store.find(id));
        }
        // The SAM now holds the file's keys and its template, so it is never personalised
        // again: the file is the only other copy of its unlock keys until "ks.dat" has them.
        if (!saveKeyCache()) {
            log(Log::Error, "ERROR: Could not save the key cache '%s'. Keeping key store file : %s", KeyCacheFile,
                path.c_str());
            continue;
        }
        log(Log::Info, "SAM personalization success. Removing key store file : %s", path.c_str());
        if (!Utils::deleteFile(path))
            log(Log::Error, "ERROR: Could not remove key store file : %s (%s)", path.c_str(), std::strerror(errno));
    }
    return result;
}

bool SAMManager::downloadFromHsm(const std::string& localPath)
{
    const Config::HSM hsm = m_config.hsm();
    if (hsm.host.empty()) {
        log(Log::Debug, "HSM Host is empty. Skipping download from HSM.");
        return false;
    }
    if (!hsm.useTLS && (!hsm.user.empty() || !hsm.pass.empty()))
        log(Log::Warning, "WARN: Key server login goes over plain FTP, readable on the network: set 'useTLS'");
    if (hsm.useTLS && (!hsm.verifyPeer || !hsm.verifyHost))
        log(Log::Warning,
            "WARN: Key server certificate not fully verified (verifyPeer=%s, verifyHost=%s): the server is not "
            "authenticated",
            hsm.verifyPeer ? "true" : "false", hsm.verifyHost ? "true" : "false");
    try {
        FtpClient ftp;
        ftp.setCredentials(hsm.user, hsm.pass);
        ftp.setMode(hsm.mode == "active" ? FtpClient::Active : FtpClient::Passive);
        ftp.setTLS(hsm.useTLS);
        ftp.setTLSVerifyPeer(hsm.verifyPeer);
        ftp.setTLSVerifyHost(hsm.verifyHost);
        // Empty: the system's CA bundle.
        if (!hsm.cert.empty()) ftp.setTLSCACert(hsm.cert);
        // The client's trace masks the argument of PASS.
        ftp.setVerboseMode(hsm.verbose);
        ftp.setTimeout(HsmTimeoutSeconds);

        const std::string url = hsmUrl(hsm.host, hsm.path);
        const std::string mask = "*" + hsm.templateName + ".dat";
        log(Log::Info, "Listing files from remote path (mask=%s) : %s", mask.c_str(), url.c_str());
        std::list<std::string> names;
        ftp.list(url, names, mask);
        log(Log::Info, "Found %d file(s)", static_cast<int>(names.size()));

        bool directoryReady = false;
        for (const auto& name : names) {
            if (!isSafeDownloadName(name)) {
                log(Log::Warning, "WARN: Will not download : %s", printable(name).c_str());
                continue;
            }
            // Made once, before the first file that is fetched.
            if (!directoryReady) {
                struct stat st {};
                const bool existed = ::stat(localPath.c_str(), &st) == 0;
                if (!Utils::makePath(localPath)) throw std::runtime_error("Could not create directory " + localPath);
                if (!existed) ::chmod(localPath.c_str(), 0700);
                directoryReady = true;
            }

            log(Log::Info, "Downloading file : %s", name.c_str());
            std::string content;
            CappedBuffer buffer(content, MaxKeyStoreFileSize);
            std::ostream out(&buffer);
            try {
                ftp.download(url, name, out);
            } catch (const std::exception&) {
                if (buffer.overflowed())
                    throw std::runtime_error(String::format("File larger than %d bytes : %s",
                                                            static_cast<int>(MaxKeyStoreFileSize), name.c_str()));
                throw;
            }
            // Mode 0600, and the name appears only once the whole file is there.
            const std::string target = Utils::combinePath(localPath, name);
            if (!KeyStore().writeFile(target, content)) throw std::runtime_error("Could not open file " + target);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
        return false;
    }
    return true;
}

// --- enable statuses ----------------------------------------------------------------------------

bool SAMManager::isLocalSAM() const { return m_config.samServer().topics.empty(); }

Error SAMManager::enableSam(int slot)
{
    const auto sam = findSAM(slot);
    if (!sam) return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized", nlohmann::json());
    if (!handleEnableStatus(sam)) return Error(Error::DeviceIOError, "Internal Error", nlohmann::json());
    return Error();
}

Error SAMManager::disableSam(int slot)
{
    const auto sam = findSAM(slot);
    if (!sam) return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized", nlohmann::json());
    if (!handleDisableStatus(sam)) return Error(Error::DeviceIOError, "Internal Error", nlohmann::json());
    return Error();
}

bool SAMManager::handleEnableStatus(const std::shared_ptr<SAM>& sam) { return handleStatus(sam, true); }

bool SAMManager::handleDisableStatus(const std::shared_ptr<SAM>& sam) { return handleStatus(sam, false); }

bool SAMManager::handleStatus(const std::shared_ptr<SAM>& sam, bool enable)
{
    if (!isLocalSAM()) return true;
    const int slot = sam->info().slot;
    if (sam->isEnabled() == enable) {
        log(Log::Info, enable ? "SAM %d already enabled" : "SAM %d already disabled", slot);
        return true;
    }
    log(Log::Info, enable ? "Enabling SAM %d" : "Disabling SAM %d", slot);
    if (!UpdateStatusFile(slot, enable)) return false;
    sam->setStatus(enable);
    changed.emit(sam);
    return true;
}

bool SAMManager::UpdateStatusFile(int slot, bool enabled)
{
    if (slot < 0 || slot >= MaxStatusSlots) {
        log(Log::Error, "INTERNAL ERROR - Received slot: %d > MAX slots: %d", slot, MaxStatusSlots);
        return false;
    }
    std::FILE* file = std::fopen(StatusFile, "r");
    if (!file) {
        log(Log::Error, "INTERNAL ERROR - CAN NOT OPEN 'SAMstatuses' FILE!");
        return false;
    }
    char buffer[MaxStatusSlots + 1] = {};
    const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
    std::fclose(file);
    if (!read) {
        log(Log::Error, "INTERNAL ERROR - Can not read status values from 'SAMstatuses' file!");
        return false;
    }
    // The ten statuses in memory with the new one: a short or damaged file is mended, never
    // read past its end.
    switch (writeStatusText(statusesWith(slot, enabled))) {
    case 1:
        log(Log::Error, "INTERNAL ERROR - CAN NOT OPEN 'SAMstatuses' FILE!");
        return false;
    case 2:
        log(Log::Error, "INTERNAL ERROR - Can not write status value to 'SAMstatuses' file!");
        return false;
    default:
        break;
    }
    setStatus(slot, enabled);
    return true;
}

void SAMManager::checkReadStatusFile()
{
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_statuses.assign(MaxStatusSlots, '1');
    }
    if (std::FILE* file = std::fopen(StatusFile, "r")) {
        const bool loaded = loadStatusFromFile(file);
        std::fclose(file);
        if (!loaded && isLocalSAM()) initStatusFile();
        return;
    }
    if (isLocalSAM())
        initStatusFile();
    else
        log(Log::Info, "Status file will be initialized from reader with local SAMs");
}

bool SAMManager::loadStatusFromFile(std::FILE* file)
{
    char buffer[MaxStatusSlots + 1] = {};
    if (!std::fgets(buffer, sizeof buffer, file)) {
        log(Log::Error, "INTERNAL ERROR - FAILED TO READ statuses from 'SAMstatuses' FILE! ===> Starting with deafult "
                        "status 'enabled'");
        return false;
    }
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() != static_cast<size_t>(MaxStatusSlots)) {
        log(Log::Error,
            "INTERNAL ERROR - statuses found in 'SAMstatuses' file was: %d. Should be: %d ===> Starting with deafult "
            "status 'enabled'",
            static_cast<int>(text.size()), MaxStatusSlots);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_statuses = text;
    }
    log(Log::Info, "'SAMstatuses' file successfully read: %s", text.c_str());
    return true;
}

void SAMManager::initStatusFile()
{
    switch (writeStatusText(std::string(MaxStatusSlots, '1'))) {
    case 1:
        log(Log::Error, "INTERNAL ERROR - FAILED TO OPEN TO INIT 'SAMstatuses' FILE!");
        break;
    case 2:
        log(Log::Error, "INTERNAL ERROR - FAILED TO INIT 'SAMstatuses' FILE!");
        break;
    default:
        break;
    }
}

// --- SAM commands -------------------------------------------------------------------------------

Error SAMManager::executeSamCommand(int slot, int channel, const std::string& command,
                                    const nlohmann::json& parameters, nlohmann::json& output)
{
    const auto sam = findSAM(slot);
    if (!sam) return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized", nlohmann::json());

    if (command == "unlock") {
        if (!parameters.is_object() || !parameters.contains("key"))
            return Error(Error::InvalidParameter, "", nlohmann::json());
        std::shared_ptr<Key> key;
        try {
            key = Key::fromJson(parameters.at("key"));
        } catch (const std::exception&) {
            // Client text: refused as a bad parameter, never quoted (it may hold a key).
            return Error(Error::InvalidParameter, "", nlohmann::json());
        }
        if (!key) return Error(Error::InvalidParameter, "", nlohmann::json());
        if (Error result = unlockSAM(sam, key, UnlockAttempts)) return result;
        log(Log::Info, "\n%s", sam->info().toString().c_str());
        changed.emit(sam);
        return Error();
    }
    if (command == "personalize") return handlePersonalizeCmd(sam, parameters, output);
    if (command == "enable" || command == "disable") {
        const bool ok = command == "enable" ? handleEnableStatus(sam) : handleDisableStatus(sam);
        return ok ? Error() : Error(Error::DeviceIOError, "Internal Error", nlohmann::json());
    }
    const RemoteSamProvider remote = provider();
    const auto nfc = sam->nfcSam();
    if (nfc && remote.makeCommandServer) {
        if (auto server = remote.makeCommandServer(nfc)) return server->command(channel, command, parameters, output);
    }
    log(Log::Warning, "WARN: SAM command not supported in this build : %s", command.c_str());
    return Error(Error::SAMCommandNotSupported, "", nlohmann::json());
}

bool SAMManager::keyStoreFile(const std::string& name, std::string& path) const
{
    if (name.empty() || name.front() == '/') return false;
    for (size_t at = 0; at <= name.size();) {
        const size_t end = std::min(name.find('/', at), name.size());
        if (name.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    char* dir = ::realpath(m_config.samKeyStorePath().c_str(), nullptr);
    if (!dir) return false;
    const std::string root = dir;
    ::free(dir);
    // Symbolic links are followed: the file they reach must still be inside the directory.
    char* full = ::realpath((root + "/" + name).c_str(), nullptr);
    if (!full) return false;
    path = full;
    ::free(full);
    struct stat st {};
    return path.compare(0, root.size() + 1, root + "/") == 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error SAMManager::handlePersonalizeCmd(const std::shared_ptr<SAM>& sam, const nlohmann::json& args, nlohmann::json&)
{
    auto refused = [](const std::string& message) { return Error(Error::InvalidParameter, message, nlohmann::json()); };
    if (!args.is_object() || !args.contains("keys") || args.at("keys").is_null()) return refused("");
    const nlohmann::json& keys = args.at("keys");

    // A personalisation that did nothing must not answer success. Exception texts are not
    // passed on: they may quote key values.
    KeyStore store;
    if (keys.is_string()) {
        // A client names a file of the key-store directory, nothing else: the daemon may run
        // as root, and one answer for every refusal tells nothing of what exists elsewhere.
        const std::string name = keys.get<std::string>();
        const Error unusable = refused("Key store file not usable : " + name);
        std::string path;
        if (!keyStoreFile(name, path)) return unusable;
        try {
            if (!store.load(path)) return unusable;
        } catch (const std::exception&) {
            // Exception texts may quote key values.
            return unusable;
        }
        if (store.empty()) return unusable;
    } else {
        try {
            store.fromJson(keys);
        } catch (const std::exception&) {
            return refused("Malformed key in the key store JSON");
        }
        if (store.empty()) return refused("No key in the key store JSON");
    }
    return sam->personalize(0, store);
}

} // namespace RFID

namespace RFID {

// --- remote SAMs of other daemons ---------------------------------------------------------------

namespace {

// The lender's base topic: the topic up to the first occurrence of `part`, or all of it.
std::string topicPrefix(const std::string& topic, const std::string& part)
{
    return topic.substr(0, topic.find(part));
}

// TLS, or a broker on this machine: nothing on the network can read the requests.
bool protectedBroker(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        const std::string name = url.substr(0, scheme);
        if (name == "ssl" || name == "mqtts") return true;
    }
    std::string host = scheme == std::string::npos ? url : url.substr(scheme + 3);
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') <= 1) {
        host = host.substr(0, host.find(':'));
    }
    host = host.substr(0, host.find('/'));
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int mqttQos(MQTT::QoS qos)
{
    switch (qos) {
    case MQTT::AtLeastOnce: return 1;
    case MQTT::ExactlyOnce: return 2;
    default: return 0;
    }
}

bool isBorrowable(int type) { return type == NFC::SAM::Mifare || type == NFC::SAM::ZQ; }

} // namespace

void SAMManager::initMqtt()
{
    const Config::SAMServer server = m_config.samServer();
    if (!protectedBroker(server.broker))
        log(Log::Warning, "Remote SAM requests to %s travel unencrypted", server.broker.c_str());

    MQTT::Config config("", "MQTT");
    config.setBase("");
    config.setUrl(server.broker);
    config.setUsername(server.username);
    config.setPassword(server.password);
    // Status payloads are large and requests may carry key material: neither is logged.
    config.setLogSubscriptions(false);
    config.setLogPayload(false);
    m_mqtt->setConfig(config);
    m_mqtt->start();

    // The handlers hold the gate, not the manager: the client may deliver after the manager is
    // gone.
    const auto gate = m_gate;
    auto guarded = [this, gate](void (SAMManager::*handler)(const MQTT::Message&)) {
        return [this, gate, handler](const MQTT::Message& message) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->open) (this->*handler)(message);
        };
    };
    for (const auto& topic : server.topics) {
        const std::string status = topic + "/status";
        log(Log::Info, "Subscribing to : %s", status.c_str());
        m_mqtt->subscribeCommand(status, guarded(&SAMManager::handleRfidStatusMessage), true);
        const std::string removedTopic = topic + "/sam/removed";
        log(Log::Info, "Subscribing to : %s", removedTopic.c_str());
        m_mqtt->subscribeCommand(removedTopic, guarded(&SAMManager::handleRfidRemovedMessage), true);
    }
}

void SAMManager::handleRfidStatusMessage(const MQTT::Message& message)
{
    log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", mqttQos(message.qos),
        message.retained == MQTT::Retain ? 1 : 0, message.topic.c_str());
    const std::string prefix = topicPrefix(message.topic, "/status");
    try {
        const nlohmann::json status = nlohmann::json::parse(message.payload);
        // A lender that went away leaves its will, {"service": false}: what it lent is gone.
        if (status.is_object() && status.contains("service") && status.at("service").is_boolean() &&
            !status.at("service").get<bool>()) {
            for (const auto& sam : sams()) {
                if (lenderOf(sam) != prefix) continue;
                log(Log::Warning, "Removing the SAM : %s", sam->info().uid.c_str());
                if (removeSAM(sam)) removed.emit(sam);
            }
            return;
        }
        const nlohmann::json device = status.is_object() ? status.value("device", nlohmann::json()) : nlohmann::json();
        if (!device.is_object() || !device.contains("sams") || !device.at("sams").is_array()) return;
        const RemoteSamProvider remote = provider();

        for (const auto& element : device.at("sams")) {
            const int type = element.at("type").get<int>();
            if (!isBorrowable(type)) {
                log(Log::Debug, "Found SAM is not a MIFARE/ZQ SAM. Skipping : %d", type);
                continue;
            }
            const std::string uid = element.at("uid").get<std::string>();
            const bool enabled = element.at("enabled").get<bool>();
            if (findSAM(uid)) {
                log(Log::Debug, "Found SAM already exists. Skipping : %s", uid.c_str());
                checkUpdateRemoteStatus(uid, enabled);
                continue;
            }
            // The whole description comes from the element, template included: asking the
            // lender for it here would wait for a reply that only this thread can deliver.
            SAM::Info info;
            info.fromJson(element);
            const auto nfc = remote.makeAdapter ? remote.makeAdapter(m_mqtt, prefix, element) : nullptr;
            if (!nfc) {
                log(Log::Warning, "WARN: No remote SAM of type %d in this build. Skipping : %s", type, uid.c_str());
                continue;
            }
            info.type = nfc->type();
            // Enabled unless this slot number's status says otherwise (addSAM applies it); the
            // lender's flag takes effect with its next status.
            info.enabled = true;
            const auto sam = std::make_shared<SAM>(nfc, info);
            std::shared_ptr<SAM> local;
            if (!addRemoteSAM(sam, prefix, local)) {
                log(Log::Warning, "WARN: Remote SAM %s (%s) not added: slot #%d holds SAM %s of this reader",
                    uid.c_str(), prefix.c_str(), info.slot, local->info().uid.c_str());
                continue;
            }
            log(Log::Info, "Found Remote SAM : %s (%s)", uid.c_str(), prefix.c_str());
            added.emit(sam);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
    }
}

void SAMManager::checkUpdateRemoteStatus(const std::string& uid, bool enabled)
{
    for (const auto& sam : sams()) {
        if (sam->info().uid != uid || sam->isEnabled() == enabled) continue;
        const int slot = sam->info().slot;
        // Memory only: the file records this reader's own choices.
        if (slot >= 0 && slot < MaxStatusSlots) setStatus(slot, enabled);
        sam->setStatus(enabled);
        changed.emit(sam);
    }
}

void SAMManager::handleRfidRemovedMessage(const MQTT::Message& message)
{
    log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", mqttQos(message.qos),
        message.retained == MQTT::Retain ? 1 : 0, message.topic.c_str());
    const std::string prefix = topicPrefix(message.topic, "/sam/removed");
    try {
        const nlohmann::json removal = nlohmann::json::parse(message.payload);
        const int type = removal.at("type").get<int>();
        if (!isBorrowable(type)) {
            log(Log::Debug, "Found SAM is not a MIFARE/ZQ SAM. Skipping : %d", type);
            return;
        }
        const std::string uid = removal.at("uid").get<std::string>();
        const auto sam = findSAM(uid);
        if (!sam) {
            log(Log::Debug, "SAM already removed : %s", uid.c_str());
            return;
        }
        // Only the lender takes back what it lent: a SAM of this reader, or one lent by another
        // daemon, stays.
        if (lenderOf(sam) != prefix) {
            log(Log::Debug, "SAM not borrowed from %s. Keeping : %s", prefix.c_str(), uid.c_str());
            return;
        }
        log(Log::Warning, "Removing the SAM : %s", uid.c_str());
        if (removeSAM(sam)) removed.emit(sam);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
    }
}

} // namespace RFID
