/*
 * Forwards the contactless calls of one channel to the driver it shares. `TDX3` and `TDX4` also
 * trace: request logged, driver called, response logged. The other queries go straight through.
 */
#include "nfc/ISO14443.h"

#include "nfc/NFCLog.h"

namespace NFC {

ISO14443::ISO14443(std::shared_ptr<Driver> driver) : m_driver(std::move(driver)) { }

bool ISO14443::checkPresence() { return m_driver->ISO14443_checkPresence(); }

bool ISO14443::TDX3(const Bytes& request, Bytes& response)
{
    // Logged before the call, so the trace holds the request even when the exchange itself fails.
    Log::outgoingPICC(request);
    const bool ok = m_driver->ISO14443_TDX3(request, response);
    // Traced on failure too: whatever the response holds then is part of the diagnosis.
    Log::incomingPICC(response);
    return ok;
}

bool ISO14443::TDX4(const Bytes& request, Bytes& response)
{
    Log::outgoingPICC(request);
    const bool ok = m_driver->ISO14443_TDX4(request, response);
    Log::incomingPICC(response);
    return ok;
}

bool ISO14443::getATS(Bytes& ats) { return m_driver->ISO14443_getATS(ats); }

bool ISO14443::getATQA(uint16_t& atqa) { return m_driver->ISO14443_getATQA(atqa); }

bool ISO14443::getSAK(uint8_t& sak) { return m_driver->ISO14443_getSAK(sak); }

bool ISO14443::getATQB(Bytes& atqb) { return m_driver->ISO14443_getATQB(atqb); }

} // namespace NFC
