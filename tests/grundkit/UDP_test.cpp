// UDPClient and UDPServer on loopback, against plain sockets.
#include "UDPClient.h"
#include "UDPServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 199.9 ms counts as 199; lower bounds on a wait have to allow for
// that.
long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A plain datagram socket on 127.0.0.1 and a free port.
struct RawUdp {
    int fd;
    uint16_t port;
    RawUdp()
    {
        // The address leaves the port at 0, so bind picks a free one and getsockname has to read
        // it back before anyone can send here.
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // getsockname reads this as the size of the buffer and overwrites it with the size of the
        // address, so it must be set before the call.
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~RawUdp() { ::close(fd); }
    void sendTo(uint16_t to, const std::vector<uint8_t>& data) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to);
        // The fatal assertion needs a function returning void, and it leaves only this helper: the
        // calling test carries on after a failed send.
        ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(data.size()));
    }
    // One datagram and its sender's port, or an empty vector after 10 s.
    std::vector<uint8_t> receive(uint16_t* from = nullptr) const
    {
        // poll returns 0 on a timeout and a negative number on an error; both end as an empty
        // vector, so a lost datagram fails the comparison in the test instead of blocking it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return {};
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so this side never cuts a
        // datagram and length errors can be blamed on the sender.
        std::vector<uint8_t> buf(65536);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        // A failed read gives -1, which becomes an empty result; otherwise the buffer shrinks to
        // the bytes that arrived.
        buf.resize(r < 0 ? 0 : static_cast<size_t>(r));
        if (from)
            *from = ntohs(sa.sin_port);
        return buf;
    }
};

int openDescriptors()
{
    // The count includes the "." and ".." entries and the descriptor opendir itself holds, so with
    // three files open it gives 6. The surplus is the same on each call, which makes differences
    // between two calls exact.
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d))
        ++n;
    ::closedir(d);
    return n;
}

// "(number) text": the number and the text.
std::pair<int, std::string> splitError(const std::string& error)
{
    std::smatch m;
    static const std::regex form(R"(^\((-?\d+)\) (.+)$)");
    // Text of another shape yields number 0 with a marked text, so the callers' checks fail and
    // show the original. A negative number is allowed, since resolver codes can be below zero:
    // "(-2) abc" gives -2 and "abc".
    if (!std::regex_match(error, m, form))
        return {0, "(malformed) " + error};
    return {std::stoi(m[1]), m[2]};
}

TEST(UDPClient, ConnectTwiceToTheSamePeerKeepsTheSocket)
{
    RawUdp peer;
    UDPClient client;
    EXPECT_FALSE(client.connected());
    ASSERT_TRUE(client.connect("127.0.0.1", peer.port)) << client.error();
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.address(), "127.0.0.1");
    EXPECT_EQ(client.port(), peer.port);

    // The source port seen by the peer serves as the identity of the client's socket: it stays the
    // same as long as the socket is kept.
    uint16_t firstSource = 0, secondSource = 0;
    ASSERT_TRUE(client.send({1}));
    EXPECT_EQ(peer.receive(&firstSource), (std::vector<uint8_t>{1}));
    ASSERT_TRUE(client.connect("127.0.0.1", peer.port));
    ASSERT_TRUE(client.send({2}));
    EXPECT_EQ(peer.receive(&secondSource), (std::vector<uint8_t>{2}));
    EXPECT_EQ(firstSource, secondSource);  // same socket, same source port

    // Another peer takes a new socket.
    RawUdp other;
    ASSERT_TRUE(client.connect("127.0.0.1", other.port));
    ASSERT_TRUE(client.send({3}));
    EXPECT_EQ(other.receive(&secondSource), (std::vector<uint8_t>{3}));
    EXPECT_NE(firstSource, secondSource);
    EXPECT_STREQ(client.error(), "");
}

