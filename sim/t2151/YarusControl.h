#pragma once

#include "sim/common/ControlChannel.h"
#include "sim/t2151/YarusSimulator.h"
#include "sim/twn4/Control.h"

#include <memory>
#include <string>

namespace Sim {

/// The Yarus terminal simulator's control commands (listed in sim/README.md), safe from any
/// number of threads: the reader core's commands as the TWN4 simulator takes them (cards,
/// SAMs in slots 0 to 3, core faults, silent, unplug and plug, dump), and the terminal's own:
/// `set`, `answer`, `send` and `files`; `state`, `log`, `clearLog` and `clearFaults` cover
/// the core and the terminal.
class YarusControl : public ControlChannel {
public:
    /// The simulator may be started before or after the control is made.
    explicit YarusControl(std::shared_ptr<YarusSimulator> simulator);

    std::string handle(const std::string& line) override;

private:
    std::shared_ptr<YarusSimulator> m_sim;
    Control m_core;
};

} // namespace Sim
