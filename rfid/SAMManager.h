#pragma once

#include "Client.h"
#include "Log.h"
#include "Signal.h"
#include "rfid/Config.h"
#include "rfid/Error.h"
#include "rfid/KeyStore.h"
#include "rfid/SAM.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace NFC {
class Reader;
class SAM;
} // namespace NFC

namespace RFID {

/// Runs the named SAM commands (beyond unlock, personalize, enable and disable) on one SAM.
class SamCommandServer {
public:
    virtual ~SamCommandServer() = default;
    /// 305 for a name it does not serve, 306 for a missing argument, 304 for a failing SAM.
    virtual Error command(int channel, const std::string& name, const nlohmann::json& args,
                          nlohmann::json& result) = 0;
};

/// What the SAM manager needs of remote SAM sharing, registered once at start-up by the part
/// of the program that has it. Without it the manager serves local SAMs only.
struct RemoteSamProvider
{
    /// The adapter for one element of a lending daemon's status "sams" (types 1 and 4), talking
    /// to the owner at the topic prefix through the manager's client, which the adapter keeps
    /// (a reader may hold the SAM after the manager is gone). Null for a kind without one.
    std::function<std::shared_ptr<NFC::SAM>(const std::shared_ptr<MQTT::Client>&, const std::string& prefix,
                                            const nlohmann::json& element)>
        makeAdapter;
    /// A command server over a SAM (local or adapter); null when there is none for its kind.
    std::function<std::unique_ptr<SamCommandServer>(const std::shared_ptr<NFC::SAM>&)> makeCommandServer;
};

/// Owner of the SAMs of the reader's slots and of SAMs lent by other daemons. Keeps the
/// reference to the configuration it is given.
///
/// Files in the working directory: "ks.dat", the enciphered cache of unlock keys, and
/// "SAMstatuses", one '1' (enabled) or '0' per slot 0 to 9. The built-in key table and the
/// statuses are held once per process; the first manager of the process reads the file.
///
/// Threads: everything runs on the card manager's thread except the handlers of the SAM
/// server's messages, which run on its client's delivery thread. That thread also delivers
/// the replies to remote SAM commands, so the handlers never send a request and never wait
/// for the manager thread. The slot map alone is guarded, and its mutex is never held while a
/// SAM is called, a file is written or a signal is emitted.
class SAMManager {
public:
    static constexpr int MaxStatusSlots = 10;

    Signal<std::shared_ptr<SAM>> added;
    Signal<std::shared_ptr<SAM>> removed;
    Signal<std::shared_ptr<SAM>> changed;

    SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config);
    SAMManager(const SAMManager&) = delete;
    SAMManager& operator=(const SAMManager&) = delete;
    ~SAMManager();

    /// Set once at start-up, before the first manager is built.
    static void setRemoteSamProvider(RemoteSamProvider provider);

    /// Drops SAMs that stopped answering, brings up the SAM of every reader slot without a SAM
    /// of its own (one found there replaces a remote SAM with that number), starts the client
    /// for remote SAMs when a SAM server is configured.
    void probe();
    /// All SAMs, local and remote, in ascending slot order.
    std::vector<std::shared_ptr<SAM>> sams();
    /// One entry per reader slot, true where a SAM is held.
    std::vector<bool> slots();
    /// Empty when the slot holds none.
    std::shared_ptr<SAM> sam(int slot);
    std::shared_ptr<SAM> findSAM(int slot);
    /// The first SAM, in slot order, whose UID is the text.
    std::shared_ptr<SAM> findSAM(const std::string& uid);
    void addSAM(const std::shared_ptr<SAM>& sam);
    /// Takes the SAM out of its slot, if the slot still holds that very SAM; false otherwise.
    bool removeSAM(const std::shared_ptr<SAM>& sam);

    // Borrowing the SAMs of other daemons.
    /// Configures and starts the client on the SAM server's broker and subscribes the status
    /// and removal topics of every configured lender topic.
    void initMqtt();
    /// A lender's retained status: its MIFARE and ZQ SAMs become remote SAMs.
    void handleRfidStatusMessage(const MQTT::Message& message);
    /// A lender's "sam/removed": the remote SAM borrowed from it goes.
    void handleRfidRemovedMessage(const MQTT::Message& message);
    /// Follows the enabled flag a lender's status gives for the SAM with the UID.
    void checkUpdateRemoteStatus(const std::string& uid, bool enabled);
    /// The lender topic prefix a remote SAM was borrowed from; empty for a local SAM.
    std::string lenderOf(const std::shared_ptr<SAM>& sam);
    std::shared_ptr<MQTT::Client> remoteClient() const { return m_mqtt; }

