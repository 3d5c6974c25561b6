/*
 * Turns each card command into a byte body and runs it through layers: exchange sends it and
 * checks the answer, fetch also refuses a lone ACK where data is due, and fetchInto copies the
 * data part out. Output values are written only when the result is None, so callers keep their old
 * ones on failure. Commands that carry keys or passwords hold a SensitiveExchange during the
 * exchange, because the frame traces consult it while they are written. getVersion goes below
 * these layers to see the bytes of a failed answer.
 */
#include "nfc/Ultralight.h"

#include "nfc/RawFrame.h"
#include "nfc/SensitiveExchange.h"

#include <algorithm>
#include <map>

namespace NFC {

namespace {

uint8_t low(int value) { return static_cast<uint8_t>(value & 0xFF); }

// Cuts or fills with zeros to exactly size bytes: for 16, a 4-byte input gains 12 zeros and a
// 20-byte one loses its last 4.
Bytes fitted(const Bytes& data, size_t size)
{
    Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), size)));
    out.resize(size, 0x00);
    return out;
}

} // namespace

Ultralight::Ultralight(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::Ultralight, std::move(uid), std::move(ats))
{
}

Ultralight::~Ultralight() = default;

uint16_t Ultralight::CRC(const Bytes& bytes) { return RawFrame::crc(bytes); }

Ultralight::Error Ultralight::checkACK(uint8_t answer) { return static_cast<Error>(RawFrame::ack(answer)); }

Ultralight::Error Ultralight::checkResponse(const Bytes& answer, size_t n)
{
    // The 0 only avoids reading an empty vector; check reports InvalidResponseSize for an empty
    // answer before it looks at the ACK result.
    const uint8_t first = answer.empty() ? 0 : answer[0];
    return static_cast<Error>(RawFrame::check(answer, n, checkACK(first)));
}

std::string Ultralight::errorToStr(Error error)
{
    static const std::map<int, std::string> texts = {
        {None, "None"},
        {InvalidArgument, "InvalidArgument"},
        {InvalidCrc, "InvalidCrc"},
        {CounterOverflow, "CounterOverflow"},
        {EEPROMWriteError, "EEPROMWriteError"},
        {OtherError, "OtherError"},
        {Timeout, "Timeout"},
        {InvalidResponseSize, "InvalidResponseSize"},
        {Unknown, "Unknown"},
    };
    const auto it = texts.find(error);
    // The misspelling is kept: callers put this text into their error records as it is.
    return it == texts.end() ? "Unkown" : it->second;
}

// n counts data bytes without the CRC. With n = 0, as the writes pass it, the expected answer is a
// lone ACK. Any failure of the channel becomes Timeout.
Ultralight::Error Ultralight::exchange(const Bytes& body, size_t n, Bytes& answer)
{
    if (!RawFrame::exchange(*m_iso14443, body, answer))
        return Timeout;
    return checkResponse(answer, n);
}

Ultralight::Error Ultralight::fetch(const Bytes& body, size_t n, Bytes& answer)
{
    const Error e = exchange(body, n, answer);
    // A lone ACK passes the check but carries none of the n bytes.
    if (e == None && !RawFrame::carries(answer, n))
        return InvalidResponseSize;
    return e;
}

// Copies bytes skip to n - 1 and so drops the CRC: n = 9 with skip = 1 gives eight bytes. skip
// must not exceed n.
Ultralight::Error Ultralight::fetchInto(const Bytes& body, size_t n, size_t skip, Bytes& out)
{
    Bytes answer;
    const Error e = fetch(body, n, answer);
    if (e == None)
        out.assign(answer.begin() + static_cast<std::ptrdiff_t>(skip), answer.begin() + static_cast<std::ptrdiff_t>(n));
    return e;
}

// One read gives 16 bytes, which is four pages; low keeps eight bits, so page 256 would ask for
// page 0.
Ultralight::Error Ultralight::read(int page, Bytes& data) { return fetchInto({0x30, low(page)}, 16, 0, data); }

Ultralight::Error Ultralight::fastRead(int start, int count, Bytes& data)
{
    // The last page is inclusive: start 4 and count 3 ask for pages 4 to 6 and expect 12 bytes.
    const size_t n = count > 0 ? 4 * static_cast<size_t>(count) : 0;
    return fetchInto({0x3A, low(start), low(start + count - 1)}, n, 0, data);
}

Ultralight::Error Ultralight::readSignature(Bytes& signature) { return fetchInto({0x3C, 0x00}, 32, 0, signature); }

Ultralight::Error Ultralight::getVersion(Bytes& version)
{
    Bytes answer;
    // Called directly because exchange() turns every channel failure into Timeout and would hide
    // the special answer tested below.
    if (!RawFrame::exchange(*m_iso14443, {0x60}, answer)) {
        // A reader that cannot run GET_VERSION says so with eight 0x99 bytes in a failed answer.
        if (answer == Bytes(8, 0x99))
            return VersionUnavailable;
        return Timeout;
    }
    Error e = checkResponse(answer, 8);
    if (e == None && !RawFrame::carries(answer, 8))
        e = InvalidResponseSize;
    if (e == None)
        version.assign(answer.begin(), answer.begin() + 8);
    return e;
}

