#pragma once
// A simulated MIFARE DESFire EV1 card for the simulated reader (both front ends).
//
// What it holds: the PICC (master key, key settings) and up to 28 applications (3-byte
// identifiers, key settings, 1 to 14 keys of one type), each with files 0 to 31 of the five kinds
// (standard data, backup data, value, linear and cyclic record) with a communication mode and
// 2-byte access rights (read, write, read-write and change nibbles, high to low; E free, F
// never).
//
// How it answers: native commands, status byte first. Answers carry at most 59 data bytes,
// the rest follows on AF; requests are at most 60 bytes, longer writes come in AF frames.
// Any other command abandons a chain. Changes to backup, value and record files stay pending
// until CommitTransaction (C7; nothing pending gives 0C) and are dropped by AbortTransaction
// (A7), by a select and when the card leaves the field.
//
// Keys and authentication: an application's key type is fixed at creation by the flag bits
// of its second key-settings byte (00 DES/2K3DES, 40 3K3DES with 24-byte keys, 80 AES); the
// PICC master key takes its type from ChangeKey. 0A (native) takes DES/2K3DES keys, 1A (ISO)
// DES/2K3DES and 3K3DES, AA AES; any other pairing answers AE. The session ends with a select,
// a failed or new authentication, any error status, a ChangeKey of the key it stands on, and
// the field. GetKeyVersion (64) answers a key's version; ChangeKey sets it, from the parity bits
// of a DES/3DES key or from the version byte that follows an AES key.
//
// Secure messaging (the forms are written down in DESFireAuth.h): after 1A and AA one running
// IV; every command enters the CMAC chain and every 00 answer ends with its 8-byte CMAC. After
// 0A the legacy scheme: every message from a zero IV, 4-byte MACs, CRC16, no MAC on plain
// answers. A file access through a key (not a free right) takes the file's communication mode:
//   - MAC: writes and value changes carry data || MAC (EV1: over command || header || data;
//     legacy: over the data); reads answer data || MAC (legacy) or data and the answer CMAC.
//   - enciphered: writes and value changes carry the enciphered request form, reads and
//     GetValue answer the enciphered answer form (no CMAC after it).
// ChangeKey of the key the session stands on: E(new key [|| AES version] || CRC || zeros), the
// session then ends; of another key: E((new XOR old) [|| version] || CRC || CRC(new key) ||
// zeros); CRC32 over C4 keyNo and the data in EV1, CRC16 of the data in legacy.
// ChangeKeySettings (54) and ChangeFileSettings (5F, when the change right is a key) take the
// enciphered request form too. A wrong MAC, CRC or padding answers 1E (integrity error), an
// error status that ends the session.
//
// A subclass (the EV2 model) replaces the file-access forms through the protected hooks.
//
// Card image (JSON, the form `dump` writes and `fromJson` reads; every field optional):
//   {"kind":"desfire", "uid":"04A1B2C3D4E5F6", "ats":"067577810280",
//    "version":{"hw":"04010101001A05","sw":"04010101041A05","batch":"BA34A1B2C3","week":65,"year":32},
//    "random":["0123456789ABCDEF", ...],             card RndB values, used in turn (16 bytes
//                                                  for 3K3DES and AES keys)
//    "picc":{"keySettings":15,"keyType":"des"|"3k3des"|"aes","keys":[{"key":"00..00","version":0}]},
//                                                  "version" is read for AES keys; a DES or 3DES
//                                                  key's version is its parity bits (dump shows it)
//    "applications":[{"aid":1193046,"keySettings":15,"numberOfKeys":2,"keys":[...],
//                     numberOfKeys with 0x40 (3K3DES, 24-byte keys) or 0x80 (AES) sets the key type
//      "files":[{"no":1,"type":"data"|"backup"|"value"|"linear"|"cyclic","commSet":0,
//                "accessRights":61166,"size":32,"data":"hex",
//                "lowerLimit":0,"upperLimit":1000,"value":0,"limitedCreditValue":0,
//                "limitedCreditEnabled":false,"freeGetValue":false,
//                "recordSize":16,"maxRecords":5,"records":["hex", ...oldest first],
//                "sdm":"hex"}]}]}                  settings kept for file option bit 6 (EV2 model)

