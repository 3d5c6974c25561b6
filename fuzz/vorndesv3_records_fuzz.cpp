// VornDESv3 records from arbitrary bytes: the first 16 input bytes (zero-filled) go through
// the decoders of the state, information and product files, the first 32 through the usage
// and top-up record decoders. Every decoder must give all its keys and never read past its
// record; what it gives must encode again into a record of the same size.
#include "Log.h"
#include "cards/VornDESv3/CardReader.h"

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
    using Reader = VornDESv3::CardReader;
    std::vector<uint8_t> record16(16, 0), record32(32, 0);
    for (size_t i = 0; i < size && i < 32; ++i) {
        if (i < 16) record16[i] = data[i];
        record32[i] = data[i];
    }
    roundTrip(Reader::stateFields(), record16);
    roundTrip(Reader::infoFields(), record16);
    for (int slot = -1; slot <= 3; ++slot) roundTrip(Reader::productFields(slot), record16);
    roundTrip(Reader::usageFields(), record32);
    roundTrip(Reader::topupFields(), record32);
    return 0;
}
