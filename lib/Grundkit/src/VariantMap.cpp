#include "VariantMap.h"

#include <algorithm>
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
    m_entries.erase(key);
    for (const std::string& k : KeyPath::branchKeys(m_entries, key))
        m_entries.erase(k);
}

VariantMap& VariantMap::merge(const VariantMap& other)
{
    for (const auto& [key, value] : other.m_entries)
        m_entries.emplace(key, value);
    return *this;
}

bool VariantMap::operator==(const VariantMap& other) const
{
    return m_entries == other.m_entries;
}

bool VariantMap::operator!=(const VariantMap& other) const
{
    return !(*this == other);
}

std::string VariantMap::toString() const
{
    size_t w1 = 10;
    size_t w2 = 10;
    for (const auto& [key, value] : m_entries) {
        w1 = std::max(w1, key.size());
        w2 = std::max(w2, value.toString().size());
    }
    // Padded by hand rather than with "%-*s": a key may hold any byte, NUL included.
    auto cell = [](const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); };
    const std::string border = "+" + std::string(w1 + 2, '-') + "+" + std::string(w2 + 2, '-') + "+\n";
    std::string out = border + "| " + cell("KEY", w1) + " | " + cell("VALUE", w2) + " |\n" + border;
    for (const auto& [key, value] : m_entries)
        out += "| " + cell(key, w1) + " : " + cell(value.toString(), w2) + " |\n";
    return out + border;
}

VariantMap& VariantMap::fromJson(const nlohmann::json& j)
{
    Entries entries;
    KeyPath::flatten(j, entries, true);
    m_entries.swap(entries);
    return *this;
}

nlohmann::json VariantMap::toJson() const
{
    return KeyPath::buildIndexed(m_entries);
}
