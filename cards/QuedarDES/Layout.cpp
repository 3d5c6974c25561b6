/*
 * Defines the field tables that turn each QuedarDES file or record into map keys and back. The
 * position of a field is the sum of the widths before it, so the order of the rows is the card
 * format: a row inserted or resized in the middle moves everything after it. The accessors hand
 * out references to tables that live as long as the program. Four files or records have one table
 * each used as it stands, while the contract table is a template from which one table per slot is
 * made.
 */
#include "cards/QuedarDES/Layout.h"

#include <algorithm>
#include <array>
#include <string>

namespace QuedarDES::Layout {

using CardFields::Field;
using CardFields::Kind;

namespace {

// Every table runs from byte 0 without a gap; what follows its last field is reserved.
const std::vector<Field> InfoFields = {
    {.kind = Kind::Hex, .key = "info/cardElectronicId", .width = 7},
    {Kind::U8, "info/cardIteration"},
    {Kind::U8, "info/cardType"},
    {Kind::U8, "info/cardVersion"},
    {Kind::U32, "info/riderTypeExpirationTimestamp"},
    {Kind::U32, "info/cardExpirationTimestamp"},
    {Kind::U8, "info/riderTypeExternalId"},
    {Kind::U16, "info/preferredLanguage"},
    {Kind::U32, "info/cardLastInitializationTimestamp"},
    {Kind::U16, "info/issuerId"},
    {Kind::U16, "info/currencyCode"},
    {Kind::U32, "info/refundableDeposit"},
};

// The fields cover bytes 0 to 4 of the 32, so 27 bytes stay reserved.
const std::vector<Field> StateFields = {
    {Kind::U8, "state/blockStatus"},
    {Kind::U32, "state/blockTimestamp"},
};

// Five 32-bit numbers, four single bytes and four more 32-bit numbers make 40 bytes of the 64. The
// signed value sits at byte 16, the four contract values at bytes 20 to 23.
const std::vector<Field> CountersFields = {
    {Kind::U32, "counters/transactionCounter"},
    {Kind::U32, "counters/alic"},
    {Kind::U32, "counters/alwc"},
    {Kind::U32, "counters/countersTimestamp"},
    {Kind::S32, "counters/storedValue"},
    // Numbered from 2: there is no contract value 1.
    {Kind::U8, "counters/contractValue2"},
    {Kind::U8, "counters/contractValue3"},
    {Kind::U8, "counters/contractValue4"},
    {Kind::U8, "counters/contractValue5"},
    {Kind::U32, "counters/dailyCumulativeSpending"},
    {Kind::U32, "counters/weeklyCumulativeSpending"},
    {Kind::U32, "counters/monthlyCumulativeSpending"},
    {Kind::U32, "counters/riderTypeExpirationTimestamp"},
};

// The keys begin with a slash because the slot's branch name is put in front. The widths 4 + 5 + 1
// + 1 + 4 + 4 + 4 give 23, which must stay equal to ContractSize.
const std::vector<Field> ContractFields = {
    {Kind::U32, "/contractId"},
    {.kind = Kind::Hex, .key = "/instanceId", .width = 5},
    {Kind::U8, "/contractCategory"},
    {Kind::U8, "/contractState"},
    {Kind::U32, "/contractStateChangeDateTime"},
    {Kind::U32, "/startDateTime"},
    {Kind::U32, "/expirationDateTime"},
};

// The widths add up to 63, which leaves one reserved byte in a record of 64.
const std::vector<Field> UsageFields = {
    {Kind::U32, "transactionDate"},
    {Kind::U16, "secondsValid"},
    {Kind::U8, "transfersLeft"},
    {Kind::U8, "contractCategory"},
    {Kind::U32, "contractId"},
    {Kind::U8, "usageLogContractPointer"},
    {Kind::U8, "activeTransitTypeId"},
    {Kind::U8, "fareItemCategory"},
    {Kind::U8, "fareItemType"},
    {Kind::U8, "activityType"},
    {Kind::U8, "boardingActivity"},
    {Kind::U8, "passengerRiderTypeExternalId1"},
    {Kind::U8, "noOfPassengers1"},
    {Kind::U8, "passengerRiderTypeExternalId2"},
    {Kind::U8, "noOfPassengers2"},
    {Kind::U8, "passengerRiderTypeExternalId3"},
    {Kind::U8, "noOfPassengers3"},
    {Kind::U16, "routeMachineId"},
    {Kind::U32, "boardingStopMachineId"},
    {Kind::U32, "journeyId"},
    {Kind::U8, "journeySequenceCounter"},
    {Kind::U16, "terminalId"},
    {Kind::U8, "terminalType"},
    {Kind::U32, "transactionId"},
    {Kind::U32, "amountDebited"},
    {Kind::U16, "merchantShortNumber"},
    {Kind::U8, "ptoReference"},
    {Kind::U32, "alightingStopMachineId"},
    {Kind::U16, "boardingZoneStageMachineId"},
    {Kind::U16, "alightingZoneStageMachineId"},
    {Kind::U16, "tripDistanceTraveled"},
    {Kind::U8, "tripStagesOrZonesTraveled"},
    {Kind::U16, "journeyDistanceTraveled"},
    {Kind::U8, "journeyStagesOrZonesTraveled"},
};

// Bytes 0 to 26; the signature follows.
const std::vector<Field> TopupFields = {
    {Kind::U32, "transactionDate"},
    {Kind::U8, "contractCategory"},
    {Kind::U32, "contractId"},
    {Kind::U8, "topupLogContractPointer"},
    {Kind::U8, "fareItemCategory"},
    {Kind::U8, "fareItemType"},
    {Kind::U8, "activityType"},
    {Kind::U16, "terminalId"},
    {Kind::U8, "terminalType"},
    {Kind::U32, "transactionId"},
    {Kind::U32, "amountCredited"},
    {Kind::U16, "merchantShorthNumber"},
    {Kind::U8, "ptoReference"},
};

} // namespace

const std::vector<Field>& infoFields() { return InfoFields; }
const std::vector<Field>& stateFields() { return StateFields; }
const std::vector<Field>& countersFields() { return CountersFields; }
const std::vector<Field>& usageFields() { return UsageFields; }
const std::vector<Field>& topupFields() { return TopupFields; }

const std::vector<Field>& contractFields(int slot)
{
    // Built once, at the first call. Slot 2, for example, gets "contract2" before "/contractId",
    // hence "contract2/contractId".
    static const auto fields = [] {
        std::array<std::vector<Field>, ContractSlots> out;
        for (int i = 0; i < ContractSlots; ++i) out[i] = CardFields::prefixed("contract" + std::to_string(i), ContractFields);
        return out;
    }();
    // Clamping keeps the index inside the array: slot -1 gives the table of slot 0, slot 7 that of
    // slot 4.
    return fields[static_cast<size_t>(std::clamp(slot, 0, ContractSlots - 1))];
}

} // namespace QuedarDES::Layout
