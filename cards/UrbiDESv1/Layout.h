#pragma once

#include "VariantMap.h"

#include <cstdint>
#include <string>
#include <vector>

/// The files of application 0x415431 and the byte layout of each. Integers are big-endian,
/// except the usage record's accumulated-trip word (bytes 48-49, little-endian). Three date
/// forms: DateC from 1990 (year field 0 reads 1990-01-01), DateTimeC2 from 2010 (year field 0
/// reads 1990-01-01 with its time) and packed BCD (month or day 00 reads as 01).
///
/// Card information, holder profile and log records start with a type and a length byte,
/// which are skipped. Field types as assigned: 8- and 16-bit fields signed integers, 32-bit
/// fields and value files unsigned, flags bool, codes and dates text.
///
/// The decoders read a record from its first byte and return its fields under their full
/// paths (the log records and products under bare names, to be stored as a branch); a record
/// too short for its fields throws std::out_of_range.
namespace UrbiDESv1::Layout {

constexpr uint32_t AID = 0x415431;

constexpr uint32_t CardInfoFile = 2;
constexpr uint32_t HolderProfileFile = 4;
constexpr uint32_t PassIssueFile = 16;
constexpr uint32_t Util1File = 27;
constexpr uint32_t PurseFile = 5;
constexpr uint32_t CounterFile = 26;
constexpr uint32_t ProductCountFile0 = 12;   // product 1: 13
constexpr uint32_t ProductStartFile0 = 14;   // product 1: 15
constexpr uint32_t TopupLogFile = 20;
constexpr uint32_t UsageLogFile = 6;

constexpr uint32_t CardInfoSize = 48;
constexpr uint32_t HolderProfileSize = 50;
constexpr uint32_t PassIssueSize = 64;
constexpr uint32_t ProductSize = 32;
constexpr uint32_t Util1Size = 32;
constexpr uint32_t TopupRecordSize = 38;
constexpr uint32_t UsageRecordSize = 52;
/// No log is read beyond this many records.
constexpr unsigned int MaxLogRecords = 9;

/// The counter file holds this minus the number of transactions made.
constexpr uint32_t CounterBase = 2100000000u;

VariantMap decodeCardInfo(const std::vector<uint8_t>& file);
VariantMap decodeHolderProfile(const std::vector<uint8_t>& file);
/// Bare names ("zone/type", ...) and "productNr" n.
VariantMap decodeProduct(const std::vector<uint8_t>& record, int n);
VariantMap decodeUtil1(const std::vector<uint8_t>& file);
/// Bare names.
VariantMap decodeTopupRecord(const std::vector<uint8_t>& record);
VariantMap decodeUsageRecord(const std::vector<uint8_t>& record);

/// "counter": transactions made.
uint32_t counterOf(uint32_t fileValue);
/// A start-date value file: the value as a DateTimeC2 bit field, "%Y-%m-%dT%H:%M:%SZ".
std::string startDateOf(uint32_t fileValue);

} // namespace UrbiDESv1::Layout
