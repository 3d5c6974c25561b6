/*
 * Holds what the SAM kinds share, the slot channel, type and ATR, and gives base answers that
 * subclasses can override; setPPS is the one operation here that exchanges bytes.
 */
#include "nfc/NFCSam.h"

namespace NFC {

SAM::SAM(std::shared_ptr<ISO7816> channel, Bytes atr, int type)
    : m_iso7816(std::move(channel)), m_type(type), m_atr(std::move(atr))
{
}

std::shared_ptr<SAM> SAM::make(std::shared_ptr<ISO7816> channel, Bytes atr, int type)
{
    return std::make_shared<SAM>(std::move(channel), std::move(atr), type);
}

int SAM::slot() const { return m_iso7816->slot(); }

int SAM::type() const { return m_type; }

const Bytes& SAM::atr() const { return m_atr; }

bool SAM::check() { return true; }

bool SAM::setDefaultPPS() { return true; }

bool SAM::setPPS(Protocol protocol, const uint8_t* pps1)
{
    // The base of a remote SAM has no line to negotiate on.
    if (!m_iso7816) return false;
    // Bit 0x10 announces that PPS1 follows, and the closing byte makes the XOR of the whole
    // request zero: T1 with 0x96 sends FF 11 96 78.
    Bytes request{0xFF, static_cast<uint8_t>(pps1 ? (protocol | 0x10) : protocol)};
    if (pps1) request.push_back(*pps1);
    uint8_t pck = 0;
    for (uint8_t b : request) pck ^= b;
    request.push_back(pck);

    Bytes answer;
    return m_iso7816->transceive(request, answer) && answer == request;
}

} // namespace NFC
