#pragma once
// What the simulator programs of black-box tests share: their start, and their control socket
// (one JSON command a line, one JSON answer a line).
//   process = test::startSimulator("yarussim", argv, scenario, logFile, [&] { return ...; });
//   test::controlCommand(sim.socket, {{"cmd", "state"}})["state"]
#include "support/Process.h"
#include "support/Sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

// Starts the simulator `name` with `args` after the program, with the scenario file when one is
// given, its own lines to `logFile` when one is given, and waits up to 30 s until it is `up`.
inline std::unique_ptr<Process> startSimulator(const std::string& name, std::vector<std::string> args,
                                               const std::string& scenario, const std::string& logFile,
                                               const std::function<bool()>& up)
{
    args.insert(args.begin(), VORN_BINARY_DIR "/" + name);
    if (!scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    Process::Options o;
    o.logFile = logFile;
    auto process = std::make_unique<Process>(args, o);
    EXPECT_TRUE(testsync::waitUntil(up, std::chrono::seconds(30)))
        << name << " did not come up (build the " << name << " target)";
    return process;
}

// One control command to the Unix socket at `socket` and its answer line; {"ok": false} when
// the socket does not answer.
inline nlohmann::json controlCommand(const std::string& socket, const nlohmann::json& command)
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

} // namespace test
