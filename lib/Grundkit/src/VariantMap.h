#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Variant.h"

// A flat, sorted map from slash-separated path keys ('usageLog/3/amount') to values, with
// branch reads and writes and a translation to and from nested JSON. It carries card data
// between the card-format readers, the manager and the client services, so its flattening
// rules are the contract between the JSON clients see and the paths card readers use:
// - fromJson writes one key per leaf, array elements under their decimal index, and beside
//   every array its element count under "<array>/_size" (tag UInt);
// - toJson turns every numeric key part into an array position and skips "_size" parts.
// Limits on outside data: JSON nested deeper than 64 levels and keys of more than 64 parts
// are refused, as are array positions with a minus sign or above 65535, and a rebuild that
// would fill more than 65536 missing array positions with null (std::out_of_range).
class VariantMap {
public:
    using Entries = std::map<std::string, Variant>;

    VariantMap();
    VariantMap(const Entries& entries);
    VariantMap(const VariantMap& other);
    VariantMap& operator=(const VariantMap& other);
    virtual ~VariantMap();

    // Exact key only; a branch alone does not count.
    bool exists(const std::string& key) const;
    size_t size() const;
    bool empty() const;
    std::vector<std::string> keys() const;

    // Throws std::out_of_range "Key not found: <key>".
    const Variant& operator[](const std::string& key) const;
    // Inserts a Null value for a missing key.
    Variant& operator[](const std::string& key);

    // The exact entry, else the branch gathered into a Map value (keys relative to
    // key + "/", so it gains "_size" entries beside its arrays), else Null.
    Variant get(const std::string& key) const;
    // A Map value is expanded into the branch; other entries of the branch stay, and key
    // itself is not touched. Any other value is stored under key.
    void set(const std::string& key, const Variant& value);
    // Removes the exact entry and the whole branch ('usageLog' leaves 'usageLogs').
    void erase(const std::string& key);
    // Adds the entries of other whose keys are absent here.
    VariantMap& merge(const VariantMap& other);

    bool operator==(const VariantMap& other) const;
    bool operator!=(const VariantMap& other) const;

    // A text table of all entries, one line each.
    std::string toString() const;

    // Replaces the whole content. Throws std::out_of_range, and keeps the content, for JSON
    // nested deeper than 64 levels.
    VariantMap& fromJson(const nlohmann::json& j);
    // Raises the JSON library's type error 305 for conflicting shapes ('a' = 1 beside 'a/b')
    // and its parse error for a Text beginning with "{" or a Map that is not JSON.
    nlohmann::json toJson() const;

private:
    Entries m_entries;
};
