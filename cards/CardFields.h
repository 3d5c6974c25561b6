#pragma once

#include "VariantMap.h"
#include "cards/CardUtils.h"

#include <cstdint>
#include <string>
#include <vector>

/// Fixed binary card records described as a table of fields, each read into or written from
/// one key of a VariantMap, in card order, with the codecs of CardUtils.
namespace CardFields {

enum class Kind {
    U8,         // integer, one byte
    U16,        // integer, two bytes little-endian
    U32,        // unsigned integer, four bytes little-endian
    S32,        // signed integer, four bytes little-endian two's complement
    DateTimeC,  // text "%Y-%m-%dT%H:%M:%SZ", DateTimeC
    DateC,      // text "%Y-%m-%d", DateC
    CompactDate, // text "%Y-%m-%d", CompactDate (3 bytes)
    Flag,       // boolean: the bits of `mask` set or clear
    Bits,       // integer in the bits of `mask`
    ValueUnit,  // text in the bits of `mask`: 0 "trips", 1 "minutes", any other value "days"
    OptionalU8, // as U8; written 0 when the map lacks the key
    Reserved,   // one byte written 0, skipped when read
    Hex,        // text of 2 * `width` upper-case hex digits, `width` bytes in text order
    Text,       // text of `width` bytes as they stand: read trimmed of blanks and NULs, written cut or NUL-filled
    Bool,       // one byte: any non-zero value reads true; written 1 or 0
    HexBytes,   // as Hex when read; written from hex text (String::fromHex rules, so odd length and
                // non-digits throw) cut or zero-filled to `width` bytes
};

struct Field
{
    Kind kind;
    const char* key;
    uint8_t mask = 0;
    // Flag, Bits and ValueUnit fields share a byte with the fields that follow them up to the one that
    // ends the byte.
    bool endsByte = true;
    uint8_t width = 0; // Hex, Text, HexBytes: bytes
};

/// The fields with prefix before every key; the keys live as long as the program.
std::vector<Field> prefixed(const std::string& prefix, const std::vector<Field>& fields);

/// How encode treats a key the map lacks.
enum class Missing {
    Throw, // std::out_of_range "Key not found: <key>" (the fields before it are written)
    Empty, // encoded from an empty value: 0, a false flag, zero bytes for a date or timestamp
};

/// Writes the fields at the cursor, each from its key of the map.
void encode(WriteCursor& c, const std::vector<Field>& fields, const VariantMap& data,
            Missing missing = Missing::Throw);
/// A record of `size` zero bytes with the fields written from its start.
std::vector<uint8_t> encode(const std::vector<Field>& fields, const VariantMap& data, size_t size,
                            Missing missing = Missing::Throw);
/// Reads the fields at the cursor into out; throws std::out_of_range when the record ends first.
void decode(ReadCursor& c, const std::vector<Field>& fields, VariantMap& out);
/// The fields read from the start of the record; empty when the record is too short for them.
VariantMap decode(const std::vector<Field>& fields, const std::vector<uint8_t>& record);

} // namespace CardFields
