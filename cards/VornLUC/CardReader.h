#pragma once

#include "cards/EV1Pages.h"
#include "cards/UltralightEV1CardReader.h"
#include "nfc/Ultralight.h"
#include "rfid/CardReader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace NFC {
class MifareSAM;
class SAM;
class Tag;
} // namespace NFC

namespace VornLUC {

/// The first limited-use card of the system: a MIFARE Ultralight EV1 (user pages 4-35,
/// configuration pages 37-40) carrying 80 bytes of card data in pages 4-23 and their 8-byte
/// certificate (a MIFARE SAM MAC) in pages 24-25, protected by a password that the SAM derives
/// from the UID. Offline keys of the SAM, version 0, diversified with the UID: 0x15 on logical
/// channel 1 for the password, 0x16 on channel 2 for the certificate, 0x17 on channel 3 for data
/// encipherment. Without a MIFARE SAM the card is read and written unprotected, on purpose.
///
/// It has its own page access with a page cache (end pages exclusive, FAST_READ with a READ
/// fallback), not the Ultralight EV1 base's: the one it shares with UrbiLUCv1.
class CardReader : public RFID::CardReader {
public:
    using Configuration = RFID::UltralightEV1CardReader::Configuration;

    static constexpr size_t DataSize = 80;
    static constexpr size_t CertSize = 8;

    /// Keeps the first MIFARE SAM of the list, also as the base's SAM.
    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// The card holds one entry of each log: the counts are ignored.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Page access; end pages are not included (4 to 26 is pages 4-25).
    RFID::EV1Pages& pages() { return m_pages; }

    /// Derives the password and PACK once per reader (0 and 0 without a SAM).
    bool generatePassword(const NFC::Bytes& uid, uint32_t& pwd, uint16_t& pack);

    // SAM steps. Each selects its logical channel and restores the previous one.
    bool activateOfflineKey(int channel, int entry, int version);
    bool encipherOfflineData(int channel, NFC::Bytes& out, const NFC::Bytes& in);
    bool decipherOfflineData(int channel, NFC::Bytes& out, const NFC::Bytes& in);
    bool generateMac(int channel, NFC::Bytes& mac, const NFC::Bytes& data);
    bool verifyMac(int channel, const NFC::Bytes& dataAndMac);
    bool generateCert(NFC::Bytes& cert, const NFC::Bytes& data);
    bool verifyCert(const NFC::Bytes& dataAndCert);
    bool encryptData(NFC::Bytes& out, const NFC::Bytes& in);
    bool decryptData(NFC::Bytes& out, const NFC::Bytes& in);

    /// The 80 data bytes of a complete map; empty (the error set) when a key is missing.
    NFC::Bytes serializeData(const VariantMap& data);
    /// The map of the data bytes; empty for fewer than 80 bytes.
    static VariantMap deserializeData(const NFC::Bytes& data);

private:
    /// False (the error set under operation) when the reader has no SAM.
    bool haveSam(const char* operation);

    NFC::Ultralight m_ultralight;
    // The base's SAM, as the MIFARE SAM it is.
    std::shared_ptr<NFC::MifareSAM> m_sam;
    RFID::EV1Pages m_pages;
    std::vector<int> m_activeKeys;
    uint32_t m_password = 0xFFFFFFFF;
    uint16_t m_pack = 0xFFFF;
};

} // namespace VornLUC
