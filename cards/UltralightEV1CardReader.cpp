#include "cards/UltralightEV1CardReader.h"

#include "String.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"
#include "nfc/Ultralight.h"

#include <algorithm>

namespace RFID {

namespace {

constexpr int ConfigPage = 37;
constexpr int PwdPage = 39;

std::string chipText(NFC::Ultralight::Error e) { return NFC::Ultralight::errorToStr(e); }

} // namespace

std::array<NFC::Bytes, 4> configurationPages(uint8_t mod, uint8_t auth0, uint8_t access, uint8_t vctid, uint32_t pwd,
                                             uint16_t pack)
{
    return {{{mod, 0x00, 0x00, auth0},
             {access, vctid, 0x00, 0x00},
             {static_cast<uint8_t>(pwd >> 24), static_cast<uint8_t>(pwd >> 16), static_cast<uint8_t>(pwd >> 8),
              static_cast<uint8_t>(pwd)},
             {static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0x00, 0x00}}};
}

UltralightEV1CardReader::Configuration configurationOf(const NFC::Bytes& pages)
{
    UltralightEV1CardReader::Configuration out;
    out.mod = pages.at(0);
    out.auth0 = pages.at(3);
    out.access = pages.at(4);
    out.vctid = pages.at(5);
    out.pwd = static_cast<uint32_t>(pages.at(8)) << 24 | static_cast<uint32_t>(pages.at(9)) << 16 |
              static_cast<uint32_t>(pages.at(10)) << 8 | pages.at(11);
    out.pack = static_cast<uint16_t>(pages.at(12) << 8 | pages.at(13));
    return out;
}

std::string packMismatch(uint16_t expected, uint16_t received)
{
    return String::format("PACK mismatch : expected %04X, received %04X", expected, received);
}

UltralightEV1CardReader::UltralightEV1CardReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                                 std::shared_ptr<NFC::SAM> sam)
    : CardReader(name, tag, std::move(sam)),
      m_ultralight(std::make_shared<NFC::Ultralight>(tag ? tag->iso14443() : nullptr, tag ? tag->uid() : NFC::Bytes{},
                                                     tag ? tag->ats() : NFC::Bytes{})),
      m_pages(*this, m_ultralight, m_pageCache)
{
}

UltralightEV1CardReader::~UltralightEV1CardReader() = default;

bool UltralightEV1CardReader::writeOTP(const NFC::Bytes& data)
{
    if (!m_pages.writeOTP(data))
        return false;
    NFC::Bytes page = data;
    page.resize(4, 0x00);
    log(Log::Info, "[OTP ] : %s", String::toHex(page).c_str());
    return true;
}

bool UltralightEV1CardReader::readOTP(NFC::Bytes& out)
{
    if (!m_pages.readOTP(out))
        return false;
    log(Log::Info, "[OTP ] : %s", String::toHex(out).c_str());
    return true;
}

bool UltralightEV1CardReader::verifyPassword(uint32_t pwd, uint16_t pack)
{
    uint16_t received = 0;
    const NFC::Ultralight::Error e = m_ultralight->authenticatePass(pwd, received);
    if (e != NFC::Ultralight::None) {
        setError("verifyPassword",
                 String::format("Password mismatch : (%d) %s", static_cast<int>(e), chipText(e).c_str()));
        return false;
    }
    if (received != pack) {
        setError("verifyPassword", packMismatch(pack, received));
        return false;
    }
    log(Log::Info, "Password verified");
    return true;
}

bool UltralightEV1CardReader::readConfig(Configuration& out)
{
    log(Log::Info, "Reading configuration");
    NFC::Bytes data;
    const NFC::Ultralight::Error e = m_ultralight->read(ConfigPage, data);
    if (e != NFC::Ultralight::None) {
        setError("readConfig", String::format("Error reading page (%d): %d", ConfigPage, static_cast<int>(e)));
        return false;
    }
    for (int i = 0; i < 4; ++i)
        log(Log::Info, "[%04d] : %s", ConfigPage + i,
            String::toHex(NFC::Bytes(data.begin() + 4 * i, data.begin() + 4 * i + 4)).c_str());
    out = configurationOf(data);
    return true;
}

bool UltralightEV1CardReader::writeConfig(const Configuration& config)
{
    const auto pages = configurationPages(config.mod, config.auth0, config.access, config.vctid, config.pwd, config.pack);
    // AUTH0 last: until it is written the card keeps its old protection, so a cut leaves a
    // card that the same steps can finish.
    for (const int page : {PwdPage, PwdPage + 1, ConfigPage + 1, ConfigPage}) {
        NFC::Ultralight::Error e;
        {
            // PWD and PACK stay out of the frame traces.
            NFC::SensitiveExchange hide(page >= PwdPage);
            e = m_ultralight->write(page, pages[static_cast<size_t>(page - ConfigPage)]);
        }
        if (e != NFC::Ultralight::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(e)));
            return false;
        }
    }
    return true;
}

bool UltralightEV1CardReader::fastReadPages(int first, int count, NFC::Bytes& out)
{
    log(Log::Debug, "Fast reading pages %d to %d", first, first + count);
    const NFC::Ultralight::Error e = m_ultralight->fastRead(first, count, out);
    if (e != NFC::Ultralight::None) {
        setError("fastRead", String::format("ERROR: %s", chipText(e).c_str()));
        return false;
    }
    if (out.size() % 4 != 0) {
        setError("fastReadPages", String::format("Incorrect buffer length : %d bytes", static_cast<int>(out.size())));
        return false;
    }
    for (int i = 0; i < count && 4 * static_cast<size_t>(i) < out.size(); ++i) {
        const NFC::Bytes word(out.begin() + 4 * i, out.begin() + 4 * i + 4);
        m_pageCache[first + i] = word;
        log(Log::Info, "[%04d] : %s", first + i, String::toHex(word).c_str());
    }
    return true;
}

bool UltralightEV1CardReader::normalReadPages(int first, int count, NFC::Bytes& out)
{
    return m_pages.normalRead(first, count, out);
}

bool UltralightEV1CardReader::cacheReadPages(int first, int count, NFC::Bytes& out)
{
    return m_pages.cacheRead(first, count, out, [this](int page, int n, NFC::Bytes& rest) {
        NFC::Bytes buffer;
        const bool ok = fastReadPages(page, n, buffer);
        if (ok)
            rest.insert(rest.end(), buffer.begin(), buffer.end());
        return ok;
    });
}

bool UltralightEV1CardReader::readData(NFC::Bytes& out, int offset, int length)
{
    return m_pages.readData(out, offset, length,
                            [this](int page, int n, NFC::Bytes& buffer) { return cacheReadPages(page, n, buffer); });
}

bool UltralightEV1CardReader::writeData(const NFC::Bytes& data, int offset)
{
    if (data.empty())
        return true;
    int first = 0, count = 0;
    UltralightPages::userPages(offset, static_cast<int>(data.size()), first, count);
    NFC::Bytes buffer;
    if (!cacheReadPages(first, count, buffer))
        return false;
    std::copy(data.begin(), data.end(), buffer.begin() + offset % 4);
    return writePages(first, count, buffer);
}

bool UltralightEV1CardReader::writePages(int first, int count, const NFC::Bytes& data)
{
    return m_pages.writePages(first, count, data);
}

} // namespace RFID
