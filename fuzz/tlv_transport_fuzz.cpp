// receive of both T2151 frame transports on arbitrary traffic from the terminal. The first
// input byte picks the link: even the TCP transport over a preloaded socket, odd the serial
// transport over a pseudo-terminal (a serial port must be a terminal). Receives run until
// the traffic is used up; each must end, and every message returned is either the 'r' 'z'
// stand-in or the payload of a whole frame with a good CRC found in the traffic.
#include "FuzzSocketPair.h"
#include "Log.h"
#include "SerialPort.h"
#include "TCPClient.h"
#include "terminals/T2151/Transport.h"
#include "terminals/TlvFrame.h"
#include "terminals/cvend/Transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool found(const std::vector<uint8_t>& traffic, const std::vector<uint8_t>& payload)
{
    if (payload == TLV::rzPayload())
        return true;
    const auto f = TLV::frame(payload);
    return std::search(traffic.begin(), traffic.end(), f.begin(), f.end()) != traffic.end();
}

template <typename Transport>
void drain(Transport& transport, const std::vector<uint8_t>& traffic, int timeout)
{
    // Each receive takes at least one byte, so this many always reach the end.
    for (size_t i = 0; i <= traffic.size(); ++i) {
        auto m = transport.receive(timeout);
        if (!m)
            continue;
        require(found(traffic, m->serialize()) || !m->valid());
    }
}

struct Pty
{
    int master = -1;
    int slave = -1;
    std::string path;
    Pty()
    {
        char name[256];
        require(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        path = name;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // CRC errors and the like are expected here by the thousand.
    static const bool quiet = (Log::setHook([](int, const std::string&) {}, false), true);
    (void)quiet;
    if (size == 0)
        return 0;
    const bool serial = data[0] & 1;
    // Within what a pseudo-terminal holds unread.
    const std::vector<uint8_t> traffic(data + 1, data + 1 + std::min<size_t>(size - 1, serial ? 4000 : 65536));

    if (!serial) {
        const fuzzsocket::Preloaded input(traffic.data(), traffic.size(), traffic.size());
        require(input.ok());
        TCPClient client(::dup(input.fd()));
        cvend::Transport transport(client);
        drain(transport, traffic, 1000);
        client.close();
        return 0;
    }

    static Pty pty;
    SerialPort port;
    // Reads return at once once the traffic is used up.
    require(port.open(pty.path, 115200, 0, 8, 1, 0));
    size_t done = 0;
    while (done < traffic.size()) {
        const ssize_t n = ::write(pty.master, traffic.data() + done, traffic.size() - done);
        require(n > 0);
        done += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.available() < static_cast<int>(traffic.size())) {
        require(std::chrono::steady_clock::now() < deadline);
        ::usleep(50);
    }
    T2151::Transport transport(port);
    drain(transport, traffic, 0);
    require(port.available() == 0);
    require(port.close());
    return 0;
}