#include "sim/desfire/DESFireAuth.h"
#include "sim/twn4/CardModel.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Sim {

class DESFireCard : public CardModel {
public:
    enum FileType : uint8_t { StandardData = 0, BackupData = 1, Value = 2, LinearRecord = 3, CyclicRecord = 4 };
    static constexpr size_t MaxApplications = 28;
    using KeyType = DESFireAuth::KeyType;

    struct File
    {
        uint8_t type = StandardData;
        uint8_t commSet = 0;
        uint16_t accessRights = 0xEEEE;
        // Data files: the bytes; backup files: the committed bytes.
        NFC::Bytes data;
        // Value files.
        int32_t lowerLimit = 0, upperLimit = 0, value = 0;
        int32_t limitedCreditValue = 0;
        bool limitedCreditEnabled = false, freeGetValue = false;
        // Record files: committed records, oldest first.
        uint32_t recordSize = 0, maxRecords = 0;
        std::vector<NFC::Bytes> records;
        // Secure dynamic messaging settings (file option bit 6), kept as given.
        NFC::Bytes sdm;

        // The open transaction's working copies.
        bool dirty = false;
        NFC::Bytes pendingData;
        int32_t pendingValue = 0;
        int64_t debited = 0;
        bool limitedUsed = false;
        std::vector<NFC::Bytes> pendingRecords;
        bool recordOpen = false;

        /// Bytes of card memory the file takes.
        uint32_t footprint() const;
    };

    struct Application
    {
        uint8_t keySettings = 0x0F;
        uint8_t numberOfKeys = 1; // as created: the key count in the low four bits, the type flags above
        KeyType keyType = KeyType::TDES;
        std::vector<DESFireAuth::Key> keys{1};
        std::map<uint8_t, File> files;
    };

    struct VersionInfo
    {
        NFC::Bytes hw = {0x04, 0x01, 0x01, 0x01, 0x00, 0x1A, 0x05};
        NFC::Bytes sw = {0x04, 0x01, 0x01, 0x01, 0x04, 0x1A, 0x05};
        NFC::Bytes batch = {0xBA, 0x34, 0xA1, 0xB2, 0xC3};
        uint8_t week = 0x41;
        uint8_t year = 0x20;
    };

    explicit DESFireCard(NFC::Bytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6});

    /// A card from its image; throws std::invalid_argument on a malformed one.
    static std::shared_ptr<DESFireCard> fromJson(const std::string& text);
    /// The image of the committed state (pending changes are not part of the card yet).
    std::string dump() const override;

    // CardModel
    NFC::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return 0x0344; }
    uint8_t sak() const override { return 0x20; }
    NFC::Bytes ats() const override { return m_ats; }
    void activate() override;
    void deactivate() override;
    bool apdu(const NFC::Bytes& request, NFC::Bytes& answer) override;
    std::string kind() const override { return "desfire"; }

    // For tests and scenario set-up.
    DESFireAuth::CardRandom& random() { return m_random; }
    VersionInfo& version() { return m_version; }
    Application& picc() { return m_picc; }
    /// Null when absent.
    Application* application(uint32_t aid);
    const DESFireAuth::Session& session() const { return m_session; }
    uint32_t selected() const { return m_selected; }
    /// Bytes of card memory: 2 to the power of the storage code's upper seven bits.
    uint32_t capacity() const;
    uint32_t freeMemory() const;

