#pragma once

#include "nfc/NFCSam.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace NFC {

/// Client of a MIFARE SAM AV2 or AV3 in a contact slot, speaking T=1 APDUs.
///
/// Every command is one APDU (or one chain of them) with CLA 0x80 OR the logical channel; the
/// class keeps no keys and applies no secure messaging of its own after host authentication.
/// Results are `ErrorCode`s: 0, the SAM's status word as received, or one of the own codes
/// below. Only the status word a command expects is success: 00 00, which no SAM sends, is no
/// valid answer (0xFF01), and a record is filled only from an answer long enough for it
/// (else 0xFF02). An object made without a channel (the remote-SAM adapter's base) sends nothing and
/// answers 0xFF01.
///
/// The order of the virtual operations is a contract with the remote-SAM adapter: new
/// operations go after the last one.
class MifareSAM : public SAM {
public:
    using ErrorCode = uint16_t;
    enum : ErrorCode {
        Success = 0x0000,
        TransmitFailed = 0xFF01, // the exchange failed: nothing sent, nothing or no valid answer received
        WrongSize = 0xFF02,      // the expected status word with answer data of the wrong size
        RndAMismatch = 0xFF08,   // the SAM's last authentication answer does not carry our RndA
        // Refused before sending: a host key of a length the cipher cannot use. Made locally with
        // the SAM's own status word for bad command data.
        BadKeyLength = 0x6A80,
    };

    /// The 31 bytes of GET VERSION.
    struct Version
    {
        uint8_t hwVendorID = 0, hwType = 0, hwSubType = 0, hwMajorVersion = 0, hwMinorVersion = 0,
                hwStorageSize = 0, hwProtocol = 0;
        uint8_t swVendorID = 0, swType = 0, swSubType = 0, swMajorVersion = 0, swMinorVersion = 0,
                swStorageSize = 0, swProtocol = 0;
        Bytes uid;     // 7 bytes
        Bytes batchNo; // 5 bytes
        uint8_t productionDay = 0, productionMonth = 0, productionYear = 0; // year after 2000
        uint8_t reserved = 0;
        uint8_t mode = 0; // 0xA2 AV2, 0xA3 AV3, anything else AV1
    };

    /// One key entry. The SAM never returns key bytes: a read fills the first ten fields only.
    struct KeyEntry
    {
        uint8_t va = 0, vb = 0, vc = 0;
        uint32_t DF_AID = 0; // 24 bits
        uint8_t DF_KeyNo = 0;
        uint8_t keyNoCEK = 0;
        uint8_t keyVCEK = 0;
        uint8_t refNoKUC = 0;
        uint16_t SET = 0; // bits 11 to 13: key type
        uint8_t extSET = 0; // bits 0 to 2: key class
        Bytes keyA, keyB, keyC; // 16 bytes each when written

        std::string keyClass() const;
        std::string keyType() const;
    };

    /// One key usage counter.
    struct KUCEntry
    {
        uint32_t limit = 0;
        uint8_t keyNoCKUC = 0;
        uint8_t keyVCKUC = 0;
        uint32_t curVal = 0;
    };

    /// The ATRs by which the reader recognises a MIFARE SAM.
    static const Bytes ExpectedATR_AV2;
    static const Bytes ExpectedATR_AV3;

    /// Frame limits of the chained commands.
    static constexpr size_t MACChunk = 255;
    static constexpr size_t EncipherChunk = 246;
    static constexpr size_t DecipherChunk = 248;

    MifareSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr);

    // --- virtual operations, in slot order (after those of NFC::SAM) ------------------------

    /// True when GET VERSION succeeds.
    bool check() override;
    /// PPS to T=1 at Fi/Di 0x18, then the matching slot settings. The PPS answer is not
    /// compared with the request.
    bool setDefaultPPS() override;
    virtual bool unlocked() const { return m_unlocked; }
    virtual ErrorCode getKeyEntry(int keyNo, KeyEntry& entry);
    virtual ErrorCode getKUCEntry(int refNo, KUCEntry& entry);
    /// The entry with its three keys as they are; the exchange is hidden from traces.
    virtual ErrorCode changeKeyEntry(int keyNo, const KeyEntry& entry);
    /// The entry enciphered under the session key of `authenticateHostAV1mode` (3DES).
    virtual ErrorCode changeKeyEntryAV1Mode(int keyNo, const KeyEntry& entry, const Bytes& sessionKey);
    virtual ErrorCode getVersion(Version& version);
    virtual ErrorCode getRandom(int& value);
    virtual ErrorCode lockUnlock(const Bytes& key, uint8_t keyNo, uint8_t keyVer, bool switchToAV2, bool lock);
    virtual ErrorCode authenticateHost(const Bytes& key, uint8_t keyNo, uint8_t keyVer);
    virtual ErrorCode authenticateHostAV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& sessionKey);
    virtual ErrorCode activateOfflineKey(uint8_t keyNo, uint8_t keyVer, const Bytes& divInput);
    virtual ErrorCode loadInitVector(const Bytes& iv);
    virtual ErrorCode killAuthentication();
    virtual ErrorCode authenticatePICCPart1(uint8_t keyNo, uint8_t authMode, const Bytes& encRndB,
                                            const Bytes& divInput, Bytes& out, uint8_t keyVer);
    virtual ErrorCode authenticatePICCPart2(const Bytes& piccAnswer);
    virtual ErrorCode generateMAC(const Bytes& data, Bytes& mac, uint8_t macLength);
    virtual ErrorCode verifyMAC(const Bytes& data, uint8_t macLength);
    /// Appends to `plain` (not cleared first).
    virtual ErrorCode decipherData(const Bytes& cipher, Bytes& plain, uint64_t plainSize);
    /// Appends to `cipher` (not cleared first).
    virtual ErrorCode encipherData(const Bytes& plain, Bytes& cipher, int offset);
    /// The answer without its padding (only when it ends in 80 00.. on a block boundary).
    virtual ErrorCode decipherOfflineData(const Bytes& cipher, Bytes& plain);
    /// Unaligned data is padded (80 00..) to 16 bytes first.
    virtual ErrorCode encipherOfflineData(const Bytes& plain, Bytes& cipher);
    virtual ErrorCode changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                                    uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew, const Bytes& divInput,
                                    Bytes& cryptogram);
    virtual ErrorCode changeKUCEntry(int refNo, const KUCEntry& entry);
    virtual ErrorCode changeKUCEntry(int refNo, const Bytes& data);
    /// As `decipherOfflineData`, but the plaintext comes back whole, padding and all (callers
    /// that know their own layout, such as EV2 authentication through an offline key).
    virtual ErrorCode decipherOfflineDataWhole(const Bytes& cipher, Bytes& plain);

    // --- the single exchanges of the authentications --------------------------------------

    ErrorCode authenticateHostPart1(const Bytes& key, uint8_t keyNo, uint8_t keyVer, uint8_t hostMode, Bytes& rnd2);
    ErrorCode authenticateHostPart2(const Bytes& cryptogram, Bytes& encRndB);
    ErrorCode authenticateHostPart3(const Bytes& cryptogram, Bytes& answer);
    ErrorCode lockUnlockPart1(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& rnd2, bool switchToAV2,
                              bool lock);
    ErrorCode lockUnlockPart2(const Bytes& cryptogram, Bytes& encRndB);
    ErrorCode lockUnlockPart3(const Bytes& cryptogram, Bytes& answer);
    ErrorCode authenticateHostPart1AV1mode(const Bytes& key, uint8_t keyNo, uint8_t keyVer, Bytes& encRndB);
    ErrorCode authenticateHostPart2AV1mode(const Bytes& key, const Bytes& encRndB, Bytes& sessionKey);

    // --- static helpers ------------------------------------------------------------------------

    /// AV2 session key from 12-byte Rnd1 and Rnd2 (16-byte result for AES-128, 24 for AES-192).
    static Bytes generateSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2);
    static Bytes generateSessionKeyAV1mode(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
    static Bytes calculateEncHost(const Bytes& key, const Bytes& encRndB, const Bytes& rndA);
    static Bytes calculateRndA(const Bytes& key, const Bytes& encRndA);
    /// CMAC of exactly one block (the data zero-filled or cut to 16 bytes), odd bytes kept.
    static Bytes MACt(const Bytes& data, const Bytes& key);
    static void rotateLeft(Bytes& data, unsigned n);
    static void rotateRight(Bytes& data, unsigned n);
    static Bytes XOR(Bytes::const_iterator a, Bytes::const_iterator b, size_t n);
    static uint16_t crc16(const Bytes& data);
    static bool isSingleDESKey(const Bytes& key);

    /// "(xxxx) text", or "(xxxx) Unknown error code." for a code without text.
    static std::string errorToStr(ErrorCode code);

protected:
    /// One APDU: 0xFF01 when there is no channel or the exchange fails, else `sw` holds the
    /// status word and the result is 0.
    ErrorCode exchange(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes* data, bool le, Bytes* response, int& sw,
                       uint16_t leValue = 0);
    /// One APDU whose only success is `expected`: 0, 0xFF01 or the status word.
    ErrorCode command(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes* data, bool le, Bytes* response,
                      int expected = 0x9000);
    /// The result for a status word that is not the expected one: the status word itself,
    /// except 00 00 (and values beyond 16 bits), which would read as success.
    static ErrorCode unexpected(int sw);

    std::atomic<bool> m_unlocked{false};

private:
    ErrorCode hostPart1(uint8_t ins, uint8_t p1, const Bytes& data, Bytes& rnd2);
    ErrorCode hostPart2(uint8_t ins, const Bytes& cryptogram, Bytes& encRndB);
    ErrorCode hostPart3(uint8_t ins, const Bytes& cryptogram, Bytes& answer);
    /// Steps 3 to 8 of AV2 host authentication and LockUnlock, after part 1 gave Rnd2.
    ErrorCode hostFinish(uint8_t ins, const Bytes& key, const Bytes& rnd2, const Bytes& macSuffix);
    struct Frame
    {
        uint8_t p1, p2;
        bool le;
    };
    /// Sends `data` in frames of at most `chunk` bytes (the first with `prefix` in front), each
    /// shaped by `shape`; 9000 and 90AF let the next frame go. Answers replace or extend `out`.
    ErrorCode chain(uint8_t ins, const Bytes& prefix, const Bytes& data, size_t chunk,
                    const std::function<Frame(bool last)>& shape, Bytes* out, bool append);
    ErrorCode decipherOffline(const Bytes& cipher, Bytes& plain, bool unpad);
};

} // namespace NFC
