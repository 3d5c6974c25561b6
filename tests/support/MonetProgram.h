#pragma once
// The monetsim program for black-box tests: the simulated Monet terminal on free ports of
// 127.0.0.2 (B and N on UDP, the side channel on TCP), its silent serial line (the daemon's
// reader device) and its control socket in a folder of its own.
//   test::MonetProgram monet;                       // no scenario
//   test::MonetProgram monet(scenarioFile, logFile);
//   daemon on monet.link with monet.rfid() as "rfid"/"monet";
//   monet.control({{"cmd", "tapEmv"}, {"token", "0A0B"}});  monet.state()["tapMode"]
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
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

// A port free for `type` (SOCK_DGRAM, SOCK_STREAM) on `address` (bound once and released).
inline int freePortOn(const char* address, int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(std::string("no free port on ") + address);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

struct MonetProgram {
    TempDir dir{"monetsim"};
    std::string address = "127.0.0.2";
    std::string link = dir.file("monet");
    std::string socket = dir.file("monet.ctl");
    // The daemon answers B and N at the same port numbers on every address: free there too.
    int bPort = freePortOn("0.0.0.0", SOCK_DGRAM);
    int nPort = freePortOn("0.0.0.0", SOCK_DGRAM);
    int sidePort = freePortOn("127.0.0.2", SOCK_STREAM);
    std::unique_ptr<Process> process;

    // Starts monetsim with the scenario file when one is given and waits for its line and
    // socket. Its own lines go to `logFile` when one is given.
    explicit MonetProgram(const std::string& scenario = "", const std::string& logFile = "")
    {
        process = startSimulator("monetsim",
                                 {"--address", address, "--ports",
                                  std::to_string(bPort) + "," + std::to_string(nPort) + "," + std::to_string(sidePort),
                                  "--link", link, "--control", socket},
                                 scenario, logFile,
                                 [&] { return std::filesystem::exists(link) && std::filesystem::exists(socket); });
    }
    ~MonetProgram() { process->kill(SIGTERM); }
    MonetProgram(const MonetProgram&) = delete;
    MonetProgram& operator=(const MonetProgram&) = delete;

    // The "monet" object of the daemon's "rfid" section for this terminal: on "lo" the link
    // counts as up and no pppd is run.
    nlohmann::json rfid() const
    {
        return {{"address", address},
                {"bPort", bPort},
                {"nPort", nPort},
                {"sidePort", sidePort},
                {"interface", "lo"},
                {"flagsFile", "/sys/class/net/lo/flags"}};
    }

    // One control command and its answer line; {"ok": false} when the socket does not answer.
    nlohmann::json control(const nlohmann::json& command) const { return controlCommand(socket, command); }
    bool ok(const nlohmann::json& command) const { return control(command).value("ok", false); }
    nlohmann::json state() const { return control({{"cmd", "state"}})["state"]; }
    // Requests received on B and N with this command code (0x87 TapModePoll, ...).
    std::vector<nlohmann::json> requests(int command) const
    {
        std::vector<nlohmann::json> out;
        const nlohmann::json log = control({{"cmd", "log"}});
        for (const auto& d : log["datagrams"])
            if (d.value("dir", "") == "in" && d.value("command", -1) == command)
                out.push_back(d);
        return out;
    }
};

} // namespace test
