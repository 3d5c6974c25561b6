#pragma once

#include "Date.h"
#include "Log.h"
#include "nfc/NFCDriver.h"
#include "rfid/Error.h"

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace NFC {
class SAM;
class MifareSAM;
class ZQsam;
} // namespace NFC

namespace RFID {

class Key;
class KeyStore;

/// One SAM, in a slot of the reader or lent by another daemon; always held through a shared
/// pointer. Two operations on one SAM must never run at once (the channel guard changes the
/// shared NFC SAM's logical channel for the length of a call). The description alone has a
/// lock: client threads read it for the status while the manager thread unlocks, enables and
/// disables.
class SAM {
public:
    /// The SAM's description, also a wire format: other daemons read its JSON form back from
    /// the retained status.
    struct Info
    {
        int slot = 0;
        int type = 0; // NFC::SAM::Type
        bool unlocked = false;
        std::string templateName; // "template": the key store that personalised the SAM
        std::string uid;
        std::string atr;
        std::string vendor;
        std::string name;
        std::string version;
        Date production; // 1970-01-01 by default
        std::string batch;
        std::string mode;
        bool enabled = true;

        /// The 13 members, "production" as "%Y-%m-%d". The name and the template are raw SAM
        /// bytes: text that is not UTF-8 goes out with U+FFFD in place of the bad sequences (the
        /// fields themselves stay as read), so publishing a status can never throw.
        nlohmann::json toJson() const;
        /// Reads the 13 members, all required: a missing one throws the JSON library's
        /// out-of-range error, a wrong type its type error; fields read before stay set.
        void fromJson(const nlohmann::json& value);
        /// The 16-line table the SAM manager logs.
        std::string toString() const;
    };

    /// Restores the SAM's logical channel when it goes, on every path out of a call.
    class SAMChannelInitializer {
    public:
        SAMChannelInitializer(std::shared_ptr<NFC::SAM> sam, int channel);
        ~SAMChannelInitializer();
        SAMChannelInitializer(const SAMChannelInitializer&) = delete;
        SAMChannelInitializer& operator=(const SAMChannelInitializer&) = delete;

    private:
        std::shared_ptr<NFC::SAM> m_sam;
        uint8_t m_previous;
    };

    /// Wraps the SAM and reads its description (version, template) from it.
    explicit SAM(std::shared_ptr<NFC::SAM> sam);
    /// Wraps a SAM whose description is known already (a SAM lent by another daemon, as its
    /// owner's status describes it): nothing is asked of the SAM.
    SAM(std::shared_ptr<NFC::SAM> sam, Info info);
    virtual ~SAM();

    /// A copy of the description with `unlocked` taken from the SAM as it is now.
    Info info() const;
    /// True while the SAM answers.
    bool check();
    /// The ZQ SAM when this is one, else the MIFARE SAM; empty when neither.
    std::shared_ptr<NFC::SAM> nfcSam();
    /// One unlock attempt on the given logical channel with the key: host authentication or
    /// LockUnlock on a MIFARE SAM, selection of its application on a ZQ SAM.
    Error unlock(int cla, std::shared_ptr<Key> key);
    void setStatus(bool enabled);
    bool isEnabled() const;
    /// Key A of 16 or 24 bytes.
    static bool isValidKey(const std::shared_ptr<Key>& key);
    /// Logs the key-entry table (MIFARE SAMs only; key values are never read).
    void printKeySettings();

    // The steps of the operations above, open to personalisation and to tests.
    Info readMifareSamInfo();
    Info readZQsamInfo();
    /// The ATR's historical bytes as characters; "unknown" for an empty ATR.
    static std::string historicalBytesFromAtr(const NFC::Bytes& atr);
    /// The key-store name kept in the limits of KUC entries 12 to 15; "Unknown" when the SAM
    /// holds none, "" when an entry cannot be read.
    std::string readTemplStr();
    /// Writes the store's name (cut or NUL-padded to 16) into KUC entries 12 to 15, first
    /// authenticating with the store's "MSK" unless `current` already is that key object.
    Error writeTemplStr(const KeyStore& store, std::shared_ptr<Key>& current);

    /// Writes the store's whole key set and its name (the template) into a MIFARE SAM on the
    /// logical channel: the AV3 flow for a SAM in AV3 mode, else the AV2 flow, which first
    /// switches a SAM as delivered (AV1 mode) to AV2 mode. A key "cur/MSK" is the master key
    /// the SAM holds now; it is used to authenticate and never written. Every key to be written
    /// needs keys A, B and C of 16 bytes (306 otherwise, before anything is sent). Whatever
    /// the outcome, the description is read again and the SAM counts as enabled. Nothing is
    /// undone after a failure: entries already written stay.
    Error personalize(int channel, const KeyStore& store);
    Error personalizeAV2(int channel, const KeyStore& store, std::shared_ptr<Key> currentMaster);
    Error personalizeAV3(int channel, const KeyStore& store, std::shared_ptr<Key> currentMaster);
    /// Writes the store's keys from the start position on, in ascending position; each is
    /// written after authenticating with the key the SAM's entry names as its change key
    /// (unless `current` already has that position). `current` follows the authentications.
    Error changeKeys(const KeyStore& store, int start, std::shared_ptr<Key>& current);
    bool isUnlockKey(const Key& key);
    int unlockMifareSAM(int cla, const Key& key);
    int unlockZQsam();

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    void setUnlocked(bool unlocked);
    /// Host authentication with the key's A value, entry and version.
    int authenticateWith(const Key& key);
    /// The last step of personalising a SAM that was switched or activated: authenticates with
    /// the master key unless it is current (logging the flow's own line), then locks the SAM.
    Error lockWithMaster(const std::shared_ptr<Key>& master, const std::shared_ptr<Key>& current,
                         const char* authenticationLine);
    int slot() const;

    mutable std::mutex m_infoMutex; // guards m_info, never held while the SAM is called
    Info m_info;
    std::shared_ptr<NFC::MifareSAM> m_mifareSam;
    std::shared_ptr<NFC::ZQsam> m_zqSam;
};

} // namespace RFID
