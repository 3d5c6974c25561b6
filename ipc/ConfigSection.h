#pragma once

#include <nlohmann/json.hpp>

namespace IPC {

/// What the sections of the daemon's configuration file share: one JSON object laid over the
/// section's built-in defaults, keys beside the known ones carried along untouched, and typed
/// reads that substitute nothing (a value of another type throws type error 302, a section
/// that is not an object type error 305). `Section` is the section class itself, so
/// `fromJson` chains on it.
template <class Section>
class ConfigSection {
public:
    /// A shallow update over the current values, without the defaults first: a key replaces
    /// its value whole. A section that is not an object throws type error 312.
    Section& fromJson(const nlohmann::json& section)
    {
        m_json.update(section);
        return static_cast<Section&>(*this);
    }
    const nlohmann::json& toJson() const { return m_json; }

protected:
    const nlohmann::json& value(const char* key) const
    {
        // The const operator[] of a non-object throws the library's type error 305; a missing
        // key (only possible after the whole section was replaced) is an out-of-range error.
        if (!m_json.is_object())
            return m_json[key];
        return m_json.at(key);
    }

    nlohmann::json m_json;
};

} // namespace IPC
