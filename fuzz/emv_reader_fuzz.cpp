// The EMV token reader on outside input: a client's "tripData" request and the payment
// terminal's token lists. The input is four parts separated by newlines: the request as JSON
// (text that is not JSON goes in as the raw text of "tripData/zone" and "tripData/tk", which
// reaches invalid UTF-8), the token list of the read and that of the completion ('|' between
// tokens), and the trip data the terminal writes back. The first byte of the last part, when
// present, also makes the read (bit 0) or the completion (bit 1) fail with a code. `read` must
// always give a card; a card from `write` must build as JSON; a bad request must be refused
// without reaching the terminal and without throwing.
#include "Log.h"
#include "VariantMap.h"
#include "cards/EMV/CardReader.h"
#include "nfc/EMV.h"
#include "nfc/ISO14443.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Op = Sim::ScriptedDriver::Op;

namespace {

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Log::setLevel(Log::Error);
    std::vector<std::string> parts = split(std::string(reinterpret_cast<const char*>(data), size), '\n');
    parts.resize(4);
    const uint8_t flags = parts[3].empty() ? 0 : static_cast<uint8_t>(parts[3][0]);

    VariantMap request;
    try {
        request.fromJson(nlohmann::json::parse(parts[0]));
    } catch (const std::exception&) {
        request = VariantMap();
        request.set("tripData/zone", Variant(parts[0]));
        request.set("tripData/tk", Variant(parts[0]));
    }

    auto driver = std::make_shared<Sim::ScriptedDriver>();
    driver->setFailureHandler([](const std::string&) { std::abort(); });
    Sim::ScriptedDriver::Answer read;
    read.tokens = split(parts[1], '|');
    read.result = !(flags & 1);
    read.value = flags >> 2;
    driver->expect(Op::EMVGetToken).answer(read);
    Sim::ScriptedDriver::Answer complete;
    complete.tokens = split(parts[2], '|');
    complete.result = !(flags & 2);
    complete.value = flags >> 2;
    complete.text = parts[3];
    driver->always(Op::EMVCompleteTransaction).answer(complete);

    auto tag = NFC::EMV::make(std::make_shared<NFC::ISO14443>(driver), NFC::Bytes(7, 0x04), {});
    auto reader = EMV::CardReader::make(tag, nullptr);
    if (!reader->read(0, 0)) std::abort();
    const auto card = reader->write(request);
    if (card) {
        try {
            (void)card->data().toJson();
        } catch (const std::exception&) {
            // A text beginning with '{' is taken for embedded JSON when a map is rebuilt, so
            // trip data the terminal wrote back in that form may not build; nor may a request
            // whose own members already clash, which the reader passes through.
            if (!parts[3].empty() && parts[3][0] == '{') return 0;
            try {
                (void)request.toJson();
            } catch (const std::exception&) {
                return 0;
            }
            std::abort();
        }
    } else if (reader->error().code() == RFID::Error::InvalidParameter) {
        // Refused before the terminal.
        for (const auto& call : driver->calls())
            if (call.op == Op::EMVCompleteTransaction) std::abort();
    }
    return 0;
}
