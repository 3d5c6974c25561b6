/*
 * Joins the version with this unit's compile date and time, which stay old until the unit is
 * compiled again.
 */
#include "ipc/ProgramInfo.h"

namespace Tagsrvd {

const char* version() { return "1.5.5"; }
const char* buildDate() { return __DATE__; }
const char* buildTime() { return __TIME__; }

std::string banner()
{
    return std::string("VORN RFID Manager v") + version() + " (" + buildDate() + ", " + buildTime() + ")";
}

} // namespace Tagsrvd
