#pragma once

#include "cards/UltralightEV1CardReader.h"
#include "nfc/NFCDriver.h"

#include <cstdint>
#include <map>

namespace NFC {
class Ultralight;
}

namespace RFID {

class CardReader;

/// The page access of the limited-use formats that drive an Ultralight EV1 themselves (41
/// pages: user memory 4-35, configuration 37-40): a page cache kept for the reader's life,
/// FAST_READ of a range with READ as its fallback, writes that skip pages the cache holds
/// unchanged, the configuration pages and PWD_AUTH. Every range is given as first page and end
/// page, the end not included. Failures go to the reader's setError under the operation's name;
/// log lines carry the reader's prefix.
class EV1Pages {
public:
    using Configuration = UltralightEV1CardReader::Configuration;
    using PageMap = std::map<int, NFC::Bytes>;

    /// lastInLogs: the range lines ("Reading pages %d to %d" and the two read modes) name the
    /// last page of the range instead of the end page.
    EV1Pages(CardReader& reader, NFC::Ultralight& chip, bool lastInLogs = false);

    /// Cached pages first, the rest with one FAST_READ, READ when that fails; out is replaced
    /// by the bytes of exactly the pages of the range.
    bool readPages(int first, int end, NFC::Bytes& out);
    /// Copies the cached pages from first on into pages; the first page the cache lacks (end
    /// when it holds them all).
    int cacheRead(int first, int end, PageMap& pages);
    bool fastRead(int first, int end, PageMap& pages);
    /// READ at first, first + 4, ...: the pages beyond the range that come along are cached only.
    bool normalRead(int first, int end, PageMap& pages);
    /// Refuses data shorter than 4 x (end - first) with "Invalid data size" before any WRITE. A
    /// page whose WRITE fails leaves the cache: a lost answer may hide a page the card took.
    bool writePages(int first, int end, const NFC::Bytes& data);

    bool readConfig(Configuration& out);
    /// Pages 39 (PWD), 40 (PACK), 38 (ACCESS), 37 (AUTH0) in this order, so that a cut leaves
    /// either the factory protection or the new password in force; PWD and PACK reach neither a
    /// log line nor a trace. The cache is neither used nor changed.
    bool writeConfig(const Configuration& config);
    /// PWD_AUTH with pwd; the card's PACK must equal pack.
    bool verifyPassword(uint32_t pwd, uint16_t pack);

    const PageMap& cache() const { return m_cache; }

    static constexpr int ConfigPage = 37;
    static constexpr int PwdPage = 39;

private:
    int shown(int end) const { return m_lastInLogs ? end - 1 : end; }

    CardReader& m_reader;
    NFC::Ultralight& m_chip;
    bool m_lastInLogs;
    PageMap m_cache;
};

} // namespace RFID
