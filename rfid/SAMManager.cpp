#include "rfid/SAMManager.h"

#include "String.h"
#include "nfc/NFCReader.h"
#include "nfc/NFCSam.h"
#include "rfid/DeploymentKeys.h"
#include "rfid/Key.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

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

} // namespace

void SAMManager::setRemoteSamProvider(RemoteSamProvider remote)
{
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(remote);
}

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config)
    : m_reader(std::move(reader)), m_mqtt("", "MQTT"), m_config(config),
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

SAMManager::~SAMManager() = default;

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

void SAMManager::saveKeyCache()
{
    // A file that did not load (a wrong cipher-key setting, say) may still hold the only copy
    // of unlock keys: keep it aside rather than write over it.
    if (m_keyCacheUnreadable) {
        m_keyCacheUnreadable = false;
        if (std::rename(KeyCacheFile, KeyCacheBadFile) == 0)
            log(Log::Warning, "WARN: Unreadable key cache kept as '%s'", KeyCacheBadFile);
    }
    m_keyCache.save(KeyCacheFile);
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
    const int slot = sam->info().slot;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sams.count(slot)) log(Log::Warning, "SAM already exists. Overwritting.");
    log(Log::Info, "\n%s", sam->info().toString().c_str());
    m_sams[slot] = sam;
    if (statusDisabled(slot)) {
        log(Log::Warning, "The SAM was found disabled ===> Update SAM status to 'disabled'");
        sam->setStatus(false);
    }
}

void SAMManager::removeSAM(const std::shared_ptr<SAM>& sam)
{
    if (!sam) return;
    const int slot = sam->info().slot;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sams.erase(slot);
}

// --- probing and unlocking ----------------------------------------------------------------------

void SAMManager::probe()
{
    for (const auto& sam : sams()) {
        if (sam->check()) continue;
        removeSAM(sam);
        removed.emit(sam);
    }
    for (int slot = 0; slot < m_slotCount; ++slot) {
        if (isSamPresent(slot)) continue;
        if (auto sam = initializeSAM(slot)) {
            addSAM(sam);
            added.emit(sam);
        }
    }
    // Borrowing SAMs of other daemons is not built yet: say so once instead of starting a client.
    if (!m_config.samServer().broker.empty() && !m_mqtt.isRunning() && !m_remoteWarned) {
        m_remoteWarned = true;
        log(Log::Warning, "WARN: Remote SAMs are not part of this build: the SAM server setting is not used");
    }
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

Error SAMManager::handleAutoPersonalize(const std::shared_ptr<SAM>&)
{
    log(Log::Warning, "WARN: SAM personalization is not part of this build. Going on without it.");
    return Error();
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
    if (command == "personalize") {
        log(Log::Warning, "WARN: SAM personalization is not part of this build");
        return Error(Error::SAMCommandNotSupported, "", nlohmann::json());
    }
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

} // namespace RFID
