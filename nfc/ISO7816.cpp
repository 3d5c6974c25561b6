/*
 * Binds a shared driver to one slot number, so callers work with a contact slot without naming it
 * each time. Both exchange methods log the command, call the driver and log the answer with its
 * status word. The remaining calls only add the slot.
 */
#include "nfc/ISO7816.h"

#include "nfc/NFCLog.h"

namespace NFC {

ISO7816::ISO7816(std::shared_ptr<Driver> driver, int slot) : m_driver(std::move(driver)), m_slot(slot) { }

int ISO7816::state() { return m_driver->ISO7816_slotState(m_slot); }

bool ISO7816::powerOn(Bytes* atr) { return m_driver->ISO7816_powerOn(m_slot, atr); }

bool ISO7816::powerOff() { return m_driver->ISO7816_powerOff(m_slot); }

bool ISO7816::setCommSettings(const Driver::CommSettings& settings)
{
    return m_driver->ISO7816_setCommSettings(m_slot, settings);
}

// Nothing is logged here, so bytes sent this way, such as a PPS, leave no trace from this class.
bool ISO7816::transceive(const Bytes& request, Bytes& response)
{
    return m_driver->ISO7816_transceive(m_slot, request, response);
}

bool ISO7816::exchangeTPDU(const Driver::TPDUHeader& header, const Bytes* data, Bytes* response, int& sw)
{
    Log::outgoingPDU(header, data);
    const bool ok = m_driver->ISO7816_exchangeTPDU(m_slot, header, data, response, sw);
    // Traced on failure too, with whatever response and status word the driver left.
    Log::incomingPDU(response, sw);
    return ok;
}

bool ISO7816::exchangeAPDU(const Driver::APDUHeader& header, const Bytes* data, Bytes* response, int& sw)
{
    Log::outgoingPDU(header, data);
    const bool ok = m_driver->ISO7816_exchangeAPDU(m_slot, header, data, response, sw);
    Log::incomingPDU(response, sw);
    return ok;
}

} // namespace NFC
