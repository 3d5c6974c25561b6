#pragma once

#include "cards/UltralightPages.h"
#include "rfid/CardReader.h"

#include <cstdint>
#include <map>
#include <memory>

namespace NFC {
class SAM;
class Tag;
class Ultralight;
} // namespace NFC

namespace RFID {

/// Base of the card-format readers for MIFARE Ultralight C tags: page reads through a page
/// cache, writes that skip unchanged pages, lock bytes, OTP, the AUTH0/AUTH1 configuration, the
/// write-only 3DES key and the 3DES mutual authentication (computed here with a key in memory,
/// or by a MIFARE SAM). create, read and write are the format's.
///
/// Every operation returns true on success; a failure is reported through setError with the
/// operation's name and the chip's error text. The configuration, OTP, lock and key operations
/// talk to the chip directly and leave the page cache alone.
///
/// Card memory: page 2 bytes 2-3 lock bytes 0 and 1; page 3 OTP; pages 4 on user memory; page
/// 40 bytes 0-1 lock bytes 2 and 3; page 42 byte 0 AUTH0; page 43 byte 0 AUTH1; pages 44-47 the
/// key, each 8-byte half with its bytes reversed (K7..K4, K3..K0, K15..K12, K11..K8).
class UltralightCCardReader : public CardReader {
public:
    struct Configuration
    {
        uint8_t auth0 = 0; // first page that needs authentication
        uint8_t auth1 = 0; // bit 0 set: only writes need it
    };

    /// The chip's factory-default key, in the order authenticate takes it (the data sheet's).
    /// Formats pass it to open blank cards.
    static const NFC::Bytes& DefaultKey;
    /// Replaces DefaultKey; meant to be called once at start-up, before any reader exists.
    /// False, and nothing changes, for a key that is not 16 bytes long.
    static bool setDefaultKey(const NFC::Bytes& key);

    UltralightCCardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam);
    ~UltralightCCardReader() override;

    bool readConfig(Configuration& out);
    bool writeConfig(const Configuration& config);
    bool writeOTP(const NFC::Bytes& data);
    bool readOTP(NFC::Bytes& out);
    bool writeLockBytes01(uint8_t lock0, uint8_t lock1);
    bool writeLockBytes23(uint8_t lock2, uint8_t lock3);
    bool readLockBytes01(uint8_t& lock0, uint8_t& lock1);
    bool readLockBytes23(uint8_t& lock2, uint8_t& lock3);
    /// Writes the 16-byte key to pages 44 to 47; the key never reaches a log or a trace.
    bool writeAuthKey(const NFC::Bytes& key);

    /// Mutual authentication with a 16-byte two-key 3DES key held in memory.
    bool authenticate(const NFC::Bytes& key);
    /// Mutual authentication computed by a MIFARE SAM (local or remote) with its key entry
    /// samKeyNo (low 8 bits), version 0, AuthenticatePICC mode authMode and the
    /// diversification input. Fails with "No MIFARE SAM" before any command without one.
    bool authenticate(std::shared_ptr<NFC::SAM> sam, int samKeyNo, uint8_t authMode, const NFC::Bytes& divInput);

    bool normalReadPages(int first, int count, NFC::Bytes& out);
    bool cacheReadPages(int first, int count, NFC::Bytes& out);
    bool readData(NFC::Bytes& out, int offset, int length);
    /// Refuses data shorter than 4 x count with "Invalid data size" before any WRITE.
    bool writePages(int first, int count, const NFC::Bytes& data);

protected:
    std::map<int, NFC::Bytes> m_pageCache;
    std::shared_ptr<NFC::Ultralight> m_ultralight;

private:
    bool readPage(const char* operation, int page, NFC::Bytes& out);
    bool writeLockPage(const char* operation, int page, const NFC::Bytes& data);

    UltralightPages m_pages;
};

} // namespace RFID
