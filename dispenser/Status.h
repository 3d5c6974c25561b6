#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace vorn::Quillomat::Dispensers {

// The dispenser as last seen, with a change mark for the status poller: the activity, jam
// and cartridge setters mark a change of value; sensors alone never do. Only acknowledge()
// clears the mark.
class Status {
public:
    enum Cartridge : int {
        Full = 0,
        Normal = 1,
        Reserve = 2,
        Empty = 3,
        Missing = 4,
    };

    static const std::map<Cartridge, std::string> mCartridgeDictionary;

    Status() = default;
    virtual ~Status() = default;
    Status(const Status&) = default;
    Status& operator=(const Status&) = default;

    void setIsJammed(bool jammed);
    void setIsActive(bool active);
    void setCartridge(Cartridge level);
    void setSensors(const std::vector<bool>& sensors);

    bool getIsActive() const { return mIsActive; }
    bool getIsJammed() const { return mIsJammed; }
    Cartridge getCartridge() const { return mCartridge; }
    std::vector<bool> getSensors() const { return mSensors; }
    bool hasChanged() const { return mHasChanged; }

    void acknowledge() { mHasChanged = false; }

    // {"active":false} while inactive; otherwise "active", "cartridge", "isJammed" and, when
    // there are sensors, "sensors". A level outside the dictionary throws std::out_of_range.
    nlohmann::json toJson() const;

private:
    Cartridge mCartridge = Full;
    std::vector<bool> mSensors;
    bool mIsJammed = false;
    bool mHasChanged = false;
    bool mIsActive = false;
};

} // namespace vorn::Quillomat::Dispensers
