#pragma once
// The yarussim program for black-box tests: the simulated Yarus terminal on a link in a
// folder of its own, with its control socket and firmware store.
//   test::YarusProgram yarus;                       // 9600 baud, no scenario
//   test::YarusProgram yarus(115200, scenarioFile);
//   daemon or driver on yarus.link; yarus.control({{"cmd", "place"}, {"card", image}});
//   yarus.control({{"cmd", "files"}})["files"]   // what the terminal received
#include "support/Process.h"
#include "support/SimProgram.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test {

struct YarusProgram {
    TempDir dir{"yarussim"};
    std::string link = dir.file("yarus");
    std::string socket = dir.file("yarus.ctl");
    std::string store = dir.file("store");
    std::unique_ptr<Process> process;

    // Starts yarussim at `baud`, with the scenario file when one is given, and waits for its
    // link and socket. Its own lines go to `logFile` when one is given.
    explicit YarusProgram(int baud = 9600, const std::string& scenario = "", const std::string& logFile = "")
    {
        std::filesystem::create_directories(store);
        process = startSimulator("yarussim",
                                 {"--link", link, "--control", socket, "--store", store, "--baud", std::to_string(baud)},
                                 scenario, logFile,
                                 [&] { return std::filesystem::exists(link) && std::filesystem::exists(socket); });
    }
    ~YarusProgram() { process->kill(SIGTERM); }
    YarusProgram(const YarusProgram&) = delete;
    YarusProgram& operator=(const YarusProgram&) = delete;

    // One control command and its answer line; {"ok": false} when the socket does not answer.
    nlohmann::json control(const nlohmann::json& command) const { return controlCommand(socket, command); }
    // The terminal's part of the state (baud, lineSpeed, identity, counters, ...).
    nlohmann::json terminal() const { return control({{"cmd", "state"}})["state"]["terminal"]; }
};

} // namespace test
