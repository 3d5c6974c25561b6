#pragma once

#include "nfc/NFCTag.h"

#include <cstdint>
#include <memory>
#include <string>

namespace NFC {

class MifareSAM;
class ZQsam;

/// A MIFARE DESFire EV1 card: its native command set over the ISO 14443-4 channel of the tag.
///
/// Every request is a command byte and its parameters (little-endian), every answer a status
/// byte and its data; 0xAF asks for (or announces) the next frame of a chain. Cryptography goes
/// through an assigned SAM (MIFARE SAM first, then ZQ SAM) or, without one, through a key held
/// by the host. The SAM-backed halves live in DESFireMifareSAM.cpp and DESFireZQ.cpp.
class DESFire : public Tag {
public:
    /// 0, a status byte of the card as sent, or one of the own codes 0xFFFA to 0xFFFF.
    enum Error : uint32_t {
        None = 0x00,
        NoChanges = 0x0C,
        OutOfMemory = 0x0E,
        IllegalCommand = 0x1C,
        IntegrityError = 0x1E,
        NoSuchKey = 0x40,
        LengthError = 0x7E,
        PermissionDenied = 0x9D,
        ParameterError = 0x9E,
        ApplicationNotFound = 0xA0,
        ApplicationIntegrityError = 0xA1,
        AuthenticationError = 0xAE,
        AdditionalFrame = 0xAF,
        BoundaryError = 0xBE,
        PICCIntegrityError = 0xC1,
        CommandAborted = 0xCA,
        PICCDisabled = 0xCD,
        CountError = 0xCE,
        DuplicateError = 0xDE,
        EEPROMError = 0xEE,
        FileNotFound = 0xF0,
        FileIntegrityError = 0xF1,
        RndAMismatch = 0xFFFA,
        CMACMismatch = 0xFFFB,
        SAMError = 0xFFFC,
        Timeout = 0xFFFD,
        InvalidResponseSize = 0xFFFE,
        UnknownError = 0xFFFF,
    };

    /// Communication mode of a file, sent as one byte.
    enum FileCommSet : uint32_t { Plain = 0, Mac = 1, Full = 3 };

    /// The key-settings byte of the card or of an application.
    struct KeySettings1
    {
        bool allowChangeMasterKey = false;    // bit 0
        bool freeDirectoryList = false;       // bit 1
        bool freeCreateDelete = false;        // bit 2
        bool configurationChangeable = false; // bit 3
        uint8_t changeKeyAccessRights = 0;    // bits 4 to 7

        uint8_t encode() const;
        static KeySettings1 decode(uint8_t byte);
    };

    /// As read: the card's whole second key-settings byte; `createApplication` sends its low
    /// four bits with the type flags of `keyType` above them.
    struct KeySettings2
    {
        uint8_t numberOfKeys = 0;
        uint8_t keyType = 0; // createApplication: 0x00 DES/2K3DES, 0x40 3K3DES, 0x80 AES
    };

    struct Version
    {
        uint8_t hwVendorID = 0, hwType = 0, hwSubType = 0, hwMajorVersion = 0, hwMinorVersion = 0,
                hwStorageSize = 0, hwProtocol = 0;
        uint8_t swVendorID = 0, swType = 0, swSubType = 0, swMajorVersion = 0, swMinorVersion = 0,
                swStorageSize = 0, swProtocol = 0;
        Bytes uid;
        Bytes batchNo;
        uint8_t productionWeek = 0; // BCD
        uint8_t productionYear = 0; // BCD, years after 2000

        /// 2 to the power of the storage code's upper seven bits; 0 when that does not fit in
        /// 64 bits (the code comes from the card).
        uint64_t storageSize() const;
        std::string toString() const;
    };

