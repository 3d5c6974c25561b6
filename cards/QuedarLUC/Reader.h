#pragma once

#include "VariantMap.h"
#include "cards/CardFields.h"
#include "cards/UltralightCCardReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {
class MifareSAM;
class SAM;
class Tag;
} // namespace NFC

namespace QuedarLUC {

/// What tells the two versions of the transit card apart; everything else is shared.
struct Version
{
    const char* name;      // reader and card template name
    size_t infoSize;       // bytes of the info record (26 or 28)
    size_t infoFiller;     // zero bytes after the info signature in page 12 and in the MAC inputs
    size_t selectorByte;   // the byte of page 13 whose bit 0 selects layout B
    bool lockBits;         // personalisation sets bits 0-2 of lock byte 0 (what marks version 2)
    const std::vector<CardFields::Field>& infoFields;
    const std::vector<CardFields::Field>& layoutFields;
};

/// The transit card in the user pages of a MIFARE Ultralight C, both versions:
///
///   page 4        block status, 32-bit little-endian
///   pages 5-12    info record, its 4-byte MAC, then the filler of the version (00 00 or none)
///   page 13       layout selector: bit 0 of the version's selector byte set = layout B
///   pages 14, 15  MACs of layouts A and B, each over block status, info, info MAC, filler,
///                 page 13 as written when the layout is selected, and the layout
///   pages 16-23   layout A, 32 bytes;  pages 24-31 layout B, the same fields
///   pages 42-47   AUTH0 = 5, AUTH1 = 0 (reads need authentication too) and the card key
///
/// MACs are the 3DES CMACs of the slot-0 MIFARE SAM's offline key 0x61, cut to 4 bytes. The card
/// key is the base key 0x60 diversified with the UID: the slot-0 SAM authenticates with it, and
/// personalisation derives it through the slot-1 SAM's offline encipherment. SAMs are taken by
/// slot, never by their place in the list. Without SAMs the card keeps its factory key and
/// every MAC is 00 00 00 00, on purpose (test cards).
///
/// A write goes to the layout that is not selected, with its MAC, then the header pages that
/// differ, and page 13 last. A read whose selected layout fails its MAC takes the other layout
/// when that one's MAC holds over the current header and the selector that names it: this is a
/// write cut after the header and before page 13.
class Reader : public RFID::UltralightCCardReader {
public:
    /// The card image as read (signatures and selector filled) or as encoded (block status, info
    /// and layout only).
    struct CardData
    {
        NFC::Bytes blockStatus;
        NFC::Bytes info;
        NFC::Bytes infoSignature;
        NFC::Bytes layoutSelector;
        NFC::Bytes signatureA;
        NFC::Bytes signatureB;
        NFC::Bytes layoutData;
    };

    static constexpr size_t ImageSize = 80; // pages 4-15 and one layout
    static constexpr size_t LayoutSize = 32;
    static constexpr size_t SignatureSize = 4;
    static constexpr uint8_t CardKeyEntry = 0x60;
    static constexpr uint8_t MacKeyEntry = 0x61;

    Reader(const Version& version, std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~Reader() override;

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// The card holds no log records: both counts are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;
    void resetCardState() override;

    using RFID::UltralightCCardReader::authenticate;
    bool authenticate();
    bool authenticateDefault();
    bool readCardData(CardData& out);
    bool writeCardData(const CardData& data);
    /// Throws std::out_of_range for a missing key or an electronic ID the codec refuses.
    CardData encodeCardData(const VariantMap& data) const;
    /// The map of a card image; empty when a block is too short.
    VariantMap decodeCardData(const CardData& data) const;
    /// Pages 4-15 followed by one layout (80 bytes) split into the blocks of a CardData.
    CardData splitCardData(const NFC::Bytes& image) const;
    bool generateSignature(NFC::Bytes& signature, const NFC::Bytes& data);
    bool verifySignature(const NFC::Bytes& signature, const NFC::Bytes& data);
    bool writeDefaultData();
    bool writeDefaultConfig();
    std::shared_ptr<NFC::MifareSAM> getSam(int slot) const;

    /// The card key for this card's UID (16 bytes, put at the front of key). True without a key
    /// when no SAM is in slot 1 while two or more are held.
    bool generateAuthKey(NFC::Bytes& key);
    /// CMAC subkeys of a 64-bit block cipher from L = E(K, 0); L must not be empty.
    static void generateSubKeys(const NFC::Bytes& L, NFC::Bytes& K1, NFC::Bytes& K2);
    static NFC::Bytes leftShiftOneBit(const NFC::Bytes& data);
    static NFC::Bytes XOR(const uint8_t* a, const uint8_t* b, size_t n);

    int layout() const { return m_layout; }
    bool authenticated() const { return m_authenticated; }

protected:
    int m_layout = 0; // 0 layout A, 1 layout B
    bool m_authenticated = false;
    std::vector<std::shared_ptr<NFC::MifareSAM>> m_sams;

private:
    /// Page 13 as written to select the layout (0 A, 1 B).
    NFC::Bytes selector(int layout) const;
    /// The 36 bytes of pages 4-12.
    NFC::Bytes header(const NFC::Bytes& blockStatus, const NFC::Bytes& info, const NFC::Bytes& infoSignature) const;
    /// Pages 4-31 of a new card, both MACs made.
    bool defaultData(NFC::Bytes& image);
    bool writeConfiguration(const NFC::Bytes& key);
    /// Records "Invalid SAM response size" under operation when out is not n bytes long.
    bool checkAnswer(const char* operation, const NFC::Bytes& out, size_t n);
    NFC::Bytes uid() const;
    /// Selects this card again (the same UID) before create opens it with the factory key.
    bool selectAgain();

    const Version& m_version;
};

} // namespace QuedarLUC
