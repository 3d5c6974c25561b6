#pragma once
// The cvendsim program for black-box tests: the simulated cVend terminal on a free port of
// 127.0.0.1, with its control socket and firmware store in a folder of its own.
//   test::CVendProgram cvend;                       // no scenario
//   test::CVendProgram cvend(scenarioFile);
//   daemon or driver on cvend.address() ("127.0.0.1:PORT");
//   cvend.control({{"cmd", "place"}, {"card", image}});
//   cvend.control({{"cmd", "files"}})["files"]   // what the terminal received
#include "support/Process.h"
#include "support/SimProgram.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test {

struct CVendProgram {
    TempDir dir{"cvendsim"};
    std::string socket = dir.file("cvend.ctl");
    std::string store = dir.file("store");
    int port = 0;
    std::unique_ptr<Process> process;

    // A port nothing listens on now.
    static int unusedPort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

    // Starts cvendsim on `listenPort` (a free one when 0), with the scenario file when one is
    // given, and waits until its socket answers. Its own lines go to `logFile` when given.
    explicit CVendProgram(const std::string& scenario = "", const std::string& logFile = "", int listenPort = 0)
    {
        std::filesystem::create_directories(store);
        port = listenPort ? listenPort : unusedPort();
        process = startSimulator("cvendsim", {"--listen", address(), "--control", socket, "--store", store}, scenario,
                                 logFile, [&] { return control({{"cmd", "accepts"}}).value("ok", false); });
    }
    ~CVendProgram() { process->kill(SIGTERM); }
    CVendProgram(const CVendProgram&) = delete;
    CVendProgram& operator=(const CVendProgram&) = delete;

    // The reader address for the daemon or driver.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // One control command and its answer line; {"ok": false} when the socket does not answer.
    nlohmann::json control(const nlohmann::json& command) const { return controlCommand(socket, command); }
    // The terminal's part of the state (identity, counters, connected, accepts, ...).
    nlohmann::json terminal() const { return control({{"cmd", "state"}})["state"]["terminal"]; }
};

} // namespace test
