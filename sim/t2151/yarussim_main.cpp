// yarussim: the simulated Yarus payment terminal on a pty, for the daemon and end-to-end tests.
//   yarussim --link PATH [--baud N] [--scenario FILE.json] [--control SOCKET] [--store DIR]
// PATH becomes a symbolic link to the pty's device side. The terminal starts at N baud (9600
// by default); firmware it receives goes to DIR (a fresh folder under /tmp without one).
// Control commands (one JSON object per line, see sim/README.md) come on the Unix socket, or
// on standard input without one.
#include "sim/common/ControlProgram.h"
#include "sim/t2151/YarusControl.h"
#include "sim/t2151/YarusSimulator.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: yarussim --link PATH [--baud N] [--scenario FILE.json] [--control SOCKET] [--store DIR]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string link, scenario, control, store;
    int baud = 9600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--link")
            link = value;
        else if (arg == "--baud")
            baud = std::atoi(value.c_str());
        else if (arg == "--scenario")
            scenario = value;
        else if (arg == "--control")
            control = value;
        else if (arg == "--store")
            store = value;
        else
            return usage();
    }
    if (link.empty() || !Sim::T2151Terminal::supportedBaud(baud) || baud == 14400)
        return usage();

    const sigset_t stopSignals = Sim::ControlProgram::blockStopSignals();
    auto core = std::make_shared<Sim::ReaderCore>(Sim::T2151Terminal::Slots);
    auto terminal = std::make_shared<Sim::T2151Terminal>(core);
    terminal->setBaudrate(baud);
    auto sim = std::make_shared<Sim::YarusSimulator>(terminal, link);
    if (!store.empty())
        sim->setStore(store);
    auto ctl = std::make_shared<Sim::YarusControl>(sim);
    // The scenario runs before the line comes up, so a speed it sets is the line's first.
    if (!scenario.empty() && !Sim::ControlProgram::runScenarioFile(*ctl, scenario, "yarussim"))
        return 1;
    if (!sim->start()) {
        std::cerr << "yarussim: " << sim->error() << "\n";
        return 1;
    }
    std::cerr << "yarussim: terminal on " << link << " -> " << sim->devicePath() << " (" << terminal->baudrate()
              << " baud)\n";
    const bool served = Sim::ControlProgram::serveUntilQuit(ctl, control, stopSignals, "yarussim");
    sim->stop();
    return served ? 0 : 1;
}
