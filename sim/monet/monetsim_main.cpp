// monetsim: the simulated Monet payment terminal, for the daemon and end-to-end tests.
//   monetsim [--address A] [--ports B,N,S] [--link PATH] [--scenario FILE.json] [--control SOCKET]
// The terminal answers its B and N protocols (UDP) and its side channel (TCP) on address A
// (127.0.0.2) at ports B, N, S (33333, 33332, 33330). PATH becomes a symbolic link to a pty
// that stays silent: the serial line the daemon is given as its reader device. Control
// commands (one JSON object per line, see sim/README.md) come on the Unix socket, or on
// standard input without one.
#include "sim/common/ControlProgram.h"
#include "sim/common/RawPty.h"
#include "sim/monet/MonetControl.h"
#include "sim/monet/MonetSimulator.h"

#include <iostream>
#include <sstream>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: monetsim [--address A] [--ports B,N,S] [--link PATH] [--scenario FILE.json]"
                 " [--control SOCKET]\n";
    return 2;
}

bool port(const std::string& text, uint16_t& out)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v == 0 || v > 65535)
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool ports(const std::string& text, Sim::MonetSimulator::Config& config)
{
    std::stringstream in(text);
    std::string b, n, s, extra;
    return std::getline(in, b, ',') && std::getline(in, n, ',') && std::getline(in, s, ',') &&
           !std::getline(in, extra) && port(b, config.bPort) && port(n, config.nPort) && port(s, config.sPort);
}

} // namespace

int main(int argc, char** argv)
{
    Sim::MonetSimulator::Config config;
    config.sPort = 33330;
    std::string link, scenario, control;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--address")
            config.address = value;
        else if (arg == "--ports") {
            if (!ports(value, config))
                return usage();
        } else if (arg == "--link")
            link = value;
        else if (arg == "--scenario")
            scenario = value;
        else if (arg == "--control")
            control = value;
        else
            return usage();
    }

    const sigset_t stopSignals = Sim::ControlProgram::blockStopSignals();
    auto sim = std::make_shared<Sim::MonetSimulator>(config);
    auto ctl = std::make_shared<Sim::MonetControl>(sim);
    if (!sim->start()) {
        std::cerr << "monetsim: " << sim->error() << "\n";
        return 1;
    }
    if (!scenario.empty() && !Sim::ControlProgram::runScenarioFile(*ctl, scenario, "monetsim"))
        return 1;
    Sim::RawPty pty;
    if (!link.empty()) {
        std::string error;
        if (!pty.open(link, error)) {
            std::cerr << "monetsim: " << error << "\n";
            return 1;
        }
    }
    std::cerr << "monetsim: terminal on " << config.address << " B " << config.bPort << " N " << config.nPort
              << " S " << config.sPort;
    if (pty.isOpen())
        std::cerr << ", line " << link << " -> " << pty.devicePath;
    std::cerr << "\n";
    const bool served = Sim::ControlProgram::serveUntilQuit(ctl, control, stopSignals, "monetsim");
    sim->stop();
    if (pty.isOpen())
        pty.close(link);
    return served ? 0 : 1;
}
