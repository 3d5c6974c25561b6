#pragma once

// A dispenser driver that answers at once, for tests above the driver: the card commands
// run `command` (with 'D' dispose, 'A' accept, 'E' eject, 'I' issue; Success by default),
// the queries give the ELS10091's identity, and the status is active; with `flipping` every
// status query turns it over, so each poll is a change.

#include "dispenser/Driver.h"

#include <functional>
#include <string>
#include <vector>

namespace test {

class FakeDispenser : public vorn::Quillomat::Dispensers::Driver {
public:
    using Status = vorn::Quillomat::Dispensers::Status;

    std::function<ErrorCode(char)> command = [](char) { return Success; };
    bool flipping = false;

    ErrorCode dispose() override { return command('D'); }
    ErrorCode accept() override { return command('A'); }
    ErrorCode eject() override { return command('E'); }
    ErrorCode issue() override { return command('I'); }
    ErrorCode getSensors(std::vector<bool>&) override { return Success; }
    ErrorCode getCartridge(Status::Cartridge&) override { return Success; }
    ErrorCode getFirmwareVersion(std::string& v) override
    {
        v = "F1";
        return Success;
    }
    ErrorCode getConnectionType(ConnectionType& t) override
    {
        t = Serial;
        return Success;
    }
    ErrorCode getModel(std::string& m) override
    {
        m = "ELS10091";
        return Success;
    }
    ErrorCode getManufacturer(std::string& m) override
    {
        m = "EltraSistemi";
        return Success;
    }
    ErrorCode getStatus(Status& s) override
    {
        if (flipping)
            m_active = !m_active;
        s.setIsActive(!m_active); // a setter marks a change only when the value changes
        s.setIsActive(m_active);
        return Success;
    }
    ErrorCode acknowledgeStatus() override { return Success; }

private:
    bool m_active = true;
};

} // namespace test
