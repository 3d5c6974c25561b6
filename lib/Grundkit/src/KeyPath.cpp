/*
 * Turns a flat map of slash-separated keys into JSON and back, and reads and writes whole branches
 * of it. Writing a Map value goes from set() through flatten() to flattenValue(), which leaves one
 * entry per leaf. Reading goes the other way: get() gathers the branch with forBranch() and hands
 * it to buildIndexed(), which walks the keys part by part and takes each leaf from toJson(). No
 * state is shared beyond the entries passed in, whose byte order several steps rely on. Going over
 * a bound on nesting, key parts, array positions or padding throws std::out_of_range.
 */
#include "KeyPath.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "String.h"
#include "Utils.h"

using nlohmann::json;

namespace KeyPath {

namespace {

bool hasWildcard(const std::string& key)
{
    return key.find_first_of("*?") != std::string::npos;
}

// Calls f(full key, key relative to the branch, value) for every entry of the branch of key.
template <typename F>
void forBranch(const Entries& entries, const std::string& key, F f)
{
    if (!hasWildcard(key)) {
        // Same selection as the wildcard match of key + "/*", without visiting every entry.
        const std::string prefix = key + "/";
        // The map is sorted by bytes, so keys with this prefix stand next to each other and the
        // loop can stop at the first one without it. Key "a" selects "a/b", but neither "a" itself
        // nor "ab/c".
        for (auto it = entries.lower_bound(prefix);
             it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            f(it->first, it->first.substr(prefix.size()), it->second);
        return;
    }
    const std::string pattern = key + "/*";
    for (const auto& [k, v] : entries) {
        if (!Utils::match(k, pattern))
            continue;
        // The branch root is the shortest front of the key that the pattern matches.
        for (size_t slash = k.find('/'); slash != std::string::npos; slash = k.find('/', slash + 1)) {
            if (Utils::match(k.substr(0, slash), key)) {
                f(k, k.substr(slash + 1), v);
                break;
            }
        }
    }
}

// Numbers become text with their type beside it, so 64-bit integers keep their exact digits. Null
// and the types not listed give a Null Variant.
Variant leaf(const json& j)
{
    switch (j.type()) {
    case json::value_t::string:
        return Variant(j.get_ref<const std::string&>(), Variant::Text);
    case json::value_t::boolean:
        return Variant(String::fromBool(j.get<bool>()), Variant::Bool);
    case json::value_t::number_integer:
        return Variant(std::to_string(j.get<int64_t>()), Variant::Int);
    case json::value_t::number_unsigned:
        return Variant(std::to_string(j.get<uint64_t>()), Variant::UInt);
    case json::value_t::number_float:
        return Variant(String::fromDouble(j.get<double>()), Variant::Double);
    default:
        return Variant();
    }
}

// Recurses once per level and relies on flatten() having checked the depth. An empty object leaves
// no entry, and an empty array leaves just its "_size", if sizes are asked for.
void flattenValue(const json& j, const std::string& path, Entries& entries, bool withSize)
{
    if (j.is_object()) {
        for (const auto& [name, member] : j.items())
            flattenValue(member, path + "/" + name, entries, withSize);
    } else if (j.is_array()) {
        if (withSize)
            entries.insert_or_assign(path + "/_size", Variant(std::to_string(j.size()), Variant::UInt));
        for (size_t i = 0; i < j.size(); ++i)
            flattenValue(j[i], path + "/" + std::to_string(i), entries, withSize);
    } else {
        entries.insert_or_assign(path, leaf(j));
    }
}

std::vector<std::string> partsOf(const std::string& key)
{
    std::vector<std::string> parts = String::tokenizeV(key, "/");
    if (parts.size() > MaxDepth)
        throw std::out_of_range("toJson(): key '" + key + "' has more than " + std::to_string(MaxDepth) +
                                " parts");
    return parts;
}

// The array position an index part names. Positions that cannot be held are refused
// before anything is allocated for them.
size_t indexOf(const std::string& part, const std::string& key)
{
#ifdef VORN_DISPENSER_BUILD
    // Digits only here: "010" is position 10, not octal 8.
    long index = String::toInteger(part, 10);
#else
    // A minus sign anywhere gives -1, which the range check below refuses, so "-0" is refused too.
    // Base 0 reads a leading zero as octal: "010" is position 8 here.
    long index = part.find('-') == std::string::npos ? String::toInteger(part, 0) : -1;
#endif
    if (index < 0 || index > MaxIndex)
        throw std::out_of_range("toJson(): array index '" + part + "' in key '" + key + "' is outside 0.." +
                                std::to_string(MaxIndex));
    return static_cast<size_t>(index);
}

} // namespace

bool isIndex(const std::string& part)
{
    return String::isNumeric(part);
}

Variant get(const Entries& entries, const std::string& key)
{
    // The key is looked up literally first, so an entry stored at exactly this key hides the
    // branch below it.
    auto it = entries.find(key);
    if (it != entries.end())
        return it->second;
    Entries branch;
    // With wildcards, different branches can yield the same relative key: "rows/0/name" and
    // "rows/1/name" both arrive as "name", and the later one replaces the earlier.
    forBranch(entries, key, [&](const std::string&, const std::string& relative, const Variant& value) {
        set(branch, relative, value);
    });
    if (branch.empty())
        return Variant();
    return Variant(buildIndexed(branch).dump(), Variant::Map);
}

void set(Entries& entries, const std::string& key, const Variant& value)
{
    if (value.type() != Variant::Map) {
        entries.insert_or_assign(key, value);
        return;
    }
    // Flattening into a separate map first means that text which fails to parse or is nested too
    // deeply throws before entries is touched.
    Entries branch;
    flatten(json::parse(value.toString()), branch, true);
    // This merges and does not replace: keys of an earlier, longer value stay. A caller that wants
    // the new value alone has to erase the branchKeys() of the key first.
    for (auto& [k, v] : branch)
        entries.insert_or_assign(key + "/" + k, std::move(v));
}

std::vector<std::string> branchKeys(const Entries& entries, const std::string& key)
{
    std::vector<std::string> keys;
    forBranch(entries, key, [&](const std::string& full, const std::string&, const Variant&) {
        keys.push_back(full);
    });
    return keys;
}

void flatten(const json& j, Entries& entries, bool withSize)
{
    checkDepth(j);
    if (j.is_object()) {
        // Top-level names get no leading slash: {"a":[7,8]} with sizes gives "a/_size" = 2, "a/0"
        // = 7 and "a/1" = 8.
        for (const auto& [name, member] : j.items())
            flattenValue(member, name, entries, withSize);
    } else if (j.is_array()) {
        if (withSize)
            entries.insert_or_assign("_size", Variant(std::to_string(j.size()), Variant::UInt));
        for (size_t i = 0; i < j.size(); ++i)
            flattenValue(j[i], std::to_string(i), entries, withSize);
    } else if (!j.is_null()) {
        // A single value at the top has no name and goes under the empty key. A null there writes
        // nothing, whereas a null member is stored as a Null entry.
        flattenValue(j, "", entries, withSize);
    }
}

json buildIndexed(const Entries& entries)
{
    json root;
    size_t padding = 0;
    for (const auto& [key, value] : entries) {
        const std::vector<std::string> parts = partsOf(key);
        if (parts.empty())
            continue;
        json* node = &root;
        bool place = true;
        for (const std::string& part : parts) {
            if (part == "_size") {
                // Counts are rebuilt from the elements; what the walk created so far stays.
                place = false;
                break;
            }
            if (isIndex(part)) {
                size_t index = indexOf(part, key);
                size_t have = node->is_array() ? node->size() : 0;
                if ((node->is_array() || node->is_null()) && index > have) {
                    // Keys come in byte order, so "rows/10" is seen before "rows/2". With "rows/0"
                    // and "rows/1" placed, have is 2 and index 10 adds 8, even if keys for those
                    // positions follow. The sum runs over all arrays of the call.
                    padding += index - have;
                    if (padding > MaxPadding)
                        throw std::out_of_range("toJson(): key '" + key + "' makes the arrays hold more than " +
                                                std::to_string(MaxPadding) + " unnamed positions");
                }
                // Raises the library's type error 305 when the node is neither null nor array.
                node = &(*node)[index];
            } else {
                node = &(*node)[part];
            }
        }
        // "a" sorts before "a/b", so a parent's value is in place before the keys below it are
        // walked. A null there is extended by them; a plain value makes them raise type error 305.
        if (place)
            *node = toJson(value);
    }
    return root;
}

json buildAppended(const Entries& entries)
{
    struct Element {
        long index;
        json value;
    };
    // Elements wait here, by the path of their array, until every key is placed: they are
    // appended in numeric order of their index parts, not in the byte order of the keys.
    std::map<std::vector<std::string>, std::vector<Element>> pending;
    json root;
    for (const auto& [key, value] : entries) {
        const std::vector<std::string> parts = partsOf(key);
        json* node = &root;
        for (size_t i = 0; i < parts.size(); ++i) {
            // The first part is a member name even when it is numeric, because only the part after
            // a member is tested for being an index. "_size" gets no special treatment here.
            json& member = (*node)[parts[i]];
            if (i + 1 == parts.size()) {
                member = toJson(value);
                break;
            }
            if (!isIndex(parts[i + 1])) {
                node = &member;
                continue;
            }
            // Appending would silently turn 'rows/0/name' into something else on the next save.
            if (i + 2 != parts.size())
                throw std::invalid_argument("toJson(): key '" + key + "' continues after the array index '" +
                                            parts[i + 1] + "'; settings arrays hold plain values only");
            if (!member.is_null() && !member.is_array())
                member.push_back(nullptr); // raises the library's type error 308
            if (member.is_null())
                member = json::array();
            // "rows/10" is filed as index 10 under the path {"rows"}. With "rows/2" and "rows/30"
            // beside it, the array ends up holding the values of 2, 10 and 30 at positions 0, 1
            // and 2.
            pending[std::vector<std::string>(parts.begin(), parts.begin() + i + 1)].push_back(
                {String::toInteger(parts[i + 1], 0), toJson(value)});
            break;
        }
    }
    for (auto& [path, elements] : pending) {
        json* node = &root;
        for (const std::string& part : path) {
            // A later key may have put a plain value where the array was: its elements are gone.
            if (!node->is_object() || !node->contains(part)) {
                node = nullptr;
                break;
            }
            node = &(*node)[part];
        }
        if (node == nullptr || !node->is_array())
            continue;
        // Two spellings can read as the same index, such as "01" and "1". The stable sort keeps
        // them in key order, and both are appended.
        std::stable_sort(elements.begin(), elements.end(),
                         [](const Element& a, const Element& b) { return a.index < b.index; });
        for (Element& e : elements)
            node->push_back(std::move(e.value));
    }
    return root;
}

json toJson(const Variant& value)
{
    switch (value.type()) {
    case Variant::Null:
        return nullptr;
    case Variant::Text: {
        std::string text = value.toString();
        // Such text must be complete JSON, or parse() throws. Text like "[1,2]" stays a string.
        if (!text.empty() && text[0] == '{')
            return parse(text);
        return text;
    }
    case Variant::Int:
        return static_cast<int64_t>(value.toInt());
    case Variant::UInt:
        return static_cast<uint64_t>(value.toUInt());
    case Variant::Double:
        return value.toDouble();
    case Variant::Bool:
        return value.toBool();
    case Variant::Map:
        return parse(value.toString());
    default:
        return nullptr;
    }
}

std::vector<std::string> table(const std::string& keyHeading,
                               const std::vector<std::pair<std::string, std::string>>& rows)
{
    size_t w1 = 10;
    size_t w2 = 10;
    for (const auto& [key, text] : rows) {
        w1 = std::max(w1, key.size());
        w2 = std::max(w2, text.size());
    }
    // Padded by hand rather than with "%-*s": a key may hold any byte, NUL included.
    auto line = [&](const std::string& left, const char* separator, const std::string& right) {
        std::string out("| ");
        out.append(left).append(w1 - left.size(), ' ').append(separator);
        out.append(right).append(w2 - right.size(), ' ').append(" |");
        return out;
    };
    std::string border("+");
    // Two dashes more than the column, for the blank on either side of its text. At the smallest
    // widths, 10 and 10, borders and rows are both 27 bytes long.
    border.append(w1 + 2, '-').append("+").append(w2 + 2, '-').append("+");
    std::vector<std::string> lines{border, line(keyHeading, " | ", "VALUE"), border};
    for (const auto& [key, text] : rows)
        lines.push_back(line(key, " : ", text));
    lines.push_back(border);
    return lines;
}

// Without recursion, so that a deep value is refused before anything walks it recursively.
void checkDepth(const json& j, size_t levelsAbove)
{
    if (!j.is_structured())
        return;
    // j itself counts as one level, so 64 nested arrays pass and a 65th throws. With levelsAbove
    // at 2, j may have 62 levels of its own.
    std::vector<std::pair<const json*, size_t>> stack{{&j, levelsAbove + 1}};
    while (!stack.empty()) {
        // Copied out by value, because pop_back() destroys the element and the loop below pushes
        // onto the same vector.
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > MaxDepth)
            throw std::out_of_range("JSON nested deeper than " + std::to_string(MaxDepth) + " levels");
        for (const json& child : *node)
            if (child.is_structured())
                stack.emplace_back(&child, depth + 1);
    }
}

json parse(const std::string& text)
{
    json j = json::parse(text);
    checkDepth(j);
    return j;
}

} // namespace KeyPath
