#include "rfid/SAM.h"

namespace RFID {

nlohmann::json SAM::Info::toJson() const
{
    return {
        {"slot", slot},
        {"type", type},
        {"template", templateName},
        {"unlocked", unlocked},
        {"uid", uid},
        {"name", name},
        {"production", production.toString("%Y-%m-%d")},
        {"batch", batch},
        {"mode", mode},
        {"vendor", vendor},
        {"version", version},
        {"atr", atr},
        {"enabled", enabled},
    };
}

} // namespace RFID
