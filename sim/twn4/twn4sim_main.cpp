// twn4sim: the simulated TWN4 reader on a pty, for the daemon and end-to-end tests.
//   twn4sim --link PATH [--mode 2|18|1|17] [--scenario FILE.json] [--control SOCKET]
// PATH becomes a symbolic link to the pty's device side. Control commands (one JSON object
// per line, see sim/README.md) come on the Unix socket, or on standard input without one.
#include "sim/common/ControlProgram.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/Twn4Simulator.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: twn4sim --link PATH [--mode 2|18|1|17] [--scenario FILE.json] [--control SOCKET]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string link, scenario, control;
    int mode = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--link")
            link = value;
        else if (arg == "--mode")
            mode = std::atoi(value.c_str());
        else if (arg == "--scenario")
            scenario = value;
        else if (arg == "--control")
            control = value;
        else
            return usage();
    }
    if (link.empty() || (mode != 1 && mode != 2 && mode != 17 && mode != 18))
        return usage();

    const sigset_t stopSignals = Sim::ControlProgram::blockStopSignals();
    auto core = std::make_shared<Sim::ReaderCore>();
    auto ctl = std::make_shared<Sim::Control>(core);
    if (!scenario.empty() && !Sim::ControlProgram::runScenarioFile(*ctl, scenario, "twn4sim"))
        return 1;
    Sim::Twn4Simulator sim(core, mode, link);
    if (!sim.start()) {
        std::cerr << "twn4sim: " << sim.error() << "\n";
        return 1;
    }
    std::cerr << "twn4sim: reader on " << link << " -> " << sim.devicePath() << " (mode " << mode << ")\n";
    const bool served = Sim::ControlProgram::serveUntilQuit(ctl, control, stopSignals, "twn4sim");
    sim.stop();
    return served ? 0 : 1;
}
