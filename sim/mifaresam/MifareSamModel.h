#pragma once
// A simulated MIFARE SAM AV2 or AV3 for a contact slot of the simulated reader (both front ends).
//
// Identity: the exact AV2 or AV3 ATR; a PPS request is echoed (SamModel's default); T=1 APDUs with
// CLA 0x80 OR the logical channel (0 to 3; another CLA gives 6E00).
//
// Life cycle: delivered in AV1 mode (GET VERSION's mode byte 0xA1), where host authentication is
// the AV1 form (A4 with key number and version); LockUnlock with P1 03 switches it to AV2 mode
// (mode byte 0xA2, or 0xA3 for the AV3 variant), where host authentication is the AV2 form (A4
// with a third byte) and LockUnlock 00 and 01 unlock and lock. An AV3 SAM may instead come not
// activated (image mode "inactive"): mode byte 0xA3 and the AV2 form of A4 already, and LockUnlock
// P1 03 (same MAC input as the switch) activates it, unlocked; once activated, or after the
// switch, P1 03 gives 6986. After a power-on it is locked:
// only GET VERSION, GET KEY ENTRY, GET KUC ENTRY, LockUnlock, A4, GET RANDOM and KillAuthentication
// are served, everything else
// gives 6985, until a LockUnlock unlocks it or a host authentication succeeds on the channel.
// LockUnlock takes only entries whose SET has bit 0x0400 (6986 otherwise).
//
// Per logical channel: the host key accepted by A4 (and the AV1 session key), a PICC session
// opened by AuthenticatePICC, an activated offline key and the loaded IV, and a command chain in
// progress. The last of PICC authentication and ActivateOfflineKey decides what GenerateMAC,
// VerifyMAC, Encipher/DecipherData use. KillAuthentication ends all of them on its channel.
//
// Host authentication (AV2 form, and LockUnlock with the MAC input extended by 03 00 00 00 for
// the switch, 01 for a lock), with Rnd2 and RndB from the model's random source:
//     host: A4 kn kv mode                          SAM: 90AF Rnd2 (12)
//     host: MACt(K, Rnd2 [|| ext]) || Rnd1 (12)    SAM: 90AF MACt(K, Rnd1) || E(SK, RndB)  (wrong MAC: 6982)
//     host: E(SK, RndA || rotl(RndB, 2))           SAM: 9000 E(SK, rotl(RndA, 2))         (wrong RndB: 901E)
// MACt: the input zero-filled or cut to 16 bytes, its CMAC under K, the bytes at odd positions.
// SK from SV(a, x, t) = Rnd1[a..a+4] || Rnd2[a..a+4] || (Rnd1 XOR Rnd2)[x..x+4] || t: AES-128
// E(K, SV(7, 0, 91)); AES-192 E1 = E(K, SV(7, 0, 93)), E2 = E(K, SV(6, 1, 94)), SK = E1[0..7] ||
// (E1[8..15] XOR E2[0..7]) || E2[8..15].
// AV1 form: 90AF E(K, RndB), then E(K, RndA || rotl(RndB, 1)) is answered 9000 E(K, rotl(RndA, 1)),
// all from zero vectors; AES with 16-byte randoms for an AES entry, else 3DES with 8-byte ones.
//
// Key entries: 128, numbered 0 to 127. A key version picks key A, B or C by va, vb, vc (6A82 when
// none matches); an AES-192 entry has two keys, va: A || B[0..7] and vb: C || B[8..15]. For the
// byte order of the SET in ChangeKeyEntry see README.md, "Keys and the key-store tool".
// ChangeKeyEntry needs a host authentication on the channel with the entry's change key
// (keyNoCEK, keyVCEK): the plain 61-byte form after an AV2 authentication, the AV1 64-byte form
// (3DES under the AV1 session key, CRC_A of the 60 plain bytes low byte first, 00 00) after an
// AV1 one. ChangeKUCEntry needs the counter's change key in the same way. GET KEY ENTRY answers 13
// bytes in AV2 mode, 12 (without extSET) in AV1 mode.
//
// PICC side: AuthenticatePICC (0A) runs the host's half of a DESFire authentication, its kind
// by the entry's key type: TDEA DESFire4 the native one (0A, 8-byte randoms), TDEA ISO10116 the
// ISO one (1A), AES128 the AES one (AA, 16-byte randoms); other types (3TDEA, AES-192) give 6986;
// see DESFireAuth.h. Bit 0 of P1 asks
// for AN10922 diversification (2TDEA or AES-128). A second part that does not match (also the 8
// zero bytes of an abort) gives 901E. The SAM then holds the card session as the card does:
// legacy messaging after a native authentication, the running IV after ISO and AES, which every
// GenerateMAC, VerifyMAC, EncipherData and DecipherData of the session moves on.
// GenerateMAC (MAC length 0: the scheme's MAC, 4 bytes legacy, 8 EV1; 1 to 7: cut) MACs its
// input as a request: legacy over the input, EV1 over the input as the whole command. VerifyMAC
// reads its input as a card answer: status byte, data, MAC (EV1: CMAC over data || status).
// EncipherData: the first P2 bytes (the command and header) stay plain and enter the EV1 CRC;
// the rest is enciphered in the request form. DecipherData: the first frame names the plain
// size (0: unknown, found by the CRC); the answer form comes back with the frame that completes
// the cipher. ChangeKeyPICC builds the ChangeKey cryptogram of the session's scheme; P1 (key
// compilation): bit 0 the key changed is the one authenticated (no XOR, no CRC of the new key),
// bit 1 diversify the new key, bit 2 the current one (2TDEA, or AES-128 in an AES session); P2
// bits 0-3 the card key number, bit 4 the PICC master key. A DES or 3DES new key gets the new
// key version in its parity bits; after an AES key the version byte follows.
// Offline side: ActivateOfflineKey takes an AES entry (AN10922 AES-128 with a diversification
// input); GenerateMAC is then the AES CMAC (length 0: 8 bytes, 16: the full CMAC, others cut),
// Encipher/DecipherOfflineData AES-CBC from the loaded IV (zero when none). It also takes a 2TDEA
// entry (TDEA DESFire4 or ISO 10116; AN10922 2TDEA with a diversification input): GenerateMAC and
// VerifyMAC are then the 3DES CMAC (8 bytes, a shorter length cuts it), Encipher/DecipherOfflineData
// 3DES-CBC over 8-byte blocks from the loaded 8-byte IV (zero when none or another length).
// Other key types give 6986.
//
// Scenario image (JSON, the form `dump` writes and `fromJson` reads; every field optional):
//   {"kind":"mifaresam", "variant":"av2"|"av3", "mode":"av1"|"av2"|"inactive" (av3 only),
//    "uid":"hex (7 bytes)", "batch":"hex (5 bytes)", "production":"YYYY-MM-DD" (2000 to 2255),
//                                                  GET VERSION's identity, so two SAMs differ
//    "random":["hex", ...],                        Rnd2 and RndB values, used in turn
//    "entries":[{"no":0,"keyA":"hex","keyB":"hex","keyC":"hex","va":0,"vb":0,"vc":0,"aid":0,
//                "dfKeyNo":0,"kce":0,"kcv":0,"kuc":255,"set":0,"extSet":0}],
//    "kucs":[{"no":0,"limit":0,"kce":0,"kcv":0,"value":0}]}

