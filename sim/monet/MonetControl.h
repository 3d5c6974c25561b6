#pragma once

#include "sim/common/ControlChannel.h"
#include "sim/monet/MonetSimulator.h"
#include "sim/twn4/Control.h"

#include <memory>
#include <string>

namespace Sim {

/// The Monet terminal's control commands (listed in sim/README.md), safe from any number of
/// threads. The reader commands of twn4sim (remove, insertSam and removeSam for slots 0 to 3,
/// dump, clearFaults, the core's faults) go to Sim::Control on the terminal's core; place,
/// tapEmv, notify, set, silent, the terminal's faults, state, log and clearLog are its own.
class MonetControl : public ControlChannel {
public:
    explicit MonetControl(std::shared_ptr<MonetSimulator> sim);

    std::string handle(const std::string& line) override;

private:
    std::shared_ptr<MonetSimulator> m_sim;
    Control m_reader;
};

} // namespace Sim
