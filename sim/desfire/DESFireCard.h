#pragma once
// A simulated MIFARE DESFire EV1 card for the simulated reader (both front ends).
//
// What it holds: the PICC (master key, key settings) and up to 28 applications (3-byte
// identifiers, key settings, 1 to 14 3DES keys), each with files 0 to 31 of the five kinds
// (standard data, backup data, value, linear and cyclic record) with a communication mode and
// 2-byte access rights (read, write, read-write and change nibbles, high to low; E free, F
// never).
//
// How it answers: native commands, status byte first. Answers carry at most 59 data bytes,
// the rest follows on AF; requests are at most 60 bytes, longer writes come in AF frames.
// Any other command abandons a chain. Changes to backup, value and record files stay pending
// until CommitTransaction (C7; nothing pending gives 0C) and are dropped by AbortTransaction
// (A7), by a select and when the card leaves the field. Authentication is the ISO one (1A,
// 3DES, see DESFireAuth.h), cleared by a select, a failed authentication, any error status
// and the field; ChangeKey (C4) and ChangeKeySettings (54) take the EV1 enciphered form under
// the session key.
//
// File data moves in plain. Keyed access to a file whose mode is MAC or enciphered goes
// through protectAnswer/unprotectRequest. In a session opened by the ISO (1A) or the native
// authentication (0A, the one a MIFARE SAM computes for the host) they take the 3DES secure
// messaging of DESFireAuth.h, the one the SAM models compute (the ZQ SAM answers 1A): a MAC
// file's reads answer data || MAC(data || 00), its writes and value changes carry data ||
// MAC(request); an enciphered file's reads answer the enciphered value, its writes carry 8
// bytes more than the enciphered data, either the enciphered data followed by MAC(header ||
// cipher) or data and MAC(header || data) enciphered together, and its value changes the
// enciphered value with an optional MAC. A request that carried a MAC is answered
// 00 || MAC(00); a MAC that does not match gives 1E. Other sessions get 9D there (a subclass
// may give its own forms).
//
// Card image (JSON, the form `dump` writes and `fromJson` reads; every field optional):
//   {"kind":"desfire", "uid":"04A1B2C3D4E5F6", "ats":"067577810280",
//    "version":{"hw":"04010101001A05","sw":"04010101041A05","batch":"BA34A1B2C3","week":65,"year":32},
//    "random":["0123456789ABCDEF", ...],             card RndB values, used in turn
//    "picc":{"keySettings":15,"keys":[{"key":"00..00","version":0}]},
//    "applications":[{"aid":1193046,"keySettings":15,"numberOfKeys":2,"keys":[...],
//      "files":[{"no":1,"type":"data"|"backup"|"value"|"linear"|"cyclic","commSet":0,
//                "accessRights":61166,"size":32,"data":"hex",
//                "lowerLimit":0,"upperLimit":1000,"value":0,"limitedCreditValue":0,
//                "limitedCreditEnabled":false,"freeGetValue":false,
//                "recordSize":16,"maxRecords":5,"records":["hex", ...oldest first]}]}]}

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
        uint8_t numberOfKeys = 1; // as created: the key count in the low four bits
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
    /// Data of a keyed read of a MAC or enciphered file, on its way out. Returns the status.
    virtual uint8_t protectAnswer(const File& file, NFC::Bytes& data);
    /// Payload of a keyed write to a MAC or enciphered file, on its way in: the number of
    /// payload bytes to wait for, then the plain data. Return the status.
    virtual uint8_t payloadLength(const File& file, uint32_t plainLength, uint32_t& length);
    virtual uint8_t unprotectRequest(const File& file, const NFC::Bytes& header, NFC::Bytes& data);

    DESFireAuth::Session m_session;

private:
    uint8_t dispatch(const NFC::Bytes& request, NFC::Bytes& answer);
    Application& current();
    File* file(uint8_t no);
    void dropTransaction();
    void dropChains();
    /// Queues answer data in frames of at most 59 bytes; returns the first frame's status.
    uint8_t sendChained(const NFC::Bytes& data, NFC::Bytes& answer);
    uint8_t nextFrame(NFC::Bytes& answer);

    // Access by the file's rights: one of the given nibbles free or matching the session key.
    enum class Access { Plain, Protected };
    uint8_t check(const File& f, std::initializer_list<int> shifts, Access& how, bool alsoFree = false) const;
    uint8_t masterOrFree(const Application& app, uint8_t freeBit) const;

    uint8_t authenticate(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t authenticateNative(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t handshake(const NFC::Bytes& request, NFC::Bytes& answer, bool native);
    bool nativeSession() const { return m_session.kind == DESFireAuth::Session::Native; }
    /// The answer of a MAC-protected request in a native session: 00 and its MAC.
    NFC::Bytes macAnswer() const;
    uint8_t changeKey(const NFC::Bytes& request);
    uint8_t changeKeySettings(const NFC::Bytes& request);
    uint8_t createFile(const NFC::Bytes& request);
    uint8_t readData(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t startWrite(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t continueWrite(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t finishWrite();
    uint8_t valueCommand(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t readRecords(const NFC::Bytes& request, NFC::Bytes& answer);
    uint8_t commit();

    NFC::Bytes m_uid;
    NFC::Bytes m_ats{0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    VersionInfo m_version;
    Application m_picc;
    std::map<uint32_t, Application> m_apps;
    uint32_t m_selected = 0;

    DESFireAuth::CardRandom m_random;
    DESFireAuth::CardHandshake m_handshake;
    DESFireAuth::NativeCardHandshake m_native;
    uint8_t m_handshakeKeyNo = 0;

    std::deque<NFC::Bytes> m_frames; // answer frames waiting for AF
    struct Write
    {
        bool active = false;
        uint8_t code = 0;
        uint8_t fileNo = 0;
        uint32_t offset = 0;
        uint32_t length = 0;  // plain bytes
        uint32_t expect = 0;  // payload bytes on the wire
        NFC::Bytes header;
        NFC::Bytes payload;
        bool keyed = false;
    } m_write;
};

} // namespace Sim
