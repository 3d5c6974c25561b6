// Stand-ins for the tap flow and the card and SAM pass-through of the Monet driver, which are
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

bool Driver::setLEDs(uint8_t) { return notBuilt("setLEDs"); }
bool Driver::enableRF() { return notBuilt("enableRF"); }
bool Driver::enableRFLocked() { return notBuilt("enableRF"); }
bool Driver::disableRF() { return notBuilt("disableRF"); }
bool Driver::searchTag(int&, NFC::Bytes&, NFC::Bytes&, int) { return notBuilt("searchTag"); }
bool Driver::ISO14443_checkPresence() { return notBuilt("ISO14443_checkPresence"); }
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
bool Driver::EMV_getToken(std::vector<std::string>&, int&) { return notBuilt("EMV_getToken"); }
bool Driver::EMV_completeTransaction(std::string&, std::vector<std::string>&, int&)
{
    return notBuilt("EMV_completeTransaction");
}
bool Driver::EMV_checkPresence() { return notBuilt("EMV_checkPresence"); }
void Driver::terminateTransactionLocked() { notBuilt("EMV_terminateTransaction"); }
void Driver::enableReaderLocked() { notBuilt("EMV_enableReader"); }

} // namespace Monet
