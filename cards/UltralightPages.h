#pragma once

#include "nfc/NFCDriver.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace NFC {
class Ultralight;
}

namespace RFID {

class CardReader;

/// The page access that the Ultralight C and Ultralight EV1 reader bases share: a cache of the
/// 4-byte pages as last read or written, READ of four pages at a time, byte ranges of user
/// memory and writes that skip unchanged pages. Failures go to the reader's setError under the
/// caller's operation names; log lines carry the reader's prefix.
class UltralightPages {
public:
    using Cache = std::map<int, NFC::Bytes>;
    /// Reads pages [first, first + count) from the card, appending at least their bytes.
    using Fetch = std::function<bool(int first, int count, NFC::Bytes& out)>;

    UltralightPages(CardReader& reader, std::shared_ptr<NFC::Ultralight> chip, Cache& cache);

    /// READ from first, first + 4, ... while below first + count; whole answers are appended
    /// and cached, so up to 3 pages beyond the range come along.
    bool normalRead(int first, int count, NFC::Bytes& out);
    /// Appends the cached pages from first on; from the first page the cache lacks, `rest`
    /// reads the remaining pages and its result is the result.
    bool cacheRead(int first, int count, NFC::Bytes& out, const Fetch& rest);
    /// length bytes of user memory from offset bytes after the start of page 4.
    bool readData(NFC::Bytes& out, int offset, int length, const Fetch& cached);
    /// count pages from first, 4 bytes of data each; a page the cache holds with the same
    /// bytes is not written.
    bool writePages(int first, int count, const NFC::Bytes& data);

    /// The OTP page (page 3): data cut or zero-filled to 4 bytes, written under "writeOTP".
    bool writeOTP(const NFC::Bytes& data);
    /// The 4 bytes of the OTP page, read under "readOTP".
    bool readOTP(NFC::Bytes& out);

    /// The user-memory pages that hold bytes [offset, offset + length): first page and count.
    static void userPages(int offset, int length, int& first, int& count);

private:
    CardReader& m_reader;
    std::shared_ptr<NFC::Ultralight> m_chip;
    Cache& m_cache;
};

} // namespace RFID
