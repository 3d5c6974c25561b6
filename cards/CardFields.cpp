/*
 * Walks a table of fields in order and moves each value between a VariantMap and a byte cursor,
 * leaving the byte layouts to the CardUtils codecs. Whole-byte kinds go straight to a codec or to
 * the cursor, while Flag, Bits and ValueUnit gather in one shared byte until a field marked
 * endsByte closes it. The overloads that take a whole record wrap the cursor versions, and the
 * decoding one turns a short record into an empty map. Table order is therefore the record layout:
 * moving an entry moves its bytes.
 */
#include "cards/CardFields.h"

#include "String.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace CardFields {

namespace {

constexpr const char* TimestampFormat = "%Y-%m-%dT%H:%M:%SZ";
constexpr const char* DateFormat = "%Y-%m-%d";

// Counts the clear bits below the lowest set bit: mask 0x1C gives 2. A mask of 0 ends the loop at
// once and gives 0.
int shiftOf(uint8_t mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// The value unit of a product: written 0 for "trips", 1 for "minutes", 2 for anything else.
unsigned int unitCode(const std::string& unit) { return unit == "trips" ? 0 : unit == "minutes" ? 1 : 2; }

const char* unitName(unsigned int code) { return code == 0 ? "trips" : code == 1 ? "minutes" : "days"; }

} // namespace

std::vector<Field> prefixed(const std::string& prefix, const std::vector<Field>& fields)
{
    // Node-based: the texts never move, so the fields may point into them.
    static std::set<std::string> keys;
    // The key set is shared by all callers, so the lock is held over the insertions.
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<Field> out;
    for (Field f : fields) {
        // Inserting a text that is already there returns the existing node, so repeated calls with
        // the same prefix share one copy. Nothing is erased, which keeps the pointers valid after
        // the call returns.
        f.key = keys.insert(prefix + f.key).first->c_str();
        out.push_back(f);
    }
    return out;
}

void encode(WriteCursor& c, const std::vector<Field>& fields, const VariantMap& map, Missing missing)
{
    // An empty value encodes as zeros: 0, false, and the empty date or timestamp.
    static const Variant empty;
    // Hides the missing-key policy from the switch below. Under Missing::Throw the lookup goes to
    // the map itself; under Missing::Empty an absent key yields a reference to the static empty
    // value, which outlives the call.
    struct Lookup
    {
        const VariantMap& map;
        Missing missing;
        const Variant& operator[](const char* key) const
        {
            return missing == Missing::Empty && !map.exists(key) ? empty : map[key];
        }
        bool exists(const char* key) const { return map.exists(key); }
    } const data{map, missing};
    uint8_t shared = 0;
    for (const Field& f : fields) {
        switch (f.kind) {
        case Kind::U8: pushByte(c, static_cast<uint8_t>(data[f.key].toUInt())); break;
        case Kind::U16: pushShort(c, static_cast<uint16_t>(data[f.key].toUInt())); break;
        case Kind::U32:
        case Kind::S32: pushLong(c, static_cast<uint32_t>(data[f.key].toUInt())); break;
        case Kind::Hex: pushHexString(c, data[f.key].toString(), f.width); break;
        case Kind::Text: pushString(c, data[f.key].toString(), f.width); break;
        case Kind::Bool: pushByte(c, data[f.key].toBool() ? 1 : 0); break;
        // The resize fixes the field at exactly width bytes, so later fields keep their offsets:
        // "AABB" with width 4 is written AA BB 00 00.
        case Kind::HexBytes: {
            std::vector<uint8_t> bytes = String::fromHex(data[f.key].toString());
            bytes.resize(f.width, 0x00);
            pushVector(c, bytes);
            break;
        }
        case Kind::DateTimeC: pushDateTimeC(c, DateTime::fromString(data[f.key].toString(), TimestampFormat)); break;
        case Kind::DateC: pushDateC(c, Date::fromString(data[f.key].toString(), DateFormat)); break;
        case Kind::CompactDate: pushCompactDate(c, Date::fromString(data[f.key].toString(), DateFormat)); break;
        // Tests for the key itself, so an absent one gives 0 even under Missing::Throw.
        case Kind::OptionalU8:
            pushByte(c, data.exists(f.key) ? static_cast<uint8_t>(data[f.key].toUInt()) : uint8_t{0});
            break;
        case Kind::Reserved: pushByte(c, 0x00); break;
        case Kind::Flag:
        case Kind::Bits:
        case Kind::ValueUnit:
            // The shift comes before the mask, so a value too large for its field loses its high
            // bits instead of spilling into a neighbour. With mask 0x1C, the value 9 becomes 0x24
            // and is stored as 0x04.
            if (f.kind == Kind::Flag)
                shared |= data[f.key].toBool() ? f.mask : 0;
            else if (f.kind == Kind::Bits)
                shared |= static_cast<uint8_t>(data[f.key].toUInt() << shiftOf(f.mask)) & f.mask;
            else
                shared |= static_cast<uint8_t>(unitCode(data[f.key].toString()) << shiftOf(f.mask)) & f.mask;
            // The shared byte is written only here, so a run of bit fields has to end with an
            // endsByte field before another kind follows. Clearing it keeps old bits out of the
            // next run.
            if (f.endsByte) {
                pushByte(c, shared);
                shared = 0;
            }
            break;
        }
    }
}

std::vector<uint8_t> encode(const std::vector<Field>& fields, const VariantMap& data, size_t size, Missing missing)
{
    // Bytes beyond the last field stay zero. The cursor covers exactly size bytes, so size has to
    // be at least the total of the fields.
    std::vector<uint8_t> record(size, 0x00);
    WriteCursor c(record);
    encode(c, fields, data, missing);
    return record;
}

void decode(ReadCursor& c, const std::vector<Field>& fields, VariantMap& out)
{
    uint8_t shared = 0;
    bool inByte = false;
    for (const Field& f : fields) {
        switch (f.kind) {
        case Kind::U8:
        case Kind::OptionalU8: {
            // This byte is read straight from the cursor and not through a codec, so the bounds
            // check has to be made here.
            c.need(1, "decode");
            out[f.key] = static_cast<int>(*c.it++);
            break;
        }
        case Kind::U16: out[f.key] = static_cast<int>(popShort(c)); break;
        case Kind::U32: out[f.key] = static_cast<unsigned int>(popLong(c)); break;
        case Kind::S32: out[f.key] = static_cast<int>(popSignedLong(c)); break;
        case Kind::Hex:
        case Kind::HexBytes: out[f.key] = popHexString(c, f.width); break;
        case Kind::Text: out[f.key] = popString(c, f.width); break;
        case Kind::Bool: {
            c.need(1, "decode");
            out[f.key] = *c.it++ != 0;
            break;
        }
        case Kind::DateTimeC: out[f.key] = popDateTimeC(c).toString(TimestampFormat); break;
        case Kind::DateC: out[f.key] = popDateC(c).toString(DateFormat); break;
        case Kind::CompactDate: out[f.key] = popCompactDate(c).toString(DateFormat); break;
        case Kind::Reserved:
            c.need(1, "decode");
            ++c.it;
            break;
        case Kind::Flag:
        case Kind::Bits:
        case Kind::ValueUnit:
            // The first field of a run loads the byte without moving the cursor; the others reuse
            // it. With mask 0x1C, a byte of 0x17 gives 0x14, shifted down to 5.
            if (!inByte) {
                c.need(1, "decode");
                shared = *c.it;
                inByte = true;
            }
            if (f.kind == Kind::Flag)
                out[f.key] = (shared & f.mask) != 0;
            else if (f.kind == Kind::Bits)
                out[f.key] = static_cast<int>((shared & f.mask) >> shiftOf(f.mask));
            else
                out[f.key] = unitName(static_cast<unsigned int>((shared & f.mask) >> shiftOf(f.mask)));
            // Only now is the byte consumed, and the next bit field will load a new one.
            if (f.endsByte) {
                ++c.it;
                inByte = false;
            }
            break;
        }
    }
}

VariantMap decode(const std::vector<Field>& fields, const std::vector<uint8_t>& record)
{
    VariantMap out;
    ReadCursor c(record);
    try {
        decode(c, fields, out);
    } catch (const std::out_of_range&) {
        // Fields decoded before the end was hit are dropped, so a caller does not get a
        // half-filled map.
        return {};
    }
    return out;
}

} // namespace CardFields
