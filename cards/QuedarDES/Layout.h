#pragma once

#include "cards/CardFields.h"

#include <cstdint>
#include <vector>

/// The transit application 0x000005 of the QuedarDES DESFire EV2 card: its files and the
/// layout of each, every integer little-endian. Timestamps are plain 32-bit numbers, passed
/// through as they stand. Bytes no field covers are reserved: skipped when read, written 0.
namespace QuedarDES::Layout {

constexpr uint32_t AID = 0x000005;

constexpr uint32_t InfoFile = 1;     // 64 bytes, branch "info"
constexpr uint32_t StateFile = 2;    // 32 bytes, branch "state"
constexpr uint32_t CountersFile = 3; // 64 bytes, branch "counters"
constexpr uint32_t ContractsFile = 6; // 448 bytes: five contract slots of 23 bytes, then reserved
constexpr uint32_t UsageFile = 7;    // cyclic, 5 records of 64 bytes
constexpr uint32_t TopupFile = 8;    // cyclic, 5 records of 64 bytes

constexpr uint32_t InfoSize = 64;
constexpr uint32_t StateSize = 32;
constexpr uint32_t CountersSize = 64;
constexpr uint32_t ContractsSize = 448;
constexpr uint32_t ContractSize = 23;
constexpr int ContractSlots = 5;
constexpr uint32_t RecordSize = 64;
constexpr uint32_t Records = 5;

/// Bytes 27 to 30 of a top-up record: the first four bytes of the AES CMAC of bytes 0 to 26
/// under the MIFARE SAM's offline key 0x71 (version 0, not diversified).
constexpr uint32_t SignedSize = 27;
constexpr uint32_t SignatureSize = 4;
constexpr uint8_t SignatureKey = 0x71;

/// Keys under "info/", "state/" and "counters/"; "counters/storedValue" is signed.
const std::vector<CardFields::Field>& infoFields();
const std::vector<CardFields::Field>& stateFields();
const std::vector<CardFields::Field>& countersFields();
/// Keys under "contract<slot>/"; slots below 0 count as 0, above 4 as 4.
const std::vector<CardFields::Field>& contractFields(int slot);
/// Bare field names: an entry is stored as a branch under "usageLog/<n>" or "topupLog/<n>". The
/// top-up record's key is spelt "merchantShorthNumber", the usage record's "merchantShortNumber".
const std::vector<CardFields::Field>& usageFields();
const std::vector<CardFields::Field>& topupFields();

} // namespace QuedarDES::Layout