    struct FileSettings
    {
        uint32_t fileType = 0; // 0 data, 1 backup, 2 value, 3 linear record, 4 cyclic record
        FileCommSet commSet = Plain;
        uint16_t accessRights = 0;
        // Only the words of the file's type are set.
        uint32_t fileSize = 0;           // data and backup files
        uint32_t lowerLimit = 0;         // value files
        uint32_t upperLimit = 0;
        uint32_t limitedCreditValue = 0;
        bool limitedCreditEnabled = false;
        uint32_t recordSize = 0;         // record files
        uint32_t maxRecords = 0;
        uint32_t currentRecords = 0;
    };

    /// Bounds of one AF chain that this side collects: far above any card's contents, so only
    /// a faulty or hostile card reaches them (and then gets 0xFFFE instead of holding the
    /// caller's thread and memory).
    static constexpr size_t MaxChainBytes = 64 * 1024;
    static constexpr size_t MaxChainFrames = 4096;

    DESFire(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
    ~DESFire() override;

    /// The status of an answer whose data must be at least `minimum` bytes long (status byte
    /// included): empty 0xFFFE, one byte that byte, shorter than the minimum 0xFFFE, else the
    /// first byte.
    static Error checkResponse(const Bytes& response, size_t minimum);

    // --- authentication and secure messaging ----------------------------------------------

    /// Through the assigned SAM; without one, the key form with key 0 and the default key.
    virtual Error authenticate(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode, bool cascadePrefix,
                               uint8_t samKeyVer);
    virtual Error authForReload(uint8_t desKeyNo, uint8_t key, uint8_t VKSETissuer, const Bytes& divinput,
                                uint8_t trt, const Bytes& transCnt, const Bytes& balanceOrPriceAmt,
                                const Bytes& nativeCMD, Bytes& out);
    /// The card's ISO authentication (1A) with a 3DES key held by the host.
    virtual Error authenticate(uint8_t keyNo, const Bytes& key);

    // --- files -------------------------------------------------------------------------------

    virtual Error getFileSettings(uint8_t fileNo, FileSettings& settings);
    virtual Error setFileSettings(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights);
    virtual Error createDataFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
    virtual Error createBackupFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t size);
    virtual Error createValueFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights, uint32_t lowerLimit,
                                  uint32_t upperLimit, uint32_t value, bool limitedCreditEnabled,
                                  bool freeGetValue);
    virtual Error createLinearRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords);
    virtual Error createCyclicRecordFile(uint8_t fileNo, FileCommSet commSet, uint16_t accessRights,
                                         uint32_t recordSize, uint32_t maxRecords);
    virtual Error deleteFile(uint8_t fileNo);

    // --- file data and values ----------------------------------------------------------------

    virtual Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data, bool decipher);
    virtual Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                            const Bytes& macBytes);
    virtual Error getValue(uint8_t fileNo, uint32_t& value, bool decipher);
    virtual Error credit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reloadMac,
                         const Bytes& macBytes);
    virtual Error debit(uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reloadMac,
                        const Bytes& macBytes);
    virtual Error limitedCredit(uint8_t fileNo, uint32_t value);
    virtual Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac);
    virtual Error readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t length, Bytes& data,
                              bool decipher);
    virtual Error clearRecordFile(uint8_t fileNo);
    virtual Error commitTransaction();
    virtual Error abortTransaction();

    /// Key change with the cryptogram of the assigned MIFARE SAM.
    virtual Error changeKeyPICC(uint8_t keyCompMethod, uint8_t desKeyNum, bool isMasterKey, uint8_t keyNumCur,
                                uint8_t keyVerCur, uint8_t keyNumNew, uint8_t keyVerNew);

    // --- applications and card ---------------------------------------------------------------

    Error selectApplication(uint32_t aid);
    Error createApplication(uint32_t aid, const KeySettings1& settings1, const KeySettings2& settings2);
    Error deleteApplication(uint32_t aid);
    /// Appends the identifiers; those appended before a failure stay.
    Error getApplicationIDs(std::vector<uint32_t>& aids);
    Error getFileIDs(Bytes& fileIDs);
    Error getKeySettings(KeySettings1& settings1, KeySettings2& settings2);
    Error getVersion(Version& version);
    /// The answer after the status as received (enciphered on a real card).
    Error getCardUID(Bytes& uid);
    Error freeMem(uint32_t& size);
    Error format();

    /// The text of a result; for 0xFFFC the text of the failing SAM (ZQ SAM first).
    std::string errorstr(Error error) const;

    // --- SAMs ----------------------------------------------------------------------------------

    void assignMifareSAM(std::shared_ptr<MifareSAM> sam);
    void assignZQsam(std::shared_ptr<ZQsam> sam);
    std::shared_ptr<MifareSAM> sam() const { return m_mifareSam; }
    void setSamError(uint32_t error) { m_mifareSamError = error; }

    Error authenticate_MifareSAM(uint8_t desKeyNo, uint8_t samKeyNo, uint8_t authMode, bool cascadePrefix,
                                 uint8_t samKeyVer);
    Error authenticate_ZQsam(uint8_t desKeyNo, uint8_t samKeyNo);

    /// Session key of a host-key authentication: RndA 0-3, RndB 0-3, then the last four bytes
    /// of each (for a single-DES key, the first four again).
    static Bytes generateSessionKey(const Bytes& key, const Bytes& rndA, const Bytes& rndB);
    /// EV1 enciphered form of key material or settings under the session key: value, CRC-32 of
    /// header and value, zero bytes to a block; the value itself when there is no session key.
    Bytes encodeDataEV1Full(const Bytes& value, const Bytes& header);

    // Delegating operations: through the assigned SAM; without one they leave the data as it
    // is and succeed, so the same calls work in plain.
    Error encipherData(Bytes& data, int option);
    Error decipherData(Bytes& data, unsigned length);
    Error generateMAC(const Bytes& data, Bytes& mac);
    Error generateMACforReload(const Bytes& data, Bytes& mac);
    Error verifyMAC(const Bytes& answer);

    Error changeKeyCrypto(uint8_t keyNo, const Bytes& cryptogram);
    /// Needs the session key of a host-key authentication; an old key shorter than the new one
    /// is refused (0xFFFF, nothing sent).
    Error changeKey(uint8_t keyNo, const Bytes& newKey, const Bytes& oldKey);
    Error changeKeySettings(const KeySettings1& settings);

    Error reload_ZQcard(uint8_t desKeyNo, uint8_t key, uint8_t VKSETissuer, const Bytes& divinput, uint8_t trt,
                        const Bytes& transCnt, const Bytes& balanceOrPriceAmt, const Bytes& nativeCMD, Bytes& out);
    Error increaseZQcardCounter();
    Error getSAMbalance(uint32_t& samTransSN, uint32_t& countBal, uint32_t& daysBal, uint32_t& minutesBal,
                        uint32_t& valueBal);

    /// Key of the default authentication (no SAM assigned); 16 zero bytes unless set.
    void setDefaultKey(const Bytes& key) { m_defaultKey = key; }
    const Bytes& defaultKey() const { return m_defaultKey; }

    const Bytes& sessionKey() const { return m_sessionKey; }

