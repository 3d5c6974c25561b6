#pragma once

#include "nfc/NFCTag.h"

#include <cstdint>
#include <string>

namespace NFC {

/// A MIFARE Ultralight family tag (Ultralight C, Ultralight EV1), spoken to in raw
/// ISO 14443-3 frames. It holds no keys and does no cryptography: the Ultralight C mutual
/// authentication is computed by the caller around `authenticatePart1`/`authenticatePart2`.
///
/// Every operation returns an `Error` and writes its output only on `None`. A lone ACK passes
/// the answer check, but an operation that takes data bytes from the answer then gives
/// `InvalidResponseSize`: there is nothing to take.
class Ultralight : public Tag {
public:
    enum Error : int {
        None = 0,
        InvalidArgument = 1,
        InvalidCrc = 2,
        CounterOverflow = 3,
        EEPROMWriteError = 4,
        OtherError = 5,
        VersionUnavailable = 6,
        Timeout = 253,
        InvalidResponseSize = 254,
        Unknown = 255,
    };

    Ultralight(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats);
    ~Ultralight() override;

    static uint16_t CRC(const Bytes& bytes);
    /// The ACK/NAK table, looked up with the whole byte (0xFA is `Unknown`).
    static Error checkACK(uint8_t answer);
    /// n: the data bytes the command expects in front of the CRC_A.
    static Error checkResponse(const Bytes& answer, size_t n);
    /// Note the spelling "Unkown" for values outside the table, which callers' texts carry.
    static std::string errorToStr(Error error);

    /// READ: the 16 bytes of four pages from `page` on.
    Error read(int page, Bytes& data);
    /// FAST_READ: 4 x count bytes from `start` on.
    Error fastRead(int start, int count, Bytes& data);
    Error readSignature(Bytes& signature);
    /// `VersionUnavailable` when the reader could not carry out GET_VERSION; a tag without the
    /// command (Ultralight C) gives a NAK result.
    Error getVersion(Bytes& version);
    /// The card's enciphered 8-byte random number.
    Error authenticatePart1(Bytes& cardToken);
    /// hostToken: the caller's 16 enciphered bytes; cardReply: the card's 8 enciphered bytes.
    Error authenticatePart2(const Bytes& hostToken, Bytes& cardReply);
    /// PWD_AUTH; password and acknowledgement most significant byte first.
    Error authenticatePass(uint32_t password, uint16_t& ack);
    Error authenticatePass(const Bytes& password, Bytes& ack);
    /// READ_CNT: 24-bit value, least significant byte first on the wire.
    Error readCounter(int counter, int& value);
    /// INCR_CNT: the three low bytes of value, least significant first.
    Error incrCounter(int counter, int value);
    Error checkTearingEvent(int counter, uint8_t& flag);
    /// The identifier is cut to or filled with zero bytes to 16.
    Error vcsl(const Bytes& installationId, uint32_t pcdCapabilities, uint8_t& vctid);
    /// True for the pages that hold a secret on either chip: the Ultralight C key (44 to 47)
    /// and the EV1 PWD and PACK (18 and 19 on the 20-page chip, 39 and 40 on the 41-page one).
    /// Writes to them run hidden from the frame traces.
    static bool holdsSecret(int page);
    Error write(int page, const Bytes& data);
    /// COMPATIBILITY_WRITE: the data cut to or filled with zero bytes to 16.
    Error compWrite(int page, const Bytes& data);

private:
    Error exchange(const Bytes& body, size_t n, Bytes& answer);
    /// As exchange, but a checked answer must also carry the n bytes.
    Error fetch(const Bytes& body, size_t n, Bytes& answer);
    /// fetch, then out = answer bytes skip to n - 1.
    Error fetchInto(const Bytes& body, size_t n, size_t skip, Bytes& out);
};

} // namespace NFC
