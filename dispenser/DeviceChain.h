#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace vorn::Quillomat {

// The narrow view of udev that device discovery needs: the chain of a character device and
// its parents, from the device itself up to the root, one level at a time.
//
// A lookup gives a system attribute of the level it was handed for, or nothing when that
// level has no such attribute; it is valid only during the visit.
using SysattrLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Calls visit once per level, device first. Throws std::runtime_error with the system's
// error text when the device number has no udev device.
using DeviceChainReader = std::function<void(dev_t device, const std::function<void(const SysattrLookup&)>& visit)>;

// The reader on libudev. Its context and device are released on every path out, a throwing
// visit included.
void readUdevChain(dev_t device, const std::function<void(const SysattrLookup&)>& visit);

} // namespace vorn::Quillomat
