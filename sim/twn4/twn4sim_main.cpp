// twn4sim: the simulated TWN4 reader on a pty, for the daemon and end-to-end tests.
//   twn4sim --link PATH [--mode 2|18|1|17] [--scenario FILE.json] [--control SOCKET]
// PATH becomes a symbolic link to the pty's device side. Control commands (one JSON object
// per line, see sim/README.md) come on the Unix socket, or on standard input without one.
#include "sim/twn4/Control.h"
#include "sim/twn4/ControlSocket.h"
#include "sim/twn4/Twn4Simulator.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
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

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto core = std::make_shared<Sim::ReaderCore>();
    auto ctl = std::make_shared<Sim::Control>(core);
    if (!scenario.empty()) {
        std::ifstream in(scenario);
        if (!in) {
            std::cerr << "twn4sim: cannot read " << scenario << "\n";
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!ctl->runScenario(text.str(), error)) {
            std::cerr << "twn4sim: scenario: " << error << "\n";
            return 1;
        }
    }
    Sim::Twn4Simulator sim(core, mode, link);
    if (!sim.start()) {
        std::cerr << "twn4sim: " << sim.error() << "\n";
        return 1;
    }
    std::unique_ptr<Sim::ControlSocket> socket;
    if (!control.empty()) {
        socket = std::make_unique<Sim::ControlSocket>(ctl, control);
        if (!socket->start()) {
            std::cerr << "twn4sim: control socket: " << socket->error() << "\n";
            return 1;
        }
    } else {
        std::thread([ctl] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                std::cout << ctl->handle(line) << std::endl;
            }
            ctl->requestQuit();
        }).detach();
    }
    // SIGINT/SIGTERM end the run like the quit command.
    std::thread([ctl, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        ctl->requestQuit();
    }).detach();
    std::cerr << "twn4sim: reader on " << link << " -> " << sim.devicePath() << " (mode " << mode << ")\n";
    ctl->waitQuit();
    if (socket)
        socket->stop();
    sim.stop();
    return 0;
}
