// Stand-ins for the card and SAM pass-through of the Monet driver, which are
// not built yet: each refuses with a clear log line.

#include "terminals/Monet/Driver.h"

#include "Log.h"

namespace Monet {

namespace {
bool notBuilt(const char* operation)
{
    Log::error("[Monet] %s() is not available on this terminal yet", operation);
    return false;
}
} // namespace

bool Driver::ISO14443_TDX3(const NFC::Bytes&, NFC::Bytes&) { return notBuilt("ISO14443_TDX3"); }
bool Driver::ISO14443_TDX4(const NFC::Bytes&, NFC::Bytes&) { return notBuilt("ISO14443_TDX4"); }
int Driver::ISO7816_slotState(int) { return 0; }
bool Driver::ISO7816_powerOn(int, NFC::Bytes*) { return notBuilt("ISO7816_powerOn"); }
bool Driver::ISO7816_powerOff(int) { return notBuilt("ISO7816_powerOff"); }
bool Driver::ISO7816_setCommSettings(int, const CommSettings&) { return notBuilt("ISO7816_setCommSettings"); }
bool Driver::ISO7816_transceive(int, const NFC::Bytes&, NFC::Bytes&) { return notBuilt("ISO7816_transceive"); }
bool Driver::ISO7816_exchangeTPDU(int, const TPDUHeader&, const NFC::Bytes*, NFC::Bytes*, int&)
{
    return notBuilt("ISO7816_exchangeTPDU");
}
bool Driver::ISO7816_exchangeAPDU(int, const APDUHeader&, const NFC::Bytes*, NFC::Bytes*, int&)
{
    return notBuilt("ISO7816_exchangeAPDU");
}

} // namespace Monet
