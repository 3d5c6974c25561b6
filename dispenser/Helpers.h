#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small helpers of the dispenser program.
namespace Helpers {

// lstat of the path: true for a symbolic link. Throws std::invalid_argument
// "lstat(<path>) failed: [<errno>] <text>" when lstat fails.
bool isSymlink(const std::string& path);
// The link's stored target (at most 1023 bytes, up to the first zero byte). Throws
// std::invalid_argument "readlink(<path>) failed: [<errno>] <text>".
std::string readSymlink(const std::string& path);

// The directory of the running program, from the path the kernel was given when the program
// started; canonical and absolute. Throws std::runtime_error when it cannot be resolved.
std::string getExecutableLocation();

// Two lower-case hex digits per byte; with `spaced` a blank after every byte, the last one
// included ("0a 3f ").
std::string bytesToHex(const std::vector<uint8_t>& bytes, bool spaced);
// Exactly eight lower-case hex digits.
std::string bytesToHex(uint32_t value);

} // namespace Helpers