#include "nfc/MifareSAM.h"
#include "sim/desfire/DESFireAuth.h"
#include "sim/twn4/SamModel.h"

#include <array>
#include <map>
#include <memory>

namespace Sim {

class MifareSamModel : public SamModel {
public:
    using KeyEntry = NFC::MifareSAM::KeyEntry;
    using KUCEntry = NFC::MifareSAM::KUCEntry;
    enum class Variant { AV2, AV3 };
    enum Mode : uint8_t { AV1 = 0xA1, AV2 = 0xA2, AV3 = 0xA3 };
    static constexpr int Entries = 128;
    static constexpr int KUCs = 16;

    explicit MifareSamModel(Variant variant = Variant::AV3);

    /// A SAM from its image; throws std::invalid_argument on a malformed one.
    static std::shared_ptr<MifareSamModel> fromJson(const std::string& text);

    // SamModel
    NFC::Bytes atr() const override;
    void powerOn() override;
    void powerOff() override;
    bool apdu(const NFC::Driver::APDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response,
              int& sw) override;
    std::string kind() const override { return "mifaresam"; }
    std::string dump() const override;

    // Set-up and inspection for tests.
    void setEntry(int no, const KeyEntry& entry) { m_entries.at(static_cast<size_t>(no)) = entry; }
    const KeyEntry& entry(int no) const { return m_entries.at(static_cast<size_t>(no)); }
    void setKUC(int no, const KUCEntry& kuc) { m_kucs.at(static_cast<size_t>(no)) = kuc; }
    const KUCEntry& kuc(int no) const { return m_kucs.at(static_cast<size_t>(no)); }
    DESFireAuth::CardRandom& random() { return m_random; }
    uint8_t mode() const { return m_mode; }
    void setMode(uint8_t mode) { m_mode = mode; }
    /// False for an AV3 SAM not activated yet (image mode "inactive").
    bool activated() const { return m_activated; }
    void setActivated(bool activated) { m_activated = activated; }
    bool locked() const { return !m_unlocked; }
    /// What the model saw last as AuthenticatePICC part 2 (the DESFire client's abort shows here).
    const NFC::Bytes& lastPICCPart2() const { return m_lastPart2; }
    /// Number of APDUs answered since construction.
    size_t commands() const { return m_commands; }

private:
    struct HostAuth
    {
        int step = 0; // 0 none, 1 Rnd2 sent, 2 RndB sent
        uint8_t ins = 0, p1 = 0;
        int keyNo = 0, keyVer = 0;
        bool av1 = false;
        NFC::Bytes key, rnd2, rndB, session;
    };
    enum class Use { None, PICC, Offline };
    struct Channel
    {
        int authKey = -1, authVer = -1;
        bool av1 = false;
        NFC::Bytes av1Session;
        HostAuth host;
        DESFireAuth::HostHandshake picc;
        DESFireAuth::Messaging piccSm;
        NFC::Bytes offlineKey;
        bool offlineAES = true;
        NFC::Bytes iv;
        Use crypto = Use::None;
        uint8_t chainIns = 0;
        NFC::Bytes chain;
        uint64_t plainSize = 0;
        void reset();
    };