// The tokens of the 3DES authentication: under a known or default key they give away both
// random numbers, so the exchanges run hidden from the frame traces.
Ultralight::Error Ultralight::authenticatePart1(Bytes& cardToken)
{
    SensitiveExchange hide;
    // Byte 0 is the card's AF; the eight cipher bytes follow it.
    return fetchInto({0x1A, 0x00}, 9, 1, cardToken);
}

Ultralight::Error Ultralight::authenticatePart2(const Bytes& hostToken, Bytes& cardReply)
{
    Bytes body{0xAF};
    body.insert(body.end(), hostToken.begin(), hostToken.end());
    SensitiveExchange hide;
    return fetchInto(body, 9, 1, cardReply);
}

Ultralight::Error Ultralight::authenticatePass(uint32_t password, uint16_t& ack)
{
    // The password and its acknowledgement go most significant byte first, unlike the
    // rest of the chip's numbers.
    const Bytes body{0x1B, static_cast<uint8_t>(password >> 24), static_cast<uint8_t>(password >> 16),
                     static_cast<uint8_t>(password >> 8), static_cast<uint8_t>(password)};
    Bytes answer;
    Error e;
    {
        SensitiveExchange hide;
        e = fetch(body, 2, answer);
    }
    // fetch has made sure of two data bytes, so both reads are in range; 0x12 and 0x34 give
    // 0x1234.
    if (e == None)
        ack = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
    return e;
}

// Sends the password bytes in the order and number given and returns the two acknowledgement bytes
// as received.
Ultralight::Error Ultralight::authenticatePass(const Bytes& password, Bytes& ack)
{
    Bytes body{0x1B};
    body.insert(body.end(), password.begin(), password.end());
    SensitiveExchange hide;
    return fetchInto(body, 2, 0, ack);
}

Ultralight::Error Ultralight::readCounter(int counter, int& value)
{
    Bytes answer;
    const Error e = fetch({0x39, low(counter)}, 3, answer);
    // Least significant byte first: 01 02 00 gives 513. Three bytes keep the value between 0 and
    // 16777215.
    if (e == None)
        value = answer[0] | answer[1] << 8 | answer[2] << 16;
    return e;
}

Ultralight::Error Ultralight::incrCounter(int counter, int value)
{
    // Only the low 24 bits travel, least significant byte first, and the fourth byte is a fixed 0:
    // 513 goes out as 01 02 00 00.
    const auto v = static_cast<uint32_t>(value);
    Bytes answer;
    return exchange({0xA5, low(counter), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16), 0x00},
                    0, answer);
}

Ultralight::Error Ultralight::checkTearingEvent(int counter, uint8_t& flag)
{
    Bytes answer;
    const Error e = exchange({0x3E, low(counter)}, 1, answer);
    // A lone ACK passes too, and then gives 0x0A.
    if (e == None)
        flag = answer[0];
    return e;
}

Ultralight::Error Ultralight::vcsl(const Bytes& installationId, uint32_t pcdCapabilities, uint8_t& vctid)
{
    Bytes body{0x4B};
    const Bytes id = fitted(installationId, 16);
    body.insert(body.end(), id.begin(), id.end());
    // 0x01020304 goes out as 04 03 02 01. The finished body has 21 bytes: the command, 16 id bytes
    // and these four.
    for (int shift = 0; shift < 32; shift += 8)
        body.push_back(static_cast<uint8_t>(pcdCapabilities >> shift));
    Bytes answer;
    const Error e = exchange(body, 1, answer);
    if (e == None)
        vctid = answer[0];
    return e;
}

bool Ultralight::holdsSecret(int page)
{
    // Goes by the page number alone, as the object does not know the chip's layout: page 40 is
    // hidden and page 41 is not, whatever they hold.
    return (page >= 44 && page <= 47) || page == 18 || page == 19 || page == 39 || page == 40;
}

Ultralight::Error Ultralight::write(int page, const Bytes& data)
{
    Bytes body{0xA2, low(page)};
    body.insert(body.end(), data.begin(), data.end());
    // For other pages the scope does nothing, so their data stays readable in the traces.
    SensitiveExchange hide(holdsSecret(page));
    Bytes answer;
    return exchange(body, 0, answer);
}

Ultralight::Error Ultralight::compWrite(int page, const Bytes& data)
{
    // One scope spans both exchanges, since the secret bytes travel in the second.
    SensitiveExchange hide(holdsSecret(page));
    Bytes answer;
    // The card must acknowledge the command before the 16 data bytes follow; if it refuses, no
    // data is sent and its error is returned.
    const Error e = exchange({0xA0, low(page)}, 0, answer);
    if (e != None)
        return e;
    return exchange(fitted(data, 16), 0, answer);
}

} // namespace NFC
