// dispsim: the simulated ELS10091 card ticket dispenser on a pty.
//   dispsim --link PATH [--scenario FILE.json] [--control SOCKET]
// PATH becomes a symbolic link to the pty's device side. Control commands (one JSON object
// per line, see sim/README.md) come on the Unix socket, or on standard input without one.
#include "sim/dispenser/DispenserControl.h"
#include "sim/dispenser/Els10091Simulator.h"
#include "sim/dispenser/LineServer.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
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

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto sim = std::make_shared<Sim::Els10091Simulator>(std::make_shared<Sim::Els10091Model>(), link);
    auto ctl = std::make_shared<Sim::DispenserControl>(sim);
    if (!scenario.empty()) {
        std::ifstream in(scenario);
        if (!in) {
            std::cerr << "dispsim: cannot read " << scenario << "\n";
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!ctl->runScenario(text.str(), error)) {
            std::cerr << "dispsim: scenario: " << error << "\n";
            return 1;
        }
    }
    if (!sim->start()) {
        std::cerr << "dispsim: " << sim->error() << "\n";
        return 1;
    }
    std::unique_ptr<Sim::LineServer> socket;
    if (!control.empty()) {
        socket = std::make_unique<Sim::LineServer>([ctl](const std::string& line) { return ctl->handle(line); }, control);
        if (!socket->start()) {
            std::cerr << "dispsim: control socket: " << socket->error() << "\n";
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
    std::cerr << "dispsim: dispenser on " << link << " -> " << sim->devicePath() << "\n";
    ctl->waitQuit();
    if (socket)
        socket->stop();
    sim->stop();
    return 0;
}
