/*
 * Builds the field tables of the info record and of a layout, each in two variants chosen by a
 * flag. The order of the rows fixes the byte positions, so the widths must keep adding up to the
 * sizes the reader encodes to.
 */
#include "cards/QuedarLUC/Fields.h"

namespace QuedarLUC::Fields {

namespace {

using CardFields::Field;
using Kind = CardFields::Kind;

std::vector<Field> infoFields(bool second)
{
    // These widths add up to 26 bytes: 9 before the electronic id, 7 for it and 10 after it.
    std::vector<Field> t = {
        {Kind::U32, "info/cardExpirationTimestamp"},
        {Kind::U32, "info/contractId"},
        {Kind::U8, "info/contractCategory"},
        {Kind::Hex, "info/cardElectronicId", 0, true, 7},
        {Kind::U8, "info/cardType"},
        {Kind::U8, "info/cardVersion"},
        {Kind::U16, "info/issuerId"},
        {Kind::U16, "info/terminalId"},
        {Kind::U8, "info/terminalTypeShortNumber"},
        // The key is spelt so on purpose: clients use it as it stands.
        {Kind::U16, "info/merchantShorthNumber"},
        {Kind::U8, "info/ptoReference"},
    };
    // The second version only appends, so bytes 0 to 25 mean the same in both; 26 + 2 makes 28.
    if (second) {
        t.push_back({Kind::U8, "info/riderType"});
        t.push_back({Kind::Reserved, nullptr});
    }
    return t;
}

std::vector<Field> layoutFields(bool second)
{
    // Both variants have the same widths: 30 bytes of fields and two reserved ones, 32 in all.
    return {
        {Kind::U32, second ? "contract/contractExpirationOrStoredValue" : "contract/contractExpirationDateTime"},
        {Kind::U16, "counters/transactionCounterShort"},
        {Kind::U8, "counters/alicShort"},
        {Kind::U8, "counters/contractValue"},
        {Kind::U32, "usageLog/transactionDate"},
        {Kind::U8, "usageLog/fareItemCategoryShortNumber"},
        {Kind::U8, "usageLog/fareItemTypeShortNumber"},
        {Kind::U8, "usageLog/activityTypeShortNumber"},
        {Kind::U8, "usageLog/boardingActivityShortNumber"},
        {Kind::U32, "usageLog/boardingStopMachineId"},
        {Kind::U16, "usageLog/routeMachineId"},
        {Kind::U16, "usageLog/terminalId"},
        {Kind::U16, "usageLog/transactionIdShort"},
        {Kind::U16, "usageLog/merchantShortNumber"},
        {Kind::U8, "usageLog/terminalTypeShortNumber"},
        {Kind::U8, "usageLog/ptoReference"},
        {Kind::Reserved, nullptr},
        {Kind::Reserved, nullptr},
    };
}

} // namespace

const std::vector<Field>& info(bool second)
{
    // Both tables are made at the first call and kept, so the returned references stay valid.
    static const std::vector<Field> first = infoFields(false), other = infoFields(true);
    return second ? other : first;
}

const std::vector<Field>& layout(bool second)
{
    static const std::vector<Field> first = layoutFields(false), other = layoutFields(true);
    return second ? other : first;
}

} // namespace QuedarLUC::Fields
