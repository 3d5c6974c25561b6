/*
 * Stores the latest readings and marks a change only when a setter brings a different value, so
 * equal readings stay quiet.
 */
#include "dispenser/Status.h"

namespace vorn::Quillomat::Dispensers {

// A new level needs an entry here, or toJson throws for it.
const std::map<Status::Cartridge, std::string> Status::mCartridgeDictionary = {
    { Full, "full" },
    { Normal, "normal" },
    { Reserve, "reserve" },
    { Empty, "empty" },
    { Missing, "missing" },
};

void Status::setIsJammed(bool jammed)
{
    if (jammed != mIsJammed)
        mHasChanged = true;
    mIsJammed = jammed;
}

void Status::setIsActive(bool active)
{
    if (active != mIsActive)
        mHasChanged = true;
    mIsActive = active;
}

void Status::setCartridge(Cartridge level)
{
    // Full to normal and back to full still leaves the mark set.
    if (level != mCartridge)
        mHasChanged = true;
    mCartridge = level;
}

void Status::setSensors(const std::vector<bool>& sensors)
{
    mSensors = sensors;
}

nlohmann::json Status::toJson() const
{
    nlohmann::json out;
    out["active"] = mIsActive;
    if (!mIsActive)
        return out;
    out["cartridge"] = mCartridgeDictionary.at(mCartridge);
    out["isJammed"] = mIsJammed;
    // The first push_back turns the null member into an array.
    for (bool s : mSensors)
        out["sensors"].push_back(s);
    return out;
}

} // namespace vorn::Quillomat::Dispensers
