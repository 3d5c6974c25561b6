/*
 * Walks libudev's view of a character device from the device up through its parents and hands the
 * visitor a lookup for each level. Errors in setting up the walk are thrown before the first
 * visit.
 */
#include "dispenser/DeviceChain.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vorn::Quillomat {

void readUdevChain(dev_t device, const std::function<void(const SysattrLookup&)>& visit)
{
    // Released on every path out; the device releases its parents with it.
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context)
        throw std::runtime_error(std::strerror(errno ? errno : ENOMEM));
    // Cleared so that a stale errno is not reported: if libudev fails without setting it, the
    // message falls back to ENODEV.
    errno = 0;
    std::unique_ptr<udev_device, decltype(&udev_device_unref)> dev(
        udev_device_new_from_devnum(context.get(), 'c', device), &udev_device_unref);
    if (!dev)
        throw std::runtime_error(std::strerror(errno ? errno : ENODEV));
    // Parents belong to their child: never unreferenced here.
    for (udev_device* level = dev.get(); level != nullptr; level = udev_device_get_parent(level)) {
        SysattrLookup lookup = [level](const std::string& name) -> std::optional<std::string> {
            const char* value = udev_device_get_sysattr_value(level, name.c_str());
            // A missing attribute stays distinct from one that is present but empty.
            if (value == nullptr)
                return std::nullopt;
            return std::string(value);
        };
        visit(lookup);
    }
}

} // namespace vorn::Quillomat
