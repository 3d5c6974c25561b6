// Outside bytes as JSON through the value model: VariantMap::fromJson and toJson, a Map
// value's toMap, branch reads, and SettingStore's own import and export. Card data of
// client requests takes this road, so no input may crash, hang or allocate without bound;
// errors must be exceptions. Rebuilt JSON must be stable under a further flatten and rebuild.
#include "SettingStore.h"
#include "VariantMap.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

bool holdsEmbeddedJson(const json& j)
{
    if (j.is_string())
        return !j.get_ref<const std::string&>().empty() && j.get_ref<const std::string&>()[0] == '{';
    for (const json& child : j)
        if (child.is_structured() || child.is_string())
            if (holdsEmbeddedJson(child))
                return true;
    return false;
}

void throughVariantMap(const json& j)
{
    VariantMap m;
    try {
        m.fromJson(j);
    } catch (const std::out_of_range&) {
        return; // nested too deep
    }
    json rebuilt;
    try {
        rebuilt = m.toJson();
        Variant whole(m);
        (void)whole.toMap();
    } catch (const std::exception&) {
        return;
    }
    // Embedded JSON texts are parsed on every rebuild and may bring shapes that a rebuild
    // does not keep (empty arrays and objects), so plain data must be stable from the
    // second rebuild on.
    if (!holdsEmbeddedJson(rebuilt)) {
        try {
            json second = VariantMap().fromJson(rebuilt).toJson();
            if (VariantMap().fromJson(second).toJson() != second)
                std::abort();
        } catch (const std::out_of_range&) {
            // embedded JSON made it deeper than a map may be
        }
    }
    size_t reads = 0;
    for (const std::string& key : m.keys()) {
        if (++reads > 8)
            break;
        size_t slash = key.find('/');
        if (slash == std::string::npos)
            continue;
        try {
            Variant branch = m.get(key.substr(0, slash));
            VariantMap copy;
            copy.set("copy", branch);
        } catch (const std::exception&) {
        }
    }
}

void throughSettingStore(const json& j)
{
    SettingStore s;
    try {
        s.fromJson(j);
        (void)s.toJson().dump(4);
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)Variant(text, Variant::Map).toMap();
    } catch (const std::exception&) {
    }
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded())
        return 0;
    throughVariantMap(j);
    throughSettingStore(j);
    return 0;
}
