#pragma once

#include "sim/common/ControlChannel.h"
#include "sim/twn4/ReaderCore.h"

#include <memory>
#include <string>

namespace Sim {

/// The simulated reader's control commands (listed in sim/README.md), safe from any number
/// of threads.
class Control : public ControlChannel {
public:
    explicit Control(std::shared_ptr<ReaderCore> core);

    std::string handle(const std::string& line) override;

private:
    std::shared_ptr<ReaderCore> m_core;
};

} // namespace Sim
