#pragma once

#include <string>

// The build identity of tagsrvd, in a unit of its own so that the program and its tests read
// the same build date and time.
namespace Tagsrvd {

const char* version();
// The compiler's build date ("Mmm dd yyyy", the day padded with a blank) and time.
const char* buildDate();
const char* buildTime();
// "VORN RFID Manager v<version> (<build date>, <build time>)".
std::string banner();

} // namespace Tagsrvd
