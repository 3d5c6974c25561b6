#pragma once

#include "nfc/NFCSam.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace NFC {

/// Client of the integrator's ZQ SAM in a contact slot, speaking T=0 (and APDUs for bulk
/// encipherment). It holds no keys and no session: the cryptography happens in the SAM.
///
/// Every command returns an `ErrorCode`: 0, the SAM's status word SW1 SW2 when it is not the
/// one the command expects, or one of the own codes below. Only the expected status word is
/// success: 00 00, which no SAM sends, is an exchange without usable answer (0xFF01). A record
/// is filled only from an answer of its exact length, else 0xFF02. Outputs are written on success;
/// the card-facing commands (authentication, reload, MACs, Ultralight data) read their GET
/// RESPONSE answer straight into the caller's output, so it holds the answer even when its
/// length is then judged wrong.
///
/// Arguments whose lengths do not add up to the length byte of the command are refused with a
/// locally made 0x6700 before anything is sent: a T=0 header whose P3 disagrees with the data
/// that follow it leaves the slot out of step.
///
/// The order of the virtual operations is a contract with the remote-SAM adapter: new
/// operations go after the last one.
class ZQsam : public SAM {
public:
    using ErrorCode = int;
    enum : int {
        TransmitFailed = 0xFF01, // the channel returned false, or an answer with status word 00 00
        WrongSize = 0xFF02,      // the answer data have another length than the command expects
        WrongLength = 0x6700,    // made here too: argument lengths that do not fit the command
        WrongP1P2 = 0x6A86,      // made here too: a parameter that selects no command variant
    };

    /// The ATR by which the reader recognises a ZQ SAM.
    static const Bytes ExpectedATR;

    /// The SAM's answer to the selection of its application (81 bytes; the offsets are those
    /// of the answer). The fields nobody reads are kept as received.
    struct SAMinfo
    {
        uint8_t info4 = 0, info5 = 0, info6 = 0;
        uint8_t batchNo = 0;        // 7
        Bytes uid;                  // 8-15
        Bytes productionDate;       // 16-19, BCD: year (four digits), month, day
        Bytes info20;               // 20-23
        uint8_t mode = 0;           // 24
        Bytes info25, info29, info33, info37, info41, info45, info49, info53, info57;
        uint8_t info71 = 0;
        Bytes info72, info76;
        uint8_t info80 = 0;
    };

    struct Version
    {
        Bytes uid;
        uint8_t major = 0, minor = 0;
        uint8_t productionDay = 0, productionMonth = 0;
        uint8_t productionYear = 0; // years after 2000
        Bytes batchNo;
        Bytes mode;
    };

    struct SAMbalanceData
    {
        uint32_t samTransSN = 0;
        uint32_t valueBal = 0;
        uint32_t countBal = 0;
        uint32_t daysBal = 0;
        uint32_t minutesBal = 0;
    };

    /// Answer of `initializeSAM`; which fields an answer holds depends on the operation.
    struct SAMinitData
    {
        uint8_t issuerId = 0, keyVer = 0, algoId = 0, keyType = 0, samType = 0;
        Bytes samId;       // 8
        Bytes sign1;       // 4
        uint32_t transSeq = 0;
        Bytes randomNum;   // 8
        uint8_t authRequired = 0;
        uint32_t authMaxCnt = 0;
    };

    /// The SAM's record of its last load or unload (51 bytes).
    struct LastLoadRec
    {
        uint8_t transType = 0, transSubType = 0;
        uint32_t samTransSN = 0, hostTransSN = 0;
        uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
        uint32_t transValueBal = 0, transCountBal = 0, transDaysBal = 0, transMinutesBal = 0;
        Bytes date; // 7, BCD date and time
        uint8_t keyVer = 0, algoId = 0;
    };

    /// Answer of `initReloadSAM` (115 bytes).
    struct SAMinitReloadData
    {
        uint8_t issuerId = 0, keyVer = 0, algoId = 0;
        Bytes samId; // 8
        uint32_t samTransSN = 0;
        uint32_t valueBal = 0, valueMaxBal = 0;
        uint32_t countBal = 0, countMaxBal = 0;
        uint32_t daysBal = 0, daysMaxBal = 0;
        uint32_t minutesBal = 0, minutesMaxBal = 0;
        uint8_t transSubType = 0;
        Bytes sign1; // 4
        LastLoadRec lastLoadRec;
        Bytes slLlog; // 4
        Bytes random; // 8
    };

