#pragma once

#include "terminals/Monet/Settings.h"

namespace Terminals {

/// Hands the reader facade the makers of the payment-terminal drivers built into the
/// program; the other makers stay as they were. Called once by the program entry before it
/// builds the reader. A program that never calls it keeps the refusing defaults. `monet`
/// tells the Monet driver where its terminal is reached.
void registerDrivers(const Monet::Settings& monet = Monet::Settings());

} // namespace Terminals
