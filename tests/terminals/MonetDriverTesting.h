#pragma once
// The Monet terminal simulator, and a driver pointed at it over "lo" with its link flags in a
// temporary file and short command waits.

#include "MonetTesting.h"
#include "support/Process.h"

#include "terminals/Monet/Driver.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test {

using Sim::MonetSimulator;

struct SimDriver
{
    TempDir dir{"monetdrv"};
    MonetSimulator::Config config;
    std::unique_ptr<MonetSimulator> sim;
    Monet::Settings settings;
    std::unique_ptr<Monet::Driver> driver;

    explicit SimDriver(const std::string& flags = "0x1091\n")
    {
        Monet::Driver::resetTmsUpdate();
        config.bPort = freeUdpPort();
        config.nPort = freeUdpPort();
        sim = std::make_unique<MonetSimulator>(config);
        if (!sim->start())
            throw std::runtime_error("simulator: " + sim->error());
        settings.address = config.address;
        settings.bPort = config.bPort;
        settings.nPort = config.nPort;
        settings.sidePort = sim->sidePort();
        settings.interface = "lo";
        settings.flagsFile = dir.file("flags");
        settings.configPath = dir.file("tagsrvd.conf");
        writeFile(settings.flagsFile, flags);
        writeFile(settings.configPath, R"({"rfid": {"firmwarePath": ")" + dir.path() +
                                                 R"(", "cardTypes": {"desfire": {"A9C004": "VornDESv3"}}}})");
        makeDriver();
    }
    void makeDriver()
    {
        driver = std::make_unique<Monet::Driver>(settings);
        for (auto* r : {&driver->bReader(), &driver->nReader()}) {
            auto& t = r->timing();
            t.replyMs = 800;
            t.messageMs = 800;
            t.secondMs = 100;
        }
        auto& t = driver->sideReader().timing();
        t.replyMs = 800;
        t.echoReadMs = 300;
        t.secondMs = 100;
    }
    std::vector<std::pair<char, int>> commands() const
    {
        std::vector<std::pair<char, int>> out;
        for (const auto& r : sim->requests())
            if (r.type != 0 || r.command != 0x90)
                out.emplace_back(r.protocol, r.command);
        return out;
    }
    std::vector<int> sideCodes() const
    {
        std::vector<int> out;
        for (const auto& f : sim->sideFrames())
            if (f.fromHost && !f.body.empty())
                out.push_back(f.body[0]);
        return out;
    }
};


} // namespace test
