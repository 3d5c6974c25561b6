#pragma once

#include "Client.h"
#include "nfc/ZQsam.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace RFID {

/// A ZQ SAM lent by another daemon. It has no channel of its own: each card operation becomes
/// one request to the owner (see RemoteSamRpc) on the SAM manager's client, and the owner's
/// answer is the operation's status. Slot, ATR, unlocked state and version come from the
/// owner's status element, taken once at construction.
///
/// The operations without a remote form (PPS, selection, the signatures and certificates, bulk
/// encipherment and the SAM's administration) are the base's: without a channel they answer
/// 0xFF01 (false for the PPS) and send nothing.
///
/// Holds the client, so that a call after the SAM manager is gone answers "no reply" instead of
/// touching a dead client. No locks: the members never change after construction; a remote
/// operation blocks its caller up to the reply time-out.
class ZQMqttAdapter : public NFC::ZQsam {
public:
    /// `samInfo` is one element of the owner's status "sams"; an "atr" that is not hex text
    /// throws the hex decoder's error.
    ZQMqttAdapter(std::shared_ptr<MQTT::Client> client, std::string prefix, nlohmann::json samInfo);

    // Answered from the status element.
    /// -1 (no SAM of the owner) for an element without a usable "slot".
    int slot() const override;
    int type() const override;
    const NFC::Bytes& atr() const override;
    /// Whether the client runs and is connected to the broker.
    bool check() override;
    bool unlocked() const override;
    /// Always 0; a record left as passed when a value has another JSON type.
    ErrorCode getVersion(Version& version) override;

    // Sent to the owner. An output is replaced only by an answer of the length the local SAM
    // guarantees (else 0xFF02).
    ErrorCode authenticatePICCPart1(uint8_t key, const NFC::Bytes& rndB, const NFC::Bytes& divinput,
                                    uint8_t IDcenter, uint8_t VKSETissuer, NFC::Bytes& out) override;
    ErrorCode authenticatePICCPart2(const NFC::Bytes& encRndAI) override;
    ErrorCode initSAMforCardReload(uint8_t key, const NFC::Bytes& rndB, const NFC::Bytes& divinput,
                                   uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, NFC::Bytes& out) override;
    ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const NFC::Bytes& divinput,
                                    const NFC::Bytes& transCnt, const NFC::Bytes& balanceOrPriceAmt,
                                    const NFC::Bytes& encRndAI, const NFC::Bytes& nativeCMD,
                                    NFC::Bytes& out) override;
    ErrorCode verifyMAC(const NFC::Bytes& data) override;
    ErrorCode generateMACforReload(const NFC::Bytes& data, NFC::Bytes& mac) override;
    ErrorCode generateMAC(const NFC::Bytes& data, NFC::Bytes& mac) override;
    ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
                                 const NFC::Bytes& issueDate, const NFC::Bytes& issueCert) override;
    ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& IDep,
                                 bool encrypt, const NFC::Bytes& encDecData, NFC::Bytes& out) override;
    ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                               const NFC::Bytes& uid, const NFC::Bytes& counter, const NFC::Bytes& plainData,
                               NFC::Bytes& out) override;
    ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
                               const NFC::Bytes& counter, const NFC::Bytes& encData, NFC::Bytes& out) override;
    ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                const NFC::Bytes& uid, const NFC::Bytes& passPrice, const NFC::Bytes& remainValue,
                                const NFC::Bytes& plainData, NFC::Bytes& out) override;
    ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const NFC::Bytes& uid,
                                const NFC::Bytes& counter, const NFC::Bytes& encData, NFC::Bytes& out) override;
    /// The record changes only when the answer holds all five counters (else 0xFF01).
    ErrorCode getSAMbalance(SAMbalanceData& data) override;

    /// One request to the owner; `response` gets the reply's data on status 0 only.
    int executeRpc(const nlohmann::json& request, nlohmann::json& response);
    int executeRpc(const nlohmann::json& request);

    /// The data of a successful reply read into an output of `expected` bytes: 0x6F00 for data
    /// that is not hex text, 0xFF02 for another length; `out` changes only on success.
    static ErrorCode readBytes(const nlohmann::json& data, size_t expected, NFC::Bytes& out);
    /// The five counters: 0xFF01 when one is missing, 0x6F00 for a value that is no number.
    static ErrorCode readBalance(const nlohmann::json& data, SAMbalanceData& balance);

    const std::string& prefix() const { return m_prefix; }
    const nlohmann::json& info() const { return m_info; }

private:
    nlohmann::json request(const char* command, nlohmann::json args) const;
    ErrorCode bytesCommand(const char* command, nlohmann::json args, size_t expected, NFC::Bytes& out);
    ErrorCode plainCommand(const char* command, nlohmann::json args);

    std::shared_ptr<MQTT::Client> m_client;
    std::string m_prefix;
    nlohmann::json m_info;
    NFC::Bytes m_remoteAtr;
};

} // namespace RFID
