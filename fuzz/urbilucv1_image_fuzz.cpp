// The UrbiLUCv1 card image decoder on arbitrary bytes, as a card (or a SAM deciphering for it)
// could hand them over: every field path comes out, the check flags follow their check bytes,
// and the plain encoders take the decoded map back without a refusal, giving the same numbers
// when decoded again. A shorter image reads as zero-filled. Nothing reads out of range.
#include "cards/UrbiLUCv1/CardReader.h"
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

// A reader no exchange reaches: the plain encoders never talk to the card or a SAM.
UrbiLUCv1::CardReader& idleReader()
{
    static const auto driver = std::make_shared<Sim::ScriptedDriver>();
    static UrbiLUCv1::CardReader reader(
        std::make_shared<NFC::Ultralight>(std::make_shared<NFC::ISO14443>(driver), Bytes(7, 0x04), Bytes{}), {});
    return reader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes image(data, data + size);
    const VariantMap map = UrbiLUCv1::CardReader::deserializeData(image);
    Bytes full = image;
    full.resize(UrbiLUCv1::CardReader::ImageSize, 0x00);

    uint8_t x = 0;
    for (size_t i = 28; i < 67; ++i) x ^= full[i];
    check(map["usageLog/bccResult"].toBool() == (x == full[67]));
    x = 0;
    for (size_t i = 68; i < 84; ++i) x ^= full[i];
    check(map["transOD/bccODresult"].toBool() == (x == 0));
    check(map.exists("topupLog/devIDorProdInfo") && map.exists("issueData/useDateBackup"));

    UrbiLUCv1::CardReader& reader = idleReader();
    Bytes again(UrbiLUCv1::CardReader::ImageSize, 0x00);
    check(reader.serializeIssueData(again, map) && reader.serializePassData(again, map) &&
          reader.serializeValueData(again, map) && reader.serializeEncTransData(again, map) &&
          reader.serializeReloadData(again, map));
    const VariantMap back = UrbiLUCv1::CardReader::deserializeData(again);
    for (const std::string& key : map.keys()) {
        const Variant& v = map[key];
        const bool number = v.type() == Variant::Int || v.type() == Variant::UInt;
        // TISSUE bytes 4-11 (backups) and TTRANS are not encoded.
        if (!number || key.rfind("usageLog/", 0) == 0 || key.find("Backup") != std::string::npos ||
            key == "issueData/groupCDcodeBackup")
            continue;
        check(back[key] == v);
    }
    return 0;
}
