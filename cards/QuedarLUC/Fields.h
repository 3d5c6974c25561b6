#pragma once

#include "cards/CardFields.h"

#include <vector>

/// The records of the transit card on an Ultralight C; all integers little-endian.
namespace QuedarLUC::Fields {

/// The info record: 26 bytes, or 28 with the rider type and a reserved byte (second version).
const std::vector<CardFields::Field>& info(bool second);
/// A layout, 32 bytes; its first field has another key in the second version.
const std::vector<CardFields::Field>& layout(bool second);

} // namespace QuedarLUC::Fields
