#pragma once

#include "nfc/NFCDriver.h"

#include <cstddef>
#include <cstdint>

namespace NFC {

class ISO14443;

/// What the Ultralight and Classic command sets share at the ISO 14443-3 level: the frame
/// with its CRC_A, the card's 4-bit ACK/NAK values and the check of an answer by length and
/// CRC_A. The result values are the ones both classes' `Error` enumerations use.
namespace RawFrame {

enum Result : int {
    None = 0,
    InvalidArgument = 1,
    InvalidCrc = 2,
    CounterOverflow = 3,
    EEPROMWriteError = 4,
    OtherError = 5,
    Timeout = 253,
    InvalidResponseSize = 254,
    Unknown = 255,
};

/// CRC_A of ISO/IEC 14443-3 (an empty vector gives 0x6363).
uint16_t crc(const Bytes& bytes);

/// The bytes followed by their CRC_A, least significant byte first.
Bytes seal(Bytes bytes);

/// The ACK (0x0A) and NAK table, looked up with the whole byte.
int ack(uint8_t answer);

/// The answer check: empty -> InvalidResponseSize; one byte -> `ackResult`; exactly n + 2
/// bytes -> None when the CRC_A over all of them (its own two bytes included) is 0, else
/// InvalidCrc; any other length -> InvalidResponseSize.
int check(const Bytes& answer, size_t n, int ackResult);

/// Sends `body` with its CRC_A; false when the channel exchange failed.
bool exchange(ISO14443& channel, const Bytes& body, Bytes& answer);

/// True when a checked answer carries the n data bytes an operation takes from it (a lone
/// ACK passes the check but carries none).
inline bool carries(const Bytes& answer, size_t n) { return answer.size() == n + 2; }

} // namespace RawFrame
} // namespace NFC
