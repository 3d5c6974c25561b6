#pragma once

#include "sim/cvend/CVendSimulator.h"
#include "sim/t2151/T2151Control.h"

#include <memory>
#include <string>

namespace Sim {

/// The cVend terminal simulator's control commands (listed in sim/README.md), safe from any
/// number of threads: those the terminal simulators share, and the connection's own: `close`
/// and `accepts`; `set` also takes appResult, sysResult and silentAfterAccept, `answer` takes
/// lateMs as late, and `state` shows the listener and the connection.
class CVendControl : public T2151Control {
public:
    explicit CVendControl(std::shared_ptr<CVendSimulator> simulator);

private:
    Apply readLast(const json& j) override;
    std::string send(const NFC::Bytes& bytes) override;
    bool handleOwn(const std::string& cmd, const json& j, json& answer) override;
    json terminalState() override;

    std::shared_ptr<CVendSimulator> m_sim;
};

} // namespace Sim
