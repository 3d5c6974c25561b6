#pragma once

#include "sim/common/ControlChannel.h"
#include "sim/dispenser/Els10091Simulator.h"

#include <memory>
#include <string>

namespace Sim {

/// The dispenser simulator's control commands (listed in sim/README.md), safe from any
/// number of threads.
class DispenserControl : public ControlChannel {
public:
    explicit DispenserControl(std::shared_ptr<Els10091Simulator> simulator);

    std::string handle(const std::string& line) override;

private:
    std::shared_ptr<Els10091Simulator> m_sim;
};

} // namespace Sim
