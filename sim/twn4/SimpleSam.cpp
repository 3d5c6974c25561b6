/*
 * Plays a contact SAM for tests: a command goes to the handler for its protocol if one is set, and
 * otherwise comes back as its own data with success status.
 */
#include "sim/twn4/SimpleSam.h"

#include "String.h"

namespace Sim {

bool SimpleSam::tpdu(const NFC::Driver::TPDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response, int& sw)
{
    // The handler's return value decides whether the SAM answers or stays mute.
    if (onTpdu)
        return onTpdu(header, data, response, sw);
    response = data;
    sw = 0x9000;
    return true;
}

bool SimpleSam::apdu(const NFC::Driver::APDUHeader& header, const NFC::Bytes& data, NFC::Bytes& response, int& sw)
{
    if (onApdu)
        return onApdu(header, data, response, sw);
    response = data;
    sw = 0x9000;
    return true;
}

std::string SimpleSam::dump() const
{
    return String::format("{\"atr\":\"%s\",\"powerOns\":%d}", String::toHex(m_atr).c_str(), m_powerOns);
}

} // namespace Sim
