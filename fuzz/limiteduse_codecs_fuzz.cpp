// The limited-use card records on arbitrary bytes: VornLUC's 80 data bytes and a VornLUCv2 header
// and layout, as a card could hold them. Byte 0, bit 0, picks the format; for VornLUCv2 byte 1
// gives the header length, the header follows and the rest is the layout. A record too short
// decodes to an empty map; a full one decodes to a map that the reader encodes again without a
// missing key, and what it writes then reads back and writes again unchanged (bytes no field
// can hold, such as a month 15, are normalised by the first pass). Nothing reads out of range.
#include "cards/VornLUC/CardReader.h"
#include "cards/VornLUCv2/CardReader.h"
#include "nfc/ISO14443.h"
#include "nfc/Ultralight.h"
#include "sim/nfc/ScriptedDriver.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using NFC::Bytes;

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

// A tag no exchange reaches: the codecs never talk to the card.
std::shared_ptr<NFC::Ultralight> idleTag()
{
    static const auto driver = std::make_shared<Sim::ScriptedDriver>();
    return std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 0x04), Bytes{});
}

void vornLUC(const Bytes& record)
{
    const VariantMap map = VornLUC::CardReader::deserializeData(record);
    if (record.size() < VornLUC::CardReader::DataSize) {
        check(map.size() == 0);
        return;
    }
    check(map.exists("info/version"));
    VornLUC::CardReader reader(idleTag(), {});
    const Bytes again = reader.serializeData(map);
    check(again.size() == VornLUC::CardReader::DataSize);
    check(reader.serializeData(VornLUC::CardReader::deserializeData(again)) == again);
}

void vornLUCv2(const Bytes& header, const Bytes& layout)
{
    using Reader = VornLUCv2::CardReader;
    const VariantMap map = Reader::decodeData({header, layout});
    if (header.size() < Reader::HeaderSize || layout.size() < Reader::LayoutSize) {
        check(map.size() == 0);
        return;
    }
    check(map.exists("info/version") && map.exists("usageLog/zone1Count"));
    Reader reader(idleTag(), {});
    const Reader::CardData again = reader.encodeData(map);
    check(again.header.size() == Reader::HeaderSize + 4 && again.data.size() == Reader::LayoutSize);
    const Reader::CardData third = reader.encodeData(Reader::decodeData(again));
    check(third.header == again.header && third.data == again.data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const Bytes rest(data + 1, data + size);
    if ((data[0] & 1) == 0) {
        vornLUC(rest);
        return 0;
    }
    if (rest.empty()) return 0;
    const size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    vornLUCv2(Bytes(rest.begin() + 1, rest.begin() + 1 + static_cast<long>(n)),
              Bytes(rest.begin() + 1 + static_cast<long>(n), rest.end()));
    return 0;
}
