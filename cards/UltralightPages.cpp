#include "cards/UltralightPages.h"

#include "String.h"
#include "nfc/Ultralight.h"
#include "rfid/CardReader.h"

namespace RFID {

namespace {

constexpr int OtpPage = 3;

} // namespace

UltralightPages::UltralightPages(CardReader& reader, std::shared_ptr<NFC::Ultralight> chip, Cache& cache)
    : m_reader(reader), m_chip(std::move(chip)), m_cache(cache)
{
}

void UltralightPages::userPages(int offset, int length, int& first, int& count)
{
    first = offset / 4 + 4;
    count = length > 0 ? (offset + length - 1) / 4 + 4 - first + 1 : 0;
}

bool UltralightPages::writeOTP(const NFC::Bytes& data)
{
    NFC::Bytes page = data;
    page.resize(4, 0x00);
    const NFC::Ultralight::Error e = m_chip->write(OtpPage, page);
    if (e != NFC::Ultralight::None) {
        m_reader.setError("writeOTP",
                          String::format("[%04d] ERROR  %s", OtpPage, NFC::Ultralight::errorToStr(e).c_str()));
        return false;
    }
    return true;
}

bool UltralightPages::readOTP(NFC::Bytes& out)
{
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_chip->read(OtpPage, data);
    if (e != NFC::Ultralight::None) {
        m_reader.setError("readOTP",
                          String::format("[%04d] ERROR  %s", OtpPage, NFC::Ultralight::errorToStr(e).c_str()));
        return false;
    }
    data.resize(4);
    out = data;
    return true;
}

bool UltralightPages::normalRead(int first, int count, NFC::Bytes& out)
{
    m_reader.log(Log::Debug, "Normal reading pages %d to %d", first, first + count);
    for (int page = first; page < first + count; page += 4) {
        NFC::Bytes answer;
        const NFC::Ultralight::Error e = m_chip->read(page, answer);
        if (e != NFC::Ultralight::None) {
            m_reader.setError("normalReadPages",
                              String::format("[%04d] : ERROR %s", page, NFC::Ultralight::errorToStr(e).c_str()));
            return false;
        }
        if (answer.size() < 16) {
            m_reader.setError("normalReadPages", String::format("[%04d] : ERROR invalid read size %d", page,
                                                                static_cast<int>(answer.size())));
            return false;
        }
        out.insert(out.end(), answer.begin(), answer.end());
        for (int i = 0; i < 4; ++i) {
            const NFC::Bytes word(answer.begin() + 4 * i, answer.begin() + 4 * i + 4);
            m_cache[page + i] = word;
            m_reader.log(Log::Info, "[%04d] : %s", page + i, String::toHex(word).c_str());
        }
    }
    return true;
}

bool UltralightPages::cacheRead(int first, int count, NFC::Bytes& out, const Fetch& rest)
{
    m_reader.log(Log::Debug, "Cache reading pages %d to %d", first, first + count);
    for (int page = first; page < first + count; ++page) {
        const auto it = m_cache.find(page);
        if (it == m_cache.end())
            return rest(page, first + count - page, out);
        out.insert(out.end(), it->second.begin(), it->second.end());
        m_reader.log(Log::Info, "[%04d] : %s [Cached]", page, String::toHex(it->second).c_str());
    }
    return true;
}

bool UltralightPages::readData(NFC::Bytes& out, int offset, int length, const Fetch& cached)
{
    if (length <= 0) {
        out.clear();
        return true;
    }
    int first = 0, count = 0;
    userPages(offset, length, first, count);
    NFC::Bytes buffer;
    if (!cached(first, count, buffer))
        return false;
    const size_t from = static_cast<size_t>(offset % 4);
    // The fetch may fail to append a whole page only through a card answering short, which
    // it reports; still, never read beyond what came back.
    if (buffer.size() < from + static_cast<size_t>(length)) {
        m_reader.setError("readData", String::format("Incorrect buffer length : %d bytes", static_cast<int>(buffer.size())));
        return false;
    }
    out.assign(buffer.begin() + static_cast<long>(from), buffer.begin() + static_cast<long>(from + length));
    return true;
}

bool UltralightPages::writePages(int first, int count, const NFC::Bytes& data)
{
    if (count > 0 && data.size() < 4 * static_cast<size_t>(count)) {
        m_reader.setError("writePages", "Invalid data size");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const int page = first + i;
        const NFC::Bytes word(data.begin() + 4 * i, data.begin() + 4 * i + 4);
        const auto it = m_cache.find(page);
        if (it != m_cache.end() && it->second == word) {
            m_reader.log(Log::Info, "[%04d] : %s [SKIP]", page, String::toHex(word).c_str());
            continue;
        }
        const NFC::Ultralight::Error e = m_chip->write(page, word);
        if (e != NFC::Ultralight::None) {
            // The card may have taken the page before its answer was lost: what it holds is
            // no longer known, so a later write of the cached bytes must not be skipped.
            m_cache.erase(page);
            m_reader.setError("writePages",
                              String::format("[%04d] : ERROR %s", page, NFC::Ultralight::errorToStr(e).c_str()));
            return false;
        }
        m_reader.log(Log::Info, "[%04d] : %s", page, String::toHex(word).c_str());
        m_cache[page] = word;
    }
    return true;
}

} // namespace RFID
