/*
 * Keeps a sorted std::map from path keys to Variants and leaves the path rules to KeyPath, which
 * reads and writes branches, flattens and rebuilds JSON and lays out the table. Exact-key methods
 * work on m_entries directly, while get, set and erase also deal with the branch below a key.
 * Variant relies on toJson and fromJson to hold a whole map as one text.
 */
#include "VariantMap.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "KeyPath.h"

VariantMap::VariantMap() = default;
VariantMap::VariantMap(const Entries& entries) : m_entries(entries) {}
VariantMap::VariantMap(const VariantMap& other) = default;
VariantMap& VariantMap::operator=(const VariantMap& other) = default;
VariantMap::~VariantMap() = default;

bool VariantMap::exists(const std::string& key) const
{
    return m_entries.count(key) != 0;
}

size_t VariantMap::size() const
{
    return m_entries.size();
}

bool VariantMap::empty() const
{
    return m_entries.empty();
}

std::vector<std::string> VariantMap::keys() const
{
    std::vector<std::string> keys;
    keys.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        keys.push_back(entry.first);
    return keys;
}

const Variant& VariantMap::operator[](const std::string& key) const
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        throw std::out_of_range("Key not found: " + key);
    return it->second;
}

Variant& VariantMap::operator[](const std::string& key)
{
    return m_entries[key];
}

Variant VariantMap::get(const std::string& key) const
{
    return KeyPath::get(m_entries, key);
}

void VariantMap::set(const std::string& key, const Variant& value)
{
    KeyPath::set(m_entries, key, value);
}

void VariantMap::erase(const std::string& key)
{
    // Erasing an absent key does nothing, so a key that exists only as a branch passes this step
    // and is handled by the loop.
    m_entries.erase(key);
    for (const std::string& k : KeyPath::branchKeys(m_entries, key))
        m_entries.erase(k);
}

VariantMap& VariantMap::merge(const VariantMap& other)
{
    // emplace leaves an existing entry alone: with 'a' = 1 here and 'a' = 2 in other, 'a' stays 1.
    for (const auto& [key, value] : other.m_entries)
        m_entries.emplace(key, value);
    return *this;
}

bool VariantMap::operator==(const VariantMap& other) const
{
    // Values are compared by Variant's own rule, so the same number under another tag makes the
    // maps differ.
    return m_entries == other.m_entries;
}

bool VariantMap::operator!=(const VariantMap& other) const
{
    return !(*this == other);
}

std::string VariantMap::toString() const
{
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(m_entries.size());
    for (const auto& [key, value] : m_entries)
        rows.emplace_back(key, value.toString());
    std::string out;
    for (const std::string& line : KeyPath::table("KEY", rows))
        out.append(line).append("\n");
    return out;
}

VariantMap& VariantMap::fromJson(const nlohmann::json& j)
{
    // Flattening fills a local map first. If it throws, the swap is not reached and m_entries is
    // unchanged.
    Entries entries;
    KeyPath::flatten(j, entries, true);
    m_entries.swap(entries);
    return *this;
}

nlohmann::json VariantMap::toJson() const
{
    return KeyPath::buildIndexed(m_entries);
}
