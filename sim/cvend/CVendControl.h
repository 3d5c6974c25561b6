#pragma once

#include "sim/common/ControlChannel.h"
#include "sim/cvend/CVendSimulator.h"
#include "sim/twn4/Control.h"

#include <memory>
#include <string>

namespace Sim {

/// The cVend terminal simulator's control commands (listed in sim/README.md), safe from any
/// number of threads: the reader core's commands as the TWN4 simulator takes them, and the
/// terminal's own: `set`, `answer`, `send`, `files`, `close` and `accepts`; `state`, `log`,
/// `clearLog` and `clearFaults` cover the core and the terminal.
class CVendControl : public ControlChannel {
public:
    explicit CVendControl(std::shared_ptr<CVendSimulator> simulator);

    std::string handle(const std::string& line) override;

private:
    std::shared_ptr<CVendSimulator> m_sim;
    Control m_core;
};

} // namespace Sim
