/*
 * Defines the interface that callers use to work a dispenser without knowing its protocol or
 * connection. Queries write their answer through a reference parameter, and the returned ErrorCode
 * tells whether it was obtained. The virtual destructor lets an implementation be deleted through
 * a Driver pointer and still release its line.
 */
#pragma once

#include "dispenser/ErrorCode.h"
#include "dispenser/Status.h"

#include <string>
#include <vector>

namespace vorn::Quillomat::Dispensers {

// A card ticket dispenser. Every operation reports its outcome as an ErrorCode.
class Driver {
public:
    enum ConnectionType : int {
        Serial = 0,
        Usb = 1,
    };

    virtual ~Driver() = default;
    virtual ErrorCode dispose() = 0;
    virtual ErrorCode accept() = 0;
    virtual ErrorCode eject() = 0;
    virtual ErrorCode issue() = 0;
    virtual ErrorCode getSensors(std::vector<bool>& sensors) = 0;
    virtual ErrorCode getCartridge(Status::Cartridge& level) = 0;
    virtual ErrorCode getFirmwareVersion(std::string& version) = 0;
    virtual ErrorCode getConnectionType(ConnectionType& type) = 0;
    virtual ErrorCode getModel(std::string& model) = 0;
    virtual ErrorCode getManufacturer(std::string& manufacturer) = 0;
    virtual ErrorCode getStatus(Status& status) = 0;
    virtual ErrorCode acknowledgeStatus() = 0;
};

} // namespace vorn::Quillomat::Dispensers
