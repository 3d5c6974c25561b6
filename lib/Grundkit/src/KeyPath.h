#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Variant.h"

// The rules shared by VariantMap and SettingStore for slash-separated path keys: branch
// reads and writes, flattening JSON into keys, and rebuilding JSON from keys. Both classes
// keep a plain std::map of entries and call these functions on it.
namespace KeyPath {

using Entries = std::map<std::string, Variant>;

// Outside JSON (card data of client requests, settings files) passes through here, so the
// work one value can cause is bounded:
// - JSON nested deeper than this, and keys of more parts than this, are refused; flattening
//   repeats every path in every key below it, so depth multiplies the size of the result;
constexpr size_t MaxDepth = 64;
// - an array position above this is refused when JSON is rebuilt by index;
constexpr long MaxIndex = 65535;
// - and one rebuild fills at most this many missing array positions with null in all.
constexpr size_t MaxPadding = 65536;

// The one rule that says which key part is an array index: an optional sign and decimal
// digits (String::isNumeric), read with base 0. The dispenser program's build
// (VORN_DISPENSER_BUILD) takes decimal digits only, read in base 10, and its
// SettingStore::toJson places elements by index instead of appending them.
bool isIndex(const std::string& part);

// Exact entry, else the branch gathered into a Map value (keys relative to key + "/"),
// else Null.
Variant get(const Entries& entries, const std::string& key);
// A Map value is expanded into the branch (its JSON flattened with "_size" entries); any
// other value is stored under the key.
void set(Entries& entries, const std::string& key, const Variant& value);
// Keys of the branch of key (key + "/" and more; "?" and "*" in key act as wildcards).
std::vector<std::string> branchKeys(const Entries& entries, const std::string& key);

// Writes the leaves of j into entries, overwriting equal keys and keeping the others.
// withSize adds "<array>/_size" beside every array. Throws std::out_of_range for JSON nested
// deeper than MaxDepth, before anything is written.
void flatten(const nlohmann::json& j, Entries& entries, bool withSize);

// Rebuilds JSON with numeric parts as array positions (arrays padded with null).
nlohmann::json buildIndexed(const Entries& entries);
// Rebuilds JSON with arrays of plain values appended in the numeric order of their index
// parts (gaps close up); a key that continues after an index part is refused.
nlohmann::json buildAppended(const Entries& entries);

// The JSON form of one value: Text beginning with "{" and Map are parsed as JSON.
nlohmann::json toJson(const Variant& value);

// Throws std::out_of_range when j, placed under levelsAbove levels of objects, is nested
// deeper than MaxDepth. Walks without recursion, so that a deep value is refused before
// anything copies or walks it recursively.
void checkDepth(const nlohmann::json& j, size_t levelsAbove = 0);

// Parses one complete JSON text and refuses nesting deeper than MaxDepth.
nlohmann::json parse(const std::string& text);

// The lines of a two-column text table of (key, text) rows: border, heading with
// keyHeading and "VALUE", border, one row each, border. Columns are as wide as their longest
// text, at least 10 bytes.
std::vector<std::string> table(const std::string& keyHeading,
                               const std::vector<std::pair<std::string, std::string>>& rows);

} // namespace KeyPath