    /// Request of `reloadSAM` (39 bytes as sent).
    struct SAMreloadReq
    {
        uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
        uint32_t hostTransSN = 0;
        Bytes date;       // 7
        Bytes sign2;      // 4
        Bytes hostRandom; // 8
    };

    /// Answer of `reloadSAM` (67 bytes).
    struct SAMreloadResp
    {
        uint8_t transType = 0, loadType = 0;
        Bytes samId; // 8
        uint32_t samTransSN = 0, hostTransSN = 0;
        uint32_t valueBal = 0, countBal = 0, daysBal = 0, minutesBal = 0;
        uint32_t transValueBal = 0, transCountBal = 0, transDaysBal = 0, transMinutesBal = 0;
        Bytes date; // 7
        uint8_t keyVer = 0, algoId = 0;
        Bytes signInd; // 4
        Bytes sign3;   // 4
    };

    /// An empty channel makes the base of a remote-SAM adapter: it sends nothing, and the
    /// operations its subclass does not replace answer 0xFF01 (false for check and PPS).
    ZQsam(std::shared_ptr<ISO7816> channel, const Bytes& atr);

    // Slots 5 to 7 (of NFC::SAM).
    /// True when the SAM gives its host serial number.
    bool check() override;
    /// PPS to T=0 at Fi/Di 0x18, then the matching slot settings. The PPS answer is not
    /// compared with the request.
    bool setDefaultPPS() override;

    // Slot 8 onward.
    /// This object once selected the SAM's application; never cleared, checked by nothing.
    virtual bool unlocked() const { return m_unlocked; }
    virtual ErrorCode selectFile(SAMinfo& info);
    /// Application version, then a fresh selection for UID, production date, batch and mode
    /// (`batchNo` and `mode` are appended to).
    virtual ErrorCode getVersion(Version& version);
    virtual ErrorCode getIssuerKeyVersion(Bytes& versions);
    virtual ErrorCode getHostSN(Bytes& serial);

