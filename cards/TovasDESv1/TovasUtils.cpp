/*
 * Packs and unpacks bit fields of arbitrary width for card records. On the read side the pops
 * check the width and the bytes left in checkPop, then call take, which cuts the field off the
 * front and shifts the rest up; popNumber turns the cut bytes into the numbers behind the dates
 * and times. On the write side the other pushes turn their value into big-endian bytes and end in
 * pushBitsToBuf, whose static bit buffer carries a record from one push to the next. The order of
 * calls is therefore the order of fields on the card.
 */
#include "cards/TovasDESv1/TovasUtils.h"

#include "String.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// Rounds up, so 11 bits need 2 bytes. A negative width gives 0, because callers work out this
// count before checkPop refuses the width.
size_t bytesFor(int n) { return n <= 0 ? 0 : (static_cast<size_t>(n) + 7) / 8; }

// Checks a pop of n bits (needing `need` bytes) before the stream is touched.
void checkPop(const char* codec, int n, size_t need, const std::vector<uint8_t>& stream)
{
    // The width has to be tested on its own: a negative one comes with a need of 0 bytes, which
    // the size test below would let through.
    if (n < 0) throw std::invalid_argument(String::format("%s: negative width %d", codec, n));
    if (stream.size() < need)
        throw std::out_of_range(
            String::format("%s: %zu bytes needed for %d bits, %zu left", codec, need, n, stream.size()));
}

// Needs a width already passed by checkPop, since it reads stream[whole] unchecked. Taking 11 bits
// from A1 B2 C3 gives whole 1 and rest 3: out becomes A1 05 (05 being the top three bits of B2),
// and the stream becomes 96 18.
void take(std::vector<uint8_t>& stream, int n, std::vector<uint8_t>& out)
{
    const size_t whole = static_cast<size_t>(n) / 8;
    const unsigned rest = static_cast<unsigned>(n) % 8;
    const size_t size = stream.size();
    out.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(whole));
    if (rest > 0) out.push_back(static_cast<uint8_t>(stream[whole] >> (8 - rest)));
    // Shift left by n bits, each byte read before it is overwritten.
    for (size_t j = whole; j < size; ++j) {
        uint8_t b = static_cast<uint8_t>(stream[j] << rest);
        // The last byte has no successor to borrow from, so its freed low bits stay zero.
        if (rest > 0 && j + 1 < size) b |= static_cast<uint8_t>(stream[j + 1] >> (8 - rest));
        stream[j - whole] = b;
    }
    stream.resize(size - whole);
}

uint32_t popNumber(const char* codec, std::vector<uint8_t>& stream, int n)
{
    checkPop(codec, n, bytesFor(n), stream);
    std::vector<uint8_t> out;
    take(stream, n, out);
    // The last byte is right-aligned, so the bytes read as one big-endian number.
    uint32_t value = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const bool last = i + 1 == out.size();
        // Makes room only for the bits the last byte really holds. For 11 bits, A1 05 becomes
        // (0xA1 << 3) | 5 = 1293; a shift of 8 would leave a gap of five zero bits.
        value = (value << (last && n % 8 ? n % 8 : 8)) | out[i];
    }
    return value;
}

void appendHex(std::string& line, const std::vector<uint8_t>& bytes, size_t count)
{
    for (size_t i = 0; i < count && i < bytes.size(); ++i) line += String::format("%02X", bytes[i]);
    line += '\n';
}

void appendBits(std::string& line, const std::vector<uint8_t>& bits, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) line += bits[i] ? '1' : '0';
    line += '\n';
}

std::vector<uint8_t> bytesOf(uint32_t value, int count)
{
    // Has four bytes whatever the count, with the value in the first count bytes and zeros after:
    // 0x1234 with count 2 gives 12 34 00 00. Count must not exceed 4.
    std::vector<uint8_t> out(4, 0);
    for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
    return out;
}

const Date& zeroDate()
{
    static const Date zero(1997, 1, 1);
    return zero;
}

} // namespace

void extractLeftmostBits(std::vector<uint8_t>& stream, int n, std::vector<uint8_t>& out)
{
    checkPop("extractLeftmostBits", n, bytesFor(n), stream);
    take(stream, n, out);
}

uint32_t popBits(std::vector<uint8_t>& stream, int n)
{
    if (n > 32) return 0;
    return popNumber("popBits", stream, n);
}

std::vector<uint8_t> popVector(std::vector<uint8_t>& stream, int n)
{
    checkPop("popVector", n, bytesFor(n), stream);
    std::vector<uint8_t> out;
    take(stream, n, out);
    return out;
}

