/*
 * Plays a contactless card for tests. A request goes to the matching handler if one is set, and
 * otherwise takes the default echo path, while activations and deactivations are counted for
 * dump().
 */
#include "sim/twn4/SimpleCard.h"

#include "String.h"

#include <memory>

namespace Sim {

SimpleCard::SimpleCard(NFC::Bytes uid, uint16_t atqa, uint8_t sak, NFC::Bytes ats, uint8_t twn4Type)
    : m_uid(std::move(uid)), m_atqa(atqa), m_sak(sak), m_ats(std::move(ats)), m_type(twn4Type)
{
}

std::shared_ptr<SimpleCard> SimpleCard::desfire(NFC::Bytes uid)
{
    // The first ATS byte, 0x06, is the length of the whole ATS, itself included.
    return std::make_shared<SimpleCard>(std::move(uid), 0x0344, 0x20,
                                        NFC::Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
}

std::shared_ptr<SimpleCard> SimpleCard::ultralight(NFC::Bytes uid)
{
    return std::make_shared<SimpleCard>(std::move(uid), 0x0044, 0x00);
}

bool SimpleCard::frame(const NFC::Bytes& request, NFC::Bytes& answer)
{
    // The handler sees the request with its CRC_A and replaces the check below, so it must add a
    // CRC_A to its answer itself.
    if (onFrame)
        return onFrame(request, answer);
    if (!checkCrcA(request))
        return false;
    answer = withCrcA(NFC::Bytes(request.begin(), request.end() - 2));
    return true;
}

bool SimpleCard::apdu(const NFC::Bytes& request, NFC::Bytes& answer)
{
    if (onApdu)
        return onApdu(request, answer);
    answer = request;
    return true;
}

std::string SimpleCard::dump() const
{
    return String::format("{\"uid\":\"%s\",\"activations\":%d,\"deactivations\":%d}", String::toHex(m_uid).c_str(),
                          m_activations, m_deactivations);
}

} // namespace Sim