protected:
    /// One request, its answer and the transport result folded into a status.
    Error transceive(const Bytes& request, Bytes& response);
    /// A command without answer data: its status, or 0xFFFD.
    Error simpleCommand(const Bytes& request);
    /// Follows an AF chain from `request`, appending each answer's data to `data`.
    Error readChain(Bytes request, Bytes& data);
    /// Sends header and payload in frames of at most 60 bytes.
    Error writeChain(const Bytes& header, const Bytes& payload, Bytes& lastAnswer);
    Error changeValue(uint8_t code, uint8_t fileNo, uint32_t value, bool encipher, bool mac, bool reloadMac,
                      const Bytes& macBytes);
    /// The first step of a SAM-backed authentication (cmd keyNo): the card's 8-byte enciphered
    /// challenge. An AF without it, or a 00 that would end the exchange unauthenticated, is no
    /// success.
    Error cardChallenge(uint8_t cmd, uint8_t keyNo, Bytes& challenge);
    /// Its second step: AF and the first 16 bytes of the SAM's cryptogram (the caller checks
    /// there are 16); `answer` receives the card's 8 bytes.
    Error cardResponse(const Bytes& cryptogram, Bytes& answer);
    /// A MIFARE SAM result as the card's: None, or 0xFFFC with the SAM's code kept for errorstr.
    Error mifareSamResult(uint32_t code);

    // EV1 secure messaging of a session opened with a host key (1A): the card runs every
    // command and answer through one 3DES CMAC chain, zero right after the authentication, and
    // ends each 00 answer with the first 8 bytes of CMAC(data || 00). A select, an error
    // status, a new authentication and a ChangeKey of the session's own key end it.
    /// A whole command sent in plain (all its frames, without AF bytes): the IV moves on.
    void sessionRequest(const Bytes& command);
    /// The answer data (status removed) of a command in the session: a 00 answer's CMAC is
    /// checked and removed (0xFFFB, 0xFFFE for an answer too short to hold it); another
    /// status other than 0C and AF ends the session. The status itself is returned otherwise.
    Error sessionAnswer(Error status, Bytes& data);
    void endSession();
    /// One exchange of a command in the session; a failed one ends the session (0xFFFD).
    Error sessionTransceive(const Bytes& request, Bytes& response);
    /// One single-frame command in plain and its answer (status first, CMAC removed): the
    /// transport result (0xFFFD) or the session's verdict on the answer.
    Error command(const Bytes& request, Bytes& response);
    /// A command whose data are enciphered (the chain moved while they were): its status, the
    /// answer's CMAC checked; `endsSession` for a change of the session's own key.
    Error encipheredCommand(const Bytes& request, bool endsSession);
    /// What the SAM MACs of a command: command, header and payload, or in a native session the
    /// payload alone.
    Bytes macInput(const Bytes& header, const Bytes& payload) const;
    /// The check of a 00 answer to a MACed command: verifyMAC, or nothing for the MAC-less
    /// answer of a native session.
    Error verifyAnswerMAC(const Bytes& answer);

    std::shared_ptr<MifareSAM> m_mifareSam;
    uint32_t m_mifareSamError = 0;
    std::shared_ptr<ZQsam> m_zqSam;
    uint32_t m_zqSamError = 0;
    Bytes m_sessionKey;
    Bytes m_defaultKey;
    bool m_sessionOpen = false;
    uint8_t m_sessionKeyNo = 0;
    Bytes m_sessionIV;
    // A native (0A) session held by the MIFARE SAM: the card MACs the data of a command alone,
    // not its command and header, and answers a MACed command without a MAC.
    bool m_nativeSession = false;

private:
    // The SAM-specific halves of the delegating operations and texts; each is called only
    // with its SAM assigned.
    Error encipherData_MifareSAM(Bytes& data, int option);
    Error decipherData_MifareSAM(Bytes& data, unsigned length);
    Error generateMAC_MifareSAM(const Bytes& data, Bytes& mac);
    Error verifyMAC_MifareSAM(const Bytes& answer);
    static std::string errorText_MifareSAM(uint32_t code);

    Error encipherData_ZQsam(Bytes& data, int option);
    Error decipherData_ZQsam(Bytes& data, unsigned length);
    Error generateMAC_ZQsam(const Bytes& data, Bytes& mac);
    Error generateMACforReload_ZQsam(const Bytes& data, Bytes& mac);
    Error verifyMAC_ZQsam(const Bytes& answer);
    static std::string errorText_ZQsam(int code);
};

} // namespace NFC
