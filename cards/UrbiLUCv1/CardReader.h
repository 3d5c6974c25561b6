#pragma once

#include "VariantMap.h"
#include "cards/EV1Pages.h"
#include "nfc/Ultralight.h"
#include "rfid/CardReader.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NFC {
class SAM;
class Tag;
class ZQsam;
} // namespace NFC

namespace UrbiLUCv1 {

/// The transport operator's limited-use card: a MIFARE Ultralight EV1 of 41 pages whose 128
/// user bytes (pages 4-35, the card image) hold seven records, three of them enciphered and
/// the issuer block certified by the ZQ SAM (the first SAM of the list, else none):
///
///   image   0-11  pages  4-6   TISSUE     issuer data, plain (bytes 4-5 the certificate)
///   image  12-27  pages  7-10  TPASS      pass data: 12 bytes enciphered to 16, bound to the
///                                         value chip counter 2 ("counter #3") holds
///   image  28-67  pages 11-20  TTRANS     last usage, plain, check byte 39; never written here
///   image  68-83  pages 21-24  TTRANS_OD  trip origin and destination, 16 enciphered bytes
///   image  84-99  pages 25-28  TVALUE     value data: 12 bytes enciphered to 16
///   image 100-115 pages 29-32  TBACKUP    the enciphered TPASS or TVALUE being written
///   image 116-127 pages 33-35  TRELOAD    last top-up, plain
///
/// Multi-bit fields run from the low bits of one byte into the high bits of the next, most
/// significant part first; 16- and 32-bit numbers, DateC2 and DateTimeC2 are big-endian.
///
/// A write sends TISSUE bytes 0-3, then each enciphered record first into TBACKUP and then into
/// its own pages, then TTRANS_OD and TRELOAD, and raises chip counters 1 and 2 last: a card
/// taken away at any point reads back, the record being written whole from TBACKUP and TPASS
/// deciphered with counter #3 + 1 until the counters move. Cards from map version 2 on are
/// write-protected from page 4 by a password that the SAM derives from `IDep` (a prefix byte
/// and the UID).
///
/// Every failure is reported through setError and leaves the SAM's balance attached to the
/// error; every range of the page layer names its last page, except writePages (end page).
class CardReader : public RFID::CardReader {
public:
    using Configuration = RFID::EV1Pages::Configuration;

    static constexpr size_t ImageSize = 128;

    /// The first byte of `IDep`: the operator's value, 0x00 until it is set at start-up.
    static uint8_t idepPrefix();
    static void setIDepPrefix(uint8_t prefix);

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);
    ~CardReader() override;

    /// Issues the card: issuer block and configuration; the flag is not used.
    std::shared_ptr<RFID::Card> create(bool prePerso) override;
    /// The card holds one entry of each log: the counts are not used.
    std::shared_ptr<RFID::Card> read(unsigned int usageLogs, unsigned int topupLogs) override;
    std::shared_ptr<RFID::Card> write(const VariantMap& data) override;

    // Pages, last page included, except writePages.
    bool readPages(int first, int last, NFC::Bytes& out);
    int cacheRead(int first, int last, RFID::EV1Pages::PageMap& pages);
    bool fastRead(int first, int last, RFID::EV1Pages::PageMap& pages);
    bool normalRead(int first, int last, RFID::EV1Pages::PageMap& pages);
    /// Pages first to end - 1.
    bool writePages(int first, int end, const NFC::Bytes& data);
    bool readConfig(Configuration& out);
    bool writeConfig(const Configuration& config);

    /// Chip counter 1 ("counter #2") and 2 ("counter #3").
    bool readCounters();
    bool writeCounters();
    uint32_t counter2() const { return m_counter2; }
    uint32_t counter3() const { return m_counter3; }

    bool generatePassword(const NFC::Bytes& uid, uint8_t keyVersion, uint32_t& pwd, uint16_t& pack);
    bool verifyPassword(uint32_t pwd, uint16_t pack);
    /// Generates and verifies the password from map version 2 on.
    bool sendPassword(uint8_t keyVersion, uint8_t mapVersion);

    // Records.
    /// The enciphered 128-byte image of a complete request; empty after a reported failure.
    NFC::Bytes serializeData(const VariantMap& data);
    bool serializeIssueData(NFC::Bytes& image, const VariantMap& data);
    bool serializePassData(NFC::Bytes& image, const VariantMap& data);
    bool encryptPassData(NFC::Bytes& image, const VariantMap& data);
    bool serializeValueData(NFC::Bytes& image, const VariantMap& data);
    bool encryptValueData(NFC::Bytes& image, const VariantMap& data);
    bool serializeEncTransData(NFC::Bytes& image, const VariantMap& data);
    bool encryptEncTransData(NFC::Bytes& image, const VariantMap& data);
    bool serializeReloadData(NFC::Bytes& image, const VariantMap& data);

    /// The map of a plain image (enciphered records deciphered in place); a shorter image is
    /// read as if zero-filled.
    static VariantMap deserializeData(const NFC::Bytes& image);
    static uint8_t makeBCC(const NFC::Bytes& bytes);

    struct IssuerData
    {
        uint8_t issueCenter = 0;
        NFC::Bytes issueDate; // DateC2, big-endian, card-holder bit cleared
        uint8_t keyVersion = 0;
        NFC::Bytes issueCert;
        uint8_t mapVersion = 0;
    };
    static IssuerData extractIssuerData(const NFC::Bytes& image);
    /// The 8-byte issuer block of a new card: centre 1, holder 1, today, map version 2, status 1.
    static void prepareIssuerData(uint8_t keyVersion, const NFC::Bytes& cert, NFC::Bytes& out);

    bool verifyIssuerCert(const NFC::Bytes& image);
    bool generateIssuerCert(uint8_t keyVersion, NFC::Bytes& cert);
    /// Deciphers TPASS, TTRANS_OD and TVALUE in place, recovering cut writes.
    bool decryptData(NFC::Bytes& image);

    /// Attaches the SAM's balance to the current error; always the empty card result.
    std::shared_ptr<RFID::Card> addSamMetadataToError();

private:
    NFC::Bytes uid() const;
    NFC::Bytes idep() const;
    /// One enciphered record (TPASS or TVALUE) with its recovery; plain receives 12 bytes.
    bool decryptRecord(bool pass, NFC::Bytes& image, const IssuerData& issuer, NFC::Bytes& plain);
    bool samBalance(VariantMap& map);

    NFC::Ultralight m_ultralight;
    std::shared_ptr<NFC::ZQsam> m_sam; // the base's SAM when it is a ZQ SAM
    RFID::EV1Pages m_pages;
    uint32_t m_counter2 = 0;
    uint32_t m_counter3 = 0;
    bool m_countersRead = false;
    NFC::Bytes m_topUpSign;
};

} // namespace UrbiLUCv1