TEST(UDPServer, ReceivesWithTheSenderAndCutsLongDatagrams)
{
    UDPServer server;
    ASSERT_TRUE(server.listen(0, "127.0.0.1")) << server.error();
    EXPECT_TRUE(server.listening());
    EXPECT_EQ(server.address(), "127.0.0.1");
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(UDPServer::ANY_ADDRESS, "0.0.0.0");

    RawUdp peer;
    std::vector<uint8_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    peer.sendTo(server.port(), ten);
    ASSERT_TRUE(server.available(10000));
    // Old contents are put in first, to show that receive replaces both the data and the sender's
    // address rather than appending to them.
    std::vector<uint8_t> data{0xEE};
    std::string from = "old";
    uint16_t port = 0;
    ASSERT_TRUE(server.receive(data, from, port, 4096)) << server.error();
    EXPECT_EQ(data, ten);
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(port, peer.port);

    // The datagram is 904 bytes longer than the 4096 asked for below. The values step by 7 and
    // wrap at 256, so index 37 holds 259 - 256 = 3, and a shifted or repeated block would not
    // compare equal.
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    peer.sendTo(server.port(), big);
    // This short datagram follows the long one so that the second receive can tell a dropped tail
    // from one that was kept for later.
    peer.sendTo(server.port(), {0x42});
    ASSERT_TRUE(server.available(10000));
    ASSERT_TRUE(server.receive(data, from, port, 4096));
    EXPECT_EQ(data, std::vector<uint8_t>(big.begin(), big.begin() + 4096));
    ASSERT_TRUE(server.receive(data, from, port, 4096));  // the rest of the long one is gone
    EXPECT_EQ(data, (std::vector<uint8_t>{0x42}));

    // The server answers to any host and port, also by name.
    ASSERT_TRUE(server.send({7, 8}, "127.0.0.1", peer.port)) << server.error();
    // A reply must leave from the port the server listens on, or a client could not match it to
    // the server it wrote to.
    uint16_t source = 0;
    EXPECT_EQ(peer.receive(&source), (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(source, server.port());
    ASSERT_TRUE(server.send({9}, "localhost", peer.port)) << server.error();
    EXPECT_EQ(peer.receive(), (std::vector<uint8_t>{9}));
}

TEST(UDPClient, TalksToAServer)
{
    UDPServer server;
    ASSERT_TRUE(server.listen(0, UDPServer::ANY_ADDRESS));
    // The address is the one that was bound, not the one a client used to reach the server.
    EXPECT_EQ(server.address(), "0.0.0.0");
    UDPClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(client.send({'h', 'i'}));
    ASSERT_TRUE(server.available(10000));
    std::vector<uint8_t> data;
    std::string from;
    uint16_t port = 0;
    ASSERT_TRUE(server.receive(data, from, port, 4096));
    EXPECT_EQ(data, (std::vector<uint8_t>{'h', 'i'}));
    // The address and port filled in by receive can be passed straight back to send, which is how
    // a server answers a client it has not seen before.
    ASSERT_TRUE(server.send({'o', 'k'}, from, port));
    ASSERT_TRUE(client.available(10000));
    ASSERT_TRUE(client.receive(data, from, port, 4096));
    EXPECT_EQ(data, (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(port, server.port());
}

TEST(UDPSocket, AvailableWaitsAndIsFalseAtOnceWhenClosed)
{
    UDPServer server;
    // Long waits asked for, so that a wait on a closed socket cannot hide in the margin.
    auto t0 = Clock::now();
    EXPECT_FALSE(server.available(30000));
    UDPClient client;
    EXPECT_FALSE(client.available(30000));
    // Both calls together get 10 s; if even one of them really waited, 30 s would pass.
    EXPECT_LT(msSince(t0), 10000);
    ASSERT_TRUE(server.listen(0, "127.0.0.1"));
    t0 = Clock::now();
    EXPECT_FALSE(server.available(200));
    // One millisecond less than asked for, because msSince rounds down. Running out of time is not
    // an error, so the text below stays empty.
    EXPECT_GE(msSince(t0), 199);
    EXPECT_STREQ(server.error(), "");
}

TEST(UDPSocket, ResolverFailuresCarryTheResolversNumberAndText)
{
    UDPClient client;
    // Names under .invalid are reserved and do not resolve, so the failure does not depend on the
    // network.
    EXPECT_FALSE(client.connect("no-such-host.invalid", 33333));
    EXPECT_FALSE(client.connected());
    auto [code, text] = splitError(client.error());
    EXPECT_NE(code, 0);
    EXPECT_EQ(text, ::gai_strerror(code));

    UDPServer server;
    ASSERT_TRUE(server.listen(0, "127.0.0.1"));
    // Here the number belongs to the h_errno family and is looked up with hstrerror, while connect
    // and listen use getaddrinfo codes and gai_strerror. The same number means different things in
    // the two tables, so each must be read with its own function.
    EXPECT_FALSE(server.send({1}, "no-such-host.invalid", 33333));
    auto [herr, htext] = splitError(server.error());
    EXPECT_NE(herr, 0);
    EXPECT_EQ(htext, ::hstrerror(herr));

    UDPServer unbound;
    EXPECT_FALSE(unbound.listen(0, "no-such-host.invalid"));
    EXPECT_FALSE(unbound.listening());
    auto [lcode, ltext] = splitError(unbound.error());
    EXPECT_EQ(ltext, ::gai_strerror(lcode));
}

TEST(UDPSocket, AFailureReplacesTheTextASuccessKeepsIt)
{
    UDPClient client;
    std::vector<uint8_t> data;
    std::string from;
    uint16_t port;
    EXPECT_FALSE(client.send({1}));  // closed socket
    // Built from errno's own number and text, so the expected form is "(number) text" without
    // fixing either value for one platform.
    std::string badDescriptor = "(" + std::to_string(EBADF) + ") " + std::strerror(EBADF);
    EXPECT_EQ(client.error(), badDescriptor);
    EXPECT_FALSE(client.receive(data, from, port, 16));
    EXPECT_EQ(client.error(), badDescriptor);

    EXPECT_FALSE(client.connect("no-such-host.invalid", 1));
    std::string resolver = client.error();
    EXPECT_NE(resolver, badDescriptor);
    RawUdp peer;
    EXPECT_TRUE(client.connect("127.0.0.1", peer.port));
    EXPECT_TRUE(client.send({1}));
    EXPECT_FALSE(client.available(10));
    // The connect and send that worked and the wait that ran out have left the older text in
    // place. error() therefore means something only right after a call that returned false; it
    // cannot be used to test for success.
    EXPECT_EQ(client.error(), resolver);

    UDPServer first, second;
    ASSERT_TRUE(first.listen(0, "127.0.0.1"));
    // This server never listened. send does not open a socket by itself, so it fails with the same
    // bad descriptor text as the closed client.
    EXPECT_FALSE(second.send({1}, "127.0.0.1", first.port()));
    EXPECT_EQ(second.error(), badDescriptor);
}

TEST(UDPSocket, CloseAndDestructorsReleaseTheSocket)
{
    // Taken before any socket exists here, so the later counts show exactly what the two objects
    // hold: one descriptor each.
    int before = openDescriptors();
    {
        UDPServer server;
        ASSERT_TRUE(server.listen(0, "127.0.0.1"));
        UDPClient client;
        ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
        EXPECT_EQ(openDescriptors(), before + 2);
        // Listening again replaces the socket.
        ASSERT_TRUE(server.listen(0, "127.0.0.1"));
        EXPECT_EQ(openDescriptors(), before + 2);
    }
    EXPECT_EQ(openDescriptors(), before);

    UDPClient client;
    EXPECT_EQ(client.close(), -1);
    // Nothing needs to listen on the port, since UDP has no handshake; connect only has to produce
    // an open socket for close to release.
    ASSERT_TRUE(client.connect("127.0.0.1", 9));
    EXPECT_EQ(client.close(), 0);
    EXPECT_FALSE(client.connected());
    // A second close finds nothing open and returns -1 again, as it did before the first connect;
    // 0 is returned only when a socket was really closed.
    EXPECT_EQ(client.close(), -1);
}

}  // namespace
