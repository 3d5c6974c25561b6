#pragma once

namespace Terminals {

/// Hands the reader facade the makers of the payment-terminal drivers built into the
/// program; the other makers stay as they were. Called once by the program entry before it
/// builds the reader. A program that never calls it keeps the refusing defaults.
void registerDrivers();

} // namespace Terminals
