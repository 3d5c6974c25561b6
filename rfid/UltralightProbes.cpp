/*
 * Each probe issues one READ and reduces a single byte of the answer to a version number; a failed
 * READ becomes a fixed fallback value, not an error.
 */
#include "rfid/UltralightProbes.h"

#include "Log.h"
#include "nfc/Ultralight.h"

namespace RFID {
namespace UltralightProbes {

int vornLUCv2CardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight)
{
    NFC::Bytes data;
    // An empty answer counts as a failure, since data[0] needs a byte.
    if (ultralight->read(3, data) != NFC::Ultralight::None || data.empty())
        return 0;
    return data[0];
}

int quedarLUCv2CardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight)
{
    NFC::Bytes data;
    const NFC::Ultralight::Error e = ultralight->read(2, data);
    if (e != NFC::Ultralight::None) {
        Log::error("[%04d] ERROR  %s", 2, NFC::Ultralight::errorToStr(e).c_str());
        return 2;
    }
    // READ answers 16 bytes on success, so byte 2 is there.
    return (data[2] & 0x07) != 0 ? 5 : 2;
}

} // namespace UltralightProbes
} // namespace RFID
