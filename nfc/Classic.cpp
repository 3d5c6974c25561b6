/*
 * Sends MIFARE Classic commands as raw frames over the tag's channel and turns the answers into
 * Error codes. Most traffic runs through exchange, which hands each answer to checkResponse with
 * the expected length. Writes and value operations have two parts: command and block number first,
 * then the operand, sent only if the first part gave None. Value operations need a later
 * transferValueBlock to reach a block.
 */
#include "nfc/Classic.h"

#include "nfc/RawFrame.h"

#include <algorithm>

namespace NFC {

namespace {

// Only the low eight bits go into the frame, so block 256 would address block 0.
uint8_t low(int value) { return static_cast<uint8_t>(value & 0xFF); }

// Lowest byte first: 0x01020304 becomes 04 03 02 01.
Bytes littleEndian(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

} // namespace

Classic::Classic(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::MifareClassic4K, std::move(uid), std::move(ats))
{
}

Classic::~Classic() = default;

std::shared_ptr<Classic> Classic::make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
{
    return std::make_shared<Classic>(std::move(channel), std::move(uid), std::move(ats));
}

uint16_t Classic::CRC(const Bytes& bytes) { return RawFrame::crc(bytes); }

// The result is cast without translation, so the RawFrame codes must keep the same numbers as
// Error.
Classic::Error Classic::checkACK(uint8_t answer) { return static_cast<Error>(RawFrame::ack(answer & 0x0F)); }

Classic::Error Classic::checkResponse(const Bytes& answer, size_t n)
{
    // An empty answer has no first byte to look up, so 0 stands in for it.
    const uint8_t first = answer.empty() ? 0 : answer[0];
    return static_cast<Error>(RawFrame::check(answer, n, checkACK(first)));
}

Classic::Error Classic::exchange(const Bytes& body, size_t n, Bytes& answer)
{
    // Any failed exchange is reported as Timeout, whatever its cause.
    if (!RawFrame::exchange(*m_iso14443, body, answer))
        return Timeout;
    return checkResponse(answer, n);
}

Classic::Error Classic::readDataBlock(int block, Bytes& data)
{
    Bytes answer;
    Error e = exchange({0x30, low(block)}, 16, answer);
    if (e == None && !RawFrame::carries(answer, 16))
        e = InvalidResponseSize;
    // The caller's data stays untouched on an error; bytes after the first 16 are left out.
    if (e == None)
        data.assign(answer.begin(), answer.begin() + 16);
    return e;
}

Classic::Error Classic::writeDataBlock(int block, const Bytes& data)
{
    Bytes answer;
    const Error e = exchange({0xA0, low(block)}, 1, answer);
    if (e != None)
        return e;
    // 20 bytes are cut to 16, and 3 bytes gain 13 zeros; min keeps the copy within shorter data.
    Bytes body(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 16)));
    body.resize(16, 0x00);
    return exchange(body, 1, answer);
}

Classic::Error Classic::transferValueBlock(uint8_t block)
{
    Bytes answer;
    return exchange({0xB0, block}, 1, answer);
}

Classic::Error Classic::valueOperation(uint8_t command, int block, const Bytes& operand)
{
    Bytes answer;
    const Error e = exchange({command, low(block)}, 1, answer);
    if (e != None)
        return e;
    // The card acknowledges part 2 by staying silent, so a failed exchange is the good
    // outcome; only a NAK it does send is a refusal.
    if (RawFrame::exchange(*m_iso14443, operand, answer) && answer.size() == 1)
        return checkACK(answer[0]);
    return None;
}

// RESTORE has no amount to pass, yet its second part is still sent, filled with four zero bytes.
Classic::Error Classic::restoreValueBlock(uint8_t block) { return valueOperation(0xC2, block, Bytes(4, 0x00)); }

Classic::Error Classic::incrementValueBlock(int block, uint32_t value)
{
    return valueOperation(0xC1, block, littleEndian(value));
}

Classic::Error Classic::decrementValueBlock(int block, uint32_t value)
{
    return valueOperation(0xC0, block, littleEndian(value));
}

Classic::Error Classic::copyValueBlock(int source, int destination)
{
    const Error e = restoreValueBlock(low(source));
    // A transfer after a failed restore would write whatever the card's buffer held before to the
    // destination.
    if (e != None)
        return e;
    return transferValueBlock(low(destination));
}

Classic::Error Classic::login(const Bytes&, KeyType, int) { return Unknown; }

// The output value is left as the caller had it.
Classic::Error Classic::readValueBlock(int, int&) { return Unknown; }

Classic::Error Classic::writeValueBlock(int, int) { return Unknown; }

} // namespace NFC
