// Client bytes into the TCP service's frame receiver, then every accepted frame through every
// command reader. The receiver reads from a socketpair whose far end holds the bytes and then
// shuts down; frames are taken until the stream runs dry.
#include "ipc/tcp/TCPProtocol.h"

#include "FuzzSocketPair.h"
#include "Log.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

using namespace IPC::TCP;

namespace {

void readAll(const Protocol::Packet& p)
{
    DateTime ts;
    Date date;
    uint8_t u8 = 0;
    uint32_t a = 0, b = 0;
    std::string s1, s2;
    int i1 = 0, i2 = 0, i3 = 0;
    unsigned long ul = 0;
    std::vector<uint8_t> rest;
    Protocol::readResetCmd(p);
    Protocol::readSearchCmd(p);
    Protocol::readGetInfoCmd(p);
    Protocol::readGetVersionCmd(p);
    Protocol::readFormatCmd(p);
    Protocol::readDebitCmd(p, ts, u8, a, s1, b);
    Protocol::readCreditCmd(p, ts, date, a, s1);
    Protocol::readLogEntryCmd(p, ul);
    if (Protocol::readPersonalizeCmd(p, i1, s1, s2, date) && (s1.size() > 30 || s2.size() > 20))
        std::abort();
    Protocol::readBlockCmd(p, date, i1);
    Protocol::readBuzzerCmd(p, i1);
    if (Protocol::readUnlockSAMCmd(p, i1, i2, i3, rest) && rest.size() + 3 != p.data.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        Log::setHook([](int, const std::string&) {}, false);
        Log::setLevel(Log::Debug);
        return true;
    }();
    (void)quiet;

    // Small enough that the acknowledgements never fill the unread far end.
    const fuzzsocket::Preloaded input(data, size, 4096);
    if (!input.ok())
        return 0;
    const int fd = input.fd();

    TCPClient client(fd);
    uint8_t peek;
    for (int i = 0; i < 4096 && ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1; ++i) {
        Protocol::Packet p;
        if (!Protocol::receive(client, p))
            continue;
        if (p.length < 3 || p.length > 254 || p.data.size() != p.length - 3 || p.source != 0)
            std::abort();
        readAll(p);
    }
    return 0;
}
