#pragma once

#include "cards/UltralightPages.h"
#include "rfid/CardReader.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace NFC {
class SAM;
class Tag;
class Ultralight;
} // namespace NFC

namespace RFID {

/// Base of the card-format readers for MIFARE Ultralight EV1 tags with user pages 4 to 35 and
/// configuration pages 37 to 40: page reads through a page cache (FAST_READ for a range),
/// writes that skip unchanged pages, byte ranges of user memory, OTP, the configuration pages
/// and the 32-bit password with its acknowledge (PACK). create, read and write are the
/// format's.
///
/// Every operation returns true on success; a failure is reported through setError with the
/// operation's name and the chip's error text. The configuration, OTP and password operations
/// talk to the chip directly and leave the page cache alone.
///
/// Configuration pages: 37 MOD 00 00 AUTH0; 38 ACCESS VCTID 00 00; 39 PWD; 40 PACK 00 00; PWD
/// and PACK most significant byte first, write-only on the chip (they read as 00).
class UltralightEV1CardReader : public CardReader {
public:
    struct Configuration
    {
        uint8_t mod = 0;
        uint8_t auth0 = 0;  // first page that needs the password
        uint8_t access = 0; // bit 7 PROT (reads need it too), bit 6 CFGLCK, bits 2-0 AUTHLIM
        uint8_t vctid = 0;
        uint32_t pwd = 0;
        uint16_t pack = 0;
    };

    UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~UltralightEV1CardReader() override;

    bool writeOTP(const NFC::Bytes& data);
    bool readOTP(NFC::Bytes& out);
    /// PWD_AUTH with pwd; the card's PACK must equal pack.
    bool verifyPassword(uint32_t pwd, uint16_t pack);
    bool readConfig(Configuration& out);
    /// Pages 39, 40, 38, 37 in this order (AUTH0 last); PWD and PACK never reach a trace.
    bool writeConfig(const Configuration& config);

    /// One FAST_READ of count pages from first; out is replaced by their bytes.
    bool fastReadPages(int first, int count, NFC::Bytes& out);
    bool normalReadPages(int first, int count, NFC::Bytes& out);
    /// Appends pages: cached ones from the cache, from the first missing one on the rest with
    /// one FAST_READ.
    bool cacheReadPages(int first, int count, NFC::Bytes& out);
    bool readData(NFC::Bytes& out, int offset, int length);
    /// Writes data into user memory offset bytes after the start of page 4; unchanged pages
    /// are skipped.
    bool writeData(const NFC::Bytes& data, int offset);
    /// Refuses data shorter than 4 x count with "Invalid data size" before any WRITE.
    bool writePages(int first, int count, const NFC::Bytes& data);

protected:
    std::map<int, NFC::Bytes> m_pageCache;
    std::shared_ptr<NFC::Ultralight> m_ultralight;

private:
    UltralightPages m_pages;
};

/// The words of configuration pages 37 to 40 for these values.
std::array<NFC::Bytes, 4> configurationPages(uint8_t mod, uint8_t auth0, uint8_t access, uint8_t vctid, uint32_t pwd,
                                             uint16_t pack);
/// The values of configuration pages 37 to 40 as read (16 bytes).
UltralightEV1CardReader::Configuration configurationOf(const NFC::Bytes& pages);
/// The error text of a password the card accepted with another PACK than expected.
std::string packMismatch(uint16_t expected, uint16_t received);

} // namespace RFID
