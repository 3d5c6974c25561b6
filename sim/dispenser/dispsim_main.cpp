// dispsim: the simulated ELS10091 card ticket dispenser on a pty.
//   dispsim --link PATH [--scenario FILE.json] [--control SOCKET]
// PATH becomes a symbolic link to the pty's device side. Control commands (one JSON object
// per line, see sim/README.md) come on the Unix socket, or on standard input without one.
#include "sim/common/ControlProgram.h"
#include "sim/dispenser/DispenserControl.h"
#include "sim/dispenser/Els10091Simulator.h"

#include <iostream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: dispsim --link PATH [--scenario FILE.json] [--control SOCKET]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string link, scenario, control;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--link")
            link = value;
        else if (arg == "--scenario")
            scenario = value;
        else if (arg == "--control")
            control = value;
        else
            return usage();
    }
    if (link.empty())
        return usage();

    const sigset_t stopSignals = Sim::ControlProgram::blockStopSignals();
    auto sim = std::make_shared<Sim::Els10091Simulator>(std::make_shared<Sim::Els10091Model>(), link);
    auto ctl = std::make_shared<Sim::DispenserControl>(sim);
    if (!scenario.empty() && !Sim::ControlProgram::runScenarioFile(*ctl, scenario, "dispsim"))
        return 1;
    if (!sim->start()) {
        std::cerr << "dispsim: " << sim->error() << "\n";
        return 1;
    }
    std::cerr << "dispsim: dispenser on " << link << " -> " << sim->devicePath() << "\n";
    const bool served = Sim::ControlProgram::serveUntilQuit(ctl, control, stopSignals, "dispsim");
    sim->stop();
    return served ? 0 : 1;
}
