#include "nfc/NFCLog.h"

#include "Log.h"
#include "String.h"
#include "nfc/SensitiveExchange.h"

#include <cstdarg>
#include <map>
#include <syslog.h>

namespace NFC {

std::atomic<int> Log::Modules{0xFF};

namespace {

constexpr auto DebugLevel = static_cast<::Log::Level>(3);

// The foundation logger filters by the system log's priority mask only after it has built
// the line; asking the mask first spares the hex text of every frame at info level.
bool debugEnabled() { return (setlogmask(0) & LOG_MASK(LOG_DEBUG)) != 0; }

std::string byteHex(uint8_t b)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[b >> 4], digits[b & 0x0F]};
}

// Data bytes of a frame, or the marker when the calling thread hides its secrets.
std::string dataText(const Bytes& data)
{
    if (data.empty()) return {};
    if (SensitiveExchange::active()) return SensitiveExchange::Marker;
    return ::Log::cutHex(data);
}

// A contactless frame keeps its first byte (command code or status) in a hidden trace.
std::string piccText(const Bytes& frame)
{
    if (!SensitiveExchange::active() || frame.empty()) return ::Log::cutHex(frame);
    std::string text = byteHex(frame[0]);
    if (frame.size() > 1) text += SensitiveExchange::Marker;
    return text;
}

void frameLine(int module, char direction, size_t length, const std::string& text)
{
    Log::print(module, "%c (% 3d) %s", direction, static_cast<int>(length), text.c_str());
}

} // namespace

void Log::enable(int module) { Modules.fetch_or(module); }

void Log::disable(int module) { Modules.fetch_and(~module); }

const std::string& Log::prefix(int module)
{
    static const std::map<int, std::string> prefixes = {
        {NFCReader, "[NFCReader] "}, {NFCCrypto, "[NFCCrypto] "}, {Card, "[Card]      "},
        {SAM, "[SAM]       "},       {ISO7816, "[ISO7816]   "},   {ISO14443, "[ISO14443]  "},
    };
    static const std::string none;
    auto it = prefixes.find(module);
    return it == prefixes.end() ? none : it->second;
}

bool Log::traced(int module) { return (Modules.load() & module) != 0 && debugEnabled(); }

void Log::print(int module, const char* format, ...)
{
    if ((Modules.load() & module) == 0) return;
    // The prefixes hold no conversion characters, so the joined text is a safe format.
    const std::string joined = prefix(module) + format;
    va_list args;
    va_start(args, format);
    ::Log::vprint(DebugLevel, joined.c_str(), args);
    va_end(args);
}

void Log::print(int module, const std::string& text)
{
    if ((Modules.load() & module) == 0) return;
    ::Log::print(DebugLevel, prefix(module) + text);
}

void Log::outgoingPICC(const Bytes& frame)
{
    if (!traced(ISO14443)) return;
    frameLine(ISO14443, '>', frame.size(), piccText(frame));
}

void Log::incomingPICC(const Bytes& frame)
{
    if (!traced(ISO14443)) return;
    frameLine(ISO14443, '<', frame.size(), piccText(frame));
}

void Log::outgoingPDU(const Driver::TPDUHeader& header, const Bytes* data)
{
    if (!traced(ISO7816)) return;
    std::string text = String::format("%02X%02X%02X%02X%02X", header.cla, header.ins, header.p1, header.p2,
                                      header.p3);
    size_t length = 5;
    if (data) {
        text += dataText(*data);
        length += data->size();
    }
    frameLine(ISO7816, '>', length, text);
}

void Log::outgoingPDU(const Driver::APDUHeader& header, const Bytes* data)
{
    if (!traced(ISO7816)) return;
    std::string text = String::format("%02X%02X%02X%02X%02X", header.cla, header.ins, header.p1, header.p2,
                                      header.lc & 0xFF);
    size_t length = 5;
    if (data) {
        text += dataText(*data);
        length += data->size();
    }
    if (header.lePresent) {
        text += byteHex(header.le & 0xFF);
        length += 1;
    }
    frameLine(ISO7816, '>', length, text);
}

void Log::incomingPDU(const Bytes* response, int sw)
{
    if (!traced(ISO7816)) return;
    const std::string text = response ? dataText(*response) : std::string();
    const size_t length = (response ? response->size() : 0) + 2;
    print(ISO7816, "< (% 3d) %s%04X", static_cast<int>(length), text.c_str(), static_cast<unsigned>(sw));
}

} // namespace NFC