Date popDateDataC(std::vector<uint8_t>& stream)
{
    const uint32_t count = popNumber("popDateDataC", stream, 14);
    // Adds to a copy, so the shared zero date stays 1997-01-01 for later calls.
    return Date(zeroDate()).addDays(static_cast<int>(count));
}

Time popTime2(std::vector<uint8_t>& stream)
{
    // 11 bits reach 2047, beyond the 1439 minutes that fit in a day.
    const uint32_t minutes = popNumber("popTime2", stream, 11);
    Time time;
    time.set(0, 0, 0, Time::unsetOffset);
    return time.addMinutes(static_cast<int>(minutes));
}

Date popDateDataF(std::vector<uint8_t>& stream) { return Date::fromBCD(popNumber("popDateDataF", stream, 32)); }

void pushBitsToBuf(std::vector<uint8_t>& destination, int n, const std::vector<uint8_t>& source, bool reset)
{
    // Refused before anything changes: the buffer, the destination and the trace stay.
    if (n < 0) throw std::invalid_argument(String::format("pushBitsToBuf: negative width %d", n));
    if (source.size() < bytesFor(n))
        throw std::invalid_argument(String::format("pushBitsToBuf: %zu source bytes needed for %d bits, %zu given",
                                                   bytesFor(n), n, source.size()));
    // Static, so bits pushed earlier are still here on the next call, whichever destination that
    // call names.
    static std::vector<uint8_t> bitBuffer; // one bit per element
    if (reset) bitBuffer.clear();

    const size_t whole = static_cast<size_t>(n) / 8;
    const unsigned rest = static_cast<unsigned>(n) % 8;
    std::string trace = String::format("bitCount: %u\nbyteCount: %zu\n", rest, whole);
    trace += "pushedBits: ";
    appendHex(trace, source, 4);
    trace += String::format("bitsNr: %d\n", n);
    trace += "buffer before: ";
    appendHex(trace, destination, destination.size());

    const size_t start = bitBuffer.size();
    size_t first = 0; // source byte of the first whole byte
    if (rest > 0) {
        // The odd bits come from the low end of byte 0 and go first. The number 1293 in 11 bits
        // arrives as 05 0D: three bits 101, then 00001101, which repack on an empty buffer to A1
        // A0.
        for (int bit = static_cast<int>(rest) - 1; bit >= 0; --bit) bitBuffer.push_back((source[0] >> bit) & 1);
        first = 1;
    }
    const size_t partial = bitBuffer.size();
    for (size_t i = first; i < first + whole; ++i)
        for (int bit = 7; bit >= 0; --bit) bitBuffer.push_back((source[i] >> bit) & 1);

    trace += "firstByte: ";
    appendBits(trace, bitBuffer, start, partial);
    trace += "remainingBytes: ";
    appendBits(trace, bitBuffer, partial, bitBuffer.size());
    trace += "bitBuffer: ";
    appendBits(trace, bitBuffer, 0, bitBuffer.size());
    const size_t bits = bitBuffer.size();
    trace += String::format("bitBufferByteCount: %zu\nbitBufferBitCount: %zu\n", bits / 8, bits % 8);

    // Always one byte past the whole ones, zero when the buffer ends on a byte boundary.
    destination.assign(bits / 8 + 1, 0);
    for (size_t i = 0; i < bits; ++i)
        if (bitBuffer[i]) destination[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));

    trace += "buffer after: ";
    appendHex(trace, destination, destination.size());
    std::fputs(trace.c_str(), stdout);
}

void pushBits(std::vector<uint8_t>& destination, uint32_t value, int n, bool reset)
{
    if (n > 32) return;
    // At least one byte is passed even for a width of 0 or less, so a negative width reaches the
    // check in pushBitsToBuf.
    const int bytes = n <= 8 ? 1 : static_cast<int>(bytesFor(n));
    pushBitsToBuf(destination, n, bytesOf(value, bytes), reset);
}

void pushVector(std::vector<uint8_t>& destination, const std::vector<uint8_t>& source, int n)
{
    pushBitsToBuf(destination, n, source, false);
}

void pushDateDataC(std::vector<uint8_t>& destination, Date date)
{
    // Negative for a date before the zero date: -1 becomes FF FF, of which the push takes fourteen
    // one bits.
    const int count = zeroDate().daysTo(date);
    std::fputs(String::format("daysFromZeroDate: %d\n", count).c_str(), stdout);
    // The low 16 bits of the count (two's complement when negative), of which 14 are taken.
    pushBitsToBuf(destination, 14, bytesOf(static_cast<uint32_t>(count) & 0xFFFF, 2), false);
}

void pushDateDataF(std::vector<uint8_t>& destination, Date date)
{
    pushBitsToBuf(destination, 32, bytesOf(date.toBCD(), 4), false);
}
