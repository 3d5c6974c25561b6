#pragma once

#include "Client.h"
#include "nfc/MifareSAM.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace RFID {

/// A MIFARE SAM lent by another daemon. It has no channel of its own: every SAM command
/// becomes one request to the owner (see RemoteSamRpc) on the SAM manager's client, and the
/// owner's answer is the command's status. Slot, ATR, unlocked state and version are read
/// from the owner's status element, taken once at construction.
///
/// Holds the client, so that a call after the SAM manager is gone (a reader still holding
/// the SAM) answers "no reply" instead of touching a dead client. No locks: the members never
/// change after construction; a remote command blocks its caller up to the reply time-out.
class MqttAdapter : public NFC::MifareSAM {
public:
    /// `samInfo` is one element of the owner's status "sams"; an "atr" that is not hex text
    /// throws the hex decoder's error.
    MqttAdapter(std::shared_ptr<MQTT::Client> client, std::string prefix, nlohmann::json samInfo);

    // Answered from the status element.
    int slot() const override;
    int type() const override;
    const NFC::Bytes& atr() const override;
    /// Whether the client runs and is connected to the broker.
    bool check() override;
    bool setDefaultPPS() override;
    /// There is no line to the SAM to negotiate: false.
    bool setPPS(Protocol protocol, const uint8_t* pps1) override;
    bool unlocked() const override;
    ErrorCode getVersion(Version& version) override;

    // Sent to the owner.
    ErrorCode getKeyEntry(int keyNo, KeyEntry& entry) override;
    ErrorCode getKUCEntry(int refNo, KUCEntry& entry) override;
    ErrorCode getRandom(int& value) override;
    /// Not sent: see the source.
    ErrorCode lockUnlock(const NFC::Bytes& key, uint8_t keyNo, uint8_t keyVer, bool switchToAV2, bool lock) override;
    ErrorCode authenticateHost(const NFC::Bytes& key, uint8_t keyNo, uint8_t keyVer) override;
    ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const NFC::Bytes& divInput) override;
    ErrorCode loadInitVector(const NFC::Bytes& iv) override;
    ErrorCode killAuthentication() override;
    ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const NFC::Bytes& encRndB,
                                    const NFC::Bytes& divInput, NFC::Bytes& out, uint8_t keyVer) override;
    ErrorCode authenticatePICCPart2(const NFC::Bytes& piccAnswer) override;
    ErrorCode generateMAC(const NFC::Bytes& data, NFC::Bytes& mac, uint8_t macLength) override;
    ErrorCode verifyMAC(const NFC::Bytes& data, uint8_t macLength) override;
    ErrorCode decipherData(const NFC::Bytes& cipher, NFC::Bytes& plain, uint64_t plainSize) override;
    ErrorCode encipherData(const NFC::Bytes& plain, NFC::Bytes& cipher, int offset) override;
    ErrorCode decipherOfflineData(const NFC::Bytes& cipher, NFC::Bytes& plain) override;
    ErrorCode encipherOfflineData(const NFC::Bytes& plain, NFC::Bytes& cipher) override;
    ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                            uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const NFC::Bytes& divInput,
                            NFC::Bytes& cryptogram) override;
    ErrorCode changeKUCEntry(int refNo, const KUCEntry& entry) override;
    ErrorCode changeKUCEntry(int refNo, const NFC::Bytes& data) override;
    // changeKeyEntry, changeKeyEntryAV1Mode, authenticateHostAV1mode and
    // decipherOfflineDataWhole have no remote form: the base, without a channel, fails them
    // and sends nothing.

    /// One request to the owner; `response` gets the reply's data on status 0 only.
    int executeRpc(const nlohmann::json& request, nlohmann::json& response);
    int executeRpc(const nlohmann::json& request);

    // The data of a successful reply read into an operation's output: 0x6F00 for data that
    // does not hold what the output needs (the output is then untouched). Never throw.
    static ErrorCode readBytes(const nlohmann::json& data, NFC::Bytes& out);
    static ErrorCode readKeyEntry(const nlohmann::json& data, KeyEntry& entry);
    static ErrorCode readKUCEntry(const nlohmann::json& data, KUCEntry& entry);
    static ErrorCode readRandom(const nlohmann::json& data, int& value);
    /// An owner's status as a SAM status: -1 arrives as 0xFFFF, none reads as success.
    static ErrorCode status(int rpcStatus);

    const std::string& prefix() const { return m_prefix; }
    const nlohmann::json& info() const { return m_info; }

private:
    nlohmann::json request(const char* command, nlohmann::json args) const;
    /// A request whose answer is hex text: `out` gets its bytes on success.
    ErrorCode bytesCommand(const char* command, nlohmann::json args, NFC::Bytes& out);
    ErrorCode plainCommand(const char* command, nlohmann::json args);

    std::shared_ptr<MQTT::Client> m_client;
    std::string m_prefix;
    nlohmann::json m_info;
    NFC::Bytes m_remoteAtr;
};

} // namespace RFID