    int dispatch(uint8_t ins, Channel& ch, const NFC::Driver::APDUHeader& h, const NFC::Bytes& data,
                 NFC::Bytes& out);
    /// The key of an entry for a version; empty when no version matches.
    NFC::Bytes keyOf(const KeyEntry& e, int version) const;
    static int keyTypeOf(const KeyEntry& e) { return (e.SET >> 11) & 7; }
    static bool isAES(const KeyEntry& e) { return keyTypeOf(e) == 4 || keyTypeOf(e) == 5; }
    // TDEA DESFire4 or TDEA ISO 10116: a 16-byte two-key 3DES key.
    static bool is2TDEA(const KeyEntry& e) { return keyTypeOf(e) == 0 || keyTypeOf(e) == 1; }

    int hostAuthenticate(Channel& ch, const NFC::Driver::APDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    int av1Authenticate(Channel& ch, const NFC::Bytes& data, NFC::Bytes& out);
    int changeKeyEntry(Channel& ch, int no, const NFC::Bytes& data);
    int authenticatePICC(Channel& ch, uint8_t mode, const NFC::Bytes& data, NFC::Bytes& out);
    int macCommand(Channel& ch, uint8_t ins, const NFC::Driver::APDUHeader& h, const NFC::Bytes& data,
                   NFC::Bytes& out);
    int encipher(Channel& ch, const NFC::Driver::APDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    int decipher(Channel& ch, const NFC::Bytes& data, NFC::Bytes& out);
    int changeKeyPICC(Channel& ch, const NFC::Driver::APDUHeader& h, const NFC::Bytes& data, NFC::Bytes& out);
    NFC::Bytes version() const;

    Variant m_variant;
    uint8_t m_mode = AV1;
    bool m_activated = true;
    bool m_unlocked = false;
    NFC::Bytes m_uid{0x04, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x55};
    NFC::Bytes m_batch{0xB0, 0x01, 0x02, 0x03, 0x04};
    std::array<uint8_t, 3> m_production{0x11, 0x06, 0x19}; // day, month, year after 2000
    std::array<KeyEntry, Entries> m_entries;
    std::array<KUCEntry, KUCs> m_kucs;
    std::array<Channel, 4> m_channels;
    DESFireAuth::CardRandom m_random;
    NFC::Bytes m_lastPart2;
    size_t m_commands = 0;
};

} // namespace Sim
