#pragma once

#include "sim/common/ControlChannel.h"

#include <signal.h>

#include <memory>
#include <string>

/// The control side of a simulator program (twn4sim, dispsim).
namespace Sim::ControlProgram {

/// Blocks SIGINT and SIGTERM in the calling thread and so in every thread started after it;
/// call first thing in main. Returns the set for serveUntilQuit.
sigset_t blockStopSignals();

/// Runs the scenario file's commands; false with the reason on standard error.
bool runScenarioFile(ControlChannel& control, const std::string& path, const char* program);

/// Serves the control commands on a Unix stream socket at `socketPath`, or on standard input
/// (answers on standard output; end of input quits) when it is empty, until a quit command,
/// SIGINT or SIGTERM. False, with the reason on standard error, when the socket cannot be had.
bool serveUntilQuit(const std::shared_ptr<ControlChannel>& control, const std::string& socketPath,
    const sigset_t& stopSignals, const char* program);

} // namespace Sim::ControlProgram
