#pragma once

namespace SamShare {

/// Gives the SAM manager what it needs of SAM sharing (the adapters for SAMs lent by other
/// daemons, the command servers for SAMs of this one). Called once by the program entry
/// before it builds the card manager.
void registerProvider();

} // namespace SamShare
