// TCPClient and TCPServer against loopback peers written with plain sockets.
#include "TCPClient.h"
#include "TCPServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts fractions off, so 199.9 ms reads as 199. Lower bounds in the tests sit slightly
// under the nominal wait for that reason.
long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Collects up to n bytes and returns what it has when the count is reached, the other side closes,
// an error occurs or the deadline passes. A short result is not reported here; the caller sees it
// when comparing.
std::string recvAll(int fd, size_t n, int timeoutMs = 2000)
{
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && Clock::now() < deadline) {
        // Waiting in slices of 50 ms lets the loop look at the deadline again even if nothing
        // arrives.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[65536];
        // The request is capped at the bytes still wanted, so anything sent beyond n stays unread
        // in the socket.
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

void sendAll(int fd, const std::string& s)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The assertion leaves only this function; the peer function that
    // called it carries on.
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// A loopback listener on a free port whose thread accepts clients and hands each to the
// test's peer function; the descriptor is closed when that function returns.
class Peer {
public:
    // Sets up the listener completely before starting the thread, so port() is valid as soon as
    // the constructor returns and run() never sees a half-built object. Pass AF_INET6 to listen on
    // ::1 instead of 127.0.0.1.
    explicit Peer(std::function<void(int)> serve, int family = AF_INET) : m_serve(std::move(serve))
    {
        m_listen = ::socket(family, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one;
        // getsockname reads the choice back further down.
        sockaddr_storage sa{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&sa);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        }
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(m_listen, 8) != 0)
            throw std::runtime_error("peer listen failed");
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~Peer()
    {
        // The flag is noticed between clients, at most about 20 ms later when idle. If a peer
        // function is still running, the join waits for it, so a test must not leave one blocked
        // for good. The listener is closed after the join because the thread polls it until then.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }

    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted; }

private:
    void run()
    {
        // Clients are served strictly one after another on this thread. While m_serve is busy,
        // further connections wait in the kernel's queue and are not counted yet.
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Counted before serving, so a test can see the connection while its peer function is
            // still at work.
            ++m_accepted;
            m_serve(fd);
            ::close(fd);
        }
    }

    std::function<void(int)> m_serve;
    int m_listen = -1;
    uint16_t m_port = 0;
    // This flag and the counter below are atomic because the test thread and the peer thread touch
    // them at the same time.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    // Must be joined before it is destroyed, otherwise the program terminates; the destructor does
    // so.
    std::thread m_thread;
};

