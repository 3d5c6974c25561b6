#pragma once
// The yarussim program for black-box tests: the simulated Yarus terminal on a link in a
// folder of its own, with its control socket and firmware store.
//   test::YarusProgram yarus;                       // 9600 baud, no scenario
//   test::YarusProgram yarus(115200, scenarioFile);
//   daemon or driver on yarus.link; yarus.control({{"cmd", "place"}, {"card", image}});
//   yarus.control({{"cmd", "files"}})["files"]   // what the terminal received
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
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
        std::vector<std::string> argv{VORN_BINARY_DIR "/yarussim", "--link", link, "--control", socket,
                                      "--store", store, "--baud", std::to_string(baud)};
        if (!scenario.empty()) {
            argv.push_back("--scenario");
            argv.push_back(scenario);
        }
        Process::Options o;
        o.logFile = logFile;
        process = std::make_unique<Process>(argv, o);
        EXPECT_TRUE(testsync::waitUntil(
            [&] { return std::filesystem::exists(link) && std::filesystem::exists(socket); }, std::chrono::seconds(30)))
            << "yarussim did not come up (build the yarussim target)";
    }
    ~YarusProgram() { process->kill(SIGTERM); }
    YarusProgram(const YarusProgram&) = delete;
    YarusProgram& operator=(const YarusProgram&) = delete;

    // One control command and its answer line; {"ok": false} when the socket does not answer.
    nlohmann::json control(const nlohmann::json& command) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return nlohmann::json{{"ok", false}};
        }
        const std::string out = command.dump() + "\n";
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::string in;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            in.push_back(c);
        ::close(fd);
        return nlohmann::json::parse(in, nullptr, false);
    }
    // The terminal's part of the state (baud, lineSpeed, identity, counters, ...).
    nlohmann::json terminal() const { return control({{"cmd", "state"}})["state"]["terminal"]; }
};

} // namespace test
