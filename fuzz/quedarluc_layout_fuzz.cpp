// The card-image decoder of both versions of the Ultralight C transit card on arbitrary bytes,
// as a card could hand them over: an image of 80 bytes (pages 4-15 and one layout) decodes to
// every field of the version, the encoder takes the map back to the same blocks (reserved bytes
// zero), and a shorter image decodes to nothing. Nothing reads out of range.
#include "cards/QuedarLUC/CardReader.h"
#include "cards/QuedarLUCv2/CardReader.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

// Readers no exchange reaches: splitting, decoding and encoding never talk to a card or a SAM.
QuedarLUC::Reader& idleReader(bool second)
{
    static QuedarLUC::CardReader first(nullptr, {});
    static QuedarLUCv2::CardReader other(nullptr, {});
    return second ? static_cast<QuedarLUC::Reader&>(other) : first;
}

void run(bool second, const Bytes& image)
{
    QuedarLUC::Reader& reader = idleReader(second);
    const QuedarLUC::Reader::CardData data = reader.splitCardData(image);
    const VariantMap map = reader.decodeCardData(data);
    if (image.size() < QuedarLUC::Reader::ImageSize) {
        check(map.empty());
        return;
    }
    check(map.keys().size() == (second ? 29u : 28u));
    const QuedarLUC::Reader::CardData back = reader.encodeCardData(map);
    check(back.blockStatus == data.blockStatus);
    Bytes info = data.info, layout = data.layoutData;
    if (second) info[27] = 0x00;
    layout[30] = layout[31] = 0x00;
    check(back.info == info && back.layoutData == layout);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes image(data, data + size);
    run(false, image);
    run(true, image);
    return 0;
}
