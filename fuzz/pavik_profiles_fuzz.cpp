// The six profile decoders of the Pavik and PavikFac cards from arbitrary bytes: the leading
// input bytes (zero-filled to the file's size, 16 or 283) go through each file's table. A
// decoder must give every field and the whole file as "rawdata", and what it gives must encode
// back to a file of the same size whose numbers, flags, codes and texts read again as before.
#include "Log.h"
#include "String.h"
#include "VariantMap.h"
#include "cards/Pavik/CardReader.h"
#include "cards/PavikFac/CardReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Pavik::ProfileReader;

void check(const ProfileReader::File& file, const std::vector<uint8_t>& bytes)
{
    const VariantMap map = ProfileReader::decode(file, bytes);
    if (map.size() != file.fields.size() + 1) abort();
    if (map[std::string(file.branch) + "/rawdata"].toString() != String::toHex(bytes)) abort();
    const std::vector<uint8_t> encoded = ProfileReader::encode(file, map);
    if (encoded.size() != file.size) abort();
    const VariantMap again = ProfileReader::decode(file, encoded);
    for (const auto& f : file.fields) {
        // A date of bytes that name no day is normalised when read: only its second reading is stable.
        if (f.kind == CardFields::Kind::DateC) continue;
        if (again[f.key] != map[f.key]) abort();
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
    for (const auto* layout : {&Pavik::CardReader::cardLayout(), &PavikFac::CardReader::cardLayout()}) {
        for (const auto& file : layout->files) {
            std::vector<uint8_t> bytes(file.size, 0);
            std::copy(data, data + std::min<size_t>(size, file.size), bytes.begin());
            check(file, bytes);
        }
    }
    return 0;
}