// A port on which nobody listens (bound once, then released).
uint16_t freePort()
{
    // The socket is bound but never put into listening state, and it is closed before the number
    // is returned, so a connection attempt there is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Returns -1 if the option cannot be read, a value that none of the expectations in these tests
// use, so a failed lookup shows up as a mismatch.
int intOption(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

// Converts the kernel's seconds and microseconds back to milliseconds: 1500 ms is stored as 1 s
// and 500000 us and comes out as 1500. Zero means no time-out is set.
long long timeoutOption(int fd, int name)
{
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, name, &tv, &len);
    return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

// Returns the message of a std::runtime_error or a class derived from it, so a test can compare
// texts in one line. Other exception types pass through and fail the test. The fixed text at the
// end marks a call that returned normally.
std::string throwText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(TCPClient, ConnectFailuresThrowAndLeaveTheClientClosed)
{
    TCPClient client;
    uint16_t port = freePort();
    EXPECT_EQ(throwText([&] { client.connect("127.0.0.1", port); }), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(client.connected());

    client.setConnectTimeout(2000);  // the non-blocking path reports the refusal alike
    EXPECT_EQ(throwText([&] { client.connect("127.0.0.1", port); }), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(client.connected());

    // The .invalid domain is reserved and does not resolve. The resolver's wording differs between
    // systems, so the test asks only for some non-empty message.
    std::string text = throwText([&] { client.connect("no-such-host.invalid", 80); });
    EXPECT_NE(text, "(nothing thrown)");
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.close(), -1);
}

TEST(TCPClient, ConnectTimeoutAgainstAFullListenQueue)
{
    // A listener with backlog 0 whose queue holds one unaccepted connection drops further
    // SYNs: the peer never answers, without leaving loopback.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<int> fillers;
    bool full = false;
    // Each round starts one more non-blocking connection and waits up to two seconds for it to
    // complete. The first one that stays pending proves that the queue is full; sixteen rounds
    // bound the attempt.
    for (int i = 0; i < 16 && !full; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(c);
        pollfd p{c, POLLOUT, 0};
        // A result of 0 means that poll ran out of time, so the handshake got no answer. A
        // finished or refused connection would make the descriptor ready.
        full = ::poll(&p, 1, 2000) == 0;
    }
    // Without a full queue the connection below would simply succeed, so the test stops here
    // instead of reporting a misleading failure.
    ASSERT_TRUE(full);

    TCPClient client;
    client.setConnectTimeout(3000);
    auto t0 = Clock::now();
    EXPECT_EQ(throwText([&] { client.connect("127.0.0.1", ntohs(sa.sin_port)); }), "Connect timeout");
    EXPECT_GE(msSince(t0), 2999);
    // The upper bound is wide on purpose: it tells a time-out from a hang without failing on a
    // busy machine.
    EXPECT_LT(msSince(t0), 13000);
    EXPECT_FALSE(client.connected());
    for (int c : fillers)
        ::close(c);
    ::close(listener);
}

TEST(TCPClient, ConnectWithTimeoutLeavesABlockingSocket)
{
    Peer peer([](int) {});
    TCPClient client;
    client.setConnectTimeout(3000);
    client.connect("127.0.0.1", peer.port());
    ASSERT_TRUE(client.connected());
    // A connect with a time-out works on a non-blocking socket, and the flag has to be cleared
    // afterwards. Were it left on, a read without data would return at once instead of waiting.
    EXPECT_EQ(::fcntl(*client.getNative(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(client.address(), "127.0.0.1");
    EXPECT_EQ(client.port(), peer.port());
    client.close();
}

TEST(TCPClient, SamePeerByAddressKeepsTheConnectionByNameReconnects)
{
    // Listen where "localhost" resolves first, which may be ::1.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    // No family is requested, so the first result shows the resolver's own preference, and the
    // peer then listens on that family.
    ASSERT_EQ(::getaddrinfo("localhost", "1", &hints, &ai), 0);
    int family = ai->ai_family;
    ::freeaddrinfo(ai);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The peer function holds the first connection open until released. If it returned at once,
    // the peer would close and the check for an existing connection would meet a dying one.
    Peer peer([released](int) { released.wait_for(5s); }, family);

    TCPClient client;
    client.connect("localhost", peer.port());
    int first = *client.getNative();
    std::string dotted = client.address();
    ASSERT_FALSE(dotted.empty());
    // The address text and port match the current peer, so the call must return without opening a
    // new socket.
    client.connect(dotted, peer.port());  // already there
    EXPECT_EQ(*client.getNative(), first);
    EXPECT_TRUE(client.connected());

    // The peer serves one client at a time, so the second connection is accepted only after the
    // first function returns. The shared future stays ready, which lets the second call of the
    // function pass straight through.
    release.set_value();  // let the peer take the next connection
    client.connect("localhost", peer.port());
    EXPECT_TRUE(client.connected());
    // connect returns once the kernel has finished the handshake, which can be before the peer
    // thread accepts, so the counter is polled.
    auto deadline = Clock::now() + 30s;
    while (peer.accepted() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer.accepted(), 2);
    client.close();
}

TEST(TCPClient, ReadTimeoutGivesThePartialCountAndKeepsTheConnection)
{
    std::promise<void> done;
    auto finished = done.get_future().share();
    // The promise splits the peer's work in two: "abc" arrives at once, and "Z" plus the close
    // follow only after the time-out checks are done.
    Peer peer([finished](int fd) {
        sendAll(fd, "abc");
        finished.wait_for(10s);
        sendAll(fd, "Z");
    });
    TCPClient client;
    client.setReadTimeout(500);
    client.connect("127.0.0.1", peer.port());

    uint8_t buf[10];
    EXPECT_EQ(client.read(buf, 0), 0);
    auto t0 = Clock::now();
    // Ten bytes are wanted and three arrive; after 500 ms without more data the call reports the
    // three and does not fail.
    EXPECT_EQ(client.read(buf, 10), 3);
    EXPECT_GE(msSince(t0), 490);  // the socket's time-out counts in kernel ticks
    EXPECT_LT(msSince(t0), 10000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_TRUE(client.connected());

    // A time-out and a closed connection both give -1 here, so connected() is what tells them
    // apart.
    EXPECT_EQ(client.read(), -1);  // single byte: time-out, still connected
    EXPECT_TRUE(client.connected());

    done.set_value();  // peer sends "Z" and closes
    std::vector<uint8_t> v{'>'};
    // Reading into a vector appends: the '>' already there stays in front.
    EXPECT_EQ(client.read(v, 1), 1);
    EXPECT_EQ(v, (std::vector<uint8_t>{'>', 'Z'}));
    // The close is noticed during this read, which marks the client as closed and leaves the
    // vector at its two bytes.
    EXPECT_EQ(client.read(v, 4), -1);  // peer closed
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(client.read(), -1);
    EXPECT_EQ(client.read(buf, 1), -1);
}

TEST(TCPClient, SingleByteReadSeesThePeerClose)
{
    Peer peer([](int fd) { sendAll(fd, "\x7f"); });
    TCPClient client;
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(client.read(), 0x7f);
    EXPECT_EQ(client.read(), -1);
    EXPECT_FALSE(client.connected());
}

TEST(TCPClient, WritingToAVanishedPeerFailsWithoutSigpipe)
{
    Peer peer([](int fd) {
        // With linger on and a time of zero, close sends a reset instead of the normal shutdown,
        // so later writes of the client run into an error.
        linger l{1, 0};  // reset at once
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    TCPClient client;
    client.connect("127.0.0.1", peer.port());
    std::vector<uint8_t> block(65536, 0x55);
    // Writes succeed until the peer's reset has come back; however long its thread takes.
    int r = 0;
    const auto deadline = Clock::now() + 30s;
    // The deadline keeps the loop from running forever if no write ever fails; r would then still
    // be non-negative and the check after the loop reports it.
    while (r >= 0 && Clock::now() < deadline) {
        r = client.write(block);
        if (r >= 0)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.write(block), -1);
    EXPECT_EQ(client.write(uint8_t(1)), -1);
    // On a closed client even an empty text gives -1, while on an open one it gives 0.
    EXPECT_EQ(client.print(""), -1);
}

TEST(TCPClient, WritesSendExactlyTheirBytes)
{
    std::promise<std::string> got;
    // The sum is 268 bytes, two short of the 270 that the client sends, so the final line break is
    // left out of the collected text. The promise is declared before the peer and therefore
    // outlives the thread that refers to it.
    Peer peer([&got](int fd) { got.set_value(recvAll(fd, 2 + 255 + 1 + 3 + 5 + 2)); });
    TCPClient client;
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(client.println(""), 2);
    // Formatted output is cut at 255 characters; the remaining 45 of the 300 are dropped and the
    // return value counts what was sent.
    EXPECT_EQ(client.printf("%s", std::string(300, 'x').c_str()), 255);
    EXPECT_EQ(client.write(uint8_t(0)), 1);
    EXPECT_EQ(client.write(std::vector<uint8_t>{1, 2, 3}), 3);
    EXPECT_EQ(client.printf("n=%03d", 7), 5);
    EXPECT_EQ(client.print(""), 0);
    EXPECT_EQ(client.println("ok"), 4);
    // The explicit length of 4 is needed because the literal begins with a NUL, which would
    // otherwise end it at once.
    std::string expect = "\r\n" + std::string(255, 'x') + std::string("\0\1\2\3", 4) + "n=007" + "ok\r\n";
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    // Drops the last carriage return and line feed to match the 268 bytes that the peer asked for.
    EXPECT_EQ(f.get(), expect.substr(0, expect.size() - 2));
    client.close();
}

TEST(TCPClient, GetlineDropsCarriageReturnsAndKeepsBytesOnTimeout)
{
    std::promise<void> more;
    auto sendMore = more.get_future().share();
    Peer peer([sendMore](int fd) {
        sendAll(fd, "AB\r\nC");
        sendMore.wait_for(10s);
        sendAll(fd, "\rD\r\r\nE");
    });
    TCPClient client;
    client.setReadTimeout(300);
    client.connect("127.0.0.1", peer.port());
    // The starting '>' shows that getline appends to the caller's string and does not clear it.
    std::string line = ">";
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ(line, ">AB");
    line.clear();
    // The partial line lives in the caller's string. Passing the same string again continues it,
    // so "C" followed by "\rD\r\r\n" ends as "CD". Clearing it in between would lose the byte.
    EXPECT_FALSE(client.getline(line));  // time-out: 'C' kept, still connected
    EXPECT_EQ(line, "C");
    EXPECT_TRUE(client.connected());
    more.set_value();
    EXPECT_TRUE(client.getline(line));
    EXPECT_EQ(line, "CD");
    line.clear();
    // An unfinished last line also returns false, so a caller that wants the remaining text has to
    // look at the string as well as the result.
    EXPECT_FALSE(client.getline(line));  // peer closed after 'E'
    EXPECT_EQ(line, "E");
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.getline(line));
}

TEST(TCPClient, AvailableWaitsForData)
{
    std::promise<void> go;
    auto goNow = go.get_future().share();
    Peer peer([goNow](int fd) {
        goNow.wait_for(10s);
        sendAll(fd, "x");
        std::this_thread::sleep_for(200ms);
    });
    TCPClient client;
    EXPECT_FALSE(client.available(1000));  // closed: at once
    client.connect("127.0.0.1", peer.port());
    auto t0 = Clock::now();
    // Nothing has been sent yet, so the call must use up its 200 ms before it says no.
    EXPECT_FALSE(client.available(200));
    EXPECT_GE(msSince(t0), 199);
    go.set_value();
    EXPECT_TRUE(client.available(5000));
    EXPECT_EQ(client.read(), 'x');
    client.close();
}

TEST(TCPClient, SettersTouchTheSocketOnlyOnChange)
{
    Peer peer([](int) {});
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(peer.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Values the client does not know about: unchanged settings must leave them alone.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int idle = 100;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);

    // The client takes over a descriptor it did not open and assumes the default settings: no
    // time-out, 7200 seconds of idle time, keep-alive off. It does not read the planted values of
    // 2000 ms and 100 s, so setting the assumed defaults again changes nothing.
    TCPClient client(fd);
    client.setReadTimeout(0);
    client.setKeepAliveTime(7200);
    client.setKeepAlive(false);
    EXPECT_EQ(timeoutOption(fd, SO_RCVTIMEO), 2000);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 100);

    client.setReadTimeout(500);
    EXPECT_EQ(timeoutOption(fd, SO_RCVTIMEO), 500);
    // Unlike the first call with 0, this one is a change from 500, so it reaches the socket and
    // removes the time-out.
    client.setReadTimeout(0);
    EXPECT_EQ(timeoutOption(fd, SO_RCVTIMEO), 0);
    client.setWriteTimeout(1500);
    EXPECT_EQ(timeoutOption(fd, SO_SNDTIMEO), 1500);
    client.setKeepAlive(true);
    client.setKeepAliveTime(30);
    client.setKeepAliveInterval(5);
    client.setKeepAliveProbes(4);
    client.setNoDelay(true);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    // The client owns the adopted descriptor: its close succeeds once, and the second call finds
    // nothing left to close.
    EXPECT_EQ(client.close(), 0);
    EXPECT_EQ(client.close(), -1);
}

TEST(TCPClient, SettingsSurviveCloseAndApplyAtConnect)
{
    Peer peer([](int) {});
    TCPClient client;
    client.setReadTimeout(700);
    client.setWriteTimeout(900);
    client.setKeepAlive(true);
    client.setKeepAliveTime(60);
    client.setKeepAliveInterval(10);
    client.setKeepAliveProbes(3);
    client.setNoDelay(true);
    // The first round shows that settings made before any socket exists are applied on connecting,
    // the second that close does not reset them and a new socket gets them again.
    for (int round = 0; round < 2; ++round) {
        client.connect("127.0.0.1", peer.port());
        int fd = *client.getNative();
        EXPECT_EQ(timeoutOption(fd, SO_RCVTIMEO), 700);
        EXPECT_EQ(timeoutOption(fd, SO_SNDTIMEO), 900);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(client.close(), 0);
    }
}

// The descriptor of the server's listening socket, found by its port.
int listeningDescriptor(uint16_t port)
{
    // Walks the open descriptors of this process and returns -1 if none fits. An accepted
    // connection shares the local port with its listener, so SO_ACCEPTCONN is needed to tell them
    // apart. The entries "." and ".." convert to 0 and fall out through the fd > 2 test.
    DIR* d = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
            ntohs(sa.sin_port) == port && intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1)
            found = fd;
    }
    ::closedir(d);
    return found;
}

TEST(TCPServer, ListensAcceptsAndLooksWithoutWaiting)
{
    TCPServer server;
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(TCPServer::ANY_ADDRESS, "0.0.0.0");
    // Port 0 lets the kernel choose, and port() then has to report the real number.
    server.listen(0, "127.0.0.1");
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(server.address(), "127.0.0.1");
    uint16_t port = server.port();
    ASSERT_NE(port, 0);
    int lfd = listeningDescriptor(port);
    ASSERT_GE(lfd, 0);
    EXPECT_EQ(intOption(lfd, SOL_SOCKET, SO_REUSEADDR), 1);

    server.setTimeout(0);
    auto t0 = Clock::now();
    // With a time-out of 0 and nobody waiting, accept hands back an unconnected client and does
    // not throw.
    TCPClient none = server.accept();
    EXPECT_FALSE(none.connected());
    EXPECT_LT(msSince(t0), 5000);

    TCPClient outgoing;
    // The kernel completes the handshake from the queue, so one thread can connect first and
    // accept afterwards.
    outgoing.connect("127.0.0.1", port);
    server.setTimeout(5000);
    TCPClient incoming = server.accept();
    ASSERT_TRUE(incoming.connected());
    EXPECT_EQ(incoming.address(), "127.0.0.1");
    EXPECT_EQ(timeoutOption(*incoming.getNative(), SO_RCVTIMEO), 0);  // no option applied
    EXPECT_EQ(incoming.println("hi"), 4);
    std::string line;
    EXPECT_TRUE(outgoing.getline(line));
    EXPECT_EQ(line, "hi");
    incoming.close();
    outgoing.close();
    EXPECT_EQ(server.close(), 0);
    EXPECT_FALSE(server.listening());
    EXPECT_EQ(server.close(), -1);
}

TEST(TCPServer, BacklogOfOne)
{
    TCPServer server;
    server.listen(0, "127.0.0.1");
    // The kernel queues backlog + 1 connections; the next SYN is dropped.
    TCPClient a, b, c;
    // The two clients that fill the queue get a generous time-out, and the third a short one
    // because it is meant to run out.
    a.setConnectTimeout(10000);
    b.setConnectTimeout(10000);
    c.setConnectTimeout(700);
    a.connect("127.0.0.1", server.port());
    b.connect("127.0.0.1", server.port());
    EXPECT_EQ(throwText([&] { c.connect("127.0.0.1", server.port()); }), "Connect timeout");
    server.setTimeout(10000);
    // Nothing was accepted so far, so this takes one of the two connections still waiting in the
    // queue.
    EXPECT_TRUE(server.accept().connected());
    a.close();
    b.close();
    server.close();
}

TEST(TCPServer, RelistensOnAPortInTimeWait)
{
    TCPServer server;
    server.listen(0, "127.0.0.1");
    uint16_t port = server.port();
    TCPClient client;
    client.connect("127.0.0.1", port);
    TCPClient incoming = server.accept();
    incoming.close();  // the server side closes first and keeps the port in TIME_WAIT
    // Gives the server's closing segment time to reach the client, so that the client's close
    // really comes second.
    std::this_thread::sleep_for(50ms);
    client.close();
    server.close();
    TCPServer again;
    // The bind succeeds despite the TIME_WAIT entry because the server sets SO_REUSEADDR, which
    // the first server test checks on the descriptor.
    again.listen(port, "127.0.0.1");
    EXPECT_TRUE(again.listening());
    // Listening again closes the previous socket first.
    again.listen(0, "127.0.0.1");
    TCPClient probe;
    // A refusal on the old port proves that the earlier listening socket is gone; had it stayed
    // open, this connection would succeed.
    EXPECT_EQ(throwText([&] { probe.connect("127.0.0.1", port); }), std::strerror(ECONNREFUSED));
    again.close();
}

TEST(TCPServer, FailuresThrowAndCloseTheListeningSocket)
{
    TCPServer first;
    first.listen(0, "127.0.0.1");
    TCPServer second;
    // SO_REUSEADDR does not help while another socket is actively listening on the same address
    // and port, so the bind fails.
    EXPECT_EQ(throwText([&] { second.listen(first.port(), "127.0.0.1"); }), std::strerror(EADDRINUSE));
    EXPECT_FALSE(second.listening());
    EXPECT_NE(throwText([&] { second.listen(0, "no-such-host.invalid"); }), "(nothing thrown)");
    EXPECT_FALSE(second.listening());

    // Never listened: accept fails whether it waits first or not.
    EXPECT_EQ(throwText([&] { second.accept(); }), std::strerror(EBADF));
    second.setTimeout(0);
    EXPECT_EQ(throwText([&] { second.accept(); }), std::strerror(EBADF));

    // A listening socket that stops accepting: the failed accept closes it.
    int lfd = listeningDescriptor(first.port());
    ASSERT_GE(lfd, 0);
    // Shutting the socket down behind the server's back ends its listening state while the
    // descriptor stays open, so the server learns of it only through the failing accept.
    ASSERT_EQ(::shutdown(lfd, SHUT_RDWR), 0);
    first.setTimeout(1000);
    EXPECT_NE(throwText([&] { first.accept(); }), "(nothing thrown)");
    EXPECT_FALSE(first.listening());
}

}  // namespace
