/*
 * Moves ranges of Ultralight EV1 pages between the card and the caller, with m_cache as the state
 * that reads and writes share. A read passes through cacheRead, fastRead and, if that fails,
 * normalRead; they fill one local page map, which readPages joins into bytes. A write compares
 * each page with the cache and updates it after a successful WRITE. The configuration and password
 * calls go straight to the chip and leave the cache alone.
 */
#include "cards/EV1Pages.h"

#include "Log.h"
#include "String.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"
#include "rfid/CardReader.h"

namespace RFID {

namespace {

std::string hex(const NFC::Bytes& bytes) { return String::toHex(bytes); }

// Callers check the length first: data must hold at least at + 4 bytes, since nothing is bounded
// here.
NFC::Bytes word(const NFC::Bytes& data, size_t at) { return NFC::Bytes(data.begin() + static_cast<long>(at),
                                                                        data.begin() + static_cast<long>(at + 4)); }

} // namespace

EV1Pages::EV1Pages(CardReader& reader, NFC::Ultralight& chip, bool lastInLogs)
    : m_reader(reader), m_chip(chip), m_lastInLogs(lastInLogs)
{
}

bool EV1Pages::readPages(int first, int end, NFC::Bytes& out)
{
    m_reader.log(Log::Info, "Reading pages %d to %d", first, shown(end));
    PageMap pages;
    // Only the leading run of cached pages saves traffic. With 4, 5 and 7 cached and a range of 4
    // to 12, from is 6 and pages 6 to 11 are all requested, 7 again.
    const int from = cacheRead(first, end, pages);
    if (!fastRead(from, end, pages) && !normalRead(from, end, pages))
        return false;
    NFC::Bytes bytes;
    for (int page = first; page < end; ++page) {
        const auto it = pages.find(page);
        if (it == pages.end()) {
            m_reader.setError("readPages", String::format("Page %d not read", page));
            return false;
        }
        bytes.insert(bytes.end(), it->second.begin(), it->second.end());
    }
    // Assigned after the last page is found, so a failure leaves the caller's buffer as it was.
    out = bytes;
    return true;
}

int EV1Pages::cacheRead(int first, int end, PageMap& pages)
{
    for (int page = first; page < end; ++page) {
        const auto it = m_cache.find(page);
        if (it == m_cache.end())
            return page;
        pages[page] = it->second;
        m_reader.log(Log::Info, "[%04d] : %s [Cached]", page, hex(it->second).c_str());
    }
    return end;
}

bool EV1Pages::fastRead(int first, int end, PageMap& pages)
{
    const int count = end - first;
    if (count < 1)
        return true;
    m_reader.log(Log::Debug, "Fast reading pages %d to %d", first, shown(end));
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_chip.fastRead(first, count, data);
    if (e != NFC::Ultralight::None) {
        m_reader.setError("fastRead", String::format("Error fast reading pages: %d", static_cast<int>(e)));
        return false;
    }
    // A longer answer is accepted and its tail ignored, but it must be whole pages: for 3 pages 12
    // or 16 bytes pass, 8 and 14 are refused. The check keeps word inside the buffer and comes
    // before any page is cached.
    if (data.size() % 4 != 0 || data.size() < 4 * static_cast<size_t>(count)) {
        m_reader.setError("fastRead",
                          String::format("Incorrect buffer length : %d bytes", static_cast<int>(data.size())));
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const int page = first + i;
        const NFC::Bytes bytes = word(data, 4 * static_cast<size_t>(i));
        m_cache[page] = bytes;
        pages[page] = bytes;
        m_reader.log(Log::Info, "[%04d] : %s", page, hex(bytes).c_str());
    }
    return true;
}

bool EV1Pages::normalRead(int first, int end, PageMap& pages)
{
    if (end - first <= 0)
        return true;
    m_reader.log(Log::Debug, "Normal reading pages %d to %d", first, shown(end));
    // One READ gives 16 bytes, four pages. For first 6 and end 11 it is sent at 6 and 10, which
    // caches pages 6 to 13 while the map gets 6 to 10.
    for (int page = first; page < end; page += 4) {
        NFC::Bytes data;
        const NFC::Ultralight::Error e = m_chip.read(page, data);
        if (e != NFC::Ultralight::None) {
            m_reader.setError("normalRead", String::format("Error reading page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
        if (data.size() < 16) {
            m_reader.setError("normalRead", String::format("Incorrect buffer length (%d) : %d bytes", page,
                                                           static_cast<int>(data.size())));
            return false;
        }
        for (int i = 0; i < 4; ++i)
            m_cache[page + i] = word(data, 4 * static_cast<size_t>(i));
    }
    // Reached only when each READ succeeded, so a failure adds nothing to the map. The pages read
    // before it stay cached, and the next readPages can start behind them.
    for (int page = first; page < end; ++page)
        pages[page] = m_cache[page];
    return true;
}

bool EV1Pages::writePages(int first, int end, const NFC::Bytes& data)
{
    // The order of the two tests matters: a negative difference cast to size_t would become huge.
    // An empty or reversed range writes nothing and returns true.
    if (end > first && data.size() < 4 * static_cast<size_t>(end - first)) {
        m_reader.setError("writePages", "Invalid data size");
        return false;
    }
    for (int page = first; page < end; ++page) {
        const NFC::Bytes bytes = word(data, 4 * static_cast<size_t>(page - first));
        // A page the cache lacks is written even if the card already holds these bytes. After a
        // failure, the same call repeated skips the pages that were written and resumes at the
        // failed one.
        const auto it = m_cache.find(page);
        if (it != m_cache.end() && it->second == bytes) {
            m_reader.log(Log::Info, "Skipping page (no changes) : %d", page);
            continue;
        }
        const NFC::Ultralight::Error e = m_chip.write(page, bytes);
        if (e != NFC::Ultralight::None) {
            m_cache.erase(page);
            m_reader.setError("writePages", String::format("Error writing page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
        m_cache[page] = bytes;
        m_reader.log(Log::Info, "[%04d] : %s", page, hex(bytes).c_str());
    }
    return true;
}

bool EV1Pages::readConfig(Configuration& out)
{
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_chip.read(ConfigPage, data);
    if (e != NFC::Ultralight::None) {
        m_reader.setError("readConfig", String::format("Error reading page (%d): %d", ConfigPage, static_cast<int>(e)));
        return false;
    }
    if (data.size() < 16) {
        m_reader.setError("readConfig", String::format("Incorrect buffer length (%d) : %d bytes", ConfigPage,
                                                       static_cast<int>(data.size())));
        return false;
    }
    for (int i = 0; i < 4; ++i)
        m_reader.log(Log::Info, "[%04d] : %s", ConfigPage + i, hex(word(data, 4 * static_cast<size_t>(i))).c_str());
    out = configurationOf(data);
    return true;
}

bool EV1Pages::writeConfig(const Configuration& config)
{
    const auto pages = configurationPages(config.mod, config.auth0, config.access, config.vctid, config.pwd, config.pack);
    // AUTH0 last: until it is written the card keeps its old protection, whatever else a cut
    // has left behind.
    for (const int page : {PwdPage, PwdPage + 1, ConfigPage + 1, ConfigPage}) {
        // pages[0] stands for page 37, so the loop takes the indexes 2, 3, 1 and 0.
        const NFC::Bytes& bytes = pages[static_cast<size_t>(page - ConfigPage)];
        const bool secret = page >= PwdPage;
        NFC::Ultralight::Error e;
        {
            // Must live until the WRITE returns; the inner block ends it before the result is
            // handled.
            NFC::SensitiveExchange hide(secret);
            e = m_chip.write(page, bytes);
        }
        if (e != NFC::Ultralight::None) {
            m_reader.setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
        m_reader.log(Log::Info, "[%04d] : %s", page, secret ? "********" : hex(bytes).c_str());
    }
    return true;
}

bool EV1Pages::verifyPassword(uint32_t pwd, uint16_t pack)
{
    uint16_t received = 0;
    const NFC::Ultralight::Error e = m_chip.authenticatePass(pwd, received);
    if (e != NFC::Ultralight::None) {
        m_reader.setError("verifyPassword", String::format("Error authenticating password : %d", static_cast<int>(e)));
        return false;
    }
    // The chip has accepted pwd at this point, yet a different PACK still counts as a failure.
    if (received != pack) {
        m_reader.setError("verifyPassword", packMismatch(pack, received));
        return false;
    }
    m_reader.log(Log::Info, "Password verified");
    return true;
}

} // namespace RFID
