#pragma once

#include "sim/t2151/T2151Control.h"
#include "sim/t2151/YarusSimulator.h"

#include <memory>
#include <string>

namespace Sim {

/// The Yarus terminal simulator's control commands (listed in sim/README.md), safe from any
/// number of threads: those the terminal simulators share (the reader core's, with SAMs in
/// slots 0 to 3), and the line's own: `set` takes baud, `send` wants the pty, and `state`
/// shows the line.
class YarusControl : public T2151Control {
public:
    /// The simulator may be started before or after the control is made.
    explicit YarusControl(std::shared_ptr<YarusSimulator> simulator);

private:
    Apply readFirst(const json& j) override;
    std::string send(const NFC::Bytes& bytes) override;
    json terminalState() override;

    std::shared_ptr<YarusSimulator> m_sim;
};

} // namespace Sim
