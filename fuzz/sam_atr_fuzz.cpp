// Any ATR a SAM (or a broken slot) answers through RFID::SAM::historicalBytesFromAtr: the
// interface-byte walk never reads outside the ATR, and the text it gives is at most 15 of the
// ATR's own bytes, in a row.
#include "rfid/SAM.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const NFC::Bytes atr(data, data + size);
    const std::string text = RFID::SAM::historicalBytesFromAtr(atr);
    if (atr.empty()) {
        if (text != "unknown") std::abort();
        return 0;
    }
    if (text.size() > 15) std::abort();
    const NFC::Bytes bytes(text.begin(), text.end());
    const bool inside = std::search(atr.begin(), atr.end(), bytes.begin(), bytes.end()) != atr.end();
    if (!inside) std::abort();
    return 0;
}
