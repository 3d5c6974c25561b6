#pragma once

#include "VariantMap.h"

#include <string>

namespace RFID {

/// The reader device the manager has opened: where it is attached, who made it, model,
/// firmware, connection kind and its own identifier, each a text. Copied by value.
class Info {
public:
    Info() = default;

    // A key never set reads as "", the same as one set to "".
    std::string path() const { return get("path"); }
    std::string manufacturer() const { return get("manufacturer"); }
    std::string model() const { return get("model"); }
    std::string firmware() const { return get("firmware"); }
    std::string type() const { return get("type"); }
    std::string deviceUID() const { return get("deviceUID"); }

    void setPath(const std::string& path) { set("path", path); }
    void setManufacturer(const std::string& manufacturer) { set("manufacturer", manufacturer); }
    void setModel(const std::string& model) { set("model", model); }
    void setFirmware(const std::string& firmware) { set("firmware", firmware); }
    void setType(const std::string& type) { set("type", type); }
    void setDeviceUID(const std::string& deviceUID) { set("deviceUID", deviceUID); }

private:
    std::string get(const std::string& key) const { return m_data.get(key).toString(); }
    void set(const std::string& key, const std::string& text) { m_data.set(key, Variant(text)); }

    VariantMap m_data;
};

} // namespace RFID
