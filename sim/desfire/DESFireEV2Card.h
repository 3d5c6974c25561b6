#pragma once
// A simulated MIFARE DESFire EV2 card: the EV1 card model plus the AES EV2First authentication
// (71) and the EV2 secure messaging in MAC mode.
//
// EV2First, with the application's key used as an AES-128 key (every cipher step from a zero
// vector, whole blocks):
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
// While such a session stands, BD, BB, 3D, 3B, EB, C7 and A7 travel in MAC mode whatever the
// file's own mode (Full is refused): each request ends with MACt(cmd || CmdCtr || TI || the
// rest of the request), and each 00 answer carries MACt(00 || CmdCtr + 1 || TI || answer data),
// the counter then advanced. A read's MAC follows its last data byte, so it may sit in the last
// AF frame; a write's MAC ends the whole request, across its frames. MACt keeps bytes
// 1, 3, ..., 15 of the AES-CMAC. A wrong request MAC gives 1E. 0C (nothing to commit) and error
// answers carry no MAC and leave the counter alone. Other commands run as on the EV1 model
// without touching the counter; those that need the EV1 session key (51, C4, 54) are refused
// with 9D. The session ends as an EV1 one does: select, any error status, another
// authentication, the field.

#include "sim/desfire/DESFireCard.h"

namespace Sim {

class DESFireEV2Card : public DESFireCard {
public:
    explicit DESFireEV2Card(NFC::Bytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6});
    /// An EV2 with the contents of an EV1 card model (its keys then serve as AES keys).
    explicit DESFireEV2Card(const DESFireCard& contents);

    /// A card from the image form of the EV1 model (kind "desfire-ev2"); without a "version"
    /// the EV2's own numbers. Throws std::invalid_argument on a malformed image.
    static std::shared_ptr<DESFireEV2Card> fromJson(const std::string& text);

    // CardModel
    void deactivate() override;
    bool apdu(const NFC::Bytes& request, NFC::Bytes& answer) override;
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
    uint8_t protectAnswer(const File& file, NFC::Bytes& data) override;
    uint8_t payloadLength(const File& file, uint32_t plainLength, uint32_t& length) override;
    uint8_t unprotectRequest(const File& file, const NFC::Bytes& header, NFC::Bytes& data) override;

private:
    void dispatch(const NFC::Bytes& request, NFC::Bytes& answer);
    void endSession();
    /// An error answer: like every error of the card, it ends the authentication.
    void fail(uint8_t status, NFC::Bytes& answer);
    void firstPart1(const NFC::Bytes& request, NFC::Bytes& answer);
    void firstPart2(const NFC::Bytes& request, NFC::Bytes& answer);
    void macCommand(const NFC::Bytes& request, NFC::Bytes& answer);
    void macRead(const NFC::Bytes& request, NFC::Bytes& answer);
    void macWrite(const NFC::Bytes& frame, NFC::Bytes& answer);
    void finishWrite(NFC::Bytes& answer);
    bool requestMacOk(const NFC::Bytes& request) const;
    NFC::Bytes answerMac(const NFC::Bytes& data);
    void sendFrames(const NFC::Bytes& data, NFC::Bytes& answer);

    EV2Session m_ev2;
    struct Handshake
    {
        bool pending = false;
        uint8_t keyNo = 0;
        NFC::Bytes key, rndB;
    } m_hs;
    std::deque<NFC::Bytes> m_frames; // answer frames waiting for AF
    struct Write
    {
        bool active = false;
        size_t total = 0;
        NFC::Bytes request; // MAC included
    } m_write;
};

} // namespace Sim
