// The TovasDESv1 record decoders on arbitrary bytes: the leading input bytes (zero-filled to
// the 29 bytes of a record file) go through each of the five decoders. Each must either give
// its map, having taken its record off the front of the stream, or report the failure under
// its own name (code 202) with the map and the stream as far as it came; never read past the
// stream, never throw.
#include "Log.h"
#include "cards/TovasDESv1/CardReader.h"
#include "sim/desfire/DESFireCard.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One reader over a simulated card, made once: the decoders touch no card.
TovasDESv1::CardReader& reader()
{
    static const std::shared_ptr<TovasDESv1::CardReader> made = [] {
        Log::setHook([](int, const std::string&) {}, false);
        auto core = std::make_shared<Sim::ReaderCore>();
        core->placeCard(std::make_shared<Sim::DESFireCard>());
        auto driver = std::make_shared<Sim::CoreDriver>(core);
        int type = 0;
        Bytes uid, ats;
        if (!driver->open("sim", 0, nullptr) || !driver->searchTag(type, uid, ats, 1000)) abort();
        auto tag = std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
        return std::make_shared<TovasDESv1::CardReader>(tag, nullptr, TovasDESv1::CardReader::DefaultAID);
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TovasDESv1::CardReader& r = reader();
    Bytes record(TovasDESv1::CardReader::RecordSize, 0);
    std::copy(data, data + std::min(size, record.size()), record.begin());
    using Decoder = std::function<bool(VariantMap&, Bytes&)>;
    const std::pair<const char*, Decoder> decoders[] = {
        {"fillHolderProfile", [&](VariantMap& m, Bytes& s) { return r.fillHolderProfile(m, s, 0); }},
        {"fillContractList", [&](VariantMap& m, Bytes& s) { return r.fillContractList(m, s, 0); }},
        {"fillEventLog", [&](VariantMap& m, Bytes& s) { return r.fillEventLog(m, s, 1); }},
        {"fillSpecialEvent", [&](VariantMap& m, Bytes& s) { return r.fillSpecialEvent(m, s, 1); }},
        {"fillContractData", [&](VariantMap& m, Bytes& s) { return r.fillContractData(m, s, 1); }},
    };
    for (const auto& [name, decode] : decoders) {
        Bytes stream = record;
        VariantMap map;
        const bool ok = decode(map, stream);
        if (stream.size() > record.size()) abort();
        if (ok) {
            for (const std::string& key : map.keys())
                if (map[key].isNull()) abort();
        } else if (r.error().code() != 202 || r.error().what().rfind(std::string(name) + ": ", 0) != 0) {
            abort();
        }
    }
    return 0;
}
