#pragma once

#include "nfc/NFCTag.h"

#include <cstdint>

namespace NFC {

/// A MIFARE Classic tag, spoken to in plain ISO 14443-3 frames (no sector authentication of
/// its own). Made for both Classic kinds; it always reports type 8.
///
/// Every operation returns an `Error` and writes its output only on `None`.
class Classic : public Tag {
public:
    enum Error : int {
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

    /// The chip's authentication command codes.
    enum KeyType : int { KeyA = 0x60, KeyB = 0x61 };

    Classic(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
    ~Classic() override;

    static std::shared_ptr<Classic> make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);

    static uint16_t CRC(const Bytes& bytes);
    /// The ACK/NAK table, looked up with the low four bits only (0xFA is an ACK).
    static Error checkACK(uint8_t answer);
    static Error checkResponse(const Bytes& answer, size_t n);

    Error readDataBlock(int block, Bytes& data);
    /// The data cut to or filled with zero bytes to 16.
    Error writeDataBlock(int block, const Bytes& data);
    Error transferValueBlock(uint8_t block);
    /// RESTORE, INCREMENT and DECREMENT only load the card's transfer buffer; a TRANSFER
    /// writes it. The card acknowledges their second part by staying silent.
    Error restoreValueBlock(uint8_t block);
    Error incrementValueBlock(int block, uint32_t value);
    Error decrementValueBlock(int block, uint32_t value);
    /// RESTORE of the source, then TRANSFER to the destination.
    Error copyValueBlock(int source, int destination);

    /// Not supported: send nothing and give `Unknown`.
    Error login(const Bytes& key, KeyType type, int sector);
    Error readValueBlock(int block, int& value);
    Error writeValueBlock(int block, int value);

private:
    Error exchange(const Bytes& body, size_t n, Bytes& answer);
    Error valueOperation(uint8_t command, int block, const Bytes& operand);
};

} // namespace NFC
