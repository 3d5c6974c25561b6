// VornDESv2, VornDESv3 and VornDESv4 records from arbitrary bytes: the leading input bytes
// (zero-filled to the record's size) go through the decoders of every data file and log
// record of the three formats. Every decoder must give all its keys and never read past its
// record; what it gives must encode again into a record of the same size.
#include "Log.h"
#include "cards/VornDESv2/CardReader.h"
#include "cards/VornDESv3/CardReader.h"
#include "cards/VornDESv4/CardReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

void roundTrip(const std::vector<CardFields::Field>& fields, const std::vector<uint8_t>& record)
{
    const VariantMap map = CardFields::decode(fields, record);
    if (map.size() != fields.size()) abort();
    try {
        if (CardFields::encode(fields, map, record.size()).size() != record.size()) abort();
    } catch (const std::invalid_argument&) {
        // A date the card holds but the calendar does not (month 13) is refused as text.
    } catch (const std::out_of_range&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    const auto record = [&](size_t n) {
        std::vector<uint8_t> out(n, 0);
        std::copy(data, data + std::min(size, n), out.begin());
        return out;
    };
    using V3 = VornDESv3::CardReader;
    roundTrip(V3::stateFields(), record(16));
    roundTrip(V3::infoFields(), record(16));
    for (int slot = -1; slot <= 3; ++slot) roundTrip(V3::productFields(slot), record(16));
    roundTrip(V3::usageFields(), record(32));
    roundTrip(V3::topupFields(), record(32));

    using V2 = VornDESv2::CardReader;
    roundTrip(V2::stateFields(), record(10));
    roundTrip(V2::infoFields(), record(16));
    for (int index = 0; index < 3; ++index) roundTrip(V2::contractFields(index), record(13));
    roundTrip(V2::usageFields(), record(48));
    roundTrip(V2::topupFields(), record(48));

    using V4 = VornDESv4::CardReader;
    roundTrip(V4::stateFields(), record(16));
    roundTrip(V4::infoFields(), record(16));
    for (int slot = 0; slot < 3; ++slot) roundTrip(V4::productFields(slot), record(16));
    for (int index = 0; index < 2; ++index) roundTrip(V4::cappingFields(index), record(24));
    roundTrip(V4::topupFields(), record(32));
    if (V4::tokenText(V4::tokenBytes(V4::tokenText(record(16)))) != V4::tokenText(record(16))) abort();
    return 0;
}
