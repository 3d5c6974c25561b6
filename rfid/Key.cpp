/*
 * Converts a SAM key entry between its in-memory form and its text forms: a separated line, a JSON
 * array and two kinds of JSON object. Each writer has a reader that must agree with it on field
 * order, names and number base, so a change to one side needs the same change on the other. The
 * line and the array order their fields differently. The readers fill a new key and hand it out
 * only once all its fields were read, so a thrown error leaves no half-filled key behind.
 */
#include "rfid/Key.h"

#include "Log.h"
#include "String.h"

#include <cmath>
#include <stdexcept>

namespace RFID {

namespace {

using json = nlohmann::json;

// The same width for every value, so the mask shows neither the length of a key nor whether it is
// empty.
const char* const Masked = "********";

// A JSON number (or boolean) as a 64-bit value; a floating value is cut toward zero and,
// when it is beyond 64 bits, reduced to its low 64 bits, so no value is undefined to convert.
// Anything else throws the JSON library's type error.
int64_t number(const json& value)
{
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        // The bound lies just under 2^63 (about 9.223e18), so the direct cast stays in range.
        if (std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
        // The remainder modulo 2^64 keeps the low 64 bits: 2^64 + 4096 becomes 4096.
        const double low = std::fmod(std::fabs(v), 18446744073709551616.0);
        const uint64_t bits = static_cast<uint64_t>(low);
        // Negative values are negated in two's complement: -1e19 gives 2^64 - 10^19 =
        // 8446744073709551616.
        return static_cast<int64_t>(v < 0 ? ~bits + 1 : bits);
    }
    // Needs its own branch, because the library's conversion to int64_t refuses a boolean.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return value.get<int64_t>();
}

std::string text(const json& value) { return value.get<std::string>(); }

std::string hexOrMask(const Key::Bytes& data, bool showKeys) { return showKeys ? String::toHex(data) : Masked; }

// Zeros fill the value up to the width, so 0x1234 with width 6 gives "001234".
std::string hex(uint32_t value, int width) { return String::fromInteger(value, 16, width, '0'); }

} // namespace

// The version is cut to one byte, so 257 is stored as 1.
Key::Key(int position, int version) : m_position(position)
{
    m_entry.va = static_cast<uint8_t>(version);
}

Key::Key(int position, int version, const Bytes& keyA) : Key(position, version)
{
    m_entry.keyA = keyA;
}

Key::Key(int position, int version, const std::string& keyAHex) : Key(position, version)
{
    // When the conversion throws, the assignment never happens, yet the object is still
    // constructed with its position and version.
    try {
        m_entry.keyA = String::fromHex(keyAHex);
    } catch (const std::invalid_argument& e) {
        // The message names the fault ("Odd length!"), never the text.
        Log::error("[RFID::Key] ERROR: %s", e.what());
    }
}

Key::Key(const std::string& id, int position, const NFC::MifareSAM::KeyEntry& entry)
    : m_id(id), m_position(position), m_entry(entry)
{
}

// The reference looks into this key: it lives as long as the key does and shows the new bytes
// after a later setData().
const Key::Bytes& Key::data(int index) const
{
    switch (index) {
    case 1: return m_entry.keyB;
    case 2: return m_entry.keyC;
    default: return m_entry.keyA;
    }
}

// The length is not checked here. The index must map as in data(), including the fall back to key
// A, or a value would be read from another place than it was written to.
void Key::setData(const Bytes& data, int index)
{
    switch (index) {
    case 1: m_entry.keyB = data; break;
    case 2: m_entry.keyC = data; break;
    default: m_entry.keyA = data; break;
    }
}

std::string Key::toString(bool showKey) const
{
    // The temporary hex text lives until format() has returned, so its c_str() may be passed on.
    // Without showKey the text ends in "key=".
    return String::format("pos=%d, ver=%d, key=%s", m_position, m_entry.va,
                          showKey ? String::toHex(m_entry.keyA).c_str() : "");
}

// Writes the key values in plain hex, with no mask. The identifier goes in unescaped, so it must
// hold no separator character, or fromCSV() would count too many fields.
std::string Key::toCSV(const std::string& separator) const
{
    const auto& e = m_entry;
    // The order is that of fromCSV(). Only the version of key A stands before the key values; the
    // other two follow them.
    const std::vector<std::string> fields{
        m_id,
        std::to_string(m_position),
        std::to_string(e.va),
        String::toHex(e.keyA),
        String::toHex(e.keyB),
        String::toHex(e.keyC),
        std::to_string(e.vb),
        std::to_string(e.vc),
        hex(e.DF_AID, 6),
        std::to_string(e.DF_KeyNo),
        std::to_string(e.keyNoCEK),
        std::to_string(e.keyVCEK),
        std::to_string(e.refNoKUC),
        hex(e.SET, 4),
        hex(e.extSET, 2),
    };
    return String::join(fields, separator);
}

// Example with ";": "a;;b" gives "a", "" and "b", a separator at the end adds an empty last field,
// and an empty text gives one empty field.
std::vector<std::string> Key::tokenize(const std::string& text, const std::string& separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // Every character of the separator cuts by itself: "a, b" cut at ", " gives "a", "" and
        // "b". Lines written by toCSV() therefore read back only with a separator of one
        // character.
        const size_t cut = text.find_first_of(separator, start);
        if (cut == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, cut - start));
        // This may equal the length of the text, where substr() still gives an empty field instead
        // of throwing.
        start = cut + 1;
    }
}

