// UrbiDESv1 file and record decoders on arbitrary bytes: the first input byte picks the decoder,
// the rest is the file or record. Each gives its map or throws std::out_of_range for a record
// too short for its fields; nothing else may happen (no read past the bytes, no other throw).
#include "Log.h"
#include "cards/UrbiDESv1/Layout.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

using namespace UrbiDESv1::Layout;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    try {
        switch (data[0] % 8) {
        case 0: decodeCardInfo(bytes); break;
        case 1: decodeHolderProfile(bytes); break;
        case 2: decodeProduct(bytes, 1); break;
        case 3: decodeUtil1(bytes); break;
        case 4: decodeTopupRecord(bytes); break;
        case 5: decodeUsageRecord(bytes); break;
        case 6: {
            uint32_t v = 0;
            for (size_t i = 0; i < bytes.size() && i < 4; ++i) v = (v << 8) | bytes[i];
            startDateOf(v);
            counterOf(v);
            break;
        }
        default: {
            // A whole card: both products from 64 bytes.
            if (bytes.size() >= 64) {
                decodeProduct(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), 0);
                decodeProduct(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 64), 1);
            }
            break;
        }
        }
    } catch (const std::out_of_range&) {
    }
    return 0;
}
