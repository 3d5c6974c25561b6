#pragma once
// A simulated MIFARE DESFire EV2 card: the EV1 card model plus the AES EV2First authentication
// (71) and the EV2 secure messaging (NXP AN12196).
//
// EV2First, with the selected level's key as an AES-128 key (every cipher step from a zero
// vector, whole blocks); a level whose keys are DES or 3DES answers AE to the first frame, as
// the PICC master key of a card as delivered (DES) does:
//
//     card                                          host
//     71 keyNo LenCap [PCDcap2]              <---
//     AF || E(K, RndB)                       --->
//                                            <---   AF || E(K, RndA || rotl(RndB, 1))
//     00 || E(K, TI || rotl(RndA, 1) || PDcap2 || PCDcap2)   (both capabilities zero)
//
// RndB (16 bytes) and then TI (4 bytes) are drawn from the card's random source, so fixed
// values {RndB, TI} make a run reproducible. Session keys: the CMAC under K of the 32-byte
// session vector, label A5 5A 00 01 00 80 (SV1) for the ENC key and 5A A5 00 01 00 80 (SV2) for
// the MAC key, then RndA 0-1, RndA 2-7 XOR RndB 0-5, RndB 6-15, RndA 8-15. The counter starts at 0.
//
// Inside the session every command/answer pair that ends in 00 advances the command counter
// (CmdCtr), whatever its communication mode. The modes, as the chip applies them:
//   - MAC: the request ends with MACt(cmd || CmdCtr || TI || header || data), the 00 answer
//     with MACt(00 || CmdCtr + 1 || TI || data). GetFileSettings, ClearRecordFile,
//     CommitTransaction and AbortTransaction always; GetValue, Credit, Debit, LimitedCredit and
//     the data and record commands on a MAC file reached through a key.
//   - Full: as MAC, with the data enciphered: AES-CBC under the ENC key, IV
//     E(ENC, A5 5A || TI || CmdCtr || 0..) for the request and E(ENC, 5A A5 || TI || CmdCtr + 1 ||
//     0..) for the answer, padding 80 00.. always added; the MAC covers the cipher. Files in
//     enciphered mode reached through a key, and ChangeFileSettings.
//   - Plain: every other command, and every file access through a free right or to a plain file.
// MACt keeps bytes 1, 3, ..., 15 of the AES-CMAC. A wrong request MAC gives 1E; a request of the
// wrong length for its mode 7E. Error answers carry no MAC and end the session; 0C (nothing to
// commit) keeps it, without MAC or counter step. Commands of the EV1 session key (51, C4, 54)
// are refused with 9D inside an EV2 session. The session ends as an EV1 one does: select, any
// error status, another authentication, the field.

#include "sim/desfire/DESFireCard.h"

namespace Sim {

class DESFireEV2Card : public DESFireCard {
public:
    explicit DESFireEV2Card(NFC::Bytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6});
    /// An EV2 with the contents of an EV1 card model (EV2First takes its AES keys only).
    explicit DESFireEV2Card(const DESFireCard& contents);

    /// A card from the image form of the EV1 model (kind "desfire-ev2"); without a "version"
    /// the EV2's own numbers. Throws std::invalid_argument on a malformed image.
    static std::shared_ptr<DESFireEV2Card> fromJson(const std::string& text);

    std::string kind() const override { return "desfire-ev2"; }

    /// The EV2 session as the card holds it.
    struct EV2Session
    {
        bool active = false;
        uint8_t keyNo = 0;
        NFC::Bytes macKey, encKey, ti;
        uint16_t counter = 0;
    };
    const EV2Session& ev2Session() const { return m_ev2; }

    static NFC::Bytes sessionVector(bool macKey, const NFC::Bytes& rndA, const NFC::Bytes& rndB);

protected:
    uint8_t takeRequest(Mode mode, const NFC::Bytes& command, size_t bodySize) override;
    void giveAnswer(Mode mode, NFC::Bytes& data) override;
    uint8_t writeSize(Mode mode, uint32_t n, uint32_t& wire) override;
    uint8_t openWrite(Mode mode, const NFC::Bytes& command, size_t headerSize, uint32_t n, NFC::Bytes& data) override;
    void finishReply(uint8_t status, const NFC::Bytes& command, NFC::Bytes& data, uint64_t sessionBefore) override;
    uint8_t dispatch(const NFC::Bytes& command, NFC::Bytes& data) override;
    uint8_t continueFrame(const NFC::Bytes& frame, NFC::Bytes& data) override;
    void endSession() override;

private:
    bool inSession() const { return m_ev2.active && m_session.kind == DESFireAuth::Session::AesEV2; }
    uint8_t firstPart1(const NFC::Bytes& request, NFC::Bytes& data);
    uint8_t firstPart2(const NFC::Bytes& request, NFC::Bytes& data);
    /// MACt over cmd || CmdCtr || TI || the rest of `body`.
    NFC::Bytes requestMac(const NFC::Bytes& body) const;
    bool macMatches(const NFC::Bytes& command) const;
    NFC::Bytes vector(bool answer) const;

    EV2Session m_ev2;
    struct Handshake
    {
        bool pending = false;
        uint8_t keyNo = 0;
        NFC::Bytes key, rndB;
    } m_hs;
};

} // namespace Sim
