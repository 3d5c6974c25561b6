// Every operation of the cVend driver on arbitrary replies from the terminal. The first input
// byte picks the operation; the rest is the terminal's reply to it, after which the terminal
// closes its side. A loopback peer answers the driver's ping and description request with
// good replies first (unless the operation picked is one of those two), then sends the input.
// No exception may leave the driver, and nothing may be read out of range (the sanitizers
// watch that).
#include "Log.h"
#include "terminals/TlvFrame.h"
#include "terminals/cvend/Driver.h"
#include "terminals/cvend/Message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Listener
{
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        require(fd >= 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        require(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        require(::listen(fd, 4) == 0);
        socklen_t len = sizeof a;
        require(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
        port = ntohs(a.sin_port);
    }
};

bool waitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

void writeAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// One connection: each reply goes out once a request has come in; after the last one the
// peer shuts its side and waits for the driver to close.
void serve(int listenFd, const std::vector<Bytes>& replies)
{
    if (!waitReadable(listenFd, 5000))
        return;
    const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
        return;
    uint8_t buf[4096];
    for (const auto& reply : replies) {
        if (!waitReadable(conn, 5000) || ::recv(conn, buf, sizeof buf, 0) <= 0)
            break;
        // The rest of the request, when it came in pieces.
        while (waitReadable(conn, 1) && ::recv(conn, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        writeAll(conn, reply);
    }
    ::shutdown(conn, SHUT_WR);
    while (waitReadable(conn, 5000) && ::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
}

Bytes goodPing()
{
    auto m = cvend::Message::make();
    m->pushInt(2, 1, 0);
    return TLV::frame(m->serialize());
}

Bytes goodInfo()
{
    auto m = cvend::Message::make();
    m->pushInt(2, 1, 0);
    m->pushInt(3, 1, 4);
    m->pushInt(4, 1, 4);
    m->pushStr(5, "1.0.6");
    m->pushStr(6, "FEIG");
    m->pushStr(7, "cVend");
    m->pushStr(35, "OK");
    m->pushStr(35, "none");
    return TLV::frame(m->serialize());
}

using Operation = std::function<void(CVendRemote::Driver&)>;

const std::vector<Operation>& operations()
{
    using D = CVendRemote::Driver;
    static const std::vector<Operation> ops{
        [](D& d) { (void)d.status(); },
        [](D& d) { (void)d.reset(); },
        [](D& d) { (void)d.setLEDs(0x0F); },
        [](D& d) { (void)d.beep(50, 2600, 70, 30); },
        [](D& d) { (void)d.enableRF(); },
        [](D& d) { (void)d.disableRF(); },
        [](D& d) {
            int type = 0;
            Bytes uid, ats;
            (void)d.searchTag(type, uid, ats, 50);
        },
        [](D& d) { (void)d.ISO14443_checkPresence(); },
        [](D& d) {
            Bytes out;
            (void)d.ISO14443_TDX3({0x30, 0x00}, out);
        },
        [](D& d) {
            Bytes out;
            (void)d.ISO14443_TDX4({0x90, 0x60, 0x00, 0x00, 0x00}, out);
        },
        [](D& d) { (void)d.ISO7816_slotState(1); },
        [](D& d) {
            Bytes atr;
            (void)d.ISO7816_powerOn(1, &atr);
        },
        [](D& d) { (void)d.ISO7816_powerOff(1); },
        [](D& d) {
            NFC::Driver::CommSettings s;
            s.commCode = 0x13;
            (void)d.ISO7816_setCommSettings(1, s);
        },
        [](D& d) {
            Bytes out;
            (void)d.ISO7816_transceive(1, {0x00, 0x84, 0x00, 0x00, 0x08}, out);
        },
        [](D& d) {
            int sw = 0;
            Bytes out;
            const Bytes data{0x11, 0x22};
            (void)d.ISO7816_exchangeTPDU(1, {0x80, 0xCA, 0x01, 0x02, 0x02}, &data, &out, sw);
        },
        [](D& d) {
            NFC::Driver::APDUHeader h;
            h.cla = 0x80, h.ins = 0xCA, h.p1 = 0x01, h.p2 = 0x02, h.lc = 2, h.le = 0x100, h.lePresent = true;
            int sw = 0;
            Bytes out;
            const Bytes data{0x11, 0x22};
            (void)d.ISO7816_exchangeAPDU(1, h, &data, &out, sw);
        },
    };
    return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (Log::setHook([](int, const std::string&) {}, false), true);
    (void)quiet;
    static Listener listener;
    if (size == 0)
        return 0;
    // 0: the ping reply, 1: the description, then the operations after open.
    const size_t pick = data[0] % (operations().size() + 2);
    const Bytes reply(data + 1, data + std::min<size_t>(size, 1 + 65536));

    std::vector<Bytes> replies;
    if (pick == 0)
        replies = {reply};
    else if (pick == 1)
        replies = {goodPing(), reply};
    else
        replies = {goodPing(), goodInfo(), reply};
    std::thread peer(serve, listener.fd, replies);
    try {
        CVendRemote::Driver driver;
        const bool opened = driver.open("127.0.0.1", listener.port, nullptr);
        // The ping must be answered within 200 ms: on a loaded machine the peer thread may
        // miss that, and then there is nothing to exercise.
        if (pick >= 2 && opened)
            operations()[pick - 2](driver);
        (void)driver.info();
        driver.close();
    } catch (...) {
        std::abort();
    }
    peer.join();
    return 0;
}