std::shared_ptr<Key> Key::fromCSV(const std::string& line, const std::string& separator)
{
    const std::vector<std::string> f = tokenize(line, separator);
    auto dec = [](const std::string& field) { return String::toInteger(field, 0); };
    // For the three attributes that toCSV() writes in base 16.
    auto hexField = [](const std::string& field) { return String::toInteger(field, 16); };

    // make_shared cannot reach the private default constructor.
    std::shared_ptr<Key> key(new Key());
    auto& e = key->m_entry;
    // The count must match exactly: a separator at the end of a full line makes 16 fields and the
    // line is refused.
    if (f.size() == 15) {
        key->m_id = f[0];
        key->m_position = static_cast<int32_t>(dec(f[1]));
        // Numbers are cut to the width of their field, without an error: 300 becomes 44 in a byte.
        e.va = static_cast<uint8_t>(dec(f[2]));
        e.keyA = String::fromHex(f[3]);
        e.keyB = String::fromHex(f[4]);
        e.keyC = String::fromHex(f[5]);
        e.vb = static_cast<uint8_t>(dec(f[6]));
        e.vc = static_cast<uint8_t>(dec(f[7]));
        e.DF_AID = static_cast<uint32_t>(hexField(f[8]));
        e.DF_KeyNo = static_cast<uint8_t>(dec(f[9]));
        e.keyNoCEK = static_cast<uint8_t>(dec(f[10]));
        e.keyVCEK = static_cast<uint8_t>(dec(f[11]));
        e.refNoKUC = static_cast<uint8_t>(dec(f[12]));
        e.SET = static_cast<uint16_t>(hexField(f[13]));
        e.extSET = static_cast<uint8_t>(hexField(f[14]));
        return key;
    }
    // The short line leaves keys B and C and the remaining attributes at their defaults.
    if (f.size() == 4) {
        key->m_id = f[0];
        key->m_position = static_cast<int32_t>(dec(f[1]));
        e.va = static_cast<uint8_t>(dec(f[2]));
        e.keyA = String::fromHex(f[3]);
        return key;
    }
    // Only the identifier is quoted: the rest of the line may hold key values.
    Log::warning("[RFID::Key] WARNING: invalid line '%s'", line.substr(0, line.find_first_of(separator)).c_str());
    return nullptr;
}

nlohmann::json Key::toJson(bool showKeys, int form) const
{
    const auto& e = m_entry;
    // The three key values come before the three versions here, and fromJson() reads them by
    // index, so no element may move.
    if (form == 1) {
        return json::array({m_id, m_position, hexOrMask(e.keyA, showKeys), hexOrMask(e.keyB, showKeys),
                            hexOrMask(e.keyC, showKeys), e.va, e.vb, e.vc, hex(e.DF_AID, 6), e.DF_KeyNo, e.keyNoCEK,
                            e.keyVCEK, e.refNoKUC, hex(e.SET, 4), hex(e.extSET, 2)});
    }
    json out = json::object();
    if (form == 2) {
        out["id"] = m_id;
        out["pos"] = m_position;
        out["keyA"] = hexOrMask(e.keyA, showKeys);
        out["keyB"] = hexOrMask(e.keyB, showKeys);
        out["keyC"] = hexOrMask(e.keyC, showKeys);
        out["verA"] = e.va;
        out["verB"] = e.vb;
        out["verC"] = e.vc;
        out["dfAID"] = hex(e.DF_AID, 6);
        out["dfKeyNo"] = e.DF_KeyNo;
        out["keyNoCEK"] = e.keyNoCEK;
        out["keyVCEK"] = e.keyVCEK;
        out["refNoKUC"] = e.refNoKUC;
        out["SET"] = hex(e.SET, 4);
        out["extSET"] = hex(e.extSET, 2);
        return out;
    }
    // The short form drops the identifier, keys B and C and the other attributes, so a key read
    // back from it is not complete.
    out["position"] = m_position;
    out["version"] = e.va;
    out["data"] = hexOrMask(e.keyA, showKeys);
    return out;
}

