/*
 * Answers with constant strings; the build date and time change only when this source itself is
 * compiled again.
 */
#include "dispenser/ProgramInfo.h"

const char* getProgramDescription() { return "Card Ticket Dispenser Manager"; }
const char* getProjectVersion() { return "1.0.7"; }
const char* getProgramBuildDate() { return __DATE__; }
const char* getProgramBuildTime() { return __TIME__; }
const char* getDefaultConfigFile() { return "./dispsrvd.json"; }
const char* getDefaultDevice() { return "/dev/cardTicketDispenser"; }
