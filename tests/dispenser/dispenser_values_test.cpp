// The dispenser's values: the status with its change mark and JSON form, the error texts and
// the small helpers.
#include "dispenser/ErrorCode.h"
#include "dispenser/Helpers.h"
#include "dispenser/Status.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

using vorn::Quillomat::Dispensers::Status;

namespace {

// An inactive status serialises to the active flag alone, so the Full level and the jam flag it
// also holds don't appear in the JSON.
TEST(Status, NewStatusIsInactiveFullUnjammedWithoutSensorsAndUnmarked)
{
    const Status s;
    EXPECT_FALSE(s.getIsActive());
    EXPECT_EQ(s.getCartridge(), Status::Full);
    EXPECT_FALSE(s.getIsJammed());
    EXPECT_TRUE(s.getSensors().empty());
    EXPECT_FALSE(s.hasChanged());
    EXPECT_EQ(s.toJson().dump(), R"({"active":false})");
}

// The steps share one Status, so each expectation depends on the steps before it, and reordering
// or inserting a step shifts the later ones.
TEST(Status, ChangeMarkFollowsChangesOfActivityJamAndLevelOnly)
{
    struct Step {
        const char* what;
        std::function<void(Status&)> apply;
        bool marked;
    };
    // The mark stays set until acknowledge(): repeating setIsActive(true) before it still reads
    // true, while the same call after it reads false because the value didn't differ. Setting an
    // equal level neither raises the mark nor clears one left by the jam.
    const std::vector<Step> steps = {
        { "activity on", [](Status& s) { s.setIsActive(true); }, true },
        { "activity on again", [](Status& s) { s.setIsActive(true); }, true },
        { "acknowledge", [](Status& s) { s.acknowledge(); }, false },
        { "activity unchanged", [](Status& s) { s.setIsActive(true); }, false },
        { "sensors change", [](Status& s) { s.setSensors({ true, false, true, false, false, false }); }, false },
        { "level unchanged", [](Status& s) { s.setCartridge(Status::Full); }, false },
        { "jam", [](Status& s) { s.setIsJammed(true); }, true },
        { "level unchanged keeps the mark", [](Status& s) { s.setCartridge(Status::Full); }, true },
        { "acknowledge", [](Status& s) { s.acknowledge(); }, false },
        { "level empty", [](Status& s) { s.setCartridge(Status::Empty); }, true },
        { "acknowledge", [](Status& s) { s.acknowledge(); }, false },
        { "activity off", [](Status& s) { s.setIsActive(false); }, true },
    };
    Status s;
    for (const auto& step : steps) {
        step.apply(s);
        EXPECT_EQ(s.hasChanged(), step.marked) << step.what;
        // A copy carries the mark along, so a pending change isn't lost when the status is passed
        // by value.
        const Status copy = s;
        EXPECT_EQ(copy.hasChanged(), step.marked) << step.what << " (copy)";
    }
}

TEST(Status, JsonOfAnActiveStatus)
{
    Status s;
    s.setIsActive(true);
    s.setCartridge(Status::Empty);
    // The comparison is on the exact text, so key order and spacing count. With no sensors set,
    // the "sensors" key is left out rather than written as an empty array.
    EXPECT_EQ(s.toJson().dump(), R"({"active":true,"cartridge":"empty","isJammed":false})");

    s.setCartridge(Status::Full);
    s.setSensors({ false, true, false, false, false, false });
    EXPECT_EQ(s.toJson().dump(),
        R"({"active":true,"cartridge":"full","isJammed":false,"sensors":[false,true,false,false,false,false]})");

    // The position in this array is the enumerator's numeric value, for example 3 for "empty", so
    // the order must match Status::Cartridge.
    const char* names[] = { "full", "normal", "reserve", "empty", "missing" };
    for (int level = 0; level < 5; ++level) {
        s.setCartridge(static_cast<Status::Cartridge>(level));
        EXPECT_EQ(s.toJson()["cartridge"], names[level]);
    }
    // One past the last level: the setter has to accept it, since only toJson() is expected to
    // throw.
    s.setCartridge(static_cast<Status::Cartridge>(5));
    EXPECT_THROW(s.toJson(), std::out_of_range);
}

TEST(ErrorCodes, Texts)
{
    // Code 4 is a gap inside the named range and 17 lies just past its end; both give the same
    // text as code 1.
    const std::vector<std::pair<int, const char*>> cases = {
        { 0, "Success" },
        { 1, "UnknownError" },
        { 2, "ModuleFailedToAcknowledge" },
        { 3, "ValueOutOfRange" },
        { 4, "UnknownError" },
        { 5, "JammingError" },
        { 6, "CardInMouth" },
        { 7, "NoCardInMouth" },
        { 8, "CardAlreadyDisposed" },
        { 9, "CardNotDisposed" },
        { 10, "CardAlreadyAccepted" },
        { 11, "CardNotAccepted" },
        { 12, "NoMoreCards" },
        { 13, "NoCartridge" },
        { 14, "CardUnderAntena" },
        { 15, "NoCardUnderAntena" },
        { 16, "Timeout" },
        { 17, "UnknownError" },
        { 255, "UnknownError" },
        { -1, "UnknownError" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Helpers::ecToString(static_cast<ErrorCode>(value)), text) << value;
}

TEST(Helpers, BytesToHex)
{
    EXPECT_EQ(Helpers::bytesToHex({}, true), "");
    // The separator follows every byte, the last included, so two bytes give six characters.
    EXPECT_EQ(Helpers::bytesToHex({ 0x0A, 0x3F }, true), "0a 3f ");
    EXPECT_EQ(Helpers::bytesToHex({ 0x0A, 0x3F }, false), "0a3f");
    EXPECT_EQ(Helpers::bytesToHex({ 0x00, 0xFF }, false), "00ff");
    // The integer form pads to eight digits, most significant first.
    EXPECT_EQ(Helpers::bytesToHex(0xABu), "000000ab");
    EXPECT_EQ(Helpers::bytesToHex(0xDEADBEEFu), "deadbeef");
}

TEST(Helpers, ExecutableLocationIsTheProgramsDirectory)
{
    char self[PATH_MAX] = {};
    // readlink() writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(Helpers::getExecutableLocation(), std::filesystem::path(self).parent_path().string());
}

} // namespace
