/*
 * Starts a Monet terminal simulator on free UDP ports and builds a driver whose settings point at
 * it, so a test acts on the driver and then reads from the simulator what reached the terminal.
 * SimDriver needs a fixed order: ports, simulator start, settings and files, then the driver.
 * Tapping builds on it: it opens the driver, enables RF and waits for the first command before
 * clearing the requests, so a test's own commands start from an empty list.
 */
#pragma once
// The Monet terminal simulator, and a driver pointed at it over "lo" with its link flags in a
// temporary file and short command waits.

#include "MonetTesting.h"
#include "support/Process.h"

#include "terminals/Monet/Driver.h"
#include "nfc/NFCTag.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

using Sim::MonetSimulator;

// Members are destroyed in reverse order: the driver goes before the simulator it talks to, and
// the temporary folder goes last.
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
        // Known after start(), unlike the two UDP ports chosen above.
        settings.sidePort = sim->sidePort();
        settings.interface = "lo";
        settings.flagsFile = dir.file("flags");
        settings.configPath = dir.file("tagsrvd.conf");
        writeFile(settings.flagsFile, flags);
        // The folder path enters the JSON unescaped, so it must hold no quote or backslash.
        writeFile(settings.configPath, R"({"rfid": {"firmwarePath": ")" + dir.path() +
                                                 R"(", "cardTypes": {"desfire": {"A9C004": "VornDESv3"}}}})");
        makeDriver();
    }
    void makeDriver()
    {
        // On a second call the new driver is constructed before the old one is destroyed.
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
        // Type 0 with command 0x90 is an acknowledgement; 0x90 of another type stays in the list.
        for (const auto& r : sim->requests())
            if (r.type != 0 || r.command != 0x90)
                out.emplace_back(r.protocol, r.command);
        return out;
    }
    /// Waits until at least n commands (acknowledgements left out) have come.
    bool waitCommands(size_t n, int timeoutMs) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (commands().size() < n) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<int> sideCodes() const
    {
        std::vector<int> out;
        // An empty body has no first byte to take as the code.
        for (const auto& f : sim->sideFrames())
            if (f.fromHost && !f.body.empty())
                out.push_back(f.body[0]);
        return out;
    }
};

// Opened, tap mode on (the delayed first enabling done), requests cleared.
struct Tapping : SimDriver
{
    explicit Tapping(int initialisationMs = 100, int completionMs = 600)
    {
        driver->tapTiming().initialisationMs = initialisationMs;
        driver->tapTiming().completionMs = completionMs;
        driver->tapTiming().idleMessagesMs = 100;
        if (!driver->open("/dev/ttyMonet", 115200, nullptr))
            throw std::runtime_error("open failed");
        // Drops what open() sent, so the wait below is met by a command that follows enableRF().
        sim->clearRequests();
        driver->enableRF();
        if (!waitCommands(1, initialisationMs + 10000))
            throw std::runtime_error("tap mode never started");
        // The TapModeStart answer reaches the driver before its callback lets go of it.
        driver->isOpen();
        sim->clearRequests();
    }
    bool emvTap(uint8_t a = 0, uint8_t b = 0)
    {
        MonetSimulator::EmvTap tap;
        tap.token = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        tap.a = a;
        tap.b = b;
        if (!sim->tapEmv(tap))
            return false;
        int type = 0;
        NFC::Bytes uid, ats;
        // A search may end empty or with another type before the tap shows, hence up to five
        // tries.
        for (int i = 0; i < 5; ++i)
            if (driver->searchTag(type, uid, ats, 1000) && type == NFC::Tag::EMV)
                return true;
        return false;
    }
};

} // namespace test
