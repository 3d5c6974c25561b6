/*
 * Computes, appends and checks the CRC_A at the end of a card frame, low byte first, using one
 * shared calculation.
 */
#include "sim/twn4/CardModel.h"

#include "nfc/NFCCrypto.h"

namespace Sim {

uint16_t CardModel::crcA(const NFC::Bytes& data) { return NFC::Crypto::crc16(data); }

NFC::Bytes CardModel::withCrcA(NFC::Bytes data)
{
    const uint16_t crc = crcA(data);
    data.push_back(static_cast<uint8_t>(crc));
    data.push_back(static_cast<uint8_t>(crc >> 8));
    return data;
}

bool CardModel::checkCrcA(const NFC::Bytes& frame)
{
    // Shorter input cannot hold a CRC; exactly two bytes are compared with the CRC of an empty
    // body.
    if (frame.size() < 2)
        return false;
    const NFC::Bytes body(frame.begin(), frame.end() - 2);
    const uint16_t crc = crcA(body);
    return frame[frame.size() - 2] == static_cast<uint8_t>(crc) && frame.back() == static_cast<uint8_t>(crc >> 8);
}

} // namespace Sim