protected:
    /// How a file access travels: plain (also every free right), MACed or enciphered.
    enum class Mode { Plain, Mac, Full };

    /// What the command being answered has done with the messaging so far.
    struct Reply
    {
        bool requestTaken = false; // the request went through the session (MAC checked, deciphered)
        bool sealed = false;       // the answer data are in the enciphered form: no answer MAC
        bool macMode = false;      // EV2: the answer carries the session MAC
        bool direct = false;       // the answer is status || data as it stands, never chained
        size_t frame = 59;         // answer data per frame
        std::vector<size_t> split; // fixed frame sizes instead, the last frame taking the rest
    };

    // The hooks of a file access (data, records, values), the EV1 forms here.
    /// A request that carries no data of its own: `bodySize` bytes, plus what the mode adds.
    virtual uint8_t takeRequest(Mode mode, const NFC::Bytes& command, size_t bodySize);
    /// Read data on their way out.
    virtual void giveAnswer(Mode mode, NFC::Bytes& data);
    /// Bytes on the wire for `n` bytes of data written in this mode.
    virtual uint8_t writeSize(Mode mode, uint32_t n, uint32_t& wire);
    /// The data of a complete write command (`headerSize` bytes of command and header first).
    virtual uint8_t openWrite(Mode mode, const NFC::Bytes& command, size_t headerSize, uint32_t n, NFC::Bytes& data);
    /// After a command: the session's part of the answer.
    virtual void finishReply(uint8_t status, const NFC::Bytes& command, NFC::Bytes& data, uint64_t sessionBefore);
    /// One complete command (all its frames); returns the status, `data` the answer data.
    virtual uint8_t dispatch(const NFC::Bytes& command, NFC::Bytes& data);
    /// An AF frame that no chain of this class claims.
    virtual uint8_t continueFrame(const NFC::Bytes& frame, NFC::Bytes& data);
    /// The session ended (select, error, field, new authentication).
    virtual void endSession();

    void setSession(DESFireAuth::Session::Kind kind, uint8_t keyNo, DESFireAuth::Messaging sm);
    uint64_t sessionCount() const { return m_sessionCount; }
    Reply& reply() { return m_reply; }
    /// The command being answered, all its frames joined (without AF bytes).
    const NFC::Bytes& currentCommand() const { return m_command; }
    File* file(uint8_t no);
    /// ChangeFileSettings once its settings are plain.
    uint8_t applyFileSettings(File& f, const NFC::Bytes& settings);

    DESFireAuth::Session m_session;

private:
    Application& current();
    void dropTransaction();
    void dropChains();
    uint8_t run(const NFC::Bytes& command, NFC::Bytes& answer);
    void frameAnswer(uint8_t status, const NFC::Bytes& data, NFC::Bytes& answer);
    uint8_t nextFrame(NFC::Bytes& answer);

    // Access by the file's rights: one of the given nibbles free or matching the session key.
    uint8_t check(const File& f, std::initializer_list<int> shifts, Mode& how, bool alsoFree = false) const;
    uint8_t masterOrFree(const Application& app, uint8_t freeBit) const;
    KeyType keyTypeOf(const Application& app) const { return app.keyType; }

    uint8_t authenticate(DESFireAuth::AuthKind kind, const NFC::Bytes& request, NFC::Bytes& data);
    uint8_t finishHandshake(const NFC::Bytes& request, NFC::Bytes& data);
    uint8_t changeKey(const NFC::Bytes& request);
    uint8_t changeKeySettings(const NFC::Bytes& request);
    uint8_t changeFileSettings(const NFC::Bytes& request);
    uint8_t createFile(const NFC::Bytes& request);
    uint8_t readData(const NFC::Bytes& request, NFC::Bytes& data);
    uint8_t startWrite(const NFC::Bytes& request);
    uint8_t finishWrite(NFC::Bytes& data);
    uint8_t valueCommand(const NFC::Bytes& request, NFC::Bytes& data);
    uint8_t readRecords(const NFC::Bytes& request, NFC::Bytes& data);
    uint8_t commit();

    NFC::Bytes m_uid;
    NFC::Bytes m_ats{0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    VersionInfo m_version;
    Application m_picc;
    std::map<uint32_t, Application> m_apps;
    uint32_t m_selected = 0;

    DESFireAuth::CardRandom m_random;
    DESFireAuth::CardHandshake m_handshake;
    uint8_t m_handshakeKeyNo = 0;
    DESFireAuth::Session::Kind m_handshakeKind = DESFireAuth::Session::None;
    uint64_t m_sessionCount = 0;
    Reply m_reply;
    NFC::Bytes m_command;

    std::deque<NFC::Bytes> m_frames; // answer frames waiting for AF
    struct Write
    {
        bool active = false;
        uint8_t fileNo = 0;
        uint32_t offset = 0;
        uint32_t length = 0; // plain bytes
        uint32_t expect = 0; // payload bytes on the wire
        Mode mode = Mode::Plain;
        NFC::Bytes command;  // command, header and payload so far, without AF bytes
    } m_write;
};

} // namespace Sim
