// dispsrvd: the card ticket dispenser on its serial line, served over MQTT.
#include "Log.h"
#include "dispenser/API/MQTT/Service.h"
#include "dispenser/ProgramInfo.h"
#include "dispenser/Quillomat.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

std::shared_ptr<vorn::Quillomat::Quillomat> manager;
std::shared_ptr<vorn::Quillomat::API::MQTT::Service> mqttClient;

Log::Level logLevel(unsigned verbosity)
{
    return verbosity >= 3 ? Log::Debug : static_cast<Log::Level>(verbosity);
}

// The polling ends first (a poll under way included): the service's last status is then
// the last word of this run, never followed by a status event or a poll of a device that
// went away with the shutdown.
void stopAll()
{
    if (manager)
        manager->stop();
    if (mqttClient)
        mqttClient->stop();
}

// The manager first: the service holds its own reference, so it goes first and waits for a
// status tick still publishing through it; the manager (timer joined, line closed) after it.
void releaseAll()
{
    manager.reset();
    mqttClient.reset();
}

} // namespace

int main(int argc, char** argv)
{
    // SIGTERM and SIGINT are taken on the main thread alone (sigwait below): blocked here,
    // before any thread exists, so every thread inherits the mask. One that comes during the
    // start-up waits until the start-up is done; any after the first is never taken.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string device = getDefaultDevice();
    std::string configFile = getDefaultConfigFile();
    unsigned verbosity = 2;
    int vCount = 0;
    bool toStderr = false;
    bool color = false;
    bool version = false;

    char banner[256];
    std::snprintf(banner, sizeof banner, "%s v%s (%s, %s)", getProgramDescription(), getProjectVersion(),
                  getProgramBuildDate(), getProgramBuildTime());
    CLI::App app{ banner };
    app.add_option("device,-d,--device", device, std::string("Device. Default is '") + getDefaultDevice() + "'.");
    app.add_flag("-V,--version", version, "Print version and exit.");
    app.add_flag("-e,--stderr", toStderr, "Print messages to stderr as well as syslog.");
    app.add_flag("-c,--color", color, "Use colors for log messages on stderr.");
    app.add_option("-f,--conf", configFile,
                   std::string("Configuration file. Default is '") + getDefaultConfigFile() + "'.");
    app.add_flag("-v", vCount, "Increases verbosity level of log messages by 1 for each v.");
    app.add_option("--verbose", verbosity, "Sets verbosity level of log messages.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (version) {
        std::cout << app.help();
        return 0;
    }
    if (vCount > 0)
        verbosity = static_cast<unsigned>(std::min(vCount, 3));

    // The system logger knows the program by its name, not by the path it was started with.
    static const std::string ident = std::filesystem::path(argv[0]).filename().string();
    Log::open(ident.c_str(), toStderr, color);
    Log::info("%s started", getProgramDescription());
    Log::info("Log level is %d.", static_cast<int>(verbosity));
    Log::setLevel(logLevel(verbosity));

    try {
        manager = std::make_shared<vorn::Quillomat::Quillomat>(device, configFile);
        mqttClient = std::make_shared<vorn::Quillomat::API::MQTT::Service>(manager);
        manager->activate();
        manager->start();
        mqttClient->start();
    } catch (const std::exception& e) {
        Log::error("Start-up failed: %s", e.what());
        stopAll();
        releaseAll();
        return 1;
    }

    Log::debug("Main blocks here!");
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    Log::info("Signal caught: %s [%d]", strsignal(sig), sig);
    stopAll();
    releaseAll();
    return 0;
}