    Error enableSam(int slot);
    Error disableSam(int slot);
    Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& parameters,
                            nlohmann::json& output);

    // The steps of probing, open to tests.
    std::shared_ptr<SAM> initializeSAM(int slot);
    std::shared_ptr<SAM> turnOnSAM(int slot);
    /// Up to `attempts` unlocks with the key; success caches it under the SAM's slot.
    Error unlockSAM(const std::shared_ptr<SAM>& sam, const std::shared_ptr<Key>& key, int attempts);
    bool isPersonalizationRequired(const std::shared_ptr<SAM>& sam);
    /// Fetches the key server's personalisation files, then personalises the SAM with every
    /// local one in turn; the answer is the last personalisation's (0 when none ran).
    Error handleAutoPersonalize(const std::shared_ptr<SAM>& sam);
    /// The key server's files for the configured template into the directory (files 0600, a
    /// directory made here 0700); true when the listing and every download succeeded.
    bool downloadFromHsm(const std::string& localPath);
    /// The client's "personalize": "keys" a key-store path or the keys as JSON.
    // The file of the key-store directory that a client names: a relative name without "..",
    // which (links followed) stays inside the directory and is a regular file. Its full path.
    bool keyStoreFile(const std::string& name, std::string& path) const;
    Error handlePersonalizeCmd(const std::shared_ptr<SAM>& sam, const nlohmann::json& args, nlohmann::json& result);
    void loadKeys();
    bool handleEnableStatus(const std::shared_ptr<SAM>& sam);
    bool handleDisableStatus(const std::shared_ptr<SAM>& sam);
    bool UpdateStatusFile(int slot, bool enabled);
    bool isLocalSAM() const;

    const KeyStore& keyCache() const { return m_keyCache; }
    int numberOfSlots() const { return m_slotCount; }
    int probeSlots();
    std::shared_ptr<SAM> activeSam();
    bool isSamPresent(int slot);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void log(Log::Level level, const std::string& text) const;

private:
    /// Adds a remote SAM unless its slot holds a local SAM, which it then names.
    bool addRemoteSAM(const std::shared_ptr<SAM>& sam, const std::string& prefix, std::shared_ptr<SAM>& local);
    /// Puts a local SAM into its slot; the remote SAM it displaced, if any.
    std::shared_ptr<SAM> addLocalSAM(const std::shared_ptr<SAM>& sam);
    /// With m_mutex held: logs, stores, applies the slot's remembered status.
    void putLocked(const std::shared_ptr<SAM>& sam);
    /// With m_mutex held.
    bool isRemoteLocked(const SAM* sam) const { return m_lenders.count(sam) != 0; }
    void checkReadStatusFile();
    bool loadStatusFromFile(std::FILE* file);
    void initStatusFile();
    bool handleStatus(const std::shared_ptr<SAM>& sam, bool enable);
    void loadKeyCache();
    bool saveKeyCache();

    std::shared_ptr<NFC::Reader> m_reader;
    KeyStore m_keyCache;
    std::map<int, std::shared_ptr<SAM>> m_sams;
    int m_activeSlot = -1;
    /// The client on the SAM server's broker; shared with the adapters of remote SAMs.
    std::shared_ptr<MQTT::Client> m_mqtt;
    Config& m_config;
    std::mutex m_mutex;
    /// Reader slots, counted once when made (on the manager thread): slots() is asked from
    /// client threads, which must not call the reader.
    int m_slotCount = 0;
    /// "ks.dat" was there but did not load: it is kept as "ks.dat.bad" before the first save.
    bool m_keyCacheUnreadable = false;
    /// The remote SAMs held, with the prefix of the lender of each; under m_mutex.
    std::map<const SAM*, std::string> m_lenders;
    /// Closed when the manager goes: a message handler already running finishes first, a later
    /// one does nothing. The client may outlive the manager (remote SAMs keep it).
    struct HandlerGate
    {
        std::mutex mutex;
        bool open = true;
    };
    std::shared_ptr<HandlerGate> m_gate = std::make_shared<HandlerGate>();
};

} // namespace RFID