    virtual ErrorCode authenticatePICCPart1(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                            uint8_t VKSETissuer, Bytes& out);
    /// With 8 zero bytes: abandons a started authentication.
    virtual ErrorCode authenticatePICCPart2(const Bytes& encRndAI);
    virtual ErrorCode initSAMforCardReload(uint8_t key, const Bytes& rndB, const Bytes& divinput, uint8_t IDcenter,
                                           uint8_t VKSETissuer, uint8_t trt, Bytes& out);
    /// `divinput`, `transCnt` and `balanceOrPriceAmt` together are 16 bytes.
    virtual ErrorCode debitSAMforCardReload(uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt, const Bytes& divinput,
                                            const Bytes& transCnt, const Bytes& balanceOrPriceAmt,
                                            const Bytes& encRndAI, const Bytes& nativeCMD, Bytes& out);
    virtual ErrorCode verifyMAC(const Bytes& data);
    virtual ErrorCode generateMACforReload(const Bytes& data, Bytes& mac);
    virtual ErrorCode generateMAC(const Bytes& data, Bytes& mac);
    virtual ErrorCode getSAMsign(uint8_t b1, uint8_t b2, uint8_t b3, const Bytes& data1, const Bytes& data2,
                                 const Bytes& data3, const Bytes& data4, Bytes& out);
    virtual ErrorCode checkIssueCertUL48(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                         const Bytes& issueDate, const Bytes& issueCert);
    /// `IDep` is 8 bytes.
    virtual ErrorCode encryptDecryptData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& IDep,
                                         bool encrypt, const Bytes& encDecData, Bytes& out);
    /// `cert` is replaced only by an answer of the right size.
    virtual ErrorCode generateIssuerCert(uint8_t b1, uint8_t b2, uint8_t b3, const Bytes& data, Bytes& cert);
    virtual ErrorCode encryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                       const Bytes& uid, const Bytes& counter, const Bytes& plainData, Bytes& out);
    virtual ErrorCode decryptTpassData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                       const Bytes& counter, const Bytes& encData, Bytes& out);
    virtual ErrorCode encryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, uint8_t trt,
                                        const Bytes& uid, const Bytes& passPrice, const Bytes& remainValue,
                                        const Bytes& plainData, Bytes& out);
    virtual ErrorCode decryptTvalueData(uint8_t IDkey, uint8_t IDcenter, uint8_t VKSETissuer, const Bytes& uid,
                                        const Bytes& counter, const Bytes& encData, Bytes& out);
    /// Frames of at most 248 bytes behind the 3-byte length; answers are appended to out.
    virtual ErrorCode decipherData(const Bytes& data, Bytes& out, uint64_t length);
    /// Frames of at most 246 bytes; answers are appended to out.
    virtual ErrorCode encipherData(const Bytes& data, Bytes& out, int p2);

    virtual ErrorCode initializeSAM(uint8_t operation, SAMinitData& data);
    /// One command per key; `keyData` holds 28 bytes per key. Key bytes never reach the trace.
    virtual ErrorCode addUpdateKeySet(bool add, bool issuerKey, uint8_t issuerId, const Bytes& samId, uint8_t algoId,
                                      uint8_t samType, uint8_t keyVer, uint8_t keyType, uint8_t keyNum,
                                      const Bytes& keyData, Bytes& out);
    virtual ErrorCode updateParameter(const Bytes& samId, uint8_t samType, const Bytes& paramId,
                                      const Bytes& paramValue, const Bytes& hostRandom, const Bytes& hostSN,
                                      const Bytes& sign2, Bytes& out);
    virtual ErrorCode initReloadSAM(bool load, uint8_t loadType, SAMinitReloadData& data);
    virtual ErrorCode reloadSAM(bool load, uint8_t loadType, const SAMreloadReq& request, SAMreloadResp& response);
    virtual ErrorCode updateIssuer(const Bytes& samId, uint8_t issuerId, const Bytes& sign2, Bytes& out);
    virtual ErrorCode onlineAuth(const Bytes& samId, const Bytes& hostRandom, const Bytes& sign2, Bytes& out);
    /// Counters read before a failure stay written.
    virtual ErrorCode getSAMbalance(SAMbalanceData& data);

    /// "(code in at least four lower-case hex digits) text".
    static std::string errorToStr(ErrorCode code);

    /// P2 of the DESFire reload commands by transaction type; 0xFF for none.
    uint8_t getP2transType(uint8_t trt) const;
    /// P2 of the Ultralight encryption commands by transaction type; 0xFF for none.
    uint8_t getP2transTypeUL(uint8_t trt) const;

protected:
    /// Command without data, answer of exactly `p3` bytes with 90 00.
    ErrorCode case2(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3, Bytes& answer);
    /// Command with data, no answer data, 90 00.
    ErrorCode case3(uint8_t ins, uint8_t p1, uint8_t p2, size_t p3, const Bytes& data);
    /// Command with data, answer announced by 61 `expected`, fetched into `out` by GET
    /// RESPONSE. An `expected` above 255 can never be announced.
    ErrorCode case4(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t p3, const Bytes& data, size_t expected,
                    Bytes& out);
    /// The first half of case 4: the command, and its status word against 61 `expected`.
    ErrorCode sendAnnounced(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, size_t p3, const Bytes& data,
                            size_t expected);
    /// GET RESPONSE of `length` bytes into `out`.
    ErrorCode getResponse(size_t length, Bytes& out);
    /// The result for a status word that is not the expected one: the status word itself,
    /// except 00 00, which would read as success.
    static ErrorCode unexpected(int sw);

    std::atomic<bool> m_unlocked{false};

private:
    // Answer decoders; each needs an answer of exactly the size its command expects (false
    // otherwise, record untouched).
    static bool decodeSAMinfo(const Bytes& answer, SAMinfo& info);
    static bool decodeSAMinitData(uint8_t operation, const Bytes& answer, SAMinitData& data);
    static bool decodeSAMinitReloadData(const Bytes& answer, SAMinitReloadData& data);
    static bool decodeSAMreloadResp(const Bytes& answer, SAMreloadResp& response);
};

} // namespace NFC
