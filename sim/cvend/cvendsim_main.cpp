// cvendsim: the simulated cVend payment terminal on a TCP port, for the daemon and
// end-to-end tests.
//   cvendsim --listen ADDR:PORT [--scenario FILE.json] [--control SOCKET] [--store DIR]
// ADDR is an IPv4 address (127.0.0.1 in tests); PORT 1973 when left out. Firmware it
// receives goes to DIR, made when missing (a fresh folder under /tmp without one, removed at
// the end). Control commands (one JSON object per line, see sim/README.md) come on the Unix
// socket, or on standard input without one.
#include "sim/common/ControlProgram.h"
#include "sim/cvend/CVendControl.h"
#include "sim/cvend/CVendSimulator.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: cvendsim --listen ADDR:PORT [--scenario FILE.json] [--control SOCKET] [--store DIR]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string listen, scenario, control, store;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--listen")
            listen = value;
        else if (arg == "--scenario")
            scenario = value;
        else if (arg == "--control")
            control = value;
        else if (arg == "--store")
            store = value;
        else
            return usage();
    }
    if (listen.empty())
        return usage();
    std::string address = listen;
    int port = 1973;
    if (const auto colon = listen.find(':'); colon != std::string::npos) {
        address = listen.substr(0, colon);
        const std::string digits = listen.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return usage();
        port = std::atoi(digits.c_str());
        if (port > 65535)
            return usage();
    }

    const sigset_t stopSignals = Sim::ControlProgram::blockStopSignals();
    auto sim = std::make_shared<Sim::CVendSimulator>(Sim::CVendSimulator::makeTerminal(), address, port);
    if (!store.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(store, ec);
        if (ec) {
            std::cerr << "cvendsim: store " << store << ": " << ec.message() << "\n";
            return 1;
        }
        sim->setStore(store);
    }
    auto ctl = std::make_shared<Sim::CVendControl>(sim);
    if (!scenario.empty() && !Sim::ControlProgram::runScenarioFile(*ctl, scenario, "cvendsim"))
        return 1;
    if (!sim->start()) {
        std::cerr << "cvendsim: " << sim->error() << "\n";
        return 1;
    }
    std::cerr << "cvendsim: terminal listening on " << address << ":" << sim->port() << "\n";
    const bool served = Sim::ControlProgram::serveUntilQuit(ctl, control, stopSignals, "cvendsim");
    sim->stop();
    return served ? 0 : 1;
}
