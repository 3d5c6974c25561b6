#pragma once
// The Monet terminal simulator on 127.0.0.2 at free ports, and the host side of the B and N
// protocols bound at the same ports on the wildcard address, as the driver binds them.

#include "sim/monet/MonetSimulator.h"
#include "terminals/Monet/BprotocolReader.h"
#include "terminals/Monet/BprotocolTransport.h"

#include "Log.h"
#include "UDPClient.h"
#include "UDPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace test {

// The datagram trace is at debug level; tests compare the lines at info level and above and
// turn the trace on where they look at it.
struct MonetInfoLevel : ::testing::Environment
{
    void SetUp() override { Log::setLevel(Log::Info); }
};
inline ::testing::Environment* const monetInfoLevel = ::testing::AddGlobalTestEnvironment(new MonetInfoLevel);

// A UDP port free on every local address (bound once and released).
inline uint16_t freeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("no free UDP port");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// One protocol's host side: client to the terminal, server at the same port, transport and
// reader.
struct MonetSide
{
    UDPClient client;
    UDPServer server;
    std::unique_ptr<MonetReader::BprotocolTransport> transport;
    std::unique_ptr<MonetReader::BprotocolReader> reader;

    void open(const std::string& terminal, uint16_t port)
    {
        if (!server.listen(port, UDPServer::ANY_ADDRESS) || !client.connect(terminal, port))
            throw std::runtime_error("cannot open the Monet sockets");
        transport = std::make_unique<MonetReader::BprotocolTransport>(client, server, terminal);
        reader = std::make_unique<MonetReader::BprotocolReader>(*transport);
    }
};

// The simulator and both host sides, with short waits: one "second" is 100 ms.
struct MonetLink
{
    Sim::MonetSimulator::Config config;
    std::unique_ptr<Sim::MonetSimulator> sim;
    MonetSide b;
    MonetSide n;

    explicit MonetLink(bool shortWaits = true)
    {
        config.bPort = freeUdpPort();
        config.nPort = freeUdpPort();
        sim = std::make_unique<Sim::MonetSimulator>(config);
        if (!sim->start())
            throw std::runtime_error("simulator: " + sim->error());
        b.open(config.address, config.bPort);
        n.open(config.address, config.nPort);
        if (shortWaits)
            for (MonetSide* side : {&b, &n}) {
                auto& t = side->reader->timing();
                t.replyMs = 1000;
                t.handshakeMs = 1000;
                t.messageMs = 800;
                t.secondMs = 100;
            }
    }
};

} // namespace test
