/*
 * Connects a ControlChannel to a scenario file, to a socket or standard input, and to the stop
 * signals. blockStopSignals() has to run before other threads start, because serveUntilQuit()
 * later awaits the same set in a thread of its own. Each way of ending the run goes through
 * requestQuit(), which releases the waitQuit() that holds the caller.
 */
#include "sim/common/ControlProgram.h"

#include "sim/common/LineServer.h"

#include <pthread.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace Sim::ControlProgram {

sigset_t blockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

bool runScenarioFile(ControlChannel& control, const std::string& path, const char* program)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << program << ": cannot read " << path << "\n";
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!control.runScenario(text.str(), error)) {
        std::cerr << program << ": scenario: " << error << "\n";
        return false;
    }
    return true;
}

bool serveUntilQuit(const std::shared_ptr<ControlChannel>& control, const std::string& socketPath,
    const sigset_t& stopSignals, const char* program)
{
    std::unique_ptr<LineServer> socket;
    if (!socketPath.empty()) {
        socket = std::make_unique<LineServer>([control](const std::string& line) { return control->handle(line); },
            socketPath);
        if (!socket->start()) {
            std::cerr << program << ": control socket: " << socket->error() << "\n";
            return false;
        }
    } else {
        // Detached, since getline() may block for good and a join would then hold up the exit. The
        // captured shared pointer keeps the control alive for the thread.
        std::thread([control] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                std::cout << control->handle(line) << std::endl;
            }
            control->requestQuit();
        }).detach();
    }
    // SIGINT/SIGTERM end the run like the quit command.
    std::thread([control, stopSignals] {
        int sig = 0;
        // Works only while the signals are blocked in all threads; otherwise their default action
        // could end the process first.
        sigwait(&stopSignals, &sig);
        control->requestQuit();
    }).detach();
    control->waitQuit();
    return true;
}

} // namespace Sim::ControlProgram