// The shape picks the form: an array, an object with "keyA", or else the short object.
std::shared_ptr<Key> Key::fromJson(const nlohmann::json& value)
{
    std::shared_ptr<Key> key(new Key());
    auto& e = key->m_entry;
    if (value.is_array()) {
        // Must precede the reads, since indexing a const array past its end is undefined. Elements
        // beyond the fifteenth are ignored.
        if (value.size() < 15)
            throw std::invalid_argument(String::format("key array of %zu elements, 15 needed", value.size()));
        key->m_id = text(value[0]);
        key->m_position = static_cast<int32_t>(number(value[1]));
        e.keyA = String::fromHex(text(value[2]));
        e.keyB = String::fromHex(text(value[3]));
        e.keyC = String::fromHex(text(value[4]));
        e.va = static_cast<uint8_t>(number(value[5]));
        e.vb = static_cast<uint8_t>(number(value[6]));
        e.vc = static_cast<uint8_t>(number(value[7]));
        e.DF_AID = static_cast<uint32_t>(String::toInteger(text(value[8]), 16));
        e.DF_KeyNo = static_cast<uint8_t>(number(value[9]));
        e.keyNoCEK = static_cast<uint8_t>(number(value[10]));
        e.keyVCEK = static_cast<uint8_t>(number(value[11]));
        e.refNoKUC = static_cast<uint8_t>(number(value[12]));
        e.SET = static_cast<uint16_t>(String::toInteger(text(value[13]), 16));
        e.extSET = static_cast<uint8_t>(String::toInteger(text(value[14]), 16));
        return key;
    }
    // Once "keyA" is present all fifteen members are required, because at() throws for a missing
    // one.
    if (value.is_object() && value.contains("keyA")) {
        key->m_id = text(value.at("id"));
        key->m_position = static_cast<int32_t>(number(value.at("pos")));
        e.keyA = String::fromHex(text(value.at("keyA")));
        e.keyB = String::fromHex(text(value.at("keyB")));
        e.keyC = String::fromHex(text(value.at("keyC")));
        e.va = static_cast<uint8_t>(number(value.at("verA")));
        e.vb = static_cast<uint8_t>(number(value.at("verB")));
        e.vc = static_cast<uint8_t>(number(value.at("verC")));
        e.DF_AID = static_cast<uint32_t>(String::toInteger(text(value.at("dfAID")), 16));
        e.DF_KeyNo = static_cast<uint8_t>(number(value.at("dfKeyNo")));
        e.keyNoCEK = static_cast<uint8_t>(number(value.at("keyNoCEK")));
        e.keyVCEK = static_cast<uint8_t>(number(value.at("keyVCEK")));
        e.refNoKUC = static_cast<uint8_t>(number(value.at("refNoKUC")));
        e.SET = static_cast<uint16_t>(String::toInteger(text(value.at("SET")), 16));
        e.extSET = static_cast<uint8_t>(String::toInteger(text(value.at("extSET")), 16));
        return key;
    }
    // Stops a number or text here, with a message that names only its type and not its content.
    if (!value.is_object())
        throw std::invalid_argument(String::format("a key must be a JSON array or object, not %s", value.type_name()));
    const int position = static_cast<int32_t>(number(value.at("position")));
    const int version = static_cast<uint8_t>(number(value.at("version")));
    // The value may be absent, as for a key that lives inside a SAM; key A then stays empty.
    const std::string data = value.contains("data") ? text(value.at("data")) : std::string();
    return std::make_shared<Key>(position, version, data);
}

} // namespace RFID
