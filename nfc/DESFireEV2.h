#pragma once

#include "nfc/DESFire.h"

#include <cstdint>
#include <map>
#include <memory>

namespace NFC {

class MifareSAM;

/// A MIFARE DESFire EV2 card: the EV1 command set of `DESFire` plus the AES EV2First
/// authentication (71) and the EV2 secure messaging in MAC mode of the file operations that the
/// card-format readers use.
///
/// A successful authentication opens a session: two session keys derived from both challenges,
/// the card's 4-byte transaction identifier (TI) and a 16-bit command counter (CmdCtr). While it
/// exists, the seven overridden operations below end their request with an 8-byte truncated
/// CMAC over command, counter, TI and parameters, and check the card's MAC over status, the
/// advanced counter, TI and answer data. Without a session they run plain. Every inherited
/// operation runs its EV1 code and neither uses nor advances the session.
class DESFireEV2 : public DESFire {
public:
    DESFireEV2(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
    ~DESFireEV2() override;

    /// GetVersion on a bare channel, before any chip object exists. A failed exchange or a bad
    /// frame ends it: the record keeps what was filled so far (zeroed, `uid` and `batchNo`
    /// empty, at the start).
    static Version version(std::shared_ptr<ISO14443> channel);

    // --- EV2First ---------------------------------------------------------------------------

    /// With an AES-128 key held by the host. The session keys are derived under this key.
    Error authenticateEV2First(uint8_t keyNo, const Bytes& key);
    /// With the card key held in a MIFARE SAM as an offline key entry (version 0, diversified
    /// with the card's UID). The SAM does every cipher step and derives the session keys.
    /// Without a SAM: 0xFFFC and nothing sent.
    Error authenticateEV2First(uint8_t cardKeyNo, uint8_t samKeyNo, std::shared_ptr<MifareSAM> sam);

    /// 71 keyNo 00 [extra]: out receives the 16-byte enciphered RndB.
    Error authenticateEV2FirstPart1(uint8_t keyNo, Bytes& data);
    /// AF and the 32-byte reader cryptogram: out receives the card's 32-byte cryptogram.
    Error authenticateEV2FirstPart2(const Bytes& cryptogram, Bytes& out);

    /// The session keys of RndA and RndB, by the CMAC of the session vector under the assigned
    /// MIFARE SAM's active key, or without one under the default key (`setDefaultKey`). Empty
    /// on a SAM error (its code is stored with `setSamError`).
    Bytes generateSessionKeyMac(const Bytes& rndA, const Bytes& rndB);
    Bytes generateSessionKeyEnc(const Bytes& rndA, const Bytes& rndB);

    /// The 32-byte session vector: label (SV1 for the ENC key, SV2 for the MAC key), RndA 0-1,
    /// RndA 2-7 XOR RndB 0-5, RndB 6-15, RndA 8-15. Empty unless both are 16 bytes.
    static Bytes sessionVector(bool macKey, const Bytes& rndA, const Bytes& rndB);

    // --- secure messaging -------------------------------------------------------------------

    /// MACt under the session MAC key of cmd, CmdCtr, TI (and the rest of each form).
    Bytes generateRequestMAC(uint8_t cmd);
    Bytes generateRequestMAC(uint8_t cmd, uint8_t arg);
    Bytes generateRequestMAC(uint8_t cmd, uint8_t fileNo, uint32_t offset, uint32_t length, const Bytes& data);
    /// MACt of status, CmdCtr (as it stands, already advanced), TI and data.
    Bytes generateResponseMAC(uint8_t status, const Bytes& data);

    /// The request bytes, with the request MAC behind them when one is due (`Mac` mode and a
    /// session).
    Bytes encodeRequest(FileCommSet mode, uint8_t cmd);
    Bytes encodeRequest(FileCommSet mode, uint8_t cmd, uint8_t arg);
    Bytes encodeRequest(FileCommSet mode, uint8_t cmd, uint8_t fileNo, uint32_t offset, uint32_t length,
                        const Bytes& data);

    /// Advances the counter, then checks the card's MAC (the last 8 bytes) when due; `out`
    /// receives the data before the MAC (without a MAC due: all of it).
    Error decodeResponse(FileCommSet mode, const Bytes& data, Bytes& out);
    /// For answers without data: the last 8 bytes are the MAC; the status byte in front is not
    /// compared.
    Error decodeResponse(FileCommSet mode, const Bytes& answer);

    // --- file operations in MAC mode (the EV1 flags are accepted and ignored) ----------------

    Error readData(uint8_t fileNo, uint32_t offset, uint32_t length, Bytes& data, bool decipher) override;
    Error writeData(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac,
                    const Bytes& macBytes) override;
    Error writeRecord(uint8_t fileNo, uint32_t offset, const Bytes& data, bool encipher, bool mac) override;
    /// `length` only appears in the debug line; the request carries `count`.
    Error readRecords(uint8_t fileNo, uint32_t offset, uint32_t count, uint32_t length, Bytes& data,
                      bool decipher) override;
    Error clearRecordFile(uint8_t fileNo) override;
    Error commitTransaction() override;
    Error abortTransaction() override;

    // --- session state ------------------------------------------------------------------------

    const Bytes& sessionKeyMac() const { return m_sessionKeyMac; }
    const Bytes& sessionKeyEnc() const { return m_sessionKeyEnc; }
    const Bytes& transactionId() const { return m_transactionId; }
    uint16_t commandCounter() const { return m_commandCounter; }
    bool ev2Authenticated() const { return m_ev2Authenticated; }

protected:
    Bytes m_sessionKeyMac;
    Bytes m_sessionKeyEnc;
    Bytes m_transactionId;
    uint16_t m_commandCounter = 0;
    bool m_ev2Authenticated = false;

private:
    /// Where the session keys of one derivation come from: a host key, a SAM, or the rule of
    /// `generateSessionKeyMac` (assigned SAM, else the default key).
    struct KeySource
    {
        const Bytes* key = nullptr;
        MifareSAM* sam = nullptr;
    };
    Error deriveSessionKey(bool macKey, const Bytes& rndA, const Bytes& rndB, const KeySource& source, Bytes& out);
    Bytes deriveByRule(bool macKey, const Bytes& rndA, const Bytes& rndB);

    /// Steps after the card's second answer, shared by both forms: checks RndA and opens the
    /// session with keys from `source`.
    Error finishEV2First(const Bytes& plain, const Bytes& rndA, const Bytes& rndB, const KeySource& source);

    bool macDue(FileCommSet mode) const { return mode == Mac && m_ev2Authenticated; }
    Bytes macInput(uint8_t first) const;
    Bytes mact(const Bytes& input) const;

    /// How the card takes a data or record access to a file in the session: plain for a plain
    /// file or a free right, MAC otherwise (learned once per session by a MAC-mode
    /// GetFileSettings); MAC without a session, where nothing is added anyway. An enciphered
    /// file through a key gives 0xFFFF: Full mode is not offered.
    Error accessMode(uint8_t fileNo, bool write, FileCommSet& mode);
    Error readIn(FileCommSet mode, uint8_t cmd, uint8_t fileNo, uint32_t offset, uint32_t lengthOrCount, Bytes& data);
    Error writeIn(FileCommSet mode, uint8_t cmd, uint8_t fileNo, uint32_t offset, const Bytes& data);
    Error shortMac(const Bytes& request);

    /// Communication mode and access rights of the files met in this session.
    std::map<uint8_t, std::pair<FileCommSet, uint16_t>> m_fileModes;

    // The SAM-backed half lives in DESFireEV2MifareSAM.cpp.
    Error samDecipher(MifareSAM& sam, const Bytes& cipher, size_t length, Bytes& plain);
    Error samEncipher(MifareSAM& sam, const Bytes& plain, Bytes& cipher);
    Error samActivate(MifareSAM& sam, uint8_t samKeyNo);
    Error samCMAC(MifareSAM& sam, const Bytes& vector, Bytes& key);
};

} // namespace NFC
