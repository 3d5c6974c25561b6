#pragma once

#include "sim/desfire/DESFireAuth.h"
#include "sim/twn4/CardModel.h"

#include <array>
#include <memory>
#include <string>

namespace Sim {

/// A MIFARE Ultralight C (48 pages) or Ultralight EV1 (20 or 41 pages) as it answers on air,
/// for the simulated reader. Memory layout, per kind:
///
///   page 0, 1, 2     UID0 UID1 UID2 BCC0 | UID3..UID6 | BCC1 internal LOCK0 LOCK1
///   page 3           OTP (bits are only ever set)
///   Ultralight C     4..39 user, 40 LOCK2 LOCK3 -- --, 41 counter page, 42 AUTH0 (byte 0),
///                    43 AUTH1 (byte 0; bit 0 set: only writes need authentication),
///                    44..47 the 3DES key, each 8-byte half with its bytes reversed (never read)
///   EV1, 20 pages    4..15 user, 16 CFG0 (MOD -- -- AUTH0), 17 CFG1 (ACCESS VCTID -- --),
///                    18 PWD, 19 PACK -- -- (PWD and PACK read back as 00)
///   EV1, 41 pages    4..35 user, 36 dynamic lock bytes, 37 CFG0, 38 CFG1, 39 PWD, 40 PACK
///
/// Pages from AUTH0 on need PWD_AUTH (EV1) or the 3DES authentication (Ultralight C) for
/// writes, and for reads too when ACCESS bit 7 (EV1) is set or AUTH1 bit 0 is clear
/// (Ultralight C). An EV1 takes AUTH0 and ACCESS from its configuration pages when it is
/// activated, so written ones apply from the next selection on. A READ of an unprotected page rolls over at the first page the reader may
/// not read (AUTH0 when reads are protected, the key pages of an Ultralight C, else the end of
/// memory). A request with a bad CRC_A gets NAK 0x01; an unknown command, a bad length or a
/// refused access NAK 0x00. After any NAK the card stays mute until a search selects it
/// again, and like every new selection that ends an authentication.
///
/// The Ultralight C authentication is the ISO 3DES handshake of the DESFire (one CBC chain over
/// the whole exchange, see sim/desfire/DESFireAuth.h) in the frames 1A 00 -> AF ek(RndB) and
/// AF ek(RndA || RndB') -> 00 ek(RndA'). The card's RndB comes from `random()`.
class UltralightCard : public CardModel {
public:
    enum class Kind { UltralightC, UltralightEV1 };

    /// The chip's factory key, in the byte order the host's cipher takes.
    static const NFC::Bytes FactoryKey;

    /// pageCount: 48 for an Ultralight C; 20 or 41 for an EV1. A blank card: the factory key,
    /// AUTH0 beyond the memory (no protection), PWD FF FF FF FF, PACK 00 00.
    UltralightCard(Kind kind, NFC::Bytes uid, int pageCount);
    static std::shared_ptr<UltralightCard> ultralightC(NFC::Bytes uid);
    static std::shared_ptr<UltralightCard> ultralightEV1(NFC::Bytes uid, int pageCount = 41);

    /// Loads a card from the JSON object that `dump` writes. Throws std::invalid_argument
    /// on a malformed object.
    ///   {"kind": "ultralight-c" | "ultralight-ev1", "uid": "04...", "pageCount": 41,
    ///    "pages": ["04112233", ...], "counters": [0, 0, 0], "signature": "hex",
    ///    "random": ["hex8", ...], "key": "hex16" (C), "pwd": "hex4", "pack": "hex2" (EV1)}
    /// Only "kind" and "uid" are required; "pages" may be shorter than the memory (the rest
    /// keeps the blank card's content) and pages 0 to 2 always get the UID and its BCCs.
    static std::shared_ptr<UltralightCard> fromJson(const std::string& json);

    // CardModel
    NFC::Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return 0x00; }
    void activate() override;
    void deactivate() override;
    bool frame(const NFC::Bytes& request, NFC::Bytes& answer) override;
    std::string kind() const override;
    std::string dump() const override;

    // The scene, for tests and scenarios.
    Kind chipKind() const { return m_kind; }
    int pageCount() const { return static_cast<int>(m_pages.size()); }
    NFC::Bytes page(int page) const;
    /// Stores the 4 bytes as they are (no lock or OTP rules).
    void setPage(int page, const NFC::Bytes& data);
    /// Ultralight C: the key as the host's cipher takes it, stored in the card's layout.
    void setKey(const NFC::Bytes& key16);
    NFC::Bytes key() const;
    /// EV1: PWD and PACK, most significant byte first as on the wire.
    void setPassword(uint32_t pwd, uint16_t pack);
    /// First protected page (AUTH0) and whether reads are protected too.
    void protect(uint8_t auth0, bool reads);
    uint32_t counter(int counter) const;
    void setCounter(int counter, uint32_t value);
    void setSignature(const NFC::Bytes& signature32);
    void setTearingFlag(int counter, uint8_t flag);
    /// The card's RndB values: fixed ones in turn when set, else random.
    DESFireAuth::CardRandom& random() { return m_random; }

    bool authenticated() const { return m_authenticated; }
    bool mute() const { return m_mute; }
    /// AUTHENTICATE and PWD_AUTH attempts that the card refused since it was made.
    int failedAuthentications() const { return m_failedAuthentications; }

private:
    bool isC() const { return m_kind == Kind::UltralightC; }
    int configPage() const { return pageCount() - 4; } // EV1 CFG0
    uint8_t auth0() const;
    bool readsProtected() const;
    bool mayRead(int page) const;
    bool mayWrite(int page) const;
    /// First page that a READ may not reach (the roll-over point).
    int readLimit() const;
    /// The 4 bytes a reader gets for a page (PWD and PACK hidden).
    NFC::Bytes readable(int page) const;
    bool writePage(int page, const NFC::Bytes& data);
    void placeUid();
    /// EV1: takes AUTH0 and ACCESS from CFG0 and CFG1 (at activation, and when the scene sets
    /// pages directly).
    void latchConfiguration();

    bool nak(uint8_t code, NFC::Bytes& answer);
    bool ack(NFC::Bytes& answer);
    bool reply(NFC::Bytes data, NFC::Bytes& answer);
    bool command(const NFC::Bytes& body, NFC::Bytes& answer);
    bool authenticate2(const NFC::Bytes& body, NFC::Bytes& answer);

    Kind m_kind;
    NFC::Bytes m_uid;
    std::vector<NFC::Bytes> m_pages;
    std::array<uint32_t, 3> m_counters{};
    std::array<uint8_t, 3> m_tearing{0xBD, 0xBD, 0xBD};
    NFC::Bytes m_signature;
    DESFireAuth::CardRandom m_random;

    // EV1: the AUTH0 and ACCESS in force. The chip reads its configuration pages when it is
    // activated, so a WRITE to CFG0 or CFG1 takes effect at the next selection: a host can
    // write AUTH0, then ACCESS, PWD and PACK, in one session.
    uint8_t m_auth0 = 0xFF;
    uint8_t m_access = 0x00;

    bool m_mute = false;
    bool m_authenticated = false;
    int m_failedAuthentications = 0;
    int m_compWritePage = -1;    // COMPATIBILITY_WRITE waiting for its data
    DESFireAuth::CardHandshake m_handshake; // AUTHENTICATE waiting for its second part
};

} // namespace Sim
