// QuedarDES files and log records from arbitrary bytes: the leading input bytes (zero-filled to
// the record's size) go through the decoder of every file, contract slot and log record. Every
// decoder must give all its keys and never read past its record; what it gives must encode back
// to the same bytes (the fields cover their record from byte 0 without a gap), also for log
// entries after the trip through a map branch that the reader makes them take.
#include "Log.h"
#include "VariantMap.h"
#include "cards/QuedarDES/Layout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace QuedarDES::Layout;

// The bytes the fields cover, from the start.
size_t covered(const std::vector<CardFields::Field>& fields)
{
    const std::vector<uint8_t> ones(512, 0xFF);
    const VariantMap map = CardFields::decode(fields, ones);
    const std::vector<uint8_t> encoded = CardFields::encode(fields, map, ones.size());
    return static_cast<size_t>(std::find(encoded.begin(), encoded.end(), 0x00) - encoded.begin());
}

void roundTrip(const std::vector<CardFields::Field>& fields, const std::vector<uint8_t>& record, bool asLogEntry)
{
    VariantMap map = CardFields::decode(fields, record);
    if (map.size() != fields.size()) abort();
    if (asLogEntry) {
        VariantMap card;
        card.set("usageLog/0", map);
        map = card.get("usageLog/0").toMap();
    }
    const std::vector<uint8_t> encoded =
        CardFields::encode(fields, map, record.size(), asLogEntry ? CardFields::Missing::Empty : CardFields::Missing::Throw);
    const size_t n = covered(fields);
    if (encoded.size() != record.size() || !std::equal(encoded.begin(), encoded.begin() + n, record.begin())
        || std::any_of(encoded.begin() + n, encoded.end(), [](uint8_t b) { return b != 0; }))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const auto record = [&](size_t from, size_t n) {
        std::vector<uint8_t> out(n, 0);
        if (from < size) std::copy(data + from, data + std::min(size, from + n), out.begin());
        return out;
    };
    roundTrip(infoFields(), record(0, InfoSize), false);
    roundTrip(stateFields(), record(0, StateSize), false);
    roundTrip(countersFields(), record(0, CountersSize), false);
    for (int slot = 0; slot < ContractSlots; ++slot)
        roundTrip(contractFields(slot), record(ContractSize * static_cast<size_t>(slot), ContractSize), false);
    roundTrip(usageFields(), record(0, RecordSize), true);
    roundTrip(topupFields(), record(0, RecordSize), true);
    return 0;
}
