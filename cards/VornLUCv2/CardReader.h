#pragma once

#include "cards/UltralightEV1CardReader.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {
class MifareSAM;
class SAM;
class Tag;
class Ultralight;
} // namespace NFC

namespace VornLUCv2 {

/// The second limited-use card of the system: a MIFARE Ultralight EV1 (user pages 4-35,
/// configuration pages 37-40) with the card version 2 in OTP page 3, a 28-byte header in pages
/// 4-10, a layout selector in page 11 (byte 0: 0 layout A current, 1 layout B) and two layouts
/// of 44 bytes of products and logs, each followed by its 4-byte MAC: A in pages 12-23, B in
/// pages 24-35. A write goes to the layout that is not current and flips the selector last, so
/// a write cut short leaves the card as it was.
///
/// Password and MACs come from offline keys of a MIFARE SAM, version 0, diversified with the
/// UID: 0x15 on logical channel 1 for the password, 0x16 on channel 2 for the MACs. Without a
/// MIFARE SAM the card is read and written unprotected, on purpose.
class CardReader : public RFID::UltralightEV1CardReader {
public:
    /// One card image: header (pages 4-11 as read; 28 header bytes and 4 zero bytes when
    /// encoded) and the 44 bytes of one layout (followed by its MAC when read).
    struct CardData
    {
        NFC::Bytes header;
        NFC::Bytes data;
    };

    static constexpr size_t HeaderSize = 28;
    static constexpr size_t LayoutSize = 44;
    static constexpr size_t MacSize = 4;

    /// Keeps the first MIFARE SAM of the list, also as the base's SAM.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    /// Byte 0 of page 3; 0 when it cannot be read.
    static uint8_t readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight);

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// The card holds one entry of each log: the counts are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    bool generatePassword(const NFC::Bytes& uid, uint32_t& pwd, uint16_t& pack);
    bool authenticate();
    bool writeDefaultConfig();
    bool writeDefaultData();
    bool generateSignature(NFC::Bytes& mac, const NFC::Bytes& data);
    bool verifySignature(const NFC::Bytes& dataAndMac);
    bool readCardData(CardData& out);
    bool writeCardData(const CardData& data);

    /// Empty header and data (the error set) when a key is missing.
    CardData encodeData(const VariantMap& data);
    /// The map of a card image; empty when the header or the layout is too short.
    static VariantMap decodeData(const CardData& data);

    bool isKeyActive(int channel, int entry, int version) const;
    void addActiveKey(int channel, int entry, int version);

private:
    /// Activates the offline key on the SAM's current channel once per reader; failures are
    /// reported under operation.
    bool activateKey(const char* operation, int channel, uint8_t entry);
    NFC::Bytes uid() const;

    // The base's SAM, as the MIFARE SAM it is.
    std::shared_ptr<NFC::MifareSAM> m_sam;
    std::vector<int> m_activeKeys;
    bool m_layoutB = false;
    // Whether m_layoutB names the card's current layout (a read of the card data or of the
    // selector succeeded).
    bool m_layoutKnown = false;
    uint32_t m_password = 0xFFFFFFFF;
    uint16_t m_pack = 0xFFFF;
};

} // namespace VornLUCv2
