/*
 * Builds and checks raw card frames: exchange seals a body with its CRC and sends it, check judges
 * an answer by length and CRC, and ack translates a lone byte into the result a caller passes to
 * check.
 */
#include "nfc/RawFrame.h"

#include "nfc/ISO14443.h"
#include "nfc/NFCCrypto.h"

namespace NFC::RawFrame {

uint16_t crc(const Bytes& bytes) { return Crypto::crc16(bytes); }

Bytes seal(Bytes bytes)
{
    const uint16_t value = crc(bytes);
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    return bytes;
}

int ack(uint8_t answer)
{
    switch (answer) {
    case 0x0A: return None;
    case 0x00: return InvalidArgument;
    case 0x01: return InvalidCrc;
    case 0x02: return EEPROMWriteError;
    case 0x04: return CounterOverflow;
    case 0x05: return EEPROMWriteError;
    case 0x06: return OtherError;
    case 0x07: return EEPROMWriteError;
    case 0x09: return OtherError;
    default: return Unknown;
    }
}

int check(const Bytes& answer, size_t n, int ackResult)
{
    if (answer.empty())
        return InvalidResponseSize;
    if (answer.size() == 1)
        return ackResult;
    // A CRC_A run over data and its own CRC, low byte first, ends at 0; n = 16 needs 18 bytes.
    if (answer.size() == n + 2)
        return crc(answer) == 0 ? None : InvalidCrc;
    return InvalidResponseSize;
}

bool exchange(ISO14443& channel, const Bytes& body, Bytes& answer)
{
    // Cleared first, so bytes found after a failed exchange belong to this call;
    // Ultralight::getVersion reads them.
    answer.clear();
    return channel.TDX3(seal(body), answer);
}

} // namespace NFC::RawFrame
