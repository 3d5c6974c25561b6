#pragma once

#include "Date.h"
#include "Time.h"

#include <cstdint>
#include <vector>

// MSB-first bit-stream codecs of the TovasDESv1 records: fields of any width (1 to 115 bits)
// one after the other without byte alignment, the first bit of a field its most significant.
//
// Read side: a pop takes its field off the front of `stream` (the rest of a record) and moves
// the remaining bits up, so the next field always starts at bit 7 of byte 0 and no cursor is
// kept. After n bits the stream holds floor(n/8) bytes fewer; the bits a shift frees at the end
// read as zero. A field popped as bytes comes as floor(n/8) whole bytes, then (n mod 8 != 0) one
// byte holding the field's last n mod 8 bits right-aligned. A pop that needs more bytes than the
// stream holds throws std::out_of_range naming both counts and leaves the stream as it was.
//
// Write side: every push appends its bits to one process-wide bit buffer and repacks the whole
// buffer into `destination`: floor(L/8) whole bytes and always one more byte holding the
// L mod 8 bits left (0x00 when none are). The first push of a record passes reset; the buffer
// has no lock, so a record is built on one thread from its reset push to its last push, with no
// other record's pushes between. A push source is an n-bit big-endian number right-aligned in
// ceil(n/8) bytes: the low n mod 8 bits of byte 0 are the field's first bits. A source shorter
// than that, or a negative width, throws std::invalid_argument before anything changes. Each
// push writes its trace lines to standard output, never to the log.

void extractLeftmostBits(std::vector<uint8_t>& stream, int n, std::vector<uint8_t>& out);
// The next n bits as a number; n above 32 gives 0 and consumes nothing.
uint32_t popBits(std::vector<uint8_t>& stream, int n);
std::vector<uint8_t> popVector(std::vector<uint8_t>& stream, int n);
// 14 bits: days since 1997-01-01.
Date popDateDataC(std::vector<uint8_t>& stream);
// 11 bits: minutes since midnight; counts past a day wrap.
Time popTime2(std::vector<uint8_t>& stream);
// 32 bits: packed BCD 0xYYYYMMDD.
Date popDateDataF(std::vector<uint8_t>& stream);

void pushBitsToBuf(std::vector<uint8_t>& destination, int n, const std::vector<uint8_t>& source, bool reset);
// The low n bits of value; n above 32 does nothing at all.
void pushBits(std::vector<uint8_t>& destination, uint32_t value, int n, bool reset);
void pushVector(std::vector<uint8_t>& destination, const std::vector<uint8_t>& source, int n);
// The day count modulo 16384 (a date before 1997-01-01 as its two's complement); never resets.
void pushDateDataC(std::vector<uint8_t>& destination, Date date);
// Never resets.
void pushDateDataF(std::vector<uint8_t>& destination, Date date);
